// The update executor service: starts the update task and follows its progress on the displays.
#pragma once

#include <applications/system/updater/update_executor/worker/update_task.h>
#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    UpdateExecutorSceneIdxInstall = 0,
    UpdateExecutorSceneIdxFailure = 1,
    UpdateExecutorSceneIdxSuccess = 2,
    UpdateExecutorSceneIdxReboot = 3,
    UpdateExecutorSceneIdxsCount = 4,
} UpdateExecutorSceneIdx;

// How long the success and reboot scenes stay before the task resets the device.
#define UPDATE_EXECUTOR_SUCCESS_SCENE_MS 2500
#define UPDATE_EXECUTOR_REBOOT_SCENE_MS 3000

typedef struct UpdateExecutor UpdateExecutor;

// Service entry ("UpdateExecutorSvc").
int32_t update_executor_srv(void* context);

// Creates the update task, shows the install scene and starts the task.
UpdateExecutor* update_executor_alloc(void);
void update_executor_free(UpdateExecutor* executor);
// The task's observer (runs on the worker thread).
void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context);

UpdateExecutorSceneIdx update_executor_get_scene(const UpdateExecutor* executor);
UpdateExecutorTask* update_executor_get_task(UpdateExecutor* executor);

#ifdef __cplusplus
}
#endif
