/*
 * Turns the JSON manifest of an update package into an UpdateManifest and gives access to its
 * fields. Data goes from a reader into a temporary buffer, through the JSON parser and into
 * strings that the manifest owns. Paths come out as written in the file until
 * updater_manifest_prefix_paths puts the package folder in front of them. An empty path means that
 * the package has no such part, a meaning that parsing, prefixing and the callers' checks all rely
 * on.
 */
#include <lib/toolbox/update_lib/update_manifest.h>

#include <cjson/cJSON.h>
#include <core/check.h>
#include <core/memmgr.h>
#include <lib/toolbox/json_helper.h>
#include <core/log.h>
#include <lib/toolbox/path.h>

#define TAG "Updater"

// The keys that name the package's parts.
static const char* const manifest_part_keys[] = {
    "updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu",
};

// Creates all six strings up front, since parsing and prefixing write into them without checking.
// A new string field needs its counterpart in updater_manifest_free.
UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = (UpdateManifest*)velk_malloc(sizeof(UpdateManifest));
    manifest->updater_stage = velk_string_alloc();
    manifest->updater_resources = velk_string_alloc();
    manifest->updater_sil_fw = velk_string_alloc();
    manifest->updater_sil_radio_fw = velk_string_alloc();
    manifest->updater_dfu = velk_string_alloc();
    manifest->update_name = velk_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if(!manifest) return;
    velk_string_free(manifest->updater_stage);
    velk_string_free(manifest->updater_resources);
    velk_string_free(manifest->updater_sil_fw);
    velk_string_free(manifest->updater_sil_radio_fw);
    velk_string_free(manifest->updater_dfu);
    velk_string_free(manifest->update_name);
    velk_free(manifest);
}

// A JSON number to uint32 the way the device's float conversion does it: negative values and NaN
// give 0, values past the range give the maximum. Every 32-bit integer converts exactly.
static uint32_t manifest_number_to_u32(const cJSON* item) {
    if(!cJSON_IsNumber(item)) return 0;
    double value = item->valuedouble;
    // Written as a negated comparison because NaN fails every comparison; `value <= 0.0` would let
    // it through.
    if(!(value > 0.0)) return 0;
    // Checked before the cast, as converting a double beyond the range of uint32_t is undefined in
    // C++. So 5000000000 gives 0xFFFFFFFF, -5 gives 0 and 3.7 gives 3.
    if(value >= 4294967295.0) return 0xFFFFFFFFu;
    return (uint32_t)value;
}

static void manifest_read_string(const cJSON* root, const char* key, VelkString* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    const char* text = cJSON_GetStringValue(item);
    // An absent key, null or a value of another type gives the empty string, which also clears
    // what an earlier parse left in a reused manifest.
    velk_string_set_str(field, text ? text : "");
}

// The part keys are checked before any field is written, so a failed parse leaves the manifest as
// it was. An empty input is a caller's error and stops at the check instead of returning false.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size) {
    velk_check(manifest);
    velk_check(json_data);
    velk_check(json_size > 0);

    cJSON* root = json_helper_parse(json_data, json_size);
    if(!root) return false;
    // A part that is named with something other than a path is a damaged manifest: dropping the
    // part would install less than the package holds and still report success. null says "no
    // such part", as an absent key does.
    for(size_t i = 0; i < sizeof(manifest_part_keys) / sizeof(manifest_part_keys[0]); i++) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, manifest_part_keys[i]);
        if(item && !cJSON_IsString(item) && !cJSON_IsNull(item)) {
            VELK_LOG_E(TAG, "Manifest key '%s' is not a path", manifest_part_keys[i]);
            cJSON_Delete(root);
            return false;
        }
    }

    manifest->version = manifest_number_to_u32(cJSON_GetObjectItemCaseSensitive(root, "version"));
    const cJSON* target = cJSON_GetObjectItemCaseSensitive(root, "target");
    // The field is one byte, so the low eight bits are kept: 18 stays 18 and 258 becomes 2. A
    // missing or non-numeric target gives 0.
    manifest->target = cJSON_IsNumber(target) ? (uint8_t)(target->valueint & 0xFF) : 0;
    manifest->updater_stage_crc32 =
        manifest_number_to_u32(cJSON_GetObjectItemCaseSensitive(root, "updater_stage_crc32"));
    manifest_read_string(root, "updater_stage", manifest->updater_stage);
    manifest_read_string(root, "updater_resources", manifest->updater_resources);
    manifest_read_string(root, "updater_sil_fw", manifest->updater_sil_fw);
    manifest_read_string(root, "updater_sil_radio_fw", manifest->updater_sil_radio_fw);
    manifest_read_string(root, "updater_dfu", manifest->updater_dfu);
    manifest_read_string(root, "update_name", manifest->update_name);
    manifest->security_flags = manifest_number_to_u32(cJSON_GetObjectItemCaseSensitive(root, "security_flags"));

    // The tree is deleted only after the last lookup, because the items and their texts belong to
    // it.
    cJSON_Delete(root);
    return true;
}

