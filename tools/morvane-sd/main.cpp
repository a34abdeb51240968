// morvane-sd: SD card images with the device's layout (an MBR, /bkp on partition 1, /ext on
// partition 2, both exFAT), read and written through the firmware's own volume library.
#include <lib/fatvol/host/fatvol_check.h>

#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/host/fatvol_image.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: morvane-sd COMMAND IMG [ARGS]\n"
    "SD card images with the device's layout: an MBR with a 256 MiB first partition (/bkp)\n"
    "and the rest of the card as the second (/ext), both exFAT. Paths inside the image are\n"
    "written as the device writes them: /bkp/..., /ext/...\n"
    "\n"
    "  create IMG [--size SIZE]   new card image (SIZE in bytes or with K, M, G; default 1G)\n"
    "  ls IMG [PATH]              list a directory (default /)\n"
    "  put IMG SRC... DEST        copy host files and folders (recursive) into the image\n"
    "  get IMG SRC DEST           copy a file or folder (recursive) out of the image\n"
    "  cat IMG PATH               write a file of the image to standard output\n"
    "  rm IMG [-r] PATH...        remove files (and with -r folders with their content)\n"
    "  mkdir IMG [-p] PATH...     make folders (-p: with missing parents, no error if present)\n"
    "  info IMG                   partitions, file systems, labels, sizes and free space\n"
    "  check IMG                  consistency walk of both volumes; lost clusters (allocated,\n"
    "                             used by nothing) make a volume not clean\n"
    "  repair IMG                 give the lost clusters of both volumes back: the allocation\n"
    "                             bitmap rebuilt from the folder tree\n"
    "\n"
    "A command that fails leaves the image as it was. Exit status: 0 success, 1 failure,\n"
    "2 usage error.\n";

const uint64_t kBackupSectors = 0x80000; // 256 MiB

struct Failure {
    std::string text;
};

