// What the list views rely on in the engine: scrolling a newly focused child into view, with the
// vertical snap settings deciding where it lands, scroll-begin handlers seeing the animation they
// may shorten, and translations moving an object without moving its neighbours.
#include "tests/gfx/gfx_test_support.h"

#include <gtest/gtest.h>

namespace {

class GfxScroll : public ::testing::Test {
protected:
    GfxTestDisplay front, back;
    lv_obj_t* list = nullptr;
    lv_obj_t* items[5] = {};
    lv_group_t* group = nullptr;
    void SetUp() override {
        gfx_test_start(&front, &back);
        // A 40-row column of five 16-row children, each scrolled to when focused.
        list = lv_obj_create(lv_display_get_screen_active(back.disp));
        lv_obj_set_size(list, 100, 40);
        lv_obj_set_style_pad_all(list, 0, LV_PART_MAIN);
        lv_obj_set_style_pad_row(list, 0, LV_PART_MAIN);
        lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
        group = lv_group_create();
        lv_group_set_wrap(group, false);
        for(lv_obj_t*& item : items) {
            item = lv_obj_create(list);
            lv_obj_set_size(item, 100, 16);
            lv_obj_add_flag(item, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
            lv_group_add_obj(group, item);
        }
        lv_obj_update_layout(list);
    }
    void TearDown() override {
        lv_group_delete(group);
        gfx_test_stop();
    }
    // Where the focused child's top lands, relative to the list's top.
    int32_t focus(int index) {
        lv_group_focus_obj(items[index]);
        lv_obj_update_layout(list);
        return items[index]->coords.y1 - list->coords.y1;
    }
};

int g_scroll_begins;
void shorten(lv_event_t* e) {
    auto* a = (lv_anim_t*)lv_event_get_param(e);
    if(a) a->duration = 0;
    g_scroll_begins++;
}

} // namespace

TEST_F(GfxScroll, FocusScrollsTheChildIntoView) {
    // No snap: the least scroll that shows the whole child.
    EXPECT_EQ(focus(2), 40 - 16);
    EXPECT_EQ(focus(3), 40 - 16);
    EXPECT_EQ(focus(2), 40 - 32); // already in view: no scroll
    EXPECT_EQ(focus(0), 0);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_START);
    EXPECT_EQ(focus(3), 0);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_END);
    EXPECT_EQ(focus(1), 40 - 16);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    EXPECT_EQ(focus(2), (40 - 16) / 2);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 32 - 12);
}

TEST_F(GfxScroll, ScrollBeginHandlersSeeTheAnimation) {
    g_scroll_begins = 0;
    lv_obj_add_event_cb(list, shorten, LV_EVENT_SCROLL_BEGIN, nullptr);
    focus(4);
    EXPECT_EQ(g_scroll_begins, 1);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 80 - 40);
    // Without animation no scroll-begin is sent.
    lv_obj_scroll_to_y(list, 0, LV_ANIM_OFF);
    EXPECT_EQ(g_scroll_begins, 1);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
}

TEST_F(GfxScroll, TranslationsMoveOnlyTheObject) {
    lv_obj_set_style_translate_y(items[1], -2, LV_PART_MAIN);
    lv_obj_set_style_translate_x(items[1], 5, LV_PART_MAIN);
    lv_obj_update_layout(list);
    EXPECT_EQ(items[1]->coords.y1 - list->coords.y1, 16 - 2);
    EXPECT_EQ(items[1]->coords.x1 - list->coords.x1, 5);
    EXPECT_EQ(items[2]->coords.y1 - list->coords.y1, 32);
    EXPECT_EQ(lv_obj_get_height(items[1]), 16);
}
