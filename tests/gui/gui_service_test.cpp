// The GUI service, its widgets and themes on the simulated board: layers and their bounds, the
// display an object is on, key dispatch order and consumption, the engine log lines, theme fonts
// per display, label fonts and texts, image and animation sources, progress fills, flex
// containers, the label scroll-speed arithmetic, and the programming errors that stop the system.
#include "tests/gui/gui_sim.h"

#include <applications/services/font_registry/font_registry_i.h>
#include <applications/services/font_registry/font_registry_map.h>
#include <applications/services/gui/modules/anim_player.h>
#include <applications/services/gui/modules/flex_box.h>
#include <applications/services/gui/modules/flex_layout.h>
#include <applications/services/gui/modules/image.h>
#include <applications/services/gui/modules/label.h>
#include <applications/services/gui/modules/progress_bar.h>
#include <applications/services/gui/modules/widget_icons.h>
#include <chip/chip_cortex_sim.h>
#include <core/string.h>
#include <lib/lvgl_addons/lv_label_ext.h>
#include <kernel/kernel_sim.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Both paths lie on the card that SetUp builds with its assets. The numbers checked in
// ImageAndAnimationSources come from the spinner file, which must stay 16 x 16 pixels at 10 frames
// per second, or its canvas size and timer period checks fail.
const char kSpinnerBack[] = "/ext/apps_assets/shared/animations/spinner_back_16x16.anim";
const char kCheckFront[] = "/ext/apps_assets/shared/images/checkmark_front_8x8.image";

// A widget class whose key handler records the widget's name and consumes what its name asks.
std::string g_trace;
// The name is read from the object's user data, so the widget must come from key_widget. A leading
// '!' makes it consume: "!sys-back" given the Ok key adds "!sys-back:4 " to the trace and returns
// true, while "main" adds its entry and returns false, so that dispatch goes on.
bool key_input(Widget* widget, const InputEvent* event) {
    const char* name = (const char*)lv_obj_get_user_data(&widget->base);
    g_trace += std::string(name) + ":" + std::to_string(event->key) + " ";
    return name[0] == '!';
}
// The handler sits in the first slot. The pair in the middle holds one styling callback per
// display, front first and back second; both are empty here, so these widgets leave no entry in
// g_styled.
const WidgetClassData key_class_data = {key_input, {nullptr, nullptr}, nullptr};
// The initializer is positional and must follow the field order of lv_obj_class_t. The class data
// travels in the class's user data pointer, and the instance size is that of a plain Widget
// because the name is kept in the object's user data and needs no field of its own.
const lv_obj_class_t key_class = {
    &widget_class, nullptr, nullptr, nullptr, (void*)&key_class_data, "test-key", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Widget), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// LVGL keeps the name as a bare pointer without copying it, so it must outlive the widget; the
// tests pass string literals. The cast back to Widget relies on the LVGL object being the widget's
// first member.
Widget* key_widget(Widget* parent, const char* name) {
    lv_obj_t* obj = lv_obj_class_create_obj(&key_class, &parent->base);
    lv_obj_class_init_obj(obj);
    lv_obj_set_user_data(obj, (void*)name);
    return (Widget*)obj;
}
// The list counterpart of key_input: its name arrives as the context given at registration. It
// returns false for any key, so a list item recorded in the trace does not end the dispatch.
bool list_item(const InputEvent* event, void* context) {
    g_trace += std::string((const char*)context) + ":" + std::to_string(event->key) + " ";
    return false;
}

// Every glyph is 2 pixels wide.
bool narrow_glyph(const lv_font_t*, lv_font_glyph_dsc_t* dsc, uint32_t, uint32_t) {
    // The advance width is the one field filled in, which is enough for measuring text. Returning
    // true reports the glyph as present for any letter, the space included.
    dsc->adv_w = 2;
    return true;
}
// The font has no bitmap callback, so it serves for measuring and not for drawing.
// ScrollSpeedAndMaxLines puts it on a label and takes it off again while holding the GUI lock, so
// no refresh has to draw with it.
const lv_font_t narrow_space_font = {narrow_glyph, nullptr, 8, 1, 0, 0, 0, nullptr, nullptr, nullptr};

