// The engine's object tree, styles, themes, geometry and flex layout, timers, animations,
// focus groups, file system and display refresh.
#include "tests/gfx/gfx_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the graphics engine headless on two displays, front and back, which are started before a
// test and stopped after it. The tests build objects, mostly on the back display's active screen
// through scr(), then force a layout or advance time with gfx_test_run, and compare resolved
// styles, coordinates, flush counts or frame bytes with values worked out by hand. Callbacks
// report through globals such as g_trace, g_ticks and g_opened. These outlive a test, so a test
// resets the ones it reads before the calls it measures.
class GfxEngine : public ::testing::Test {
protected:
    GfxTestDisplay front, back;
    void SetUp() override { gfx_test_start(&front, &back); }
    void TearDown() override { gfx_test_stop(); }
    lv_obj_t* scr() { return lv_display_get_screen_active(back.disp); }
};

TEST_F(GfxEngine, StylesResolveByStateLocalAndInheritance) {
    lv_obj_t* parent = lv_obj_create(scr());
    lv_obj_t* child = lv_label_create(parent);
    // Defaults of the engine.
    EXPECT_EQ(lv_obj_get_style_bg_opa(parent, LV_PART_MAIN), LV_OPA_TRANSP);
    // The top byte of the 32-bit value is a fully opaque alpha, so white reads 0xFFFFFFFF and
    // 0x111111 reads 0xFF111111.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(parent, LV_PART_MAIN)), 0xFFFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_text_font(child, LV_PART_MAIN), &lv_font_lumo_regular_5);
    EXPECT_EQ(lv_obj_get_style_max_width(child, LV_PART_MAIN), LV_COORD_MAX);
    // Static because an object keeps pointers to its added styles rather than copies, so a style
    // has to outlive its use by the object.
    static lv_style_t base, focused, later;
    lv_style_init(&base);
    lv_style_init(&focused);
    lv_style_init(&later);
    lv_style_set_text_color(&base, lv_color_hex(0x111111));
    lv_style_set_text_color(&focused, lv_color_hex(0x222222));
    lv_style_set_text_color(&later, lv_color_hex(0x333333));
    lv_obj_add_style(parent, &base, LV_PART_MAIN);
    lv_obj_add_style(parent, &focused, LV_STATE_FOCUSED);
    // Text properties come from the parent.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_MAIN)), 0xFF111111u);
    lv_obj_add_state(parent, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_MAIN)), 0xFF222222u);
    // A later style of the default state does not beat a matching state.
    lv_obj_add_style(parent, &later, LV_PART_MAIN);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(parent, LV_PART_MAIN)), 0xFF222222u);
    lv_obj_remove_state(parent, LV_STATE_FOCUSED);
    // Without the focus only base and later match. They are equal in state, so the one added last
    // wins.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(parent, LV_PART_MAIN)), 0xFF333333u);
    // Local styles win among equal states; non-text properties are not inherited.
    lv_obj_set_style_text_color(parent, lv_color_hex(0x444444), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(parent, LV_OPA_COVER, LV_PART_MAIN);
    // The child has no text colour of its own and reads the parent's local one, while the opaque
    // background set one line earlier stays with the parent.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_MAIN)), 0xFF444444u);
    EXPECT_EQ(lv_obj_get_style_bg_opa(child, LV_PART_MAIN), LV_OPA_TRANSP);
    // ... also over a style added after them.
    static lv_style_t newest;
    lv_style_init(&newest);
    lv_style_set_text_color(&newest, lv_color_hex(0x555555));
    lv_obj_add_style(parent, &newest, LV_PART_MAIN);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(parent, LV_PART_MAIN)), 0xFF444444u);
    // Removing the local value uncovers the added styles again; newest was added last, so it wins
    // over later and base.
    lv_obj_remove_local_style_prop(parent, LV_STYLE_TEXT_COLOR, LV_PART_MAIN);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(parent, LV_PART_MAIN)), 0xFF555555u);
    // Parts are separate.
    lv_obj_set_style_width(parent, 3, LV_PART_SCROLLBAR);
    EXPECT_EQ(lv_obj_get_style_width(parent, LV_PART_SCROLLBAR), 3);
    // The 3 set on the scrollbar part must not leak here: the main part still gives the width it
    // has with nothing set.
    EXPECT_EQ(lv_obj_get_style_width(parent, LV_PART_MAIN), 130);
    // The object goes first, since it still points at the styles; resetting a style frees the
    // property storage the object would read.
    lv_obj_delete(parent);
    lv_style_reset(&base);
    lv_style_reset(&focused);
    lv_style_reset(&later);
    lv_style_reset(&newest);
}

