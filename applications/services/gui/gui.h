// The GUI service: owns the graphics engine, one engine display per panel (front 72 × 16 RGB888,
// back 160 × 80 L8, each with one full-frame buffer in direct mode), four layers per display, the
// engine's timers on the "Gui" thread, key dispatch to the layers, and the hand-off of every
// rendered frame to the panel's display service. Published as the record "gui".
//
// Threads other than the GUI thread take gui_lock() around every widget change; the lock is not
// recursive.
#pragma once

#include <applications/services/gui/input_event.h>
#include <core/base.h>
#include <core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum : uint8_t {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

// Topmost first: key events are offered to the layers in this order.
typedef enum : uint8_t {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

typedef struct {
    size_t width;
    size_t height;
    size_t bits_per_pixel;
    size_t buffer_size;
} GuiDisplayParameters;

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

// True when the event was consumed.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

// Service entry ("Gui").
int32_t gui_srv(void* context);

void gui_lock(Gui* instance);
void gui_unlock(Gui* instance);

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id);
// The layer's root object on that display, to be used as the parent of new widgets.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// The display an object is drawn on.
GuiDisplayId gui_get_display_id(Widget* widget);
const GuiDisplayParameters* gui_display_get_parameters(GuiDisplayId display_id);
// The display's draw buffer (the last rendered frame once a flush has happened).
const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id);
// The key event queue (16 events); the GUI thread dispatches what is posted here.
VelkMessageQueue* gui_get_input_queue(Gui* instance);

#ifdef __cplusplus
}
#endif
