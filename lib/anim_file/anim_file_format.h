// The animation file's layout: header, section records and frame headers (little-endian, no
// padding), and the encodings a frame may use.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_FILE_SIGNATURE "bicycle1"
#define ANIM_FILE_SIGNATURE_SIZE 8u
#define ANIM_FILE_HEADER_SIZE 34u
// A section record: start, end and frame offset (u32 each), then its NUL-terminated name.
#define ANIM_FILE_SECTION_FIXED_SIZE 12u
#define ANIM_FILE_SECTION_MIN_SIZE 13u
// A frame: joint encoding (u8), mask length in bits (u16), pixel length in bytes (u16).
#define ANIM_FILE_FRAME_HEADER_SIZE 5u
// Run lengths of an RLE mask: 3 bits, or this value followed by the length in 8 bits.
#define ANIM_FILE_MASK_RUN_BITS 3u
#define ANIM_FILE_MASK_RUN_ESCAPE 7u
#define ANIM_FILE_MASK_RUN_LONG_BITS 8u
#define ANIM_FILE_DEFAULT_SECTION "default"

// Header field offsets.
#define ANIM_FILE_OFFS_FLAGS 8u
#define ANIM_FILE_OFFS_WIDTH 9u
#define ANIM_FILE_OFFS_HEIGHT 10u
#define ANIM_FILE_OFFS_COLOR_FORMAT 11u
#define ANIM_FILE_OFFS_MAX_MASK_LENGTH 12u
#define ANIM_FILE_OFFS_MAX_PIXEL_LENGTH 14u
#define ANIM_FILE_OFFS_FPS 16u
#define ANIM_FILE_OFFS_SECTIONS_LENGTH 18u
#define ANIM_FILE_OFFS_FRAMES_LENGTH 22u
#define ANIM_FILE_OFFS_SECTION_COUNT 26u
#define ANIM_FILE_OFFS_FRAME_COUNT 30u

typedef enum {
    AnimFileColorFormatBgr888 = 0,
    AnimFileColorFormatGray4 = 1,
    AnimFileColorFormatBgra8888 = 2,
} AnimFileColorFormat;

typedef enum {
    AnimFileMaskEncodingFullyBlack = 0, // no pixel replaced
    AnimFileMaskEncodingFullyWhite = 1, // every pixel replaced
    AnimFileMaskEncodingRleFirstBlack = 2,
    AnimFileMaskEncodingRleFirstWhite = 3,
    AnimFileMaskEncodingBitmap = 4,
} AnimFileMaskEncoding;

typedef enum {
    AnimFilePixelEncodingRaw = 0,
    AnimFilePixelEncodingRle = 1,
    AnimFilePixelEncodingQoiLike = 2,
} AnimFilePixelEncoding;

typedef struct {
    uint8_t joint_encoding; // mask encoding in the high nibble, pixel encoding in the low one
    uint16_t mask_length;   // bits
    uint16_t pixel_length;  // bytes
} AnimFileFrameHeader;

#ifdef __cplusplus
}
#endif
