// Serving one request of the storage API on the storage thread: path typing and aliases, the
// registry's sharing rule, read-only storages, time stamps, close events and the shutdown sync.
#include <applications/services/storage/storage_i.h>
#include <applications/services/storage/storages/storage_ext_sdmmc.h>

#include <core/check.h>
#include <core/log.h>

#include <string.h>

// Serves one message at a time. storage_process_message looks up the command's row in
// storage_requests, resolves the alias of a path into app->path_aliased, runs the handler and
// wakes the caller. Path requests find their storage by the start of the path, handle requests by
// searching the registries, and both go on to the storage's fs_api functions. The two path strings
// in Storage are scratch space shared by the handlers, which works because requests are served one
// after another. A finished close is published so that waiting opens try again.
#define TAG "StorageProcessing"

#define STORAGE_ALIAS_DATA "/data"
#define STORAGE_ALIAS_ASSETS "/assets"
#define STORAGE_APPS_DATA "/ext/apps_data"
#define STORAGE_APPS_ASSETS "/ext/apps_assets"

// The storage name must end after four characters: "/ext" and "/ext/a" are ST_EXT, while "/extra"
// has 'r' at index 4 and falls to ST_MAX. Letter case counts here, so "/EXT" is ST_MAX too.
// "/data" and "/assets" are unknown at this point; storage_process_alias has to run first.
StorageType storage_get_type_by_path(const char* path) {
    size_t length = strlen(path);
    if(length <= 4 || path[4] == '/') {
        if(memcmp(path, "/ext", 4) == 0 && length >= 4) return ST_EXT;
        if(memcmp(path, "/bkp", 4) == 0 && length >= 4) return ST_BKP;
    }
    return ST_MAX;
}

// Sets error on all its ways out, FSE_OK included, so callers may pass it uninitialised and hand
// it on as their result.
static StorageData* storage_get_data(Storage* app, StorageType type, FS_Error* error) {
    if(type >= ST_MAX) {
        *error = FSE_INVALID_NAME;
        return NULL;
    }
    StorageData* storage = &app->storage[type];
    if(storage->status != StorageStatusOK) {
        *error = FSE_NOT_READY;
        return NULL;
    }
    *error = FSE_OK;
    return storage;
}

static StorageData* storage_get_data_by_path(Storage* app, const char* path, FS_Error* error) {
    return storage_get_data(app, storage_get_type_by_path(path), error);
}

// Swaps the four characters of "/ext" or "/bkp" for the backend's own prefix: "/ext/a.txt" keeps
// "/a.txt", and a bare "/ext" leaves just the prefix. The result lives in app->path_storage, so it
// has to be used before another path is converted.
const char* cstr_storage_path(Storage* app, StorageType type, const char* path) {
    if(type >= ST_MAX) velk_crash("Invalid storage type");
    StorageData* storage = &app->storage[type];
    size_t length = strlen(path);
    velk_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    velk_string_cat_str(app->path_storage, length > 4 ? path + 4 : "");
    return velk_string_get_cstr(app->path_storage);
}

static const char* storage_backend_path(Storage* app, const char* path) {
    return cstr_storage_path(app, storage_get_type_by_path(path), path);
}

