/*
 * Decodes a bit-packed LZSS stream in pieces of whatever size the caller has. lzss_decoder_sink
 * copies bytes into an internal buffer, and lzss_decoder_poll runs a state machine that takes bits
 * from it and writes bytes both to the caller's buffer and to a circular window that
 * back-references read from. Everything needed to resume lives in the decoder, so poll can stop in
 * the middle of an item. Callers alternate sink and poll until poll reports Empty, and ask
 * lzss_decoder_finish once the input has ended.
 */
#include <lib/lzss/lzss_decoder.h>

#include <core/memmgr.h>
#include <string.h>

// The next thing expected from the stream. Tag leads to Literal or to Index, Count and Yield, and
// both paths return to Tag.
typedef enum {
    LzssDecoderStateTag,
    LzssDecoderStateLiteral,
    LzssDecoderStateIndex,
    LzssDecoderStateCount,
    LzssDecoderStateYield,
} LzssDecoderState;

struct LzssDecoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    LzssDecoderState state;

    uint8_t* input;
    size_t input_capacity;
    size_t input_size;
    size_t input_index;

    // Bits taken from the input but not yet used, right-aligned.
    uint32_t bit_buffer;
    uint8_t bit_count;

    // With at most 15 window bits the index stays below 32768, and lookahead is at most 14 bits,
    // so a count is at most 16384. Both fit 16 bits.
    uint16_t backref_index; // distance - 1
    uint16_t backref_left; // bytes still to copy

    uint8_t* window; // the last 2^window_sz2 bytes of output
    size_t window_mask;
    size_t window_head;
};

bool lzss_decoder_params_valid(size_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    return input_buffer_size > 0 && window_sz2 >= LZSS_MIN_WINDOW_BITS &&
           window_sz2 <= LZSS_MAX_WINDOW_BITS && lookahead_sz2 >= LZSS_MIN_LOOKAHEAD_BITS &&
           lookahead_sz2 < window_sz2;
}

LzssDecoder* lzss_decoder_alloc(size_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(!lzss_decoder_params_valid(input_buffer_size, window_sz2, lookahead_sz2)) return NULL;
    LzssDecoder* decoder = (LzssDecoder*)velk_malloc(sizeof(LzssDecoder));
    decoder->window_sz2 = window_sz2;
    decoder->lookahead_sz2 = lookahead_sz2;
    decoder->input_capacity = input_buffer_size;
    decoder->input = (uint8_t*)velk_malloc(input_buffer_size);
    // The window size is a power of two, so masking replaces a modulo: window_sz2 8 gives mask 255
    // and a 256-byte window.
    decoder->window_mask = ((size_t)1 << window_sz2) - 1;
    decoder->window = (uint8_t*)velk_malloc(decoder->window_mask + 1);
    // Reset clears the window, so the buffer and its mask must be set before this call.
    lzss_decoder_reset(decoder);
    return decoder;
}

void lzss_decoder_free(LzssDecoder* decoder) {
    if(!decoder) return;
    velk_free(decoder->window);
    velk_free(decoder->input);
    velk_free(decoder);
}

void lzss_decoder_reset(LzssDecoder* decoder) {
    if(!decoder) return;
    decoder->state = LzssDecoderStateTag;
    decoder->input_size = 0;
    decoder->input_index = 0;
    decoder->bit_buffer = 0;
    decoder->bit_count = 0;
    decoder->backref_index = 0;
    decoder->backref_left = 0;
    decoder->window_head = 0;
    // References before the first byte read zeros.
    memset(decoder->window, 0, decoder->window_mask + 1);
}

// Takes as much as fits and reports the amount in `input_size`; the caller must offer the
// remainder again later. On Full nothing is copied and `input_size` is not written.
LzssSinkResult lzss_decoder_sink(LzssDecoder* decoder, const uint8_t* in, size_t size, size_t* input_size) {
    if(!decoder || !in || !input_size) return LzssSinkResultErrorNull;
    if(decoder->input_index > 0) {
        // Move the unread rest to the front to make room.
        size_t rest = decoder->input_size - decoder->input_index;
        memmove(decoder->input, decoder->input + decoder->input_index, rest);
        decoder->input_size = rest;
        decoder->input_index = 0;
    }
    size_t room = decoder->input_capacity - decoder->input_size;
    if(room == 0) return LzssSinkResultFull;
    size_t n = size < room ? size : room;
    memcpy(decoder->input + decoder->input_size, in, n);
    decoder->input_size += n;
    *input_size = n;
    return LzssSinkResultOk;
}

