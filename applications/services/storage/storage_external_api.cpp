// The client side of the storage API: each call becomes one request to the storage thread, which
// works on the caller's buffers in place while the caller waits.
#include <applications/services/storage/storage_i.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include <stdio.h>
#include <string.h>

// Turns blocking calls into messages. A call fills an SAData and an SAReturn on its own stack,
// storage_send queues pointers to them and sleeps until the storage thread unlocks it, and the
// answer is then read from the SAReturn or from the handle's error_id. Opens add a retry loop
// driven by close events, and long reads and writes become a series of chunks. The File is shared
// by both threads without a lock of its own, so a caller must leave it alone while a request on it
// is pending.
#define TAG "StorageApi"

#define STORAGE_OPEN_RETRY_FLAG 1u

// The message points at the caller's data and ret, so there is no timeout: returning early would
// leave the storage thread writing to a dead stack frame. The storage thread itself must not come
// through here, as it would wait for an answer that it has to give.
static void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    StorageMessage message = {api_lock_alloc_locked(), command, data, ret};
    velk_check(velk_message_queue_put(storage->message_queue, &message, VelkWaitForever) == VelkStatusOk);
    api_lock_wait_unlock_and_free(message.lock);
}

static Storage* storage_of(File* file) {
    velk_check(file);
    velk_check(file->storage);
    return file->storage;
}

// ---- Handles ------------------------------------------------------------------------------------

