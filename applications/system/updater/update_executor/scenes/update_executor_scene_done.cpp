// Success and reboot scenes: a mark and a line of text on both displays. Their image and
// animation files are opened on entry, after the resources were unpacked, so they show the new
// set's files; a missing file shows the load-error icon.
#include <applications/system/updater/update_executor/update_executor_i.h>

#include <core/log.h>

#define TAG "UpdExec"

Label* update_executor_label(Widget* parent, const char* text, const char* font) {
    Label* label = label_alloc(parent);
    label_set_font(label, font);
    label_set_text(label, text);
    return label;
}

// The text beside the front icon: a text wider than the rest of the matrix ("Update completed"
// and "Restarting device" are, by a few pixels) breaks onto a second line, which the matrix has
// room for, so that it reads at once and holds still.
Label* update_executor_front_text(FlexBox* row, const char* text, int32_t icon_width) {
    Label* label = update_executor_label(row, text, UPDATE_EXECUTOR_FONT_SMALL);
    int32_t room = (int32_t)gui_display_get_parameters(GuiDisplayIdFront)->width - icon_width -
                   UPDATE_EXECUTOR_FRONT_SPACING;
    label_set_max_width(label, room);
    label_set_wrap(label, true);
    return label;
}

FlexBox* update_executor_front_row(UpdateExecutor* executor) {
    FlexBox* box = flex_box_alloc(executor->front_container);
    flex_box_set_flow(box, FlexBoxFlowRow);
    flex_box_set_align(box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(box, UPDATE_EXECUTOR_FRONT_SPACING);
    widget_set_align(box, AlignLeftMid);
    return box;
}

FlexBox* update_executor_back_column(UpdateExecutor* executor, int32_t spacing) {
    FlexBox* box = flex_box_alloc(executor->back_container);
    flex_box_set_flow(box, FlexBoxFlowColumn);
    flex_box_set_align(box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(box, spacing);
    widget_set_align(box, AlignCenter);
    return box;
}

static UpdateExecutorSuccessScene* done_scene(UpdateExecutor* executor, UpdateExecutorSceneIdx idx) {
    return (UpdateExecutorSuccessScene*)scene_manager_get_scene_data(executor->scene_manager, idx);
}

static void success_on_enter(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorSuccessScene* scene = done_scene(executor, UpdateExecutorSceneIdxSuccess);
    VELK_LOG_I(TAG, "Update completed");
    scene->front_box = update_executor_front_row(executor);
    image_set_source(image_alloc(scene->front_box), UPDATE_EXECUTOR_CHECKMARK_FRONT);
    update_executor_front_text(scene->front_box, "Update completed", UPDATE_EXECUTOR_FRONT_ICON);
    scene->back_box = update_executor_back_column(executor, 7);
    Image* mark = image_alloc(scene->back_box);
    image_set_source(mark, UPDATE_EXECUTOR_CHECKMARK_BACK);
    widget_set_padding(image_get_base(mark), 2, 3, 2, 3);
    update_executor_label(scene->back_box, "Update completed", UPDATE_EXECUTOR_FONT_LARGE);
}

static void reboot_on_enter(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorRebootScene* scene = done_scene(executor, UpdateExecutorSceneIdxReboot);
    VELK_LOG_I(TAG, "Restarting device");
    scene->front_box = update_executor_front_row(executor);
    anim_player_set_source(anim_player_alloc(scene->front_box), UPDATE_EXECUTOR_SPINNER_FRONT);
    update_executor_front_text(scene->front_box, "Restarting device", UPDATE_EXECUTOR_FRONT_ICON);
    scene->back_box = update_executor_back_column(executor, 7);
    AnimPlayer* spinner = anim_player_alloc(scene->back_box);
    anim_player_set_source(spinner, UPDATE_EXECUTOR_SPINNER_BACK);
    widget_set_padding(anim_player_get_base(spinner), 2, 3, 2, 3);
    update_executor_label(scene->back_box, "Restarting device", UPDATE_EXECUTOR_FONT_LARGE);
}

static bool done_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}

static void done_free(UpdateExecutor* executor, UpdateExecutorSceneIdx idx) {
    UpdateExecutorSuccessScene* scene = done_scene(executor, idx);
    flex_box_free(scene->back_box);
    flex_box_free(scene->front_box);
}

static void success_on_exit(void* context) { done_free((UpdateExecutor*)context, UpdateExecutorSceneIdxSuccess); }
static void reboot_on_exit(void* context) { done_free((UpdateExecutor*)context, UpdateExecutorSceneIdxReboot); }

const Scene update_executor_success_scene = {success_on_enter, success_on_exit, done_on_event,
                                             sizeof(UpdateExecutorSuccessScene)};
const Scene update_executor_reboot_scene = {reboot_on_enter, reboot_on_exit, done_on_event,
                                            sizeof(UpdateExecutorRebootScene)};
