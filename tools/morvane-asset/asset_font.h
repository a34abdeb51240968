// Font conversion for the asset tool: glyphs rasterised through FreeType (outline fonts at a
// pixel size, bitmap fonts such as BDF or PCF at their own size), written in the binary font
// format the engine loads, or as C++ source of a built-in font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AssetGlyph {
    uint32_t code = 0;
    int32_t adv_w = 0; // whole pixels
    int32_t x = 0;     // box left from the pen
    int32_t y = 0;     // box bottom above the baseline
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint8_t> pixels; // w × h coverage 0..255, top row first
};

struct AssetFont {
    int32_t size = 0;
    int32_t ascent = 0;
    int32_t descent = 0; // negative below the baseline
    int32_t underline_position = 0;
    int32_t underline_thickness = 0;
    std::vector<AssetGlyph> glyphs; // ascending code points
};

struct AssetRange {
    uint32_t first;
    uint32_t last;
};

// Code points 0x20..0x7E and 0xA0..0xFF and a few symbols (ellipsis, angle quotes, infinity,
// triangle), as far as the font has them.
std::vector<AssetRange> asset_font_default_ranges();
// Parses "0x20-0x7F,0x2026"; false on a malformed list.
bool asset_font_parse_ranges(const std::string& text, std::vector<AssetRange>* out);
// Empty string on success, else the error text.
std::string asset_font_load(const std::string& path, int size, int bpp,
                            const std::vector<AssetRange>& ranges, AssetFont* out);
std::vector<uint8_t> asset_font_write_bin(const AssetFont& font, int bpp);
std::string asset_font_write_source(const AssetFont& font, int bpp, const std::string& name);