// The reader must stand at the start of the file: nothing here seeks, and fewer bytes than the
// reported size make the load fail.
bool updater_manifest_init_from_reader(UpdateManifest* manifest, const UpdateReader* reader) {
    velk_check(manifest);
    velk_check(reader);
    const uint32_t size = (uint32_t)update_reader_size(reader);
    // Zero is refused here because updater_manifest_init_from_memory stops on it, and the upper
    // limit bounds the buffer allocated next.
    if(size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return false;

    char* buffer = (char*)velk_malloc(size + 1);
    if(!buffer) return false;
    size_t got = 0;
    while(got < size) {
        size_t n = update_reader_read(reader, buffer + got, size - got);
        if(n == 0) break;
        got += n;
    }
    // A short read means an error or a truncated file, and a partial text is not given to the
    // parser.
    if(got != size) {
        velk_free(buffer);
        return false;
    }
    // The terminator takes the extra byte allocated above and is not counted in the length passed
    // on.
    buffer[size] = '\0';
    bool parsed = updater_manifest_init_from_memory(manifest, buffer, size);
    velk_free(buffer);
    return parsed;
}

static void manifest_prefix_one(VelkString* field, const char* prefix) {
    // An empty field has to stay empty: with the prefix it would name the folder and look like a
    // part that exists.
    if(velk_string_empty(field)) return;
    VelkString* joined = velk_string_alloc_set_str(prefix);
    // Joined in a separate string, because the field is still being read while the result is
    // built.
    path_append(joined, velk_string_get_cstr(field));
    velk_string_set(field, joined);
    velk_string_free(joined);
}

// Call it once after each parse, as a second call would put the prefix in front again. update_name
// is left out since it is not a path.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    velk_check(manifest);
    velk_check(prefix);
    manifest_prefix_one(manifest->updater_stage, prefix);
    manifest_prefix_one(manifest->updater_resources, prefix);
    manifest_prefix_one(manifest->updater_sil_fw, prefix);
    manifest_prefix_one(manifest->updater_sil_radio_fw, prefix);
    manifest_prefix_one(manifest->updater_dfu, prefix);
}

// Returns the manifest's own string, not a copy, so it must not be freed and changes with the next
// parse. An empty string means no such part; NULL comes back only for a value outside the
// enumeration.
const VelkString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path) {
    velk_check(manifest);
    switch(path) {
    case UpdateManifestPathStage:
        return manifest->updater_stage;
    case UpdateManifestPathResources:
        return manifest->updater_resources;
    case UpdateManifestPath917:
        return manifest->updater_sil_fw;
    case UpdateManifestPath917Radio:
        return manifest->updater_sil_radio_fw;
    case UpdateManifestPathDfu:
        return manifest->updater_dfu;
    }
    return NULL;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    velk_check(manifest);
    return manifest->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    velk_check(manifest);
    return manifest->target;
}

// The value update_config_load_from compares with the checksum of the stage file; it is 0 when the
// manifest gave no number for it.
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    velk_check(manifest);
    return manifest->updater_stage_crc32;
}
