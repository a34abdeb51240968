// A stream over a storage file.
#pragma once

#include <applications/services/storage/storage.h>
#include <lib/toolbox/stream/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

// The new stream has no file open yet; open it before reading or writing, and release it with
// stream_free.
Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);

#ifdef __cplusplus
}
#endif
