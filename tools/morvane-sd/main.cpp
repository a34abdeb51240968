// morvane-sd: SD card images with the device's layout (an MBR, /bkp on partition 1, /ext on
// partition 2, both exFAT), read and written through the firmware's own volume library.
#include <lib/fatvol/host/fatvol_check.h>
#include <core/byte_order.h>

#include <lib/fatvol/fatvol.h>
#include <applications/services/storage/storages/storage_sd_layout.h>
#include <lib/fatvol/host/fatvol_image.h>

#include "tools/host_cli/card_names.h"
#include "tools/host_cli/cli_args.h"
#include "tools/host_cli/cli_lock.h"
#include "tools/host_cli/cli_signal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed on standard error, with exit status 2, when the command line holds no command. The
// options named here are checked against kCommandOptions, so a new option has to be entered in
// both and in option_table.
const char* kUsage =
    "usage: morvane-sd COMMAND IMG [ARGS]\n"
    "SD card images with the device's layout: an MBR with a 256 MiB first partition (/bkp)\n"
    "and the rest of the card as the second (/ext), both exFAT. Paths inside the image are\n"
    "written as the device writes them: /bkp/..., /ext/...\n"
    "\n"
    "  create IMG [--size SIZE] [--force]\n"
    "                             new card image (SIZE in bytes or with K, M, G; default 1G);\n"
    "                             an existing file is replaced only with --force\n"
    "  ls IMG [-l] [-R] [--json] [PATH]\n"
    "                             list a directory (default /); -l sizes and times, -R the\n"
    "                             folders below too, --json as JSON\n"
    "  put IMG SRC... DEST        copy host files and folders (recursive) into the image\n"
    "  get IMG SRC DEST           copy a file or folder (recursive) out of the image\n"
    "                             (put and get keep the modification times, in UTC)\n"
    "  cat IMG PATH               write a file of the image to standard output\n"
    "  rm IMG [-r] PATH...        remove files (and with -r folders with their content)\n"
    "  mkdir IMG [-p] PATH...     make folders (-p: with missing parents, no error if present)\n"
    "  info IMG [--json]          partitions, file systems, labels, sizes and free space\n"
    "  check IMG [--json]         consistency walk of both volumes; lost clusters (allocated,\n"
    "                             used by nothing) make a volume not clean\n"
    "  repair IMG                 give the lost clusters of both volumes back: the allocation\n"
    "                             bitmap rebuilt from the folder tree\n"
    "\n"
    "Options may come before or after the other arguments, as '--opt value' or '--opt=value'.\n"
    "--version prints the version; --help this text.\n"
    "\n"
    "A command that fails or is interrupted (SIGINT, SIGTERM) leaves the image as it was. While a\n"
    "command runs it holds a lock on the image: a command that changes it waits for no one and\n"
    "fails when another program (a running morvane-sim) uses the image. Names the card cannot\n"
    "store as given (names equal but for letter case, ending in a dot or a space, with characters\n"
    "the card refuses) are refused before anything is changed.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 128+N interrupted by signal N.\n";

// The options of every command; each command says which ones it takes.
struct SdArgs {
    // The text as typed; empty means the option was not given, and cmd_create then takes 1 GiB. It
    // is parsed in cmd_create, so a bad size shows up as a usage error from there.
    std::string size;
    bool force = false;
    // Set by -r and by -R alike; kCommandOptions decides which spelling a command accepts, and rm
    // accepts both.
    bool recursive = false;
    bool parents = false;
    bool long_list = false;
    bool json = false;
    // The options as they were spelled. -f and --force set the same flag but enter here as two
    // names, so a command that takes both must list both in kCommandOptions.
    std::set<std::string> given;
};

// Filled by parse_command_line before a command runs; the commands and their helpers read it from
// here instead of passing options down.
SdArgs g_args;

// The handlers keep references into `a`, so `a` must outlive the returned table. Each one records
// its name in `given` as well as setting its value, since the check per command works from the
// names alone.
std::vector<CliOption> option_table(SdArgs& a) {
    auto flag = [&a](const char* name, bool& target) {
        return CliOption{name, CliFlag, [&a, &target, name](const std::string&, std::string&) {
                             a.given.insert(name);
                             // The assignment sets the flag, and its value, true, is also the
                             // handler's result.
                             return target = true;
                         }};
    };
    return {
        {"--size", CliValue,
         [&a](const std::string& v, std::string&) {
             a.given.insert("--size");
             a.size = v;
             return true;
         }},
        flag("--force", a.force),
        flag("-f", a.force),
        flag("-r", a.recursive),
        flag("-R", a.recursive),
        flag("-p", a.parents),
        flag("-l", a.long_list),
        flag("--json", a.json),
    };
}

// Which options each command takes.
const std::pair<const char*, std::vector<std::string>> kCommandOptions[] = {
    {"create", {"--size", "--force", "-f"}},
    {"ls", {"-l", "-R", "--json"}},
    {"put", {}},
    {"get", {}},
    {"cat", {}},
    {"rm", {"-r", "-R"}},
    {"mkdir", {"-p"}},
    {"info", {"--json"}},
    {"check", {"--json"}},
    {"repair", {}},
};

// Thrown by fail and check_interrupt and caught in main, where `code` becomes the exit status. A
// code above 128 means a signal and changes the wording of the message.
struct Failure {
    std::string text;
    int code = 1;
};

