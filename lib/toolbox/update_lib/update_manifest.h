// The update package's manifest: a JSON object naming the package's parts relative to its own
// directory, bound to a format version, a hardware target and the stage file's CRC-32.
#pragma once

#include <core/base.h>
#include <core/string.h>
#include <lib/toolbox/update_lib/update_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_MANIFEST_VERSION 1
#define UPDATE_MANIFEST_MAX_SIZE 10240

typedef struct File File;

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    VelkString* updater_stage;
    VelkString* updater_resources;
    VelkString* updater_sil_fw;
    VelkString* updater_sil_radio_fw;
    VelkString* updater_dfu;
    VelkString* update_name;
    uint32_t security_flags;
    uint8_t target;
} UpdateManifest;

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

// Six empty strings, zero numbers.
UpdateManifest* updater_manifest_alloc(void);
// NULL is ignored.
void updater_manifest_free(UpdateManifest* manifest);

// Parses `json_size` bytes of JSON text and overwrites every field (absent keys, null parts and
// other keys of another type reset theirs). False, nothing changed, when the text is not valid
// JSON or a part key holds something that is neither a string nor null.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size);
// Reads the whole source from its current position (1 to 10240 bytes) and parses it.
bool updater_manifest_init_from_reader(UpdateManifest* manifest, const UpdateReader* reader);
// The same over an open storage file.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);

// Joins the five non-empty paths to `prefix` (the manifest's directory).
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

// NULL for a value outside UpdateManifestPath.
const VelkString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
