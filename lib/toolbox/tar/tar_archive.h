// Tar archives on the storage: plain, gzip- or heatshrink-wrapped, unpacked into a folder entry by
// entry with a filter callback.
#pragma once

#include <core/base.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;
typedef struct TarArchive TarArchive;

typedef enum : uint8_t {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

// Called for every entry before it is acted on; false skips it.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);

// May rewrite a regular file's name (relative to the archive) before it is joined to the
// destination; directory names are not converted.
typedef void (*TarArchiveNameConverter)(VelkString* name);

TarArchive* tar_archive_alloc(Storage* storage);

// Opens `path` in `mode`; the auto mode recognises the wrapper by the file's first bytes.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);

void tar_archive_free(TarArchive* archive);

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// Position in and size of the archive file (for compressed archives, of the compressed file).
// False for an archive opened for writing or not open.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);

// The name an entry is extracted under, relative to the destination: "." elements and repeated or
// trailing '/' dropped. False for names that would leave the destination (absolute, or with a ".."
// element); such entries are skipped.
bool tar_archive_relative_name(const char* name, VelkString* out);

// Extracts every directory and regular file below `destination`. Entries whose names would leave
// the destination (absolute, or with ".." elements) are skipped with a warning; links and other
// types are never created. True when the walk reached the end of the archive.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

#ifdef __cplusplus
}
#endif
