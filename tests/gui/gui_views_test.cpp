// The view modules on the simulated board: golden pictures of the gallery (every view on both
// displays, focused and edited states), the key handling and value formatting of each view as
// tables of key presses, the title card's lift per background frame, the scrollbar thumb, the QR
// code read back by an outside decoder, its clean failures, and random key sequences on every
// view that must keep the focus on a member and the values within their ranges.
#include "tests/gui/gui_views.h"

#include <applications/services/gui/modules/anim_title_card.h>
#include <applications/services/gui/modules/dialog.h>
#include <applications/services/gui/modules/menu.h>
#include <applications/services/gui/modules/qr_code.h>
#include <applications/services/gui/modules/submenu.h>
#include <applications/services/gui/modules/var_item_list.h>
#include <lib/lvgl_addons/lv_label_ext.h>

#include <chip/chip_cortex_sim.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

// Reports a mismatch through the simulator's harness instead of stopping at the first one.
// `__LINE__` names this helper and not its caller, so `what` has to identify the table row and the
// property, as in "timebox 90: text".
void check_eq(const std::string& got, const std::string& want, const std::string& what) {
    if(got == want) return;
    std::string line = what + ": got \"" + got + "\", want \"" + want + "\"";
    sim_harness_fail(__FILE__, __LINE__, line.c_str());
}
// Booleans, enums and integers arrive here as `long` and are compared as decimal text, so a wrong
// flag reads as got "0", want "1".
void check_eq(long got, long want, const std::string& what) {
    check_eq(std::to_string(got), std::to_string(want), what);
}

// The parent for most views built here: the main layer's root on the back display. It is called
// with the GUI lock held, because the views allocated under it change the widget tree that the GUI
// thread draws.
Widget* back_root(Gui* gui) { return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack); }

// Hands one event straight to the widget, past the GUI's queue and its focus routing, and returns
// whether the widget consumed it. The tables rely on that return value, which a queued key press
// could not give them.
bool key(Widget* widget, InputKey k, InputType type = InputTypeShort) {
    InputEvent event = {k, type, 0, 0};
    return widget_input(widget, &event);
}

// Gives each test its own card directory and a way to run code on the simulated board with it.
// GoogleTest makes a new fixture object per test, so a test may change or replace the card without
// affecting the next one.
class GuiViews : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means that no card could be made. The fatal assertion then makes
        // GoogleTest skip the test body, so `run` is not called without a card.
        dir_ = gui_views_card();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string run(std::function<void(Gui*)> body) {
        // The body reports through SIM_CHECK and `check_eq`, and its failures come back in the
        // result. EXPECT is needed here, since ASSERT returns without a value and cannot be used
        // in a function that returns one; the caller also still gets the output to examine.
        SimRunResult r = gui_sim_run(dir_ + "/sd.img", body);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        return r.output;
    }
    // Holds sd.img and whatever else a test writes, such as the enlarged QR picture. TearDown
    // deletes the whole directory, so nothing that must outlive the test belongs in it.
    std::string dir_;
};

} // namespace

// Every picture of the gallery: both panels' pictures and both displays' engine frames.
TEST_F(GuiViews, GalleryPictures) {
    // The pictures travel inside the run's text output. `gui_sim_frames` takes them out again,
    // keyed by the step's name plus the picture's key, for example "qr_code/front".
    std::string output = run(gui_views_gallery);
    auto frames = gui_sim_frames(output);
    for(const std::string& shot : gui_views_shots()) {
        for(const GuiViewsPicture& p : kGuiViewsPictures) {
            // Checked before the lookup below, because `frames[...]` would insert an empty frame
            // for a missing name and the comparison would then fail for a misleading reason.
            ASSERT_TRUE(frames.count(shot + p.key)) << shot << p.key;
            // The comparison returns an empty string on a match and a message otherwise, which the
            // failed EXPECT prints. For the step "qr_code" and the first picture, the frame
            // "qr_code/front_panel" is compared with the golden "view_qr_code_front".
            EXPECT_EQ(gui_sim_golden(frames[shot + p.key], p.display, "view_" + shot + p.suffix, p.rgb), "");
        }
    }
    // The front's card cannot hold a symbol of 21 modules in 16 rows: it draws nothing and says so.
    EXPECT_NE(output.find("QR code of 29 modules does not fit in 16 pixels"), std::string::npos) << output;
    // Counts lit pixels over the whole 72 × 16 frame, so a clipped or partly drawn symbol fails
    // too, even if the message was logged.
    int lit = 0;
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 72; x++) lit += gui_sim_pixel(frames["qr_code/front"], GuiDisplayIdFront, x, y) != 0;
    EXPECT_EQ(lit, 0);
    // Background frame 6 lifts the title by 2 rows on both displays.
    auto top_white_row = [&](const std::string& name, GuiDisplayId display) {
        // Scans from the top and returns the first row that holds a pure white pixel, which serves
        // as the title's top edge. The size must match the display, because it bounds the
        // coordinates passed to `gui_sim_pixel`.
        int w = display == GuiDisplayIdBack ? 160 : 72, h = display == GuiDisplayIdBack ? 80 : 16;
        for(int y = 0; y < h; y++)
            for(int x = 0; x < w; x++)
                if(gui_sim_pixel(frames[name], display, x, y) == 0xFFFFFF) return y;
        // No white at all gives -1. If both cards lacked their title the comparisons below would
        // still fail, since -1 - 2 is not -1.
        return -1;
    };
    // A smaller row is higher on the screen: a title whose top is at row 5 in the still picture
    // must start at row 3 in the wave picture.
    EXPECT_EQ(top_white_row("anim_title_card/front", GuiDisplayIdFront) - 2,
              top_white_row("anim_title_card_wave/front", GuiDisplayIdFront));
    EXPECT_EQ(top_white_row("anim_title_card/back", GuiDisplayIdBack) - 2,
              top_white_row("anim_title_card_wave/back", GuiDisplayIdBack));
}

