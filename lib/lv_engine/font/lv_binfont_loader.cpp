// Loader of the converter's binary font format: tables "head", "cmap", "loca", "glyf" and an
// optional "kern", little-endian, each starting with its size and label. Glyph records are
// big-endian bit streams (advance, box offsets and size, then the pixels); the loader copies
// each glyph's pixel bits to a byte boundary. Every offset and length is checked against the
// data, so a damaged file fails to load.
#include <lib/lv_engine/font/lv_font.h>
#include <core/byte_order.h>
#include <lib/lv_engine/lv_fs.h>
#include <lib/lv_engine/lv_log.h>
#include <lib/lv_engine/lv_mem.h>

#include <string.h>

// Largest glyph box accepted, in pixels.
#define LV_BINFONT_MAX_GLYPH_AREA (1u << 20)

// One loaded font with all the memory it owns. Its dsc and kerning members are pointed at from
// inside the record, so it must not be copied or moved once parsed.
typedef struct {
    lv_font_t font; // first, so the font pointer is the record
    lv_font_fmt_txt_dsc_t dsc;
    lv_font_fmt_txt_cmap_t* cmaps;
    // Single block holding the lists of all cmaps; each cmap points into it.
    uint16_t* cmap_data;
    lv_font_fmt_txt_glyph_dsc_t* glyphs;
    uint8_t* bitmap;
    lv_font_fmt_txt_kern_pair_t kern_pairs;
    lv_font_fmt_txt_kern_classes_t kern_classes;
    // Backs either kern_pairs or kern_classes, depending on the format of the kern table.
    uint8_t* kern_data;
} lv_binfont_t;

// View of the caller's data, used only while parsing; everything the font keeps is copied out.
typedef struct {
    const uint8_t* data;
    uint32_t size;
} lv_binfont_buf_t;

// The three readers return false and leave *v untouched when the value does not lie fully inside
// the data.
static bool lv_binfont_u8(const lv_binfont_buf_t* b, uint32_t off, uint8_t* v) {
    if(off >= b->size) return false;
    *v = b->data[off];
    return true;
}
static bool lv_binfont_u16(const lv_binfont_buf_t* b, uint32_t off, uint16_t* v) {
    // Subtracting after the first test cannot wrap, whereas off + 2 could for an offset near the
    // 32-bit limit. With size 10 and off 9, one byte is left and the read fails.
    if(off > b->size || b->size - off < 2) return false;
    *v = le_get16(b->data + off);
    return true;
}
static bool lv_binfont_u32(const lv_binfont_buf_t* b, uint32_t off, uint32_t* v) {
    if(off > b->size || b->size - off < 4) return false;
    *v = le_get32(b->data + off);
    return true;
}

// Checks a table's label and size at `off`; gives its end.
static bool lv_binfont_table(const lv_binfont_buf_t* b, uint32_t off, const char* label,
                             uint32_t* end) {
    uint32_t size;
    // The size counts the 8 bytes of size and label too. Checking it first also guarantees that
    // the label compared next is inside the data.
    if(!lv_binfont_u32(b, off, &size) || size < 8 || size > b->size - off) return false;
    if(memcmp(b->data + off + 4, label, 4) != 0) return false;
    *end = off + size;
    return true;
}

// Reader over one glyph record; end_bit and pos count bits from data, and pos never passes
// end_bit.
typedef struct {
    const uint8_t* data;
    uint32_t end_bit;
    uint32_t pos;
} lv_binfont_bits_t;

// Takes n bits, most significant first. From the byte 0xB4 (10110100) two reads of 3 bits give 5
// and 5. A read of 0 bits succeeds with 0, and a failed read does not move pos.
static bool lv_binfont_bits(lv_binfont_bits_t* r, uint32_t n, uint32_t* v) {
    if(n > 32 || r->end_bit - r->pos < n) return false;
    uint32_t x = 0;
    for(uint32_t i = 0; i < n; i++, r->pos++)
        x = (x << 1) | ((r->data[r->pos >> 3] >> (7 - (r->pos & 7))) & 1u);
    *v = x;
    return true;
}

