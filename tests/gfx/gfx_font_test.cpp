// Fonts made by the reference converter load, and their glyphs draw exactly as the converter's
// own dump draws them; damaged files fail to load; built-in fonts have real glyphs.
#include "tests/gfx/gfx_test_support.h"
#include "tools/morvane-asset/asset_png.h"
#include "tools/morvane-asset/asset_render.h"
#include <tests/support/test_host.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Checks font loading against an independent reference. The converter runs twice with the same
// options, giving a binary font and a dump of glyph images; the engine loads the font, each glyph
// other than the space is rendered, and compare_glyph matches it with the dump pixel by pixel. The
// last glyph is then drawn once more by the command-line program. Further tests damage a good font
// in single places and look for blank built-in glyphs. Fonts are loaded after gfx_test_start and
// destroyed before gfx_test_stop.
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Blank border around a rendered glyph. Rendering and compare_glyph must use the same value, and
// it leaves room for glyphs that reach left of their origin.
const int32_t kMargin = 8;

// An empty string means the converter is not there, which the test turns into a skip and not a
// failure.
std::string converter() {
    std::string p = gfx_test_source_dir() + "/build/node/node_modules/.bin/lv_font_conv";
    return fs::exists(p) ? p : "";
}

std::string work_dir(const std::string& name) {
    fs::path d = test_host::binary_dir() / "gfx_font_test" / name;
    // Cleared first, so that output of an earlier run cannot stand in for a file that was not
    // written this time.
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

// True only if the command exits with 0; its output is discarded.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Covers code points below 0x10000 with one to three bytes: 0xB0 becomes C2 B0, and 0x2026 becomes
// E2 80 A6.
std::string utf8(uint32_t c) {
    std::string s;
    if(c < 0x80)
        s += (char)c;
    else if(c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
    return s;
}

struct DumpGlyph {
    uint32_t code;
    // The y axis points up from the baseline and y is the lowest row of the box, so the box covers
    // y to y + h - 1 and y is negative for descenders.
    int x, y, w, h;
};

std::vector<DumpGlyph> read_dump_info(const std::string& dir, int* typo_ascent, int* typo_descent) {
    std::ifstream in(dir + "/font_info.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<DumpGlyph> out;
    cJSON* root = cJSON_Parse(text.c_str());
    // Text that does not parse, a missing file included, gives an empty list and leaves both
    // outputs as they were.
    if(!root) return out;
    *typo_ascent = cJSON_GetObjectItem(root, "typoAscent")->valueint;
    *typo_descent = cJSON_GetObjectItem(root, "typoDescent")->valueint;
    cJSON* g;
    cJSON_ArrayForEach(g, cJSON_GetObjectItem(root, "glyphs")) {
        cJSON* b = cJSON_GetObjectItem(g, "bbox");
        out.push_back({(uint32_t)cJSON_GetObjectItem(g, "code")->valueint, cJSON_GetObjectItem(b, "x")->valueint,
                       cJSON_GetObjectItem(b, "y")->valueint, cJSON_GetObjectItem(b, "width")->valueint,
                       cJSON_GetObjectItem(b, "height")->valueint});
    }
    cJSON_Delete(root);
    return out;
}

// Every pixel of the rendered glyph equals the dump's coverage (255 − red), and nothing is drawn
// outside the glyph's box.
std::string compare_glyph(const AssetImage& r, const AssetImage& dump, const DumpGlyph& g, int ascent,
                          int typo_ascent, int typo_descent) {
    // A dump image covers the glyph's box and the font's typographic range together. With an
    // ascent of 12, a descent of -3 and a box from -4 to 5, it runs from 12 down to -4, which is
    // 17 rows.
    int max_y = std::max(g.y + g.h - 1, typo_ascent);
    int min_y = std::min(g.y, typo_descent);
    if((int)dump.height != max_y - min_y + 1) return "unexpected dump height";
    // Starts as all zero, so a rendered pixel outside the glyph's box has to be black to match.
    std::vector<uint8_t> expect((size_t)r.width * r.height, 0);
    for(int row = 0; row < (int)dump.height; row++) {
        // Image rows go down while glyph rows go up, so row 0 is max_y. Rows outside the box are
        // only filling.
        int y_up = max_y - row;
        if(y_up < g.y || y_up >= g.y + g.h) continue;
        for(int col = 0; col < g.w; col++) {
            uint8_t v = (uint8_t)(255 - dump.pixels[((size_t)row * dump.width + col) * 4]);
            int rx = kMargin + g.x + col;
            // The dump's column 0 is the left edge of the box, so g.x shifts it to the glyph's
            // place from the origin.
            int ry = kMargin + ascent - 1 - y_up;
            // An empty pixel may fall outside the rendered image, but a covered one there means
            // the glyph was cut off.
            if(rx < 0 || ry < 0 || rx >= (int)r.width || ry >= (int)r.height) {
                if(v) return "glyph outside the rendered image";
                continue;
            }
            expect[(size_t)ry * r.width + rx] = v;
        }
    }
    for(uint32_t y = 0; y < r.height; y++)
        for(uint32_t x = 0; x < r.width; x++) {
            const uint8_t* p = &r.pixels[((size_t)y * r.width + x) * 3];
            uint8_t e = expect[(size_t)y * r.width + x];
            if(p[0] != e || p[1] != e || p[2] != e) {
                std::ostringstream s;
                s << "U+" << std::hex << g.code << std::dec << " pixel (" << x << ", " << y << ") is " << (int)p[0]
                  << ", the converter drew " << (int)e;
                return s.str();
            }
        }
    return "";
}

struct Variant {
    // Also names the work directory and the test case, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    int size;
    int bpp;
    const char* extra;
    const char* range;
};

class GfxFontConv : public ::testing::TestWithParam<Variant> {};

TEST_P(GfxFontConv, GlyphsDrawAsTheConverterDumpsThem) {
    std::string conv = converter();
    if(conv.empty()) GTEST_SKIP() << "lv_font_conv is not installed (scripts/install-deps.sh installs it)";
    const Variant& v = GetParam();
    std::string dir = work_dir(v.name);
    std::string common = conv + " --font " + kDejaVu + " --size " + std::to_string(v.size) + " --bpp " +
                         std::to_string(v.bpp) + " -r " + v.range + " " + v.extra;
    ASSERT_TRUE(run(common + " --format bin -o " + dir + "/f.font"));
    ASSERT_TRUE(run(common + " --format dump -o " + dir + "/dump"));
    int typo_ascent = 0, typo_descent = 0;
    std::vector<DumpGlyph> glyphs = read_dump_info(dir + "/dump", &typo_ascent, &typo_descent);
    ASSERT_FALSE(glyphs.empty());

    gfx_test_start(nullptr, nullptr);
    lv_font_t* font = lv_binfont_create((dir + "/f.font").c_str());
    ASSERT_NE(font, nullptr);
    // Rows above the baseline: base_line counts the rows of the line that lie below it.
    int ascent = font->line_height - font->base_line;
    int checked = 0;
    for(const DumpGlyph& g : glyphs) {
        if(g.code == ' ') continue;
        AssetImage dump;
        char name[32];
        // The converter names the images by code point in lowercase hex, so 'A' is 41.png.
        snprintf(name, sizeof(name), "/dump/%x.png", g.code);
        ASSERT_TRUE(asset_png_read(dir + name, &dump)) << name;
        AssetImage r = asset_render_text(font, utf8(g.code), kMargin);
        std::string err = compare_glyph(r, dump, g, ascent, typo_ascent, typo_descent);
        ASSERT_EQ(err, "");
        checked++;
    }
    // Guards against a loop that compared next to nothing; the smallest range, that of bpp4_large,
    // has exactly three glyphs.
    EXPECT_GE(checked, 3);
    lv_binfont_destroy(font);
    gfx_test_stop();

    // The program itself draws the same.
    std::string tool = test_host::bin("morvane-asset");
    // The quotes keep the shell from treating a character such as '~' specially.
    ASSERT_TRUE(run(tool + " render " + dir + "/f.font '" + utf8(glyphs.back().code) + "' " + dir + "/r.png --margin " +
                    std::to_string(kMargin)));
    AssetImage rgba, dump;
    ASSERT_TRUE(asset_png_read(dir + "/r.png", &rgba));
    char name[32];
    snprintf(name, sizeof(name), "/dump/%x.png", glyphs.back().code);
    ASSERT_TRUE(asset_png_read(dir + name, &dump));
    AssetImage rgb = rgba;
    rgb.channels = 3;
    rgb.pixels.clear();
    // The image read back has four bytes a pixel and compare_glyph steps by three, so the fourth
    // byte of each is dropped.
    for(size_t i = 0; i < rgba.pixels.size(); i += 4) rgb.pixels.insert(rgb.pixels.end(), &rgba.pixels[i], &rgba.pixels[i + 3]);
    gfx_test_start(nullptr, nullptr);
    font = lv_binfont_create((dir + "/f.font").c_str());
    ascent = font->line_height - font->base_line;
    lv_binfont_destroy(font);
    gfx_test_stop();
    EXPECT_EQ(compare_glyph(rgb, dump, glyphs.back(), ascent, typo_ascent, typo_descent), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, GfxFontConv,
                         ::testing::Values(Variant{"bpp1", 16, 1, "", "0x20-0x7E"},
                                           Variant{"bpp2", 16, 2, "", "0x20-0x7E"},
                                           Variant{"bpp4", 16, 4, "", "0x20-0x7E,0xB0,0x2026"},
                                           Variant{"bpp4_raw", 12, 4, "--no-compress", "0x21-0x7E"},
                                           Variant{"bpp4_noprefilter", 12, 4, "--no-prefilter", "0x21-0x7E"},
                                           // Large flat areas make long runs of one value.
                                           Variant{"bpp4_large", 48, 4, "", "0x48-0x49,0x2588"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GfxFont, DamagedFilesFailToLoad) {
    std::string dir = work_dir("damaged");
    std::string tool = test_host::bin("morvane-asset");
    ASSERT_TRUE(run(tool + " font /usr/share/fonts/X11/misc/6x9.pcf.gz --size 9 --bpp 1 " + dir + "/f.font"));
    std::vector<uint8_t> good = read_file(dir + "/f.font");
    ASSERT_GT(good.size(), 100u);
    gfx_test_start(nullptr, nullptr);
    lv_font_t* f = lv_binfont_create_from_buffer(good.data(), (uint32_t)good.size());
    // The undamaged font must load, or the failures below would prove nothing about the damage.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->line_height, 9);
    lv_binfont_destroy(f);
    struct Case {
        const char* what;
        // Offset of the byte to replace, used only when cut is 0. A table starts with a four-byte
        // size followed by its label, so the head's label is at 4 and that of the table starting
        // at 48 is at 52.
        size_t at;
        uint8_t value;
        // Length to truncate the file to; 0 keeps the full length.
        size_t cut;
    } cases[] = {
        {"wrong head label", 4, 'x', 0},
        {"head size beyond the file", 1, 0x7F, 0},
        {"bits per pixel 5", 37, 5, 0},
        {"cmap label", 52, 'x', 0},
        {"truncated in the glyphs", 0, 0, 120},
        {"truncated after the head", 0, 0, 50},
    };
    for(const Case& c : cases) {
        // A fresh copy each time, so that a case has only its own damage.
        std::vector<uint8_t> bad = good;
        if(c.cut)
            bad.resize(c.cut);
        else
            bad[c.at] = c.value;
        EXPECT_EQ(lv_binfont_create_from_buffer(bad.data(), (uint32_t)bad.size()), nullptr) << c.what;
    }
    EXPECT_EQ(lv_binfont_create((dir + "/missing.font").c_str()), nullptr);
    gfx_test_stop();
}

TEST(GfxFont, BuiltInFontsHaveRealGlyphs) {
    const lv_font_t* fonts[] = {&lv_font_lumo_regular_5, &lv_font_lumo_regular_7, &lv_font_lumo_regular_9};
    int heights[] = {6, 7, 9};
    for(int i = 0; i < 3; i++) {
        EXPECT_EQ(fonts[i]->line_height, heights[i]);
        // The last code point differs by font: the first is asked for 0x2039, the other two for
        // 0x25B6.
        for(uint32_t c : {(uint32_t)'A', (uint32_t)'g', (uint32_t)'%', 0x221Eu, i ? 0x25B6u : 0x2039u}) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(fonts[i], &g, c, 0)) << i << " " << c;
            ASSERT_GT(g.box_w * g.box_h, 0);
            // One coverage byte per pixel, with rows packed without padding.
            std::vector<uint8_t> a8(g.box_w * g.box_h);
            ASSERT_NE(lv_font_get_glyph_bitmap(&g, a8.data()), nullptr);
            int set = 0;
            // Only fully covered pixels count, so a box with nothing but faint edges is still
            // reported as blank.
            for(uint8_t v : a8) set += v == 255;
            EXPECT_GT(set, 2) << "glyph " << c << " of font " << i << " is blank";
        }
    }
    EXPECT_EQ(LV_FONT_DEFAULT, &lv_font_lumo_regular_5);
}

} // namespace