// zbarimg reads the back panel's picture of the card, enlarged, as the text it encodes.
TEST_F(GuiViews, QrCodeDecodesToItsText) {
    // The decoder is an outside program, so a machine without it skips the test rather than
    // failing it.
    if(std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    auto frames = gui_sim_frames(run([](Gui* gui) { gui_views_gallery(gui); }));
    ASSERT_TRUE(frames.count("qr_code/back_panel"));
    std::string png = dir_ + "/qr_back.png";
    // At scale 4 the 160 × 80 picture becomes 640 × 320, which gives the decoder several pixels
    // for each one of the panel.
    ASSERT_TRUE(gui_views_write_png(frames["qr_code/back_panel"], GuiDisplayIdBack, png, 4));
    std::string out;
    // `--raw` leaves out the symbol type that zbarimg otherwise prints before the text, and `-q`
    // its statistics. What remains is the decoded text and a line end, hence the "\n" in the
    // comparison below.
    EXPECT_EQ(storage_test_shell("{ zbarimg --raw -q " + png + " 2>/dev/null; }", &out), 0) << out;
    EXPECT_EQ(out, std::string(kGuiViewsQrText) + "\n");
}

namespace {

// Counts the change callbacks of the current row. `make_item` passes its address as the callbacks'
// context, so the count also proves that the context reaches the callback unchanged.
int g_calls;
void count_change(VarItem*, void* context) { ++*(int*)context; }

enum Kind { Spinbox, Timebox, Switch, Selector };

// One row sets up a single item, presses keys and states the outcome. The rows are positional
// initializers, so a field added or moved here shifts the meaning of each row. For "spinbox up
// from 35", the range 0 to 100 with step 10 takes 35 to 40, with one callback and edit mode kept.
struct VarCase {
    const char* name;
    Kind kind;
    // Range and step reach only the spinbox and the timebox. `make_item` does not pass them for a
    // switch or a selector, so in those rows they merely document the expected range.
    int32_t min, max;
    // Unsigned, because the distance from INT32_MIN to INT32_MAX is UINT32_MAX, and the rows use
    // steps that no int32_t can hold.
    uint32_t step;
    // Applied with `var_item_set_value` and allowed to lie outside the range: -5 with a minimum of
    // 10 must end up as 10.
    int32_t value;
    // In the rows, 1 shows the infinity sign at the minimum and 2 shows it at the maximum. Away
    // from that bound the number is shown as usual, so 10 with flag 1 still reads "10 %".
    uint32_t flags;
    bool edit;                       // in edit mode before the keys
    std::vector<InputKey> keys;      // short presses
    // Compared only when the row has keys; a row without any leaves it at false.
    bool consumed;                   // what the last key returned
    int32_t want_value;
    const char* want_text;
    // An arrow is disabled when its direction has no value left: the left one at the minimum, the
    // right one at the maximum, and neither in between.
    bool left_disabled, right_disabled;
    // A press that cannot move the value, such as up at the maximum, calls nothing. Leaving edit
    // mode with Back adds one call and leaving with OK adds none, so Up then Back counts 2 while
    // Up then OK counts 1.
    int want_calls;
    bool want_edit;
};

// A selector's value is the position in this list, so value 2 with the unit "km" reads "Turbo km".
// `make_item` passes the count as a literal 3, which has to change together with this array.
const char* const kChoices[] = {"Eco", "Normal", "Turbo"};

// Steps land on multiples of the step and are cut at the bounds: with step 10, 35 goes up to 40 or
// down to 30. With a maximum of 95, 90 goes up to 95 and 95 comes back to 90, not 85. The rows
// near the int32 limits catch arithmetic that overflows: 0 plus a step of 3000000000 must stop at
// INT32_MAX. Timebox values are minutes, so 90 reads "1:30" and 120 reads "2 h".
const VarCase kVarCases[] = {
    {"timebox 90", Timebox, 0, 240, 15, 90, 0, false, {}, false, 90, "1:30", false, false, 0, false},
    {"timebox 120", Timebox, 0, 240, 15, 120, 0, false, {}, false, 120, "2 h", false, false, 0, false},
    {"timebox 45", Timebox, 0, 240, 15, 45, 0, false, {}, false, 45, "45 m", false, false, 0, false},
    {"timebox 0", Timebox, 0, 240, 15, 0, 0, false, {}, false, 0, "0 m", true, false, 0, false},
    {"timebox up from 45", Timebox, 0, 240, 15, 45, 0, true, {InputKeyUp}, true, 60, "1 h", false, false, 1, true},
    {"spinbox up from 35", Spinbox, 0, 100, 10, 35, 0, true, {InputKeyUp}, true, 40, "40 %", false, false, 1, true},
    {"spinbox down from 35", Spinbox, 0, 100, 10, 35, 0, true, {InputKeyDown}, true, 30, "30 %", false, false, 1, true},
    {"spinbox down from 40", Spinbox, 0, 100, 10, 40, 0, true, {InputKeyDown}, true, 30, "30 %", false, false, 1, true},
    {"spinbox up at max", Spinbox, 0, 100, 10, 100, 0, true, {InputKeyUp}, true, 100, "100 %", false, true, 0, true},
    {"spinbox down at min", Spinbox, 0, 100, 10, 0, 0, true, {InputKeyDown}, true, 0, "0 %", true, false, 0, true},
    {"spinbox up past an off-grid max", Spinbox, 0, 95, 10, 90, 0, true, {InputKeyUp}, true, 95, "95 %", false, true, 1,
     true},
    {"spinbox down from an off-grid max", Spinbox, 0, 95, 10, 95, 0, true, {InputKeyDown}, true, 90, "90 %", false,
     false, 1, true},
    {"spinbox step beyond int32", Spinbox, 0, INT32_MAX, 3000000000u, 0, 0, true, {InputKeyUp}, true, INT32_MAX,
     "2147483647 %", false, true, 1, true},
    {"spinbox full range", Spinbox, INT32_MIN, INT32_MAX, UINT32_MAX, INT32_MIN, 0, true, {InputKeyUp}, true,
     INT32_MAX, "2147483647 %", false, true, 1, true},
    {"spinbox full range down", Spinbox, INT32_MIN, INT32_MAX, 1, INT32_MAX, 0, true, {InputKeyDown}, true,
     INT32_MAX - 1, "2147483646 %", false, false, 1, true},
    {"infinity at min", Spinbox, 0, 100, 10, 0, 1, false, {}, false, 0, "\xE2\x88\x9E", true, false, 0, false},
    {"infinity flag off min", Spinbox, 0, 100, 10, 10, 1, false, {}, false, 10, "10 %", false, false, 0, false},
    {"infinity at max", Spinbox, 0, 100, 10, 100, 2, false, {}, false, 100, "\xE2\x88\x9E", false, true, 0, false},
    {"value set below min", Spinbox, 10, 100, 10, -5, 0, false, {}, false, 10, "10 %", true, false, 0, false},
    {"switch up in edit mode", Switch, 0, 1, 1, 0, 0, true, {InputKeyUp}, true, 1, "On", false, true, 1, true},
    {"switch up and down", Switch, 0, 1, 1, 0, 0, true, {InputKeyUp, InputKeyDown}, true, 0, "Off", true, false, 2,
     true},
    {"switch back leaves edit mode", Switch, 0, 1, 1, 0, 0, true, {InputKeyUp, InputKeyBack}, true, 1, "On", false,
     true, 2, false},
    {"ok leaves edit mode without a callback", Switch, 0, 1, 1, 0, 0, true, {InputKeyUp, InputKeyOk}, true, 1, "On",
     false, true, 1, false},
    {"ok enters edit mode", Switch, 0, 1, 1, 0, 0, false, {InputKeyOk}, true, 0, "Off", true, false, 0, true},
    {"back while browsing", Switch, 0, 1, 1, 0, 0, false, {InputKeyBack}, false, 0, "Off", true, false, 0, false},
    {"right in edit mode", Switch, 0, 1, 1, 0, 0, true, {InputKeyRight}, false, 0, "Off", true, false, 0, true},
    {"selector up", Selector, 0, 2, 1, 1, 0, true, {InputKeyUp}, true, 2, "Turbo km", false, true, 1, true},
    {"selector down at first", Selector, 0, 2, 1, 0, 0, true, {InputKeyDown}, true, 0, "Eco km", true, false, 0, true},
};

// Each kind gets the same callback and counter, so the test can treat all four alike. The spinbox
// takes "%" as its unit, which is where the " %" in the expected texts comes from.
VarItem* make_item(VarItemList* list, const VarCase& c) {
    switch(c.kind) {
    case Spinbox: return var_item_list_add_spinbox(list, c.name, "%", c.min, c.max, c.step, count_change, &g_calls);
    case Timebox: return var_item_list_add_timebox(list, c.name, c.min, c.max, c.step, count_change, &g_calls);
    case Selector:
        return var_item_list_add_selector(list, c.name, "km", (const char**)kChoices, 3, count_change, &g_calls);
    default: return var_item_list_add_switch(list, c.name, count_change, &g_calls);
    }
}

} // namespace

// Runs all rows in one simulated run, under one hold of the GUI lock. A failing row is reported by
// its name.
TEST_F(GuiViews, VarItemListKeysAndTexts) {
    run([](Gui* gui) {
        gui_lock(gui);
        for(const VarCase& c : kVarCases) {
            // A fresh list for each row keeps focus, edit mode and values of one row from leaking
            // into the next.
            VarItemList* list = var_item_list_alloc(back_root(gui));
            VarItem* item = make_item(list, c);
            var_item_set_flags(item, c.flags);
            var_item_set_value(item, c.value);
            // Enters edit mode by a direct call instead of an OK press, so the row's keys and its
            // consumed result cover only what the row is about.
            if(c.edit) var_item_list_enter_edit_mode(list, item);
            // Reset after the setup, so calls from the previous row or from setting the start
            // value are not counted.
            g_calls = 0;
            bool consumed = false;
            // Each press overwrites the result, so only the last one is compared. In "switch back
            // leaves edit mode" that is the result of Back, not of Up.
            for(InputKey k : c.keys) consumed = key(var_item_list_get_base(list), k);
            std::string name = c.name;
            if(!c.keys.empty()) check_eq(consumed, c.consumed, name + ": consumed");
            check_eq(var_item_get_value(item), c.want_value, name + ": value");
            check_eq(lv_label_get_text(item->editor->text), c.want_text, name + ": text");
            check_eq(lv_obj_has_state(item->editor->arrow_left, LV_STATE_DISABLED), c.left_disabled, name + ": left");
            check_eq(lv_obj_has_state(item->editor->arrow_right, LV_STATE_DISABLED), c.right_disabled,
                     name + ": right");
            check_eq(g_calls, c.want_calls, name + ": callbacks");
            // Edit mode is recorded twice, as the list's `edited` pointer and as the LVGL state
            // that styles the editor. Both are checked, because one could change without the
            // other.
            check_eq(list->edited != nullptr, c.want_edit, name + ": edit mode");
            check_eq(lv_obj_has_state(&item->editor->base, LV_STATE_EDITED), c.want_edit, name + ": edited state");
            var_item_list_free(list);
        }
        gui_unlock(gui);
    });
}

// On the front, a label running into the value fades out over the ten columns before it: the
// column next to the value is black, the first of the ten still shows the text.
TEST_F(GuiViews, FrontItemFadesItsLabelBeforeTheValue) {
    run([](Gui* gui) {
        gui_lock(gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
        VarItemList* list = var_item_list_alloc(root);
        // Twenty wide letters make sure that the label runs into the value, and the range 0 to 9
        // without a unit keeps the value to one digit.
        VarItem* item = var_item_list_add_spinbox(list, "MMMMMMMMMMMMMMMMMMMM", nullptr, 0, 9, 1, nullptr, nullptr);
        SIM_CHECK(item->do_draw_fader);
        // The only item of a list has the focus, so its label is already in scrolling mode.
        SIM_CHECK_EQ(lv_label_get_long_mode(item->label), LV_LABEL_LONG_SCROLL_CIRCULAR);
        // The GUI thread needs the lock to lay out and draw. 100 ms is enough for a frame, yet
        // well below the 1 s a label waits before it scrolls, so the text still stands at its
        // start when the picture is taken.
        gui_unlock(gui);
        velk_delay_ms(100);
        gui_lock(gui);
        // Copies the frame while the lock is held, so that no drawing changes it during the
        // checks: 72 × 16 pixels of 3 bytes, 3456 bytes in all.
        std::vector<uint8_t> frame(gui_display_get_frame_buffer(gui, GuiDisplayIdFront),
                                   gui_display_get_frame_buffer(gui, GuiDisplayIdFront) + 72 * 16 * 3);
        int32_t x1 = item->editor->base.coords.x1;
        lv_area_t area = item->base.base.coords;
        uint32_t next_to_value = 0, first = 0;
        // The rows are cut to the display's 0 to 15, since the item's area may reach beyond it.
        // OR-ing the pixels gives 0 only if the column is black in each row, and a nonzero value
        // as soon as one row shows text.
        for(int32_t y = LV_MAX(area.y1, 0); y <= LV_MIN(area.y2, 15); y++) {
            next_to_value |= gui_sim_pixel(frame, GuiDisplayIdFront, x1 - 1, y);
            first |= gui_sim_pixel(frame, GuiDisplayIdFront, x1 - 10, y);
        }
        SIM_CHECK_GE(x1, 10);
        SIM_CHECK_EQ(next_to_value, 0);
        SIM_CHECK_NE(first, 0);
        var_item_list_free(list);
        gui_unlock(gui);
    });
}

namespace {

// What the last callback was given. Zero is also a valid choice, so the call counter below is what
// tells "option 0 chosen" from "nothing chosen".
uint32_t g_chosen;
int g_chosen_calls;
void choose(uint32_t index, void*) {
    g_chosen = index;
    g_chosen_calls++;
}
// The dialog's callback takes a uint8_t index; this adapter brings it to the same recorder that
// the menus use, so one table can cover all three views.
void choose_option(uint8_t index, void*) { choose(index, nullptr); }

// A list view, its key presses, and what must hold after them.
struct ListCase {
    const char* name;
    // Returns the view's base widget, which is all the test needs for sending keys and freeing.
    // `selected` casts that widget back to the concrete view, so the two functions of a row must
    // belong to the same kind of view.
    std::function<Widget*(Widget* root)> build;
    std::vector<std::pair<InputKey, InputType>> keys;
    bool consumed; // what the last key returned
    std::function<uint32_t(Widget*)> selected;
    uint32_t want_selected;
    int want_calls;
    uint32_t want_chosen;
};

// The items are numbered from 10, so a callback given the position instead of the item's number
// shows up: OK on position 1 must report 11. The selection itself goes by position.
Widget* menu_of(Widget* root, int items, uint32_t selected) {
    Menu* m = menu_alloc(root);
    for(int i = 0; i < items; i++) menu_add_item(m, "Item", nullptr, nullptr, 10 + (uint32_t)i, choose, nullptr);
    menu_set_selected_item_index(m, selected);
    return menu_get_base(m);
}
// The cast from the base widget back to the view is valid only while the base is the view's first
// member. The submenu and dialog helpers below depend on the same layout.
uint32_t menu_selected(Widget* w) { return menu_get_selected_item_index((Menu*)w); }

Widget* submenu_of(Widget* root, uint32_t selected_index) {
    Submenu* s = submenu_alloc(root);
    // The numbers are neither in order nor equal to the positions, so mixing up number, position
    // and sort order fails a row. Entry 9 is the last and entry 3 lies just before it.
    for(uint32_t index : {7u, 3u, 9u}) submenu_add_item(s, "Entry", nullptr, index, choose, nullptr);
    submenu_set_selected_item_index(s, selected_index);
    return submenu_get_base(s);
}
uint32_t submenu_selected(Widget* w) { return submenu_get_selected_item_index((Submenu*)w); }

// Without a callback, OK must still be consumed and do nothing else; `with_callback` selects
// between the two situations.
Widget* dialog_of(Widget* root, bool with_callback, uint8_t selected) {
    Dialog* d = dialog_alloc(root);
    dialog_set_text(d, "Sure?");
    dialog_set_options(d, "No", "Yes");
    if(with_callback) dialog_set_callback(d, choose_option, nullptr);
    dialog_select_option(d, selected);
    return dialog_get_base(d);
}
// Takes the selection from the option that has the LVGL group's focus, so the rows check the focus
// that the user sees.
uint32_t dialog_selected(Widget* w) {
    return ((DialogOption*)lv_group_get_focused(((Dialog*)w)->options_group))->index;
}

const InputType S = InputTypeShort;

// Up goes to the next item and Down to the previous one, and both stop at the ends without
// wrapping. In "submenu: down then ok" the entries are 7, 3, 9 with 9 selected; Down moves to 3
// and OK calls once with 3. Keys the view does not handle must return false, so that a parent can
// act on them.
const ListCase kListCases[] = {
    {"menu: up moves to the next item", [](Widget* r) { return menu_of(r, 3, 0); }, {{InputKeyUp, S}}, true,
     menu_selected, 1, 0, 0},
    {"menu: up on the last item stays", [](Widget* r) { return menu_of(r, 3, 2); }, {{InputKeyUp, S}}, true,
     menu_selected, 2, 0, 0},
    {"menu: down on the first item stays", [](Widget* r) { return menu_of(r, 3, 0); }, {{InputKeyDown, S}}, true,
     menu_selected, 0, 0, 0},
    {"menu: ok calls with the item's number", [](Widget* r) { return menu_of(r, 3, 1); }, {{InputKeyOk, S}}, true,
     menu_selected, 1, 1, 11},
    {"menu: start calls too", [](Widget* r) { return menu_of(r, 3, 2); }, {{InputKeyStart, S}}, true, menu_selected,
     2, 1, 12},
    {"menu: ok on an empty menu", [](Widget* r) { return menu_of(r, 0, 0); }, {{InputKeyOk, S}}, true, menu_selected, 0,
     0, 0},
    {"menu: a long ok is not consumed", [](Widget* r) { return menu_of(r, 3, 1); }, {{InputKeyOk, InputTypeLong}},
     false, menu_selected, 1, 0, 0},
    {"menu: left is not consumed", [](Widget* r) { return menu_of(r, 3, 1); }, {{InputKeyLeft, S}}, false,
     menu_selected, 1, 0, 0},
    {"menu: back is not consumed", [](Widget* r) { return menu_of(r, 3, 1); }, {{InputKeyBack, S}}, false,
     menu_selected, 1, 0, 0},
    {"submenu: selected by the item's number", [](Widget* r) { return submenu_of(r, 9); }, {}, false,
     submenu_selected, 9, 0, 0},
    {"submenu: up on the last item stays", [](Widget* r) { return submenu_of(r, 9); }, {{InputKeyUp, S}}, true,
     submenu_selected, 9, 0, 0},
    {"submenu: down then ok", [](Widget* r) { return submenu_of(r, 9); }, {{InputKeyDown, S}, {InputKeyOk, S}}, true,
     submenu_selected, 3, 1, 3},
    {"submenu: a repeated up is not consumed", [](Widget* r) { return submenu_of(r, 7); },
     {{InputKeyUp, InputTypeRepeat}}, false, submenu_selected, 7, 0, 0},
    {"dialog: ok without a callback", [](Widget* r) { return dialog_of(r, false, 0); }, {{InputKeyOk, S}}, true,
     dialog_selected, 0, 0, 0},
    {"dialog: up then ok chooses option 1", [](Widget* r) { return dialog_of(r, true, 0); },
     {{InputKeyUp, S}, {InputKeyOk, S}}, true, dialog_selected, 1, 1, 1},
    {"dialog: up past option 1 stays", [](Widget* r) { return dialog_of(r, true, 0); },
     {{InputKeyUp, S}, {InputKeyUp, S}}, true, dialog_selected, 1, 0, 0},
    {"dialog: down on option 0 stays", [](Widget* r) { return dialog_of(r, true, 0); }, {{InputKeyDown, S}}, true,
     dialog_selected, 0, 0, 0},
    {"dialog: start on option 1", [](Widget* r) { return dialog_of(r, true, 1); }, {{InputKeyStart, S}}, true,
     dialog_selected, 1, 1, 1},
    {"dialog: back is not consumed", [](Widget* r) { return dialog_of(r, true, 1); }, {{InputKeyBack, S}}, false,
     dialog_selected, 1, 0, 0},
};

} // namespace

TEST_F(GuiViews, MenuSubmenuAndDialogKeys) {
    run([](Gui* gui) {
        gui_lock(gui);
        for(const ListCase& c : kListCases) {
            Widget* w = c.build(back_root(gui));
            // Cleared after the view is built, so a call made while selecting the start item would
            // not count as a key's effect.
            g_chosen = 0;
            g_chosen_calls = 0;
            bool consumed = false;
            for(auto [k, type] : c.keys) consumed = key(w, k, type);
            std::string name = c.name;
            if(!c.keys.empty()) check_eq(consumed, c.consumed, name + ": consumed");
            check_eq(c.selected(w), c.want_selected, name + ": selected");
            check_eq(g_chosen_calls, c.want_calls, name + ": callbacks");
            check_eq(g_chosen, c.want_chosen, name + ": chosen");
            // Frees through the base widget, which works for any of the three views; the next row
            // then starts on an empty root.
            widget_free(w);
        }
        gui_unlock(gui);
    });
}

// The primary text's scroll speed is set on its item's first focus, from its laid-out width.
TEST_F(GuiViews, SubmenuSetsTheScrollSpeedOnFirstFocus) {
    run([](Gui* gui) {
        gui_lock(gui);
        Submenu* s = submenu_alloc(back_root(gui));
        submenu_add_item(s, "First", nullptr, 0, nullptr, nullptr);
        submenu_add_item(s, "A second entry", nullptr, 1, nullptr, nullptr);
        // The submenu's LVGL children are its items in the order they were added, so child 0 is
        // "First".
        auto* first = (SubmenuItem*)lv_obj_get_child(&submenu_get_base(s)->base, 0);
        auto* second = (SubmenuItem*)lv_obj_get_child(&submenu_get_base(s)->base, 1);
        // The first item added takes the focus at once and has therefore been set up already. The
        // second has never been focused, so it still has no scroll duration and clips its text.
        SIM_CHECK(!first->awaits_lazy_setup);
        SIM_CHECK(second->awaits_lazy_setup);
        SIM_CHECK_EQ(lv_obj_get_style_anim_duration(second->primary_label, LV_PART_MAIN), 0);
        SIM_CHECK_EQ(lv_label_get_long_mode(second->primary_label), LV_LABEL_LONG_CLIP);
        // Moving the focus is what triggers the pending setup. The same change also returns the
        // label that lost the focus to clipping.
        submenu_set_selected_item_index(s, 1);
        SIM_CHECK(!second->awaits_lazy_setup);
        SIM_CHECK_EQ(lv_label_get_long_mode(second->primary_label), LV_LABEL_LONG_SCROLL_CIRCULAR);
        SIM_CHECK_EQ(lv_label_get_long_mode(first->primary_label), LV_LABEL_LONG_CLIP);
        const lv_font_t* font = lv_obj_get_style_text_font(second->primary_label, LV_PART_MAIN);
        uint32_t want = lv_label_ext_anim_duration(font, lv_obj_get_content_width(second->primary_label), 1000);
        // Guards the comparison below: with a label that has no width yet, expected and actual
        // duration could both be 0 and the test would pass without showing anything.
        SIM_CHECK_GT(want, 0);
        check_eq(lv_obj_get_style_anim_duration(second->primary_label, LV_PART_MAIN), want, "duration");
        submenu_free(s);
        gui_unlock(gui);
    });
}

// The scrolling labels wait 1 s, scroll, and start again every 2.5 s; each display styles its var
// items: on the front a clipped label of at least 28 pixels, a value of at most 30 and the fader,
// on the back a label cut with dots of at least 56 pixels and a value of at most 58.
TEST_F(GuiViews, LabelTemplatesAndVarItemWidthsPerDisplay) {
    run([](Gui* gui) {
        gui_lock(gui);
        // The var items share one global template, while a submenu carries its own inside the
        // instance. The second pointer therefore refers to memory of the submenu, which must stay
        // alive during the loop.
        for(const lv_anim_t* a : {&var_item_list_item_anim_template,
                                  (const lv_anim_t*)&submenu_alloc(back_root(gui))->item_anim_template}) {
            check_eq(lv_anim_get_delay(a), 1000, "template delay");
            check_eq(a->repeat_delay, 2500, "template repeat delay");
            check_eq(a->repeat_cnt, (long)LV_ANIM_REPEAT_INFINITE, "template repeats");
        }
        const struct {
            GuiDisplayId display;
            lv_label_long_mode_t mode;
            bool fader;
            int32_t label_min_w, text_max_w;
        } displays[] = {{GuiDisplayIdFront, LV_LABEL_LONG_CLIP, true, 28, 30},
                        {GuiDisplayIdBack, LV_LABEL_LONG_DOT, false, 56, 58}};
        for(const auto& d : displays) {
            Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), d.display);
            VarItemList* list = var_item_list_alloc(root);
            var_item_list_add_switch(list, "First", nullptr, nullptr);
            // "First" takes the focus when it is added, so this second item shows the unfocused
            // modes that the next checks expect.
            VarItem* item = var_item_list_add_switch(list, "Second", nullptr, nullptr);
            std::string what = d.display == GuiDisplayIdFront ? "front" : "back";
            check_eq(item->label_long_mode, d.mode, what + " long mode");
            check_eq(lv_label_get_long_mode(item->label), d.mode, what + " label mode");
            check_eq(item->do_draw_fader, d.fader, what + " fader");
            check_eq(lv_obj_get_style_min_width(item->label_box, LV_PART_MAIN), d.label_min_w, what + " label width");
            check_eq(lv_obj_get_style_max_width(item->editor->text, LV_PART_MAIN), d.text_max_w, what + " value width");
            const lv_font_t* font = lv_obj_get_style_text_font(item->label, LV_PART_MAIN);
            // LVGL's dot mode wraps a long text as far as the height allows. The limit of one line
            // is what makes it cut the text on that line instead.
            check_eq(lv_obj_get_style_max_height(item->label, LV_PART_MAIN), lv_font_get_line_height(font),
                     what + " one line");
            // Compares addresses, not contents: an LVGL style stores only the pointer to its
            // animation template, so the template must outlive every label that uses it.
            check_eq(lv_obj_get_style_anim(item->label, LV_PART_MAIN) == &var_item_list_item_anim_template, true,
                     what + " label animation");
            // Focused, the label scrolls at 1000 pixels a minute of its width; the value is cut with dots.
            var_item_focus(item);
            check_eq(lv_label_get_long_mode(item->label), LV_LABEL_LONG_SCROLL_CIRCULAR, what + " focused label");
            check_eq(lv_obj_get_style_anim_duration(item->label, LV_PART_MAIN),
                     lv_label_ext_anim_duration(font, lv_obj_get_content_width(item->label), 1000), what + " speed");
            check_eq(lv_label_get_long_mode(item->editor->text), LV_LABEL_LONG_DOT, what + " value mode");
            // Edited, the value scrolls and the label is back to its mode.
            var_item_list_enter_edit_mode(list, item);
            check_eq(lv_label_get_long_mode(item->editor->text), LV_LABEL_LONG_SCROLL_CIRCULAR, what + " edited value");
            check_eq(lv_label_get_long_mode(item->label), d.mode, what + " edited label");
            check_eq(lv_obj_has_state(item->cursor, LV_STATE_EDITED), true, what + " cursor edited");
            // Editing takes the focused state away from the item itself, while its cursor carries
            // the edited state. The highlight therefore depends on both objects.
            check_eq(lv_obj_has_state(&item->base.base, LV_STATE_FOCUSED), false, what + " item unfocused");
            var_item_list_free(list);
        }
        gui_unlock(gui);
    });
}