// A class styled on the back display only, and a class derived from it without styling of its
// own: the GUI styles each new widget through the first class of its chain with a callback.
std::string g_styled;
// The recorded name is that of the class that owns the callback, not of the widget's own class: a
// test-styled-child widget is recorded as "test-styled". The display check also shows that the
// widget already has its parent when it is styled, since the display follows from its place in the
// tree.
void style_back(const lv_obj_class_t* class_p, Widget* widget) {
    SIM_CHECK_EQ(gui_get_display_id(widget), GuiDisplayIdBack);
    g_styled += std::string(class_p->name) + " ";
}
// The front slot is empty and the back slot holds style_back, so a widget of this class made on
// the front display adds nothing to g_styled.
const WidgetClassData styled_class_data = {nullptr, {nullptr, style_back}, nullptr};
const lv_obj_class_t styled_class = {
    &widget_class, nullptr, nullptr, nullptr, (void*)&styled_class_data, "test-styled", LV_SIZE_CONTENT,
    LV_SIZE_CONTENT, LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Widget),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// The null class data is the point of this class: the search for a styling callback finds none
// here and has to go on to the base, test-styled.
const lv_obj_class_t styled_child_class = {
    &styled_class, nullptr, nullptr, nullptr, nullptr, "test-styled-child", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Widget),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// Styling happens while the object is being made, so its entry is already in g_styled when this
// returns. A test that wants to see a later styling call alone must clear the string first.
Widget* make(const lv_obj_class_t* c, Widget* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(c, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Widget*)obj;
}

// Both ids must be below their Max values; passing a Max stops the system, which
// ProgrammingErrorsStopTheSystem relies on.
Widget* root(Gui* gui, GuiLayerId layer, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, layer), display);
}

// The fixture builds a new card for each test and removes it afterwards. Bodies run on the
// simulated board through run, which expects a normal end, or through expect_stops, which expects
// a crash. Several runs within one test share the same card image.
class GuiService : public ::testing::Test {
protected:
    void SetUp() override { dir_ = gui_sim_card(true); ASSERT_FALSE(dir_.empty()); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Non-fatal expectations are used so that a bad exit code and failed checks are both reported
    // and the output is still returned for the caller to search.
    std::string run(std::function<void(Gui*)> body) {
        SimRunResult r = gui_sim_run(dir_ + "/sd.img", body);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        return r.output;
    }
    // Each case must stop the system with a failed check on the test thread.
    void expect_stops(const char* name, std::function<void(Gui*)> body) {
        // The exit code alone would also accept a reset for some other reason, so the crash line
        // must name the Test thread and a failed velk_check as well. The case name is added to
        // both messages because many cases share one test.
        SimRunResult r = gui_sim_run(dir_ + "/sd.img", body);
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << name << "\n" << r.describe();
        EXPECT_NE(r.output.find("[CRASH][Test] velk_check failed"), std::string::npos) << name << "\n" << r.output;
    }
    std::string dir_;
};

} // namespace

TEST_F(GuiService, LayersDisplaysAndBounds) {
    run([](Gui* gui) {
        gui_lock(gui);
        lv_obj_t* front_main = &root(gui, GuiLayerIdMain, GuiDisplayIdFront)->base;
        lv_obj_t* back_main = &root(gui, GuiLayerIdMain, GuiDisplayIdBack)->base;
        // LVGL computes sizes lazily. Without the two layout updates the widths and heights read
        // below could still be those from before the first layout.
        lv_obj_update_layout(front_main);
        lv_obj_update_layout(back_main);
        // The back Main container is 148 pixels wide although the display has 160 columns, so 12
        // columns lie outside it. On the front display Main measures the full 72 x 16.
        SIM_CHECK(lv_obj_get_width(front_main) == 72 && lv_obj_get_height(front_main) == 16);
        SIM_CHECK(lv_obj_get_width(back_main) == 148 && lv_obj_get_height(back_main) == 80);
        SIM_CHECK_EQ(lv_obj_get_parent(back_main), lv_display_get_screen_active(gui->displays[1].lv_display));
        for(int layer = 0; layer < GuiLayerIdMax; layer++) {
            for(int id = 0; id < GuiDisplayIdMax; id++) {
                lv_obj_t* r = &root(gui, (GuiLayerId)layer, (GuiDisplayId)id)->base;
                // LVGL makes a plain object scrollable by default, so the flag has to be cleared
                // on the roots; otherwise content larger than a root could shift the whole layer.
                SIM_CHECK(!lv_obj_has_flag(r, LV_OBJ_FLAG_SCROLLABLE));
                SIM_CHECK_EQ(lv_obj_get_display(r), gui->displays[id].lv_display);
            }
        }
        // Nested several levels below the back Main container.
        Widget* w = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        for(int i = 0; i < 4; i++) w = widget_alloc(w);
        SIM_CHECK_EQ(gui_get_display_id(w), GuiDisplayIdBack);
        SIM_CHECK_EQ(gui_get_display_id(widget_alloc(root(gui, GuiLayerIdTop, GuiDisplayIdFront))), GuiDisplayIdFront);
        const GuiDisplayParameters* back = gui_display_get_parameters(GuiDisplayIdBack);
        // The buffer sizes follow from the geometry: 160 x 80 at one byte per pixel is 12800 bytes
        // for the back, and 72 x 16 at three bytes per pixel is 3456 for the front.
        SIM_CHECK(back->width == 160 && back->height == 80 && back->bits_per_pixel == 8 && back->buffer_size == 12800);
        SIM_CHECK_EQ(gui_display_get_parameters(GuiDisplayIdFront)->buffer_size, 3456);
        gui_unlock(gui);
    });
}