std::vector<std::string> g_trace;
// Reads the name through class_p at the time of the call. The engine points class_p at the base
// class while it applies the base's theme, which is how one derived object logs both "theme:base"
// and "theme:derived".
void trace_theme(lv_theme_t*, lv_obj_t* obj) { g_trace.push_back(std::string("theme:") + obj->class_p->name); }
void trace_ctor(const lv_obj_class_t* c, lv_obj_t*) { g_trace.push_back(std::string("ctor:") + c->name); }
void trace_dtor(const lv_obj_class_t* c, lv_obj_t*) { g_trace.push_back(std::string("dtor:") + c->name); }
// Sized as a percentage of the parent and closed to theme inheritance, so theming stops here and
// does not go on to lv_obj_class.
const lv_obj_class_t base_class = {&lv_obj_class, trace_ctor, trace_dtor, nullptr, nullptr, "base", LV_PCT(100),
                                   LV_PCT(100), 0, 0, sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};
// The zero default sizes and zero instance size mean "take it from the base class". Theme
// inheritance is on, so base's theme is applied before its own.
const lv_obj_class_t derived_class = {&base_class, trace_ctor, trace_dtor, nullptr, nullptr, "derived", 0, 0, 0, 0,
                                      0, LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
void trace_created(lv_event_t* e) {
    // The event is sent to the display, so the new object arrives as the event's parameter and not
    // as its target.
    g_trace.push_back(std::string("created:") + static_cast<lv_obj_t*>(lv_event_get_param(e))->class_p->name);
}

TEST_F(GfxEngine, ClassChainsThemesAndDeletion) {
    lv_theme_t th = {};
    th.apply_cb = trace_theme;
    lv_display_set_theme(back.disp, &th);
    lv_display_add_event_cb(back.disp, trace_created, LV_EVENT_CREATE, nullptr);
    g_trace.clear();
    // Creation and initialisation are two calls: the object must be allocated and linked to its
    // parent before the second call applies the theme, runs the constructors and sends the create
    // event.
    lv_obj_t* o = lv_obj_class_create_obj(&derived_class, scr());
    lv_obj_class_init_obj(o);
    lv_obj_t* inner = lv_obj_class_create_obj(&base_class, o);
    lv_obj_class_init_obj(inner);
    // For one object the order is theme from base to derived, constructors from base to derived,
    // then the event. The constructor entries come after the theme entries, so a constructor can
    // override what the theme set.
    std::vector<std::string> want = {"theme:base", "theme:derived", "ctor:base", "ctor:derived", "created:derived",
                                     "theme:base", "ctor:base", "created:base"};
    EXPECT_EQ(g_trace, want);
    EXPECT_TRUE(lv_obj_has_class(o, &base_class));
    // lv_obj_has_class follows the chain of base classes, while lv_obj_check_type accepts the
    // exact class only.
    EXPECT_FALSE(lv_obj_check_type(o, &base_class));
    // Default size comes from the nearest class that sets one.
    lv_obj_update_layout(o);
    // Derived gives no width, so base's 100 % applies, which on this screen comes to 160 pixels.
    EXPECT_EQ(lv_obj_get_width(o), 160);
    g_trace.clear();
    lv_obj_delete(o);
    // The child is destroyed before its parent, so the first entry is inner's; then o's own
    // destructors run from derived back to base.
    want = {"dtor:base", "dtor:derived", "dtor:base"};
    EXPECT_EQ(g_trace, want);
    EXPECT_EQ(lv_obj_get_child_count(scr()), 0u);
    // The theme is a local variable, so the display must let go of it before the test returns.
    lv_display_set_theme(back.disp, nullptr);
}

struct FlexCase {
    lv_flex_align_t main;
    std::vector<int32_t> x; // left edges of three 10-pixel items in a 100-pixel row
};

TEST_F(GfxEngine, FlexMainPlacement) {
    // Three items of 10 and two gaps of 2 leave 100 - 30 - 4 = 66 pixels to place. END starts at
    // 66 and CENTER at 33. SPACE_BETWEEN adds 66 / 2 = 33 to a gap, a step of 45. SPACE_AROUND
    // gives an item 22, half of it before the first, so 11. SPACE_EVENLY makes four shares of 66 /
    // 4, rounded down to 16, hence 16, 44 and 72.
    const FlexCase cases[] = {
        {LV_FLEX_ALIGN_START, {0, 12, 24}},
        {LV_FLEX_ALIGN_END, {66, 78, 90}},
        {LV_FLEX_ALIGN_CENTER, {33, 45, 57}},
        {LV_FLEX_ALIGN_SPACE_BETWEEN, {0, 45, 90}},
        {LV_FLEX_ALIGN_SPACE_AROUND, {11, 45, 79}},
        {LV_FLEX_ALIGN_SPACE_EVENLY, {16, 44, 72}},
    };
    for(const FlexCase& c : cases) {
        lv_obj_t* row = lv_obj_create(scr());
        lv_obj_set_size(row, 100, 20);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_pad_column(row, 2, LV_PART_MAIN);
        lv_obj_set_flex_align(row, c.main, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        std::vector<lv_obj_t*> items;
        for(int i = 0; i < 3; i++) {
            lv_obj_t* it = lv_obj_create(row);
            // Heights are 4, 6 and 8, so the track is 8 tall: the first item sits at (8 - 4) / 2 =
            // 2 and the last at 0. The track itself is placed at the start of the 20-pixel row, so
            // the spare 12 pixels do not shift them.
            lv_obj_set_size(it, 10, 4 + 2 * i);
            items.push_back(it);
        }
        lv_obj_update_layout(row);
        for(int i = 0; i < 3; i++) EXPECT_EQ(lv_obj_get_x(items[i]), c.x[i]) << "place " << c.main << " item " << i;
        // Cross placement centres within the track (as tall as the tallest item).
        EXPECT_EQ(lv_obj_get_y(items[0]), 2);
        EXPECT_EQ(lv_obj_get_y(items[2]), 0);
        lv_obj_delete(row);
    }
}

TEST_F(GfxEngine, FlexGrowMarginsContentAndPercent) {
    lv_obj_t* col = lv_obj_create(scr());
    lv_obj_set_size(col, 50, 60);
    lv_obj_set_style_pad_all(col, 2, LV_PART_MAIN);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(col, 1, LV_PART_MAIN);
    lv_obj_t* a = lv_obj_create(col);
    // Percentages refer to the content box: 50 less a padding of 2 on both sides is 46, and half
    // of it is 23.
    lv_obj_set_size(a, LV_PCT(50), 10);
    lv_obj_t* b = lv_obj_create(col);
    lv_obj_set_size(b, 20, 5);
    // A grow factor replaces the height of 5 along the column; the width of 20 is still used.
    lv_obj_set_flex_grow(b, 1);
    lv_obj_t* c = lv_obj_create(col);
    lv_obj_set_size(c, 20, 5);
    lv_obj_set_flex_grow(c, 2);
    lv_obj_set_style_margin_top(c, 3, LV_PART_MAIN);
    lv_obj_t* floating = lv_obj_create(col);
    // A floating object is left out of the flex flow, so it takes neither a gap nor a share of the
    // free space and can be aligned freely.
    lv_obj_add_flag(floating, LV_OBJ_FLAG_FLOATING);
    lv_obj_set_size(floating, 5, 5);
    lv_obj_align(floating, LV_ALIGN_BOTTOM_RIGHT, 0, 0);
    lv_obj_update_layout(col);
    EXPECT_EQ(lv_obj_get_width(a), 23);
    // 56 content − 10 − 2 gaps − 3 margin = 41 shared 1:2.
    EXPECT_EQ(lv_obj_get_height(b), 13);
    // A third of 41 is 13 rounded down; the last growing item takes the remainder, 28, so that no
    // pixel is lost.
    EXPECT_EQ(lv_obj_get_height(c), 28);
    EXPECT_EQ(lv_obj_get_y(b), 11);
    // Positions count from the content edge: b starts at 10 + 1 = 11, and c at 11 + 13 + 1 + 3 =
    // 28, its top margin coming on top of the gap.
    EXPECT_EQ(lv_obj_get_y(c), 28);
    // Coordinates are inclusive, so x2 is the last column covered; alignment inside the parent
    // respects the right padding of 2.
    EXPECT_EQ(floating->coords.x2, col->coords.x2 - 2);
    // A content-sized box wraps its children, padding included.
    lv_obj_t* box = lv_obj_create(scr());
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(box, 1, LV_PART_MAIN);
    lv_obj_set_flex_flow(box, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(box, 4, LV_PART_MAIN);
    // The items are 3, 4 and 5 tall; the tallest sets the content height of the box.
    for(int i = 0; i < 3; i++) lv_obj_set_size(lv_obj_create(box), 6, 3 + i);
    lv_obj_update_layout(box);
    EXPECT_EQ(lv_obj_get_width(box), 3 * 6 + 2 * 4 + 2);
    EXPECT_EQ(lv_obj_get_height(box), 5 + 2);
    // Outer alignment against another object.
    lv_obj_t* f = lv_obj_create(scr());
    lv_obj_set_size(f, 10, 4);
    lv_obj_add_flag(f, LV_OBJ_FLAG_FLOATING);
    lv_obj_align_to(f, box, LV_ALIGN_OUT_LEFT_MID, 0, 0);
    lv_obj_update_layout(f);
    // With inclusive edges, touching without overlap means ending one column before the box
    // begins.
    EXPECT_EQ(f->coords.x2, box->coords.x1 - 1);
    // The box is 7 tall and the object 4, so the middle alignment puts it (7 - 4) / 2 = 1 row
    // down.
    EXPECT_EQ(f->coords.y1, box->coords.y1 + (7 - 4) / 2);
}

TEST_F(GfxEngine, LabelSizesWrapAndDots) {
    lv_obj_t* l = lv_label_create(scr());
    lv_label_set_text(l, "ab\ncdef");
    lv_obj_update_layout(l);
    // The width of 'c' stands for the other letters too, so the expected widths rely on the font
    // giving them the same advance.
    int32_t cw = lv_font_get_glyph_width(&lv_font_lumo_regular_5, 'c', 0);
    EXPECT_EQ(lv_obj_get_width(l), 4 * cw);
    EXPECT_EQ(lv_obj_get_height(l), 2 * lv_font_lumo_regular_5.line_height);
    lv_obj_set_style_text_line_space(l, 2, LV_PART_MAIN);
    // Room for three glyphs makes "aaa bbb" break at the space. Its two lines have one line space
    // of 2 between them, and none is added after the last line.
    lv_obj_set_width(l, 3 * cw);
    lv_label_set_text(l, "aaa bbb");
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), 2 * lv_font_lumo_regular_5.line_height + 2);
    lv_label_set_long_mode(l, LV_LABEL_LONG_DOT);
    lv_obj_set_height(l, lv_font_lumo_regular_5.line_height);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), lv_font_lumo_regular_5.line_height);
    // The dots affect only what is shown: the text read back is still the whole string.
    EXPECT_STREQ(lv_label_get_text(l), "aaa bbb");
}