// Frame 6 lifts icon and title by 2 pixels (upwards: a negative translation), frame 2 by 1, frame
// 35 (beyond the table) by 0; an error frame changes nothing; the finished frame hides the wave.
TEST_F(GuiViews, TitleCardLiftPerBackgroundFrame) {
    run([](Gui* gui) {
        gui_lock(gui);
        AnimTitleCard* card = anim_title_card_alloc(back_root(gui));
        lv_obj_t* icon = &anim_player_get_base(card->icon_anim)->base;
        lv_obj_t* wave = &anim_player_get_base(card->background_anim)->base;
        // The order of the entries matters, because the error frame must keep the lift of the one
        // before it: frame 2 sets -1 and the error frame still expects -1.
        struct {
            size_t index;
            uint32_t flags;
            int32_t lift;
        } const frames[] = {
            {6, 0, -2}, {2, 0, -1}, {30, AnimFileFrameFlagError, -1}, {35, 0, 0}, {29, 0, -1}, {12, 0, 0},
        };
        for(const auto& f : frames) {
            AnimFileFrameInfo info = {f.flags, f.index};
            // Calls the frame callback directly instead of playing the file, so each frame number
            // is tested exactly once and without depending on time.
            anim_title_card_frame(card->background_anim, &info, card);
            std::string what = "frame " + std::to_string(f.index);
            check_eq(lv_obj_get_style_translate_y(card->title_label, LV_PART_MAIN), f.lift, what + " title");
            check_eq(lv_obj_get_style_translate_y(icon, LV_PART_MAIN), f.lift, what + " icon");
        }
        anim_title_card_run_background_anim(card);
        SIM_CHECK(!lv_obj_has_flag(wave, LV_OBJ_FLAG_HIDDEN));
        // With additive blending a black pixel of the wave adds nothing, so the card stays visible
        // beneath it.
        SIM_CHECK_EQ(lv_obj_get_style_blend_mode(anim_player_get_canvas(card->background_anim), LV_PART_MAIN),
                     LV_BLEND_MODE_ADDITIVE);
        AnimFileFrameInfo last = {AnimFileFrameFlagFinished | AnimFileFrameFlagLast, 39};
        anim_title_card_frame(card->background_anim, &last, card);
        // The player is hidden and its timer paused as well; otherwise the timer would go on
        // running for a wave that nobody sees.
        SIM_CHECK(lv_obj_has_flag(wave, LV_OBJ_FLAG_HIDDEN));
        SIM_CHECK(lv_timer_get_paused(anim_player_get_timer(card->background_anim)));
        // The title's horizontal animation ends where it is told to.
        anim_title_card_run_title_anim(card, 0, -20, 200);
        // The animation advances on the GUI thread, which needs the lock. Waiting 300 ms outlasts
        // its 200 ms, so the end value must be in place when the lock is taken again.
        gui_unlock(gui);
        velk_delay_ms(300);
        gui_lock(gui);
        check_eq(lv_obj_get_style_translate_x(card->title_label, LV_PART_MAIN), -20, "title translation");
        anim_title_card_free(card);
        gui_unlock(gui);
    });
}

