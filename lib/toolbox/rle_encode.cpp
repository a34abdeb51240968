/*
 * Expands packed bytes in a single pass, checking each packet against the room left in both
 * buffers before copying it.
 */
#include <lib/toolbox/rle_encode.h>

#include <core/check.h>
#include <string.h>

bool rle_decompress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len) {
    velk_check(src || src_len == 0);
    velk_check(dest || dest_len == 0);
    velk_check(result_len);
    velk_check(blk_size > 0);

    size_t in = 0;
    size_t out = 0;
    while(in < src_len) {
        const uint8_t opcode = src[in++];
        const size_t count = opcode & 0x7F;
        // With blk_size 2, opcode 0x83 copies 6 literal bytes, while 0x03 reads 2 bytes and writes
        // them three times.
        const size_t produced = count * blk_size;
        // Comparing with the room left cannot wrap, since out never exceeds dest_len.
        if(produced > dest_len - out) return false;

        if(opcode & 0x80) {
            if(produced > src_len - in) return false;
            memcpy(&dest[out], &src[in], produced);
            in += produced;
        } else {
            if(blk_size > src_len - in) return false;
            for(size_t i = 0; i < count; i++) {
                memcpy(&dest[out + i * blk_size], &src[in], blk_size);
            }
            in += blk_size;
        }
        out += produced;
    }
    *result_len = out;
    return true;
}
