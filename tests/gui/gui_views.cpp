/*
 * Builds one screen for each GUI module under test, on both displays, and pictures it in the
 * states worth comparing. Each gallery function hands view() a builder and a driver; the driver
 * presses keys or waits and sends named frames through gui_sim_send_frames. view() frees the
 * widgets before the next screen is built, so the screens do not mix. The other functions serve
 * the code around such a run: the list of shot names, a card holding the icons the screens load,
 * and a PNG writer that can enlarge a frame.
 */
#include "tests/gui/gui_views.h"

#include "targets/sim/host/sim_frames.h"
#include "tests/support/test_host.h"

#include <applications/services/gui/modules/anim_title_card.h>
#include <applications/services/gui/modules/dialog.h>
#include <applications/services/gui/modules/menu.h>
#include <applications/services/gui/modules/qr_code.h>
#include <applications/services/gui/modules/submenu.h>
#include <applications/services/gui/modules/title_card.h>
#include <applications/services/gui/modules/var_item_list.h>

#include <cstdlib>

namespace {

// These paths must match the place where gui_views_card puts the files on the card.
const char kGear[] = "/ext/apps_assets/shared/images/menu_gear_8x8.image";
const char kPulse[] = "/ext/apps_assets/shared/animations/menu_pulse_8x8.anim";

// The names follow the order in which the gallery sends them. A shot added, renamed or dropped in
// a gallery function needs the same change here, as gui_views_shots hands this list out.
const std::vector<std::string> kShots = {
    "dialog", "dialog_option_1",
    "menu", "menu_third",
    "submenu", "submenu_long", "submenu_long_scrolled",
    "var_item_list", "var_item_list_edit", "var_item_list_edit_up", "var_item_list_switch_on", "var_item_list_last",
    "qr_code",
    "anim_title_card", "anim_title_card_wave",
    "title_card",
};

Widget* main_root(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

// Short presses through the input queue, as the input service sends them.
void press(Gui* gui, InputKey key, int times = 1) {
    // Static, so the number keeps rising across calls and no two presses of a run share one.
    static uint32_t sequence;
    for(int i = 0; i < times; i++) {
        InputEvent event = {key, InputTypeShort, 0, ++sequence};
        SIM_CHECK_EQ(velk_message_queue_put(gui_get_input_queue(gui), &event, 0), VelkStatusOk);
        // The pause spaces the presses out, giving the GUI time to take one before the next is
        // queued.
        velk_delay_ms(5);
    }
}

// Runs `build` for each display under the lock, then `drive`, then frees every widget made.
template <typename Build, typename Drive>
void view(Gui* gui, Build build, Drive drive) {
    // build must return the base widget of what it made, because that pointer is what gets freed
    // at the end.
    Widget* made[GuiDisplayIdMax];
    gui_lock(gui);
    for(int id = 0; id < GuiDisplayIdMax; id++) made[id] = build(main_root(gui, (GuiDisplayId)id), (GuiDisplayId)id);
    gui_unlock(gui);
    // The driver runs without the lock, since gui_sim_send_frames sleeps and then takes it itself.
    drive();
    gui_lock(gui);
    for(Widget* w : made) widget_free(w);
    gui_unlock(gui);
}

void gallery_dialog(Gui* gui) {
    view(
        gui,
        [](Widget* root, GuiDisplayId) {
            Dialog* d = dialog_alloc(root);
            dialog_set_icon(d, kGear);
            dialog_set_text(d, "Delete log?");
            dialog_set_text_sub(d, "log_0042.txt");
            dialog_set_options(d, "Keep", "Delete");
            dialog_set_option_colors(d, Color{0x4A, 0xA3, 0x16, 0xFF}, Color{0x40, 0x40, 0xFF, 0xFF});
            return dialog_get_base(d);
        },
        [&] {
            gui_sim_send_frames(gui, "dialog");
            press(gui, InputKeyUp);
            gui_sim_send_frames(gui, "dialog_option_1");
        });
}

void gallery_menu(Gui* gui) {
    view(
        gui,
        [](Widget* root, GuiDisplayId) {
            Menu* m = menu_alloc(root);
            // The items differ on purpose: with both a second text and an icon, with an animated
            // icon and no second text, and with no icon at all.
            menu_add_item(m, "Setup", "v2", kGear, 0, nullptr, nullptr);
            menu_add_item(m, "Update", nullptr, kPulse, 1, nullptr, nullptr);
            menu_add_item(m, "About", "1.0", nullptr, 2, nullptr, nullptr);
            menu_add_item(m, "Power", "85%", kGear, 3, nullptr, nullptr);
            return menu_get_base(m);
        },
        [&] {
            gui_sim_send_frames(gui, "menu");
            // Focus starts on the first item, so two presses bring it to the third, "About".
            press(gui, InputKeyUp, 2);
            gui_sim_send_frames(gui, "menu_third");
        });
}

void gallery_submenu(Gui* gui) {
    view(
        gui,
        [](Widget* root, GuiDisplayId) {
            Submenu* s = submenu_alloc(root);
            submenu_add_item(s, "Light", "70%", 10, nullptr, nullptr);
            submenu_add_item(s, "A rather long item name", nullptr, 11, nullptr, nullptr);
            submenu_add_item(s, "Sound", "On", 12, nullptr, nullptr);
            submenu_add_item(s, "Language", "EN", 13, nullptr, nullptr);
            submenu_add_item(s, "Reset", nullptr, 14, nullptr, nullptr);
            // The thumb shows the focused item's place in the list.
            Widget* base = submenu_get_base(s);
            lv_obj_set_scroll_snap_y(&base->base, LV_SCROLL_SNAP_START);
            widget_set_scrollbar_enabled(base, true);
            return base;
        },
        [&] {
            gui_sim_send_frames(gui, "submenu");
            press(gui, InputKeyUp);
            // This shot comes about 105 ms after the press, while the text still rests at its
            // start. The next one comes at about 1605 ms, some 600 ms into the scroll.
            gui_sim_send_frames(gui, "submenu_long");
            // The focused text waits 1 s, then scrolls.
            gui_sim_send_frames(gui, "submenu_long_scrolled", 1500);
        });
}

void gallery_var_item_list(Gui* gui) {
    // Static storage lets the builder use the array without a capture and keeps it alive after
    // this function returns. The count of 3 passed with it must match its length.
    static const char* const modes[] = {"Eco", "Normal", "Turbo"};
    view(
        gui,
        [](Widget* root, GuiDisplayId) {
            VarItemList* l = var_item_list_alloc(root);
            VarItem* volume = var_item_list_add_spinbox(l, "Volume", "%", 0, 100, 10, nullptr, nullptr);
            var_item_set_value(volume, 30);
            VarItem* sleep = var_item_list_add_timebox(l, "Sleep", 0, 240, 15, nullptr, nullptr);
            var_item_set_value(sleep, 90);
            var_item_list_add_selector(l, "Mode", nullptr, (const char**)modes, 3, nullptr, nullptr);
            var_item_list_add_switch(l, "Radio", nullptr, nullptr);
            VarItem* repeat = var_item_list_add_spinbox(l, "Repeat", "x", 0, 9, 1, nullptr, nullptr);
            var_item_set_flags(repeat, VAR_ITEM_FLAG_MIN_INFINITE);
            return var_item_list_get_base(l);
        },
        [&] {
            gui_sim_send_frames(gui, "var_item_list");
            press(gui, InputKeyOk);
            gui_sim_send_frames(gui, "var_item_list_edit");
            press(gui, InputKeyUp);
            gui_sim_send_frames(gui, "var_item_list_edit_up");
            // Back leaves the edit of "Volume". Three presses then pass "Sleep" and "Mode" to
            // reach "Radio", where Ok starts an edit and Up turns the switch on. Adding or moving
            // an item above "Radio" changes the number of presses needed.
            press(gui, InputKeyBack);
            press(gui, InputKeyUp, 3);
            press(gui, InputKeyOk);
            press(gui, InputKeyUp);
            gui_sim_send_frames(gui, "var_item_list_switch_on");
            // Ok ends the edit first, so that Up moves the focus on to "Repeat" instead of
            // changing the switch again.
            press(gui, InputKeyOk);
            press(gui, InputKeyUp);
            gui_sim_send_frames(gui, "var_item_list_last");
        });
}

void gallery_qr_code(Gui* gui) {
    view(
        gui,
        [](Widget* root, GuiDisplayId id) {
            // Both displays get the same text, and only the size depends on the display.
            QRCode* q = qr_code_alloc(root);
            widget_set_align(qr_code_get_base(q), AlignCenter);
            // The back card's padding leaves 72 rows; the front has 16, fewer than any symbol's 21.
            qr_code_set_size(q, id == GuiDisplayIdBack ? 72 : 16);
            qr_code_set_data(q, kGuiViewsQrText);
            return qr_code_get_base(q);
        },
        [&] { gui_sim_send_frames(gui, "qr_code"); });
}

void gallery_anim_title_card(Gui* gui) {
    AnimTitleCard* cards[GuiDisplayIdMax];
    int n = 0;
    view(
        gui,
        [&](Widget* root, GuiDisplayId) {
            AnimTitleCard* c = anim_title_card_alloc(root);
            anim_title_card_set_icon(c, kPulse);
            anim_title_card_set_title(c, "Hello");
            // view() builds in rising display order, so each card lands at the index of its
            // display. The lift check below relies on this when it reads cards[GuiDisplayIdFront].
            cards[n++] = c;
            return anim_title_card_get_base(c);
        },
        [&] {
            gui_sim_send_frames(gui, "anim_title_card");
            gui_lock(gui);
            // Starting both cards under one lock keeps their animations in step, so the lift seen
            // on the front card also times the picture of the back one.
            for(AnimTitleCard* c : cards) {
                anim_title_card_run_icon_anim(c, "default");
                anim_title_card_run_background_anim(c);
            }
            gui_unlock(gui);
            // Background frames 6 and 7 (50 ms each) lift icon and title by 2 pixels: wait for the
            // lift, then picture it once drawn.
            int32_t lift = 0;
            // Polls every 5 ms for at most 1000 ms, taking the lock only to read the style so that
            // the animation can go on between reads.
            for(int t = 0; t < 1000 && lift != -2; t += 5) {
                velk_delay_ms(5);
                gui_lock(gui);
                lift = lv_obj_get_style_translate_y(cards[GuiDisplayIdFront]->title_label, LV_PART_MAIN);
                gui_unlock(gui);
            }
            SIM_CHECK_EQ(lift, -2);
            // The lift lasts 2 * 50 = 100 ms and is noticed within about 5 ms, so a 30 ms wait
            // still falls inside it. The default wait of 100 ms could miss it.
            gui_sim_send_frames(gui, "anim_title_card_wave", 30);
        });
}

void gallery_title_card(Gui* gui) {
    view(
        gui,
        [](Widget* root, GuiDisplayId) {
            TitleCard* c = title_card_alloc(root);
            title_card_set_icon(c, kGear);
            title_card_set_title(c, "Morvane");
            return title_card_get_base(c);
        },
        [&] { gui_sim_send_frames(gui, "title_card"); });
}

} // namespace

// Call this without holding the GUI lock, as each view takes and releases it.
void gui_views_gallery(Gui* gui) {
    gallery_dialog(gui);
    gallery_menu(gui);
    gallery_submenu(gui);
    gallery_var_item_list(gui);
    gallery_qr_code(gui);
    gallery_anim_title_card(gui);
    gallery_title_card(gui);
}

const std::vector<std::string>& gui_views_shots() { return kShots; }

// Adds the view icons and animations to a card that already holds the scene assets. As with
// gui_sim_card, the result is the folder, or an empty string when a step fails.
std::string gui_views_card() {
    std::string dir = gui_sim_card(true);
    if(dir.empty()) return "";
    std::string assets = (test_host::binary_dir() / "view_assets/apps_assets/shared").string();
    std::string out;
    std::string sd = storage_test_bin("morvane-sd");
    if(storage_test_shell(sd + " put " + dir + "/sd.img " + assets + "/images " + assets + "/animations /ext/apps_assets/shared",
                          &out) != 0)
        return "";
    return dir;
}

bool gui_views_write_png(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& path, int scale,
                         bool rgb) {
    bool grey = display == GuiDisplayIdBack;
    int w = grey ? 160 : 72, h = grey ? 80 : 16;
    // The scale is checked before it is used to size the buffer and to divide the coordinates. A
    // scale of 4 turns a 160x80 back frame into a 640x320 picture.
    if(frame.size() != (size_t)w * h * (grey ? 1 : 3) || scale < 1) return false;
    uint32_t width = (uint32_t)(w * scale), height = (uint32_t)(h * scale);
    // The output has three channels for both displays; grey pixels simply repeat their value.
    std::vector<uint8_t> pixels((size_t)width * height * 3);
    for(uint32_t y = 0; y < height; y++) {
        for(uint32_t x = 0; x < width; x++) {
            // Integer division repeats each source pixel: at scale 3, output columns 0 to 2 read
            // column 0 and columns 3 to 5 read column 1.
            uint32_t p = gui_sim_pixel(frame, display, (int)x / scale, (int)y / scale);
            // gui_sim_pixel takes the first byte as blue, so red and blue of an RGB picture must
            // change places. Bytes FF 40 00 are read as 0x0040FF and become 0xFF4000.
            if(rgb) p = (p & 0xFF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
            uint8_t* d = &pixels[((size_t)y * width + x) * 3];
            d[0] = (uint8_t)(p >> 16);
            d[1] = (uint8_t)(p >> 8);
            d[2] = (uint8_t)p;
        }
    }
    std::string error;
    return sim_png_write(path, width, height, 3, pixels, error);
}
