// The LED driver chips' serial protocol and the front panel's tables: gamma-corrected 16-bit
// channel values, the order in which pixels are shifted into the chain, and the encoding of words
// and commands for the dual-line interface (per byte four clocks: SDI on bits 6, 4, 2, 0 and the
// latch-enable line LE on bits 7, 5, 3, 1, first clock in the high bits).
//
// A command is the number of clocks LE stays high at the end of a word.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LED_DRIVER_PIXELS 1152u // 72 x 16
#define LED_DRIVER_GROUPS 384u // three pixels, one data latch
#define LED_DRIVER_GROUP_BYTES 36u
#define LED_DRIVER_FRAME_BYTES (LED_DRIVER_GROUPS * LED_DRIVER_GROUP_BYTES) // 13824
#define LED_DRIVER_REG_BYTES 40u
#define LED_DRIVER_VSYNC_BYTE 0xA8u // LE high for three clocks

typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

// The configuration the panel needs.
#define LED_DRIVER_CFG1 0x1730u // data mapping 3, 24 scan lines
#define LED_DRIVER_CFG2_RED 0x7FFFu
#define LED_DRIVER_CFG2_GREEN 0x73FFu
#define LED_DRIVER_CFG2_BLUE 0x5FFFu
#define LED_DRIVER_CFG3 0x41F7u
#define LED_DRIVER_CFG4 0x4001u // mapping on, PWM add on

// For brightness b in percent (above 100 counts as 100): entry i = ceil(b * 65535 / 100 *
// (i / 255)^g) with g = 2.5 + b * 0.3 / 100, in single precision; b = 0 gives zeros.
void front_display_gamma_lut_generate(uint16_t lut[256], uint8_t brightness);
// Transmit position t -> pixel index y * 72 + x (a permutation of 0 .. 1151).
void front_display_index_lut_generate(uint16_t lut[LED_DRIVER_PIXELS]);
// One 16-bit word, most significant bit first, LE high during its last `le_clocks` clocks (0-16),
// into 4 bytes.
void led_driver_encode_word(uint8_t out[4], uint16_t value, uint32_t le_clocks);
// The data word of each channel value: gamma[i] as led_driver_encode_word encodes it (no LE), so
// that a pixel encodes by three look-ups.
typedef struct {
    uint8_t bytes[4];
} LedDriverWord;
void led_driver_word_lut_generate(LedDriverWord words[256], const uint16_t gamma[256]);
// A frame (72 x 16 pixels, bytes blue, green, red) into LED_DRIVER_FRAME_BYTES bytes: groups of the
// three pixels at positions 3g .. 3g + 2, the last word of each carrying a data latch. Black pixels
// are 12 zero bytes without a table look-up.
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const LedDriverWord words[256],
                              const uint16_t index[LED_DRIVER_PIXELS]);
// The group holding pixel y * 72 + x: 16 * (x mod 24) + (y >= 8 ? 15 - y : y + 8).
uint32_t led_driver_pixel_group(uint32_t pixel);
// Re-encodes, in a stream that holds an earlier frame's encoding, only the groups whose bit is set
// in `groups` (bit g % 8 of byte g / 8): the stream then holds the encoding of `frame` as long as
// the frames differ only in those groups.
void led_driver_encode_groups(uint8_t* out, const uint8_t* frame, const LedDriverWord words[256],
                              const uint16_t index[LED_DRIVER_PIXELS], const uint8_t groups[LED_DRIVER_GROUPS / 8]);
// A register write into LED_DRIVER_REG_BYTES bytes: a Preactive word, then three times the words
// third, second, first, with the command's LE pulse at the end of the last word. The chips that
// take a pixel's blue, green and red bytes receive third, second and first.
void led_driver_encode_reg(uint8_t out[LED_DRIVER_REG_BYTES], LedDriverCommand command, uint16_t first,
                           uint16_t second, uint16_t third);

#ifdef __cplusplus
}
#endif
