#include "asset_font.h"
#include <core/byte_order.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstring>

std::vector<AssetRange> asset_font_default_ranges() {
    return {{0x20, 0x7E}, {0xA0, 0xFF}, {0x2026, 0x2026}, {0x2039, 0x203A}, {0x221E, 0x221E}, {0x25B6, 0x25B6}};
}

bool asset_font_parse_ranges(const std::string& text, std::vector<AssetRange>* out) {
    out->clear();
    size_t pos = 0;
    while(pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() : comma + 1;
        size_t dash = part.find('-');
        char* end = nullptr;
        unsigned long a = std::strtoul(part.c_str(), &end, 0);
        if(end == part.c_str()) return false;
        unsigned long b = a;
        if(dash != std::string::npos) {
            const char* s = part.c_str() + dash + 1;
            b = std::strtoul(s, &end, 0);
            if(end == s) return false;
        } else if(*end) {
            return false;
        }
        if(b < a || b > 0x10FFFF) return false;
        out->push_back({(uint32_t)a, (uint32_t)b});
    }
    return !out->empty();
}

std::string asset_font_load(const std::string& path, int size, int bpp,
                            const std::vector<AssetRange>& ranges, AssetFont* out) {
    FT_Library lib;
    if(FT_Init_FreeType(&lib)) return "cannot start FreeType";
    FT_Face face;
    if(FT_New_Face(lib, path.c_str(), 0, &face)) {
        FT_Done_FreeType(lib);
        return "cannot read font " + path;
    }
    if(FT_IS_SCALABLE(face)) {
        if(FT_Set_Pixel_Sizes(face, 0, (FT_UInt)size)) {
            FT_Done_Face(face);
            FT_Done_FreeType(lib);
            return "cannot set size " + std::to_string(size);
        }
    } else if(face->num_fixed_sizes > 0) {
        int best = 0;
        for(int i = 0; i < face->num_fixed_sizes; i++)
            if(std::abs(face->available_sizes[i].height - size) < std::abs(face->available_sizes[best].height - size)) best = i;
        FT_Select_Size(face, best);
    }
    out->size = size;
    out->ascent = (int32_t)((face->size->metrics.ascender + 32) >> 6);
    out->descent = -(int32_t)((-face->size->metrics.descender + 32) >> 6);
    if(FT_IS_SCALABLE(face)) {
        out->underline_position = (int32_t)FT_MulFix(face->underline_position, face->size->metrics.y_scale) >> 6;
        out->underline_thickness = (int32_t)FT_MulFix(face->underline_thickness, face->size->metrics.y_scale) >> 6;
    }
    out->glyphs.clear();
    std::vector<uint32_t> codes;
    for(const AssetRange& r : ranges)
        for(uint32_t c = r.first; c <= r.last; c++) codes.push_back(c);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    FT_Int32 flags = FT_LOAD_RENDER | (bpp == 1 ? (FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) : FT_LOAD_TARGET_NORMAL);
    for(uint32_t code : codes) {
        if(FT_Get_Char_Index(face, code) == 0) continue;
        if(FT_Load_Char(face, code, flags)) continue;
        FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        AssetGlyph g;
        g.code = code;
        g.adv_w = (int32_t)((slot->advance.x + 32) >> 6);
        g.w = (int32_t)bm.width;
        g.h = (int32_t)bm.rows;
        g.x = slot->bitmap_left;
        g.y = slot->bitmap_top - g.h;
        g.pixels.resize((size_t)g.w * g.h);
        for(int32_t y = 0; y < g.h; y++) {
            const uint8_t* row = bm.buffer + (ptrdiff_t)y * bm.pitch;
            for(int32_t x = 0; x < g.w; x++) {
                uint8_t v;
                if(bm.pixel_mode == FT_PIXEL_MODE_MONO)
                    v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                else
                    v = row[x];
                g.pixels[(size_t)y * g.w + x] = v;
            }
        }
        // Trim empty border rows and columns, as the box should be tight.
        int32_t top = 0, bottom = g.h - 1, left = 0, right = g.w - 1;
        auto row_empty = [&](int32_t y) {
            for(int32_t x = 0; x < g.w; x++)
                if(g.pixels[(size_t)y * g.w + x] >> (8 - bpp)) return false;
            return true;
        };
        auto col_empty = [&](int32_t x) {
            for(int32_t y = top; y <= bottom; y++)
                if(g.pixels[(size_t)y * g.w + x] >> (8 - bpp)) return false;
            return true;
        };
        while(top <= bottom && row_empty(top)) top++;
        while(bottom >= top && row_empty(bottom)) bottom--;
        if(top > bottom) {
            g.w = g.h = 0;
            g.x = g.y = 0;
            g.pixels.clear();
        } else {
            while(left < right && col_empty(left)) left++;
            while(right > left && col_empty(right)) right--;
            AssetGlyph t = g;
            t.w = right - left + 1;
            t.h = bottom - top + 1;
            t.x = g.x + left;
            t.y = g.y + (g.h - 1 - bottom);
            t.pixels.assign((size_t)t.w * t.h, 0);
            for(int32_t y = 0; y < t.h; y++)
                for(int32_t x = 0; x < t.w; x++) t.pixels[(size_t)y * t.w + x] = g.pixels[(size_t)(y + top) * g.w + x + left];
            g = t;
        }
        out->glyphs.push_back(std::move(g));
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if(out->glyphs.empty()) return "the font has none of the requested glyphs";
    return "";
}

namespace {

struct BitWriter {
    std::vector<uint8_t> bytes;
    uint32_t bit = 0;
    void put(uint32_t v, uint32_t n) {
        for(uint32_t i = n; i > 0; i--) {
            if(bit % 8 == 0) bytes.push_back(0);
            if((v >> (i - 1)) & 1u) bytes.back() |= (uint8_t)(0x80u >> (bit % 8));
            bit++;
        }
    }
};

uint32_t unsigned_bits(int32_t v) {
    uint32_t n = 0;
    while(v) {
        n++;
        v >>= 1;
    }
    return n;
}
uint32_t signed_bits(int32_t v) { return v >= 0 ? unsigned_bits(v) + 1 : unsigned_bits(-v - 1) + 1; }

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    le_put16(&b[at], (uint16_t)v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    le_put32(&b[at], v);
}
void align4(std::vector<uint8_t>& b) {
    while(b.size() % 4) b.push_back(0);
}

} // namespace

std::vector<uint8_t> asset_font_write_bin(const AssetFont& font, int bpp) {
    bool mono = std::all_of(font.glyphs.begin(), font.glyphs.end(),
                            [&](const AssetGlyph& g) { return g.adv_w == font.glyphs[0].adv_w; });
    uint32_t xy_bits = 0, wh_bits = 0, adv_bits = 0;
    int32_t min_y = 0, max_y = 0;
    for(const AssetGlyph& g : font.glyphs) {
        xy_bits = std::max({xy_bits, signed_bits(g.x), signed_bits(g.y)});
        wh_bits = std::max({wh_bits, unsigned_bits(g.w), unsigned_bits(g.h)});
        adv_bits = std::max(adv_bits, signed_bits(g.adv_w));
        min_y = std::min(min_y, g.y);
        max_y = std::max(max_y, g.y + g.h);
    }
    if(mono) adv_bits = 0;

    std::vector<uint8_t> head(48, 0);
    put32(head, 0, 48);
    memcpy(&head[4], "head", 4);
    put32(head, 8, 1);
    put16(head, 12, 3);
    put16(head, 14, (uint32_t)font.size);
    put16(head, 16, (uint32_t)font.ascent);
    put16(head, 18, (uint32_t)(uint16_t)(int16_t)font.descent);
    put16(head, 20, (uint32_t)font.ascent);
    put16(head, 22, (uint32_t)(uint16_t)(int16_t)font.descent);
    put16(head, 26, (uint32_t)(uint16_t)(int16_t)min_y);
    put16(head, 28, (uint32_t)(uint16_t)(int16_t)max_y);
    put16(head, 30, mono ? (uint32_t)font.glyphs[0].adv_w : 0);
    put16(head, 32, 16);
    head[34] = 1; // 32-bit glyph offsets
    head[35] = font.glyphs.size() + 1 > 255 ? 1 : 0;
    head[36] = 0; // whole-pixel advances
    head[37] = (uint8_t)bpp;
    head[38] = (uint8_t)xy_bits;
    head[39] = (uint8_t)wh_bits;
    head[40] = (uint8_t)adv_bits;
    head[41] = 0; // uncompressed
    put16(head, 44, (uint32_t)(uint16_t)(int16_t)font.underline_position);
    put16(head, 46, (uint32_t)font.underline_thickness);

    // One sparse table of code point offsets; glyph ids follow the code order.
    uint32_t first = font.glyphs.front().code;
    std::vector<uint8_t> cmap(12 + 16, 0);
    memcpy(&cmap[4], "cmap", 4);
    put32(cmap, 8, 1);
    put32(cmap, 12, 28);
    put32(cmap, 16, first);
    put16(cmap, 20, font.glyphs.back().code - first + 1);
    put16(cmap, 22, 1);
    put16(cmap, 24, (uint32_t)font.glyphs.size());
    cmap[26] = 3;
    for(const AssetGlyph& g : font.glyphs) {
        cmap.push_back((uint8_t)(g.code - first));
        cmap.push_back((uint8_t)((g.code - first) >> 8));
    }
    align4(cmap);
    put32(cmap, 0, (uint32_t)cmap.size());

    std::vector<uint8_t> glyf(8, 0);
    memcpy(&glyf[4], "glyf", 4);
    std::vector<uint32_t> offsets = {0};
    for(const AssetGlyph& g : font.glyphs) {
        offsets.push_back((uint32_t)glyf.size());
        BitWriter w;
        if(!mono) w.put((uint32_t)g.adv_w, adv_bits);
        w.put((uint32_t)g.x, xy_bits);
        w.put((uint32_t)g.y, xy_bits);
        w.put((uint32_t)g.w, wh_bits);
        w.put((uint32_t)g.h, wh_bits);
        for(uint8_t p : g.pixels) w.put(p >> (8 - bpp), (uint32_t)bpp);
        glyf.insert(glyf.end(), w.bytes.begin(), w.bytes.end());
    }
    align4(glyf);
    put32(glyf, 0, (uint32_t)glyf.size());

    std::vector<uint8_t> loca(12, 0);
    memcpy(&loca[4], "loca", 4);
    put32(loca, 8, (uint32_t)offsets.size());
    for(uint32_t o : offsets) {
        size_t at = loca.size();
        loca.resize(at + 4);
        put32(loca, at, o);
    }
    align4(loca);
    put32(loca, 0, (uint32_t)loca.size());

    std::vector<uint8_t> out;
    for(auto* t : {&head, &cmap, &loca, &glyf}) out.insert(out.end(), t->begin(), t->end());
    return out;
}

std::string asset_font_write_source(const AssetFont& font, int bpp, const std::string& name) {
    std::string s;
    char buf[256];
    s += "// Generated by the asset tool's font converter; do not edit.\n";
    s += "#include <lib/lv_engine/font/lv_font.h>\n\nnamespace {\n\n";
    std::vector<uint8_t> bitmap;
    std::vector<uint32_t> index;
    for(const AssetGlyph& g : font.glyphs) {
        index.push_back((uint32_t)bitmap.size());
        BitWriter w;
        for(uint8_t p : g.pixels) w.put(p >> (8 - bpp), (uint32_t)bpp);
        bitmap.insert(bitmap.end(), w.bytes.begin(), w.bytes.end());
    }
    s += "const uint8_t glyph_bitmap[] = {";
    for(size_t i = 0; i < bitmap.size(); i++) {
        snprintf(buf, sizeof(buf), "%s0x%02x,", i % 16 ? " " : "\n    ", bitmap[i]);
        s += buf;
    }
    s += "\n    0x00};\n\nconst lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {\n    {0, 0, 0, 0, 0, 0},\n";
    for(size_t i = 0; i < font.glyphs.size(); i++) {
        const AssetGlyph& g = font.glyphs[i];
        snprintf(buf, sizeof(buf), "    {%u, %d, %d, %d, %d, %d}, // U+%04X\n", index[i], g.adv_w * 16, g.w, g.h,
                 g.x, g.y, g.code);
        s += buf;
    }
    uint32_t first = font.glyphs.front().code;
    s += "};\n\nconst uint16_t unicode_list[] = {";
    for(size_t i = 0; i < font.glyphs.size(); i++) {
        snprintf(buf, sizeof(buf), "%s%u,", i % 12 ? " " : "\n    ", font.glyphs[i].code - first);
        s += buf;
    }
    s += "\n};\n\n";
    snprintf(buf, sizeof(buf),
             "const lv_font_fmt_txt_cmap_t cmaps[] = {\n    {%u, %u, 1, unicode_list, nullptr, %zu, "
             "LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},\n};\n\n",
             first, font.glyphs.back().code - first + 1, font.glyphs.size());
    s += buf;
    snprintf(buf, sizeof(buf),
             "const lv_font_fmt_txt_dsc_t font_dsc = {\n    glyph_bitmap, sizeof(glyph_bitmap), glyph_dsc, %zu, "
             "cmaps, nullptr, 16, 1, %d, 0, LV_FONT_FMT_TXT_PLAIN,\n};\n\n} // namespace\n\n",
             font.glyphs.size() + 1, bpp);
    s += buf;
    snprintf(buf, sizeof(buf),
             "extern const lv_font_t %s = {\n    lv_font_get_glyph_dsc_fmt_txt, lv_font_get_bitmap_fmt_txt, %d, %d, 0, "
             "%d, %d, &font_dsc, nullptr, nullptr,\n};\n",
             name.c_str(), font.ascent - font.descent, -font.descent, font.underline_position,
             font.underline_thickness);
    s += buf;
    return s;
}
