// LZSS stream decoder (heatshrink bitstream).
//
// The stream is a sequence of bit-packed items, most significant bit first: a tag bit 1 and an
// 8-bit literal byte, or a tag bit 0, a back-reference index of `window_sz2` bits and a count
// of `lookahead_sz2` bits. Index i copies from i + 1 bytes behind the output, count c copies
// c + 1 bytes (the copy may overlap its own output). Padding bits at the end are zero.
//
// Input is fed with sink into the decoder's own buffer and output taken with poll; finish tells
// whether anything is left.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LZSS_MIN_WINDOW_BITS 4
#define LZSS_MAX_WINDOW_BITS 15
#define LZSS_MIN_LOOKAHEAD_BITS 3

typedef struct LzssDecoder LzssDecoder;

typedef enum {
    LzssSinkResultOk = 0, // some bytes were taken
    LzssSinkResultFull = 1, // the input buffer is full: poll first
    LzssSinkResultErrorNull = -1,
} LzssSinkResult;

typedef enum {
    LzssPollResultEmpty = 0, // all buffered input is decoded
    LzssPollResultMore = 1, // the output buffer is full and more output is ready
    LzssPollResultErrorNull = -1,
    LzssPollResultErrorUnknown = -2,
} LzssPollResult;

typedef enum {
    LzssFinishResultDone = 0, // nothing left but padding
    LzssFinishResultMore = 1, // input or output is still pending: poll
    LzssFinishResultErrorNull = -1,
} LzssFinishResult;

// True for window 4..15 bits, lookahead 3..window-1 bits and a non-empty input buffer.
bool lzss_decoder_params_valid(size_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);

// NULL when the parameters are not valid.
LzssDecoder* lzss_decoder_alloc(size_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void lzss_decoder_free(LzssDecoder* decoder);

// Back to the start of a new stream with the same parameters.
void lzss_decoder_reset(LzssDecoder* decoder);

LzssSinkResult lzss_decoder_sink(LzssDecoder* decoder, const uint8_t* in, size_t size, size_t* input_size);
LzssPollResult lzss_decoder_poll(LzssDecoder* decoder, uint8_t* out, size_t out_size, size_t* output_size);
LzssFinishResult lzss_decoder_finish(LzssDecoder* decoder);

#ifdef __cplusplus
}
#endif
