// Glyph lookup, kerning and bitmap decoding of the shared glyph table format. Compressed bitmaps
// use the converter's run-length scheme: a value repeated right after itself starts a repeat
// run of one-bits (ten at most), the eleventh one-bit announces a 6-bit count, a zero-bit ends
// the run; after a counted run the next value starts afresh. Lines may be XOR-prefiltered.
#include <lib/lv_engine/font/lv_font.h>

#include <string.h>

// Maps a code point to a glyph id by trying the cmaps in order; the first one that yields a usable
// id wins. A `continue` inside the switch moves on to the next cmap, so a hole in one range can
// still be filled by a later one. Returns 0 when nothing matches, which makes id 0 mean "no glyph"
// for the callers.
static uint32_t lv_font_fmt_txt_find_gid(const lv_font_fmt_txt_dsc_t* fdsc, uint32_t letter) {
    for(uint16_t i = 0; i < fdsc->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t* cmap = &fdsc->cmaps[i];
        // The subtraction wraps for letters below the range, so the next line tests the start
        // separately before rcp is trusted as an offset.
        uint32_t rcp = letter - cmap->range_start;
        if(letter < cmap->range_start || rcp >= cmap->range_length) continue;
        uint32_t gid = 0;
        switch(cmap->type) {
        // Ids run in step with the code points: with range_start 32 and glyph_id_start 1, letter
        // 65 has rcp 33 and gets id 34.
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY: gid = cmap->glyph_id_start + rcp; break;
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: {
            const uint8_t* ofs = (const uint8_t*)cmap->glyph_id_ofs_list;
            // A zero offset marks a code point without a glyph, except at the first position,
            // where zero is the genuine offset of the range's first glyph.
            if(ofs[rcp] == 0 && rcp != 0) continue;
            gid = cmap->glyph_id_start + ofs[rcp];
            break;
        }
        case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
        case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
            // Binary search over unicode_list, which must be ascending and holds offsets from
            // range_start, not absolute code points. An empty list gives hi = -1 and skips the
            // loop.
            int32_t lo = 0, hi = (int32_t)cmap->list_length - 1, found = -1;
            while(lo <= hi) {
                int32_t mid = (lo + hi) / 2;
                uint16_t v = cmap->unicode_list[mid];
                if(v == rcp) {
                    found = mid;
                    break;
                }
                if(v < rcp)
                    lo = mid + 1;
                else
                    hi = mid - 1;
            }
            if(found < 0) continue;
            // In the tiny form the position in the list is itself the id offset; the full form
            // looks the offset up in a parallel 16-bit list.
            if(cmap->type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY)
                gid = cmap->glyph_id_start + (uint32_t)found;
            else
                gid = cmap->glyph_id_start + ((const uint16_t*)cmap->glyph_id_ofs_list)[found];
            break;
        }
        default: continue;
        }
        // Ids outside the glyph table are rejected here, so callers can index glyph_dsc and the
        // kerning class maps without another check.
        if(gid == 0 || gid >= fdsc->glyph_cnt) continue;
        return gid;
    }
    return 0;
}

