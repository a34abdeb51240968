// Run-length decoding of packed image data.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Packets of an opcode byte (count = opcode & 0x7F) and data: bit 7 set, count blocks of
// `blk_size` literal bytes follow; clear, one block follows that is written count times.
// False when the output would exceed `dest_len` or a packet runs past the end of `src`.
bool rle_decompress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len);

#ifdef __cplusplus
}
#endif