// Extends a two's complement value of the given width: 0xD in 4 bits has its top bit set, so the
// upper bits are filled and the result is -3. Widths 0 and 32 are kept away from the shifts, which
// would be undefined for them.
static int32_t lv_binfont_sign(uint32_t v, uint32_t bits) {
    if(bits == 0) return 0;
    if(bits < 32 && (v & (1u << (bits - 1)))) return (int32_t)(v | ~((1u << bits) - 1));
    return (int32_t)v;
}

// dsc, kern_pairs and kern_classes only point into these blocks and need no freeing of their own.
static void lv_binfont_free(lv_binfont_t* f) {
    lv_free(f->cmaps);
    lv_free(f->cmap_data);
    lv_free(f->glyphs);
    lv_free(f->bitmap);
    lv_free(f->kern_data);
    lv_free(f);
}

// Reads the count at byte 8 of the table and the 16-byte records from byte 12. The first pass
// sizes the shared list block, the second fills it; both must use the same length rules or the
// lists would overrun the block.
static bool lv_binfont_parse_cmap(lv_binfont_t* f, const lv_binfont_buf_t* b, uint32_t start,
                                  uint32_t end) {
    uint32_t count;
    if(!lv_binfont_u32(b, start + 8, &count)) return false;
    // cmap_num holds the count in 16 bits, hence the upper limit.
    if(count > 0xFFFF || (uint64_t)count * 16 > end - start - 12) return false;
    f->cmaps = (lv_font_fmt_txt_cmap_t*)lv_calloc(count ? count : 1, sizeof(lv_font_fmt_txt_cmap_t));
    // All list data in one block: first pass sizes it.
    uint32_t total = 0;
    for(uint32_t i = 0; i < count; i++) {
        uint32_t h = start + 12 + i * 16;
        uint16_t range_len, entries;
        uint8_t type;
        if(!lv_binfont_u16(b, h + 8, &range_len) || !lv_binfont_u16(b, h + 12, &entries) ||
           !lv_binfont_u8(b, h + 14, &type))
            return false;
        // total counts 16-bit units. Type 0 has one byte per code, so 5 codes take 3 units; type 1
        // has two lists of 16-bit entries, type 3 has one and type 2 none.
        if(type == 0) total += (range_len + 1) / 2;
        else if(type == 1) total += 2u * entries;
        else if(type == 3) total += entries;
        else if(type != 2) return false;
    }
    f->cmap_data = (uint16_t*)lv_calloc(total ? total : 1, sizeof(uint16_t));
    uint16_t* out = f->cmap_data;
    for(uint32_t i = 0; i < count; i++) {
        uint32_t h = start + 12 + i * 16;
        // Zero where a read past the table would leave a field unset.
        uint32_t data_off = 0, range_start = 0;
        uint16_t range_len = 0, gid_start = 0, entries = 0;
        uint8_t type = 0;
        lv_binfont_u32(b, h, &data_off);
        lv_binfont_u32(b, h + 4, &range_start);
        lv_binfont_u16(b, h + 8, &range_len);
        lv_binfont_u16(b, h + 10, &gid_start);
        lv_binfont_u16(b, h + 12, &entries);
        lv_binfont_u8(b, h + 14, &type);
        lv_font_fmt_txt_cmap_t* c = &f->cmaps[i];
        c->range_start = range_start;
        c->range_length = range_len;
        c->glyph_id_start = gid_start;
        c->type = type;
        // Bytes the lists occupy in the file: 3 entries of type 1 need 12 bytes, which become 6
        // units in the block.
        uint32_t need = type == 0 ? range_len : type == 1 ? 4u * entries : type == 3 ? 2u * entries : 0;
        // data_off counts from the start of the table. Testing it alone first keeps the
        // subtraction from wrapping.
        if(data_off > end - start || need > end - start - data_off) return false;
        const uint8_t* src = b->data + start + data_off;
        if(type == 0) {
            memcpy(out, src, range_len);
            c->glyph_id_ofs_list = out;
            // Rounding up to whole units keeps the next list aligned for 16-bit access.
            out += (range_len + 1) / 2;
        } else if(type == 1 || type == 3) {
            // Putting the values together from bytes works at any source alignment and on any host
            // byte order.
            for(uint32_t k = 0; k < entries; k++) out[k] = (uint16_t)(src[2 * k] | (src[2 * k + 1] << 8));
            c->unicode_list = out;
            c->list_length = entries;
            out += entries;
            if(type == 1) {
                // The glyph id offsets follow directly after the code point list, 2 * entries
                // bytes further on.
                for(uint32_t k = 0; k < entries; k++)
                    out[k] = (uint16_t)(src[2 * entries + 2 * k] | (src[2 * entries + 2 * k + 1] << 8));
                c->glyph_id_ofs_list = out;
                out += entries;
            }
            // Lookups search these lists by halving; they must ascend.
            for(uint32_t k = 1; k < entries; k++)
                if(c->unicode_list[k] <= c->unicode_list[k - 1]) return false;
        }
    }
    f->dsc.cmaps = f->cmaps;
    f->dsc.cmap_num = (uint16_t)count;
    return true;
}

