// Instructions per full redraw of a typical screen on each display (an install screen: texts,
// a progress bar with a gradient). Count them with
//   valgrind --tool=callgrind --callgrind-out-file=cg.out build-gfx/tests/gfx_redraw_bench 10
//   callgrind_annotate --inclusive=yes cg.out | grep gfx_bench_redraw
// and divide each function's inclusive count by 10.
#include "tests/gfx/gfx_test_support.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Builds the same kind of screen for either display: a column holding a title row with a
// percentage, a progress bar and, on the back one, a detail line. `back` picks fonts, sizes and
// colours, and packs the content at the bottom of the column instead of the top.
void build_screen(lv_obj_t* scr, bool back) {
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(scr, lv_color_black(), LV_PART_MAIN);
    const lv_font_t* font = back ? &lv_font_lumo_regular_9 : &lv_font_lumo_regular_5;
    lv_obj_t* col = lv_obj_create(scr);
    lv_obj_set_size(col, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(col, back ? LV_FLEX_ALIGN_END : LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START,
                          LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_hor(col, back ? 2 : 0, LV_PART_MAIN);
    lv_obj_t* row = lv_obj_create(col);
    lv_obj_set_size(row, LV_PCT(100), back ? LV_SIZE_CONTENT : 9);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_t* title = lv_label_create(row);
    lv_obj_set_style_text_font(title, font, LV_PART_MAIN);
    lv_obj_set_style_text_color(title, lv_color_white(), LV_PART_MAIN);
    lv_label_set_text(title, "Installing update");
    // The title takes the width the percentage leaves, which pushes the percentage to the right
    // end of the row.
    lv_obj_set_flex_grow(title, 1);
    lv_obj_t* pct = lv_label_create(row);
    lv_obj_set_style_text_font(pct, font, LV_PART_MAIN);
    lv_obj_set_style_text_color(pct, lv_color_white(), LV_PART_MAIN);
    lv_label_set_text(pct, "42%");
    lv_obj_t* bar = lv_obj_create(col);
    lv_obj_set_size(bar, LV_PCT(100), back ? 6 : 4);
    // White at 20 % over the black screen gives about 0x33 grey (255 × 51 / 255 = 51), so both
    // tracks look nearly alike, but the back one has to be blended.
    lv_obj_set_style_bg_opa(bar, back ? LV_OPA_20 : LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(bar, back ? lv_color_white() : lv_color_hex(0x333333), LV_PART_MAIN);
    lv_obj_set_style_radius(bar, back ? 3 : 0, LV_PART_MAIN);
    lv_obj_t* fill = lv_obj_create(bar);
    lv_obj_set_size(fill, LV_PCT(42), LV_PCT(100));
    lv_obj_set_style_bg_opa(fill, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(fill, back ? lv_color_white() : lv_color_hex(0x104224), LV_PART_MAIN);
    // The front fill adds the cost of a gradient; the back fill is plain white with rounded ends.
    if(!back) {
        lv_obj_set_style_bg_grad_color(fill, lv_color_hex(0x16A34A), LV_PART_MAIN);
        lv_obj_set_style_bg_grad_dir(fill, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    }
    lv_obj_set_style_radius(fill, back ? 3 : 0, LV_PART_MAIN);
    if(back) {
        lv_obj_t* detail = lv_label_create(col);
        lv_obj_set_style_text_font(detail, &lv_font_lumo_regular_7, LV_PART_MAIN);
        lv_obj_set_style_text_color(detail, lv_color_hex(0x888888), LV_PART_MAIN);
        lv_label_set_text(detail, "Writing flash");
    }
}

// Each display's redraws in a function of its own, so that callgrind's inclusive cost of the
// function is the cost of `rounds` full redraws.
__attribute__((noinline)) void gfx_bench_redraw_front(GfxTestDisplay* d, int rounds) {
    for(int i = 0; i < rounds; i++) {
        // lv_refr_now draws only what is marked invalid, so the whole screen is marked in each
        // round; otherwise later rounds would find nothing to draw.
        lv_obj_invalidate(lv_display_get_screen_active(d->disp));
        lv_refr_now(d->disp);
    }
}

__attribute__((noinline)) void gfx_bench_redraw_back(GfxTestDisplay* d, int rounds) {
    for(int i = 0; i < rounds; i++) {
        lv_obj_invalidate(lv_display_get_screen_active(d->disp));
        lv_refr_now(d->disp);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Any other count than 10 needs its own divisor when reading the profile. An argument that is
    // not a number gives 0, and no round runs.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    GfxTestDisplay front, back;
    gfx_test_start(&front, &back);
    lv_display_set_default(front.disp);
    build_screen(lv_display_get_screen_active(front.disp), false);
    lv_display_set_default(back.disp);
    build_screen(lv_display_get_screen_active(back.disp), true);
    // The first refresh also lays out the new objects. Doing it here keeps that work out of the
    // two counted functions.
    lv_refr_now(front.disp);
    lv_refr_now(back.disp);
    gfx_bench_redraw_front(&front, rounds);
    gfx_bench_redraw_back(&back, rounds);
    std::printf("%d full redraws of each display (72x16 RGB888, 160x80 L8)\n", rounds);
    // The engine is stopped while both frames are still in scope, because the displays use them as
    // draw buffers.
    gfx_test_stop();
    return 0;
}