int g_ticks[3];
// The user data is the address of the timer's own counter, so one callback serves several timers.
void count_timer(lv_timer_t* t) { (*static_cast<int*>(lv_timer_get_user_data(t)))++; }

TEST_F(GfxEngine, TimersAnimationsAndPaths) {
    lv_timer_t* t = lv_timer_create(count_timer, 10, &g_ticks[0]);
    lv_timer_t* once = lv_timer_create(count_timer, 5, &g_ticks[1]);
    lv_timer_set_repeat_count(once, 1);
    g_ticks[0] = g_ticks[1] = 0;
    // In 35 ms the 10 ms timer comes due three times. The 5 ms one stops after its single run and
    // the engine deletes it, so only t is deleted below.
    gfx_test_run(35);
    EXPECT_EQ(g_ticks[0], 3);
    EXPECT_EQ(g_ticks[1], 1);
    lv_timer_pause(t);
    gfx_test_run(20);
    EXPECT_EQ(g_ticks[0], 3);
    lv_timer_resume(t);
    // Makes the timer due at once, whatever is left of its period, so 1 ms is enough. The time
    // spent paused is not made up for: the count rises by one.
    lv_timer_ready(t);
    gfx_test_run(1);
    EXPECT_EQ(g_ticks[0], 4);
    lv_timer_delete(t);

    lv_obj_t* o = lv_obj_create(scr());
    lv_obj_t* lin = lv_obj_create(scr());
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, o);
    // Setting x writes a local style property, so the checks below can read the animated value
    // from the style without a layout pass.
    lv_anim_set_exec_cb(&a, [](void* var, int32_t v) { lv_obj_set_x(static_cast<lv_obj_t*>(var), v); });
    lv_anim_set_values(&a, 0, 100);
    lv_anim_set_duration(&a, 100);
    lv_anim_set_delay(&a, 20);
    // Copied before the easing path is set, so b keeps the default linear path but shares the
    // values, duration and delay.
    lv_anim_t b = a;
    lv_anim_set_var(&b, lin);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_start(&a);
    lv_anim_start(&b);
    gfx_test_run(10);
    EXPECT_EQ(lv_obj_get_style_x(o, LV_PART_MAIN), 0); // still in the delay
    gfx_test_run(60);
    // Halfway, easing out is ahead of the linear path: 1 - (1 - t)^2 against t.
    int32_t x = lv_obj_get_style_x(o, LV_PART_MAIN), xl = lv_obj_get_style_x(lin, LV_PART_MAIN);
    EXPECT_GT(xl, 10);
    EXPECT_LT(xl, 90);
    // Both animations started at the same time, so the linear value tells the elapsed share
    // whatever the exact tick was. For example xl = 50 gives 100 - 50 * 50 / 100 = 75.
    EXPECT_EQ(x, 100 - (100 - xl) * (100 - xl) / 100);
    gfx_test_run(200);
    EXPECT_EQ(lv_obj_get_style_x(o, LV_PART_MAIN), 100);
    EXPECT_EQ(lv_anim_count_running(), 0);
    // Deleting the object stops its animations.
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    // Starting copies the descriptor, so a could be changed and is used again here. With endless
    // repeats the animation cannot end by itself, so a running count of 0 must come from deleting
    // its object.
    lv_anim_start(&a);
    lv_obj_delete(o);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(GfxEngine, GroupsFocusWithoutWrapping) {
    lv_group_t* g = lv_group_create();
    lv_group_set_wrap(g, false);
    lv_obj_t* a = lv_obj_create(scr());
    lv_obj_t* b = lv_obj_create(scr());
    lv_group_add_obj(g, a);
    lv_group_add_obj(g, b);
    // The first object added to an empty group gets the focus without being asked for.
    EXPECT_EQ(lv_group_get_focused(g), a);
    EXPECT_TRUE(lv_obj_has_state(a, LV_STATE_FOCUSED));
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), a);
    lv_group_focus_next(g);
    // The second step finds no next object and leaves the focus on b, as wrapping is off; with
    // wrapping it would return to a.
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), b);
    EXPECT_FALSE(lv_obj_has_state(a, LV_STATE_FOCUSED));
    lv_obj_delete(b);
    // Deleting the focused object takes it out of the group and hands the focus to the one that
    // remains.
    EXPECT_EQ(lv_group_get_focused(g), a);
    EXPECT_EQ(lv_group_get_obj_count(g), 1u);
    lv_group_delete(g);
    // Objects outlive their group, so deleting the group has to clear the link they hold to it.
    EXPECT_EQ(lv_obj_get_group(a), nullptr);
}