// Ends the command by exception, so local objects are destroyed, but open FIL and DIR objects are
// not closed by that: callers that need one closed do it before they call this.
[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

// Between steps of a long command: a signal ends it as a failure does.
void check_interrupt() {
    // The status follows the shell's convention: SIGINT is signal 2 and gives 130, SIGTERM is 15
    // and gives 143.
    if(int sig = cli_interrupted()) throw Failure{cli_interrupt_text(), 128 + sig};
}

// The reason of a failed write to a host file: the system's, when it set one.
std::string host_write_error(const std::string& file) {
    // Callers set errno to 0 right before the write. Without that, a reason left over from an
    // earlier call would be printed as the cause.
    return file + ": " + (errno ? std::strerror(errno) : "write error");
}

// A wrong command line, kept apart from Failure so that main can add the hint to --help and exit
// with 2.
struct Usage {
    std::string text;
};

[[noreturn]] void usage(const std::string& text) { throw Usage{text}; }

std::string image_path;
// Null while no image is open. close_image relies on this, so whoever closes the image must also
// set it back to null.
FatvolImage* image;
// Global so that the lock outlasts the command function: main commits or rolls back the image
// after the command has returned or thrown.
CliFileLock image_lock;
// The volume library keeps the address given to f_mount, so these must stay in place for as long
// as a volume is mounted. The index is the volume number, 0 for /bkp and 1 for /ext.
FATFS volumes[2];
// Tells mount to do nothing for a volume already in use, and close_image which volumes to unmount.
// Code that calls f_mount directly has to set it after a success.
bool mounted[2];

void check_result(FRESULT res, const std::string& what) {
    if(res != FR_OK) fail(what + ": " + fatvol_result_text(res));
}

// For a write begun with errno cleared: a disk error with the system's reason is the host's (a
// full disk under the image or its undo journal), not the card's.
void check_write(FRESULT res, const std::string& what) {
    // Both conditions are needed: a disk error with errno still 0 has no host reason to show, and
    // a non-zero errno beside another result says nothing about that result. Both cases go on to
    // check_result.
    if(res == FR_DISK_ERR && errno)
        fail(image_path + ": " + std::strerror(errno) + " (writing " + what + "; the image or its undo journal)");
    check_result(res, what);
}

// Takes the lock before opening, so the contents are not read while another program holds the
// image for writing. The order after that is open, attach as drive 0, then begin the undo record,
// which must exist before the first change to a volume.
void open_image(bool writable) {
    std::string error;
    // Readers share the image; a writer has it to itself.
    if(!image_lock.acquire(image_path, writable, error)) fail(error);
    FatvolImageOptions opt;
    opt.read_only = !writable;
    image = fatvol_image_open(image_path.c_str(), opt, &error);
    if(!image) fail(error);
    fatvol_image_attach(image, 0);
    if(writable && !fatvol_image_undo_begin(image, &error)) fail(error);
}

// Ends the use of the image: volumes are unmounted first, then the changes are kept or undone, and
// last the drive is detached and the file closed. With no image open it returns at once, as after
// create, which closes its own image, or after a usage error found before opening.
void close_image(bool ok) {
    if(!image) return;
    for(int v = 0; v < 2; v++) {
        if(mounted[v]) f_mount(nullptr, sd_layout_drive(v), 0);
        mounted[v] = false;
    }
    // Commands that only read come through here too, although open_image began no undo for them.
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
    // 0 or 1, the index into `volumes` and `mounted`.
    int vol;
    // Drive prefix and path. The volume root is "0:/" or "1:/", and a length of 3 is how
    // stat_path, put_tree and remove_tree recognise it.
    std::string fat; // library path
    // The path as the device writes it, without trailing slashes. It serves for messages and is
    // also joined with child names and given to resolve again when a tree is walked.
    std::string shown;
};

// Drops trailing slashes, finds the mount point the path begins with and puts the drive in its
// place. "/ext/a/" becomes "/ext/a", which leaves "/a" and gives "1:/a"; plain "/ext" leaves
// nothing and gives "1:/". Nothing is mounted or looked up here.
ImagePath resolve(const std::string& path) {
    std::string p = path;
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    for(int vol = 0; vol < (int)SD_LAYOUT_VOLUMES; vol++) {
        std::string mount_point = sd_layout_mount_point(vol);
        size_t n = mount_point.size();
        // The character after the mount point must be a slash or the end of the path; otherwise
        // "/extra" would be taken for something on /ext.
        if(p.compare(0, n, mount_point) != 0 || (p.size() != n && p[n] != '/')) continue;
        std::string rest = p.substr(n);
        if(rest.empty()) rest = "/";
        return {vol, std::string(sd_layout_drive(vol)) + rest, p};
    }
    fail(path + ": not on the card (paths begin with /bkp or /ext)");
}

// Mounts a volume on first use. Calls that go straight to the library, such as f_open or
// f_opendir, depend on this having run for their volume, either directly or through stat_path.
void mount(int vol) {
    if(mounted[vol]) return;
    // The 1 asks for the mount at once, so a missing or damaged file system is reported here and
    // not by the first file access.
    FRESULT res = f_mount(&volumes[vol], sd_layout_drive(vol), 1);
    if(res != FR_OK) {
        // A failed mount still leaves the volume object registered with the library, so it is
        // taken out again.
        f_mount(nullptr, sd_layout_drive(vol), 0);
        fail(std::string(sd_layout_mount_point(vol)) + ": " + fatvol_result_text(res));
    }
    mounted[vol] = true;
}

// Returns false when the path does not exist; any other error ends the command. It mounts the
// volume, so callers may use the path with the library afterwards.
bool stat_path(const ImagePath& p, FILINFO* fno) {
    mount(p.vol);
    // The root has no directory entry that f_stat could return, so one is made up: a folder with
    // no date, which set_host_time and the listings treat as time unknown.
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

// `dir` must not be empty, because its last character is read. The test avoids a double slash when
// it already ends in one.
std::string join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

uint64_t parse_size(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    // errno is set when the digits do not fit 64 bits, and `end` has not moved when the text does
    // not begin with a number.
    if(errno || end == text.c_str()) usage("bad size: " + text);
    // What follows the digits must match a suffix completely: "2G" gives 2 * 2^30 = 2147483648,
    // while "2GB" is refused.
    std::string suffix = end;
    uint64_t mul = 1;
    if(suffix == "K" || suffix == "KiB" || suffix == "k") mul = 1ull << 10;
    else if(suffix == "M" || suffix == "MiB") mul = 1ull << 20;
    else if(suffix == "G" || suffix == "GiB") mul = 1ull << 30;
    else if(!suffix.empty()) usage("bad size: " + text);
    return v * mul;
}

// Reads the whole folder and closes it before returning. Walks therefore hold no folder open while
// they go deeper, and remove_tree can delete entries without disturbing a listing in progress.
std::vector<FILINFO> list_dir(const ImagePath& p) {
    DIR dir;
    check_result(f_opendir(&dir, p.fat.c_str()), p.shown);
    std::vector<FILINFO> out;
    for(;;) {
        FILINFO fno;
        FRESULT res = f_readdir(&dir, &fno);
        if(res != FR_OK) {
            // Closed before check_result, which throws here.
            f_closedir(&dir);
            check_result(res, p.shown);
        }
        // The library marks the end of a folder with an empty name and FR_OK, not with an error.
        if(!fno.fname[0]) break;
        out.push_back(fno);
    }
    f_closedir(&dir);
    return out;
}

// Commands

int cmd_create(std::vector<std::string>& args) {
    if(!args.empty()) usage("create: unexpected argument: " + args[0]);
    uint64_t size = g_args.size.empty() ? 1ull << 30 : parse_size(g_args.size);
    // 320 MiB leaves roughly 64 MiB for /ext behind the 256 MiB first partition.
    if(size < (320ull << 20)) fail("create: the card must hold at least 320 MiB");
    // Sector numbers are 32 bits wide in the partition table and in the DWORD count below.
    if(size / SD_LAYOUT_SECTOR_SIZE > 0xFFFFFFFFull) fail("create: the card must be smaller than 2 TiB");
    std::string error;
    struct stat st;
    if(stat(image_path.c_str(), &st) == 0) {
        if(S_ISDIR(st.st_mode)) fail(image_path + ": is a folder");
        if(!g_args.force) fail(image_path + " exists (give --force to replace it with a blank card)");
        // A card in use by a running program is not replaced under it.
        if(!image_lock.acquire(image_path, true, error)) fail(error);
    }
    // The card is built in a file beside the image and renamed over it once complete, so a failure
    // leaves an existing image untouched. The same folder keeps the rename within one file system,
    // and the process number keeps two runs apart.
    std::string tmp = image_path + ".tmp-" + std::to_string(getpid());
    // The size is rounded down to whole sectors: with 512-byte sectors, 400000001 bytes become
    // 400000000.
    if(!fatvol_image_create(tmp.c_str(), size / SD_LAYOUT_SECTOR_SIZE * SD_LAYOUT_SECTOR_SIZE, &error)) {
        // The temporary file's name means nothing to the user: the image's does.
        if(size_t at = error.find(tmp); at != std::string::npos) error.replace(at, tmp.size(), image_path);
        fail(error);
    }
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
    DWORD table[4];
    // Cleared so that a disk error further down can be explained by the host's reason, such as a
    // full disk.
    errno = 0;
    FRESULT res = sd_layout_partition_table(count, table) ? f_fdisk(0, table, work) : FR_INVALID_PARAMETER;
    // Names the stage in progress for the error message. The loop below stops at the first error,
    // so this still names the stage that failed.
    const char* step = "partition table";
    for(size_t v = 0; v < SD_LAYOUT_VOLUMES && res == FR_OK; v++) {
        step = sd_layout_mount_point(v);
        res = f_mkfs(sd_layout_root(v), SD_LAYOUT_FS_TYPE, 0, work, sizeof(work));
    }
    // Saved before the image is closed, since closing may change errno.
    int err = errno;
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(image);
    image = nullptr;
    // A signal that came during formatting is turned into an error so that the rename is skipped.
    // The result code itself is not shown, because check_interrupt throws before the messages are
    // chosen.
    if(res == FR_OK && cli_interrupted()) res = FR_INT_ERR;
    if(res != FR_OK || rename(tmp.c_str(), image_path.c_str()) != 0) {
        // Here the formatting went well and it was the rename that failed, so its errno replaces
        // the saved one.
        if(res == FR_OK) err = errno;
        unlink(tmp.c_str());
        // Must come after the unlink: it throws when a signal is pending, and the temporary file
        // would then stay behind.
        check_interrupt();
        if(res == FR_DISK_ERR && err) fail(image_path + ": " + std::strerror(err));
        if(res != FR_OK) fail(std::string("create: ") + step + ": " + fatvol_result_text(res));
        fail(image_path + ": " + strerror(err));
    }
    return 0;
}

// "2026-12-26 06:32:10" from the entry's modification date and time (FAT format).
std::string entry_time(const FILINFO& f) {
    // The date holds years since 1980 above bit 9, the month in bits 5 to 8 and the day in bits 0
    // to 4. The time holds hours, minutes and units of two seconds. Date 0x5D9A is 46, 12, 26 and
    // time 0x3405 is 6, 32, 5, which gives 2026-12-26 06:32:10.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (f.fdate >> 9), (f.fdate >> 5) & 15,
                  f.fdate & 31, f.ftime >> 11, (f.ftime >> 5) & 63, (f.ftime & 31) * 2);
    return buf;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for(unsigned char c : text) {
        if(c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if(c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The name is passed separately because the entries made up for the mount points carry none.
void print_entry(const FILINFO& f, const std::string& name) {
    bool dir = f.fattrib & AM_DIR;
    std::string size = dir ? "-" : std::to_string((uint64_t)f.fsize);
    // An entry without a date gets 19 blanks, the width of entry_time's text, so the names stay in
    // one column.
    if(g_args.long_list)
        printf("%12s  %s  %s%s\n", size.c_str(), f.fdate ? entry_time(f).c_str() : "                   ", name.c_str(),
               dir ? "/" : "");
    else
        printf("%12s  %s%s\n", size.c_str(), name.c_str(), dir ? "/" : "");
}

std::string entry_json(const FILINFO& f, const std::string& path) {
    bool dir = f.fattrib & AM_DIR;
    std::string j = "{\"path\": " + json_string(path) + ", \"type\": \"" + (dir ? "folder" : "file") + "\"";
    // Folders have no "size", and entries without a date no "modified"; the keys are left out
    // rather than set to null.
    if(!dir) j += ", \"size\": " + std::to_string((uint64_t)f.fsize);
    if(f.fdate) j += ", \"modified\": " + json_string(entry_time(f));
    return j + "}";
}

// Lists `p` (with -R the folders below too), as text or as JSON entries appended to `json`.
void list_tree(const ImagePath& p, bool header, std::vector<std::string>& json) {
    check_interrupt();
    std::vector<FILINFO> entries = list_dir(p);
    if(!g_args.json) {
        if(header) printf("%s:\n", p.shown.c_str());
        for(auto& f : entries) print_entry(f, f.fname);
    }
    // A second pass, so that in text a folder is listed completely before the listings of the
    // folders below it. In JSON a folder's entry comes directly before its contents.
    for(auto& f : entries) {
        std::string path = join(p.shown, f.fname);
        if(g_args.json) json.push_back(entry_json(f, path));
        if(g_args.recursive && (f.fattrib & AM_DIR)) {
            if(!g_args.json) printf("\n");
            list_tree(resolve(path), true, json);
        }
    }
}

int cmd_ls(std::vector<std::string>& args) {
    if(args.size() > 1) usage("ls: one path at most");
    open_image(false);
    std::string path = args.empty() ? "/" : args[0];
    std::vector<std::string> json;
    // True for "/", for several slashes and for an empty argument. This top level belongs to
    // neither volume, so its two entries are made up here and nothing is mounted unless -R is
    // given.
    if(path.find_first_not_of('/') == std::string::npos) {
        FILINFO root = {};
        root.fattrib = AM_DIR;
        for(const char* vol : {sd_layout_mount_point(0), sd_layout_mount_point(1)}) {
            // `vol + 1` skips the leading slash, so "/ext" is printed as "ext/". JSON keeps the
            // full path.
            if(g_args.json) json.push_back(entry_json(root, vol));
            else if(!g_args.recursive) print_entry(root, vol + 1);
        }
        if(g_args.recursive)
            for(const char* vol : {sd_layout_mount_point(0), sd_layout_mount_point(1)}) {
                if(!g_args.json && std::string(vol) == sd_layout_mount_point(1)) printf("\n");
                ImagePath p = resolve(vol);
                // list_tree does not mount by itself. In the branch for an ordinary path stat_path
                // has already done it.
                mount(p.vol);
                list_tree(p, true, json);
            }
    } else {
        ImagePath p = resolve(path);
        FILINFO fno;
        if(!stat_path(p, &fno)) fail(path + ": no such file or folder");
        if(!(fno.fattrib & AM_DIR)) {
            if(g_args.json) json.push_back(entry_json(fno, p.shown));
            else print_entry(fno, fno.fname);
        } else {
            list_tree(p, g_args.recursive, json);
        }
    }
    // Entries are collected and printed at the end, so a listing that fails half way writes no
    // broken JSON.
    if(g_args.json) {
        printf("[");
        for(size_t i = 0; i < json.size(); i++) printf("%s\n  %s", i ? "," : "", json[i].c_str());
        printf("%s]\n", json.empty() ? "" : "\n");
    }
    return 0;
}

// An estimate of the space a source needs. Inside a folder 4096 bytes are added per file as an
// allowance for cluster rounding and entries: files of 10 and 5000 bytes count as 4106 + 9096 =
// 13202. put_file still handles a volume that fills up.
uint64_t host_tree_size(const fs::path& src) {
    if(fs::is_directory(src)) {
        uint64_t n = 0;
        for(auto& e : fs::recursive_directory_iterator(src))
            if(e.is_regular_file()) n += e.file_size() + 4096;
        return n;
    }
    return fs::file_size(src);
}

// The time the volume stamps on what put writes: the host file's modification time, so that the
// card keeps it (FAT date and time, UTC, within the format's 1980-2107).
DWORD g_put_time = 0;
// The library asks for the time through a plain function without arguments, which is why the value
// travels in a global.
DWORD put_time() { return g_put_time; }

void take_host_time(const fs::path& src) {
    struct stat st;
    if(stat(src.c_str(), &st) != 0) return;
    time_t t = st.st_mtime;
    struct tm u;
    if(!gmtime_r(&t, &u)) return;
    // The year field has seven bits, so 1980 + 127 = 2107 is the last year it can hold, and times
    // outside are moved to the nearest end. Seconds are halved, so an odd second is rounded down:
    // 11 is stored as 5 and read back as 10.
    int year = u.tm_year + 1900;
    if(year < 1980)
        g_put_time = 0x00210000; // 1980-01-01 00:00:00
    else if(year > 2107)
        g_put_time = 0xFF9FBF7D; // 2107-12-31 23:59:58
    else
        g_put_time = DWORD(year - 1980) << 25 | DWORD(u.tm_mon + 1) << 21 | DWORD(u.tm_mday) << 16 |
                     DWORD(u.tm_hour) << 11 | DWORD(u.tm_min) << 5 | DWORD(u.tm_sec / 2);
    // Must be in place before the file or folder is created. Commands that do not call
    // take_host_time keep the library's own time source.
    fatvol_set_time_source(put_time);
}

// Copies one file in blocks of 1 MiB, replacing a file already at `dest`. The volume must be
// mounted, which cmd_put sees to. After an error the partly written file is not deleted here; the
// rollback in close_image takes it back.
void put_file(const fs::path& src, const std::string& dest) {
    ImagePath p = resolve(dest);
    take_host_time(src);
    std::ifstream in(src, std::ios::binary);
    if(!in) fail(src.string() + ": " + strerror(errno));
    FIL f;
    errno = 0;
    check_write(f_open(&f, p.fat.c_str(), FA_WRITE | FA_CREATE_ALWAYS), dest);
    std::vector<char> buf(1 << 20);
    for(;;) {
        if(cli_interrupted()) {
            f_close(&f);
            check_interrupt();
        }
        in.read(buf.data(), (std::streamsize)buf.size());
        std::streamsize n = in.gcount();
        // Zero bytes can mean the end of the file or a read error; the test of in.bad() after the
        // loop tells them apart.
        if(n <= 0) break;
        UINT bw = 0;
        errno = 0;
        FRESULT res = f_write(&f, buf.data(), (UINT)n, &bw);
        // A full volume is reported as FR_OK with fewer bytes written than asked for, so the
        // result alone is not enough.
        if(res != FR_OK || bw != (UINT)n) {
            int err = errno;
            f_close(&f);
            // Closing the file can change errno, and check_write needs the value the failed write
            // left.
            errno = err;
            if(res == FR_OK) fail(dest + ": the volume is full");
            check_write(res, dest);
        }
    }
    if(in.bad()) {
        f_close(&f);
        fail(src.string() + ": read error");
    }
    errno = 0;
    // Closing writes out buffered data and the directory entry, so it can fail like a write and is
    // checked like one.
    check_write(f_close(&f), dest);
}

void make_dir(const ImagePath& p) {
    FRESULT res = f_mkdir(p.fat.c_str());
    // A folder that is already there counts as success, which lets put merge into it and mkdir -p
    // pass over existing parents. A file of that name is an error.
    if(res == FR_EXIST) {
        FILINFO fno;
        if(stat_path(p, &fno) && (fno.fattrib & AM_DIR)) return;
        fail(p.shown + ": exists and is not a folder");
    }
    check_result(res, p.shown);
}

void put_tree(const fs::path& src, const std::string& dest) {
    check_interrupt();
    if(fs::is_directory(src)) {
        ImagePath p = resolve(dest);
        // Set before the folder is made, because the entry is stamped at that moment; the children
        // then replace it with their own times.
        take_host_time(src);
        // The volume root exists already and cannot be made.
        if(p.fat.size() > 3) make_dir(p);
        std::vector<fs::path> children;
        for(auto& e : fs::directory_iterator(src)) children.push_back(e.path());
        // The host lists a folder in no particular order; sorting makes the result on the card
        // repeatable.
        std::sort(children.begin(), children.end());
        for(auto& c : children) put_tree(c, join(dest, c.filename().string()));
    } else if(fs::is_regular_file(src)) {
        put_file(src, dest);
    } else {
        fail(src.string() + ": not a file or folder");
    }
}

// The paths the sources take below the destination folder, for the name check.
void landing_names(const fs::path& src, const std::string& rel, std::vector<std::string>& out) {
    // The path itself comes before what lies below it: a folder `photos` with one file gives
    // "photos" and "photos/a.jpg".
    out.push_back(rel);
    std::error_code ec;
    if(!fs::is_directory(src, ec)) return;
    std::vector<fs::path> children;
    for(auto& e : fs::directory_iterator(src, ec)) children.push_back(e.path());
    if(ec) fail(src.string() + ": " + ec.message());
    std::sort(children.begin(), children.end());
    for(auto& c : children) landing_names(c, rel + "/" + c.filename().string(), out);
}

// What a source argument is, with the cause when it cannot be read.
void check_source(const std::string& s) {
    struct stat st;
    // stat follows symbolic links, so a link to a file or folder is accepted as what it points to.
    if(stat(s.c_str(), &st) != 0) fail(s + ": " + (errno == ENOENT ? "no such file or folder" : strerror(errno)));
    if(!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) fail(s + ": not a file or folder");
    if(access(s.c_str(), R_OK) != 0) fail(s + ": " + strerror(errno));
}

// The order matters: sources are checked and measured before the image is locked, then free space,
// destination and names are checked, and only after that does put_tree begin to write.
int cmd_put(std::vector<std::string>& args) {
    if(args.size() < 2) usage("put: SRC... DEST");
    std::string dest = args.back();
    args.pop_back();
    uint64_t need = 0;
    for(auto& s : args) {
        check_source(s);
        need += host_tree_size(s);
    }
    open_image(true);
    ImagePath d = resolve(dest);
    mount(d.vol);
    DWORD nfree = 0;
    FATFS* vol = nullptr;
    check_result(f_getfree(d.fat.c_str(), &nfree, &vol), d.shown);
    // Free clusters times sectors per cluster times sector size: 1000 clusters of 64 sectors of
    // 512 bytes are 32768000 bytes. The space held by files about to be replaced is not counted as
    // free.
    if((uint64_t)nfree * vol->csize * SD_LAYOUT_SECTOR_SIZE < need) fail(d.shown + ": not enough free space");
    FILINFO fno;
    // An existing folder receives the sources under their own names. Otherwise the single source
    // takes the destination's name, as in put IMG a.txt /ext/b.txt.
    bool into = stat_path(d, &fno) && (fno.fattrib & AM_DIR);
    if(args.size() > 1 && !into) fail(dest + ": not a folder");
    // Looks at the argument as typed, because resolve has removed the trailing slash from d.shown.
    if(!into && dest.back() == '/') fail(dest + ": no such folder");
    std::vector<std::string> names;
    std::vector<std::string> targets;
    for(auto& s : args) {
        fs::path src(s);
        std::string name = src.filename().string();
        // "photos/" has an empty last component and "photos/." has "."; in both the name wanted is
        // that of the parent path, "photos".
        if(name.empty() || name == ".") name = src.parent_path().filename().string();
        std::string target = into ? name : fs::path(d.shown).filename().string();
        landing_names(src, target, names);
        targets.push_back(into ? join(d.shown, name) : d.shown);
    }
    // Nothing is written when a name would be changed or merged with another on the card.
    std::vector<std::string> problems = card_names_problems(names);
    if(!problems.empty()) fail(card_names_message(problems));
    for(size_t i = 0; i < args.size(); i++) put_tree(fs::path(args[i]), targets[i]);
    return 0;
}

// What `get` made on the host, removed again when it fails.
std::vector<fs::path> g_created;
// Together with the process number this gives each temporary file of one run a different name.
unsigned g_temp_count = 0;

// The card's modification time (FAT date and time, taken as UTC) on a host file.
void set_host_time(const fs::path& path, const FILINFO& fno) {
    // A date of 0 means the card has none, as for a volume root, and the host's own time is left
    // alone.
    if(!fno.fdate) return;
    struct tm t = {};
    // tm_year counts from 1900, so a stored 46 becomes 126, the year 2026; tm_mon counts from 0,
    // hence the 1 taken off below.
    t.tm_year = 80 + (fno.fdate >> 9);
    t.tm_mon = ((fno.fdate >> 5) & 15) - 1;
    t.tm_mday = fno.fdate & 31;
    t.tm_hour = fno.ftime >> 11;
    t.tm_min = (fno.ftime >> 5) & 63;
    t.tm_sec = (fno.ftime & 31) * 2;
    // The access time is left as it is. timegm reads the fields as UTC, whatever time zone the
    // host is set to, which matches gmtime_r in take_host_time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {timegm(&t), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void get_file(const ImagePath& p, const FILINFO& fno_time, const fs::path& dest) {
    FIL f;
    check_result(f_open(&f, p.fat.c_str(), FA_READ), p.shown);
    // A short temporary name beside the destination: the final name may already use the 255
    // bytes a host file system allows.
    fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
    fs::path tmp = dir / (".morvane-sd-" + std::to_string(getpid()) + "-" + std::to_string(g_temp_count++) + ".part");
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if(!out) {
        f_close(&f);
        fail(dest.string() + ": " + strerror(errno));
    }
    // Listed as soon as it exists, so that an error or a signal during the copy gets it removed by
    // cmd_get.
    g_created.push_back(tmp);
    std::vector<char> buf(1 << 20);
    for(;;) {
        if(cli_interrupted()) {
            f_close(&f);
            check_interrupt();
        }
        UINT br = 0;
        FRESULT res = f_read(&f, buf.data(), (UINT)buf.size(), &br);
        if(res != FR_OK) {
            f_close(&f);
            check_result(res, p.shown);
        }
        if(!br) break;
        errno = 0;
        if(!out.write(buf.data(), br)) {
            f_close(&f);
            fail(host_write_error(dest.string()));
        }
    }
    f_close(&f);
    // The stream may still hold data that is written when it closes, so errno is cleared again and
    // the stream checked once more.
    errno = 0;
    out.close();
    if(!out) fail(host_write_error(dest.string()));
    set_host_time(tmp, fno_time);
    // Asked before the rename, which makes the answer always yes. A file that took the place of an
    // older one is not listed for removal, so the name does not vanish when a later file fails.
    bool existed = fs::exists(dest);
    if(rename(tmp.c_str(), dest.c_str()) != 0) fail(dest.string() + ": " + strerror(errno));
    // The temporary name is the last entry, since nothing was added after it, and after the rename
    // it no longer exists.
    g_created.pop_back();
    if(!existed) g_created.push_back(dest);
}

void get_tree(const ImagePath& p, const fs::path& dest) {
    check_interrupt();
    FILINFO fno;
    if(!stat_path(p, &fno)) fail(p.shown + ": no such file or folder");
    if(fno.fattrib & AM_DIR) {
        std::error_code ec;
        // A folder already on the host is filled and not listed, so a failed copy leaves it in
        // place.
        if(!fs::is_directory(dest, ec)) {
            fs::create_directory(dest, ec);
            if(ec) fail(dest.string() + ": " + ec.message());
            g_created.push_back(dest);
        }
        for(auto& f : list_dir(p)) get_tree(resolve(join(p.shown, f.fname)), dest / f.fname);
        // After its content, which would change it again.
        set_host_time(dest, fno);
        return;
    }
    get_file(p, fno, dest);
}

int cmd_get(std::vector<std::string>& args) {
    if(args.size() != 2) usage("get: SRC DEST");
    open_image(false);
    ImagePath p = resolve(args[0]);
    fs::path dest(args[1]);
    std::error_code ec;
    // As with put, an existing folder receives the source under its own name; for a whole volume
    // that is "ext" or "bkp".
    if(fs::is_directory(dest, ec)) dest /= fs::path(p.shown).filename();
    try {
        get_tree(p, dest);
    } catch(...) {
        // Nothing of a failed copy stays behind, in the reverse order of its making.
        for(auto it = g_created.rbegin(); it != g_created.rend(); ++it) fs::remove(*it, ec);
        throw;
    }
    return 0;
}

int cmd_cat(std::vector<std::string>& args) {
    if(args.size() != 1) usage("cat: PATH");
    open_image(false);
    ImagePath p = resolve(args[0]);
    // This command opens the file without stat_path, so it has to mount the volume itself.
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
        // The count falls short when standard output fails, for example on a full disk.
        if(fwrite(buf.data(), 1, br, stdout) != br) fail("standard output: write error");
    }
    f_close(&f);
    return 0;
}

// Removes the contents before the folder, because f_unlink takes away only empty folders.
void remove_tree(const ImagePath& p, bool recursive) {
    check_interrupt();
    FILINFO fno;
    if(!stat_path(p, &fno)) fail(p.shown + ": no such file or folder");
    // Tested before the walk into the folder; later, rm -r /ext would have emptied the volume
    // before being refused.
    if(p.fat.size() == 3) fail(p.shown + ": the volume root cannot be removed");
    if((fno.fattrib & AM_DIR) && recursive)
        for(auto& f : list_dir(p)) remove_tree(resolve(join(p.shown, f.fname)), true);
    FRESULT res = f_unlink(p.fat.c_str());
    // The library answers FR_DENIED for a folder that still has entries, and this turns it into a
    // hint about -r.
    if(res == FR_DENIED && (fno.fattrib & AM_DIR) && !recursive) fail(p.shown + ": folder not empty (use -r)");
    check_result(res, p.shown);
}

int cmd_rm(std::vector<std::string>& paths) {
    if(paths.empty()) usage("rm: [-r] PATH...");
    open_image(true);
    // If one path fails, the exception reaches main and the rollback also restores those removed
    // before it.
    for(auto& p : paths) {
        ImagePath ip = resolve(p);
        mount(ip.vol);
        remove_tree(ip, g_args.recursive);
    }
    return 0;
}

int cmd_mkdir(std::vector<std::string>& paths) {
    if(paths.empty()) usage("mkdir: [-p] PATH...");
    open_image(true);
    for(auto& path : paths) {
        ImagePath p = resolve(path);
        if(!g_args.parents) {
            mount(p.vol);
            // Without -p a folder that exists already, or a parent that does not, is an error.
            check_result(f_mkdir(p.fat.c_str()), p.shown);
            continue;
        }
        // Both mount points are four characters long, so the rest is empty or begins with a slash.
        std::string sofar = p.shown.substr(0, 4);
        std::string rest = p.shown.substr(4);
        size_t pos = 0;
        // Adds one component per round: for "/ext/a/b" the rest is "/a/b", the first round makes
        // "/ext/a" and the second "/ext/a/b". For a bare mount point the loop does not run and the
        // command succeeds.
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
    bool json = g_args.json;
    uint64_t count = fatvol_image_sector_count(image);
    std::string j = "{\"image\": " + json_string(image_path) +
                    ", \"bytes\": " + std::to_string(count * SD_LAYOUT_SECTOR_SIZE) + ", \"partitions\": [";
    if(!json)
        printf("image: %s, %" PRIu64 " bytes (%" PRIu64 " sectors of %u bytes)\n", image_path.c_str(),
               count * SD_LAYOUT_SECTOR_SIZE, count, SD_LAYOUT_SECTOR_SIZE);
    BYTE mbr[512];
    // Reads the first sector straight from the drive, so the partitions can be shown even when
    // neither volume mounts.
    if(disk_read(0, mbr, 0, 1) != RES_OK) fail("cannot read the partition table");
    if(mbr[510] != 0x55 || mbr[511] != 0xAA) fail("no partition table");
    bool first = true;
    for(int i = 0; i < 4; i++) {
        // The four entries of 16 bytes start at offset 446, so the second is at 462. In an entry
        // the type is at byte 4, the first sector at 8 and the number of sectors at 12, both
        // little-endian.
        const BYTE* e = mbr + 446 + i * 16;
        uint32_t start = le_get32(e + 8);
        uint32_t size = le_get32(e + 12);
        // Type 0 marks an unused slot. Since slots may be skipped, `first` and not the index
        // decides where a comma goes.
        if(!e[4]) continue;
        if(!json)
            printf("partition %d: type 0x%02X, start %u, %u sectors (%.1f MiB)\n", i + 1, e[4], start, size,
                   size / 2048.0);
        j += std::string(first ? "" : ", ") + "{\"number\": " + std::to_string(i + 1) + ", \"type\": " +
             std::to_string(e[4]) + ", \"start\": " + std::to_string(start) + ", \"sectors\": " +
             std::to_string(size) + "}";
        first = false;
    }
    j += "], \"volumes\": [";
    bool ok = true;
    for(int v = 0; v < 2; v++) {
        const char* name = sd_layout_mount_point(v);
        j += v ? ", " : "";
        // Not done through mount, which would end the command: a volume that fails is reported and
        // the other one is still shown, with exit status 1.
        FRESULT res = f_mount(&volumes[v], sd_layout_drive(v), 1);
        if(res != FR_OK) {
            if(!json) printf("%s: %s\n", name, fatvol_result_text(res));
            j += "{\"name\": \"" + std::string(name) + "\", \"error\": " + json_string(fatvol_result_text(res)) + "}";
            f_mount(nullptr, sd_layout_drive(v), 0);
            ok = false;
            continue;
        }
        mounted[v] = true;
        char label[34];
        DWORD serial = 0, nfree = 0;
        FATFS* vol;
        check_result(f_getlabel(sd_layout_drive(v), label, &serial), name);
        check_result(f_getfree(sd_layout_drive(v), &nfree, &vol), name);
        uint64_t csize = (uint64_t)vol->csize * SD_LAYOUT_SECTOR_SIZE;
        // n_fatent is the number of clusters plus 2, because cluster numbers start at 2.
        uint64_t total = (uint64_t)(vol->n_fatent - 2) * csize, freeb = (uint64_t)nfree * csize;
        char serial_text[16];
        std::snprintf(serial_text, sizeof(serial_text), "%04X-%04X", serial >> 16, serial & 0xFFFF);
        if(!json)
            printf("%s: %s, label \"%s\", serial %s, cluster %" PRIu64 " bytes, total %" PRIu64
                   " bytes (%.1f MiB), free %" PRIu64 " bytes (%.1f MiB)\n",
                   name, type_name(vol->fs_type), label, serial_text, csize, total, total / 1048576.0, freeb,
                   freeb / 1048576.0);
        j += "{\"name\": \"" + std::string(name) + "\", \"type\": \"" + type_name(vol->fs_type) +
             "\", \"label\": " + json_string(label) + ", \"serial\": \"" + serial_text +
             "\", \"cluster_bytes\": " + std::to_string(csize) + ", \"total_bytes\": " + std::to_string(total) +
             ", \"free_bytes\": " + std::to_string(freeb) + "}";
    }
    if(json) printf("%s]}\n", j.c_str());
    return ok ? 0 : 1;
}

// One volume's line of `check` and its JSON object.
std::string check_json(const char* name, const char* state, const FatvolCheckReport* r) {
    std::string j = "{\"volume\": " + json_string(name) + ", \"state\": " + json_string(state);
    // `r` is null when the volume could not be mounted; `state` then holds the reason and the
    // counts are left out.
    if(r) {
        j += ", \"files\": " + std::to_string(r->files) + ", \"folders\": " + std::to_string(r->directories) +
             ", \"bytes\": " + std::to_string(r->bytes) + ", \"lost_clusters\": " +
             std::to_string(r->lost_clusters) + ", \"errors\": " + std::to_string(r->errors) + ", \"messages\": [";
        for(size_t i = 0; i < r->messages.size(); i++) j += (i ? ", " : "") + json_string(r->messages[i]);
        j += "]";
    }
    return j + "}";
}

int cmd_check(std::vector<std::string>& args) {
    if(!args.empty()) usage("check: no arguments");
    open_image(false);
    bool json = g_args.json;
    std::string j = "{\"image\": " + json_string(image_path) + ", \"volumes\": [";
    bool ok = true;
    for(int v = 0; v < 2; v++) {
        const char* name = sd_layout_mount_point(v);
        j += v ? ", " : "";
        // Mounted directly for the same reason as in cmd_info: one unreadable volume must not hide
        // the report on the other.
        FRESULT res = f_mount(&volumes[v], sd_layout_drive(v), 1);
        if(res != FR_OK) {
            if(json)
                j += check_json(name, fatvol_result_text(res), nullptr);
            else
                printf("%s: %s\n", name, fatvol_result_text(res));
            f_mount(nullptr, sd_layout_drive(v), 0);
            ok = false;
            continue;
        }
        mounted[v] = true;
        FatvolCheckReport r;
        bool clean = fatvol_check_volume(&volumes[v], name, &r);
        // Lost clusters alone waste space without damaging the tree, so they have a state of their
        // own, but they still make the exit status 1.
        const char* state = !clean ? "damaged" : r.lost_clusters ? "not clean" : "clean";
        ok = ok && clean && !r.lost_clusters;
        if(json) {
            j += check_json(name, state, &r);
            continue;
        }
        for(auto& m : r.messages) printf("%s\n", m.c_str());
        printf("%s: %s, %" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes, %" PRIu64 " lost clusters, %" PRIu64
               " errors\n",
               name, state, r.files, r.directories, r.bytes, r.lost_clusters, r.errors);
        // Shown only for a sound tree, since cmd_repair refuses a damaged volume.
        if(clean && r.lost_clusters) printf("%s: morvane-sd repair gives the lost clusters back\n", name);
    }
    if(json) printf("%s], \"clean\": %s}\n", j.c_str(), ok ? "true" : "false");
    return ok ? 0 : 1;
}

int cmd_repair(std::vector<std::string>& args) {
    if(!args.empty()) usage("repair: no arguments");
    open_image(true);
    for(int v = 0; v < 2; v++) {
        const char* name = sd_layout_mount_point(v);
        mount(v);
        FatvolCheckReport r;
        // The bitmap is rebuilt from the folder tree, so the tree has to be sound first; from a
        // damaged one, clusters still in use could be marked free. A refusal on the second volume
        // also rolls back the repair of the first.
        if(!fatvol_check_volume(&volumes[v], name, &r))
            fail(std::string(name) + ": damaged (" + (r.messages.empty() ? "see check" : r.messages[0]) +
                 "), not repaired");
        // The repair works on the allocation bitmap, which the FAT types do not have. Such a
        // volume is passed over without making the command fail.
        if(volumes[v].fs_type != FS_EXFAT) {
            printf("%s: %s, lost clusters are repaired on exFAT only\n", name, type_name(volumes[v].fs_type));
            continue;
        }
        DWORD reclaimed = 0;
        check_result(fatvol_repair(sd_layout_drive(v), &reclaimed), name);
        printf("%s: %lu lost clusters reclaimed\n", name, (unsigned long)reclaimed);
    }
    return 0;
}

// Parses the command line: COMMAND IMG [ARGS], the options anywhere.
bool parse_command_line(int argc, char** argv, std::vector<std::string>& positional) {
    std::string error;
    if(!cli_parse(option_table(g_args), std::vector<std::string>(argv + 1, argv + argc), positional, error))
        usage(error);
    // False means that no command was given, and main prints the whole help text; other mistakes
    // throw Usage.
    if(positional.empty()) return false;
    const std::string& cmd = positional[0];
    for(auto& [name, allowed] : kCommandOptions) {
        if(cmd != name) continue;
        // An option is refused even where it would have no effect: put has an empty list, so put
        // with -r is a usage error.
        for(const std::string& given : g_args.given)
            if(std::find(allowed.begin(), allowed.end(), given) == allowed.end())
                usage(cmd + " takes no " + given + " option");
        return true;
    }
    usage("unknown command: " + cmd);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> all(argv + 1, argv + argc);
    // Lets "morvane-sd help" work like --help. Only this copy is changed; parse_command_line reads
    // argv again.
    if(!all.empty() && all[0] == "help") all[0] = "--help";
    if(cli_answer_help_or_version(all, "morvane-sd", kUsage)) return 0;
    // Installed before an image is opened, so that a signal is noticed at the next check_interrupt
    // and the changes can be undone.
    cli_interrupt_install();
    int rc = 1;
    try {
        std::vector<std::string> args;
        if(!parse_command_line(argc, argv, args)) {
            fputs(kUsage, stderr);
            return 2;
        }
        std::string cmd = args[0];
        if(args.size() < 2) usage(cmd + ": missing IMG");
        image_path = args[1];
        std::vector<std::string> rest(args.begin() + 2, args.end());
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
        // The last point at which a signal still counts as a failure; once close_image has
        // committed, the changes stay.
        check_interrupt();
        // A status of 1 from info or check comes this way too: the command itself ran to its end,
        // and only the state of the card was bad.
        close_image(true);
        fflush(stdout);
        return rc;
    } catch(const Usage& u) {
        fprintf(stderr, "morvane-sd: %s (see --help)\n", u.text.c_str());
        close_image(false);
        return 2;
    } catch(const Failure& f) {
        // Codes above 128 come from check_interrupt alone.
        if(f.code > 128)
            fprintf(stderr, "morvane-sd: %s; the image is as it was\n", f.text.c_str());
        else
            fprintf(stderr, "morvane-sd: %s\n", f.text.c_str());
        close_image(false);
        return f.code;
    } catch(const std::exception& e) {
        // Reached for standard library errors, such as those thrown by the std::filesystem calls
        // made without an error_code; the changes are rolled back as for a Failure.
        fprintf(stderr, "morvane-sd: %s\n", e.what());
        close_image(false);
        return 1;
    }
}
