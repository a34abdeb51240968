/*
 * Builds and checks update packages on the host. pack_build reads its inputs into memory, turns
 * raw firmware into a DfuSe file and a resource folder into a tar led by a generated Manifest,
 * then writes the parts and update.json into a hidden directory beside the destination.
 * pack_verify runs over that directory before commit_dir renames it into place, so a build that
 * fails the check leaves an existing package alone. pack_demo generates inputs from a seed and
 * sends them through the same pack_build path.
 */
#include "tools/morvane-pack/pack_package.h"
#include "tools/morvane-pack/pack_demo_assets.h"

#include "tools/morvane-pack/pack_dfu.h"
#include "tools/morvane-pack/pack_files.h"
#include "tools/morvane-pack/pack_md5.h"
#include "tools/morvane-pack/pack_tar.h"
#include "tools/host_cli/card_names.h"

#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/update_lib/dfu_file.h>
#include "tools/morvane-pack/pack_host_flash.h"
#include <lib/toolbox/update_lib/resources/manifest.h>
#include <lib/toolbox/update_lib/update_config.h>

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

// These names serve twice, as the files pack_build writes and as the values write_json puts into
// update.json, so both stay in step. The extern declarations in the header give the constants
// external linkage; a const at namespace scope would otherwise be private to its source file.
const char* const kPackManifestName = "update.json";
const char* const kPackDfuName = "firmware.dfu";
const char* const kPackRadioName = "radio.rps";
const char* const kPackAppName = "app.rps";
const char* const kPackResourcesName = "resources.tar";
const char* const kPackStageName = "updater.stage";