// Without the wave file the background player shows the load-error icon, and running it logs why.
TEST_F(GuiViews, TitleCardWithoutTheWaveFile) {
    // Replaces the fixture's card before the run. `dir_` has to point to the new directory, since
    // `run` takes the image from there and TearDown deletes it.
    std::filesystem::remove_all(dir_);
    dir_ = gui_sim_card(false);
    ASSERT_FALSE(dir_.empty());
    std::string output = run([](Gui* gui) {
        gui_lock(gui);
        AnimTitleCard* card = anim_title_card_alloc(back_root(gui));
        size_t w = 0, h = 0;
        anim_player_get_canvas_size(card->background_anim, &w, &h);
        // 9 × 9 is the canvas of the load-error icon, so the size alone shows that the player fell
        // back to it.
        SIM_CHECK(w == 9 && h == 9);
        // Neither call may stop the system when there is nothing to play. Each only logs its
        // reason, which is looked for in the output after the run, and the card must still be
        // freed normally afterwards.
        anim_title_card_run_background_anim(card);
        anim_title_card_run_icon_anim(card, "default");
        anim_title_card_free(card);
        gui_unlock(gui);
    });
    EXPECT_NE(output.find("Background /ext/apps_assets/shared/animations/wave_invitation_72x16.anim cannot be played"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Icon section default cannot be played"), std::string::npos) << output;
}

// The thumb's height is the track's share of one child; its place is the focused child's rounded
// share of the rest of the track.
TEST_F(GuiViews, ScrollbarThumbShowsTheFocusedChild) {
    run([](Gui* gui) {
        gui_lock(gui);
        Submenu* s = submenu_alloc(back_root(gui));
        for(uint32_t i = 0; i < 5; i++) submenu_add_item(s, "Entry", nullptr, i, nullptr, nullptr);
        lv_obj_t* obj = &submenu_get_base(s)->base;
        // A track one pixel wide and 40 rows high. With five children the thumb is 40 / 5 = 8 rows
        // high and has 32 rows left to move in.
        uint8_t column[40];
        lv_layer_t layer = {};
        // A hand-made LVGL layer over the array: one byte per pixel and a stride of 1 make
        // `column[y]` the brightness of row y. Buffer area and clip area must both cover rows 0 to
        // 39, or drawing would be cut or land in the wrong place.
        layer.buf = column;
        layer.color_format = LV_COLOR_FORMAT_L8;
        layer.stride = 1;
        lv_area_set(&layer.buf_area, 0, 0, 0, 39);
        layer._clip_area = layer.buf_area;
        // Before snapping is set on the object, the function declines and returns false. Setting
        // the snap below makes it draw.
        SIM_CHECK(!menu_base_draw_scrollbar_thumb(obj, &layer, &layer.buf_area));
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_START);
        struct {
            uint32_t focused;
            // The top row is 32 × focused / 4: child 2 starts at 16 and ends at 23, and child 4
            // ends at 39, the last row of the track. Child 1 comes last so that the thumb also has
            // to move back up.
            int first, last;
        } const cases[] = {{0, 0, 7}, {2, 16, 23}, {4, 32, 39}, {1, 8, 15}};
        for(const auto& c : cases) {
            submenu_set_selected_item_index(s, c.focused);
            // The thumb of the previous case would otherwise remain in the array, and first and
            // last would then span both.
            memset(column, 0, sizeof(column));
            SIM_CHECK(menu_base_draw_scrollbar_thumb(obj, &layer, &layer.buf_area));
            int first = -1, last = -1;
            for(int y = 0; y < 40; y++) {
                if(!column[y]) continue;
                if(first < 0) first = y;
                last = y;
            }
            std::string what = "thumb for child " + std::to_string(c.focused);
            check_eq(first, c.first, what + " top");
            check_eq(last, c.last, what + " bottom");
        }
        submenu_free(s);
        gui_unlock(gui);
    });
}

// A text no symbol holds draws nothing and says so; a short one fits a size of its modules.
TEST_F(GuiViews, QrCodeFailuresAreClean) {
    std::string output = run([](Gui* gui) {
        gui_lock(gui);
        QRCode* q = qr_code_alloc(back_root(gui));
        std::string big(3000, 'A');
        qr_code_set_data(q, big.c_str());
        // A text that is too long must leave no symbol behind, and a module count of 0 says so.
        SIM_CHECK_EQ(lv_qrcode_get_module_count(q->qr_code), 0);
        // 21 modules is the smallest QR symbol. The scale is the whole number of pixels per
        // module: 21 pixels give 21 / 21 = 1, while 20 pixels give 0, which means that the symbol
        // cannot be drawn.
        qr_code_set_size(q, 21);
        qr_code_set_data(q, "A");
        SIM_CHECK_EQ(lv_qrcode_get_module_count(q->qr_code), 21);
        SIM_CHECK_EQ(lv_qrcode_get_scale(q->qr_code), 1);
        // Changing the size must update the scale by itself; the data is not set again.
        qr_code_set_size(q, 20);
        SIM_CHECK_EQ(lv_qrcode_get_scale(q->qr_code), 0);
        gui_unlock(gui);
        velk_delay_ms(50); // drawn once with nothing to draw
        gui_lock(gui);
        qr_code_free(q);
        gui_unlock(gui);
    });
    EXPECT_NE(output.find("QR code: 3000 bytes are more than a symbol holds"), std::string::npos) << output;
    EXPECT_NE(output.find("QR code of 21 modules does not fit in 20 pixels"), std::string::npos) << output;
}

namespace {

// A small deterministic generator for the key sequences.
struct Lcg {
    // The product wraps modulo 2^64, which is well defined for unsigned numbers. The result is
    // taken from the upper bits, because the low bits of such a generator repeat after short
    // periods. `n` must not be 0.
    uint64_t state;
    uint32_t next(uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(state >> 33) % n;
    }
};

// The focus must be an object that is still in the group. An empty group must have no focus, so a
// pointer left over from a removed member fails in both cases.
bool focus_on_member(lv_group_t* group) {
    lv_obj_t* f = lv_group_get_focused(group);
    if(lv_group_get_obj_count(group) == 0) return f == nullptr;
    for(uint32_t i = 0; i < lv_group_get_obj_count(group); i++)
        if(lv_group_get_obj_by_index(group, i) == f) return true;
    return false;
}

// Walks the list's LVGL children, each of which is a VarItem. A selector needs the second check
// because its value is used as an index into the choices; the cast turns a negative value into a
// large one, which fails as well.
bool values_in_range(VarItemList* list) {
    for(uint32_t i = 0; i < lv_obj_get_child_count(&list->base.base.base); i++) {
        VarItemEditor* e = ((VarItem*)lv_obj_get_child(&list->base.base.base, (int32_t)i))->editor;
        if(e->value < e->min || e->value > e->max) return false;
        if(e->type == VarItemTypeSelector && (uint32_t)e->value >= e->choices->count) return false;
    }
    return true;
}

// Browsing, no editor is edited; editing, exactly the list's editor is.
bool edit_state_consistent(VarItemList* list) {
    // While browsing, `edited` is null and equals no editor, so a single edited state is enough to
    // fail. While editing, exactly the editor it points to must have the state.
    for(uint32_t i = 0; i < lv_obj_get_child_count(&list->base.base.base); i++) {
        VarItemEditor* e = ((VarItem*)lv_obj_get_child(&list->base.base.base, (int32_t)i))->editor;
        if(lv_obj_has_state(&e->base, LV_STATE_EDITED) != (e == list->edited)) return false;
    }
    return true;
}

} // namespace

// Random keys of every type on every view of both displays, with the screens' own calls and time
// passing now and then.
TEST_F(GuiViews, RandomKeysKeepFocusAndValuesInRange) {
    run([](Gui* gui) {
        // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
        // Adding, removing or reordering a draw changes everything that follows it.
        Lcg rng{22};
        static const char* const choices[] = {"a", "b", "c", "d"};
        for(int round = 0; round < 4; round++) {
            gui_lock(gui);
            Widget* roots[GuiDisplayIdMax];
            Menu* menus[GuiDisplayIdMax];
            Submenu* submenus[GuiDisplayIdMax];
            Dialog* dialogs[GuiDisplayIdMax];
            VarItemList* lists[GuiDisplayIdMax];
            for(int id = 0; id < GuiDisplayIdMax; id++) {
                // One extra widget per display holds the four views, so freeing it at the end of
                // the round takes them all down, in whatever state the keys have left them.
                roots[id] = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), (GuiDisplayId)id));
                menus[id] = menu_alloc(roots[id]);
                submenus[id] = submenu_alloc(roots[id]);
                dialogs[id] = dialog_alloc(roots[id]);
                lists[id] = var_item_list_alloc(roots[id]);
                // The bound is drawn again on each pass, so a menu gets between 0 and 4 items.
                // Empty menus are therefore part of the test.
                for(uint32_t i = 0; i < rng.next(5); i++) {
                    menu_add_item(menus[id], "Menu item", i % 2 ? "sub" : nullptr, nullptr, i, nullptr, nullptr);
                    submenu_add_item(submenus[id], "A submenu entry that is long", nullptr, i, nullptr, nullptr);
                }
                var_item_list_add_spinbox(lists[id], "Spin", "u", -7, 93, 1 + rng.next(40), nullptr, nullptr);
                // The whole int32 range with a step of 2^31, which does not fit in an int32_t, so
                // a step computed in 32 signed bits would overflow here.
                var_item_list_add_spinbox(lists[id], "Wide", nullptr, INT32_MIN, INT32_MAX, 1u << 31, nullptr, nullptr);
                var_item_list_add_timebox(lists[id], "Time", 0, 600, 1 + rng.next(90), nullptr, nullptr);
                // One to four choices are used; with a single one the only valid value is 0, and
                // no key may move it.
                var_item_list_add_selector(lists[id], "Pick", nullptr, (const char**)choices, 1 + rng.next(4), nullptr,
                                           nullptr);
                var_item_list_add_switch(lists[id], "Flag", nullptr, nullptr);
            }
            gui_unlock(gui);
            for(int step = 0; step < 300; step++) {
                // Key and type are drawn independently, so combinations that a keyboard would
                // rarely send occur as well. The order of the two draws is fixed, since braces
                // evaluate their initializers from left to right.
                InputEvent event = {(InputKey)rng.next(InputKeyMAX), (InputType)rng.next(InputTypeMAX), 0,
                                    (uint32_t)step};
                gui_lock(gui);
                // Dispatches directly with the lock held instead of queueing, so the checks below
                // see the state right after this event.
                gui_dispatch_input(gui, &event);
                // Now and then a screen's own calls in between.
                VarItemList* list = lists[rng.next(GuiDisplayIdMax)];
                // The 5 matches the five items each list was given above, so the child always
                // exists. Change both together.
                auto* item = (VarItem*)lv_obj_get_child(&list->base.base.base, (int32_t)rng.next(5));
                // Eight of the sixteen values do something, so about half of the steps consist of
                // the key alone.
                switch(rng.next(16)) {
                case 0: var_item_list_enter_edit_mode(list, item); break;
                case 1: var_item_list_exit_edit_mode(list, rng.next(2)); break;
                case 2: var_item_set_value(item, (int32_t)(rng.next(UINT32_MAX) - INT32_MAX)); break;
                case 3: var_item_focus(item); break;
                case 4: var_item_set_flags(item, rng.next(4)); break;
                // Indices go up to 5 although a menu has at most four items, so selecting an item
                // that does not exist is tried too, also on an empty menu.
                case 5: menu_set_selected_item_index(menus[rng.next(GuiDisplayIdMax)], rng.next(6)); break;
                case 6: submenu_set_selected_item_index(submenus[rng.next(GuiDisplayIdMax)], rng.next(6)); break;
                case 7: dialog_select_option(dialogs[rng.next(GuiDisplayIdMax)], (uint8_t)rng.next(2)); break;
                default: break;
                }
                for(int id = 0; id < GuiDisplayIdMax; id++) {
                    SIM_CHECK(focus_on_member(menus[id]->base.group));
                    SIM_CHECK(focus_on_member(submenus[id]->base.group));
                    SIM_CHECK(focus_on_member(dialogs[id]->options_group));
                    // `focus_on_member` accepts a missing focus when a group is empty. A dialog
                    // has its options from the start, so its focus must exist in any case.
                    SIM_CHECK_NE(lv_group_get_focused(dialogs[id]->options_group), nullptr);
                    SIM_CHECK(focus_on_member(lists[id]->base.group));
                    SIM_CHECK(values_in_range(lists[id]));
                    SIM_CHECK(edit_state_consistent(lists[id]));
                }
                gui_unlock(gui);
                // Waits only after unlocking, so the GUI thread can lay out, draw and advance
                // animations between keys. The delay of 1 to 400 ms varies how far those have come
                // when the next key arrives.
                if(rng.next(8) == 0) velk_delay_ms(1 + rng.next(400));
            }
            gui_lock(gui);
            for(Widget* r : roots) widget_free(r);
            gui_unlock(gui);
        }
    });
}

