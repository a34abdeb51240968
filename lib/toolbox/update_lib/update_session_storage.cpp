// The session file on the storage.
#include <lib/toolbox/update_lib/update_session.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/record.h>

bool updater_session_config_load(UpdaterSessionConfig* config) {
    velk_check(config);
    JsonConfig* json = json_config_alloc();
    JsonConfigStatus opened = json_config_open(json, UPDATER_SESSION_CONFIG_PATH);
    updater_session_config_read(config, json, opened);
    // Must follow the read, which may add missing keys to the tree; the status returned here tells
    // whether writing them back succeeded.
    JsonConfigStatus written = json_config_free(json);
    return opened != JsonConfigStatusError && written == JsonConfigStatusOk;
}

bool updater_session_config_delete(void) {
    Storage* storage = (Storage*)velk_record_open("storage");
    FS_Error error = storage_common_remove(storage, UPDATER_SESSION_CONFIG_PATH);
    velk_record_close("storage");
    // A missing file counts as success, so deleting twice is harmless; other errors return false.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}
