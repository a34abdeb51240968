// Loading and validating an update package: the pointer file that names the manifest, the
// manifest itself, its version and hardware target, and the stage file's CRC-32.
#pragma once

#include <core/base.h>
#include <core/string.h>
#include <lib/toolbox/update_lib/update_manifest.h>
#include <lib/toolbox/update_lib/update_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_CONFIG_POINTER_PATH "/ext/.sys_update.txt"
#define UPDATE_CONFIG_POINTER_MAX_SIZE 255

typedef struct Storage Storage;
typedef struct File File;

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct {
    Storage* storage;
    File* file;
    UpdateManifest* config;
} UpdateConfig;

// Opens the "storage" record; one file handle and an empty manifest.
UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* state);

// Loads the manifest at `update_manifest_path` and validates it against this device.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path);
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state);

// Reads the manifest path from the pointer file: its whole content, 1 to 255 bytes, as it is.
bool update_config_read_pointer_file(Storage* storage, VelkString* manifest_path_output);

// The same two operations over any file source, for a given device hardware target.
UpdateConfigValidation update_config_load_from(
    UpdateManifest* manifest, const UpdateFileSource* files, const char* update_manifest_path, uint8_t device_target);
bool update_config_read_pointer_from(const UpdateFileSource* files, VelkString* manifest_path_output);

// The enumerator's name without its prefix, for logs ("OK", "TargetMismatch", ...).
const char* update_config_validation_name(UpdateConfigValidation validation);

#ifdef __cplusplus
}
#endif
