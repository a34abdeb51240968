/*
 * Runs LVGL for the front and back panels on one thread, with an event loop as its only driver. A
 * periodic tick runs LVGL's timers, which render into each display's single buffer; the flush
 * callback then passes that buffer to the panel's driver. Key events arrive through a message
 * queue and go down the layers until one consumes them. LVGL's global lock guards the object tree
 * shared with other threads, and setup has to finish before the record is published.
 */
#include <applications/services/gui/gui_i.h>

#include <applications/services/gui/gui_display_driver.h>
#include <applications/services/gui/modules/widget.h>
#include <applications/services/gui/themes/lv_themes.h>
#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <core/thread.h>
#include <lib/lvgl_addons/lv_bin_decoder.h>
#include <lib/lvgl_addons/lv_fs_storage.h>

#include <string.h>

#define TAG "Gui"

// Filled in by gui_display_setup; all zeros until then.
static GuiDisplayParameters gui_display_parameters[GuiDisplayIdMax];

typedef lv_theme_t* (*GuiThemeAlloc)(lv_display_t* disp);
typedef void (*GuiDriverDraw)(void* driver, const uint8_t* frame);

typedef struct {
    lv_color_format_t color_format;
    size_t bits_per_pixel;
    GuiThemeAlloc theme_alloc;
    GuiDriverDraw draw;
} GuiDisplaySetup;

// Indexed by GuiDisplayId, so the rows must stay in the enum's order.
static const GuiDisplaySetup gui_display_setups[GuiDisplayIdMax] = {
    {LV_COLOR_FORMAT_RGB888, 24, lv_theme_front_alloc, gui_front_driver_draw},
    {LV_COLOR_FORMAT_L8, 8, lv_theme_back_alloc, gui_back_driver_draw},
};

// The front matrix's size is fixed; the back panel's comes from its service.
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16

// The instance is only checked: the lock is LVGL's global one, so holding it covers both displays
// and all layers.
void gui_lock(Gui* instance) {
    velk_check(instance);
    lv_lock();
}

void gui_unlock(Gui* instance) {
    velk_check(instance);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id) {
    velk_check(instance);
    velk_check(layer_id < GuiLayerIdMax);
    return &instance->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    velk_check(layer);
    velk_check(display_id < GuiDisplayIdMax);
    return (Widget*)layer->root_objs[display_id];
}

// Reads back the id that gui_display_setup stored as the display's user data.
GuiDisplayId gui_get_display_id(Widget* widget) {
    velk_check(widget);
    lv_display_t* disp = lv_obj_get_display(&widget->base);
    velk_check(disp);
    return (GuiDisplayId)(uintptr_t)lv_display_get_user_data(disp);
}

const GuiDisplayParameters* gui_display_get_parameters(GuiDisplayId display_id) {
    velk_check(display_id < GuiDisplayIdMax);
    return &gui_display_parameters[display_id];
}

// Hands out the live buffer, not a copy. LVGL renders into it, so a reader on another thread needs
// gui_lock() for as long as it reads to get a whole frame.
const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id) {
    velk_check(instance);
    velk_check(display_id < GuiDisplayIdMax);
    return instance->displays[display_id].draw_buffer;
}

VelkMessageQueue* gui_get_input_queue(Gui* instance) {
    velk_check(instance);
    return instance->input_queue;
}

// Direct mode always hands over the display's own buffer, whatever area was redrawn: the panel
// gets the whole frame.
static void gui_flush(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    LV_UNUSED(area);
    GuiDisplay* display = (GuiDisplay*)lv_display_get_driver_data(disp);
    velk_check(display);
    // Holds because the display has one buffer in direct mode; a second buffer or another render
    // mode would trip it.
    velk_check(px_map == display->draw_buffer);
    GuiDisplayId id = (GuiDisplayId)(uintptr_t)lv_display_get_user_data(disp);
    gui_display_setups[id].draw(display->driver, px_map);
    // Tells LVGL the buffer is free again, so it may render the next frame into it as soon as draw
    // has returned.
    lv_display_flush_ready(disp);
}

static void gui_on_object_created(lv_event_t* e) {
    lv_obj_t* obj = (lv_obj_t*)lv_event_get_param(e);
    // Plain LVGL objects raise this event too; the cast to Widget is valid only for those that
    // pass the test.
    if(widget_is_widget(obj)) widget_style(NULL, (Widget*)obj);
}