namespace {

constexpr uint32_t kFlashBase = kPackFlashBase;
constexpr uint32_t kFlashEnd = kPackFlashEnd;

std::string json_escape(const std::string& s) {
    std::string out;
    for(unsigned char c : s) {
        if(c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if(c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Fills entries for the tar and manifest_lines for the Manifest in one walk, so both describe the
// same files in the same order. Lines are appended to what the caller already put there. File
// contents are held in memory until the tar is written.
bool collect_resources(const fs::path& root, std::vector<PackTarEntry>& entries, std::string& manifest_lines,
                       std::string& error) {
    std::error_code ec;
    // A depth-first walk in name order: each directory is listed before what it holds.
    std::function<bool(const fs::path&)> walk = [&](const fs::path& dir) -> bool {
        // Directory iteration has no defined order, so the items are collected and sorted first;
        // the same folder then gives the same Manifest and the same member order on any host.
        std::vector<fs::directory_entry> items;
        for(const auto& item : fs::directory_iterator(dir, ec)) items.push_back(item);
        if(ec) {
            error = "cannot read " + dir.string() + ": " + ec.message();
            return false;
        }
        std::sort(items.begin(), items.end(),
                  [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
        for(const auto& item : items) {
            // Names are relative to the resource root and use forward slashes on every host, as in
            // fonts/sub/large.font.
            std::string rel = fs::relative(item.path(), root).generic_string();
            // This test has to come first: is_directory and is_regular_file follow links, so a
            // link to a folder would otherwise be walked like a real one.
            if(item.is_symlink()) {
                error = "symbolic links are not supported in resources: " + rel;
                return false;
            }
            if(item.is_directory()) {
                entries.push_back({rel, true, {}});
                manifest_lines += "D:" + rel + "\n";
                if(!walk(item.path())) return false;
            } else if(item.is_regular_file()) {
                // Compares the whole relative path, so just a Manifest at the root clashes with
                // the generated one; sub/Manifest is an ordinary file.
                if(rel == "Manifest") {
                    error = "resources already hold a Manifest (it is generated)";
                    return false;
                }
                PackTarEntry e{rel, false, {}};
                if(!pack_read_file(item.path().string(), e.data, error)) return false;
                // A 1300-byte fonts/small.font becomes "F:", its MD5 in hex, then
                // ":1300:fonts/small.font". The line is built before the entry is moved into the
                // list, which empties e.
                manifest_lines += "F:" + pack_md5_hex(e.data.data(), e.data.size()) + ":" + std::to_string(e.data.size()) +
                                  ":" + rel + "\n";
                entries.push_back(std::move(e));
            } else {
                error = "unsupported file type in resources: " + rel;
                return false;
            }
        }
        return true;
    };
    if(!walk(root)) return false;
    // Every name the card or the Manifest cannot hold as given, in one message.
    std::vector<std::string> names = {"Manifest"};
    for(const PackTarEntry& e : entries) names.push_back(e.name);
    std::vector<std::string> problems = card_names_problems(names);
    if(!problems.empty()) {
        error = "resources: " + card_names_message(problems);
        return false;
    }
    return true;
}

// Turns the raw firmware images into one DfuSe file, one element per input in the order given. The
// infos list repeats each address and size without the data, so the layout can be checked before
// anything is assembled.
bool build_dfu(const PackBuildOptions& o, std::vector<uint8_t>& out, std::string& error) {
    std::vector<PackDfuElement> elements;
    std::vector<PackDfuElementInfo> infos;
    for(const PackFirmwareInput& in : o.firmware) {
        PackDfuElement e{in.address, {}};
        if(!pack_read_file(in.path, e.data, error)) {
            error = "--firmware " + error;
            return false;
        }
        // Element sizes are 32-bit, so this test keeps the cast below from cutting a larger size
        // short.
        if(e.data.size() > 0xFFFFFFFFu) {
            error = "firmware " + in.path + " is too large";
            return false;
        }
        infos.push_back({in.address, uint32_t(e.data.size())});
        elements.push_back(std::move(e));
    }
    if(!pack_dfu_check_elements(infos, error)) {
        error = "firmware: " + error;
        return false;
    }
    out = pack_dfu_write(elements, "Internal Flash");
    return true;
}

// Checks the CRC alone. pack_build calls it ahead of the element parser, so a corrupted file is
// reported as a CRC mismatch and not as some odd element error.
bool check_dfu_crc(const std::vector<uint8_t>& data, std::string& error) {
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, data.data(), data.size());
    if(dfu_file_validate_crc_reader(&reader, nullptr, nullptr)) return true;
    error = "DfuSe file CRC mismatch";
    return false;
}

// Runs the firmware's DfuSe parser over the bytes in three steps: CRC, headers with the device
// ids, then the elements. The header step returns the number of targets, which the element step
// needs, so their order is fixed.
bool check_dfu_bytes(const std::vector<uint8_t>& data, std::string& error) {
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, data.data(), data.size());
    const DfuValidationParams params = {kPackDfuVendor, kPackDfuProduct, kPackDfuDevice};
    if(!dfu_file_validate_crc_reader(&reader, nullptr, nullptr)) {
        error = "DfuSe file CRC mismatch";
        return false;
    }
    uint8_t targets = dfu_file_validate_headers_reader(&reader, &params);
    if(targets == 0) {
        error = "DfuSe file headers invalid (prefix, suffix or device ids)";
        return false;
    }
    DfuUpdateTask task{};
    task.flash = &pack_host_flash_geometry;
    // The callback accepts each block without storing it, which turns the update routine into a
    // dry run.
    task.task_cb = [](uint8_t, const uint8_t*, uint16_t) { return true; };
    // The flash range is half open: kFlashBase is accepted, kFlashEnd is the first address
    // refused.
    task.address_cb = [](size_t address) { return address >= kFlashBase && address < kFlashEnd; };
    if(!dfu_file_process_targets_reader(&task, &reader, targets)) {
        error = "DfuSe file elements invalid";
        return false;
    }
    return true;
}

// Takes one generator draw per byte and keeps its low eight bits. The output of mt19937 is fixed
// by the C++ standard, so a seed gives the same bytes with any library.
void random_bytes(std::mt19937& rng, std::vector<uint8_t>& out, size_t n) {
    out.resize(n);
    for(auto& b : out) b = static_cast<uint8_t>(rng());
}

// Writes update.json by hand. A part that is absent gets no key at all, which is how pack_verify
// and the staging code tell that there is nothing to check or copy.
bool write_json(const fs::path& dir, const PackBuildOptions& o, uint32_t stage_crc, bool dfu, bool radio, bool app,
                bool resources) {
    std::string j = "{\n";
    j += "  \"version\": 1,\n";
    j += "  \"target\": " + std::to_string(o.target) + ",\n";
    j += "  \"update_name\": \"" + json_escape(o.name) + "\",\n";
    j += std::string("  \"updater_stage\": \"") + kPackStageName + "\",\n";
    j += "  \"updater_stage_crc32\": " + std::to_string(stage_crc) + ",\n";
    if(dfu) j += std::string("  \"updater_dfu\": \"") + kPackDfuName + "\",\n";
    if(radio) j += std::string("  \"updater_sil_radio_fw\": \"") + kPackRadioName + "\",\n";
    if(app) j += std::string("  \"updater_sil_fw\": \"") + kPackAppName + "\",\n";
    if(resources) j += std::string("  \"updater_resources\": \"") + kPackResourcesName + "\",\n";
    // This line is unconditional and last, so the optional lines above can each end in a comma
    // whatever parts are present.
    j += "  \"security_flags\": 0\n}\n";
    return pack_write_file((dir / kPackManifestName).string(), j.data(), j.size());
}

// A sibling temporary directory of `out`.
fs::path temp_dir_for(const fs::path& out) {
    // A sibling stays on the same file system, which the final rename needs, and the process id
    // keeps two runs apart. For build/pkg and process 4242 the result is build/.pkg.tmp-4242; a
    // bare name such as pkg has no parent, so "." is used.
    fs::path parent = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    return parent / ("." + out.filename().string() + ".tmp-" + std::to_string(getpid()));
}

// Moves the finished `tmp` into place; an existing package directory is replaced.
bool commit_dir(const fs::path& tmp, const fs::path& out, std::string& error) {
    std::error_code ec;
    fs::path old;
    if(fs::exists(out, ec)) {
        // Replaces an existing directory when it is empty or holds an update.json. Anything else
        // may be the user's own folder, and since the old content is deleted in the end, it is
        // refused.
        if(!fs::is_directory(out) || (!fs::is_empty(out) && !fs::exists(out / kPackManifestName))) {
            error = out.string() + " exists and is not a package directory";
            return false;
        }
        // The old package is moved aside rather than deleted, so it can be put back if the next
        // rename fails.
        old = out.parent_path() / ("." + out.filename().string() + ".old-" + std::to_string(getpid()));
        fs::rename(out, old, ec);
        if(ec) {
            error = "cannot replace " + out.string() + ": " + ec.message();
            return false;
        }
    }
    fs::rename(tmp, out, ec);
    if(ec) {
        error = "cannot create " + out.string() + ": " + ec.message();
        // The error text is already built at this point, because this rename overwrites ec.
        if(!old.empty()) fs::rename(old, out, ec);
        return false;
    }
    // By now the new package is in place, so a failure to delete the old one does not fail the
    // build.
    if(!old.empty()) fs::remove_all(old, ec);
    return true;
}

} // namespace

// Each step runs only while ok holds, so the first failure keeps its message, and the function has
// a single return after the manifest is freed. The target is compared with the one in update.json;
// a mismatch gets its own text because both numbers help the user.
bool pack_verify(const std::string& dir, uint8_t target, std::string& error) {
    UpdateManifest* manifest = updater_manifest_alloc();
    PackHostFiles files;
    std::string path = (fs::absolute(dir) / kPackManifestName).string();
    UpdateConfigValidation v = update_config_load_from(manifest, files.source(), path.c_str(), target);
    bool ok = v == UpdateConfigValidationOK;
    if(v == UpdateConfigValidationTargetMismatch)
        error = "the package is built for hardware target " + std::to_string(manifest->target) +
                ", the device is target " + std::to_string(target);
    else if(!ok)
        error = std::string("manifest check failed: ") + update_config_validation_name(v);

    std::vector<uint8_t> data;
    // The path strings belong to the manifest and are used until it is freed at the end. An empty
    // path means the package lacks that part, which is allowed.
    const VelkString* dfu = updater_manifest_get_path(manifest, UpdateManifestPathDfu);
    if(ok && !velk_string_empty(dfu)) {
        ok = pack_read_file(velk_string_get_cstr(dfu), data) && check_dfu_bytes(data, error);
    }
    const VelkString* res = updater_manifest_get_path(manifest, UpdateManifestPathResources);
    if(ok && !velk_string_empty(res)) {
        // The archive's first member is the Manifest (behind pax or GNU long-name headers, as
        // the device's tar reader reads them).
        std::string first;
        // Inside this block the name manifest means the bytes of the resource Manifest and hides
        // the UpdateManifest pointer, which is needed again below.
        std::vector<uint8_t> manifest;
        ok = pack_read_file(velk_string_get_cstr(res), data);
        if(!ok) {
            error = std::string("cannot read ") + velk_string_get_cstr(res);
        } else if(!pack_tar_first_member(data, first, manifest, error)) {
            ok = false;
            error = "resource archive: " + error;
        } else if(first != "Manifest" && first != "./Manifest") {
            ok = false;
            error = "resource archive does not start with its Manifest (its first member is '" + first + "')";
        } else {
            UpdateMemoryReader state;
            UpdateReader reader;
            update_reader_init_memory(&reader, &state, manifest.data(), manifest.size());
            ResourceManifestReader* rm = resource_manifest_reader_alloc_reader(&reader);
            bool has_version = false;
            // The whole Manifest is read, and a version line counts wherever it stands. pack_build
            // puts V:1 first.
            while(ResourceManifestEntry* e = resource_manifest_reader_next(rm)) {
                if(e->type == ResourceManifestEntryTypeVersion) has_version = true;
            }
            resource_manifest_reader_free(rm);
            if(!has_version) {
                ok = false;
                error = "resource Manifest has no version line";
            }
        }
    }
    // For the two co-processor images the test is that the file exists as a regular file; their
    // contents are not examined here.
    for(UpdateManifestPath p : {UpdateManifestPath917, UpdateManifestPath917Radio}) {
        const VelkString* s = updater_manifest_get_path(manifest, p);
        if(ok && !velk_string_empty(s) && !fs::is_regular_file(velk_string_get_cstr(s))) {
            ok = false;
            error = std::string("missing ") + velk_string_get_cstr(s);
        }
    }
    updater_manifest_free(manifest);
    return ok;
}

// Reads and checks all inputs before creating anything on disk, so a wrong path or a bad image
// fails without leaving files. After that come the temporary directory, the parts, update.json,
// verification and the commit, in that order: verification needs the finished directory, and the
// commit must follow a passed check.
bool pack_build(const PackBuildOptions& o, std::string& error) {
    if(o.out.empty()) {
        error = "build needs --out DIR";
        return false;
    }
    if(!o.firmware.empty() && !o.dfu.empty()) {
        error = "give either --firmware or --dfu, not both";
        return false;
    }
    std::vector<uint8_t> dfu, radio, app, stage, tar;
    if(!o.firmware.empty() && !build_dfu(o, dfu, error)) return false;
    if(!o.dfu.empty()) {
        if(!pack_read_file(o.dfu, dfu, error)) {
            error = "--dfu " + error;
            return false;
        }
        // The checks of a built file too: the device skips an element outside its flash with
        // no more than a warning, which would leave the firmware half written.
        std::vector<PackDfuElementInfo> elements;
        // The order matters: the CRC shows that the bytes are intact, the elements are then read
        // from them and checked like those of a built file, and the firmware's parser goes over
        // the whole file last.
        if(!check_dfu_crc(dfu, error) || !pack_dfu_read_elements(dfu, elements, error) ||
           !pack_dfu_check_elements(elements, error) || !check_dfu_bytes(dfu, error)) {
            error = o.dfu + ": " + error;
            return false;
        }
    }
    if(!o.radio.empty() && !pack_read_file(o.radio, radio, error)) {
        error = "--radio " + error;
        return false;
    }
    if(!o.app.empty() && !pack_read_file(o.app, app, error)) {
        error = "--app " + error;
        return false;
    }
    if(!o.stage.empty()) {
        if(!pack_read_file(o.stage, stage, error)) {
            error = "--stage " + error;
            return false;
        }
    } else {
        // The device insists on a stage file with a matching CRC; without one given, a small
        // placeholder keeps the package valid.
        std::string text = "morvane updater stage\n";
        stage.assign(text.begin(), text.end());
    }
    if(!o.resources.empty()) {
        std::error_code ec;
        if(!fs::is_directory(o.resources, ec)) {
            error = "--resources " + o.resources + ": " +
                    (fs::exists(o.resources, ec) ? "not a folder" : "no such folder");
            return false;
        }
        std::vector<PackTarEntry> entries;
        // The Manifest opens with its version and time, followed by the D and F lines of the walk.
        // With a timestamp of 1700000005 the second line is T:1700000005, and the tar members
        // carry the same time.
        std::string lines = "V:1\nT:" + std::to_string(o.timestamp) + "\n";
        if(!collect_resources(o.resources, entries, lines, error)) return false;
        // The Manifest goes first: a partly unpacked set still describes everything to remove.
        entries.insert(entries.begin(), PackTarEntry{"Manifest", false, std::vector<uint8_t>(lines.begin(), lines.end())});
        if(!pack_tar_write(entries, o.timestamp, tar, error)) return false;
    }

    const fs::path out = fs::path(o.out);
    const fs::path tmp = temp_dir_for(out);
    std::error_code ec;
    // Clears what an earlier run with the same process id may have left, so no stale file ends up
    // in the package. Its result does not matter, as create_directories sets ec anew.
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    if(ec) {
        error = "cannot create " + o.out + ": " + ec.message();
        return false;
    }
    // Clears a value left by earlier calls, so the message below does not name an unrelated cause;
    // if errno is still 0 after a failure, the text is "write error".
    errno = 0;
    bool ok = pack_write_file((tmp / kPackStageName).string(), stage.data(), stage.size());
    if(ok && !dfu.empty()) ok = pack_write_file((tmp / kPackDfuName).string(), dfu.data(), dfu.size());
    // Radio and app go by the option, not by the size, so an empty image that was asked for is
    // still written and listed. The DFU and the tar go by their bytes.
    if(ok && !o.radio.empty()) ok = pack_write_file((tmp / kPackRadioName).string(), radio.data(), radio.size());
    if(ok && !o.app.empty()) ok = pack_write_file((tmp / kPackAppName).string(), app.data(), app.size());
    if(ok && !tar.empty()) ok = pack_write_file((tmp / kPackResourcesName).string(), tar.data(), tar.size());
    if(ok) {
        // The CRC is taken over the same bytes that were written as the stage file, because the
        // manifest check compares the two.
        ok = write_json(tmp, o, crc32_calc_buffer(0, stage.data(), stage.size()), !dfu.empty(), !o.radio.empty(),
                        !o.app.empty(), !tar.empty());
    }
    if(!ok) error = "cannot write " + o.out + ": " + (errno ? std::strerror(errno) : "write error");
    if(ok && !pack_verify(tmp.string(), o.target, error)) ok = false;
    if(ok && !commit_dir(tmp, out, error)) ok = false;
    // After a successful commit the temporary directory has become the package, so it is removed
    // on failure alone.
    if(!ok) fs::remove_all(tmp, ec);
    return ok;
}

// Writes generated inputs to a directory of their own, fills in the options and calls pack_build.
// The target is not set, so the default from PackBuildOptions applies.
bool pack_demo(const std::string& out, uint32_t seed, std::string& error) {
    std::mt19937 rng(seed);
    // The suffix is needed: pack_build in this same process uses temp_dir_for(out) too and deletes
    // that directory first, which would take the inputs with it.
    const fs::path tmp = temp_dir_for(fs::path(out)).string() + "-inputs";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp / "resources" / "fonts" / "sub", ec);
    fs::create_directories(tmp / "resources" / "images", ec);
    if(ec) {
        error = "cannot create " + out + ": " + ec.message();
        return false;
    }
    struct Gen {
        fs::path path;
        size_t size;
    };
    // The files draw from one generator in this order, so moving an entry or changing a size
    // changes the bytes of those after it. The empty readme.txt takes a zero-length file through
    // the Manifest and the tar.
    const Gen gens[] = {
        {tmp / "fw0.bin", 20000},
        {tmp / "fw1.bin", 3000},
        {tmp / "radio.rps", 40000},
        {tmp / "app.rps", 30000},
        {tmp / "stage.bin", 4096},
        {tmp / "resources" / "fonts" / "small.font", 1300},
        {tmp / "resources" / "fonts" / "sub" / "large.font", 5000},
        {tmp / "resources" / "images" / "logo.image", 777},
        {tmp / "resources" / "readme.txt", 0},
    };
    bool ok = true;
    std::vector<uint8_t> data;
    for(const Gen& g : gens) {
        random_bytes(rng, data, g.size);
        ok = ok && pack_write_file(g.path.string(), data.data(), data.size());
    }
    // The installer's screen assets, where the device looks for them (/ext/apps_assets/...).
    for(size_t i = 0; ok && i < pack_demo_asset_count; i++) {
        const fs::path path = tmp / "resources" / pack_demo_assets[i].path;
        fs::create_directories(path.parent_path(), ec);
        ok = !ec && pack_write_file(path.string(), pack_demo_assets[i].data, pack_demo_assets[i].size);
    }
    if(!ok) {
        error = "cannot write " + out + ": " + (errno ? std::strerror(errno) : "write error");
    } else {
        PackBuildOptions o;
        o.out = out;
        // The images do not overlap: 20000 bytes is 0x4E20, so the first ends at 0x08004E20, well
        // below the second at 0x08010000.
        o.firmware = {{(tmp / "fw0.bin").string(), 0x08000000u}, {(tmp / "fw1.bin").string(), 0x08010000u}};
        o.radio = (tmp / "radio.rps").string();
        o.app = (tmp / "app.rps").string();
        o.stage = (tmp / "stage.bin").string();
        o.resources = (tmp / "resources").string();
        o.name = "demo " + std::to_string(seed);
        // Derived from the seed instead of the clock, so repeated runs carry the same time; seed 5
        // gives 1700000005.
        o.timestamp = 1700000000u + seed;
        ok = pack_build(o, error);
    }
    // The inputs go whether or not the build succeeded; pack_build has read them into memory and
    // keeps no reference to them.
    fs::remove_all(tmp, ec);
    return ok;
}