// Walks the tables in their fixed order, the end of each being the start of the next. On false the
// record is only partly filled, and the caller frees it.
static bool lv_binfont_parse(lv_binfont_t* f, const lv_binfont_buf_t* b) {
    uint32_t head_end;
    // The last head field read below ends at byte 48, so this one test lets the reads that follow
    // go without checking their results.
    if(!lv_binfont_table(b, 0, "head", &head_end) || head_end < 48) return false;
    uint16_t tables = 0, ascent_u = 0, def_adv = 0, kern_scale = 0, ul_pos = 0, ul_thick = 0;
    uint16_t descent_u = 0;
    uint8_t loc_fmt = 0, gid_fmt = 0, adv_fmt = 0, bpp = 0, xy_bits = 0, wh_bits = 0, adv_bits = 0, compression = 0,
            subpx = 0;
    lv_binfont_u16(b, 12, &tables);
    lv_binfont_u16(b, 16, &ascent_u);
    lv_binfont_u16(b, 18, &descent_u);
    lv_binfont_u16(b, 30, &def_adv);
    lv_binfont_u16(b, 32, &kern_scale);
    lv_binfont_u8(b, 34, &loc_fmt);
    lv_binfont_u8(b, 35, &gid_fmt);
    lv_binfont_u8(b, 36, &adv_fmt);
    lv_binfont_u8(b, 37, &bpp);
    lv_binfont_u8(b, 38, &xy_bits);
    lv_binfont_u8(b, 39, &wh_bits);
    lv_binfont_u8(b, 40, &adv_bits);
    lv_binfont_u8(b, 41, &compression);
    lv_binfont_u8(b, 42, &subpx);
    lv_binfont_u16(b, 44, &ul_pos);
    lv_binfont_u16(b, 46, &ul_thick);
    if(bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 8) return false;
    // The bit reader handles at most 32 bits, and box sizes are stored in 16. Two 16-bit sizes
    // also multiply without overflowing 32 bits, which the area check relies on.
    if(xy_bits > 32 || wh_bits > 16 || adv_bits > 32 || compression > 2 || loc_fmt > 1 ||
       gid_fmt > 1 || adv_fmt > 1)
        return false;

    uint32_t cmap_start = head_end, cmap_end, loca_end, glyf_end;
    if(!lv_binfont_table(b, cmap_start, "cmap", &cmap_end)) return false;
    if(!lv_binfont_parse_cmap(f, b, cmap_start, cmap_end)) return false;
    uint32_t loca_start = cmap_end;
    if(!lv_binfont_table(b, loca_start, "loca", &loca_end)) return false;
    uint32_t glyph_cnt;
    if(!lv_binfont_u32(b, loca_start + 8, &glyph_cnt) || glyph_cnt == 0 || glyph_cnt > 0x10000)
        return false;
    // Glyph offsets in loca take 4 or 2 bytes each.
    uint32_t entry = loc_fmt ? 4 : 2;
    if((uint64_t)glyph_cnt * entry > loca_end - loca_start - 12) return false;
    uint32_t glyf_start = loca_end;
    if(!lv_binfont_table(b, glyf_start, "glyf", &glyf_end)) return false;
    uint32_t glyf_size = glyf_end - glyf_start;

    f->glyphs = (lv_font_fmt_txt_glyph_dsc_t*)lv_calloc(glyph_cnt, sizeof(lv_font_fmt_txt_glyph_dsc_t));
    // Pixel bits of every glyph fit into the glyf table's size.
    f->bitmap = (uint8_t*)lv_malloc(glyf_size + glyph_cnt);
    uint32_t bm_used = 0;
    // Glyph id 0 is unused and keeps its zeroed entry.
    for(uint32_t gid = 1; gid < glyph_cnt; gid++) {
        // A glyph ends where the next one starts; the last one has no following entry and ends
        // with the table.
        uint32_t off, next = glyf_size;
        if(loc_fmt) {
            if(!lv_binfont_u32(b, loca_start + 12 + gid * 4, &off)) return false;
            if(gid + 1 < glyph_cnt && !lv_binfont_u32(b, loca_start + 12 + (gid + 1) * 4, &next)) return false;
        } else {
            uint16_t o16, n16;
            if(!lv_binfont_u16(b, loca_start + 12 + gid * 2, &o16)) return false;
            off = o16;
            if(gid + 1 < glyph_cnt) {
                if(!lv_binfont_u16(b, loca_start + 12 + (gid + 1) * 2, &n16)) return false;
                next = n16;
            }
        }
        // Offsets count from the start of the glyf table, so the first 8 bytes are its size and
        // label. As offsets may not decrease, glyph records cannot overlap, and their bitmaps
        // together fit in the allocated block.
        if(off < 8 || off > next || next > glyf_size) return false;
        lv_binfont_bits_t r = {b->data + glyf_start + off, (next - off) * 8u, 0};
        // With adv_bits 0 the records carry no advance, and the font's default is used for each
        // glyph.
        uint32_t adv = def_adv, x, y, w, h;
        if(adv_bits && !lv_binfont_bits(&r, adv_bits, &adv)) return false;
        if(!lv_binfont_bits(&r, xy_bits, &x) || !lv_binfont_bits(&r, xy_bits, &y) ||
           !lv_binfont_bits(&r, wh_bits, &w) || !lv_binfont_bits(&r, wh_bits, &h))
            return false;
        if(w * h > LV_BINFONT_MAX_GLYPH_AREA) return false;
        lv_font_fmt_txt_glyph_dsc_t* g = &f->glyphs[gid];
        // Stored in 1/16 pixels: a whole-pixel advance of 7 becomes 112, while the other format is
        // already in sixteenths.
        g->adv_w = adv_fmt ? adv : adv * 16u;
        // Only the offsets are signed; advance and box size stay unsigned.
        g->ofs_x = (int16_t)lv_binfont_sign(x, xy_bits);
        g->ofs_y = (int16_t)lv_binfont_sign(y, xy_bits);
        g->box_w = (uint16_t)w;
        g->box_h = (uint16_t)h;
        g->bitmap_index = bm_used;
        // The length of compressed pixels is not known before decoding, so all remaining bits of
        // the record are kept. Plain glyphs are cut to the exact count: 5 by 7 pixels at 2 bits
        // are 70 bits, or 9 bytes.
        uint32_t bits = r.end_bit - r.pos;
        if(compression == 0) {
            uint64_t need = (uint64_t)w * h * bpp;
            if(need > bits) return false;
            bits = (uint32_t)need;
        }
        uint32_t bytes = (bits + 7) / 8;
        uint8_t* dst = f->bitmap + bm_used;
        // The loop below only sets bits that are 1, so the rest must be zero beforehand.
        memset(dst, 0, bytes);
        // The pixels start right after the header fields, often in the middle of a byte. With
        // r.pos 37 the first bit is 0x04 of byte 4, and it moves to 0x80 of the first output byte.
        for(uint32_t i = 0; i < bits; i++) {
            uint32_t p = r.pos + i;
            if((r.data[p >> 3] >> (7 - (p & 7))) & 1u) dst[i >> 3] |= (uint8_t)(0x80u >> (i & 7));
        }
        bm_used += bytes;
    }

    // Kerning is read only if head announces at least four tables and data follows glyf; otherwise
    // this block is skipped.
    if(tables >= 4 && glyf_end < b->size) {
        uint32_t kern_start = glyf_end, kern_end;
        if(!lv_binfont_table(b, kern_start, "kern", &kern_end)) return false;
        uint8_t format;
        if(!lv_binfont_u8(b, kern_start + 8, &format)) return false;
        uint32_t p = kern_start + 12;
        if(format == 0) {
            uint32_t count;
            if(!lv_binfont_u32(b, p, &count)) return false;
            // Size of a pair of ids, not of one id: two bytes each or one byte each.
            uint32_t id_size = gid_fmt ? 4 : 2;
            // A pair takes its ids plus one value byte. The product is 64-bit because count is an
            // unchecked 32-bit number: 0x33333334 * 5 would wrap to 4.
            if((uint64_t)count * (id_size + 1) > kern_end - p - 4) return false;
            f->kern_data = (uint8_t*)lv_malloc(count * (id_size + 1) + 1);
            const uint8_t* src = b->data + p + 4;
            if(gid_fmt) {
                uint16_t* ids = (uint16_t*)lv_malloc(count * 4 + 2);
                // Two-byte ids are converted from little-endian to the host's order, since lookups
                // read them as 16-bit numbers.
                for(uint32_t i = 0; i < count * 2; i++) ids[i] = (uint16_t)(src[2 * i] | (src[2 * i + 1] << 8));
                lv_free(f->kern_data);
                f->kern_data = (uint8_t*)lv_malloc(count * 5 + 1);
                memcpy(f->kern_data, ids, count * 4);
                lv_free(ids);
            } else
                memcpy(f->kern_data, src, count * 2);
            // All ids come first and all values after them, in the file and in the copy: 10 pairs
            // with 4-byte id pairs put the values at byte 40.
            memcpy(f->kern_data + count * id_size, src + count * id_size, count);
            f->kern_pairs.glyph_ids = f->kern_data;
            f->kern_pairs.values = (const int8_t*)(f->kern_data + count * id_size);
            f->kern_pairs.pair_cnt = count;
            f->kern_pairs.glyph_ids_size = gid_fmt;
            f->dsc.kern_dsc = &f->kern_pairs;
            f->dsc.kern_classes = 0;
        } else if(format == 3) {
            uint16_t map_len;
            uint8_t lc, rc;
            if(!lv_binfont_u16(b, p, &map_len) || !lv_binfont_u8(b, p + 2, &lc) ||
               !lv_binfont_u8(b, p + 3, &rc))
                return false;
            // Both class maps are indexed by glyph id, so they must cover every glyph of the font.
            if(map_len < glyph_cnt) return false;
            // Two maps of one byte per glyph, then the left by right value matrix: map_len 100
            // with 5 and 6 classes needs 230 bytes.
            uint32_t need = 2u * map_len + (uint32_t)lc * rc;
            if(need > kern_end - p - 4) return false;
            f->kern_data = (uint8_t*)lv_malloc(need + 1);
            memcpy(f->kern_data, b->data + p + 4, need);
            f->kern_classes.left_class_mapping = f->kern_data;
            f->kern_classes.right_class_mapping = f->kern_data + map_len;
            f->kern_classes.class_pair_values = (const int8_t*)(f->kern_data + 2u * map_len);
            f->kern_classes.left_class_cnt = lc;
            f->kern_classes.right_class_cnt = rc;
            f->dsc.kern_dsc = &f->kern_classes;
            // kern_dsc is an untyped pointer; this flag tells which of the two structures it
            // refers to.
            f->dsc.kern_classes = 1;
        } else
            return false;
    }

    f->dsc.glyph_bitmap = f->bitmap;
    f->dsc.glyph_bitmap_size = bm_used;
    f->dsc.glyph_dsc = f->glyphs;
    f->dsc.glyph_cnt = glyph_cnt;
    f->dsc.kern_scale = kern_scale;
    f->dsc.bpp = bpp;
    f->dsc.bitmap_format = compression;
    // The descent is signed and normally negative: 0xFFFC is -4, which with an ascent of 16 gives
    // a line height of 20 and a base line of 4.
    int32_t ascent = ascent_u, descent = (int16_t)descent_u;
    f->font.line_height = ascent - descent;
    f->font.base_line = -descent;
    f->font.subpx = subpx;
    // Going through int16_t restores the sign of the 16-bit field before it is narrowed.
    f->font.underline_position = (int8_t)(int16_t)ul_pos;
    f->font.underline_thickness = (int8_t)ul_thick;
    f->font.get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt;
    f->font.get_glyph_bitmap = lv_font_get_bitmap_fmt_txt;
    f->font.dsc = &f->dsc;
    return true;
}