static void gui_display_setup(Gui* gui, GuiDisplayId id) {
    const GuiDisplaySetup* setup = &gui_display_setups[id];
    GuiDisplay* display = &gui->displays[id];
    GuiDisplayParameters* params = &gui_display_parameters[id];
    if(id == GuiDisplayIdFront) {
        display->driver = gui_front_driver_open();
        params->width = GUI_FRONT_WIDTH;
        params->height = GUI_FRONT_HEIGHT;
    } else {
        display->driver = gui_back_driver_open();
        params->width = gui_back_driver_width(display->driver);
        params->height = gui_back_driver_height(display->driver);
    }
    params->bits_per_pixel = setup->bits_per_pixel;
    // In bytes: the front needs 72 * 16 * 24 / 8 = 3456.
    params->buffer_size = params->width * params->height * setup->bits_per_pixel / 8;
    display->draw_buffer = (uint8_t*)velk_malloc(params->buffer_size);
    memset(display->draw_buffer, 0, params->buffer_size);
    lv_display_t* disp = lv_display_create((int32_t)params->width, (int32_t)params->height);
    display->lv_display = disp;
    // The flush callback finds its GuiDisplay through the driver data and its table row through
    // the user data, so both must be set before the first render.
    lv_display_set_driver_data(disp, display);
    lv_display_set_user_data(disp, (void*)(uintptr_t)id);
    lv_display_set_flush_cb(disp, gui_flush);
    lv_display_set_color_format(disp, setup->color_format);
    lv_display_set_buffers(disp, display->draw_buffer, NULL, (uint32_t)params->buffer_size,
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(disp, setup->theme_alloc(disp));
    // Registered after lv_display_create, so the screen and layers which that call makes itself do
    // not reach the callback.
    lv_display_add_event_cb(disp, gui_on_object_created, LV_EVENT_CREATE, gui);
}

// System, Top and Bottom are layers LVGL keeps for each display, and Main sits on the active
// screen. On the front, Main is that screen itself; on the back it is a narrower child object.
static lv_obj_t* gui_layer_root(Gui* gui, GuiLayerId layer, GuiDisplayId id) {
    lv_display_t* disp = gui->displays[id].lv_display;
    switch(layer) {
    case GuiLayerIdSystem: return lv_display_get_layer_sys(disp);
    case GuiLayerIdTop: return lv_display_get_layer_top(disp);
    case GuiLayerIdBottom: return lv_display_get_layer_bottom(disp);
    default: break;
    }
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    if(id == GuiDisplayIdFront) return screen;
    // The back Main layer leaves the screen's right edge free.
    lv_obj_t* main = lv_obj_create(screen);
    lv_obj_set_size(main, lv_display_get_horizontal_resolution(disp) - GUI_BACK_MAIN_MARGIN,
                    lv_display_get_vertical_resolution(disp));
    return main;
}

static void gui_layers_setup(Gui* gui) {
    for(uint8_t layer = 0; layer < GuiLayerIdMax; layer++) {
        for(uint8_t id = 0; id < GuiDisplayIdMax; id++) {
            velk_check(gui->layers[layer].root_objs[id] == NULL);
            lv_obj_t* root = gui_layer_root(gui, (GuiLayerId)layer, (GuiDisplayId)id);
            // Otherwise content larger than the root would make the whole layer scrollable.
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            gui->layers[layer].root_objs[id] = root;
        }
        gui_input_list_init(&gui->layers[layer].input_list);
    }
}

// Offers the event to the direct children of the layer's roots on both displays. Since |= does not
// short-circuit, the remaining widgets still get an event that one has already consumed.
static bool gui_dispatch_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(uint8_t id = 0; id < GuiDisplayIdMax; id++) {
        lv_obj_t* root = layer->root_objs[id];
        for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
            lv_obj_t* child = lv_obj_get_child(root, (int32_t)i);
            if(widget_is_widget(child)) consumed |= widget_input((Widget*)child, event);
        }
    }
    return consumed;
}

static bool gui_dispatch_items(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    GuiInputItemListIt it;
    for(gui_input_list_it_init(&it, &layer->input_list); gui_input_list_it_valid(&it); gui_input_list_it_next(&it)) {
        GuiInputItem* item = gui_input_list_it_ref(&it);
        // As with widgets, every callback in the list runs, even after one has consumed the event.
        consumed |= item->callback(event, item->context);
    }
    return consumed;
}

