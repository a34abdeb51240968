/*
 * Decides whether an update package may be used, and reads the pointer file that tells where its
 * manifest lies. Both operations work through the callbacks of an UpdateFileSource, whose single
 * reader serves whichever file is open, so one file is closed before the next is opened.
 * Validation goes from the manifest to its version, the hardware target and finally the stage
 * file, and the first failed check gives the result. The manifest is filled in along the way and
 * keeps its contents even when a later check fails.
 */
#include <lib/toolbox/update_lib/update_config.h>

#include <core/check.h>
#include <core/log.h>
#include <lib/toolbox/path.h>
#include <string.h>

#define TAG "Updater"

// Used after failed opens as well, where the source may or may not count as open.
static void source_close_if_open(const UpdateFileSource* files) {
    if(files->is_open(files->context)) files->close(files->context);
}

UpdateConfigValidation update_config_load_from(
    UpdateManifest* manifest, const UpdateFileSource* files, const char* update_manifest_path, uint8_t device_target) {
    velk_check(manifest);
    velk_check(files);
    velk_check(update_manifest_path);

    VelkString* dirname = velk_string_alloc();
    // The manifest names its parts relative to its own folder, so that folder becomes their
    // prefix.
    path_extract_dirname(update_manifest_path, dirname);
    UpdateConfigValidation result = UpdateConfigValidationOK;

    // Runs once; each `break` leads to the common end, where `dirname` is freed.
    do {
        if(!files->open(files->context, update_manifest_path)) {
            source_close_if_open(files);
            VELK_LOG_E(TAG, "Failed to open manifest '%s'", update_manifest_path);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if(!updater_manifest_init_from_reader(manifest, &files->reader)) {
            VELK_LOG_E(TAG, "Failed to read manifest '%s'", update_manifest_path);
            source_close_if_open(files);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        // The manifest has been parsed into memory by now, and the source is needed again for the
        // stage file.
        source_close_if_open(files);
        // Must come before the stage is opened, which needs the full path. An empty field stays
        // empty, so the missing-stage check further down still works.
        updater_manifest_prefix_paths(manifest, velk_string_get_cstr(dirname));
        // Borrowed from the manifest's string: it is valid only as long as that field is not
        // changed, which holds for the rest of this function.
        const char* stage_path = velk_string_get_cstr(manifest->updater_stage);
        VELK_LOG_I(TAG, "Updater stage from manifest: %s", stage_path);

        // The version has to match exactly; newer manifests are refused just as older ones are.
        // These two comparisons come before the stage file is read in full for its checksum.
        if(manifest->version != UPDATE_MANIFEST_VERSION) {
            VELK_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", UPDATE_MANIFEST_VERSION,
                (unsigned long)manifest->version);
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }
        if(manifest->target != device_target) {
            VELK_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", (unsigned)manifest->target,
                (unsigned)device_target);
            result = UpdateConfigValidationTargetMismatch;
            break;
        }
        if(velk_string_empty(manifest->updater_stage)) {
            VELK_LOG_E(TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }
        if(!files->open(files->context, stage_path)) {
            source_close_if_open(files);
            VELK_LOG_E(TAG, "Failed to open stage file %s", stage_path);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        // Computed while the stage file is open; the source is then closed before the comparison,
        // so both outcomes leave it closed.
        uint32_t crc = update_reader_crc32(&files->reader, NULL, NULL);
        source_close_if_open(files);
        if(crc != manifest->updater_stage_crc32) {
            VELK_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage_path,
                (unsigned long)manifest->updater_stage_crc32, (unsigned long)crc);
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
    } while(false);

    velk_string_free(dirname);
    return result;
}

bool update_config_read_pointer_from(const UpdateFileSource* files, VelkString* manifest_path_output) {
    velk_check(files);
    velk_check(manifest_path_output);

    // Emptied first, so every failure leaves an empty path rather than the caller's old one.
    velk_string_reset(manifest_path_output);
    VELK_LOG_D(TAG, "Reading ptr: %s", UPDATE_CONFIG_POINTER_PATH);

    bool ok = false;
    if(!files->open(files->context, UPDATE_CONFIG_POINTER_PATH)) {
        VELK_LOG_E(TAG, "Ptr open failed: %s, Err: %s", UPDATE_CONFIG_POINTER_PATH, files->error_text(files->context));
    } else {
        // One byte more than the largest read, for the terminator added below.
        char buffer[UPDATE_CONFIG_POINTER_MAX_SIZE + 1];
        uint16_t count = 0;
        // Collects partial reads: if 100 bytes come first, the next request is for at most 155.
        // The total never exceeds 255 and fits the 16-bit counter.
        while(count < UPDATE_CONFIG_POINTER_MAX_SIZE) {
            size_t n = update_reader_read(&files->reader, buffer + count, UPDATE_CONFIG_POINTER_MAX_SIZE - count);
            if(n == 0) break;
            count = (uint16_t)(count + n);
        }
        // A read of zero bytes ends the loop both at the end of the file and on an error, so only
        // the source's failure state tells them apart. An empty file is refused too.
        if(files->failed(files->context) || count == 0 || count > UPDATE_CONFIG_POINTER_MAX_SIZE) {
            VELK_LOG_E(TAG, "Ptr read failed: %s, Bytes: %d", files->error_text(files->context), (int)count);
        } else {
            buffer[count] = '\0';
            // Nothing is trimmed: a line feed at the end of the file would become part of the
            // path.
            velk_string_set_str(manifest_path_output, buffer);
            VELK_LOG_D(TAG, "Update path read: '%s'", velk_string_get_cstr(manifest_path_output));
            ok = true;
        }
    }
    // Comes last because the messages above ask the source for its error text, and covers the
    // failed open as well.
    source_close_if_open(files);
    return ok;
}

// The switch has no default, which lets a compiler warn about an enumerator without a name. Values
// outside the enumeration get "Unknown". The strings are literals and must not be freed.
const char* update_config_validation_name(UpdateConfigValidation validation) {
    switch(validation) {
    case UpdateConfigValidationOK:
        return "OK";
    case UpdateConfigValidationManifestPathInvalid:
        return "ManifestPathInvalid";
    case UpdateConfigValidationManifestFolderNotFound:
        return "ManifestFolderNotFound";
    case UpdateConfigValidationManifestInvalid:
        return "ManifestInvalid";
    case UpdateConfigValidationStageMissing:
        return "StageMissing";
    case UpdateConfigValidationStageIntegrityError:
        return "StageIntegrityError";
    case UpdateConfigValidationManifestPointerCreateError:
        return "ManifestPointerCreateError";
    case UpdateConfigValidationManifestPointerCheckError:
        return "ManifestPointerCheckError";
    case UpdateConfigValidationTargetMismatch:
        return "TargetMismatch";
    case UpdateConfigValidationOutdatedManifestVersion:
        return "OutdatedManifestVersion";
    case UpdateConfigValidationUnspecifiedError:
        return "UnspecifiedError";
    }
    return "Unknown";
}