// A memory drive 'M' and the default drive 'C'.
struct MemFile {
    // Not owned: it points at g_mem, so closing a file leaves the bytes alone.
    const std::string* data;
    uint32_t pos;
};
std::string g_mem = std::string(100, 'x');
std::vector<std::string> g_opened;
// Logs the path as the driver receives it, which lets the test see what the engine did to the
// drive letter. Any path opens the same bytes, and the handle allocated here is freed by
// mem_close.
void* mem_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t) {
    g_opened.push_back(path);
    return new MemFile{&g_mem, 0};
}
lv_fs_res_t mem_close(lv_fs_drv_t*, void* f) {
    delete static_cast<MemFile*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_read(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    auto* m = static_cast<MemFile*>(f);
    // A request past the end is cut to what is left, for example 10 bytes when 16 are asked for at
    // position 90. A short read is still a success, and the caller learns of it through br.
    uint32_t n = std::min<uint32_t>(btr, (uint32_t)m->data->size() - m->pos);
    memcpy(buf, m->data->data() + m->pos, n);
    m->pos += n;
    *br = n;
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_seek(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t w) {
    auto* m = static_cast<MemFile*>(f);
    uint32_t size = (uint32_t)m->data->size();
    // From the end, the offset counts backwards: 10 in a file of 100 bytes gives 90, and an offset
    // larger than the file gives 0.
    m->pos = w == LV_FS_SEEK_SET ? pos : w == LV_FS_SEEK_CUR ? m->pos + pos : (pos > size ? 0 : size - pos);
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_tell(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = static_cast<MemFile*>(f)->pos;
    return LV_FS_RES_OK;
}

TEST_F(GfxEngine, FileSystemDrivesAndCache) {
    // A byte's value equals its offset, so any byte read tells where it came from.
    for(size_t i = 0; i < g_mem.size(); i++) g_mem[i] = (char)i;
    // Static because the engine keeps the pointer given to lv_fs_drv_register beyond this test's
    // body.
    static lv_fs_drv_t drv;
    lv_fs_drv_init(&drv);
    drv.letter = 'C';
    drv.cache_size = 16;
    drv.open_cb = mem_open;
    drv.close_cb = mem_close;
    drv.read_cb = mem_read;
    drv.seek_cb = mem_seek;
    drv.tell_cb = mem_tell;
    lv_fs_drv_register(&drv);
    g_opened.clear();
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "C:/ext/a.font", LV_FS_MODE_RD), LV_FS_RES_OK);
    lv_fs_close(&f);
    ASSERT_EQ(lv_fs_open(&f, "/ext/a.font", LV_FS_MODE_RD), LV_FS_RES_OK);
    lv_fs_close(&f);
    // A path without a letter goes to drive C, and the driver gets the same path in both cases
    // because the letter and colon are cut off.
    EXPECT_EQ(g_opened, (std::vector<std::string>{"/ext/a.font", "/ext/a.font"}));
    // No driver is registered for Q, so the open fails before it reaches any callback.
    EXPECT_EQ(lv_fs_open(&f, "Q:/x", LV_FS_MODE_RD), LV_FS_RES_NOT_EX);
    ASSERT_EQ(lv_fs_open(&f, "/ext/a.font", LV_FS_MODE_RD), LV_FS_RES_OK);
    // Reads across cache refills and seeks return the file's bytes.
    uint8_t buf[40];
    uint32_t br, pos;
    ASSERT_EQ(lv_fs_seek(&f, 10, LV_FS_SEEK_END), LV_FS_RES_OK);
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 90u);
    lv_fs_read(&f, buf, 20, &br);
    // The read starts at 90, so only 10 of the 20 bytes asked for exist.
    EXPECT_EQ(br, 10u);
    EXPECT_EQ(buf[0], 90);
    lv_fs_seek(&f, 5, LV_FS_SEEK_SET);
    // Starting at 5, the reads cover offsets 5-7, 8-21 and 22-51, with lengths both below and
    // above the 16-byte cache. A chunk must fit in buf, and the sum must stay inside the 100 bytes
    // of the file.
    for(uint32_t chunk : {3u, 14u, 30u}) {
        lv_fs_tell(&f, &pos);
        lv_fs_read(&f, buf, chunk, &br);
        ASSERT_EQ(br, chunk);
        for(uint32_t i = 0; i < chunk; i++) ASSERT_EQ(buf[i], pos + i);
    }
    lv_fs_close(&f);
    // Only the last path component counts: the dot in the directory "a.b" is not the start of an
    // extension.
    EXPECT_STREQ(lv_fs_get_ext("/ext/a.b/c.image"), "image");
    EXPECT_STREQ(lv_fs_get_ext("/ext/a.b/c"), "");
}

