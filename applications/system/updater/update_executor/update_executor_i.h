// The executor record and its scenes (shared by the executor and its scene files).
#pragma once

#include <applications/services/gui/gui.h>
#include <applications/services/gui/modules/anim_player.h>
#include <applications/services/gui/modules/flex_box.h>
#include <applications/services/gui/modules/flex_layout.h>
#include <applications/services/gui/modules/image.h>
#include <applications/services/gui/modules/label.h>
#include <applications/services/gui/modules/overlap_fader.h>
#include <applications/services/gui/modules/progress_bar.h>
#include <applications/services/gui/scene_manager/scene_manager.h>
#include <applications/services/storage/storage.h>
#include <applications/system/updater/update_executor/update_executor.h>
#include <core/event_loop.h>

#define UPDATE_EXECUTOR_ASSETS "/ext/apps_assets/shared/"
#define UPDATE_EXECUTOR_FONT_SMALL UPDATE_EXECUTOR_ASSETS "fonts/lumo_regular_5.font"
#define UPDATE_EXECUTOR_FONT_MEDIUM UPDATE_EXECUTOR_ASSETS "fonts/lumo_regular_7.font"
#define UPDATE_EXECUTOR_FONT_LARGE UPDATE_EXECUTOR_ASSETS "fonts/lumo_regular_9.font"
#define UPDATE_EXECUTOR_CHECKMARK_FRONT UPDATE_EXECUTOR_ASSETS "images/checkmark_front_8x8.image"
#define UPDATE_EXECUTOR_CHECKMARK_BACK UPDATE_EXECUTOR_ASSETS "images/checkmark_back_11x11.image"
#define UPDATE_EXECUTOR_SPINNER_FRONT UPDATE_EXECUTOR_ASSETS "animations/spinner_front_8x8.anim"
#define UPDATE_EXECUTOR_SPINNER_BACK UPDATE_EXECUTOR_ASSETS "animations/spinner_back_16x16.anim"

// The front icons' width and the gap after them.
#define UPDATE_EXECUTOR_FRONT_ICON 8
#define UPDATE_EXECUTOR_FRONT_SPACING 2

// The custom event that refreshes the current scene from the last report.
#define UPDATE_EXECUTOR_EVENT_REFRESH 0

static const Color update_executor_detail_color = {0x88, 0x88, 0x88, 0xFF};

struct UpdateExecutor {
    Gui* gui;
    Storage* storage;
    VelkEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    SceneManager* scene_manager;
    Widget* back_container;
    Widget* front_container;
    const char* update_status; // owned by the task, valid during the report that stored it
    uint8_t update_percent;
};

typedef struct {
    FlexLayout* front_layout;
    Label* front_percent_label;
    OverlapFader* front_fader;
    ProgressBar* front_progress_bar;
    FlexLayout* back_layout;
    Label* back_percent_label;
    ProgressBar* back_progress_bar;
    Label* back_detail_label;
    unsigned shown_percent; // the percentage on screen
} UpdateExecutorInstallScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    Label* back_detail_label;
} UpdateExecutorFailureScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
} UpdateExecutorSuccessScene;

typedef UpdateExecutorSuccessScene UpdateExecutorRebootScene;

// The scenes' handlers build and free widgets: they run with the GUI lock held.
extern const Scene update_executor_install_scene;
extern const Scene update_executor_failure_scene;
extern const Scene update_executor_success_scene;
extern const Scene update_executor_reboot_scene;

// Helpers the scenes share.
Label* update_executor_label(Widget* parent, const char* text, const char* font);
// The front row box and the back column box of the final scenes, placed as they show.
FlexBox* update_executor_front_row(UpdateExecutor* executor);
Label* update_executor_front_text(FlexBox* row, const char* text, int32_t icon_width);
FlexBox* update_executor_back_column(UpdateExecutor* executor, int32_t spacing);