// The first part sends a key through the input queue, as a real key would arrive. The later parts
// call gui_dispatch_input directly under the lock, which makes them synchronous and gives access
// to the result: true if the event was consumed.
TEST_F(GuiService, KeysGoToTheLayersInOrderUntilOneConsumes) {
    run([](Gui* gui) {
        gui_lock(gui);
        // System: a consuming widget on the back and a list item, which is not called.
        key_widget(root(gui, GuiLayerIdSystem, GuiDisplayIdFront), "sys-front");
        key_widget(root(gui, GuiLayerIdSystem, GuiDisplayIdBack), "!sys-back");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), list_item, (void*)"sys-item");
        key_widget(root(gui, GuiLayerIdMain, GuiDisplayIdFront), "main");
        gui_unlock(gui);
        InputEvent ok = {InputKeyOk, InputTypeShort, 0, 1};
        // Putting the event only stores it, without waiting for room because the timeout is 0. It
        // is dispatched during the delay that follows, so the trace must not be read before that
        // delay is over.
        SIM_CHECK_EQ(velk_message_queue_put(gui_get_input_queue(gui), &ok, 0), VelkStatusOk);
        velk_delay_ms(20);
        // Within a layer the front root is walked before the back root, and the widgets come
        // before the list callbacks. Since !sys-back consumes, neither sys-item nor the widget on
        // Main appears.
        SIM_CHECK_EQ(g_trace, "sys-front:4 !sys-back:4 ");

        // Nobody on System consumes: Top, then Main, where two widgets both consume and both see
        // it, and the Main list is not asked; Bottom never sees the event.
        g_trace.clear();
        gui_lock(gui);
        // Index 0 is the consuming !sys-back, the one test widget on this root. With it gone, keys
        // can get past the System layer.
        lv_obj_delete(lv_obj_get_child(&root(gui, GuiLayerIdSystem, GuiDisplayIdBack)->base, 0));
        Widget* outer = key_widget(root(gui, GuiLayerIdMain, GuiDisplayIdBack), "outer");
        key_widget(outer, "!inner-1");
        key_widget(outer, "!inner-2");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), list_item, (void*)"main-item");
        key_widget(root(gui, GuiLayerIdBottom, GuiDisplayIdFront), "bottom");
        InputEvent up = {InputKeyUp, InputTypeShort, 0, 2};
        SIM_CHECK(gui_dispatch_input(gui, &up));
        // The trace shows a parent asked before its children, and siblings asked even after one
        // has consumed: consumption takes effect after the layer's widgets, before its list. Top
        // has no test widgets and so leaves no entry.
        SIM_CHECK_EQ(g_trace, "sys-front:0 sys-item:0 main:0 outer:0 !inner-1:0 !inner-2:0 ");

        // Consumed by nobody: every layer, every list, then dropped.
        g_trace.clear();
        // Deleting an LVGL object deletes its children too, so both consuming inner widgets go
        // with it and nobody is left to consume the key.
        lv_obj_delete(&outer->base);
        SIM_CHECK(!gui_dispatch_input(gui, &up));
        SIM_CHECK_EQ(g_trace, "sys-front:0 sys-item:0 main:0 main-item:0 bottom:0 ");
        // A hidden widget takes no part.
        g_trace.clear();
        lv_obj_add_flag(lv_obj_get_child(&root(gui, GuiLayerIdMain, GuiDisplayIdFront)->base, 0), LV_OBJ_FLAG_HIDDEN);
        // The callback is removed from the System list alone. The same function stays registered
        // on Main with its own context, which is why main-item is still expected below while
        // sys-item is not.
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdSystem), list_item);
        SIM_CHECK(!gui_dispatch_input(gui, &up));
        SIM_CHECK_EQ(g_trace, "sys-front:0 main-item:0 bottom:0 ");
        gui_unlock(gui);
    });
}

