// Pull-style decompressing readers: a gzip member (zlib inflate) or an LZSS (heatshrink) stream,
// read from the owner through a callback.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef MORVANE_SSIZE_T_DEFINED
#define MORVANE_SSIZE_T_DEFINED
typedef ptrdiff_t ssize_t;
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

// Fills up to `size` bytes of compressed input: the count, 0 at the end of the input, negative
// on error.
typedef ssize_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Heatshrink needs a CompressConfigHeatshrink; gzip ignores `config`. NULL when the decoder
// cannot be set up (zlib initialisation, or heatshrink parameters the decoder refuses).
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context);

void compress_stream_decoder_free(CompressStreamDecoder* decoder);

// Decompressed bytes, or -1 on error. Gzip may return a short count at the end of the stream
// and 0 after it; heatshrink returns the full count or -1.
ssize_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size);

// Forward only, in decompressed bytes, by decoding and discarding.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);

// Back to the start of a stream; the owner rewinds its input source itself.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
