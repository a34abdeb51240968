/*
 * Turns frames of blue, green and red bytes into the bit stream the LED driver chips clock in, and
 * builds the tables for it. Brightness shapes the gamma table, each gamma value becomes a ready
 * four-byte word, and the index table sets the order in which pixels go out. Nothing is kept
 * between calls, so a brightness change means rebuilding the gamma table, then the word table,
 * then encoding the whole frame.
 */
#include <applications/services/front_display/led_driver.h>

#include <math.h>
#include <string.h>

#define GAMMA_MIN 2.5f
#define GAMMA_MAX 2.8f

void front_display_gamma_lut_generate(uint16_t lut[256], uint8_t brightness) {
    if(brightness == 0) {
        memset(lut, 0, 256 * sizeof(uint16_t));
        return;
    }
    if(brightness > 100) brightness = 100;
    float b = (float)brightness;
    float g = GAMMA_MIN + b * (GAMMA_MAX - GAMMA_MIN) / 100.0f;
    float scale = b * 65535.0f / 100.0f;
    // Rounding up keeps every nonzero input at 1 or more, so dim pixels stay lit at low
    // brightness. At b = 50 the scale is 32767.5 and entry 255 becomes 32768.
    for(int i = 0; i < 256; i++) lut[i] = (uint16_t)ceilf(scale * powf((float)i / 255.0f, g));
}

void front_display_index_lut_generate(uint16_t lut[LED_DRIVER_PIXELS]) {
    for(uint32_t t = 0; t < LED_DRIVER_PIXELS; t++) {
        uint32_t g = t / 3, p = t % 3;
        // Sixteen consecutive groups cover rows 15 down to 8, then 0 to 7; a group's three pixels
        // lie 24 columns apart. Positions 0, 1 and 2 are x = 48, 24 and 0 in row 15, so entry 0 is
        // 1128.
        uint32_t y = (g & 8) ? (g & 15) - 8 : 15 - (g & 15);
        uint32_t x = t / 48 + 48 - 24 * p;
        lut[t] = (uint16_t)(y * 72 + x);
    }
}

// A nibble of SDI bits, most significant first, on bits 6, 4, 2, 0.
static const uint8_t led_sdi_nibble[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                           0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

void led_driver_encode_word(uint8_t out[4], uint16_t value, uint32_t le_clocks) {
    for(int b = 0; b < 4; b++) out[b] = led_sdi_nibble[(value >> (12 - 4 * b)) & 0xF];
    // One LE clock means c = 15 only, which sets 0x02 in out[3].
    for(uint32_t c = 16 - (le_clocks > 16 ? 16 : le_clocks); c < 16; c++) out[c / 4] |= (uint8_t)(0x80u >> (2 * (c % 4)));
}

void led_driver_word_lut_generate(LedDriverWord words[256], const uint16_t gamma[256]) {
    for(int i = 0; i < 256; i++) led_driver_encode_word(words[i].bytes, gamma[i], 0);
}

static void led_encode_pixel(uint8_t* out, const uint8_t* bgr, const LedDriverWord words[256]) {
    // This shortcut relies on words[0] being all zeros, as gamma entry 0 is 0 at every brightness.
    if(!(bgr[0] | bgr[1] | bgr[2])) {
        memset(out, 0, 12);
        return;
    }
    memcpy(out, words[bgr[0]].bytes, 4);
    memcpy(out + 4, words[bgr[1]].bytes, 4);
    memcpy(out + 8, words[bgr[2]].bytes, 4);
}

static void led_encode_group(uint8_t* out, uint32_t g, const uint8_t* frame, const LedDriverWord words[256],
                             const uint16_t index[LED_DRIVER_PIXELS]) {
    uint8_t* group = out + g * LED_DRIVER_GROUP_BYTES;
    for(uint32_t p = 0; p < 3; p++) led_encode_pixel(group + 12 * p, frame + 3u * index[3 * g + p], words);
    group[LED_DRIVER_GROUP_BYTES - 1] |= 0x02; // LE on the group's last clock: data latch
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const LedDriverWord words[256],
                              const uint16_t index[LED_DRIVER_PIXELS]) {
    for(uint32_t g = 0; g < LED_DRIVER_GROUPS; g++) led_encode_group(out, g, frame, words, index);
}

// Inverse of the index table, down to the group: pixel 1128 (x = 48, y = 15) gives group 0.
uint32_t led_driver_pixel_group(uint32_t pixel) {
    uint32_t x = pixel % 72, y = pixel / 72;
    return 16 * (x % 24) + (y >= 8 ? 15 - y : y + 8);
}

// A marked group is rewritten in full, latch bit included, so no bits of the earlier frame remain
// in it.
void led_driver_encode_groups(uint8_t* out, const uint8_t* frame, const LedDriverWord words[256],
                              const uint16_t index[LED_DRIVER_PIXELS], const uint8_t groups[LED_DRIVER_GROUPS / 8]) {
    for(uint32_t byte = 0; byte < LED_DRIVER_GROUPS / 8; byte++) {
        if(!groups[byte]) continue;
        for(uint32_t bit = 0; bit < 8; bit++)
            if(groups[byte] & (1u << bit)) led_encode_group(out, 8 * byte + bit, frame, words, index);
    }
}

void led_driver_encode_reg(uint8_t out[LED_DRIVER_REG_BYTES], LedDriverCommand command, uint16_t first,
                           uint16_t second, uint16_t third) {
    memset(out, 0, LED_DRIVER_REG_BYTES);
    led_driver_encode_word(out, 0, LedDriverCmdPreactive);
    const uint16_t words[3] = {third, second, first};
    for(int w = 0; w < 9; w++) led_driver_encode_word(out + 4 + 4 * w, words[w % 3], 0);
    // The command's pulse ends with the last word; a long one reaches back into earlier words.
    for(uint32_t c = 144 - (uint32_t)command; c < 144; c++) out[4 + c / 4] |= (uint8_t)(0x80u >> (2 * (c % 4)));
}