TEST_F(GuiService, EngineLogLinesLoseOnlyTheirLineBreak) {
    std::string out = run([](Gui*) {
        // Trace and user messages come out as debug lines, so the log level must admit debug or
        // the last two expectations would find nothing.
        velk_log_set_level(VelkLogLevelDebug);
        gui_log_print(LV_LOG_LEVEL_WARN, "text\n");
        gui_log_print(LV_LOG_LEVEL_ERROR, "no break");
        gui_log_print(LV_LOG_LEVEL_INFO, "crlf\r\n");
        gui_log_print(LV_LOG_LEVEL_TRACE, "trace\n");
        gui_log_print(LV_LOG_LEVEL_USER, "\n");
    });
    // The log adds its own CR LF to each line, so the engine's break has to be removed first. For
    // "crlf\r\n" both characters must go: dropping just the newline would leave "crlf\r\r\n",
    // which the search below would not match. A message that is nothing but a break becomes an
    // empty line.
    EXPECT_NE(out.find("[W][Gui] \033[0mtext\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[E][Gui] \033[0mno break\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[I][Gui] \033[0mcrlf\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[D][Gui] \033[0mtrace\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[D][Gui] \033[0m\r\n"), std::string::npos) << out;
}

TEST_F(GuiService, ThemesGiveWhiteTextInTheDisplaysFonts) {
    run([](Gui* gui) {
        gui_lock(gui);
        for(int id = 0; id < GuiDisplayIdMax; id++) {
            Widget* box = widget_alloc(root(gui, GuiLayerIdMain, (GuiDisplayId)id));
            Label* label = label_alloc(box);
            lv_obj_t* inner = label_get_inner(label);
            // The style is read from the inner LVGL label, since that is the object that draws the
            // text.
            const lv_font_t* expected = id == GuiDisplayIdFront ? &lv_font_lumo_regular_5 : &lv_font_lumo_regular_9;
            SIM_CHECK_EQ(lv_obj_get_style_text_font(inner, LV_PART_MAIN), expected);
            SIM_CHECK(lv_color_eq(lv_obj_get_style_text_color(inner, LV_PART_MAIN), lv_color_white()));
            ProgressBar* bar = progress_bar_alloc(box);
            lv_obj_t* track = &progress_bar_get_base(bar)->base;
            // The back track is translucent: 51 of 255 is 20 percent opacity. The front track is
            // fully opaque with square corners, against a radius of 3 on the back.
            lv_opa_t expected_opa = id == GuiDisplayIdFront ? LV_OPA_COVER : 51;
            SIM_CHECK_EQ(lv_obj_get_style_bg_opa(track, LV_PART_MAIN), expected_opa);
            SIM_CHECK_EQ(lv_obj_get_style_radius(track, LV_PART_MAIN), (id == GuiDisplayIdFront ? 0 : 3));
        }
        // The card does not carry the bold 10 font: the back theme's large font is the default.
        SIM_CHECK(lv_display_get_theme(gui->displays[GuiDisplayIdBack].lv_display)->font_large == &lv_font_lumo_regular_5);
        gui_unlock(gui);
    });
}

TEST_F(GuiService, LabelsKeepTheirTextAndReturnReplacedFonts) {
    std::string font_dir = dir_ + "/fonts";
    std::filesystem::create_directories(font_dir);
    // Two fonts are needed so that the second label_set_font has something to replace. They are
    // put on the card image before the board starts, and the file names must match the /ext/fonts
    // paths used in the body.
    for(int size : {10, 12}) {
        std::string out;
        ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-asset") +
                                         " font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf --size " +
                                         std::to_string(size) + " " + font_dir + "/f" + std::to_string(size) +
                                         ".font --range 0x20-0x7E",
                                     &out),
                  0)
            << out;
    }
    ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " put " + dir_ + "/sd.img " + font_dir + " /ext/fonts"), 0);
    run([](Gui* gui) {
        FontRegistry* registry = (FontRegistry*)velk_record_open(RECORD_FONT_REGISTRY);
        gui_lock(gui);
        Label* label = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        label_set_font(label, "/ext/fonts/f10.font");
        label_set_font(label, "/ext/fonts/f12.font");
        // shgeti gives the index of a key, or -1 if it is absent. The replaced font is therefore
        // expected to stay in the map with a count of 0. The indexes are used until the end of the
        // test, which holds only as long as releasing a font does not remove or reorder entries.
        ptrdiff_t a = shgeti(registry->loaded_fonts, "/ext/fonts/f10.font");
        ptrdiff_t b = shgeti(registry->loaded_fonts, "/ext/fonts/f12.font");
        SIM_CHECK(a >= 0 && b >= 0);
        SIM_CHECK_EQ(registry->loaded_fonts[a].value.references, 0);
        SIM_CHECK_EQ(registry->loaded_fonts[b].value.references, 1);
        SIM_CHECK_EQ(lv_obj_get_style_text_font(label_get_inner(label), LV_PART_MAIN),
                     registry->loaded_fonts[b].value.loaded_data);
        // The inner label shows the label's own string, also after the string grew and moved.
        label_set_text(label, "short");
        std::string long_text(300, 'x');
        label_set_text(label, long_text.c_str());
        // This compares pointers, not characters. The inner label refers to the label's own
        // buffer, so when 300 characters force that buffer to grow and move, the inner label must
        // be given the new address or it would read freed memory.
        SIM_CHECK_EQ(lv_label_get_text(label_get_inner(label)), label_get_text(label));
        label_set_text_fmt(label, "%u%%", 42u);
        SIM_CHECK_EQ(std::string(lv_label_get_text(label_get_inner(label))), "42%");
        SIM_CHECK_EQ(lv_label_get_text(label_get_inner(label)), label_get_text(label));
        // Freeing the label returns its font.
        widget_free(label_get_base(label));
        SIM_CHECK_EQ(registry->loaded_fonts[b].value.references, 0);
        gui_unlock(gui);
    });
}

