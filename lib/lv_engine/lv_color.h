// Colour construction, mixing and the grey level of a colour.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    lv_color_t c = {b, g, r};
    return c;
}
static inline lv_color_t lv_color_hex(uint32_t c) {
    return lv_color_make((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c);
}
static inline lv_color_t lv_color_white(void) { return lv_color_make(0xFF, 0xFF, 0xFF); }
static inline lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }
static inline uint32_t lv_color_to_u32(lv_color_t c) {
    return 0xFF000000u | ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}
static inline bool lv_color_eq(lv_color_t a, lv_color_t b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
// Grey level (0..255) as the L8 format stores it.
static inline uint8_t lv_color_luminance(lv_color_t c) {
    return (uint8_t)((c.red * 77u + c.green * 151u + c.blue * 28u) >> 8);
}
// Weighted mix: `mix` 255 gives c1, 0 gives c2 (rounded to nearest).
static inline uint8_t lv_color_mix_channel(uint8_t c1, uint8_t c2, uint8_t mix) {
    return (uint8_t)((c1 * (uint32_t)mix + c2 * (uint32_t)(255 - mix) + 127) / 255);
}
static inline lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    lv_color_t r = {lv_color_mix_channel(c1.blue, c2.blue, mix),
                    lv_color_mix_channel(c1.green, c2.green, mix),
                    lv_color_mix_channel(c1.red, c2.red, mix)};
    return r;
}
// Product of two opacities (255 × a = a).
static inline lv_opa_t lv_opa_mix(lv_opa_t a, lv_opa_t b) {
    return (lv_opa_t)((a * (uint32_t)b + 127) / 255);
}
// Bits per pixel of a colour format (0 for unknown).
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
// Bytes per row for `w` pixels of `cf`, rounded up to whole bytes.
uint32_t lv_color_format_get_stride(lv_color_format_t cf, uint32_t w);
static inline bool lv_color_format_is_indexed(lv_color_format_t cf) {
    return cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8;
}
static inline bool lv_color_format_is_alpha_only(lv_color_format_t cf) {
    return cf >= LV_COLOR_FORMAT_A1 && cf <= LV_COLOR_FORMAT_A8;
}

#ifdef __cplusplus
}
#endif
