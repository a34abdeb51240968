/*
 * Turns a package folder into text, either a listing or a verification report. Both load the
 * manifest first, because it names the other files, and then read the files it points to. The
 * listing carries on past a missing part and shows it as a line, while the report stops when
 * pack_verify fails and adds warnings for elements the device would not program.
 */
#include "tools/morvane-pack/pack_inspect.h"

#include "tools/morvane-pack/pack_dfu.h"
#include "tools/morvane-pack/pack_files.h"
#include "tools/morvane-pack/pack_package.h"
#include "tools/morvane-pack/pack_tar.h"

#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/update_lib/update_manifest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08" PRIx32, v);
    return buf;
}

std::string address(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08" PRIX32, v);
    return buf;
}

struct Part {
    UpdateManifestPath path;
    const char* what;
};

// The order here is the order of the listing after the manifest itself.
const Part kParts[] = {
    {UpdateManifestPathStage, "updater stage"},
    {UpdateManifestPathDfu, "firmware (DfuSe)"},
    {UpdateManifestPath917Radio, "co-processor radio stack (NWP)"},
    {UpdateManifestPath917, "co-processor application (917 FW)"},
    {UpdateManifestPathResources, "resources (tar)"},
};

// The manifest of DIR, parsed by the firmware's parser; nullptr with `error` set.
UpdateManifest* load_manifest(const std::string& dir, std::vector<uint8_t>& json, std::string& error) {
    if(!pack_read_file((fs::path(dir) / kPackManifestName).string(), json, error)) {
        error = "not a package: " + error;
        return nullptr;
    }
    // On success the caller owns the manifest and must free it with updater_manifest_free; on a
    // parse failure it is freed here.
    UpdateManifest* m = updater_manifest_alloc();
    if(!updater_manifest_init_from_memory(m, reinterpret_cast<const char*>(json.data()), json.size())) {
        updater_manifest_free(m);
        error = dir + ": update.json is not a valid manifest";
        return nullptr;
    }
    return m;
}

// Appends one line for the file, plus its contents when it is the DfuSe file or the resource
// archive. A file that cannot be read gives a "missing" line with the cause, and the listing goes
// on.
void list_file(const std::string& dir, const std::string& name, const char* what, std::string& out) {
    std::vector<uint8_t> data;
    std::string error;
    char line[512];
    if(!pack_read_file((fs::path(dir) / name).string(), data, error)) {
        std::snprintf(line, sizeof(line), "  %-16s  missing (%s)\n", name.c_str(), error.c_str());
        out += line;
        return;
    }
    std::snprintf(line, sizeof(line), "  %-16s %10zu bytes  crc32 %s  %s\n", name.c_str(), data.size(),
                  hex32(crc32_calc_buffer(0, data.data(), data.size())).c_str(), what);
    out += line;
    std::vector<PackDfuElementInfo> elements;
    // Contents are chosen by the package's standard file name, so a DfuSe file under another name
    // shows only its size and CRC. One that does not parse adds no element lines, and the error
    // text is dropped.
    if(name == kPackDfuName && pack_dfu_read_elements(data, elements, error)) {
        for(const PackDfuElementInfo& e : elements) {
            std::snprintf(line, sizeof(line), "      element at %s %10" PRIu32 " bytes\n", address(e.address).c_str(),
                          e.size);
            out += line;
        }
    }
    std::vector<PackTarMember> members;
    if(name == kPackResourcesName && pack_tar_list(data, members, error)) {
        for(const PackTarMember& m : members) {
            if(m.is_directory)
                std::snprintf(line, sizeof(line), "      %10s  %s/\n", "-", m.name.c_str());
            else
                std::snprintf(line, sizeof(line), "      %10" PRIu64 "  %s\n", m.size, m.name.c_str());
            out += line;
        }
    }
}

} // namespace

bool pack_list(const std::string& dir, std::string& out, std::string& error) {
    std::vector<uint8_t> json;
    UpdateManifest* m = load_manifest(dir, json, error);
    if(!m) return false;
    out = "package " + dir + ": \"" + velk_string_get_cstr(m->update_name) + "\", hardware target " +
          std::to_string(updater_manifest_get_target(m)) + ", manifest version " +
          std::to_string(updater_manifest_get_version(m)) + ", stage CRC " +
          hex32(updater_manifest_get_updater_stage_crc32(m)) + "\n";
    list_file(dir, kPackManifestName, "manifest", out);
    for(const Part& p : kParts) {
        const VelkString* s = updater_manifest_get_path(m, p.path);
        // An empty path means the manifest does not name this part, so no line is written for it.
        if(!velk_string_empty(s)) list_file(dir, velk_string_get_cstr(s), p.what, out);
    }
    updater_manifest_free(m);
    return true;
}

bool pack_verify_report(const std::string& dir, uint8_t target, std::string& out, std::string& error) {
    // This call decides the result for a bad package; the code after it mostly gathers lines for
    // out. Unlike pack_list, which replaces out, this function appends to it.
    if(!pack_verify(dir, target, error)) return false;
    out += "ok: the manifest loads for hardware target " + std::to_string(target) + ", the stage file's CRC matches\n";
    std::vector<uint8_t> json;
    // Loaded again here because pack_verify hands back only a result, and the file names are
    // needed below.
    UpdateManifest* m = load_manifest(dir, json, error);
    if(!m) return false;
    const VelkString* dfu = updater_manifest_get_path(m, UpdateManifestPathDfu);
    std::vector<uint8_t> data;
    if(!velk_string_empty(dfu) && pack_read_file((fs::path(dir) / velk_string_get_cstr(dfu)).string(), data, error)) {
        std::vector<PackDfuElementInfo> elements;
        if(pack_dfu_read_elements(data, elements, error)) {
            out += "ok: the DfuSe file's CRC, prefix, suffix and device ids\n";
            std::vector<PackDfuElementInfo> inside;
            for(const PackDfuElementInfo& e : elements) {
                // The size is compared with the room left, not address + size with the end,
                // because that sum could wrap in 32 bits. At 0x081FF000 the room is 0x1000, so
                // 4096 bytes fit and 4097 do not. The address test must come first, or the
                // subtraction could wrap.
                if(e.address >= kPackFlashBase && e.address < kPackFlashEnd && e.size <= kPackFlashEnd - e.address)
                    inside.push_back(e);
                else
                    out += "warning: the device skips the element at " + address(e.address) + " (" +
                           std::to_string(e.size) + " bytes): it lies outside the flash it programs, " +
                           address(kPackFlashBase) + "-" + address(kPackFlashEnd) + "\n";
            }
            std::string problems;
            // Only elements inside the flash are checked, so one already reported as skipped is
            // not reported twice. A problem here is a warning and the report still succeeds.
            if(!pack_dfu_check_elements(inside, problems)) out += "warning: " + problems + "\n";
        }
    }
    // Nothing is read at this point; the line rests on pack_verify having passed above.
    if(!velk_string_empty(updater_manifest_get_path(m, UpdateManifestPathResources)))
        out += "ok: the resource archive starts with its Manifest\n";
    updater_manifest_free(m);
    return true;
}
