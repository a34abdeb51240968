// The 917Radio and 917 stage groups: one image through the co-processor's boot loader, with up
// to three attempts at falling link speeds.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <core/log.h>

#define TAG "UpdExecTask"

#if __has_include(<applications/system/updater/sl_updater/sl_updater.h>)
#include <applications/system/updater/sl_updater/sl_updater.h>

#include <applications/services/storage/storage.h>

// The image is a file on the card, read through the task's file handle.
typedef struct {
    // Borrowed, not owned: the three callbacks below all work on this task's single file handle.
    UpdateExecutorTask* task;
    const char* path;
} UpdateTask917Image;

// Writes the size only after a successful open, so on false the caller's value is left as it was.
static bool update_task_917_image_open(void* context, uint64_t* size) {
    UpdateTask917Image* image = (UpdateTask917Image*)context;
    if(!update_executor_task_open_file(image->task, image->path)) return false;
    *size = storage_file_size(image->task->file);
    return true;
}

static int32_t update_task_917_image_read(void* context, uint8_t* buffer, size_t length) {
    File* file = ((UpdateTask917Image*)context)->task->file;
    size_t count = storage_file_read(file, buffer, length);
    // A count of zero has two meanings, and the file's error state separates them: with FSE_OK it
    // is the end of the image and returns 0, otherwise -1.
    if(count == 0 && storage_file_get_error(file) != FSE_OK) return -1;
    return (int32_t)count;
}

static void update_task_917_image_close(void* context) {
    File* file = ((UpdateTask917Image*)context)->task->file;
    // The check lets close run after a failed open or a second time without closing a handle that
    // is not open.
    if(storage_file_is_open(file)) storage_file_close(file);
}

static const SlUpdaterImageIo update_task_917_image_io = {
    .open = update_task_917_image_open,
    .read = update_task_917_image_read,
    .close = update_task_917_image_close,
};

static void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;
    switch(phase) {
    case SlUpdaterProgressPhaseUploading:
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent);
        break;
    case SlUpdaterProgressPhaseAwaitingInstall:
        // Picks the Install stage that matches the Write stage in progress. Once an Install stage
        // is set neither branch matches, so later calls in this phase only pass their percent on.
        if(task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if(task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
        // Runs after the stage change as well: a first call with 40 reports Install at 0, then 40
        // within it.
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
    // Must come before the run, because the progress callback reads the current Write stage to
    // choose between the two Install stages.
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, task);
    // Lives in this stack frame and borrows the manifest's path, so both must stay valid until the
    // run returns.
    UpdateTask917Image image = {task, path};
    bool ok = sl_updater_run_with_retries(updater, &update_task_917_image_io, &image, use_stack_image, name) ==
              SlUpdaterStatusOk;
    sl_updater_free(updater);

    if(ok) {
        // Names the Install stage outright instead of using StageProgress, so 100 is reported
        // there even if the callback never saw the awaiting phase. On failure the last reported
        // stage stands.
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return ok;
}

#else

// This build carries no co-processor boot-loader updater: a selected image cannot be installed.
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    // Sets the stage first, so that the failure is shown under this group and not under the one
    // that ran before.
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);
    VELK_LOG_E(TAG, "No co-processor updater in this image");
    return false;
}

#endif