TEST_F(GuiService, ImageAndAnimationSources) {
    run([](Gui* gui) {
        gui_lock(gui);
        Widget* parent = root(gui, GuiLayerIdMain, GuiDisplayIdFront);
        Image* image = image_alloc(parent);
        // A failed load returns false and still leaves something to draw: the source becomes the
        // built-in error icon, compared by address on the next line. A good path afterwards
        // replaces it.
        SIM_CHECK(!image_set_source(image, "/ext/missing.image"));
        SIM_CHECK(lv_image_get_src(image_get_inner(image)) == &I_load_error_9x9);
        SIM_CHECK(image_set_source(image, kCheckFront));
        SIM_CHECK_EQ(std::string((const char*)lv_image_get_src(image_get_inner(image))), kCheckFront);
        SIM_CHECK(image_set_source(image, &I_load_error_9x9));

        AnimPlayer* player = anim_player_alloc(parent);
        SIM_CHECK(anim_player_set_source(player, kSpinnerBack));
        size_t w = 0, h = 0;
        anim_player_get_canvas_size(player, &w, &h);
        SIM_CHECK(w == 16 && h == 16);
        SIM_CHECK_EQ(anim_player_get_timer(player)->period, 100); // 10 frames per second
        SIM_CHECK(!anim_player_get_timer(player)->paused);
        // The same path again: nothing reloaded, nothing restarted.
        const lv_image_dsc_t* before = lv_canvas_get_image(anim_player_get_canvas(player));
        const void* data = before->data;
        // Pausing first is what makes a restart visible: setting a source starts the timer, so a
        // player that handled the same path as new would be running again. The saved data pointer
        // shows in the same way whether the frames were loaded anew.
        anim_player_pause(player);
        SIM_CHECK(anim_player_set_source(player, kSpinnerBack));
        SIM_CHECK(anim_player_get_timer(player)->paused);
        SIM_CHECK_EQ(lv_canvas_get_image(anim_player_get_canvas(player))->data, data);
        // Eight pixels wide: the 16 x 16 animation draws into an 8 x 16 canvas.
        widget_set_width(anim_player_get_base(player), 8);
        // The new width takes effect at layout, so the canvas size is read after it. Height is
        // left alone and stays at 16.
        lv_obj_update_layout(&anim_player_get_base(player)->base);
        anim_player_get_canvas_size(player, &w, &h);
        SIM_CHECK(w == 8 && h == 16);
        // NULL stops and releases without the error icon; a missing file shows it.
        SIM_CHECK(!anim_player_set_source(player, nullptr));
        SIM_CHECK(!anim_player_start(player));
        // The colour format tells the two cases apart: a released player keeps an ARGB8888 canvas,
        // while the error icon, checked below, is a 9 x 9 I1 image.
        SIM_CHECK_EQ(lv_canvas_get_image(anim_player_get_canvas(player))->header.cf, LV_COLOR_FORMAT_ARGB8888);
        SIM_CHECK(!anim_player_set_source(player, "/ext/missing.anim"));
        const lv_image_dsc_t* err = lv_canvas_get_image(anim_player_get_canvas(player));
        SIM_CHECK(err->header.cf == LV_COLOR_FORMAT_I1 && err->header.w == 9 && err->header.h == 9);
        gui_unlock(gui);
        // Frames advance on the GUI thread.
        SIM_CHECK(anim_player_set_source(player, kSpinnerBack));
        // With a period of 100 ms, 350 ms covers three frame changes. No check follows here; a
        // crash or a failure during the wait would show up in the exit code and failure list that
        // run examines.
        velk_delay_ms(350);
    });
}

