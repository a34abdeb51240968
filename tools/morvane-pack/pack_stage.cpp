/*
 * Copies a finished package into the FAT volume of a card image and leaves the two files that
 * start the update. pack_stage checks the options and the package first, then locks and opens the
 * image, starts an undo journal and mounts the volume. Inside the journal check_room compares
 * sizes and stage_onto_card writes the files; the outcome decides between commit and rollback.
 * Drive 0 and the mounted "1:" volume are shared state for the f_ calls, so the helpers work only
 * between mount and unmount.
 */
#include "tools/morvane-pack/pack_stage.h"

#include "tools/host_cli/cli_lock.h"
#include "tools/host_cli/cli_signal.h"
#include "tools/morvane-pack/pack_files.h"
#include "tools/morvane-pack/pack_package.h"
#include "tools/morvane-pack/pack_tar.h"

#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/host/fatvol_check.h>
#include <lib/fatvol/host/fatvol_image.h>
#include <lib/toolbox/update_lib/update_config.h>
#include <lib/toolbox/update_lib/update_manifest.h>
#include <lib/toolbox/update_lib/update_session.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

// Turns the selection into the four switches of the session file. only_given decides whether the
// list counts: when it is false every switch is true. Empty items are skipped, so "firmware,,app"
// sets firmware and app to true and the other two to false.
bool pack_stage_session_json(const std::string& only, bool only_given, std::string& json, std::string& error) {
    std::set<std::string> parts;
    if(only_given) {
        std::stringstream ss(only);
        std::string part;
        while(std::getline(ss, part, ',')) {
            if(part.empty()) continue;
            if(part != "firmware" && part != "radio" && part != "app" && part != "resources") {
                error = "unknown part for --only: " + part + " (firmware, radio, app, resources)";
                return false;
            }
            parts.insert(part);
        }
    }
    // The condition groups as (!only_given || parts.count(p)) ? "true" : "false".
    auto on = [&](const char* p) { return !only_given || parts.count(p) ? "true" : "false"; };
    json = std::string("{\n") + "  \"do_update_u5_firmware\": " + on("firmware") + ",\n" +
           "  \"do_update_917_firmware\": " + on("app") + ",\n" + "  \"do_update_917_radio_stack\": " + on("radio") +
           ",\n" + "  \"do_update_resources\": " + on("resources") + "\n}\n";
    return true;
}

