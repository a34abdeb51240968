// Test double of the storage API for the toolbox tests: the declarations clients use, served by
// fake_storage.cpp over a host folder. Put first on the include path of test builds only.
#pragma once
#include <core/base.h>
#include <core/string.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct Storage Storage;
typedef struct File File;
typedef enum : uint8_t { FSE_OK = 0, FSE_NOT_READY, FSE_EXIST, FSE_NOT_EXIST, FSE_INVALID_PARAMETER, FSE_DENIED, FSE_INVALID_NAME, FSE_INTERNAL, FSE_NOT_IMPLEMENTED, FSE_ALREADY_OPEN } FS_Error;
typedef enum : uint8_t { FSAM_READ = 1, FSAM_WRITE = 2, FSAM_READ_WRITE = 3 } FS_AccessMode;
typedef enum : uint8_t { FSOM_OPEN_EXISTING = 1, FSOM_OPEN_ALWAYS = 2, FSOM_OPEN_APPEND = 4, FSOM_CREATE_NEW = 8, FSOM_CREATE_ALWAYS = 16, FSOM_NONBLOCKING = 32 } FS_OpenMode;
typedef struct { uint8_t flags; uint64_t size; } FileInfo;
File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);
bool storage_file_truncate(File* file);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
bool storage_simply_mkpath(Storage* storage, const char* path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension, VelkString* nextfilename, uint8_t max_len);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

// Knobs and records of the fake.
struct FakeStorageState {
    std::string root; // host folder that holds "ext" and "bkp"
    int fail_mkpath = 0; // the next n storage_simply_mkpath calls fail
    int fail_open_write = 0; // the next n opens for writing fail with FSE_DENIED
    long write_limit = -1; // bytes that writes may still store in total, -1 unlimited
    long read_fail_after = -1; // bytes reads may still deliver before failing, -1 unlimited
    int open_handles = 0;
};

extern FakeStorageState fake_storage;
Storage* fake_storage_get(void);
// "/ext/a" -> root/ext/a
std::string fake_storage_host_path(const char* path);
#endif