void storage_process_alias(Storage* app, VelkString* path, VelkThreadId thread_id, bool create_folders) {
    if(velk_string_start_with_str(path, STORAGE_ALIAS_DATA)) {
        VelkString* folder = velk_string_alloc_printf(STORAGE_APPS_DATA "/%s", velk_thread_get_appid(thread_id));
        // The alias is replaced in place and the rest of the path kept: for an application with
        // the id "snake", "/data/a.txt" becomes "/ext/apps_data/snake/a.txt".
        velk_string_replace_at(path, 0, strlen(STORAGE_ALIAS_DATA), velk_string_get_cstr(folder));
        if(create_folders) {
            FS_Error error;
            StorageData* storage = storage_get_data(app, ST_EXT, &error);
            // With the card not ready no folder is made but the alias is still rewritten; a
            // handler that goes on to use the path then fails in its own lookup.
            if(storage) {
                const char* folder_path = velk_string_get_cstr(folder);
                if(storage->fs_api->common.stat(storage, cstr_storage_path(app, ST_EXT, folder_path), NULL) != FSE_OK) {
                    // Parent first, since the application's folder cannot be made inside a missing
                    // one. The results are ignored because an existing parent is normal and must
                    // not stop the second step.
                    storage->fs_api->common.mkdir(storage, cstr_storage_path(app, ST_EXT, STORAGE_APPS_DATA));
                    storage->fs_api->common.mkdir(storage, cstr_storage_path(app, ST_EXT, folder_path));
                    storage_data_timestamp(storage);
                }
            }
        }
        velk_string_free(folder);
    } else if(velk_string_start_with_str(path, STORAGE_ALIAS_ASSETS)) {
        VelkString* folder = velk_string_alloc_printf(STORAGE_APPS_ASSETS "/%s", velk_thread_get_appid(thread_id));
        velk_string_replace_at(path, 0, strlen(STORAGE_ALIAS_ASSETS), velk_string_get_cstr(folder));
        velk_string_free(folder);
    }
}

// The storage whose registry holds the handle, or NULL with FSE_INVALID_PARAMETER in the handle.
static StorageData* storage_get_storage_by_file(Storage* app, File* file) {
    // Ids come from one counter for both storages, so an open handle matches in one registry at
    // most. A closed handle has file_id 0, which no entry carries, and falls through to the error.
    for(size_t i = 0; i < ST_MAX; i++) {
        if(storage_has_file(file, &app->storage[i])) return &app->storage[i];
    }
    file->error_id = FSE_INVALID_PARAMETER;
    return NULL;
}

static void storage_publish_event(Storage* app, StorageEventType type) {
    StorageEvent event = {type};
    velk_pubsub_publish(app->pubsub, &event);
}

// Every change to a storage passes here: a read-only storage refuses it (FSE_DENIED in `file` when
// there is one), otherwise the storage's time stamp moves.
static bool storage_begin_change(StorageData* storage, File* file) {
    if(storage_is_read_only(storage)) {
        if(file) file->error_id = FSE_DENIED;
        return false;
    }
    // Moves before the operation runs, and so also when the backend then fails.
    storage_data_timestamp(storage);
    return true;
}

