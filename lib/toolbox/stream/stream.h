// Byte streams with a position, reached through a table of operations.
#pragma once

#include <core/base.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum : uint8_t {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the text to be inserted into `stream`.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream (truncates it at 0).
void stream_clean(Stream* stream);
// False when the target lies outside the stream (the position is then clamped to 0 or the end).
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the position by what the callback writes (may be NULL).
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

bool stream_rewind(Stream* stream);

// The next line, with its '\n' and without '\r' characters; false when nothing is left.
bool stream_read_line(Stream* stream, VelkString* str_result);

// Moves onto the next (forward) or previous (backward) `c`, never the one under the position.
// On failure the position is kept.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);

// Copies `size` bytes from position to position through a 512-byte buffer, stopping at the first
// short read or write; returns the bytes that reached the target.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);

#ifdef __cplusplus
}
#endif
