// Golden pictures of engine scenes on the 72 × 16 RGB888 and the 160 × 80 L8 display, compared
// byte for byte. Regenerate after an intended change of the renderer with
//   MORVANE_UPDATE_GOLDEN=1 ctest --test-dir build-gfx -R gfx_scene_test
// and look at the files in tests/gfx/golden/ before committing them.
#include "tests/gfx/gfx_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// 9 × 9, 1-bit indexed: a frame with two diagonals.
const uint8_t kIcon[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, // palette: transparent, opaque magenta
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80,
    0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};
// The descriptor only points at kIcon. The data is 8 bytes of palette followed by 9 rows of 2
// bytes, 26 in all; the palette has to come first for an indexed format.
lv_image_dsc_t icon_dsc() {
    lv_image_dsc_t d = {};
    d.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.header.cf = LV_COLOR_FORMAT_I1;
    d.header.w = 9;
    d.header.h = 9;
    // Nine pixels of one bit need two bytes per row; the last seven bits of each row are padding.
    d.header.stride = 2;
    d.data = kIcon;
    d.data_size = sizeof(kIcon);
    return d;
}

// 4 × 4 ARGB8888 with an alpha ramp.
uint8_t kRamp[4 * 4 * 4];
// Fills the shared kRamp and returns a descriptor pointing at it, so repeated calls write the same
// values again. Bytes are in blue, green, red, alpha order: pixel 0 has blue 0 and alpha 255,
// pixel 15 has blue 240 and alpha 30, so no pixel is fully transparent.
lv_image_dsc_t ramp_dsc() {
    for(int i = 0; i < 16; i++) {
        kRamp[4 * i] = (uint8_t)(i * 16);
        kRamp[4 * i + 1] = 0x80;
        kRamp[4 * i + 2] = 0xFF;
        kRamp[4 * i + 3] = (uint8_t)(255 - i * 15);
    }
    lv_image_dsc_t d = {};
    d.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.header.cf = LV_COLOR_FORMAT_ARGB8888;
    d.header.w = 4;
    d.header.h = 4;
    d.header.stride = 16;
    d.data = kRamp;
    d.data_size = sizeof(kRamp);
    return d;
}

// An opaque rectangle of one colour. With the scrollable flag off, content larger than the box is
// cut at its edge instead of giving it a scroll range.
lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(o, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    return o;
}

// The height is left to follow the text, so modes that need a fixed height, such as dots, get it
// from the caller afterwards.
lv_obj_t* label(lv_obj_t* parent, const char* text, lv_label_long_mode_t mode, int32_t w, const lv_font_t* font) {
    lv_obj_t* l = lv_label_create(parent);
    lv_obj_set_style_text_color(l, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_text_font(l, font, LV_PART_MAIN);
    lv_label_set_long_mode(l, mode);
    lv_obj_set_width(l, w);
    lv_label_set_text(l, text);
    return l;
}

// A container used for layout alone: it sets no background, and gaps or alignment are up to the
// caller.
lv_obj_t* flex(lv_obj_t* parent, lv_flex_flow_t flow, int32_t w, int32_t h) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_size(o, w, h);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(o, flow);
    return o;
}

