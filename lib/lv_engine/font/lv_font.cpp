/*
 * Finds a glyph by asking a font and then its fallbacks, and records the font that answered so
 * that the bitmap is later fetched from that same one.
 */
#include <lib/lv_engine/font/lv_font.h>

#include <string.h>

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter,
                           uint32_t letter_next) {
    memset(dsc, 0, sizeof(*dsc));
    for(const lv_font_t* f = font; f; f = f->fallback) {
        if(f->get_glyph_dsc && f->get_glyph_dsc(f, dsc, letter, letter_next)) {
            dsc->resolved_font = f;
            return true;
        }
    }
    // Clears whatever a failed lookup may have written, so a missing letter has zero width and the
    // placeholder mark keeps its bitmap from being requested.
    memset(dsc, 0, sizeof(*dsc));
    dsc->resolved_font = font;
    dsc->is_placeholder = true;
    return false;
}

const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc, uint8_t* a8) {
    if(!dsc->resolved_font || dsc->is_placeholder || !dsc->resolved_font->get_glyph_bitmap)
        return NULL;
    return dsc->resolved_font->get_glyph_bitmap(dsc, a8);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t dsc;
    lv_font_get_glyph_dsc(font, &dsc, letter, letter_next);
    return dsc.adv_w;
}

const lv_font_t* lv_font_get_default(void) { return LV_FONT_DEFAULT; }
