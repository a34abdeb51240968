// The update executor: starts the update task and turns its progress reports into scenes
// (install, failure, success, reboot). The scenes here report on the console; the display scenes
// take their place in the scene table when the GUI is part of the image.
#include <applications/system/updater/update_executor/update_executor.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/event_loop.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>

#include <string.h>

#define TAG "UpdExec"

typedef struct {
    void (*on_enter)(UpdateExecutor* executor);
    bool (*on_event)(UpdateExecutor* executor, uint32_t event);
    void (*on_exit)(UpdateExecutor* executor);
    const char* name;
} UpdateExecutorScene;

struct UpdateExecutor {
    Storage* storage;
    VelkEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    UpdateExecutorSceneIdx scene;
    const char* update_status; // owned by the task, valid during the report that stored it
    uint8_t update_percent;
};

#define UPDATE_EXECUTOR_EVENT_REFRESH 0

static void update_executor_install_scene_on_enter(UpdateExecutor* executor) {
    (void)executor;
    VELK_LOG_I(TAG, "Installing update");
}

static bool update_executor_install_scene_on_event(UpdateExecutor* executor, uint32_t event) {
    if(event == UPDATE_EXECUTOR_EVENT_REFRESH) {
        VELK_LOG_D(TAG, "%u%% %s", (unsigned)executor->update_percent, executor->update_status);
    }
    return true;
}

// The error text goes to the console once, as the failure display shows it; its line break
// before the "#[stage-progress]" code is written as a blank so that it stays one log line.
static void update_executor_failure_scene_on_enter(UpdateExecutor* executor) {
    char text[128];
    strncpy(text, executor->update_status ? executor->update_status : "", sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    for(char* c = text; *c; c++) {
        if(*c == '\n') *c = ' ';
    }
    VELK_LOG_E(TAG, "Update failed: %s", text);
}

static void update_executor_success_scene_on_enter(UpdateExecutor* executor) {
    (void)executor;
    VELK_LOG_I(TAG, "Update completed");
}

static void update_executor_reboot_scene_on_enter(UpdateExecutor* executor) {
    (void)executor;
    VELK_LOG_I(TAG, "Restarting device");
}

static bool update_executor_scene_on_event_handled(UpdateExecutor* executor, uint32_t event) {
    (void)executor;
    (void)event;
    return true;
}

static void update_executor_scene_on_exit_none(UpdateExecutor* executor) {
    (void)executor;
}

static const UpdateExecutorScene update_executor_internal_scenes[UpdateExecutorSceneIdxsCount] = {
    {update_executor_install_scene_on_enter, update_executor_install_scene_on_event,
        update_executor_scene_on_exit_none, "install"},
    {update_executor_failure_scene_on_enter, update_executor_scene_on_event_handled,
        update_executor_scene_on_exit_none, "failure"},
    {update_executor_success_scene_on_enter, update_executor_scene_on_event_handled,
        update_executor_scene_on_exit_none, "success"},
    {update_executor_reboot_scene_on_enter, update_executor_scene_on_event_handled,
        update_executor_scene_on_exit_none, "reboot"},
};

static void update_executor_replace_scene(UpdateExecutor* executor, UpdateExecutorSceneIdx scene) {
    update_executor_internal_scenes[executor->scene].on_exit(executor);
    executor->scene = scene;
    VELK_LOG_D(TAG, "Scene %s", update_executor_internal_scenes[scene].name);
    update_executor_internal_scenes[scene].on_enter(executor);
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
    if(executor->scene != wanted) update_executor_replace_scene(executor, wanted);
    update_executor_internal_scenes[executor->scene].on_event(executor, UPDATE_EXECUTOR_EVENT_REFRESH);
}

UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = (UpdateExecutor*)velk_malloc(sizeof(UpdateExecutor));
    executor->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = velk_event_loop_alloc();

    // The install scene is up before the first report.
    executor->scene = UpdateExecutorSceneIdxInstall;
    update_executor_internal_scenes[executor->scene].on_enter(executor);

    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    velk_check(executor);
    update_executor_internal_scenes[executor->scene].on_exit(executor);
    velk_event_loop_free(executor->event_loop);
    update_executor_task_set_progress_callback(executor->update_task, NULL, NULL);
    update_executor_task_free(executor->update_task);
    velk_record_close(RECORD_STORAGE);
    velk_free(executor);
}

UpdateExecutorSceneIdx update_executor_get_scene(const UpdateExecutor* executor) {
    velk_check(executor);
    return executor->scene;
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
