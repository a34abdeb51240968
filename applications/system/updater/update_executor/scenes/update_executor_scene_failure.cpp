// Failure scene: "Update failed" with an error mark on both displays and, on the back, the error
// text with its "#[stage-progress]" code. It stays until the device is reset from outside.
#include <applications/system/updater/update_executor/update_executor_i.h>

#include <applications/system/updater/update_executor/scenes/update_executor_icons.h>
#include <core/log.h>

#include <string.h>

#define TAG "UpdExec"

// The error text goes to the console once, as the display shows it; its line break before the
// "#[stage-progress]" code is written as a blank so that it stays one log line.
static void failure_log(const char* status) {
    char text[128];
    strncpy(text, status, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    for(char* c = text; *c; c++) {
        if(*c == '\n') *c = ' ';
    }
    VELK_LOG_E(TAG, "Update failed: %s", text);
}

static void failure_on_enter(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorFailureScene* scene = (UpdateExecutorFailureScene*)scene_manager_get_scene_data(
        executor->scene_manager, UpdateExecutorSceneIdxFailure);
    const char* status = executor->update_status ? executor->update_status : "";
    failure_log(status);
    FlexBox* front = update_executor_front_row(executor);
    Image* front_icon = image_alloc(front);
    image_set_source(front_icon, &I_error_front_8x8);
    update_executor_front_text(front, "Update failed", UPDATE_EXECUTOR_FRONT_ICON);

    FlexBox* back = update_executor_back_column(executor, 0);
    Image* back_icon = image_alloc(back);
    image_set_source(back_icon, &I_error_back_11x11);
    widget_set_padding(image_get_base(back_icon), 2, 3, 2, 3);
    Label* title = update_executor_label(back, "Update failed", UPDATE_EXECUTOR_FONT_LARGE);
    widget_set_margin(label_get_base(title), 0, 0, 6, 0);
    Label* detail = update_executor_label(back, status, UPDATE_EXECUTOR_FONT_MEDIUM);
    label_set_text_color(detail, update_executor_detail_color);
    widget_set_margin(label_get_base(detail), 0, 0, 2, 0);
    scene->front_box = front;
    scene->back_box = back;
    scene->back_detail_label = detail;
}

static bool failure_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}

static void failure_on_exit(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorFailureScene* scene = (UpdateExecutorFailureScene*)scene_manager_get_scene_data(
        executor->scene_manager, UpdateExecutorSceneIdxFailure);
    flex_box_free(scene->back_box);
    flex_box_free(scene->front_box);
}

const Scene update_executor_failure_scene = {failure_on_enter, failure_on_exit, failure_on_event,
                                             sizeof(UpdateExecutorFailureScene)};
