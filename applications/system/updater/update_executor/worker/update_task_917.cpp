// The 917Radio and 917 stage groups: one image through the co-processor's boot loader, with up
// to three attempts at falling link speeds.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <core/log.h>

#define TAG "UpdExecTask"

#if __has_include(<applications/system/updater/sl_updater/sl_updater.h>)
#include <applications/system/updater/sl_updater/sl_updater.h>

#define UPDATE_TASK_917_ATTEMPTS 3
#define UPDATE_TASK_917_RADIO_INSTALL_TIMEOUT_S 30
#define UPDATE_TASK_917_APP_INSTALL_TIMEOUT_S 15

static void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;
    switch(phase) {
    case SlUpdaterProgressPhaseUploading:
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent);
        break;
    case SlUpdaterProgressPhaseAwaitingInstall:
        if(task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if(task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent);
        break;
    default:
        break;
    }
}

bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = velk_string_get_cstr(
        updater_manifest_get_path(manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    VELK_LOG_I(TAG, "Starting %s update from: %s", name, path);
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, task);
    const uint8_t install_timeout =
        use_stack_image ? UPDATE_TASK_917_RADIO_INSTALL_TIMEOUT_S : UPDATE_TASK_917_APP_INSTALL_TIMEOUT_S;
    bool ok = false;
    for(uint8_t i = 0; i < UPDATE_TASK_917_ATTEMPTS; i++) {
        VELK_LOG_I(TAG, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", i + 1, UPDATE_TASK_917_ATTEMPTS,
            name, i);
        SlUpdaterStatus status = sl_updater_run(updater, path, use_stack_image, install_timeout, i);
        if(status == SlUpdaterStatusOk) {
            VELK_LOG_I(TAG, "%s flashed", name);
            ok = true;
            break;
        }
        if(status == SlUpdaterStatusFileNotFound) break;
        VELK_LOG_W(TAG, "%s update attempt %d failed", name, i + 1);
        if(i + 1 == UPDATE_TASK_917_ATTEMPTS) VELK_LOG_E(TAG, "%s update failed after all retries", name);
    }
    sl_updater_free(updater);

    if(ok) {
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return ok;
}

#else

// This build carries no co-processor boot-loader updater: a selected image cannot be installed.
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);
    VELK_LOG_E(TAG, "No co-processor updater in this image");
    return false;
}

#endif
