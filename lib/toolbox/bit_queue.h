// Bit reader over a byte buffer, most significant bit first.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const uint8_t* buffer;
    size_t size_bytes;
    size_t size_bits;
    size_t byte_pos;
    size_t bit_pos; // bits used of the current byte, 0..8
    size_t bit_pos_total;
} BitQ;

void bit_queue_init(BitQ* bit_queue, const uint8_t* buffer, size_t size_bits);

// Reads up to `width` (<= 32) bits; at the end of the queue the result holds only the bits read.
size_t bit_queue_read(BitQ* bit_queue, size_t width);

bool bit_queue_end(BitQ* bit_queue);

#ifdef __cplusplus
}
#endif