TEST_F(GuiService, ProgressFillsAndFlexContainers) {
    run([](Gui* gui) {
        gui_lock(gui);
        Widget* parent = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        // A parent 100 pixels wide makes percentages and pixels equal: a value of 50 must give a
        // fill of 50 pixels. A value of 0 must give no width at all, with no minimum stub left
        // over.
        widget_set_width(parent, 100);
        widget_set_height(parent, 10);
        ProgressBar* bar = progress_bar_alloc(parent);
        progress_bar_set_value(bar, 50);
        lv_obj_update_layout(&parent->base);
        SIM_CHECK_EQ(lv_obj_get_width(progress_bar_get_fill(bar)), 50);
        SIM_CHECK_EQ(lv_obj_get_height(progress_bar_get_fill(bar)), 10);
        progress_bar_set_value(bar, 0);
        lv_obj_update_layout(&parent->base);
        SIM_CHECK_EQ(lv_obj_get_width(progress_bar_get_fill(bar)), 0);

        FlexLayout* column = flex_layout_alloc(parent, FlexLayoutTypeColumn);
        Widget* child = widget_alloc(column);
        SIM_CHECK_EQ(lv_obj_get_style_width(&child->base, LV_PART_MAIN), LV_PCT(100));
        flex_layout_set_child_widget_grow(column, child, 2);
        SIM_CHECK_EQ(lv_obj_get_style_flex_grow(&child->base, LV_PART_MAIN), 2);
        // The stranger is a sibling of the column, not its child. The call must leave it
        // untouched, so its grow factor stays 0 and not 3.
        Widget* stranger = widget_alloc(parent);
        flex_layout_set_child_widget_grow(column, stranger, 3);
        SIM_CHECK_EQ(lv_obj_get_style_flex_grow(&stranger->base, LV_PART_MAIN), 0);

        FlexBox* col_box = flex_box_alloc(parent);
        flex_box_set_flow(col_box, FlexBoxFlowColumn);
        // Spacing goes to the gap along the flow: between rows for a column, between columns for a
        // row, with the other gap at 0. The flow has to be set first, because spacing a box
        // without a flow stops the system.
        flex_box_set_spacing(col_box, 4);
        SIM_CHECK_EQ(lv_obj_get_style_pad_row(&col_box->base, LV_PART_MAIN), 4);
        SIM_CHECK_EQ(lv_obj_get_style_pad_column(&col_box->base, LV_PART_MAIN), 0);
        FlexBox* row_box = flex_box_alloc(parent);
        flex_box_set_flow(row_box, FlexBoxFlowRow);
        flex_box_set_spacing(row_box, 4);
        SIM_CHECK_EQ(lv_obj_get_style_pad_column(&row_box->base, LV_PART_MAIN), 4);
        SIM_CHECK_EQ(lv_obj_get_style_pad_row(&row_box->base, LV_PART_MAIN), 0);
        gui_unlock(gui);
    });
}

TEST_F(GuiService, ScrollSpeedAndMaxLines) {
    run([](Gui* gui) {
        gui_lock(gui);
        lv_obj_t* inner = lv_label_create(&root(gui, GuiLayerIdMain, GuiDisplayIdBack)->base);
        lv_obj_set_style_text_font(inner, &lv_font_lumo_regular_9, LV_PART_MAIN);
        lv_obj_set_width(inner, 60);
        lv_obj_update_layout(inner);
        // (60 + 3 spaces of 6 pixels) x 60000 / 600 = 7800 ms.
        lv_label_ext_set_anim_speed(inner, 600);
        // The speed is in pixels per minute: 600 per minute is 10 per second, and 60 pixels of
        // label plus an 18-pixel gap take 7.8 seconds. The style holds the finished duration, so
        // the test sets the speed again after each change of font.
        SIM_CHECK_EQ(lv_obj_get_style_anim_duration(inner, LV_PART_MAIN), 7800);
        // A 2-pixel space: (60 + 6) x 60000 / 600 = 6600 ms.
        lv_obj_set_style_text_font(inner, &narrow_space_font, LV_PART_MAIN);
        lv_label_ext_set_anim_speed(inner, 600);
        SIM_CHECK_EQ(lv_obj_get_style_anim_duration(inner, LV_PART_MAIN), 6600);
        // The result is truncated: 66 x 60000 / 7 is 565714.28, which gives 565714.
        SIM_CHECK_EQ(lv_label_ext_anim_duration(&narrow_space_font, 60, 7), 565714); // 64-bit product
        lv_obj_set_style_text_font(inner, &lv_font_lumo_regular_9, LV_PART_MAIN);
        lv_label_ext_set_anim_speed(inner, 600);
        lv_label_ext_set_anim_speed(inner, 600); // unchanged: no style change
        SIM_CHECK_EQ(lv_obj_get_style_anim_duration(inner, LV_PART_MAIN), 7800);
        lv_label_ext_set_max_lines(inner, 3);
        int32_t lh = lv_font_get_line_height(&lv_font_lumo_regular_9);
        SIM_CHECK_EQ(lv_obj_get_style_max_height(inner, LV_PART_MAIN), 3 * lh);
        lv_obj_set_style_text_line_space(inner, -2, LV_PART_MAIN);
        lv_label_ext_set_max_lines(inner, 3);
        // Three lines have two gaps between them, so a line space of -2 takes 4 pixels off the
        // height.
        SIM_CHECK_EQ(lv_obj_get_style_max_height(inner, LV_PART_MAIN), 3 * lh - 4);
        // A text wider than its label's maximum width stays on one line and scrolls, or, with
        // wrapping, breaks at its space onto a second line no wider than the label.
        Label* label = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
        label_set_text(label, "Update completed");
        int32_t w = lv_text_get_width("Update completed", 16, &lv_font_lumo_regular_5, 0);
        int32_t flh = lv_font_get_line_height(&lv_font_lumo_regular_5);
        // Two pixels less than the whole text is the smallest kind of overflow: one line no longer
        // fits, but each of the two words does, so wrapping must give exactly two lines.
        label_set_max_width(label, w - 2);
        lv_obj_update_layout(&label_get_base(label)->base);
        SIM_CHECK_EQ(lv_obj_get_height(&label_get_base(label)->base), flh);
        SIM_CHECK_EQ(lv_label_get_long_mode(label_get_inner(label)), LV_LABEL_LONG_MODE_SCROLL);
        label_set_wrap(label, true);
        lv_obj_update_layout(&label_get_base(label)->base);
        SIM_CHECK_EQ(lv_obj_get_height(&label_get_base(label)->base), 2 * flh);
        // Once wrapped, the label shrinks to its widest line, "completed", and does not keep the
        // maximum width it was given.
        SIM_CHECK(lv_obj_get_width(&label_get_base(label)->base) ==
                  lv_text_get_width("completed", 9, &lv_font_lumo_regular_5, 0));
        widget_free(label_get_base(label));
        gui_unlock(gui);
    });
}

