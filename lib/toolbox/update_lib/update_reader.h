// Read-only byte sources for the update package parsers: a small interface that a storage file
// or a memory buffer implements, so that the parsers work the same on the device and in tools.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // Up to `size` bytes at the current position; fewer at the end of the data or on an error.
    size_t (*read)(void* context, void* buffer, size_t size);
    // Absolute position; false when it cannot be reached.
    bool (*seek)(void* context, uint64_t offset);
    uint64_t (*tell)(void* context);
    uint64_t (*size)(void* context);
    void* context;
} UpdateReader;

// A file system as the update loaders see it: open by path (read-only, must exist), then read the
// open file through `reader`. One file is open at a time.
typedef struct {
    bool (*open)(void* context, const char* path);
    void (*close)(void* context);
    bool (*is_open)(void* context);
    // True when the last operation on the file failed; `error_text` describes it.
    bool (*failed)(void* context);
    const char* (*error_text)(void* context);
    UpdateReader reader;
    void* context;
} UpdateFileSource;

typedef struct {
    const uint8_t* data;
    size_t size;
    size_t position;
} UpdateMemoryReader;

// A reader over `size` bytes at `data`; `state` keeps the position and must outlive the reader.
void update_reader_init_memory(UpdateReader* reader, UpdateMemoryReader* state, const void* data, size_t size);

size_t update_reader_read(const UpdateReader* reader, void* buffer, size_t size);
bool update_reader_seek(const UpdateReader* reader, uint64_t offset);
uint64_t update_reader_tell(const UpdateReader* reader);
uint64_t update_reader_size(const UpdateReader* reader);

// Progress of a checksum or page walk, in percent.
typedef void (*UpdateReaderProgressCb)(uint8_t progress, void* context);

// CRC-32 of the whole source, read from its start in 512-byte blocks; the callback (may be NULL)
// is called after every full block with the percentage read so far. A read that stops early
// leaves the CRC of what was read.
uint32_t update_reader_crc32(const UpdateReader* reader, UpdateReaderProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