TEST_F(GfxEngine, DirectModeFlushesTheWholeBufferOnlyWhenInvalid) {
    lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(front.disp));
    lv_obj_set_size(o, 4, 4);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(o, lv_color_hex(0x0000FF), LV_PART_MAIN);
    gfx_test_run(LV_DEF_REFR_PERIOD);
    EXPECT_EQ(front.flushes, 1);
    EXPECT_EQ(front.frame[0], 0xFF); // blue first
    EXPECT_EQ(front.frame[2], 0x00);
    // Three bytes make a pixel, so this is pixel 4 of the first row, the first one past a box
    // covering 0 to 3.
    EXPECT_EQ(front.frame[4 * 3], 0x00); // right of the box: cleared to black
    gfx_test_run(5 * LV_DEF_REFR_PERIOD);
    // Nothing was invalidated in these five periods, so no flush may happen.
    EXPECT_EQ(front.flushes, 1);
    lv_obj_set_x(o, 10);
    gfx_test_run(LV_DEF_REFR_PERIOD);
    EXPECT_EQ(front.flushes, 2);
    EXPECT_EQ(front.last_area.x1, 0);
    // The old place, 0 to 3, and the new one, 10 to 13, are joined into one area from 0 to 13.
    EXPECT_EQ(front.last_area.x2, 13);
    EXPECT_EQ(front.frame[0], 0x00);
    EXPECT_EQ(front.frame[10 * 3], 0xFF);
    // Grey frames hold the luminance.
    lv_obj_t* g = lv_obj_create(lv_display_get_screen_active(back.disp));
    lv_obj_set_size(g, 2, 2);
    lv_obj_set_style_bg_opa(g, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(g, lv_color_hex(0xFF0000), LV_PART_MAIN);
    gfx_test_run(LV_DEF_REFR_PERIOD);
    // Red has a weight of 77 out of 256 in the luminance, so pure red becomes 76.
    EXPECT_EQ(back.frame[0], (255 * 77) >> 8);
}

