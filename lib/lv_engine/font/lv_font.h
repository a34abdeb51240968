// Fonts: glyph metrics and coverage bitmaps, looked up by Unicode code point. Built-in fonts and
// loaded binary font files share one glyph table format (lv_font_fmt_txt_dsc_t).
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const lv_font_t* resolved_font;
    uint16_t adv_w; // advance in pixels, kerning included
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x; // left of the box from the pen position
    int16_t ofs_y; // bottom of the box above the baseline
    uint8_t bpp;
    uint32_t gid;
    bool is_placeholder;
} lv_font_glyph_dsc_t;

struct _lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                          uint32_t letter_next);
    // Writes box_w × box_h coverage bytes (0..255, top row first) into `a8`; NULL on failure.
    const uint8_t* (*get_glyph_bitmap)(const lv_font_glyph_dsc_t* dsc, uint8_t* a8);
    int32_t line_height;
    int32_t base_line; // distance of the baseline above the bottom of the line
    uint8_t subpx;
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc;
    const lv_font_t* fallback;
    void* user_data;
};

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                           uint32_t letter_next);
const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc, uint8_t* a8);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
static inline int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }
const lv_font_t* lv_font_get_default(void);

// Glyph table format.
typedef struct {
    uint32_t bitmap_index; // byte offset of the glyph's bitmap
    uint32_t adv_w;        // advance in 1/16 pixels
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL = 0,
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL = 1,
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY = 2,
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY = 3,
} lv_font_fmt_txt_cmap_type_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t* unicode_list; // sparse formats: code point offsets from range_start
    const void* glyph_id_ofs_list; // format 0 full: uint8_t per code; sparse full: uint16_t
    uint16_t list_length;
    uint8_t type;
} lv_font_fmt_txt_cmap_t;

typedef struct {
    const void* glyph_ids; // pairs of left, right glyph ids, sorted
    const int8_t* values;
    uint32_t pair_cnt;
    uint8_t glyph_ids_size; // 0: one byte per id, 1: two bytes
} lv_font_fmt_txt_kern_pair_t;

typedef struct {
    const int8_t* class_pair_values; // left_class_cnt × right_class_cnt
    const uint8_t* left_class_mapping;
    const uint8_t* right_class_mapping;
    uint8_t left_class_cnt;
    uint8_t right_class_cnt;
} lv_font_fmt_txt_kern_classes_t;

typedef enum {
    LV_FONT_FMT_TXT_PLAIN = 0,
    LV_FONT_FMT_TXT_COMPRESSED = 1,
    LV_FONT_FMT_TXT_COMPRESSED_NO_PREFILTER = 2,
} lv_font_fmt_txt_bitmap_format_t;

typedef struct {
    const uint8_t* glyph_bitmap;
    uint32_t glyph_bitmap_size;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc;
    uint32_t glyph_cnt; // ids 0 .. glyph_cnt - 1; id 0 is unused
    const lv_font_fmt_txt_cmap_t* cmaps;
    const void* kern_dsc;
    uint16_t kern_scale; // 12.4 fixed point
    uint16_t cmap_num;
    uint8_t bpp;
    uint8_t kern_classes; // kern_dsc is lv_font_fmt_txt_kern_classes_t when 1
    uint8_t bitmap_format;
} lv_font_fmt_txt_dsc_t;

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc,
                                   uint32_t letter, uint32_t letter_next);
const uint8_t* lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc, uint8_t* a8);

// Fonts in the binary format of the font converter, from a file (through lv_fs) or memory.
lv_font_t* lv_binfont_create(const char* path);
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size);
void lv_binfont_destroy(lv_font_t* font);

// The built-in fonts.
extern const lv_font_t lv_font_lumo_regular_5;
extern const lv_font_t lv_font_lumo_regular_7;
extern const lv_font_t lv_font_lumo_regular_9;
#define LV_FONT_DEFAULT (&lv_font_lumo_regular_5)

#ifdef __cplusplus
}
#endif
