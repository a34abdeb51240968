// The operation table of a storage backend. Every operation but equivalent_path gets the
// StorageData as context; paths are backend paths. File and directory operations report their
// outcome in the handle's error_id and internal_error_id.
#pragma once

#include <applications/services/storage/storage.h>

// Lets the storage service drive a volume through function tables without knowing the backend
// behind it. The mount code, for example, gets the path from storage.prefix and hands it to
// common.fs_info with the same StorageData as context. The pointers are const, so a table is
// filled at initialisation and cannot be changed afterwards.
typedef struct SDInfo SDInfo;

typedef struct {
    bool (*const open)(void* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*const close)(void* ctx, File* file);
    uint32_t (*const read)(void* ctx, File* file, void* buff, uint32_t bytes_to_read);
    uint32_t (*const write)(void* ctx, File* file, const void* buff, uint32_t bytes_to_write);
    bool (*const seek)(void* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*const tell)(void* ctx, File* file);
    bool (*const truncate)(void* ctx, File* file);
    uint64_t (*const size)(void* ctx, File* file);
    bool (*const sync)(void* ctx, File* file);
    bool (*const eof)(void* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*const open)(void* ctx, File* file, const char* path);
    bool (*const close)(void* ctx, File* file);
    bool (*const read)(void* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*const rewind)(void* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*const stat)(void* ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*const remove)(void* ctx, const char* path);
    FS_Error (*const mkdir)(void* ctx, const char* path);
    // The mount code passes NULL for free_space when it needs only the total, so a backend must
    // accept that.
    FS_Error (*const fs_info)(void* ctx, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    // Without a context, the answer can depend only on the two path strings and not on a volume's
    // state.
    bool (*const equivalent_path)(const char* path1, const char* path2);
} FS_Common_Api;

// Operations on a volume as a whole, which is why none takes a path.
typedef struct {
    FS_Error (*const mount)(void* ctx);
    FS_Error (*const unmount)(void* ctx);
    FS_Error (*const format)(void* ctx);
    FS_Error (*const info)(void* ctx, SDInfo* info);
    const char* (*const prefix)(void* ctx);
} FS_Storage_Api;

typedef struct {
    const FS_File_Api file;
    const FS_Dir_Api dir;
    const FS_Common_Api common;
    const FS_Storage_Api storage;
} FS_Api;