// A redraw of a small changed area starts at the topmost object that hides all below it there.
// Each case changes the width of a "fill" inside a "track" and compares the partial redraw with
// a redraw of the whole display, which starts at the background in the bottom layer. Over the
// fill come a translucent "veil" (a later sibling of the track), the track's own post-drawn mark
// and a box in the top layer; in every case but the first, taking the fill for opaque would leave
// the track or the background out of the changed pixels.
struct PartialCase {
    const char* name;
    // Runs after the common scene is built and before its first refresh, so the style is already
    // in place when the fill's width changes.
    void (*style)(lv_obj_t* scr, lv_obj_t* track, lv_obj_t* fill);
};

lv_obj_t* gfx_box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(o, lv_color_hex(rgb), LV_PART_MAIN);
    return o;
}

void gfx_gradient(lv_obj_t* o) {
    lv_obj_set_style_bg_color(o, lv_color_hex(0x104224), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(o, lv_color_hex(0x16A34A), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_HOR, LV_PART_MAIN);
}

// A translucent mark along the object's top row, after its children.
void gfx_draw_post_mark(lv_event_t* e) {
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // A copy, so that cutting the area down to one row does not resize the object. Equal y1 and y2
    // make one row, as edges are inclusive.
    lv_area_t a = obj->coords;
    a.y2 = a.y1;
    lv_draw_fill(lv_event_get_layer(e), &a, lv_color_hex(0x00FFFF), LV_OPA_40);
}

// Draws a translucent mark in place of the object's own background.
void gfx_draw_instead(lv_event_t* e) {
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_draw_fill(lv_event_get_layer(e), &obj->coords, lv_color_hex(0xFF00FF), LV_OPA_30);
    // Keeps the object's own background from being drawn. This works because the callback is
    // registered with LV_EVENT_PREPROCESS and so runs before the class's handler.
    lv_event_stop_processing(e);
}

const PartialCase kPartialCases[] = {
    {"opaque gradient", [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) { gfx_gradient(fill); }},
    {"translucent background",
     [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) { lv_obj_set_style_bg_opa(fill, LV_OPA_50, LV_PART_MAIN); }},
    {"gradient with a transparent end",
     [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) {
         gfx_gradient(fill);
         lv_obj_set_style_bg_grad_opa(fill, LV_OPA_TRANSP, LV_PART_MAIN);
     }},
    {"rounded corners",
     [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) { lv_obj_set_style_radius(fill, 3, LV_PART_MAIN); }},
    {"a translucent parent",
     [](lv_obj_t*, lv_obj_t* track, lv_obj_t*) { lv_obj_set_style_opa(track, LV_OPA_50, LV_PART_MAIN); }},
    {"additive blend",
     [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) {
         lv_obj_set_style_blend_mode(fill, LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
     }},
    {"an event callback draws instead",
     [](lv_obj_t*, lv_obj_t*, lv_obj_t* fill) {
         lv_obj_add_event_cb(fill, gfx_draw_instead, (lv_event_code_t)(LV_EVENT_DRAW_MAIN | LV_EVENT_PREPROCESS), NULL);
     }},
    {"a hidden object over the fill",
     [](lv_obj_t* scr, lv_obj_t*, lv_obj_t*) {
         lv_obj_t* box = gfx_box(scr, 0, 0, 40, 16, 0xFFFFFF);
         // The layout must run while the box is still visible, so that it has real coordinates
         // over the fill when it is hidden. Otherwise a search that ignored the hidden flag could
         // go unnoticed.
         lv_obj_update_layout(scr);
         lv_obj_add_flag(box, LV_OBJ_FLAG_HIDDEN);
     }},
};

TEST_F(GfxEngine, PartialRedrawsGiveTheWholeRedrawsPixels) {
    lv_obj_t* bottom = lv_display_get_layer_bottom(front.disp);
    lv_obj_t* top = lv_display_get_layer_top(front.disp);
    for(const PartialCase& c : kPartialCases) {
        SCOPED_TRACE(c.name);
        lv_obj_t* scr = lv_obj_create(NULL);
        // A parentless object becomes a screen of the default display, which has to be front for
        // the flush counts and frames below to see it.
        lv_screen_load(scr);
        // The screen must let the bottom layer through, or the background would never be part of
        // the pixels compared.
        lv_obj_set_style_bg_opa(scr, LV_OPA_TRANSP, LV_PART_MAIN);
        gfx_box(bottom, 0, 0, 72, 16, 0x2040C0);
        lv_obj_t* track = gfx_box(scr, 2, 4, 68, 8, 0x808080);
        lv_obj_add_event_cb(track, gfx_draw_post_mark, LV_EVENT_DRAW_POST, NULL);
        lv_obj_t* fill = gfx_box(track, 0, 0, 20, 8, 0xE0A020);
        lv_obj_set_style_bg_opa(gfx_box(scr, 10, 0, 30, 16, 0xFFFFFF), LV_OPA_50, LV_PART_MAIN);
        lv_obj_set_style_bg_opa(gfx_box(top, 20, 6, 4, 4, 0xFF0000), LV_OPA_70, LV_PART_MAIN);
        c.style(scr, track, fill);
        // Draws the whole scene once, so that the next refresh has only the width change to
        // redraw.
        gfx_test_run(LV_DEF_REFR_PERIOD);
        int flushes = front.flushes;
        lv_obj_set_width(fill, 31);
        gfx_test_run(LV_DEF_REFR_PERIOD);
        ASSERT_EQ(front.flushes, flushes + 1);
        // Proves the redraw was partial. If the whole display had been redrawn, the comparison
        // below would hold whatever the engine took for opaque.
        EXPECT_LT(lv_area_get_size(&front.last_area), 72u * 16u / 2);
        // Copied, since the next refresh draws into the same frame.
        std::vector<uint8_t> partial = front.frame;
        lv_obj_invalidate(scr);
        gfx_test_run(LV_DEF_REFR_PERIOD);
        ASSERT_EQ(front.flushes, flushes + 2);
        EXPECT_EQ(partial, front.frame);
        // The layers belong to the display and outlive the screen, so their boxes are removed by
        // hand, or they would pile up in the next case.
        lv_obj_delete(lv_obj_get_child(top, 0));
        lv_obj_delete(lv_obj_get_child(bottom, 0));
        // Another screen is loaded first, so that the active one is not the one deleted.
        lv_screen_load(lv_obj_create(NULL));
        lv_obj_delete(scr);
    }
}

} // namespace