// Layers are tried in enum order, topmost first, and in each one the widgets come before the
// registered callbacks. If a widget in Top consumes a key, Top's callbacks and the Main and Bottom
// layers never see it, while System has already had its turn.
bool gui_dispatch_input(Gui* gui, const InputEvent* event) {
    velk_check(gui);
    velk_check(event);
    for(uint8_t layer = 0; layer < GuiLayerIdMax; layer++) {
        GuiLayer* l = &gui->layers[layer];
        if(gui_dispatch_widgets(l, event) || gui_dispatch_items(l, event)) return true;
    }
    return false;
}

static void gui_input_callback(VelkEventLoopObject* object, void* context) {
    Gui* gui = (Gui*)context;
    velk_check(gui);
    velk_check(object == (VelkEventLoopObject*)gui->input_queue);
    // Held while the queue is drained, so widgets and input callbacks run with the lock taken.
    // They must not call gui_lock() themselves, as it is not recursive.
    lv_lock();
    InputEvent event;
    while(velk_message_queue_get(gui->input_queue, &event, 0) == VelkStatusOk) gui_dispatch_input(gui, &event);
    lv_unlock();
}

// Takes no lock here because LVGL's timer handler takes it itself.
static void gui_tick_callback(void* context) {
    LV_UNUSED(context);
    lv_timer_periodic_handler();
}

// Indexed by LVGL's log level, trace = 0 to user = 4; gui_log_print uses Debug for values outside
// the table.
static const VelkLogLevel gui_log_levels[] = {
    VelkLogLevelDebug, // trace
    VelkLogLevelInfo,
    VelkLogLevelWarn,
    VelkLogLevelError,
    VelkLogLevelDebug, // user
};

// The engine ends its lines with a line break ("\n", possibly "\r\n"): that alone is cut.
void gui_log_print(lv_log_level_t level, const char* text) {
    size_t length = strlen(text);
    if(length && text[length - 1] == '\n') length--;
    if(length && text[length - 1] == '\r') length--;
    // The text is const and may have lost its line ending, so a terminated copy is printed:
    // "ab\r\n" shrinks from 4 to 2 characters and takes 3 bytes. Empty text gives an empty line.
    char* line = (char*)velk_malloc(length + 1);
    memcpy(line, text, length);
    line[length] = '\0';
    VelkLogLevel velk_level = (level >= 0 && (size_t)level < sizeof(gui_log_levels) / sizeof(gui_log_levels[0])) ?
                                  gui_log_levels[level] :
                                  VelkLogLevelDebug;
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    velk_log_print_format(velk_level, TAG, "%s", line);
    velk_free(line);
}

static uint32_t gui_tick_get(void) { return velk_get_tick(); }

// Must run on the GUI thread, since it raises the priority of the calling thread. lv_init comes
// before the other LVGL calls, and the displays before the layers that take their roots from them.
// The queue and tick callbacks are registered early, but run only once gui_srv starts the loop.
Gui* gui_alloc(void) {
    Gui* gui = (Gui*)velk_malloc(sizeof(Gui));
    // The zeroed root pointers are what gui_layers_setup checks for.
    memset(gui, 0, sizeof(Gui));
    gui->power = (Power*)velk_record_open(RECORD_POWER);
    gui->event_loop = velk_event_loop_alloc();
    gui->input_queue = velk_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    velk_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, VelkEventLoopEventIn,
                                            gui_input_callback, gui);
    velk_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, gui_tick_callback, gui);
    lv_init();
    lv_storage_driver_init();
    lv_bin_decoder_init();
    lv_tick_set_cb(gui_tick_get);
    lv_delay_set_cb(velk_delay_ms);
    lv_log_register_print_cb(gui_log_print);
    gui_display_setup(gui, GuiDisplayIdFront);
    gui_display_setup(gui, GuiDisplayIdBack);
    gui_layers_setup(gui);
    velk_thread_set_current_priority(VelkThreadPriorityHigh);
    // Published last, so whoever opens the record finds displays and layers complete. This is also
    // why the setup above can use LVGL without the lock.
    velk_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* context) {
    LV_UNUSED(context);
    Gui* gui = gui_alloc();
    velk_event_loop_run(gui->event_loop);
    return 0;
}