// The bodies that take the GUI lock do not release it, because the call after it is expected to
// stop the system and not return. Each case keeps its other arguments valid, so that the one named
// in the case is what trips the check.
TEST_F(GuiService, ProgrammingErrorsStopTheSystem) {
    expect_stops("layer max", [](Gui* gui) { gui_get_layer(gui, GuiLayerIdMax); });
    expect_stops("display max", [](Gui* gui) { gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdMax); });
    expect_stops("align max", [](Gui* gui) {
        gui_lock(gui);
        widget_set_align(widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront)), AlignMax);
    });
    expect_stops("box without flow", [](Gui* gui) {
        gui_lock(gui);
        flex_box_set_spacing(flex_box_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront)), 2);
    });
    expect_stops("flex layout cross", [](Gui* gui) {
        gui_lock(gui);
        FlexLayout* l = flex_layout_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront), FlexLayoutTypeRow);
        // Space-around is passed as the second alignment, the cross one, while the other two get a
        // plain start value, so the stop can be put down to the cross alignment.
        flex_layout_set_align(l, FlexLayoutAlignStart, FlexLayoutAlignSpaceAround, FlexLayoutAlignStart);
    });
    expect_stops("anim option", [](Gui* gui) {
        gui_lock(gui);
        anim_player_set_source_ex(anim_player_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront)), kSpinnerBack,
                                  AnimPlayerOptionMAX);
    });
    expect_stops("null gui lock", [](Gui*) { gui_lock(nullptr); });
}

