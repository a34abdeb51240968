/*
 * Puts one cache in front of a file stream; it holds either read-ahead or unwritten bytes, and
 * sync_pending tells which. Reads use up the cache before refilling it, and writes gather in it
 * until it is full. Changing from one role to the other first settles the file position: unread
 * steps back over unused read-ahead, flush writes the bytes out. Open, close and sync check that
 * the stream has this file's table, while the remaining operations are reached through that table.
 */
#include <lib/toolbox/stream/buffered_file_stream.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <lib/toolbox/stream/file_stream.h>
#include <lib/toolbox/stream/stream_cache.h>
#include <lib/toolbox/stream/stream_i.h>

// The logical position is the file position plus the cache position, less the cache's size
// when it holds read-ahead data (the file is past it); with writes pending the file is still at
// the cache start.
typedef struct {
    // Must stay the first member, because the functions cast between Stream* and
    // BufferedFileStream*.
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    // When true, the cached bytes start at the file position; when false, they end there.
    bool sync_pending;
} BufferedFileStream;

static void buffered_file_stream_free(Stream* stream_base);
static bool buffered_file_stream_eof(Stream* stream_base);
static void buffered_file_stream_clean(Stream* stream_base);
static bool buffered_file_stream_seek(Stream* stream_base, int32_t offset, StreamOffset offset_type);
static size_t buffered_file_stream_tell(Stream* stream_base);
static size_t buffered_file_stream_size(Stream* stream_base);
static size_t buffered_file_stream_write(Stream* stream_base, const uint8_t* data, size_t size);
static size_t buffered_file_stream_read(Stream* stream_base, uint8_t* data, size_t size);
static bool buffered_file_stream_delete_and_insert(
    Stream* stream_base, size_t delete_size, StreamWriteCB write_callback, const void* context);

const StreamVTable buffered_file_stream_vtable = {
    buffered_file_stream_free,
    buffered_file_stream_eof,
    buffered_file_stream_clean,
    buffered_file_stream_seek,
    buffered_file_stream_tell,
    buffered_file_stream_size,
    buffered_file_stream_write,
    buffered_file_stream_read,
    buffered_file_stream_delete_and_insert,
};

static BufferedFileStream* buffered_file_stream_cast(Stream* stream) {
    velk_check(stream);
    velk_check(stream->vtable == &buffered_file_stream_vtable);
    return (BufferedFileStream*)stream;
}

// Gives back read-ahead data: the file moves back to the logical position.
static bool buffered_file_stream_unread(BufferedFileStream* stream) {
    bool ok = true;
    const size_t size = stream_cache_size(stream->cache);
    const size_t position = stream_cache_pos(stream->cache);
    // After a fill of 1024 bytes with 100 consumed, the file is 924 bytes too far on and moves
    // back by that much. An empty or fully read cache needs no move.
    if(size > 0 && position < size) {
        ok = stream_seek(stream->file_stream, -(int32_t)(size - position), StreamOffsetFromCurrent);
    }
    stream_cache_drop(stream->cache);
    return ok;
}

// Writes pending data; the file ends up at the logical position.
static bool buffered_file_stream_flush(BufferedFileStream* stream) {
    // Taken before the flush, which empties the cache. A seek back into pending bytes leaves the
    // position below the size: with 50 bytes cached and position 20, all 50 are written and the
    // file then steps back 30.
    const size_t back = stream_cache_size(stream->cache) - stream_cache_pos(stream->cache);
    bool ok = stream_cache_flush(stream->cache, stream->file_stream);
    if(ok && back > 0) ok = stream_seek(stream->file_stream, -(int32_t)back, StreamOffsetFromCurrent);
    stream->sync_pending = false;
    return ok;
}

Stream* buffered_file_stream_alloc(Storage* storage) {
    BufferedFileStream* stream = (BufferedFileStream*)velk_malloc(sizeof(BufferedFileStream));
    stream->stream_base.vtable = &buffered_file_stream_vtable;
    stream->file_stream = file_stream_alloc(storage);
    stream->cache = stream_cache_alloc();
    stream->sync_pending = false;
    return (Stream*)stream;
}

bool buffered_file_stream_open(Stream* _stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* stream = buffered_file_stream_cast(_stream);
    // Cached bytes of an earlier file are discarded here, not written; close or sync has to come
    // first to keep them.
    stream_cache_drop(stream->cache);
    stream->sync_pending = false;
    return file_stream_open(stream->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* _stream) {
    BufferedFileStream* stream = buffered_file_stream_cast(_stream);
    const bool ok = stream->sync_pending ? buffered_file_stream_flush(stream) : buffered_file_stream_unread(stream);
    const bool closed = file_stream_close(stream->file_stream);
    return ok && closed;
}

bool buffered_file_stream_sync(Stream* _stream) {
    BufferedFileStream* stream = buffered_file_stream_cast(_stream);
    return stream->sync_pending ? buffered_file_stream_flush(stream) : true;
}

static void buffered_file_stream_free(Stream* stream_base) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    if(stream->sync_pending) buffered_file_stream_flush(stream);
    stream_free(stream->file_stream);
    stream_cache_free(stream->cache);
    velk_free(stream);
}

