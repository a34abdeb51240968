// The panel view: where each panel pixel lands and how it looks (LED dots on a dark board, OLED
// pixels with their gaps), the text strip, and a golden picture of test patterns on both panels.
#include "tools/panel_view/panel_view.h"

#include "targets/sim/host/sim_frames.h"
#include "tests/pictures/pictures_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Front: colour bars in the top half, a grey ramp below, one LED off; back: the 16 grey levels
// as columns, a white frame around them.
PanelPicture front_pattern() {
    PanelPicture p{72, 16, 3, std::vector<uint8_t>(72 * 16 * 3)};
    const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for(uint32_t y = 0; y < 16; y++)
        for(uint32_t x = 0; x < 72; x++) {
            uint8_t* c = &p.pixels[(y * 72 + x) * 3];
            if(y < 8)
                std::copy(bars[x / 9], bars[x / 9] + 3, c);
            else
                c[0] = c[1] = c[2] = uint8_t(x * 255 / 71);
        }
    return p;
}

PanelPicture back_pattern() {
    PanelPicture p{160, 80, 1, std::vector<uint8_t>(160 * 80)};
    for(uint32_t y = 0; y < 80; y++)
        for(uint32_t x = 0; x < 160; x++)
            p.pixels[y * 160 + x] = (x == 0 || y == 0 || x == 159 || y == 79) ? 255 : uint8_t((x / 10) * 17);
    return p;
}

const uint8_t* at(const PanelViewImage& v, uint32_t x, uint32_t y) { return &v.pixels[((size_t)y * v.width + x) * 3]; }

std::string rgb(const uint8_t* c) {
    char s[16];
    std::snprintf(s, sizeof(s), "%02x%02x%02x", c[0], c[1], c[2]);
    return s;
}

// Where the panels sit in the view (the layout the header gives).
constexpr uint32_t kFrontX = 16, kFrontY = (PANEL_VIEW_HEIGHT - 128) / 2, kBackX = 16 * 2 + 72 * 8, kBackY = 16;

TEST(PanelView, TheLayoutHoldsBothPanelsSideBySide) {
    EXPECT_EQ(PANEL_VIEW_WIDTH, 16u + 576 + 16 + 640 + 16);
    EXPECT_EQ(PANEL_VIEW_HEIGHT, 16u + 320 + 16);
    PanelViewImage v = panel_view_compose(front_pattern(), back_pattern());
    EXPECT_EQ(v.width, PANEL_VIEW_WIDTH);
    EXPECT_EQ(v.height, PANEL_VIEW_HEIGHT);
    EXPECT_EQ(v.pixels.size(), (size_t)v.width * v.height * 3);
}

// One row per probe: a view pixel and the colour it must have.
struct Probe {
    const char* what;
    uint32_t x, y;
    const char* colour;
};

TEST(PanelView, PixelsLandInTheirCells) {
    PanelViewImage v = panel_view_compose(front_pattern(), back_pattern());
    const Probe probes[] = {
        {"background, top left", 0, 0, "1c1c1c"},
        {"front LED (0,0) centre", kFrontX + 3, kFrontY + 3, "ffffff"},
        {"front LED (0,0) corner: board", kFrontX, kFrontY, "0a0a0a"},
        {"front LED (0,0) last column: board", kFrontX + 7, kFrontY + 3, "0a0a0a"},
        {"front LED (0,0) dot's left edge", kFrontX + 1, kFrontY + 3, "ffffff"},
        {"front LED (9,0) yellow bar", kFrontX + 9 * 8 + 4, kFrontY + 4, "ffff00"},
        {"front LED (63,3) the black bar: unlit dot", kFrontX + 63 * 8 + 3, kFrontY + 3 * 8 + 4, "1e1e1e"},
        {"front LED (71,15) ramp's end", kFrontX + 71 * 8 + 3, kFrontY + 15 * 8 + 3, "ffffff"},
        {"front LED (0,8) ramp's start: unlit", kFrontX + 3, kFrontY + 8 * 8 + 3, "1e1e1e"},
        {"back pixel (0,0) frame", kBackX, kBackY, "ffffff"},
        {"back pixel (0,0) gap column", kBackX + 3, kBackY + 1, "000000"},
        {"back pixel (0,0) gap row", kBackX + 1, kBackY + 3, "000000"},
        {"back pixel (25,40) level 2", kBackX + 25 * 4 + 2, kBackY + 40 * 4 + 2, "222222"},
        {"back pixel (158,78) level 15", kBackX + 158 * 4, kBackY + 78 * 4, "ffffff"},
        {"back pixel (5,5) level 0", kBackX + 5 * 4 + 1, kBackY + 5 * 4 + 1, "000000"},
        {"between the panels", kBackX - 8, kBackY + 100, "1c1c1c"},
    };
    for(const Probe& p : probes) EXPECT_EQ(rgb(at(v, p.x, p.y)), p.colour) << p.what;
}