[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

struct Usage {
    std::string text;
};

[[noreturn]] void usage(const std::string& text) { throw Usage{text}; }

std::string image_path;
FatvolImage* image;
FATFS volumes[2];
bool mounted[2];

void check_result(FRESULT res, const std::string& what) {
    if(res != FR_OK) fail(what + ": " + fatvol_result_text(res));
}

void open_image(bool writable) {
    std::string error;
    FatvolImageOptions opt;
    opt.read_only = !writable;
    image = fatvol_image_open(image_path.c_str(), opt, &error);
    if(!image) fail(error);
    fatvol_image_attach(image, 0);
    if(writable && !fatvol_image_undo_begin(image, &error)) fail(error);
}

void close_image(bool ok) {
    if(!image) return;
    for(int v = 0; v < 2; v++) {
        if(mounted[v]) f_mount(nullptr, v ? "1:" : "0:", 0);
        mounted[v] = false;
    }
    if(ok)
        fatvol_image_undo_commit(image);
    else if(!fatvol_image_undo_rollback(image))
        fprintf(stderr, "morvane-sd: %s: could not undo the changes\n", image_path.c_str());
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(image);
    image = nullptr;
}

// "/ext/a/b" -> volume 1, "1:/a/b"
struct ImagePath {
    int vol;
    std::string fat; // library path
    std::string shown;
};

ImagePath resolve(const std::string& path) {
    std::string p = path;
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    int vol;
    if(p.rfind("/bkp", 0) == 0 && (p.size() == 4 || p[4] == '/'))
        vol = 0;
    else if(p.rfind("/ext", 0) == 0 && (p.size() == 4 || p[4] == '/'))
        vol = 1;
    else
        fail(path + ": not on the card (paths begin with /bkp or /ext)");
    std::string rest = p.substr(4);
    if(rest.empty()) rest = "/";
    return {vol, std::string(vol ? "1:" : "0:") + rest, p};
}

void mount(int vol) {
    if(mounted[vol]) return;
    FRESULT res = f_mount(&volumes[vol], vol ? "1:" : "0:", 1);
    if(res != FR_OK) {
        f_mount(nullptr, vol ? "1:" : "0:", 0);
        fail(std::string(vol ? "/ext" : "/bkp") + ": " + fatvol_result_text(res));
    }
    mounted[vol] = true;
}

bool stat_path(const ImagePath& p, FILINFO* fno) {
    mount(p.vol);
    if(p.fat.size() == 3) { // the volume root
        memset(fno, 0, sizeof(*fno));
        fno->fattrib = AM_DIR;
        return true;
    }
    FRESULT res = f_stat(p.fat.c_str(), fno);
    if(res == FR_NO_FILE || res == FR_NO_PATH) return false;
    check_result(res, p.shown);
    return true;
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

uint64_t parse_size(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if(errno || end == text.c_str()) usage("bad size: " + text);
    std::string suffix = end;
    uint64_t mul = 1;
    if(suffix == "K" || suffix == "KiB" || suffix == "k") mul = 1ull << 10;
    else if(suffix == "M" || suffix == "MiB") mul = 1ull << 20;
    else if(suffix == "G" || suffix == "GiB") mul = 1ull << 30;
    else if(!suffix.empty()) usage("bad size: " + text);
    return v * mul;
}

std::vector<FILINFO> list_dir(const ImagePath& p) {
    DIR dir;
    check_result(f_opendir(&dir, p.fat.c_str()), p.shown);
    std::vector<FILINFO> out;
    for(;;) {
        FILINFO fno;
        FRESULT res = f_readdir(&dir, &fno);
        if(res != FR_OK) {
            f_closedir(&dir);
            check_result(res, p.shown);
        }
        if(!fno.fname[0]) break;
        out.push_back(fno);
    }
    f_closedir(&dir);
    return out;
}

// Commands

int cmd_create(std::vector<std::string>& args) {
    uint64_t size = 1ull << 30;
    for(size_t i = 0; i < args.size(); i++) {
        if(args[i] == "--size" && i + 1 < args.size()) {
            size = parse_size(args[++i]);
        } else if(args[i].rfind("--size=", 0) == 0) {
            size = parse_size(args[i].substr(7));
        } else {
            usage("create: unexpected argument: " + args[i]);
        }
    }
    if(size < (320ull << 20)) fail("create: the card must hold at least 320 MiB");
    if(size / 512 > 0xFFFFFFFFull) fail("create: the card must be smaller than 2 TiB");
    std::string tmp = image_path + ".tmp-" + std::to_string(getpid());
    std::string error;
    if(!fatvol_image_create(tmp.c_str(), size / 512 * 512, &error)) fail(error);
    FatvolImageOptions opt;
    image = fatvol_image_open(tmp.c_str(), opt, &error);
    if(!image) {
        unlink(tmp.c_str());
        fail(error);
    }
    fatvol_image_attach(image, 0);
    // The same steps as the device's make-partitions request.
    BYTE work[512];
    DWORD count = (DWORD)fatvol_image_sector_count(image);
    DWORD table[4] = {(DWORD)kBackupSectors, count - (DWORD)kBackupSectors, 0, 0};
    FRESULT res = f_fdisk(0, table, work);
    const char* step = "partition table";
    if(res == FR_OK) {
        step = "/bkp";
        res = f_mkfs("0:/", FM_EXFAT, 0, work, sizeof(work));
    }
    if(res == FR_OK) {
        step = "/ext";
        res = f_mkfs("1:/", FM_EXFAT, 0, work, sizeof(work));
    }
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(image);
    image = nullptr;
    if(res != FR_OK || rename(tmp.c_str(), image_path.c_str()) != 0) {
        unlink(tmp.c_str());
        if(res != FR_OK) fail(std::string("create: ") + step + ": " + fatvol_result_text(res));
        fail("create: " + image_path + ": " + strerror(errno));
    }
    return 0;
}

void print_entry(const FILINFO& f) {
    if(f.fattrib & AM_DIR)
        printf("%12s  %s/\n", "-", f.fname);
    else
        printf("%12" PRIu64 "  %s\n", (uint64_t)f.fsize, f.fname);
}

int cmd_ls(std::vector<std::string>& args) {
    if(args.size() > 1) usage("ls: one path at most");
    open_image(false);
    std::string path = args.empty() ? "/" : args[0];
    if(path.find_first_not_of('/') == std::string::npos) {
        printf("%12s  bkp/\n%12s  ext/\n", "-", "-");
        return 0;
    }
    ImagePath p = resolve(path);
    FILINFO fno;
    if(!stat_path(p, &fno)) fail(path + ": no such file or directory");
    if(!(fno.fattrib & AM_DIR)) {
        print_entry(fno);
        return 0;
    }
    for(auto& f : list_dir(p)) print_entry(f);
    return 0;
}

uint64_t host_tree_size(const fs::path& src) {
    if(fs::is_directory(src)) {
        uint64_t n = 0;
        for(auto& e : fs::recursive_directory_iterator(src))
            if(e.is_regular_file()) n += e.file_size() + 4096;
        return n;
    }
    return fs::file_size(src);
}

void put_file(const fs::path& src, const std::string& dest) {
    ImagePath p = resolve(dest);
    std::ifstream in(src, std::ios::binary);
    if(!in) fail(src.string() + ": " + strerror(errno));
    FIL f;
    check_result(f_open(&f, p.fat.c_str(), FA_WRITE | FA_CREATE_ALWAYS), dest);
    std::vector<char> buf(1 << 20);
    for(;;) {
        in.read(buf.data(), (std::streamsize)buf.size());
        std::streamsize n = in.gcount();
        if(n <= 0) break;
        UINT bw = 0;
        FRESULT res = f_write(&f, buf.data(), (UINT)n, &bw);
        if(res == FR_OK && bw != (UINT)n) res = FR_DENIED;
        if(res != FR_OK) {
            f_close(&f);
            if(bw != (UINT)n) fail(dest + ": volume full");
            check_result(res, dest);
        }
    }
    if(in.bad()) {
        f_close(&f);
        fail(src.string() + ": read error");
    }
    check_result(f_close(&f), dest);
}

void make_dir(const ImagePath& p) {
    FRESULT res = f_mkdir(p.fat.c_str());
    if(res == FR_EXIST) {
        FILINFO fno;
        if(stat_path(p, &fno) && (fno.fattrib & AM_DIR)) return;
        fail(p.shown + ": exists and is not a folder");
    }
    check_result(res, p.shown);
}

void put_tree(const fs::path& src, const std::string& dest) {
    if(fs::is_directory(src)) {
        ImagePath p = resolve(dest);
        if(p.fat.size() > 3) make_dir(p);
        std::vector<fs::path> children;
        for(auto& e : fs::directory_iterator(src)) children.push_back(e.path());
        std::sort(children.begin(), children.end());
        for(auto& c : children) put_tree(c, join(dest, c.filename().string()));
    } else if(fs::is_regular_file(src)) {
        put_file(src, dest);
    } else {
        fail(src.string() + ": not a file or folder");
    }
}

int cmd_put(std::vector<std::string>& args) {
    if(args.size() < 2) usage("put: SRC... DEST");
    std::string dest = args.back();
    args.pop_back();
    uint64_t need = 0;
    for(auto& s : args) {
        std::error_code ec;
        if(!fs::exists(s, ec)) fail(s + ": no such file or folder");
        need += host_tree_size(s);
    }
    open_image(true);
    ImagePath d = resolve(dest);
    mount(d.vol);
    DWORD nfree = 0;
    FATFS* vol = nullptr;
    check_result(f_getfree(d.fat.c_str(), &nfree, &vol), d.shown);
    if((uint64_t)nfree * vol->csize * 512 < need) fail(d.shown + ": not enough free space");
    FILINFO fno;
    bool into = stat_path(d, &fno) && (fno.fattrib & AM_DIR);
    if(args.size() > 1 && !into) fail(dest + ": not a folder");
    if(!into && dest.back() == '/') fail(dest + ": no such folder");
    for(auto& s : args) {
        fs::path src(s);
        std::string name = src.filename().string();
        if(name.empty() || name == ".") name = src.parent_path().filename().string();
        put_tree(src, into ? join(d.shown, name) : d.shown);
    }
    return 0;
}

void get_tree(const ImagePath& p, const fs::path& dest) {
    FILINFO fno;
    if(!stat_path(p, &fno)) fail(p.shown + ": no such file or folder");
    if(fno.fattrib & AM_DIR) {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if(ec) fail(dest.string() + ": " + ec.message());
        for(auto& f : list_dir(p)) get_tree(resolve(join(p.shown, f.fname)), dest / f.fname);
        return;
    }
    FIL f;
    check_result(f_open(&f, p.fat.c_str(), FA_READ), p.shown);
    std::string tmp = dest.string() + ".part";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if(!out) {
        f_close(&f);
        fail(tmp + ": " + strerror(errno));
    }
    std::vector<char> buf(1 << 20);
    for(;;) {
        UINT br = 0;
        FRESULT res = f_read(&f, buf.data(), (UINT)buf.size(), &br);
        if(res != FR_OK) {
            f_close(&f);
            out.close();
            unlink(tmp.c_str());
            check_result(res, p.shown);
        }
        if(!br) break;
        out.write(buf.data(), br);
    }
    f_close(&f);
    out.close();
    if(!out || rename(tmp.c_str(), dest.c_str()) != 0) {
        unlink(tmp.c_str());
        fail(dest.string() + ": " + strerror(errno));
    }
}

int cmd_get(std::vector<std::string>& args) {
    if(args.size() != 2) usage("get: SRC DEST");
    open_image(false);
    ImagePath p = resolve(args[0]);
    fs::path dest(args[1]);
    std::error_code ec;
    if(fs::is_directory(dest, ec)) dest /= fs::path(p.shown).filename();
    get_tree(p, dest);
    return 0;
}

int cmd_cat(std::vector<std::string>& args) {
    if(args.size() != 1) usage("cat: PATH");
    open_image(false);
    ImagePath p = resolve(args[0]);
    mount(p.vol);
    FIL f;
    check_result(f_open(&f, p.fat.c_str(), FA_READ), p.shown);
    std::vector<char> buf(1 << 16);
    for(;;) {
        UINT br = 0;
        FRESULT res = f_read(&f, buf.data(), (UINT)buf.size(), &br);
        if(res != FR_OK) {
            f_close(&f);
            check_result(res, p.shown);
        }
        if(!br) break;
        if(fwrite(buf.data(), 1, br, stdout) != br) fail("standard output: write error");
    }
    f_close(&f);
    return 0;
}

void remove_tree(const ImagePath& p, bool recursive) {
    FILINFO fno;
    if(!stat_path(p, &fno)) fail(p.shown + ": no such file or folder");
    if(p.fat.size() == 3) fail(p.shown + ": the volume root cannot be removed");
    if((fno.fattrib & AM_DIR) && recursive)
        for(auto& f : list_dir(p)) remove_tree(resolve(join(p.shown, f.fname)), true);
    FRESULT res = f_unlink(p.fat.c_str());
    if(res == FR_DENIED && (fno.fattrib & AM_DIR) && !recursive) fail(p.shown + ": folder not empty (use -r)");
    check_result(res, p.shown);
}

int cmd_rm(std::vector<std::string>& args) {
    bool recursive = false;
    std::vector<std::string> paths;
    for(auto& a : args) {
        if(a == "-r" || a == "-R") recursive = true;
        else paths.push_back(a);
    }
    if(paths.empty()) usage("rm: [-r] PATH...");
    open_image(true);
    for(auto& p : paths) {
        ImagePath ip = resolve(p);
        mount(ip.vol);
        remove_tree(ip, recursive);
    }
    return 0;
}

int cmd_mkdir(std::vector<std::string>& args) {
    bool parents = false;
    std::vector<std::string> paths;
    for(auto& a : args) {
        if(a == "-p") parents = true;
        else paths.push_back(a);
    }
    if(paths.empty()) usage("mkdir: [-p] PATH...");
    open_image(true);
    for(auto& path : paths) {
        ImagePath p = resolve(path);
        if(!parents) {
            mount(p.vol);
            check_result(f_mkdir(p.fat.c_str()), p.shown);
            continue;
        }
        std::string sofar = p.shown.substr(0, 4);
        std::string rest = p.shown.substr(4);
        size_t pos = 0;
        while(pos < rest.size()) {
            size_t next = rest.find('/', pos + 1);
            if(next == std::string::npos) next = rest.size();
            sofar += rest.substr(pos, next - pos);
            pos = next;
            mount(p.vol);
            make_dir(resolve(sofar));
        }
    }
    return 0;
}

const char* type_name(BYTE t) {
    switch(t) {
    case FS_FAT12: return "FAT12";
    case FS_FAT16: return "FAT16";
    case FS_FAT32: return "FAT32";
    case FS_EXFAT: return "exFAT";
    default: return "unknown";
    }
}

int cmd_info(std::vector<std::string>& args) {
    if(!args.empty()) usage("info: no arguments");
    open_image(false);
    uint64_t count = fatvol_image_sector_count(image);
    printf("image: %s, %" PRIu64 " bytes (%" PRIu64 " sectors of 512 bytes)\n", image_path.c_str(), count * 512, count);
    BYTE mbr[512];
    if(disk_read(0, mbr, 0, 1) != RES_OK) fail("cannot read the partition table");
    if(mbr[510] != 0x55 || mbr[511] != 0xAA) fail("no partition table");
    for(int i = 0; i < 4; i++) {
        const BYTE* e = mbr + 446 + i * 16;
        uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | (uint32_t)e[11] << 24;
        uint32_t size = e[12] | e[13] << 8 | e[14] << 16 | (uint32_t)e[15] << 24;
        if(!e[4]) continue;
        printf("partition %d: type 0x%02X, start %u, %u sectors (%.1f MiB)\n", i + 1, e[4], start, size, size / 2048.0);
    }
    bool ok = true;
    for(int v = 0; v < 2; v++) {
        const char* name = v ? "/ext" : "/bkp";
        FRESULT res = f_mount(&volumes[v], v ? "1:" : "0:", 1);
        if(res != FR_OK) {
            printf("%s: %s\n", name, fatvol_result_text(res));
            f_mount(nullptr, v ? "1:" : "0:", 0);
            ok = false;
            continue;
        }
        mounted[v] = true;
        char label[34];
        DWORD serial = 0, nfree = 0;
        FATFS* vol;
        check_result(f_getlabel(v ? "1:" : "0:", label, &serial), name);
        check_result(f_getfree(v ? "1:" : "0:", &nfree, &vol), name);
        uint64_t csize = (uint64_t)vol->csize * 512;
        uint64_t total = (uint64_t)(vol->n_fatent - 2) * csize, freeb = (uint64_t)nfree * csize;
        printf("%s: %s, label \"%s\", serial %04X-%04X, cluster %" PRIu64 " bytes, total %" PRIu64
               " bytes (%.1f MiB), free %" PRIu64 " bytes (%.1f MiB)\n",
               name, type_name(vol->fs_type), label, serial >> 16, serial & 0xFFFF, csize, total, total / 1048576.0,
               freeb, freeb / 1048576.0);
    }
    return ok ? 0 : 1;
}

int cmd_check(std::vector<std::string>& args) {
    if(!args.empty()) usage("check: no arguments");
    open_image(false);
    bool ok = true;
    for(int v = 0; v < 2; v++) {
        const char* name = v ? "/ext" : "/bkp";
        FRESULT res = f_mount(&volumes[v], v ? "1:" : "0:", 1);
        if(res != FR_OK) {
            printf("%s: %s\n", name, fatvol_result_text(res));
            f_mount(nullptr, v ? "1:" : "0:", 0);
            ok = false;
            continue;
        }
        mounted[v] = true;
        FatvolCheckReport r;
        bool clean = fatvol_check_volume(&volumes[v], name, &r);
        for(auto& m : r.messages) printf("%s\n", m.c_str());
        printf("%s: %s, %" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes, %" PRIu64 " lost clusters, %" PRIu64
               " errors\n",
               name, !clean ? "damaged" : r.lost_clusters ? "not clean" : "clean", r.files, r.directories, r.bytes,
               r.lost_clusters, r.errors);
        if(clean && r.lost_clusters) printf("%s: morvane-sd repair gives the lost clusters back\n", name);
        ok = ok && clean && !r.lost_clusters;
    }
    return ok ? 0 : 1;
}

int cmd_repair(std::vector<std::string>& args) {
    if(!args.empty()) usage("repair: no arguments");
    open_image(true);
    for(int v = 0; v < 2; v++) {
        const char* name = v ? "/ext" : "/bkp";
        mount(v);
        FatvolCheckReport r;
        if(!fatvol_check_volume(&volumes[v], name, &r))
            fail(std::string(name) + ": damaged (" + (r.messages.empty() ? "see check" : r.messages[0]) +
                 "), not repaired");
        if(volumes[v].fs_type != FS_EXFAT) {
            printf("%s: %s, lost clusters are repaired on exFAT only\n", name, type_name(volumes[v].fs_type));
            continue;
        }
        DWORD reclaimed = 0;
        check_result(fatvol_repair(v ? "1:" : "0:", &reclaimed), name);
        printf("%s: %lu lost clusters reclaimed\n", name, (unsigned long)reclaimed);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if(args.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    if(args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    std::string cmd = args[0];
    int rc = 1;
    try {
        if(args.size() < 2) usage(cmd + ": missing IMG");
        image_path = args[1];
        std::vector<std::string> rest(args.begin() + 2, args.end());
        for(auto& a : rest)
            if(a == "--help") {
                fputs(kUsage, stdout);
                return 0;
            }
        if(cmd == "create") rc = cmd_create(rest);
        else if(cmd == "ls") rc = cmd_ls(rest);
        else if(cmd == "put") rc = cmd_put(rest);
        else if(cmd == "get") rc = cmd_get(rest);
        else if(cmd == "cat") rc = cmd_cat(rest);
        else if(cmd == "rm") rc = cmd_rm(rest);
        else if(cmd == "mkdir") rc = cmd_mkdir(rest);
        else if(cmd == "info") rc = cmd_info(rest);
        else if(cmd == "check") rc = cmd_check(rest);
        else if(cmd == "repair") rc = cmd_repair(rest);
        else usage("unknown command: " + cmd);
        close_image(true);
        fflush(stdout);
        return rc;
    } catch(const Usage& u) {
        close_image(false);
        fprintf(stderr, "morvane-sd: %s (see --help)\n", u.text.c_str());
        return 2;
    } catch(const Failure& f) {
        close_image(false);
        fprintf(stderr, "morvane-sd: %s\n", f.text.c_str());
        return 1;
    } catch(const std::exception& e) {
        close_image(false);
        fprintf(stderr, "morvane-sd: %s\n", e.what());
        return 1;
    }
}
