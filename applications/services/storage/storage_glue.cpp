// Storage state shared by the service and its backends: status texts, read-only flags, time
// stamps and the registry of open handles with its sharing rule.
#include <applications/services/storage/storage_i.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <hal/velk_hal_rtc.h>

#include <string.h>

// Identities of registry entries: never 0 and not reused, so a stale handle finds nothing.
static uint32_t storage_file_next_id = 0;

// Until the status becomes StorageStatusOK, storage_get_data refuses requests with FSE_NOT_READY,
// which keeps path requests away from the NULL fs_api.
void storage_data_init(StorageData* storage) {
    storage->fs_api = NULL;
    storage->data = NULL;
    storage->status = StorageStatusNotReady;
    storage->files = NULL;
    storage->read_only = false;
    storage_data_timestamp(storage);
}

const char* storage_data_status_text(StorageData* storage) {
    switch(storage->status) {
    case StorageStatusOK: return "ok";
    case StorageStatusNotReady: return "not ready";
    case StorageStatusNotMounted: return "not mounted";
    case StorageStatusNoFS: return "no filesystem";
    case StorageStatusNotAccessible: return "not accessible";
    case StorageStatusErrorInternal: return "internal";
    }
    // Reached by a value outside the enumeration; leaving out a default label lets a compiler warn
    // when a status is added without a text.
    return "unknown";
}

void storage_set_read_only(StorageData* storage, bool read_only) {
    // Just a flag: the request handlers test it and refuse the change.
    storage->read_only = read_only;
}

bool storage_is_read_only(StorageData* storage) {
    return storage->read_only;
}

void storage_data_timestamp(StorageData* storage) {
    // Whole seconds, so two changes within one second leave the same stamp.
    storage->timestamp = velk_hal_rtc_get_timestamp();
}

StorageFile* storage_get_file(const File* file, StorageData* storage) {
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        // Both must match. The pointer alone could belong to a new handle at a freed handle's
        // address, and the id alone could sit in a copy of the File.
        if(entry->id == file->file_id && entry->file == file) return entry;
    }
    return NULL;
}

bool storage_has_file(const File* file, StorageData* storage) {
    return storage_get_file(file, storage) != NULL;
}

StorageFile* storage_file_add(
    StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, VelkThreadId owner) {
    StorageFile* entry = (StorageFile*)velk_malloc(sizeof(StorageFile));
    // After 4294967295 the increment wraps to 0, the value of a closed handle, so counting goes on
    // at 1.
    if(++storage_file_next_id == 0) storage_file_next_id = 1;
    entry->id = storage_file_next_id;
    entry->file = file;
    entry->file_data = NULL;
    // The entry needs its own string, because the open handlers pass a path that lies in
    // app->path_aliased, which is cleared after the request.
    entry->path = velk_string_alloc_set_str(path);
    entry->access_mode = access_mode;
    entry->owner = owner;
    entry->next = storage->files;
    storage->files = entry;
    file->file_id = entry->id;
    return entry;
}

bool storage_file_remove(StorageData* storage, const File* file) {
    // link points at the pointer that leads to the entry, so unlinking the newest one
    // (storage->files) needs no special case. file_data is not freed here; releasing it is left to
    // the backend, whose close runs first.
    for(StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* entry = *link;
        if(entry->id == file->file_id && entry->file == file) {
            *link = entry->next;
            velk_string_free(entry->path);
            velk_free(entry);
            return true;
        }
    }
    return false;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* entry = storage_get_file(file, storage);
    velk_check(entry);
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* entry = storage_get_file(file, storage);
    velk_check(entry);
    return entry->file_data;
}

static bool storage_entry_conflicts(
    const StorageFile* entry, const char* path, FS_AccessMode access_mode, StorageData* storage) {
    // The volume compares names without regard to letter case, repeated separators or trailing
    // dots, so the registry does too: two spellings of one name are one file.
    bool same = storage->fs_api ? storage->fs_api->common.equivalent_path(velk_string_get_cstr(entry->path), path)
                                : velk_string_equal_str(entry->path, path);
    if(!same) return false;
    // Two handles share a name only when both just read. Mode 0, used for directories and removal,
    // differs from FSAM_READ and so conflicts with any handle on that name, a second directory
    // handle included.
    return !(entry->access_mode == FSAM_READ && access_mode == FSAM_READ);
}

bool storage_path_already_open(const char* path, FS_AccessMode access_mode, StorageData* storage) {
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        if(storage_entry_conflicts(entry, path, access_mode, storage)) return true;
    }
    return false;
}

bool storage_path_conflicts_owned_by(
    const char* path, FS_AccessMode access_mode, StorageData* storage, VelkThreadId thread) {
    bool any = false;
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        if(!storage_entry_conflicts(entry, path, access_mode, storage)) continue;
        // One handle of another thread is enough to make waiting worthwhile, since that thread can
        // still close it. With no conflict at all the answer is false too.
        if(entry->owner != thread) return false;
        any = true;
    }
    return any;
}

bool file_info_is_dir(const FileInfo* fileinfo) {
    return (fileinfo->flags & FILE_INFO_FLAG_DIR) != 0;
}

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    switch(error_id) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
    }
    return "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}