TEST(PanelView, AMissingOrMisfitPictureShowsADarkPanel) {
    PanelViewImage none = panel_view_compose({}, {});
    PanelPicture wrong{10, 10, 3, std::vector<uint8_t>(300, 255)};
    PanelPicture grey_front{72, 16, 1, std::vector<uint8_t>(72 * 16, 255)};
    PanelViewImage misfit = panel_view_compose(wrong, PanelPicture{160, 80, 3, std::vector<uint8_t>(160 * 80 * 3, 255)});
    PanelViewImage grey = panel_view_compose(grey_front, {});
    EXPECT_EQ(rgb(at(none, kFrontX + 3, kFrontY + 3)), "1e1e1e");
    EXPECT_EQ(rgb(at(none, kBackX + 1, kBackY + 1)), "000000");
    EXPECT_EQ(misfit.pixels, none.pixels);
    EXPECT_EQ(grey.pixels, none.pixels);
}

TEST(PanelView, TheTextStripDrawsEachCharacterInItsCell) {
    PanelViewImage blank = panel_view_text_strip("", 200);
    PanelViewImage text = panel_view_text_strip("42% · Writing", 200);
    PanelViewImage unknown = panel_view_text_strip("\xe2\x82\xac", 200); // a character the font lacks
    PanelViewImage question = panel_view_text_strip("?", 200);
    ASSERT_EQ(text.height, PANEL_VIEW_TEXT_HEIGHT);
    EXPECT_NE(text.pixels, blank.pixels);
    EXPECT_EQ(unknown.pixels, question.pixels);
    // Nothing is drawn left of the margin or past the 13th character cell.
    for(uint32_t y = 0; y < text.height; y++) {
        for(uint32_t x = 0; x < 16; x++) EXPECT_EQ(rgb(at(text, x, y)), "1c1c1c") << x << "," << y;
        for(uint32_t x = 16 + 13 * 6; x < 200; x++) EXPECT_EQ(rgb(at(text, x, y)), "1c1c1c") << x << "," << y;
    }
    // A text longer than the strip is cut at the last whole cell.
    PanelViewImage cut = panel_view_text_strip(std::string(100, 'M'), 40);
    for(uint32_t y = 0; y < cut.height; y++)
        for(uint32_t x = 16 + 4 * 6; x < 40; x++) EXPECT_EQ(rgb(at(cut, x, y)), "1c1c1c") << x << "," << y;
}

// Looked at enlarged before it was committed: white, yellow, cyan, green, magenta, red, blue bars
// and an unlit one over a ramp on the front; the 16 levels in a white frame on the back; the
// status text under them.
TEST(PanelView, GoldenPatterns) {
    PanelViewImage v = panel_view_stack(panel_view_compose(front_pattern(), back_pattern()),
                                        panel_view_text_strip("42% · 12.345 s virtual · 1.0x · Writing flash", PANEL_VIEW_WIDTH));
    std::string golden = pictures_env("MORVANE_SOURCE_DIR") + "/tests/pictures/golden/view_patterns.png";
    std::string error;
    if(std::getenv("MORVANE_UPDATE_GOLDEN")) {
        ASSERT_TRUE(sim_png_write(golden, v.width, v.height, 3, v.pixels, error)) << error;
    }
    std::string got = std::filesystem::temp_directory_path() / ("view_patterns_" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(sim_png_write(got, v.width, v.height, 3, v.pixels, error)) << error;
    std::string a = pictures_slurp(got), b = pictures_slurp(golden);
    std::filesystem::remove(got);
    ASSERT_FALSE(b.empty()) << "missing golden file " << golden;
    EXPECT_TRUE(a == b) << "the view differs from " << golden;
}

} // namespace
