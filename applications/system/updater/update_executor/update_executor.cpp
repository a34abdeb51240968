// The update executor: starts the update task and turns its progress reports into scenes on
// both displays (install, failure, success, reboot).
#include <applications/system/updater/update_executor/update_executor_i.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>

#define TAG "UpdExec"

static const Scene* const update_executor_internal_scenes[UpdateExecutorSceneIdxsCount] = {
    &update_executor_install_scene,
    &update_executor_failure_scene,
    &update_executor_success_scene,
    &update_executor_reboot_scene,
};

// Scene changes and refreshes run under the GUI lock as a whole, so that no frame is drawn between
// the old scene's exit and the new one's entry (the handlers rely on the lock being held).
static void update_executor_replace_scene(UpdateExecutor* executor, UpdateExecutorSceneIdx scene) {
    gui_lock(executor->gui);
    scene_manager_replace_current_scene(executor->scene_manager, scene);
    gui_unlock(executor->gui);
}

void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    UpdateExecutor* executor = (UpdateExecutor*)context;
    executor->update_status = status;
    executor->update_percent = percent;

    if(stage == UpdateExecutorTaskStageCompleted) {
        // Keeps the worker until both scenes have been shown; the task resets the device after.
        update_executor_replace_scene(executor, UpdateExecutorSceneIdxSuccess);
        velk_delay_ms(UPDATE_EXECUTOR_SUCCESS_SCENE_MS);
        update_executor_replace_scene(executor, UpdateExecutorSceneIdxReboot);
        velk_delay_ms(UPDATE_EXECUTOR_REBOOT_SCENE_MS);
        return;
    }

    UpdateExecutorSceneIdx wanted =
        stage > UpdateExecutorTaskStageCompleted ? UpdateExecutorSceneIdxFailure : UpdateExecutorSceneIdxInstall;
    if(update_executor_get_scene(executor) != wanted) update_executor_replace_scene(executor, wanted);
    gui_lock(executor->gui);
    scene_manager_handle_custom_event(executor->scene_manager, UPDATE_EXECUTOR_EVENT_REFRESH);
    gui_unlock(executor->gui);
}

UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = (UpdateExecutor*)velk_malloc(sizeof(UpdateExecutor));
    executor->gui = (Gui*)velk_record_open(RECORD_GUI);
    executor->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    executor->update_status = NULL;
    executor->update_percent = 0;
    executor->update_task = update_executor_task_alloc();
    executor->scene_manager =
        scene_manager_alloc(update_executor_internal_scenes, UpdateExecutorSceneIdxsCount, executor);
    executor->event_loop = velk_event_loop_alloc();

    gui_lock(executor->gui);
    GuiLayer* layer = gui_get_layer(executor->gui, GuiLayerIdMain);
    executor->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    // The install scene is up before the first report.
    scene_manager_next_scene(executor->scene_manager, UpdateExecutorSceneIdxInstall);
    gui_unlock(executor->gui);

    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    velk_check(executor);
    gui_lock(executor->gui);
    scene_manager_free(executor->scene_manager);
    widget_free(executor->front_container);
    widget_free(executor->back_container);
    gui_unlock(executor->gui);
    velk_event_loop_free(executor->event_loop);
    update_executor_task_set_progress_callback(executor->update_task, NULL, NULL);
    update_executor_task_free(executor->update_task);
    velk_record_close(RECORD_STORAGE);
    velk_record_close(RECORD_GUI);
    velk_free(executor);
}

UpdateExecutorSceneIdx update_executor_get_scene(const UpdateExecutor* executor) {
    velk_check(executor);
    return (UpdateExecutorSceneIdx)scene_manager_get_current_scene_id(executor->scene_manager);
}

UpdateExecutorTask* update_executor_get_task(UpdateExecutor* executor) {
    velk_check(executor);
    return executor->update_task;
}

int32_t update_executor_srv(void* context) {
    (void)context;
    UpdateExecutor* executor = update_executor_alloc();
    // Nothing is subscribed: the loop keeps the service thread alive while the worker runs.
    velk_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    return 0;
}