static size_t buffered_file_stream_tell(Stream* stream_base) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    size_t position = stream_tell(stream->file_stream) + stream_cache_pos(stream->cache);
    // After a fill the file may be at 1024 with cache position 10: 1024 + 10 - 1024 = 10. With
    // writes pending, a file at 200 and cache position 30 give 230.
    if(!stream->sync_pending) position -= stream_cache_size(stream->cache);
    return position;
}

static size_t buffered_file_stream_size(Stream* stream_base) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    size_t size = stream_size(stream->file_stream);
    if(stream->sync_pending) {
        // Pending bytes may overwrite old content or run past its end: in a 100-byte file at 90,
        // 30 cached bytes make the size 120, while 5 leave it at 100.
        const size_t end = stream_tell(stream->file_stream) + stream_cache_size(stream->cache);
        if(end > size) size = end;
    }
    return size;
}

static bool buffered_file_stream_eof(Stream* stream_base) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    // With writes pending the file does not know the end yet: compare with the logical size.
    if(stream->sync_pending) return buffered_file_stream_tell(&stream->stream_base) >= buffered_file_stream_size(&stream->stream_base);
    // The file can be at its end while read-ahead is still unused, so the cache must be used up
    // too.
    return stream_eof(stream->file_stream) && stream_cache_at_end(stream->cache);
}

static size_t buffered_file_stream_read(Stream* stream_base, uint8_t* data, size_t size) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    size_t total = 0;
    for(;;) {
        total += stream_cache_read(stream->cache, data + total, size - total);
        if(total == size) break;
        // Pending bytes must reach the file before the fill overwrites the cache. The cache is
        // used up here, so the flush leaves the file right behind them, where reading goes on.
        if(stream->sync_pending && !buffered_file_stream_flush(stream)) break;
        if(stream_cache_fill(stream->cache, stream->file_stream) == 0) break;
    }
    return total;
}

static size_t buffered_file_stream_write(Stream* stream_base, const uint8_t* data, size_t size) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    // Read-ahead has to be given back first, or the new bytes would land after it instead of at
    // the logical position.
    if(!stream->sync_pending && !buffered_file_stream_unread(stream)) return 0;
    size_t total = 0;
    for(;;) {
        // Set on every round, since the flush at the bottom of the loop clears it and more data
        // then enters the cache.
        stream->sync_pending = true;
        total += stream_cache_write(stream->cache, data + total, size - total);
        if(total == size) break;
        if(!buffered_file_stream_flush(stream)) break;
    }
    return total;
}

static bool buffered_file_stream_seek(Stream* stream_base, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    int64_t target = 0;
    if(offset_type == StreamOffsetFromCurrent) {
        // A move inside the cached bytes needs no file access. Otherwise the cache moves as far as
        // it can and the rest is added to the logical position, which must be computed before the
        // cache is emptied: with 10 bytes ahead, an offset of 25 moves 10 and leaves 15.
        const int32_t moved = stream_cache_seek(stream->cache, offset);
        if(moved == offset) return true;
        target = (int64_t)buffered_file_stream_tell(&stream->stream_base) + (offset - moved);
    }
    if(stream->sync_pending) {
        if(!buffered_file_stream_flush(stream)) return false;
    } else {
        // Read-ahead can go without moving the file back, because the seeks below do not start
        // from the current file position.
        stream_cache_drop(stream->cache);
    }
    if(offset_type != StreamOffsetFromCurrent) return stream_seek(stream->file_stream, offset, offset_type);
    if(target < 0) {
        stream_seek(stream->file_stream, 0, StreamOffsetFromStart);
        return false;
    }
    return stream_seek(stream->file_stream, (int32_t)target, StreamOffsetFromStart);
}

static void buffered_file_stream_clean(Stream* stream_base) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    stream->sync_pending = false;
    stream_cache_drop(stream->cache);
    stream_clean(stream->file_stream);
}

static bool buffered_file_stream_delete_and_insert(
    Stream* stream_base, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    BufferedFileStream* stream = (BufferedFileStream*)stream_base;
    // The file stream edits at its own position, so that must equal the logical one, with the
    // cache empty, before it takes over.
    const bool ok = stream->sync_pending ? buffered_file_stream_flush(stream) : buffered_file_stream_unread(stream);
    if(!ok) return false;
    return stream_delete_and_insert(stream->file_stream, delete_size, write_callback, context);
}