// Objects are drawn on the "swdraw" thread at the engine's high priority; the GUI thread, raised
// to the same priority, flushes the display's own buffer also when only part of it was redrawn.
TEST_F(GuiService, DrawingRunsOnSwdrawAndPartialRedrawsFlushTheOwnBuffer) {
    run([](Gui* gui) {
        // LVGL callbacks are plain function pointers, so these lambdas cannot capture; the results
        // are handed over through statics.
        static std::string drawn_on;
        static std::vector<lv_area_t> flushed;
        static const uint8_t* flushed_buf;
        gui_lock(gui);
        Widget* box = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        widget_set_width(box, 10);
        widget_set_height(box, 10);
        lv_obj_add_event_cb(
            &box->base,
            [](lv_event_t*) {
                // The draw callback assigns the string and the refresh callback appends to it. The
                // expected "swdraw 17 / Gui 17" therefore also proves the order: the box is drawn
                // first, and the refresh ends afterwards on the GUI thread.
                drawn_on = std::string(velk_thread_get_name(velk_thread_get_current())) + " " +
                           std::to_string(kern_task_priority(NULL));
            },
            LV_EVENT_DRAW_MAIN, nullptr);
        lv_display_add_event_cb(
            gui->displays[GuiDisplayIdBack].lv_display,
            [](lv_event_t* e) {
                lv_display_t* disp = (lv_display_t*)lv_event_get_current_target(e);
                flushed_buf = disp->buf;
                drawn_on += std::string(" / ") + velk_thread_get_name(velk_thread_get_current()) + " " +
                            std::to_string(kern_task_priority(NULL));
            },
            LV_EVENT_REFR_READY, nullptr);
        gui_unlock(gui);
        velk_delay_ms(40);
        SIM_CHECK_EQ(drawn_on, "swdraw 17 / Gui 17");
        // A small change redraws a small area, and the flush still gets the whole buffer.
        gui_lock(gui);
        Label* label = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        label_set_text(label, "x");
        lv_obj_update_layout(&label_get_base(label)->base);
        lv_display_t* back = gui->displays[GuiDisplayIdBack].lv_display;
        // The invalidated areas are read before the lock is released, since the next refresh uses
        // them up. Their sum must stay below 1280 pixels, a tenth of the display, to show that the
        // redraw really is partial.
        SIM_CHECK_GE(back->inv_cnt, 1);
        uint32_t size = 0;
        for(uint32_t i = 0; i < back->inv_cnt; i++) size += lv_area_get_size(&back->inv_areas[i]);
        SIM_CHECK_LT(size, 160 * 80 / 10);
        gui_unlock(gui);
        velk_delay_ms(40);
        SIM_CHECK_EQ(flushed_buf, gui_display_get_frame_buffer(gui, GuiDisplayIdBack));
        (void)flushed;
    });
}

TEST_F(GuiService, NewWidgetsGetTheirClassStylingForTheirDisplay) {
    run([](Gui* gui) {
        gui_lock(gui);
        make(&styled_class, root(gui, GuiLayerIdMain, GuiDisplayIdFront));
        SIM_CHECK(g_styled.empty());
        make(&styled_class, root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        make(&styled_child_class, root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        // The front widget adds nothing. The two entries come from the back widgets, and the
        // second, made from the child class, carries the name of the base that owns the callback.
        SIM_CHECK_EQ(g_styled, "test-styled test-styled ");
        // From a class's base on: the child's own class is skipped.
        g_styled.clear();
        Widget* w = make(&styled_class, root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        g_styled.clear();
        // widget_style begins its search at the base of the class it is given. From test-styled
        // that leads to the plain widget class, which records nothing; from test-styled-child it
        // leads to test-styled, whose callback runs.
        widget_style(&styled_class, w);
        SIM_CHECK(g_styled.empty());
        widget_style(&styled_child_class, w);
        SIM_CHECK_EQ(g_styled, "test-styled ");
        gui_unlock(gui);
    });
}

// A widget with its scrollbar enabled scrolls its content by an eighth of the display's height on
// a short Up or Down, and consumes only those.
TEST_F(GuiService, EnabledScrollbarScrollsByAnEighthOfTheDisplay) {
    run([](Gui* gui) {
        gui_lock(gui);
        Widget* list = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        // A list of 40 pixels over content of 200 leaves 160 to scroll, so none of the steps below
        // is cut short at the lower end.
        widget_set_height(list, 40);
        lv_obj_add_flag(&list->base, LV_OBJ_FLAG_SCROLLABLE);
        Widget* content = widget_alloc(list);
        widget_set_height(content, 200);
        lv_obj_update_layout(&list->base);
        InputEvent down = {InputKeyDown, InputTypeShort, 0, 1};
        InputEvent up = {InputKeyUp, InputTypeShort, 0, 2};
        InputEvent long_down = {InputKeyDown, InputTypeLong, 0, 3};
        InputEvent ok = {InputKeyOk, InputTypeShort, 0, 4};
        SIM_CHECK(!widget_input(list, &down)); // not enabled: not consumed, not scrolled
        SIM_CHECK_EQ(lv_obj_get_scroll_y(&list->base), 0);
        widget_set_scrollbar_enabled(list, true);
        SIM_CHECK(widget_input(list, &down));
        SIM_CHECK(widget_input(list, &down));
        // An eighth of the 80-pixel height is 10, so two short Downs give 20 and one Up brings it
        // back to 10. The step depends on the display, not on the list's own height of 40.
        SIM_CHECK_EQ(lv_obj_get_scroll_y(&list->base), 20);
        SIM_CHECK(widget_input(list, &up));
        SIM_CHECK_EQ(lv_obj_get_scroll_y(&list->base), 10);
        SIM_CHECK(!widget_input(list, &long_down) && !widget_input(list, &ok));
        SIM_CHECK_EQ(lv_obj_get_scroll_y(&list->base), 10);
        gui_unlock(gui);
        velk_delay_ms(100); // drawn with its scrollbar
    });
}