File* storage_file_alloc(Storage* storage) {
    velk_check(storage);
    File* file = (File*)velk_malloc(sizeof(File));
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->storage = storage;
    VELK_LOG_T(TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

void storage_file_free(File* file) {
    velk_check(file);
    // The registry entry made by an open keeps a pointer to this handle, and the shutdown sync
    // follows it, so the entry has to go before the memory does. A handle whose open failed counts
    // as open and takes the same way.
    if(storage_file_is_open(file)) {
        if(storage_file_is_dir(file)) storage_dir_close(file);
        else storage_file_close(file);
    }
    VELK_LOG_T(TAG, "File/Dir %p free", (void*)file);
    velk_free(file);
}

bool storage_file_is_open(File* file) {
    velk_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    velk_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    velk_check(file);
    return file->error_id;
}

// ---- Opening, with the wait for a conflicting handle ------------------------------------------

static void storage_file_close_callback(const void* message, void* context) {
    const StorageEvent* event = (const StorageEvent*)message;
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose)
        velk_event_flag_set((VelkEventFlag*)context, STORAGE_OPEN_RETRY_FLAG);
}

// `own_conflict` is set when the open failed only on handles the calling thread holds.
static bool storage_file_open_once(
    File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode, bool* own_conflict) {
    // Set before the request because the storage thread picks the file or directory backend by
    // this type when it closes the handle, also after a backend has failed to open it.
    file->type = FileTypeOpenFile;
    SAData data;
    data.fopen = {file, path, access_mode, open_mode, velk_thread_get_current_id(), false};
    SAReturn ret = {};
    storage_send(file->storage, StorageCommandFileOpen, &data, &ret);
    *own_conflict = data.fopen.conflict_held_by_caller;
    return ret.bool_value;
}

static bool storage_dir_open_once(File* file, const char* path, bool* own_conflict) {
    file->type = FileTypeOpenDir;
    SAData data;
    data.dopen = {file, path, velk_thread_get_current_id(), false};
    SAReturn ret = {};
    storage_send(file->storage, StorageCommandDirOpen, &data, &ret);
    *own_conflict = data.dopen.conflict_held_by_caller;
    return ret.bool_value;
}

// Retries while a conflicting handle is open, waking on every close on the storage. A conflict
// with the caller's own handles fails at once: they cannot be closed while the caller waits.
static bool storage_open_waiting(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
                                 bool dir) {
    VelkEventFlag* flag = velk_event_flag_alloc();
    // Subscribed before the first attempt: a close that falls between a refused attempt and the
    // wait then leaves the flag set, and the wait returns at once. Subscribing later could lose
    // that wake-up and sleep forever.
    VelkPubSubSubscription* subscription =
        velk_pubsub_subscribe(file->storage->pubsub, storage_file_close_callback, flag);
    bool result;
    for(;;) {
        bool own_conflict = false;
        result = dir ? storage_dir_open_once(file, path, &own_conflict)
                     : storage_file_open_once(file, path, access_mode, open_mode, &own_conflict);
        // Ends on success, on errors that waiting cannot cure, and on a conflict with the caller's
        // own handles. If threads A and B both hold the file for reading and A asks to write, A
        // waits; once B has closed, the next attempt finds just A's handle and fails with
        // FSE_ALREADY_OPEN.
        if(result || file->error_id != FSE_ALREADY_OPEN || own_conflict) break;
        velk_event_flag_wait(flag, STORAGE_OPEN_RETRY_FLAG, VelkFlagWaitAny, VelkWaitForever);
    }
    // The callback holds the flag pointer, so the subscription goes before the flag is freed.
    velk_pubsub_unsubscribe(file->storage->pubsub, subscription);
    velk_event_flag_free(flag);
    return result;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    storage_of(file);
    velk_check(path);
    bool own_conflict = false;
    // With FSOM_NONBLOCKING a conflict comes back at once as FSE_ALREADY_OPEN, whoever holds the
    // other handle.
    bool result = (open_mode & FSOM_NONBLOCKING)
                      ? storage_file_open_once(file, path, access_mode, open_mode, &own_conflict)
                      : storage_open_waiting(file, path, access_mode, open_mode, false);
    VELK_LOG_T(TAG, "File %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_dir_open(File* file, const char* path) {
    storage_of(file);
    velk_check(path);
    bool result = storage_open_waiting(file, path, (FS_AccessMode)0, (FS_OpenMode)0, true);
    VELK_LOG_T(TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

// ---- Handle operations --------------------------------------------------------------------------

static SAReturn storage_file_request(File* file, StorageCommand command) {
    SAData data;
    data.file = {file};
    SAReturn ret = {};
    storage_send(storage_of(file), command, &data, &ret);
    return ret;
}

bool storage_file_close(File* file) {
    // Read before the request, since the storage thread sets file_id to 0 on closing; the log line
    // needs the old value.
    uint32_t id = storage_of(file) ? file->file_id : 0;
    bool result = storage_file_request(file, StorageCommandFileClose).bool_value;
    VELK_LOG_T(TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)id);
    return result;
}

bool storage_dir_close(File* file) {
    uint32_t id = storage_of(file) ? file->file_id : 0;
    bool result = storage_file_request(file, StorageCommandDirClose).bool_value;
    VELK_LOG_T(TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)id);
    return result;
}

// A request carries its size and its answer in 16 bits, hence the chunks: 100000 bytes take one
// request for 65535 and one for 34465. The sum so far is returned after an error too, so error_id
// tells a failure from the end of the file. With to_read at 0 no request is sent and error_id
// keeps its old value.
size_t storage_file_read(File* file, void* buff, size_t to_read) {
    Storage* storage = storage_of(file);
    velk_check(buff);
    size_t total = 0;
    while(total < to_read) {
        uint16_t chunk = (uint16_t)(to_read - total > STORAGE_CHUNK_MAX ? STORAGE_CHUNK_MAX : to_read - total);
        SAData data;
        data.fread = {file, (uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        storage_send(storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

// Works in chunks like storage_file_read. Requests of other threads can be served between two
// chunks, so a write above 65535 bytes is not one indivisible step, and after a failure the chunks
// already written stay.
size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    Storage* storage = storage_of(file);
    velk_check(buff);
    size_t total = 0;
    while(total < to_write) {
        uint16_t chunk = (uint16_t)(to_write - total > STORAGE_CHUNK_MAX ? STORAGE_CHUNK_MAX : to_write - total);
        SAData data;
        data.fwrite = {file, (const uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        storage_send(storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    SAData data;
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    storage_send(storage_of(file), StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    // A handle without a registry entry gives 0 as well, which looks like the start of the file;
    // error_id is then FSE_INVALID_PARAMETER.
    return storage_file_request(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return storage_file_request(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return storage_file_request(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_eof(File* file) {
    return storage_file_request(file, StorageCommandFileEof).bool_value;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    SAData data;
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    storage_send(storage_of(file), StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

// ---- Common operations --------------------------------------------------------------------------

static FS_Error storage_path_request(Storage* storage, StorageCommand command, const char* path) {
    velk_check(storage);
    velk_check(path);
    SAData data;
    // The aliases depend on the calling application, and on the storage thread the current thread
    // is no longer the caller, so the id travels with the path.
    data.path = {path, velk_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, command, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    velk_check(storage);
    velk_check(path);
    SAData data;
    data.cstat = {path, fileinfo, velk_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonMkDir, path);
}

// False also covers a storage that is not ready, so it does not prove that the names differ.
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    velk_check(storage);
    velk_check(path1);
    velk_check(path2);
    SAData data;
    data.cequivpath = {path1, path2, check_subdir, velk_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // A directory of that name gives false, and so does an error such as a storage that is not
    // ready.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    velk_check(path);
    // One request settles it when the parent exists or the directory is already there; the walk
    // below is for missing parents.
    if(storage_simply_mkdir(storage, path)) return true;
    VelkString* prefix = velk_string_alloc();
    bool result = true;
    size_t length = strlen(path);
    // Starting at 1 steps over the leading separator, which would give an empty first prefix. For
    // "/ext/a/b" the prefixes are "/ext" (end 4), "/ext/a" (end 6) and "/ext/a/b" (end 8, the
    // length, which ends the loop). On a failure the directories made so far stay.
    size_t index = 1;
    for(;;) {
        const char* slash = index < length ? strchr(path + index, '/') : NULL;
        size_t end = slash ? (size_t)(slash - path) : length;
        velk_string_set_strn(prefix, path, end);
        if(!storage_simply_mkdir(storage, velk_string_get_cstr(prefix))) {
            result = false;
            break;
        }
        if(end >= length) break;
        index = end + 1;
    }
    velk_string_free(prefix);
    return result;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, VelkString* nextfilename, uint8_t max_len) {
    velk_check(dirname);
    velk_check(filename);
    velk_check(fileextension);
    velk_check(nextfilename);
    VelkString* candidate = velk_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t counter = 0;
    // Counts up while stat finds the candidate; an error other than a missing name ends the search
    // as well. With "log.txt" and "log1.txt" present, counter stops at 2 and the result is "log2".
    while(storage_common_stat(storage, velk_string_get_cstr(candidate), NULL) == FSE_OK) {
        counter++;
        velk_string_printf(candidate, "%s/%s%d%s", dirname, filename, (int)counter, fileextension);
    }
    if(counter > 0 && strlen(filename) < max_len) velk_string_printf(nextfilename, "%s%d", filename, (int)counter);
    else velk_string_set_str(nextfilename, filename);
    velk_string_free(candidate);
}

void storage_common_shutdown(Storage* storage) {
    velk_check(storage);
    SAData data = {};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonShutdown, &data, &ret);
}

VelkPubSub* storage_get_pubsub(Storage* storage) {
    velk_check(storage);
    return storage->pubsub;
}
