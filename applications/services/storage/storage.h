// The storage API: file and directory handles and path operations on the storages "/ext" and
// "/bkp" (with the aliases "/data" and "/assets"). Every call is a request to the storage thread;
// the caller sleeps until it has been served.
#pragma once

#include <core/base.h>
#include <core/pubsub.h>
#include <core/string.h>
#include <applications/services/storage/filesystem_api_defines.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

// Largest transfer of one read or write request; longer ones are split.
#define STORAGE_CHUNK_MAX 65535u

typedef struct Storage Storage;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

// A file or directory handle; owned by the caller.
typedef struct File {
    uint32_t file_id; // identity of the handle's registry entry while open
    FileType type;
    FS_Error error_id; // result of the last operation
    int32_t internal_error_id; // the backend's own result code of the last operation
    Storage* storage;
} File;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

// Handles
File* storage_file_alloc(Storage* storage);
// Closes an open handle first.
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);

// Files. After a failed open the handle still counts as open and must be closed or freed.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
// Absolute when from_start, else forward from the current position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);

// Directories
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// Next entry; false with FSE_NOT_EXIST at the end. fileinfo and name may be NULL.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

// Common operations
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
// True when both paths name the same object on the same mounted storage, by the volume's own name
// rules (letter case, repeated separators, trailing dots and spaces). With `check_subdir`, true
// also when `path2` lies below `path1`.
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
bool storage_simply_mkdir(Storage* storage, const char* path);
bool storage_simply_mkpath(Storage* storage, const char* path);
// A name (no directory, no extension) free in dirname: filename, or filename with a number.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, VelkString* nextfilename, uint8_t max_len);
// Syncs files open for writing and stops serving; returns when done.
void storage_common_shutdown(Storage* storage);

VelkPubSub* storage_get_pubsub(Storage* storage);
const char* storage_error_get_desc(FS_Error error_id);

#ifdef __cplusplus
}
#endif