// Shows one label for each long mode, all narrower than their text so that the mode has to act.
// The same scene serves two pictures, one at the start and one after the scrolling labels have
// moved.
void scene_labels(lv_obj_t* scr, bool big) {
    const lv_font_t* f = big ? &lv_font_lumo_regular_9 : &lv_font_lumo_regular_5;
    lv_obj_t* col = flex(scr, LV_FLEX_FLOW_COLUMN, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_pad_row(col, big ? 1 : 0, LV_PART_MAIN);
    // Two labels share the last row, so twice this width has to fit: 2 × 70 = 140 of 160 pixels,
    // and 2 × 34 = 68 of 72.
    int32_t w = big ? 70 : 34;
    lv_obj_t* wrap = label(col, "Wrapped text over lines", LV_LABEL_LONG_WRAP, w, f);
    lv_obj_t* dots = label(col, "Dotted text over lines", LV_LABEL_LONG_DOT, w, f);
    // With one line of height the text cannot wrap further down, so it has to end in dots.
    lv_obj_set_height(dots, f->line_height);
    lv_obj_t* clip = label(col, "Clipped text over", LV_LABEL_LONG_CLIP, w, f);
    lv_obj_set_height(clip, f->line_height);
    lv_obj_t* row = flex(col, LV_FLEX_FLOW_ROW, LV_PCT(100), LV_SIZE_CONTENT);
    lv_obj_t* scroll = label(row, "Scrolling back and forth", LV_LABEL_LONG_SCROLL, w, f);
    lv_obj_t* circ = label(row, "Circular scroll", LV_LABEL_LONG_SCROLL_CIRCULAR, w, f);
    lv_obj_set_style_text_align(wrap, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    lv_obj_set_style_text_color(clip, lv_color_hex(0x40C0FF), LV_PART_MAIN);
    // A fixed duration keeps the scroll position at a given engine time independent of the
    // engine's default speed.
    lv_obj_set_style_anim_duration(scroll, 1000, LV_PART_MAIN);
    lv_obj_set_style_anim_duration(circ, 1000, LV_PART_MAIN);
    if(!big) {
        // The small display shows the two scrolling ones.
        lv_obj_add_flag(wrap, LV_OBJ_FLAG_HIDDEN);
        // Hidden children take no room in a flex layout, so what remains, the dotted label and the
        // scrolling row, moves up.
        lv_obj_add_flag(clip, LV_OBJ_FLAG_HIDDEN);
    }
}

// Covers main and cross alignment, growing children, and a wrapping column that floats above the
// rest.
void scene_flex(lv_obj_t* scr, bool big) {
    const lv_flex_align_t places[] = {LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_CENTER,
                                      LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_SPACE_AROUND,
                                      LV_FLEX_ALIGN_SPACE_BETWEEN};
    // The heights are chosen to fit the display: 6 × 10 + 12 = 72 of 80 rows, and 6 × 2 + 4 = 16
    // of 16.
    int32_t rh = big ? 10 : 2;
    lv_obj_t* col = flex(scr, LV_FLEX_FLOW_COLUMN, LV_PCT(100), LV_PCT(100));
    for(int i = 0; i < 6; i++) {
        lv_obj_t* row = flex(col, LV_FLEX_FLOW_ROW, LV_PCT(big ? 60 : 100), rh);
        // The cast relies on start, end and center being the enum values 0, 1 and 2, so rows 0 to
        // 5 go through these three cross alignments twice.
        lv_obj_set_flex_align(row, places[i], (lv_flex_align_t)(i % 3), LV_FLEX_ALIGN_START);
        // The middle box fills the row's height and its neighbours half of it, which makes the
        // cross alignment visible. The colour step stays within each channel: 0x3060FF, 0x60A0FF,
        // 0x90E0FF.
        for(int k = 0; k < 3; k++) box(row, 5 + k, k == 1 ? rh : rh / 2, 0x3060FF + 0x304000 * k);
    }
    // Grow: 1:2 shares, min and max sizes, and a column beside the rows.
    lv_obj_t* row = flex(col, LV_FLEX_FLOW_ROW, LV_PCT(100), big ? 12 : 4);
    lv_obj_set_style_pad_column(row, 1, LV_PART_MAIN);
    lv_obj_t* a = box(row, 4, LV_PCT(100), 0xFF4040);
    lv_obj_set_flex_grow(a, 1);
    lv_obj_t* b = box(row, 4, LV_PCT(100), 0x40FF40);
    lv_obj_set_flex_grow(b, 2);
    lv_obj_t* c = box(row, 4, LV_PCT(100), 0x4040FF);
    lv_obj_set_flex_grow(c, 1);
    // Without the cap this child would get a quarter of the row. Held at 6 pixels, it leaves the
    // rest to the other two at 1:2: of 160 pixels, less two gaps and 6, 152 remain, about 50 and
    // 101.
    lv_obj_set_style_max_width(c, 6, LV_PART_MAIN);
    // Five boxes are too high for one column (5 × 9 = 45 over 40, 5 × 3 = 15 over 10), so the flow
    // has to wrap into a second one.
    lv_obj_t* side = flex(scr, LV_FLEX_FLOW_COLUMN_WRAP, big ? 50 : 20, big ? 40 : 10);
    // Floating keeps the object out of its parent's layout and scrolling. Being created after the
    // column, it is drawn on top of it.
    lv_obj_add_flag(side, LV_OBJ_FLAG_FLOATING);
    lv_obj_align(side, LV_ALIGN_TOP_RIGHT, 0, 0);
    lv_obj_set_flex_align(side, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_SPACE_EVENLY);
    for(int k = 0; k < 5; k++) box(side, 3 + k, big ? 9 : 3, 0xFFFFFF - 0x202020 * k);
}

// Draws an empty, a partly filled and a full bar. On the small display they use every row: 3 × 4
// for the bars, 2 for the gaps and 2 for the padding make 16.
void scene_bars(lv_obj_t* scr, bool big) {
    lv_obj_t* col = flex(scr, LV_FLEX_FLOW_COLUMN, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_pad_all(col, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_row(col, big ? 3 : 1, LV_PART_MAIN);
    const int32_t values[] = {0, 37, 100};
    for(int i = 0; i < 3; i++) {
        lv_obj_t* bar = lv_bar_create(col);
        lv_obj_set_size(bar, LV_PCT(100), big ? 8 : 4);
        lv_obj_set_style_bg_opa(bar, LV_OPA_20, LV_PART_MAIN);
        lv_obj_set_style_radius(bar, big ? 3 : 0, LV_PART_MAIN);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_bg_color(bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
        lv_obj_set_style_radius(bar, big ? 3 : 0, LV_PART_INDICATOR);
        // The picture is taken after 1 ms, so an animated change would be caught on its way to the
        // value.
        lv_bar_set_value(bar, values[i], LV_ANIM_OFF);
    }
}

// Places images with different recolour, opacity and blend settings on a coloured background,
// against which transparent and additive pixels can be told apart.
void scene_images(lv_obj_t* scr, bool big) {
    // An image keeps the pointer to its descriptor and is drawn after this function has returned,
    // so the descriptors have to be static.
    static lv_image_dsc_t icon, ramp;
    icon = icon_dsc();
    ramp = ramp_dsc();
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x202040), LV_PART_MAIN);
    lv_obj_t* row = flex(scr, LV_FLEX_FLOW_ROW, LV_PCT(100), LV_SIZE_CONTENT);
    lv_obj_set_style_pad_column(row, 2, LV_PART_MAIN);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    // A recolour opacity of 0 leaves the source colours as they are, whatever the recolour value
    // says.
    const struct {
        const lv_image_dsc_t* src;
        uint32_t recolor;
        lv_opa_t recolor_opa;
        lv_opa_t opa;
        lv_blend_mode_t blend;
    } imgs[] = {
        {&icon, 0, 0, LV_OPA_COVER, LV_BLEND_MODE_NORMAL},
        {&icon, 0x00FF00, LV_OPA_COVER, LV_OPA_COVER, LV_BLEND_MODE_NORMAL},
        {&icon, 0x00FFFF, LV_OPA_50, LV_OPA_60, LV_BLEND_MODE_NORMAL},
        {&ramp, 0, 0, LV_OPA_COVER, LV_BLEND_MODE_NORMAL},
        {&ramp, 0xFFFFFF, LV_OPA_70, LV_OPA_COVER, LV_BLEND_MODE_ADDITIVE},
    };
    for(const auto& d : imgs) {
        lv_obj_t* img = lv_image_create(row);
        lv_image_set_src(img, d.src);
        lv_obj_set_style_image_recolor(img, lv_color_hex(d.recolor), LV_PART_MAIN);
        lv_obj_set_style_image_recolor_opa(img, d.recolor_opa, LV_PART_MAIN);
        lv_obj_set_style_image_opa(img, d.opa, LV_PART_MAIN);
        lv_obj_set_style_blend_mode(img, d.blend, LV_PART_MAIN);
    }
    if(big) {
        // The canvas draws from this buffer for as long as it exists, so the buffer cannot be a
        // local: 16 × 8 pixels of 4 bytes.
        static uint8_t canvas_buf[16 * 8 * 4];
        lv_obj_t* canvas = lv_canvas_create(scr);
        lv_canvas_set_buffer(canvas, canvas_buf, 16, 8, LV_COLOR_FORMAT_ARGB8888);
        lv_canvas_fill_bg(canvas, lv_color_hex(0x000000), LV_OPA_TRANSP);
        // One pixel per row, two columns further each time, from (0, 0) to (14, 7); the rest stays
        // transparent and shows the screen.
        for(int i = 0; i < 8; i++) lv_canvas_set_px(canvas, 2 * i, i, lv_color_hex(0xFFC000), LV_OPA_COVER);
        lv_obj_align(canvas, LV_ALIGN_BOTTOM_LEFT, 2, -2);
    }
}

// Combines gradients in both directions with rounded corners, a border, an outline, a gradient of
// opacity and a half-transparent object.
void scene_gradients(lv_obj_t* scr, bool big) {
    int32_t h = big ? 34 : 14;
    lv_obj_t* a = box(scr, big ? 60 : 22, h, 0xFF0000);
    lv_obj_set_style_bg_grad_color(a, lv_color_hex(0x0000FF), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(a, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    lv_obj_set_style_radius(a, big ? 10 : 4, LV_PART_MAIN);
    lv_obj_align(a, LV_ALIGN_LEFT_MID, 1, 0);
    lv_obj_t* b = box(scr, big ? 50 : 22, h, 0xFFFFFF);
    lv_obj_set_style_bg_grad_color(b, lv_color_hex(0x00FF00), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(b, LV_GRAD_DIR_VER, LV_PART_MAIN);
    // Stops are on a scale of 0 to 255. The colour stays white up to a quarter of the height and
    // is fully green from three quarters on; at 34 rows the change runs from about row 8 to row
    // 25.
    lv_obj_set_style_bg_main_stop(b, 64, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_stop(b, 192, LV_PART_MAIN);
    // The radius is limited to half the shorter side, 17 or 7 pixels here, which gives the box
    // round ends.
    lv_obj_set_style_radius(b, LV_RADIUS_CIRCLE, LV_PART_MAIN);
    lv_obj_set_style_border_width(b, 1, LV_PART_MAIN);
    lv_obj_set_style_border_color(b, lv_color_hex(0xFF00FF), LV_PART_MAIN);
    lv_obj_align(b, LV_ALIGN_CENTER, big ? 5 : 3, 0);
    // Opacity stops fading a black overlay out to the left, as the install screen's fader does.
    static lv_grad_dsc_t fade;
    // The style keeps a pointer to this descriptor, which is why it is static and outlives the
    // call.
    fade.dir = LV_GRAD_DIR_HOR;
    fade.stops_count = 2;
    fade.stops[0] = {lv_color_black(), LV_OPA_TRANSP, 0};
    fade.stops[1] = {lv_color_black(), LV_OPA_COVER, 255};
    lv_obj_t* c = box(scr, big ? 30 : 10, h, 0xFFFF00);
    // The one-pixel offset leaves the display's last column for the outline, which is drawn
    // outside the box.
    lv_obj_align(c, LV_ALIGN_RIGHT_MID, -1, 0);
    lv_obj_set_style_outline_width(c, 1, LV_PART_MAIN);
    lv_obj_set_style_outline_pad(c, 0, LV_PART_MAIN);
    lv_obj_set_style_outline_color(c, lv_color_hex(0x00FFFF), LV_PART_MAIN);
    lv_obj_t* f = box(c, LV_PCT(100), LV_PCT(100), 0);
    lv_obj_set_style_bg_grad(f, &fade, LV_PART_MAIN);
    // On the small display this covers rows 1 to 8 and blends with the box behind it; on the big
    // one it ends at row 20, above that box, which starts at row 23.
    lv_obj_t* o = box(scr, big ? 20 : 8, big ? 20 : 8, 0xFFFFFF);
    lv_obj_set_style_opa(o, LV_OPA_50, LV_PART_MAIN);
    lv_obj_set_style_radius(o, 3, LV_PART_MAIN);
    lv_obj_align(o, LV_ALIGN_TOP_MID, 0, 1);
}

// One case of the test. `name` becomes part of both the test name and the golden file names, so it
// has to be unique and made of letters, digits and underscores.
struct Scene {
    const char* name;
    std::function<void(lv_obj_t*, bool)> build;
    uint32_t run_ms; // engine time before the picture (scrolling labels move)
};

class GfxScene : public ::testing::TestWithParam<Scene> {};

// Each scene gets a freshly started engine and is built once per display. The checks are EXPECT
// ones, so a differing front picture still lets the back one be compared and the engine be
// stopped.
TEST_P(GfxScene, MatchesGoldenPictures) {
    GfxTestDisplay front, back;
    gfx_test_start(&front, &back);
    const Scene& s = GetParam();
    lv_display_set_default(front.disp);
    s.build(lv_display_get_screen_active(front.disp), false);
    lv_display_set_default(back.disp);
    s.build(lv_display_get_screen_active(back.disp), true);
    // Engine time moves only by this call, which makes pictures of moving labels repeatable. The
    // two refreshes after it draw whatever is still marked invalid.
    gfx_test_run(s.run_ms);
    lv_refr_now(front.disp);
    lv_refr_now(back.disp);
    EXPECT_GT(front.flushes, 0);
    EXPECT_EQ(gfx_test_golden(front, std::string(s.name) + "_front"), "");
    EXPECT_EQ(gfx_test_golden(back, std::string(s.name) + "_back"), "");
    gfx_test_stop();
}

INSTANTIATE_TEST_SUITE_P(Scenes, GfxScene,
                         ::testing::Values(Scene{"labels", scene_labels, 1}, Scene{"labels_scrolled", scene_labels, 700},
                                           Scene{"flex", scene_flex, 1}, Scene{"bars", scene_bars, 1},
                                           Scene{"images", scene_images, 1},
                                           Scene{"gradients", scene_gradients, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
