/*
 * Keeps a block of bytes with one position shared by reading and writing; the caller has to know
 * whether the bytes were read ahead or still need writing. Fill and flush exchange the block with
 * a stream, while read, write and seek touch memory only. Written bytes therefore reach a stream
 * only through flush, and drop discards them.
 */
#include <lib/toolbox/stream/stream_cache.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <string.h>

static void stream_cache_check(StreamCache* cache) {
    velk_check(cache);
    velk_check(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
}

StreamCache* stream_cache_alloc(void) {
    return (StreamCache*)velk_malloc(sizeof(StreamCache));
}

void stream_cache_free(StreamCache* cache) {
    velk_check(cache);
    velk_free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    velk_check(cache);
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->data_size;
}

size_t stream_cache_pos(StreamCache* cache) {
    stream_cache_check(cache);
    return cache->position;
}

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    velk_check(cache);
    // Replaces whatever was cached, so the caller has to flush pending bytes first.
    cache->data_size = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->position = 0;
    return cache->data_size;
}

bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    stream_cache_check(cache);
    const size_t size = cache->data_size;
    // Writes from the start of the block, whatever the position is; an empty cache counts as
    // success without touching the stream.
    const size_t written = size ? stream_write(stream, cache->data, size) : 0;
    stream_cache_drop(cache);
    return written == size;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    stream_cache_check(cache);
    size_t n = cache->data_size - cache->position;
    if(n > size) n = size;
    memcpy(data, cache->data + cache->position, n);
    cache->position += n;
    return n;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    stream_cache_check(cache);
    size_t n = STREAM_CACHE_SIZE - cache->position;
    if(n > size) n = size;
    memcpy(cache->data + cache->position, data, n);
    cache->position += n;
    // The size grows only when a write passes the old end: with 10 valid bytes, 4 written at 8
    // give 12, at 2 still 10.
    if(cache->position > cache->data_size) cache->data_size = cache->position;
    return n;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    stream_cache_check(cache);
    int64_t target = (int64_t)cache->position + offset;
    if(target < 0) target = 0;
    if(target > (int64_t)cache->data_size) target = (int64_t)cache->data_size;
    // With 100 valid bytes and position 90, an offset of 20 is cut to 10; the caller deals with
    // the other 10.
    const int32_t moved = (int32_t)(target - (int64_t)cache->position);
    cache->position = (size_t)target;
    return moved;
}
