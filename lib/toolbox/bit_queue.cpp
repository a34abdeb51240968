/*
 * Reads fields of up to 32 bits, most significant bit first, from a buffer the queue borrows and
 * does not copy.
 */
#include <lib/toolbox/bit_queue.h>

#include <core/check.h>

void bit_queue_init(BitQ* bit_queue, const uint8_t* buffer, size_t size_bits) {
    velk_check(bit_queue);
    velk_check(buffer || size_bits == 0);
    bit_queue->buffer = buffer;
    bit_queue->size_bits = size_bits;
    bit_queue->size_bytes = (size_bits + 7) / 8;
    bit_queue->byte_pos = 0;
    bit_queue->bit_pos = 0;
    bit_queue->bit_pos_total = 0;
}

// At the end of the queue the result holds only the bits that were left, right-aligned: with 12
// bits, a second read of 8 returns 4.
size_t bit_queue_read(BitQ* bit_queue, size_t width) {
    velk_check(bit_queue);
    velk_check(width <= 32);
    size_t result = 0;
    while(width > 0 && bit_queue->bit_pos_total < bit_queue->size_bits) {
        if(bit_queue->bit_pos == 8) {
            bit_queue->byte_pos++;
            bit_queue->bit_pos = 0;
        }
        size_t left_in_byte = 8 - bit_queue->bit_pos;
        size_t left_in_queue = bit_queue->size_bits - bit_queue->bit_pos_total;
        size_t n = left_in_byte < width ? left_in_byte : width;
        if(n > left_in_queue) n = left_in_queue;
        uint8_t byte = bit_queue->buffer[bit_queue->byte_pos];
        // Example: byte 0xB4 at bit_pos 3 with width 4 has 5 bits left, so it shifts by 1 and
        // yields binary 1010.
        size_t bits = (size_t)(byte >> (left_in_byte - n)) & ((1u << n) - 1u);
        result = (result << n) | bits;
        bit_queue->bit_pos += n;
        bit_queue->bit_pos_total += n;
        width -= n;
    }
    return result;
}

bool bit_queue_end(BitQ* bit_queue) {
    velk_check(bit_queue);
    return bit_queue->bit_pos_total >= bit_queue->size_bits;
}
