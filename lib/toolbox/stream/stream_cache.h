// A 1024-byte cache in front of a stream.
#pragma once

#include <lib/toolbox/stream/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CACHE_SIZE 1024

typedef struct {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size; // valid bytes in data
    size_t position; // current offset in data, <= data_size
} StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(StreamCache* cache);
size_t stream_cache_size(StreamCache* cache);
size_t stream_cache_pos(StreamCache* cache);
// Reads up to STREAM_CACHE_SIZE bytes from `stream`; returns the count.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes the valid bytes to `stream` and empties the cache; true if all were written.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the position by `offset`, clamped to the valid bytes; returns the distance moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);

#ifdef __cplusplus
}
#endif