// Takes `count` (<= 15) bits, or returns -1 and keeps what it has when the input runs dry.
static int32_t lzss_decoder_get_bits(LzssDecoder* decoder, uint8_t count) {
    while(decoder->bit_count < count) {
        // Bytes already moved into bit_buffer stay there and the state is unchanged, so the same
        // request succeeds once more input arrives.
        if(decoder->input_index >= decoder->input_size) return -1;
        decoder->bit_buffer = (decoder->bit_buffer << 8) | decoder->input[decoder->input_index++];
        decoder->bit_count += 8;
    }
    // Example: 7 bits held and 11 wanted loads one byte for 15, returns the upper 11 and leaves 4.
    // Fewer than `count` bits are held before the last load, so at most 7 remain after a
    // successful call.
    decoder->bit_count -= count;
    int32_t value = (int32_t)((decoder->bit_buffer >> decoder->bit_count) & ((1u << count) - 1u));
    decoder->bit_buffer &= (1u << decoder->bit_count) - 1u;
    return value;
}

static void lzss_decoder_emit(LzssDecoder* decoder, uint8_t byte, uint8_t* out, size_t* produced) {
    out[(*produced)++] = byte;
    decoder->window[decoder->window_head] = byte;
    decoder->window_head = (decoder->window_head + 1) & decoder->window_mask;
}

// Runs until the input is dry or the output is full. The bytes written are reported in both cases,
// so the caller must use them on Empty as well as on More.
LzssPollResult lzss_decoder_poll(LzssDecoder* decoder, uint8_t* out, size_t out_size, size_t* output_size) {
    if(!decoder || !out || !output_size) return LzssPollResultErrorNull;
    size_t produced = 0;
    *output_size = 0;

    for(;;) {
        switch(decoder->state) {
        case LzssDecoderStateTag: {
            int32_t bit = lzss_decoder_get_bits(decoder, 1);
            if(bit < 0) {
                *output_size = produced;
                return LzssPollResultEmpty;
            }
            decoder->state = bit ? LzssDecoderStateLiteral : LzssDecoderStateIndex;
            break;
        }
        case LzssDecoderStateLiteral: {
            // Room is checked before the bits are taken; otherwise a full output buffer would lose
            // the literal.
            if(produced == out_size) {
                *output_size = produced;
                return LzssPollResultMore;
            }
            int32_t byte = lzss_decoder_get_bits(decoder, 8);
            if(byte < 0) {
                *output_size = produced;
                return LzssPollResultEmpty;
            }
            lzss_decoder_emit(decoder, (uint8_t)byte, out, &produced);
            decoder->state = LzssDecoderStateTag;
            break;
        }
        case LzssDecoderStateIndex: {
            int32_t index = lzss_decoder_get_bits(decoder, decoder->window_sz2);
            if(index < 0) {
                *output_size = produced;
                return LzssPollResultEmpty;
            }
            decoder->backref_index = (uint16_t)index;
            decoder->state = LzssDecoderStateCount;
            break;
        }
        case LzssDecoderStateCount: {
            int32_t count = lzss_decoder_get_bits(decoder, decoder->lookahead_sz2);
            if(count < 0) {
                *output_size = produced;
                return LzssPollResultEmpty;
            }
            decoder->backref_left = (uint16_t)(count + 1);
            decoder->state = LzssDecoderStateYield;
            break;
        }
        case LzssDecoderStateYield: {
            while(decoder->backref_left > 0) {
                if(produced == out_size) {
                    *output_size = produced;
                    return LzssPollResultMore;
                }
                // Recomputed for each byte because the head moves, which keeps the distance
                // constant and lets a copy read bytes it has just written. The unsigned
                // subtraction may wrap, and the mask corrects it: in a 16-byte window, head 2 and
                // index 4 give -3, which is slot 13.
                size_t from = (decoder->window_head - (size_t)decoder->backref_index - 1) & decoder->window_mask;
                lzss_decoder_emit(decoder, decoder->window[from], out, &produced);
                decoder->backref_left--;
            }
            decoder->state = LzssDecoderStateTag;
            break;
        }
        default:
            return LzssPollResultErrorUnknown;
        }
    }
}

// Only inspects the state, so poll must have drained the input first. Zero padding reads as a tag
// 0 with the start of an index. It cannot complete a back-reference, since the shortest takes 1 +
// 4 + 3 = 8 bits and padding is at most 7.
LzssFinishResult lzss_decoder_finish(LzssDecoder* decoder) {
    if(!decoder) return LzssFinishResultErrorNull;
    if(decoder->state == LzssDecoderStateYield && decoder->backref_left > 0) return LzssFinishResultMore;
    if(decoder->state == LzssDecoderStateLiteral && decoder->bit_count >= 8) return LzssFinishResultMore;
    // Left-over bits of the last byte are padding.
    if(decoder->input_index < decoder->input_size) return LzssFinishResultMore;
    return LzssFinishResultDone;
}
