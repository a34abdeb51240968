// The update task: one update run on the "UpdateWorker" thread, from the manifest to the device
// reset, and the progress model that every installer reports through.
#pragma once

#include <core/base.h>
#include <core/string.h>
#include <core/thread.h>
#include <lib/toolbox/update_lib/update_config.h>
#include <lib/toolbox/update_lib/update_session.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    UpdateExecutorTaskStageProgress = 0, // not a stage: same stage, new progress
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

// Bit flags; a run's group set is an OR of them.
typedef enum : uint8_t {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress; // 0-100
    uint8_t stage_progress; // 0-100, frozen at the failure's value in the error stage
    VelkString* status; // stage description or error text
    uint8_t groups; // UpdateExecutorTaskStageGroup set of this run
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateExecutorTaskState;

// `progress` is the overall percentage. Called on the worker thread.
typedef void (*UpdateExecutorTaskProgressCallback)(
    const char* status, UpdateExecutorTaskStage stage, uint8_t progress, void* context);

typedef struct UpdateExecutorTask UpdateExecutorTask;

// Creates (does not start) the worker thread.
UpdateExecutorTask* update_executor_task_alloc(void);
// Joins the worker thread first.
void update_executor_task_free(UpdateExecutorTask* task);
void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context);
void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);

// The single progress entry point: a new stage (with its progress), or
// UpdateExecutorTaskStageProgress for new progress within the current stage.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress);
// Closes the task's file if open and opens `path` read-only.
bool update_executor_task_open_file(UpdateExecutorTask* task, const char* path);
// Same-stage progress with the shape of a file or page progress callback; `context` is the task.
void update_task_file_progress(uint8_t progress, void* context);

// The stage's description ("Writing flash"), NULL outside the table.
const char* update_task_stage_get_descr(UpdateExecutorTaskStage stage);
// The stage's weight in the overall percentage and its group.
uint8_t update_task_stage_get_weight(UpdateExecutorTaskStage stage);
UpdateExecutorTaskStageGroup update_task_stage_get_group(UpdateExecutorTaskStage stage);
// The user-visible text of a failure in `stage` at `stage_progress` ("Unknown error" if none).
const char* update_task_error_get_descr(UpdateExecutorTaskStage stage, uint8_t stage_progress);

#ifdef __cplusplus
}
#endif
