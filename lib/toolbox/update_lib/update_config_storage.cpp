// The storage side of the update configuration: the "storage" record and its file handles.
#include <lib/toolbox/update_lib/update_config.h>
#include <lib/toolbox/update_lib/update_reader_storage.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <hal/velk_hal_version.h>

// The file must already be open and at its beginning: nothing here opens, seeks or closes it.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    velk_check(manifest);
    velk_check(file);
    UpdateReader reader;
    update_reader_init_file(&reader, file);
    return updater_manifest_init_from_reader(manifest, &reader);
}

// The one file handle serves the manifest and then the stage file in each load. Opening the record
// here is balanced by the close in update_config_free.
UpdateConfig* update_config_alloc(void) {
    UpdateConfig* state = (UpdateConfig*)velk_malloc(sizeof(UpdateConfig));
    state->storage = (Storage*)velk_record_open("storage");
    state->file = storage_file_alloc(state->storage);
    state->config = updater_manifest_alloc();
    return state;
}

void update_config_free(UpdateConfig* state) {
    velk_check(state);
    updater_manifest_free(state->config);
    // The handle came from the storage, so it is freed before the record is given up.
    storage_file_free(state->file);
    velk_record_close("storage");
    velk_free(state);
}

UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path) {
    velk_check(state);
    velk_check(update_manifest_path);
    // The source lives only for this call; update_config_load_from closes what it opens, so the
    // handle can be used for another load.
    UpdateFileSource source;
    update_file_source_init_storage(&source, state->file);
    return update_config_load_from(state->config, &source, update_manifest_path, velk_hal_version_get_hw_target());
}

// The manifest stays owned by `state`: the next load overwrites it and update_config_free ends its
// life.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state) {
    velk_check(state);
    return state->config;
}

bool update_config_read_pointer_file(Storage* storage, VelkString* manifest_path_output) {
    velk_check(storage);
    velk_check(manifest_path_output);
    // Uses a handle of its own, which update_config_read_pointer_from has closed again by the time
    // it is freed.
    File* file = storage_file_alloc(storage);
    UpdateFileSource source;
    update_file_source_init_storage(&source, file);
    bool ok = update_config_read_pointer_from(&source, manifest_path_output);
    storage_file_free(file);
    return ok;
}
