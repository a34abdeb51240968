// Install scene: "Installing update" with the overall percentage and a progress bar on both
// displays, and the stage's text under the bar on the back.
#include <applications/system/updater/update_executor/update_executor_i.h>

#include <applications/system/updater/update_executor/scenes/update_executor_icons.h>
#include <core/log.h>

#include <string.h>

// Builds one widget tree per display on entry, copies the executor's percentage and status text
// into both whenever a refresh event arrives, and frees them on exit. Each handler fetches the
// same scene data block from the scene manager by index, and that block carries the widget
// pointers from one handler to the next. The pointers are set only on entry, so refresh and exit
// depend on entry having run. Progress itself lives in the executor; the scene remembers the last
// percentage shown so that it can tell when a log line is due.
#define TAG "UpdExec"

static void install_front(UpdateExecutor* executor, UpdateExecutorInstallScene* scene) {
    FlexLayout* layout = flex_layout_alloc(executor->front_container, FlexLayoutTypeColumn);
    flex_layout_set_spacing(layout, 1);
    FlexLayout* row = flex_layout_alloc(layout, FlexLayoutTypeRow);
    widget_set_height(row, 9);
    Label* title = update_executor_label(row, "Installing update", UPDATE_EXECUTOR_FONT_SMALL);
    widget_set_size_content(label_get_base(title));
    // Grow 1 here against 0 for the percentage gives the title the row's spare width, so the
    // percentage keeps its content width at the right end.
    flex_layout_set_child_widget_grow(row, label_get_base(title), 1);
    Label* percent = update_executor_label(row, "0%", UPDATE_EXECUTOR_FONT_SMALL);
    widget_set_size_content(label_get_base(percent));
    flex_layout_set_child_widget_grow(row, label_get_base(percent), 0);
    OverlapFader* fader = overlap_fader_alloc(row);
    widget_set_width(overlap_fader_get_base(fader), 10);
    // The fader sits against the percentage's left edge, which shifts as the number gains digits,
    // so its pointer is kept for realigning on refresh.
    overlap_fader_align_to(fader, label_get_base(percent), OverlapFaderSideLeft);
    ProgressBar* bar = progress_bar_alloc(layout);
    widget_set_height(progress_bar_get_base(bar), 4);
    progress_bar_set_value(bar, 0);
    scene->front_layout = layout;
    scene->front_percent_label = percent;
    scene->front_fader = fader;
    scene->front_progress_bar = bar;
}

static void install_back(UpdateExecutor* executor, UpdateExecutorInstallScene* scene) {
    FlexLayout* layout = flex_layout_alloc(executor->back_container, FlexLayoutTypeColumn);
    flex_layout_set_align(layout, FlexLayoutAlignEnd, FlexLayoutAlignStart, FlexLayoutAlignCenter);
    widget_set_padding(layout, 2, 2, 0, 0);
    FlexBox* title_row = flex_box_alloc(layout);
    flex_box_set_flow(title_row, FlexBoxFlowRow);
    flex_box_set_align(title_row, FlexBoxAlignStart, FlexBoxAlignEnd);
    flex_box_set_spacing(title_row, 4);
    widget_set_margin(title_row, 0, 0, 0, 7);
    Image* icon = image_alloc(title_row);
    image_set_source(icon, &I_install_back_12x12);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 1);
    update_executor_label(title_row, "Installing update", UPDATE_EXECUTOR_FONT_LARGE);
    Label* percent = update_executor_label(title_row, "0%", UPDATE_EXECUTOR_FONT_LARGE);
    // Taken out of the row's flow and anchored to its right edge, so a change from "9%" to "10%"
    // does not move the icon or the title.
    widget_set_ignore_layout(label_get_base(percent), true);
    widget_set_align(label_get_base(percent), AlignRightMid);
    ProgressBar* bar = progress_bar_alloc(layout);
    widget_set_height(progress_bar_get_base(bar), 6);
    widget_set_margin(progress_bar_get_base(bar), 0, 0, 0, 15);
    progress_bar_set_value(bar, 0);
    FlexBox* detail_row = flex_box_alloc(layout);
    flex_box_set_flow(detail_row, FlexBoxFlowRow);
    flex_box_set_align(detail_row, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(detail_row, 3);
    widget_set_padding(detail_row, 0, 0, 0, 8);
    Label* detail = update_executor_label(detail_row, "", UPDATE_EXECUTOR_FONT_MEDIUM);
    label_set_text_color(detail, update_executor_detail_color);
    scene->back_layout = layout;
    scene->back_percent_label = percent;
    scene->back_progress_bar = bar;
    scene->back_detail_label = detail;
    // Matches the "0%" labels and the empty detail text: a first refresh at 0 with no status logs
    // nothing, while 0 with a status text does.
    scene->shown_percent = 0;
}

static void install_on_enter(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorInstallScene* scene = (UpdateExecutorInstallScene*)scene_manager_get_scene_data(
        executor->scene_manager, UpdateExecutorSceneIdxInstall);
    VELK_LOG_I(TAG, "Installing update");
    install_front(executor, scene);
    install_back(executor, scene);
}

static bool install_on_event(const SceneManagerEvent* event, void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    // Other events also return true, but leave the widgets untouched.
    if(event->type != SceneManagerEventTypeCustom || event->event != UPDATE_EXECUTOR_EVENT_REFRESH) return true;
    UpdateExecutorInstallScene* scene = (UpdateExecutorInstallScene*)scene_manager_get_scene_data(
        executor->scene_manager, UpdateExecutorSceneIdxInstall);
    unsigned percent = executor->update_percent;
    // A null status becomes an empty string, because strcmp below needs a valid pointer.
    const char* status = executor->update_status ? executor->update_status : "";
    // The console reports what the screens show, once per change.
    bool changed = percent != scene->shown_percent || strcmp(status, label_get_text(scene->back_detail_label)) != 0;
    if(changed) VELK_LOG_I(TAG, "%u%% %s", percent, status);
    // Must follow the comparison above, as must the detail label's update. Going from 41 to 42
    // logs once; another refresh at 42 with the same text logs nothing.
    scene->shown_percent = percent;
    label_set_text_fmt(scene->front_percent_label, "%u%%", percent);
    label_set_text_fmt(scene->back_percent_label, "%u%%", percent);
    progress_bar_set_value(scene->front_progress_bar, (int32_t)percent);
    progress_bar_set_value(scene->back_progress_bar, (int32_t)percent);
    label_set_text(scene->back_detail_label, status);
    // Comes after the new percentage text is set, since that text decides where the label's left
    // edge lies.
    overlap_fader_realign(scene->front_fader);
    return true;
}

static void install_on_exit(void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    UpdateExecutorInstallScene* scene = (UpdateExecutorInstallScene*)scene_manager_get_scene_data(
        executor->scene_manager, UpdateExecutorSceneIdxInstall);
    // Only the two root layouts are freed, as the other widgets were allocated beneath them. The
    // pointers left in the scene data must not be used until entry sets them again.
    flex_layout_free(scene->back_layout);
    flex_layout_free(scene->front_layout);
}

// The order is enter, exit, event, then the size of the struct to which the handlers cast their
// scene data.
const Scene update_executor_install_scene = {install_on_enter, install_on_exit, install_on_event,
                                             sizeof(UpdateExecutorInstallScene)};