// The argument checks of the views stop the system, each with a failed check on the caller's thread.
TEST_F(GuiViews, ProgrammingErrorsStopTheSystem) {
    // Serves two cases: with a count of 0 the selector has no choices, and with a count of 1 its
    // only choice is null.
    static const char* const none[] = {nullptr};
    const struct {
        const char* name;
        std::function<void(Gui*)> body;
    } cases[] = {
        {"dialog without a text", [](Gui* gui) { dialog_set_text(dialog_alloc(back_root(gui)), nullptr); }},
        {"dialog option 2", [](Gui* gui) { dialog_select_option(dialog_alloc(back_root(gui)), 2); }},
        {"menu item without a label",
         [](Gui* gui) { menu_add_item(menu_alloc(back_root(gui)), nullptr, nullptr, nullptr, 0, nullptr, nullptr); }},
        {"submenu null instance", [](Gui*) { submenu_add_item(nullptr, "x", nullptr, 0, nullptr, nullptr); }},
        {"spinbox min above max",
         [](Gui* gui) { var_item_list_add_spinbox(var_item_list_alloc(back_root(gui)), "x", nullptr, 5, 4, 1, nullptr, nullptr); }},
        {"spinbox step 0",
         [](Gui* gui) { var_item_list_add_spinbox(var_item_list_alloc(back_root(gui)), "x", nullptr, 0, 4, 0, nullptr, nullptr); }},
        {"timebox below 0",
         [](Gui* gui) { var_item_list_add_timebox(var_item_list_alloc(back_root(gui)), "x", -1, 4, 1, nullptr, nullptr); }},
        {"selector without choices",
         [](Gui* gui) {
             var_item_list_add_selector(var_item_list_alloc(back_root(gui)), "x", nullptr, (const char**)none, 0, nullptr,
                                        nullptr);
         }},
        {"selector with a null choice",
         [](Gui* gui) {
             var_item_list_add_selector(var_item_list_alloc(back_root(gui)), "x", nullptr, (const char**)none, 1, nullptr,
                                        nullptr);
         }},
        {"qr code without data", [](Gui* gui) { qr_code_set_data(qr_code_alloc(back_root(gui)), nullptr); }},
        {"title card frame without a player",
         [](Gui* gui) {
             AnimFileFrameInfo info = {0, 0};
             anim_title_card_frame(nullptr, &info, anim_title_card_alloc(back_root(gui)));
         }},
        {"title card frame without a card",
         [](Gui* gui) {
             AnimFileFrameInfo info = {0, 0};
             anim_title_card_frame(anim_title_card_alloc(back_root(gui))->background_anim, &info, nullptr);
         }},
    };
    for(const auto& c : cases) {
        // Each case needs a run of its own, because the failed check ends it. `run` cannot be
        // used, as it expects exit code 0. The lock is not released, since the body is not
        // expected to return.
        SimRunResult r = gui_sim_run(dir_ + "/sd.img", [&](Gui* gui) {
            gui_lock(gui);
            c.body(gui);
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        // The reset code alone would also fit another crash. The message shows that it was a
        // failed check, and its "[Test]" tag that it happened on the thread that made the call.
        EXPECT_NE(r.output.find("[CRASH][Test] velk_check failed"), std::string::npos) << c.name << "\n" << r.output;
    }
}
