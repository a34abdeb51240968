// The GUI record and its parts (for the service's own files and for tests).
#pragma once

#include <applications/services/gui/gui.h>
#include <applications/services/power/power_service/power.h>
#include <core/event_loop.h>
#include <lib/lv_engine/lvgl.h>

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
};

// An ordered singly linked list of input items.
typedef struct {
    GuiInputItem* head;
    bool initialized;
} GuiInputItemList;

typedef struct {
    GuiInputItemList* list;
    GuiInputItem* previous;
    GuiInputItem* current;
} GuiInputItemListIt;

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver; // the panel's display service record, or NULL when the image has none
} GuiDisplay;

struct GuiLayer {
    GuiInputItemList input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

struct Gui {
    Power* power;
    VelkEventLoop* event_loop;
    VelkMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_MS 8
#define GUI_BACK_MAIN_MARGIN 12

Gui* gui_alloc(void);
// Runs every input callback, and the widget pass before it, for one event; true if consumed.
bool gui_dispatch_input(Gui* gui, const InputEvent* event);
// The engine's print callback: the text without its line break, under the tag "Gui".
void gui_log_print(lv_log_level_t level, const char* text);

void gui_input_list_init(GuiInputItemList* list);
void gui_input_list_it_init(GuiInputItemListIt* it, GuiInputItemList* list);
bool gui_input_list_it_valid(const GuiInputItemListIt* it);
GuiInputItem* gui_input_list_it_ref(const GuiInputItemListIt* it);
void gui_input_list_it_next(GuiInputItemListIt* it);
