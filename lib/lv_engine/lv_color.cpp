/*
 * Gives the pixel size of each colour format and derives row lengths from it.
 */
#include <lib/lv_engine/lv_color.h>

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch(cf) {
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_A1: return 1;
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_A2: return 2;
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_A4: return 4;
    case LV_COLOR_FORMAT_I8:
    case LV_COLOR_FORMAT_A8:
    case LV_COLOR_FORMAT_L8: return 8;
    case LV_COLOR_FORMAT_RGB565: return 16;
    // Counts the colour bits alone, so a stride derived from it leaves out the alpha.
    case LV_COLOR_FORMAT_RGB565A8: return 16;
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_ARGB8565: return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888: return 32;
    default: return 0;
    }
}

uint32_t lv_color_format_get_stride(lv_color_format_t cf, uint32_t w) {
    // Ten 1-bit pixels need (10 + 7) / 8 = 2 bytes; an unknown format gives 0.
    return (w * lv_color_format_get_bpp(cf) + 7) / 8;
}