namespace {

// "/ext/a/b" -> "1:/a/b" on the card's second partition.
std::string card_path(const std::string& ext_path) {
    return "1:" + ext_path.substr(4);
}

// Accepts a folder strictly below /ext. The trailing slash needs its own test because getline
// yields no empty last segment for it, while the double slash in /ext/a//b does show up as an
// empty one.
bool valid_at(const std::string& at) {
    if(at.rfind("/ext/", 0) != 0 || at.size() <= 5 || at.back() == '/') return false;
    std::stringstream ss(at.substr(5));
    std::string seg;
    while(std::getline(ss, seg, '/')) {
        if(seg.empty() || seg == "." || seg == "..") return false;
    }
    return true;
}

// The cause of a failed card operation: the host's reason for a disk error (a full disk under
// the image or its undo journal), the volume's result in words otherwise.
std::string card_error(FRESULT res, int err) {
    if(res == FR_DISK_ERR && err) return std::string(std::strerror(err)) + " (the card image or its undo journal)";
    return fatvol_result_text(res);
}

// Fills error only when a stop was requested, so it can sit in a condition without disturbing an
// earlier message.
bool interrupted(std::string& error) {
    if(!cli_interrupted()) return false;
    error = cli_interrupt_text();
    return true;
}

// Creates or overwrites one file on the card. An empty file skips the loop and is still created.
// The file is closed on every path once it has been opened, and the cause is sorted out
// afterwards.
bool put_file(const std::string& ext_path, const void* data, size_t size, std::string& error) {
    FIL f;
    errno = 0;
    FRESULT res = f_open(&f, card_path(ext_path).c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if(res != FR_OK) {
        error = "cannot create " + ext_path + " on the card: " + card_error(res, errno);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bool full = false;
    // Size is tested before the interrupt, so a file whose last byte is written is not reported as
    // interrupted.
    while(size > 0 && res == FR_OK && !interrupted(error)) {
        // Writing in pieces lets an interrupt take effect within a large file. 150000 bytes go out
        // as 65536, 65536 and 18928.
        UINT chunk = size > 65536 ? 65536 : static_cast<UINT>(size);
        UINT written = 0;
        res = f_write(&f, p, chunk, &written);
        // FatFs reports a full volume as success with fewer bytes written than asked for, so the
        // count has to be compared.
        full = res == FR_OK && written != chunk;
        if(full) break;
        p += written;
        size -= written;
    }
    // Saved before f_close, which can do disk work of its own and change errno.
    int err = errno;
    FRESULT closed = f_close(&f);
    if(size > 0 && res == FR_OK && !full) return false; // interrupted
    if(full) {
        error = "cannot write " + ext_path + " on the card: /ext is full";
        return false;
    }
    if(res != FR_OK || closed != FR_OK) {
        error = "cannot write " + ext_path + " on the card: " + card_error(res != FR_OK ? res : closed, err);
        return false;
    }
    return true;
}

// Writes the package files first, then the pointer file, then the session file, so the pointer
// names a manifest that is already on the card. The package files are read one at a time, which
// limits memory use to the largest.
bool stage_onto_card(const PackStageOptions& o, const std::vector<std::string>& names, const std::string& session,
                     std::string& error) {
    // Every directory of the target path.
    std::string path = "/ext";
    std::stringstream ss(o.at.substr(5));
    std::string seg;
    while(std::getline(ss, seg, '/')) {
        path += "/" + seg;
        errno = 0;
        // f_mkdir makes one level at a time, so /ext/a/b takes two calls. A level that already
        // exists is fine, which allows staging into the same folder again.
        FRESULT res = f_mkdir(card_path(path).c_str());
        if(res != FR_OK && res != FR_EXIST) {
            error = "cannot create " + path + " on the card: " + card_error(res, errno);
            return false;
        }
    }
    for(const std::string& name : names) {
        std::vector<uint8_t> data;
        if(interrupted(error) || !pack_read_file((fs::path(o.package) / name).string(), data, error)) return false;
        if(!put_file(o.at + "/" + name, data.data(), data.size(), error)) return false;
    }
    if(interrupted(error)) return false;
    const std::string pointer = o.at + "/" + kPackManifestName;
    if(!put_file(UPDATE_CONFIG_POINTER_PATH, pointer.data(), pointer.size(), error)) return false;
    return put_file(UPDATER_SESSION_CONFIG_PATH, session.data(), session.size(), error);
}

// Rounds up to whole clusters, since a file occupies no less: with 4096-byte clusters, 4096 bytes
// need 1, 4097 need 2 and an empty file needs none.
uint64_t clusters_of(uint64_t bytes, uint64_t cluster) { return (bytes + cluster - 1) / cluster; }

// The card needs room for the package's files and, while the device unpacks the resources
// beside the archive, for every resource file too. Files the staging replaces count as free.
bool check_room(FATFS* vol, const PackStageOptions& o, const std::vector<std::string>& names, std::string& error) {
    DWORD nfree = 0;
    // This variable does not get in the way of the fs:: calls below, because a name before :: is
    // looked up among namespaces and types.
    FATFS* fs = nullptr;
    if(f_getfree("1:", &nfree, &fs) != FR_OK) return true; // the writes will say what is wrong
    // csize counts 512-byte sectors, so a value of 64 means clusters of 32768 bytes.
    const uint64_t cluster = uint64_t(vol->csize) * 512;
    uint64_t free_clusters = nfree, package = 0, unpacked = 0;
    for(const std::string& name : names) {
        std::error_code ec;
        uint64_t size = fs::file_size(fs::path(o.package) / name, ec);
        package += clusters_of(ec ? 0 : size, cluster);
        FILINFO fno;
        // A file of the same name will be overwritten, so its clusters are credited. A directory
        // of that name is not.
        if(f_stat(card_path(o.at + "/" + name).c_str(), &fno) == FR_OK && !(fno.fattrib & AM_DIR))
            free_clusters += clusters_of(fno.fsize, cluster);
        if(name != kPackResourcesName) continue;
        std::vector<uint8_t> tar;
        std::vector<PackTarMember> members;
        std::string ignored;
        // A directory counts as one cluster for its own table. If the archive cannot be read or
        // listed, the unpacked size stays 0 and the check goes by the package files alone.
        if(pack_read_file((fs::path(o.package) / name).string(), tar) && pack_tar_list(tar, members, ignored))
            for(const PackTarMember& m : members) unpacked += m.is_directory ? 1 : clusters_of(m.size, cluster);
    }
    if(package + unpacked <= free_clusters) return true;
    auto mib = [&](uint64_t clusters) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%.1f MiB", double(clusters * cluster) / 1048576.0);
        return std::string(buf);
    };
    error = o.image + ": /ext has " + mib(free_clusters) + " free; the package needs " + mib(package + unpacked) +
            " (" + mib(package) + " for its files, " + mib(unpacked) + " for its unpacked resources)";
    return false;
}

} // namespace

// Everything that can be checked without the card comes first, so a wrong option or a bad package
// never opens the image.
bool pack_stage(const PackStageOptions& o, std::string& error) {
    std::string session;
    if(!pack_stage_session_json(o.only, o.only_given, session, error)) return false;
    // The pointer file holds at, a slash and update.json, and must fit the size limit. For
    // /ext/update that is 11 + 1 + 11 = 23 characters.
    if(!valid_at(o.at) || o.at.size() + 1 + std::string(kPackManifestName).size() > UPDATE_CONFIG_POINTER_MAX_SIZE) {
        error = "--at must be a folder below /ext (for example /ext/update), got " + o.at;
        return false;
    }

    // The package must pass the device's own checks, for the target it names.
    std::vector<uint8_t> json;
    if(!pack_read_file((fs::path(o.package) / kPackManifestName).string(), json) || json.empty()) {
        error = "not a package directory (no update.json): " + o.package;
        return false;
    }
    UpdateManifest* m = updater_manifest_alloc();
    bool parsed = updater_manifest_init_from_memory(m, reinterpret_cast<const char*>(json.data()), json.size());
    // The target and the names are copied out because the manifest is freed before they are used.
    // If parsing failed they are not relied on; the test below returns first.
    const uint8_t target = m->target;
    std::vector<std::string> names = {kPackManifestName};
    struct Part {
        UpdateManifestPath path;
        const char* only_name;
    } parts[] = {{UpdateManifestPathStage, nullptr}, {UpdateManifestPathDfu, "firmware"},
                 {UpdateManifestPath917Radio, "radio"}, {UpdateManifestPath917, "app"},
                 {UpdateManifestPathResources, "resources"}};
    std::set<std::string> present;
    for(const Part& p : parts) {
        const VelkString* s = updater_manifest_get_path(m, p.path);
        if(velk_string_empty(s)) continue;
        names.push_back(velk_string_get_cstr(s));
        if(p.only_name) present.insert(p.only_name);
    }
    updater_manifest_free(m);
    if(!parsed || !pack_verify(o.package, target, error)) {
        error = o.package + ": " + (parsed ? error : "update.json is not valid JSON");
        return false;
    }
    for(const std::string& n : names) {
        // The names are appended to the target folder, and stage_onto_card creates no folders
        // below it.
        if(n.find('/') != std::string::npos) {
            error = "package part in a sub-folder is not supported: " + n;
            return false;
        }
    }
    if(o.only_given) {
        std::stringstream ss(o.only);
        std::string part;
        while(std::getline(ss, part, ',')) {
            if(!part.empty() && !present.count(part)) {
                error = "the package has no " + part + " part";
                return false;
            }
        }
    }

    // The lock object lives until the function returns, so it outlasts the open image.
    CliFileLock lock;
    if(!lock.acquire(o.image, true, error)) return false;
    FatvolImageOptions options;
    FatvolImage* image = fatvol_image_open(o.image.c_str(), options, &error);
    if(!image) return false;
    fatvol_image_attach(image, 0);
    // Must come before the mount, so that whatever the volume code writes to the image is covered
    // by the journal.
    bool ok = fatvol_image_undo_begin(image, &error);
    if(ok) {
        FATFS fs_ext;
        FRESULT res = f_mount(&fs_ext, "1:", 1);
        if(res != FR_OK) {
            error = o.image + ": /ext cannot be mounted: " + fatvol_result_text(res);
            ok = false;
        } else {
            ok = check_room(&fs_ext, o, names, error) && stage_onto_card(o, names, session, error);
            // The volume is released before the journal is settled, since fs_ext is a local and
            // the image beneath it may be rolled back.
            f_mount(nullptr, "1:", 0);
        }
        // Nothing of a failed staging stays on the card.
        if(ok) {
            fatvol_image_undo_commit(image);
        } else if(!fatvol_image_undo_rollback(image)) {
            error += "; the card image could not be restored";
        }
    }
    // Detached before closing, so drive 0 does not keep pointing at a closed image.
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(image);
    return ok;
}