// Returns the unscaled kerning between two glyph ids, or 0 when the pair has none. Both ids must
// come from lv_font_fmt_txt_find_gid, since the class maps are indexed without a bounds test.
static int32_t lv_font_fmt_txt_kern(const lv_font_fmt_txt_dsc_t* fdsc, uint32_t left,
                                    uint32_t right) {
    if(!fdsc->kern_dsc) return 0;
    if(fdsc->kern_classes) {
        const lv_font_fmt_txt_kern_classes_t* kc =
            (const lv_font_fmt_txt_kern_classes_t*)fdsc->kern_dsc;
        uint8_t lc = kc->left_class_mapping[left];
        uint8_t rc = kc->right_class_mapping[right];
        // Class 0 means the glyph takes no part in kerning; real classes count from 1, hence the
        // -1 in the index below.
        if(lc == 0 || rc == 0 || lc > kc->left_class_cnt || rc > kc->right_class_cnt) return 0;
        // The matrix has one row per left class: with 5 right classes, left 2 and right 3 read
        // entry 1 * 5 + 2 = 7.
        return kc->class_pair_values[(lc - 1) * kc->right_class_cnt + (rc - 1)];
    }
    const lv_font_fmt_txt_kern_pair_t* kp = (const lv_font_fmt_txt_kern_pair_t*)fdsc->kern_dsc;
    // Pairs must be sorted by left id, then right id, because the search compares both as one
    // number: 5 and 7 become 0x00050007.
    uint32_t key = (left << 16) | right;
    int32_t lo = 0, hi = (int32_t)kp->pair_cnt - 1;
    while(lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        uint32_t k;
        // The id pairs are stored as bytes when glyph_ids_size is 0 and as 16-bit values
        // otherwise; both are widened to the same key form.
        if(kp->glyph_ids_size == 0) {
            const uint8_t* ids = (const uint8_t*)kp->glyph_ids;
            k = ((uint32_t)ids[2 * mid] << 16) | ids[2 * mid + 1];
        } else {
            const uint16_t* ids = (const uint16_t*)kp->glyph_ids;
            k = ((uint32_t)ids[2 * mid] << 16) | ids[2 * mid + 1];
        }
        if(k == key) return kp->values[mid];
        if(k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// Fills `dsc` for one letter, with the advance kerned against the following letter. On false `dsc`
// is left untouched. The gid and resolved_font stored here are what lv_font_get_bitmap_fmt_txt
// later uses to find the pixels.
bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc,
                                   uint32_t letter, uint32_t letter_next) {
    const lv_font_fmt_txt_dsc_t* fdsc = (const lv_font_fmt_txt_dsc_t*)font->dsc;
    if(letter == '\t') letter = ' ';
    uint32_t gid = lv_font_fmt_txt_find_gid(fdsc, letter);
    if(!gid) return false;
    int32_t kv = 0;
    if(letter_next && fdsc->kern_dsc) {
        uint32_t gid_next = lv_font_fmt_txt_find_gid(fdsc, letter_next);
        // kern_scale is in sixteenths, so 16 leaves the table value unchanged.
        if(gid_next) kv = (lv_font_fmt_txt_kern(fdsc, gid, gid_next) * (int32_t)fdsc->kern_scale) >> 4;
    }
    const lv_font_fmt_txt_glyph_dsc_t* g = &fdsc->glyph_dsc[gid];
    // Advances are in 1/16 pixel and the 8 rounds to nearest: adv_w 130 with kerning -20 gives 118
    // >> 4 = 7. Strong negative kerning is held at 0 below, as the field is unsigned.
    int32_t adv = ((int32_t)g->adv_w + kv + 8) >> 4;
    dsc->adv_w = (uint16_t)(adv < 0 ? 0 : adv);
    dsc->box_w = g->box_w;
    dsc->box_h = g->box_h;
    dsc->ofs_x = g->ofs_x;
    dsc->ofs_y = g->ofs_y;
    dsc->bpp = fdsc->bpp;
    dsc->gid = gid;
    dsc->is_placeholder = false;
    dsc->resolved_font = font;
    return true;
}

// Cursor over a bit stream that starts with the highest bit of each byte.
typedef struct {
    const uint8_t* data;
    uint32_t size_bits;
    uint32_t pos;
    bool overrun;
} lv_font_bit_reader_t;

// Reads n bits as one number, first bit most significant: 3 bits from 0xB0 give 5. Past the end it
// supplies zeros and sets overrun, so decoding loops still finish and their caller checks the flag
// once afterwards.
static uint32_t lv_font_read_bits(lv_font_bit_reader_t* r, uint32_t n) {
    uint32_t v = 0;
    for(uint32_t i = 0; i < n; i++) {
        uint32_t bit = 0;
        if(r->pos < r->size_bits)
            bit = (r->data[r->pos >> 3] >> (7 - (r->pos & 7))) & 1u;
        else
            r->overrun = true;
        r->pos++;
        v = (v << 1) | bit;
    }
    return v;
}

typedef enum { LV_FONT_RLE_SINGLE, LV_FONT_RLE_REPEAT, LV_FONT_RLE_COUNTER } lv_font_rle_mode_t;

// Decoder state kept between pixels, because a run can span many calls of lv_font_rle_next.
typedef struct {
    lv_font_bit_reader_t bits;
    uint8_t bpp;
    lv_font_rle_mode_t mode;
    uint32_t prev;
    // False at the start and after a counted run, so that the next value cannot open a repeat run
    // even if it equals prev.
    bool prev_valid;
    uint32_t repeats;
    uint32_t remaining;
} lv_font_rle_t;

// Returns one pixel per call. Two equal values, eleven one-bits and a count of 3 yield 2 + 10 + 3
// = 15 equal pixels.
static uint32_t lv_font_rle_next(lv_font_rle_t* s) {
    for(;;) {
        switch(s->mode) {
        case LV_FONT_RLE_SINGLE: {
            uint32_t v = lv_font_read_bits(&s->bits, s->bpp);
            if(s->prev_valid && v == s->prev) {
                s->mode = LV_FONT_RLE_REPEAT;
                s->repeats = 0;
            }
            s->prev = v;
            s->prev_valid = true;
            return v;
        }
        case LV_FONT_RLE_REPEAT:
            if(lv_font_read_bits(&s->bits, 1)) {
                s->repeats++;
                if(s->repeats <= 10) return s->prev;
                uint32_t count = lv_font_read_bits(&s->bits, 6);
                s->mode = LV_FONT_RLE_SINGLE;
                // A zero count adds no pixel, so the loop goes round to read a fresh value instead
                // of returning.
                if(count == 0) {
                    s->prev_valid = false;
                    continue;
                }
                // One pixel of the counted run is returned by this very call; the counter covers
                // the rest.
                s->remaining = count - 1;
                if(s->remaining)
                    s->mode = LV_FONT_RLE_COUNTER;
                else
                    s->prev_valid = false;
                return s->prev;
            }
            s->mode = LV_FONT_RLE_SINGLE;
            continue;
        case LV_FONT_RLE_COUNTER:
            s->remaining--;
            if(s->remaining == 0) {
                s->mode = LV_FONT_RLE_SINGLE;
                s->prev_valid = false;
            }
            return s->prev;
        }
    }
}

// Coverage of each value of a bpp-bit pixel, spread over 0..255.
static uint8_t lv_font_expand(uint32_t v, uint8_t bpp) {
    if(bpp >= 8) return (uint8_t)v;
    uint32_t scale = (1u << bpp) - 1;
    // Scaling through 16 bits makes the top value reach exactly 255: at 4 bpp, 8 gives 524280 / 15
    // = 34952, and >> 8 gives 136.
    return (uint8_t)((v * 0xFFFFu / scale) >> 8);
}

// Decodes a glyph into `a8`, one coverage byte per pixel without row padding, so the buffer needs
// box_w * box_h bytes. Returns `a8`, or NULL for a bad id or a bitmap that ends too early, in
// which case the buffer may be partly written. An empty box returns `a8` unwritten.
const uint8_t* lv_font_get_bitmap_fmt_txt(const lv_font_glyph_dsc_t* dsc, uint8_t* a8) {
    const lv_font_fmt_txt_dsc_t* fdsc = (const lv_font_fmt_txt_dsc_t*)dsc->resolved_font->dsc;
    if(dsc->gid == 0 || dsc->gid >= fdsc->glyph_cnt) return NULL;
    const lv_font_fmt_txt_glyph_dsc_t* g = &fdsc->glyph_dsc[dsc->gid];
    uint32_t n = (uint32_t)g->box_w * g->box_h;
    if(n == 0) return a8;
    if(g->bitmap_index > fdsc->glyph_bitmap_size) return NULL;
    // The limit is the end of the font's whole bitmap table, not the end of this glyph.
    lv_font_bit_reader_t r = {fdsc->glyph_bitmap + g->bitmap_index,
                              (fdsc->glyph_bitmap_size - g->bitmap_index) * 8u, 0, false};
    uint8_t bpp = fdsc->bpp;
    bool aligned = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8;
    if(fdsc->bitmap_format == LV_FONT_FMT_TXT_PLAIN && aligned && (uint64_t)n * bpp <= r.size_bits) {
        // Whole pixels within bytes, all inside the bitmap: read straight from the bytes.
        uint32_t per_byte = 8u / bpp, mask = (1u << bpp) - 1;
        for(uint32_t i = 0; i < n; i++) {
            // The leftmost pixel sits in the high bits: at 2 bpp, pixel 5 is in byte 1 with shift
            // 8 - 2 * 2 = 4.
            uint32_t shift = 8u - bpp * (i % per_byte + 1);
            a8[i] = lv_font_expand((r.data[i / per_byte] >> shift) & mask, bpp);
        }
        return a8;
    }
    // Reached for pixel sizes that straddle bytes, such as 3 bpp, and for bitmaps too short for
    // the direct path, which then end in overrun.
    if(fdsc->bitmap_format == LV_FONT_FMT_TXT_PLAIN) {
        for(uint32_t i = 0; i < n; i++) a8[i] = (uint8_t)lv_font_read_bits(&r, bpp);
        if(r.overrun) return NULL;
    } else {
        lv_font_rle_t s;
        memset(&s, 0, sizeof(s));
        s.bits = r;
        s.bpp = bpp;
        for(uint32_t i = 0; i < n; i++) a8[i] = (uint8_t)lv_font_rle_next(&s);
        if(s.bits.overrun) return NULL;
        if(fdsc->bitmap_format == LV_FONT_FMT_TXT_COMPRESSED) {
            // Undoes the prefilter from the top down, since each line needs the finished line
            // above it. It must run before the expansion below, because the XOR was made on raw
            // pixel values.
            for(uint32_t y = 1; y < g->box_h; y++) {
                uint8_t* line = a8 + y * g->box_w;
                const uint8_t* above = line - g->box_w;
                for(uint32_t x = 0; x < g->box_w; x++) line[x] ^= above[x];
            }
        }
    }
    for(uint32_t i = 0; i < n; i++) a8[i] = lv_font_expand(a8[i], bpp);
    return a8;
}
