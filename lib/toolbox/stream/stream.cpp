/*
 * Forwards the basic operations to the table of the concrete stream and builds line reading,
 * character search and copying on top of them. Line reading and searching fetch small blocks and
 * then seek back over the surplus, so they need a stream that can seek. Knowing only the table,
 * these helpers work alike on plain and buffered files. They start at the stream's current
 * position and move it, so calls on one stream affect each other.
 */
#include <lib/toolbox/stream/stream_i.h>

#include <core/check.h>
#include <core/memmgr.h>

#define STREAM_LINE_BLOCK 32
#define STREAM_SEARCH_BLOCK 32
#define STREAM_COPY_BLOCK 512

void stream_free(Stream* stream) {
    velk_check(stream);
    // The concrete stream frees the whole object, so the pointer must not be used afterwards.
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    velk_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    velk_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    velk_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    velk_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    velk_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    velk_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    velk_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    velk_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

bool stream_read_line(Stream* stream, VelkString* str_result) {
    velk_check(stream);
    velk_check(str_result);
    velk_string_reset(str_result);
    uint8_t buffer[STREAM_LINE_BLOCK];
    for(;;) {
        const size_t got = stream_read(stream, buffer, STREAM_LINE_BLOCK);
        if(got == 0) break;
        bool line_end = false;
        for(size_t i = 0; i < got; i++) {
            if(buffer[i] == '\r') continue;
            // With 32 bytes read and the '\n' at index 5, the seek moves back 26, to the byte
            // after the line.
            if(buffer[i] == '\n') {
                // Give back what was read beyond the line.
                stream_seek(stream, (int32_t)(i + 1) - (int32_t)got, StreamOffsetFromCurrent);
                velk_string_push_back(str_result, '\n');
                line_end = true;
                break;
            }
            velk_string_push_back(str_result, (char)buffer[i]);
        }
        if(line_end) break;
    }
    // An empty line still yields "\n" and so returns true; a last line without '\n' is returned
    // without one.
    return !velk_string_empty(str_result);
}

static bool stream_seek_to_char_forward(Stream* stream, char c) {
    // Steps over the current byte so that a repeated call finds the next match; at the end of the
    // stream this seek already fails.
    if(!stream_seek(stream, 1, StreamOffsetFromCurrent)) return false;
    uint8_t buffer[STREAM_SEARCH_BLOCK];
    for(;;) {
        const size_t got = stream_read(stream, buffer, STREAM_SEARCH_BLOCK);
        for(size_t i = 0; i < got; i++) {
            if(buffer[i] == (uint8_t)c) {
                // The read left the position behind the block: a match at index 4 of 32 moves it
                // back 28, onto the match.
                stream_seek(stream, (int32_t)i - (int32_t)got, StreamOffsetFromCurrent);
                return true;
            }
        }
        if(got < STREAM_SEARCH_BLOCK) return false;
    }
}

static bool stream_seek_to_char_backward(Stream* stream, char c, size_t start) {
    uint8_t buffer[STREAM_SEARCH_BLOCK];
    size_t position = start;
    while(position > 0) {
        // Blocks are taken from back to front and leave out start itself: from 70 they cover 38 to
        // 69, 6 to 37 and 0 to 5.
        const size_t length = position < STREAM_SEARCH_BLOCK ? position : STREAM_SEARCH_BLOCK;
        position -= length;
        velk_check(stream_seek(stream, (int32_t)position, StreamOffsetFromStart));
        const size_t got = stream_read(stream, buffer, length);
        // Scanning down from the block's end finds the closest match first. Testing before the
        // decrement lets the unsigned index stop after 0.
        for(size_t i = got; i-- > 0;) {
            if(buffer[i] == (uint8_t)c) {
                velk_check(stream_seek(stream, (int32_t)(position + i), StreamOffsetFromStart));
                return true;
            }
        }
        if(length < STREAM_SEARCH_BLOCK) break;
    }
    return false;
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    velk_check(stream);
    const size_t start = stream_tell(stream);
    bool found = false;
    if(direction == StreamDirectionForward) {
        found = stream_seek_to_char_forward(stream, c);
    } else if(direction == StreamDirectionBackward) {
        found = stream_seek_to_char_backward(stream, c, start);
    }
    // The searches move the position even when they find nothing, so it is put back here. An
    // unknown direction also counts as not found.
    if(!found) stream_seek(stream, (int32_t)start, StreamOffsetFromStart);
    return found;
}

size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    velk_check(stream_from);
    velk_check(stream_to);
    uint8_t* buffer = (uint8_t*)velk_malloc(STREAM_COPY_BLOCK);
    size_t copied = 0;
    while(copied < size) {
        // The last block is cut to what remains: 1100 bytes go as 512, 512 and 76.
        const size_t want = (size - copied) < STREAM_COPY_BLOCK ? (size - copied) : STREAM_COPY_BLOCK;
        const size_t got = stream_read(stream_from, buffer, want);
        if(got == 0) break;
        // Every byte the target took counts, a short last block's included: callers compare the
        // result with what they asked for.
        const size_t written = stream_write(stream_to, buffer, got);
        copied += written;
        if(written != got || got < want) break;
    }
    velk_free(buffer);
    return copied;
}