static bool storage_process_file_open(Storage* app, SADataFOpen* request, const char* path) {
    File* file = request->file;
    const FS_AccessMode access_mode = request->access_mode;
    const FS_OpenMode open_mode = request->open_mode;
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(!storage) {
        file->error_id = error;
        return false;
    }
    // Has to come before the entry is added, since afterwards the handle would conflict with
    // itself.
    if(storage_path_already_open(path, access_mode, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        request->conflict_held_by_caller =
            storage_path_conflicts_owned_by(path, access_mode, storage, request->thread_id);
        return false;
    }
    // Creating or truncating changes the volume as much as writing does.
    if(((access_mode & FSAM_WRITE) || (open_mode & FSOM_MODIFYING)) && !storage_begin_change(storage, file))
        return false;
    // The entry has to exist before the backend opens, because storage_set_storage_file_data stops
    // on a handle without one. It stays if the backend fails, and the close that the caller owes
    // removes it.
    storage_file_add(storage, file, path, access_mode, request->thread_id);
    return storage->fs_api->file.open(storage, file, storage_backend_path(app, path), access_mode, open_mode);
}

static bool storage_process_file_close(Storage* app, File* file) {
    StorageData* storage = storage_get_storage_by_file(app, file);
    // An open that was refused before it got an entry ends here: there is nothing to close in a
    // backend and no event to send.
    if(!storage) return false;
    bool ret;
    StorageEventType event;
    // The type, not the command, picks the backend call, so both close commands can share this
    // function.
    if(file->type == FileTypeOpenDir) {
        ret = storage->fs_api->dir.close(storage, file);
        event = StorageEventTypeDirClose;
    } else if(file->type == FileTypeOpenFile) {
        ret = storage->fs_api->file.close(storage, file);
        event = StorageEventTypeFileClose;
    } else {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // Comes after the backend's close, which can still reach its object through this entry, and
    // before the event, so that an open retried on the event no longer meets this handle. The
    // handle is closed even when the backend reports a failure; ret just passes that on.
    storage_file_remove(storage, file);
    file->type = FileTypeClosed;
    file->file_id = 0;
    storage_publish_event(app, event);
    return ret;
}

static bool storage_process_file_sync(StorageData* storage, File* file) {
    return storage_begin_change(storage, file) && storage->fs_api->file.sync(storage, file);
}

static bool storage_process_dir_open(Storage* app, SADataDOpen* request, const char* path) {
    File* file = request->file;
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(!storage) {
        file->error_id = error;
        return false;
    }
    // Mode 0 conflicts with any handle on the same path, so a directory can be listed through one
    // handle at a time. There is no storage_begin_change here: listing also works on a read-only
    // storage.
    if(storage_path_already_open(path, (FS_AccessMode)0, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        request->conflict_held_by_caller =
            storage_path_conflicts_owned_by(path, (FS_AccessMode)0, storage, request->thread_id);
        return false;
    }
    storage_file_add(storage, file, path, (FS_AccessMode)0, request->thread_id);
    return storage->fs_api->dir.open(storage, file, storage_backend_path(app, path));
}

static FS_Error storage_process_common_remove(Storage* app, const char* path) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(!storage) return error;
    // Removal does not wait as an open does: with any handle open on this path it fails at once.
    // Testing this before storage_begin_change leaves the time stamp alone on a refusal.
    if(storage_path_already_open(path, (FS_AccessMode)0, storage)) return FSE_ALREADY_OPEN;
    if(!storage_begin_change(storage, NULL)) return FSE_DENIED;
    return storage->fs_api->common.remove(storage, storage_backend_path(app, path));
}

static FS_Error storage_process_common_mkdir(Storage* app, const char* path) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(!storage) return error;
    if(!storage_begin_change(storage, NULL)) return FSE_DENIED;
    return storage->fs_api->common.mkdir(storage, storage_backend_path(app, path));
}

static bool storage_process_equivalent_path(Storage* app, const SADataCEquivPath* data) {
    // Copies, since trimming and alias replacement edit them. Separators at the end go first, so
    // that "/ext/a/" and "/ext/a" are alike before lengths are compared.
    VelkString* path1 = velk_string_alloc_set_str(data->path1);
    VelkString* path2 = velk_string_alloc_set_str(data->path2);
    while(velk_string_end_with_str(path1, "/")) velk_string_left(path1, velk_string_size(path1) - 1);
    while(velk_string_end_with_str(path2, "/")) velk_string_left(path2, velk_string_size(path2) - 1);
    // No folders are created: a comparison must not change the card.
    storage_process_alias(app, path1, data->thread_id, false);
    storage_process_alias(app, path2, data->thread_id, false);
    if(data->check_subdir) {
        velk_string_push_back(path1, '/');
        velk_string_push_back(path2, '/');
        // path2 is cut to the length of path1 and then compared whole. For "/ext/a" and
        // "/ext/a/b", "/ext/a/b/" becomes "/ext/a/", which is equal. For "/ext/ab" the cut gives
        // "/ext/ab", which differs from "/ext/a/"; the separator pushed on above keeps such a
        // neighbour out.
        if(velk_string_size(path2) > velk_string_size(path1)) velk_string_left(path2, velk_string_size(path1));
    }
    bool ret = false;
    StorageType type1 = storage_get_type_by_path(velk_string_get_cstr(path1));
    StorageType type2 = storage_get_type_by_path(velk_string_get_cstr(path2));
    // Two paths outside the storages are both ST_MAX and pass this test; storage_get_data then
    // returns NULL and the answer stays false.
    if(type1 == type2) {
        FS_Error error;
        StorageData* storage = storage_get_data(app, type1, &error);
        if(storage)
            ret = storage->fs_api->common.equivalent_path(velk_string_get_cstr(path1), velk_string_get_cstr(path2));
    }
    velk_string_free(path1);
    velk_string_free(path2);
    return ret;
}

static void storage_process_shutdown(Storage* app) {
    for(size_t i = 0; i < ST_MAX; i++) {
        StorageData* storage = &app->storage[i];
        // storage_begin_change would refuse the sync there and write FSE_DENIED into the callers'
        // handles.
        if(storage_is_read_only(storage)) continue;
        for(StorageFile* entry = storage->files; entry; entry = entry->next) {
            // Follows the entry to the handle, so a handle must outlive its entry;
            // storage_file_free sees to that by closing first. A sync that fails does not stop the
            // others, and the handles stay open.
            if(entry->access_mode & FSAM_WRITE) storage_process_file_sync(storage, entry->file);
        }
    }
    storage_ext_sync_volumes();
    // Cleared before the caller is unlocked, so storage_common_shutdown returns with the gate
    // already shut.
    velk_event_flag_clear(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    VELK_LOG_I(TAG, "Storage shutdown done");
}

// ---- One handler per request -------------------------------------------------------------------
// `path` is the request's path with its alias resolved (NULL for requests that carry none).

typedef void (*StorageHandler)(Storage* app, SAData* data, SAReturn* ret, const char* path);

static void storage_handle_file_open(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    ret->bool_value = storage_process_file_open(app, &data->fopen, path);
}

static void storage_handle_file_close(Storage* app, SAData* data, SAReturn* ret, const char*) {
    ret->bool_value = storage_process_file_close(app, data->file.file);
}

static void storage_handle_file_read(Storage* app, SAData* data, SAReturn* ret, const char*) {
    SADataFRead* request = &data->fread;
    StorageData* storage = storage_get_storage_by_file(app, request->file);
    // The cast loses nothing: bytes_to_read is 16 bits wide, and a read does not return more than
    // it was asked for. Without a storage the answer is 0, and the error in the handle ends the
    // client's loop.
    ret->uint16_value =
        storage ? (uint16_t)storage->fs_api->file.read(storage, request->file, request->buff, request->bytes_to_read)
                : 0;
}

static void storage_handle_file_write(Storage* app, SAData* data, SAReturn* ret, const char*) {
    SADataFWrite* request = &data->fwrite;
    StorageData* storage = storage_get_storage_by_file(app, request->file);
    // Set first, so that both refusals below answer 0; error_id tells a read-only storage
    // (FSE_DENIED) from an unknown handle (FSE_INVALID_PARAMETER).
    ret->uint16_value = 0;
    if(!storage || !storage_begin_change(storage, request->file)) return;
    ret->uint16_value =
        (uint16_t)storage->fs_api->file.write(storage, request->file, request->buff, request->bytes_to_write);
}

static void storage_handle_file_seek(Storage* app, SAData* data, SAReturn* ret, const char*) {
    SADataFSeek* request = &data->fseek;
    StorageData* storage = storage_get_storage_by_file(app, request->file);
    ret->bool_value =
        storage && storage->fs_api->file.seek(storage, request->file, request->offset, request->from_start);
}

static void storage_handle_file_tell(Storage* app, SAData* data, SAReturn* ret, const char*) {
    StorageData* storage = storage_get_storage_by_file(app, data->file.file);
    ret->uint64_value = storage ? storage->fs_api->file.tell(storage, data->file.file) : 0;
}

static void storage_handle_file_truncate(Storage* app, SAData* data, SAReturn* ret, const char*) {
    File* file = data->file.file;
    StorageData* storage = storage_get_storage_by_file(app, file);
    // The order matters: the time stamp moves only for a handle that was found, and the backend
    // runs only when the storage accepts changes.
    ret->bool_value = storage && storage_begin_change(storage, file) && storage->fs_api->file.truncate(storage, file);
}

static void storage_handle_file_size(Storage* app, SAData* data, SAReturn* ret, const char*) {
    StorageData* storage = storage_get_storage_by_file(app, data->file.file);
    ret->uint64_value = storage ? storage->fs_api->file.size(storage, data->file.file) : 0;
}

static void storage_handle_file_sync(Storage* app, SAData* data, SAReturn* ret, const char*) {
    StorageData* storage = storage_get_storage_by_file(app, data->file.file);
    ret->bool_value = storage && storage_process_file_sync(storage, data->file.file);
}

static void storage_handle_file_eof(Storage* app, SAData* data, SAReturn* ret, const char*) {
    StorageData* storage = storage_get_storage_by_file(app, data->file.file);
    ret->bool_value = storage && storage->fs_api->file.eof(storage, data->file.file);
}

static void storage_handle_dir_open(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    ret->bool_value = storage_process_dir_open(app, &data->dopen, path);
}

static void storage_handle_dir_read(Storage* app, SAData* data, SAReturn* ret, const char*) {
    SADataDRead* request = &data->dread;
    StorageData* storage = storage_get_storage_by_file(app, request->file);
    ret->bool_value = storage && storage->fs_api->dir.read(storage, request->file, request->fileinfo, request->name,
                                                           request->name_length);
}

static void storage_handle_dir_rewind(Storage* app, SAData* data, SAReturn* ret, const char*) {
    StorageData* storage = storage_get_storage_by_file(app, data->file.file);
    ret->bool_value = storage && storage->fs_api->dir.rewind(storage, data->file.file);
}

static void storage_handle_timestamp(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    // When the storage is not ready the caller's variable keeps its value, and the error alone
    // tells.
    if(storage && data->ctimestamp.timestamp) *data->ctimestamp.timestamp = storage->timestamp;
    ret->error_value = error;
}

static void storage_handle_stat(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    ret->error_value =
        storage ? storage->fs_api->common.stat(storage, storage_backend_path(app, path), data->cstat.fileinfo) : error;
}

static void storage_handle_remove(Storage* app, SAData*, SAReturn* ret, const char* path) {
    ret->error_value = storage_process_common_remove(app, path);
}

static void storage_handle_mkdir(Storage* app, SAData*, SAReturn* ret, const char* path) {
    ret->error_value = storage_process_common_mkdir(app, path);
}

static void storage_handle_fs_info(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    SADataCFSInfo* request = &data->cfsinfo;
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(storage) {
        if(request->is_read_only) *request->is_read_only = storage_is_read_only(storage);
        error = storage->fs_api->common.fs_info(storage, storage_backend_path(app, path), request->total_space,
                                                request->free_space);
    }
    ret->error_value = error;
}

typedef FS_Error (*StorageVolumeOperation)(StorageData* storage);

// Formatting, mounting and unmounting: refused on a read-only storage; the time stamp moves once
// the operation is done.
static FS_Error storage_process_volume(Storage* app, const char* path, StorageVolumeOperation operation) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(!storage) return error;
    // The flag is tested directly, as storage_begin_change would move the stamp before the
    // operation instead of after it.
    if(storage_is_read_only(storage)) return FSE_DENIED;
    error = operation(storage);
    // Moves after a failed operation too, which may have changed the volume part of the way.
    storage_data_timestamp(storage);
    return error;
}

static FS_Error storage_volume_format(StorageData* storage) {
    return storage->fs_api->storage.format(storage);
}

static FS_Error storage_volume_mount(StorageData* storage) {
    return storage->fs_api->storage.mount(storage);
}

static FS_Error storage_volume_unmount(StorageData* storage) {
    return storage->fs_api->storage.unmount(storage);
}

static void storage_handle_sd_format(Storage* app, SAData*, SAReturn* ret, const char* path) {
    ret->error_value = storage_process_volume(app, path, storage_volume_format);
}

static void storage_handle_sd_mount(Storage* app, SAData*, SAReturn* ret, const char* path) {
    ret->error_value = storage_process_volume(app, path, storage_volume_mount);
}

static void storage_handle_sd_unmount(Storage* app, SAData*, SAReturn* ret, const char* path) {
    ret->error_value = storage_process_volume(app, path, storage_volume_unmount);
}

// Partitioning rewrites the whole card: it needs the root path and both storages writable.
static void storage_handle_sd_make_partitions(Storage* app, SAData*, SAReturn* ret, const char* path) {
    // "/" belongs to neither storage, so storage_get_data_by_path cannot be used. The storages'
    // status is not asked either: partitioning also runs while they are not ready.
    if(strcmp(path, "/") != 0) {
        ret->error_value = FSE_INVALID_NAME;
    } else if(storage_is_read_only(&app->storage[ST_BKP]) || storage_is_read_only(&app->storage[ST_EXT])) {
        ret->error_value = FSE_DENIED;
    } else {
        ret->error_value = storage_ext_mk_partititons();
        storage_data_timestamp(&app->storage[ST_BKP]);
        storage_data_timestamp(&app->storage[ST_EXT]);
    }
}

static void storage_handle_sd_info(Storage* app, SAData* data, SAReturn* ret, const char* path) {
    FS_Error error;
    StorageData* storage = storage_get_data_by_path(app, path, &error);
    if(storage) {
        error = storage->fs_api->storage.info(storage, data->sdinfo.info);
        // Querying the card counts as a probe, so the stamp moves although this is no change, and
        // also when info fails.
        storage_data_timestamp(storage);
    }
    ret->error_value = error;
}

static void storage_handle_sd_status(Storage* app, SAData*, SAReturn* ret, const char* path) {
    FS_Error error;
    // The returned storage is not needed: the lookup's error is the answer, so it is FSE_OK,
    // FSE_NOT_READY or FSE_INVALID_NAME, and the backend is not called.
    storage_get_data_by_path(app, path, &error);
    ret->error_value = error;
}

// Rewrites the caller's own string in place, which is why its row has has_path false: the general
// way would resolve a copy in app->path_aliased. The SAReturn is not filled in.
static void storage_handle_resolve_path(Storage* app, SAData* data, SAReturn*, const char*) {
    velk_check(data->cresolvepath.path);
    storage_process_alias(app, data->cresolvepath.path, data->cresolvepath.thread_id, true);
}

static void storage_handle_equivalent_path(Storage* app, SAData* data, SAReturn* ret, const char*) {
    ret->bool_value = storage_process_equivalent_path(app, &data->cequivpath);
}

static void storage_handle_backup_read_only(Storage* app, SAData* data, SAReturn* ret, const char*) {
    // Holds for requests served from now on: a handle already open for writing stays open, but its
    // next write gets FSE_DENIED.
    storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
    ret->bool_value = true;
}

static void storage_handle_shutdown(Storage* app, SAData*, SAReturn*, const char*) {
    storage_process_shutdown(app);
}

typedef struct {
    StorageHandler handler;
    bool has_path; // the request names a path, whose alias is resolved before the handler runs
    bool create_folders; // resolving the alias creates the application's data folder
} StorageRequest;

// One row per StorageCommand, in the order of its values.
static const StorageRequest storage_requests[] = {
    {storage_handle_file_open, true, true}, // FileOpen
    {storage_handle_file_close, false, false}, // FileClose
    {storage_handle_file_read, false, false}, // FileRead
    {storage_handle_file_write, false, false}, // FileWrite
    {storage_handle_file_seek, false, false}, // FileSeek
    {storage_handle_file_tell, false, false}, // FileTell
    {storage_handle_file_truncate, false, false}, // FileTruncate
    {storage_handle_file_size, false, false}, // FileSize
    {storage_handle_file_sync, false, false}, // FileSync
    {storage_handle_file_eof, false, false}, // FileEof
    {storage_handle_dir_open, true, true}, // DirOpen
    {storage_handle_file_close, false, false}, // DirClose
    {storage_handle_dir_read, false, false}, // DirRead
    {storage_handle_dir_rewind, false, false}, // DirRewind
    {storage_handle_timestamp, true, false}, // CommonTimestamp
    {storage_handle_stat, true, false}, // CommonStat
    {storage_handle_remove, true, false}, // CommonRemove
    {storage_handle_mkdir, true, true}, // CommonMkDir
    {storage_handle_fs_info, true, false}, // CommonFSInfo
    {storage_handle_sd_format, true, false}, // SDFormat
    {storage_handle_sd_make_partitions, true, false}, // SDMakePartitions
    {storage_handle_sd_unmount, true, false}, // SDUnmount
    {storage_handle_sd_info, true, false}, // SDInfo
    {storage_handle_sd_status, true, false}, // SDStatus
    {storage_handle_resolve_path, false, false}, // CommonResolvePath
    {storage_handle_sd_mount, true, false}, // SDMount
    {storage_handle_equivalent_path, false, false}, // CommonEquivalentPath
    {storage_handle_backup_read_only, false, false}, // BackupReadOnly
    {storage_handle_shutdown, false, false}, // CommonShutdown
};
// Catches a missing or surplus row (29 are needed, for the values 0 to 28), but not two rows in
// the wrong order. The command is the index, so a new one goes at the end of both lists and moves
// this bound.
static_assert(sizeof(storage_requests) / sizeof(storage_requests[0]) == StorageCommandCommonShutdown + 1,
              "one request row per storage command");

// SAData is a union whose members place path and thread_id differently, so they must be read
// through the member the client filled in. The default suits requests sent as SADataPath, such as
// remove and mkdir. A new command with has_path and another structure needs its own case here.
static void storage_message_path(const StorageMessage* message, const char** path, VelkThreadId* thread_id) {
    SAData* d = message->data;
    switch(message->command) {
    case StorageCommandFileOpen: *path = d->fopen.path; *thread_id = d->fopen.thread_id; break;
    case StorageCommandDirOpen: *path = d->dopen.path; *thread_id = d->dopen.thread_id; break;
    case StorageCommandCommonTimestamp: *path = d->ctimestamp.path; *thread_id = d->ctimestamp.thread_id; break;
    case StorageCommandCommonStat: *path = d->cstat.path; *thread_id = d->cstat.thread_id; break;
    case StorageCommandCommonFSInfo: *path = d->cfsinfo.fs_path; *thread_id = d->cfsinfo.thread_id; break;
    case StorageCommandSDInfo: *path = d->sdinfo.path; *thread_id = d->sdinfo.thread_id; break;
    default: *path = d->path.path; *thread_id = d->path.thread_id; break;
    }
}

void storage_process_message(Storage* app, StorageMessage* message) {
    // command can hold values up to 255, so it is bounded before it indexes the table.
    if(message->command > StorageCommandCommonShutdown) velk_crash("Invalid storage command");
    const StorageRequest* request = &storage_requests[message->command];
    const char* path = NULL;
    if(request->has_path) {
        const char* request_path;
        VelkThreadId thread_id;
        storage_message_path(message, &request_path, &thread_id);
        velk_check(request_path);
        // Copied because the alias is replaced in the string itself, and the caller's path is
        // const. path stays valid until the clearing below; what must last longer, like the path
        // in a registry entry, takes its own copy.
        velk_string_set_str(app->path_aliased, request_path);
        storage_process_alias(app, app->path_aliased, thread_id, request->create_folders);
        path = velk_string_get_cstr(app->path_aliased);
    }

    request->handler(app, message->data, message->return_data, path);

    velk_string_set_str(app->path_aliased, "");
    velk_string_set_str(app->path_storage, "");
    // Has to be the last step: the client's data and return_data lie on its stack and may be gone
    // once it wakes up.
    api_lock_unlock(message->lock);
}