// Builds a font from data in memory, or returns NULL after freeing the partial record. The buffer
// is not referenced afterwards and may be released at once.
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size) {
    if(!buffer) return NULL;
    lv_binfont_buf_t b = {(const uint8_t*)buffer, size};
    lv_binfont_t* f = (lv_binfont_t*)lv_malloc(sizeof(lv_binfont_t));
    if(!lv_binfont_parse(f, &b)) {
        lv_binfont_free(f);
        return NULL;
    }
    return &f->font;
}

lv_font_t* lv_binfont_create(const char* path) {
    lv_fs_file_t file;
    if(lv_fs_open(&file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        LV_LOG_WARN("Font file open failed: %s", path);
        return NULL;
    }
    uint32_t size = 0;
    // The size is found by seeking to the end; the position must return to 0 before the read. An
    // empty file gives NULL.
    if(lv_fs_seek(&file, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(&file, &size) != LV_FS_RES_OK ||
       lv_fs_seek(&file, 0, LV_FS_SEEK_SET) != LV_FS_RES_OK || size == 0) {
        lv_fs_close(&file);
        return NULL;
    }
    uint8_t* data = (uint8_t*)lv_malloc(size);
    uint32_t br = 0;
    lv_fs_res_t res = lv_fs_read(&file, data, size, &br);
    lv_fs_close(&file);
    lv_font_t* font = NULL;
    // A short read counts as failure, so a truncated buffer is never parsed.
    if(res == LV_FS_RES_OK && br == size) font = lv_binfont_create_from_buffer(data, size);
    lv_free(data);
    if(!font) LV_LOG_WARN("Font file is damaged: %s", path);
    return font;
}

// Accepts only fonts made by this loader, because the pointer is cast back to the whole record;
// the built-in fonts are not such records. NULL is ignored.
void lv_binfont_destroy(lv_font_t* font) {
    if(!font) return;
    lv_binfont_free((lv_binfont_t*)font);
}
