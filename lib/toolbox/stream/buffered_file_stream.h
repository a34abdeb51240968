// A file stream with a 1024-byte cache in front, for line-by-line reading and small writes.
#pragma once

#include <applications/services/storage/storage.h>
#include <lib/toolbox/stream/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes pending data (or gives back read-ahead) and closes the file; false if that failed.
bool buffered_file_stream_close(Stream* stream);
// Writes pending data to the file.
bool buffered_file_stream_sync(Stream* stream);

#ifdef __cplusplus
}
#endif
