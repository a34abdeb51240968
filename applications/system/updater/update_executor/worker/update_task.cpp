// The update task: progress model, preparation, the worker's stage sequence and the end of a run.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <hal/velk_hal_power.h>
#include <hal/velk_hal_version.h>

// Runs one update on a worker thread and turns its stages into a status text and an overall
// percentage for an observer. The worker first reads the manifest and session flags to settle
// which parts this run installs, then calls the installer of each selected part in turn and stops
// at the first one that fails. Installers and preparation steps report through one function, which
// updates the shared task state and calls the observer on the reporting thread. That state also
// carries the failure point: the stage and progress reached last select the error text. The
// worker's return code decides the ending, since only 0 leads to the session file's removal and a
// device reset.
#define TAG "UpdExecWorker"

// The observer runs on this stack too, because progress reports call it directly from the worker.
#define UPDATE_TASK_WORKER_STACK_SIZE 5120

// Weights are relative shares, not percentages: a stage counts for its weight divided by the sum
// of the weights of the groups selected for the run.
typedef struct {
    UpdateExecutorTaskStageGroup group;
    uint8_t weight;
} UpdateTaskStageGroupMap;

// Indexed by stage value, so the rows must keep the order of UpdateExecutorTaskStage. Row 0
// belongs to the "same stage" marker, which leaves the status text as it is.
static const char* const update_task_stage_descr[] = {
    "...",
    "Loading update manifest",
    "Checking DFU file",
    "Writing flash",
    "Validating flash",
    "Writing 917 Radio FW",
    "Installing 917 Radio FW",
    "Writing 917 FW",
    "Installing 917 FW",
    "Cleaning up files",
    "Cleaning up folders",
    "Extracting resources",
    "Restarting...",
    "Error",
};
// Catches a stage added without a text, but not two rows in the wrong order.
static_assert(sizeof(update_task_stage_descr) / sizeof(update_task_stage_descr[0]) == UpdateExecutorTaskStageMAX);

// Also indexed by stage value. With all parts selected the total is 410 points: firmware 28, 917
// radio 201, 917 firmware 73, resources 108. The Misc rows add nothing to any sum, because their
// group is 0 and matches no mask.
static const UpdateTaskStageGroupMap update_task_stage_progress[] = {
    {UpdateExecutorTaskStageGroupMisc, 0},
    {UpdateExecutorTaskStageGroupPrepare, 0},
    {UpdateExecutorTaskStageGroupFirmware, 13},
    {UpdateExecutorTaskStageGroupFirmware, 8},
    {UpdateExecutorTaskStageGroupFirmware, 7},
    {UpdateExecutorTaskStageGroup917Radio, 149},
    {UpdateExecutorTaskStageGroup917Radio, 52},
    {UpdateExecutorTaskStageGroup917, 54},
    {UpdateExecutorTaskStageGroup917, 19},
    {UpdateExecutorTaskStageGroupResources, 21},
    {UpdateExecutorTaskStageGroupResources, 14},
    {UpdateExecutorTaskStageGroupResources, 73},
    {UpdateExecutorTaskStageGroupMisc, 1},
    {UpdateExecutorTaskStageGroupMisc, 1},
};
static_assert(sizeof(update_task_stage_progress) / sizeof(update_task_stage_progress[0]) == UpdateExecutorTaskStageMAX);

// One failure text for a stage and a progress range; both ends of the range are included.
typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t percent_min;
    uint8_t percent_max;
    const char* descr;
} UpdateTaskErrorDetail;

// The text of a failure follows from where the run stood: every preparation step sets a known
// progress before it can fail.
static const UpdateTaskErrorDetail update_task_error_detail[] = {
    {UpdateExecutorTaskStageReadManifest, 0, 9, "HW version mismatch"},
    {UpdateExecutorTaskStageReadManifest, 10, 19, "Manifest pointer error"},
    {UpdateExecutorTaskStageReadManifest, 20, 34, "Manifest load error"},
    {UpdateExecutorTaskStageReadManifest, 35, 44, "Invalid manifest"},
    {UpdateExecutorTaskStageReadManifest, 55, 64, "No DFU file"},
    {UpdateExecutorTaskStageReadManifest, 65, 74, "No 917 FW file"},
    {UpdateExecutorTaskStageReadManifest, 75, 84, "No NWP FW file"},
    {UpdateExecutorTaskStageReadManifest, 85, 100, "No Resources file"},
    {UpdateExecutorTaskStage917Write, 0, 100, "917 FW write error"},
    {UpdateExecutorTaskStage917Install, 0, 100, "917 FW install error"},
    {UpdateExecutorTaskStage917RadioWrite, 0, 100, "NWP write error"},
    {UpdateExecutorTaskStage917RadioInstall, 0, 100, "NWP install error"},
    {UpdateExecutorTaskStageValidateDFUImage, 0, 0, "Failed to open DFU file"},
    {UpdateExecutorTaskStageValidateDFUImage, 1, 97, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 98, 100, "DFU file CRC mismatch"},
    {UpdateExecutorTaskStageFlashWrite, 0, 100, "Flash write error"},
    {UpdateExecutorTaskStageFlashValidate, 0, 100, "Flash compare error"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 0, 100, "SD cleanup error"},
    {UpdateExecutorTaskStageResourcesDirCleanup, 0, 100, "SD rmdir error"},
    {UpdateExecutorTaskStageResourcesFileUnpack, 0, 100, "SD unpack error"},
};

// The bound check comes before the lookup, so the MAX value itself also gives NULL.
const char* update_task_stage_get_descr(UpdateExecutorTaskStage stage) {
    return stage < UpdateExecutorTaskStageMAX ? update_task_stage_descr[stage] : NULL;
}

uint8_t update_task_stage_get_weight(UpdateExecutorTaskStage stage) {
    return stage < UpdateExecutorTaskStageMAX ? update_task_stage_progress[stage].weight : 0;
}

// Outside the table the answer is Misc, whose value 0 matches no group mask.
UpdateExecutorTaskStageGroup update_task_stage_get_group(UpdateExecutorTaskStage stage) {
    return stage < UpdateExecutorTaskStageMAX ? update_task_stage_progress[stage].group
                                              : UpdateExecutorTaskStageGroupMisc;
}

// Takes the first row that matches the stage and holds the progress. ReadManifest at 55 gives "No
// DFU file", while 45 to 54 has no row and gives "Unknown error".
const char* update_task_error_get_descr(UpdateExecutorTaskStage stage, uint8_t stage_progress) {
    for(size_t i = 0; i < sizeof(update_task_error_detail) / sizeof(update_task_error_detail[0]); i++) {
        const UpdateTaskErrorDetail* row = &update_task_error_detail[i];
        if(row->stage == stage && stage_progress >= row->percent_min && stage_progress <= row->percent_max) {
            return row->descr;
        }
    }
    return "Unknown error";
}

// Adds the weights of the selected stages below stage_end, which is itself left out. With firmware
// alone selected and FlashValidate (4) as the end, that is 13 + 8 = 21. The caller keeps stage_end
// within the table, as there is no check here.
static uint32_t update_task_sum_weights(uint8_t groups, size_t stage_end) {
    uint32_t sum = 0;
    for(size_t i = 0; i < stage_end; i++) {
        if(update_task_stage_progress[i].group & groups) sum += update_task_stage_progress[i].weight;
    }
    return sum;
}

// Updates the state in three steps: the stage with its text, the overall percentage, then the
// observer call. A real stage replaces the status and the base of completed points; the Progress
// marker changes only the progress within the current stage. Completed and Error skip the
// percentage formula, so the overall value stays where the last working stage left it, unless the
// run has no points.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress) {
    velk_check(task);
    UpdateExecutorTaskState* state = &task->state;

    if(stage != UpdateExecutorTaskStageProgress) {
        VELK_LOG_I(TAG, "Stage %d, progress %d", (int)stage, (int)progress);
        if(stage <= UpdateExecutorTaskStageCompleted) {
            velk_string_set_str(state->status, update_task_stage_descr[stage]);
        } else {
            // Only the first error counts.
            if(state->stage > UpdateExecutorTaskStageCompleted) return;
            // Must run before state->stage is overwritten below, since the text comes from the
            // stage and progress at which the run stood. A missing DFU file found at step 55 reads
            // "No DFU file", then "#[1-55]" on a second line.
            velk_string_printf(state->status, "%s\n#[%d-%d]",
                update_task_error_get_descr(state->stage, state->stage_progress), (int)state->stage,
                (int)state->stage_progress);
        }
        state->stage = stage;
        // The base counts the selected stages before this one in enum order, whether or not they
        // reported 100, so rounding in one stage doesn't carry over to the next.
        if(stage >= UpdateExecutorTaskStageReadManifest && stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
            state->completed_stages_points = update_task_sum_weights(state->groups, stage);
        }
        // An error leaves stage_progress alone, so the state still shows how far the failed stage
        // had got; the progress passed with the error is ignored.
        if(stage <= UpdateExecutorTaskStageCompleted) state->stage_progress = progress;
    } else {
        state->stage_progress = progress;
    }

    // The total is 0 until the groups are known, and stays 0 if no part is selected. The fixed 1
    // avoids a division by zero.
    if(state->total_progress_points == 0) {
        state->overall_progress = 1;
    } else if(stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
        // Uses state->stage rather than the argument, which may be the Progress marker with weight
        // 0. With all parts selected and 917RadioWrite at 50, done is 28 + 50 * 149 / 100 = 102 in
        // whole points.
        uint32_t done = state->completed_stages_points +
                        ((uint32_t)progress * update_task_stage_progress[state->stage].weight) / 100;
        // Rounds down: 102 of 410 points shows as 24. The cap keeps the value at 100 or below.
        uint32_t overall = (done * 100) / state->total_progress_points;
        state->overall_progress = overall > 100 ? 100 : (uint8_t)overall;
    }

    if(task->status_change_callback) {
        // The text pointer refers to the task's own string, which the next stage change rewrites,
        // so an observer may use it during the call but must not keep it.
        task->status_change_callback(velk_string_get_cstr(state->status), state->stage, state->overall_progress,
            task->status_change_callback_context);
    }
}

void update_task_file_progress(uint8_t progress, void* context) {
    update_executor_task_set_progress((UpdateExecutorTask*)context, UpdateExecutorTaskStageProgress, progress);
}

// The task has a single file object for all its reads, so opening a new path ends the use of the
// previous one.
bool update_executor_task_open_file(UpdateExecutorTask* task, const char* path) {
    velk_check(task);
    velk_check(path);
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    VELK_LOG_I(TAG, "Opening file: %s", path);
    return storage_file_open(task->file, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

// Tells whether a path is one of the files this run itself depends on: the pointer and session
// files, the manifest and the parts it names. It needs a loaded manifest, because the paths are
// taken from it without a null check.
bool update_task_is_own_file(UpdateExecutorTask* task, const char* path) {
    velk_check(task);
    velk_check(path);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* own[] = {
        UPDATE_CONFIG_POINTER_PATH,
        UPDATER_SESSION_CONFIG_PATH,
        velk_string_get_cstr(task->manifest_path),
        velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathStage)),
        velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathResources)),
        velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPath917)),
        velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPath917Radio)),
        velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathDfu)),
    };
    for(size_t i = 0; i < sizeof(own) / sizeof(own[0]); i++) {
        // A part the manifest doesn't name has an empty path and is skipped. The storage service
        // does the comparison, so this is not a plain string match.
        if(own[i][0] && storage_common_equivalent_path(task->storage, own[i], path, false)) return true;
    }
    return false;
}

// A part is selected only if the session asks for it and the manifest names a file for it. Prepare
// is always set. Firmware and resources together give 2 | 4 | 32 = 38, logged as 0x26.
uint8_t update_task_get_task_groups(const UpdaterSessionConfig* session, const UpdateManifest* manifest) {
    uint8_t groups = UpdateExecutorTaskStageGroupPrepare;
    if(session->do_update_u5_firmware &&
       !velk_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathDfu))) {
        groups |= UpdateExecutorTaskStageGroupFirmware;
    }
    if(session->do_update_917_firmware &&
       !velk_string_empty(updater_manifest_get_path(manifest, UpdateManifestPath917))) {
        groups |= UpdateExecutorTaskStageGroup917;
    }
    if(session->do_update_917_radio_stack &&
       !velk_string_empty(updater_manifest_get_path(manifest, UpdateManifestPath917Radio))) {
        groups |= UpdateExecutorTaskStageGroup917Radio;
    }
    if(session->do_update_resources &&
       !velk_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathResources))) {
        groups |= UpdateExecutorTaskStageGroupResources;
    }
    return groups;
}

// Moves the progress within ReadManifest. Each step is set before the check it covers, as a
// failure is described from the progress last reported.
static void update_task_set_step(UpdateExecutorTask* task, uint8_t progress) {
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, progress);
}

// A selected part whose file is missing fails the preparation.
static bool update_task_part_present(
    UpdateExecutorTask* task, const UpdateManifest* manifest, UpdateExecutorTaskStageGroup group, UpdateManifestPath path) {
    // A part that isn't selected counts as present, so its missing file can't stop the run.
    if(!(task->state.groups & group)) return true;
    const char* file = velk_string_get_cstr(updater_manifest_get_path(manifest, path));
    if(storage_file_exists(task->storage, file)) return true;
    VELK_LOG_E(TAG, "Missing file: %s", file);
    return false;
}

// Loads everything the installers need and returns false at the first failed check, leaving
// stage_progress at that check's step. The step numbers must stay inside the matching ReadManifest
// ranges of the error table; moving one changes the text the user sees.
static bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    UpdateExecutorTaskState* state = &task->state;
    // Clears the previous totals before the first report, so that it isn't worked out from an
    // earlier run's points.
    state->stage_progress = 0;
    state->overall_progress = 0;
    state->total_progress_points = 0;
    state->completed_stages_points = 0;
    state->groups = UpdateExecutorTaskStageGroupMisc;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);

    update_task_set_step(task, 5);
    if(!velk_hal_version_check_target_match()) {
        VELK_LOG_E(TAG, "Hardware target mismatch");
        return false;
    }

    update_task_set_step(task, 15);
    VelkString* manifest_path = task->manifest_path;
    // The path read here names the manifest to load and is kept in the task, where
    // update_task_is_own_file also uses it.
    bool ok = update_config_read_pointer_file(task->storage, manifest_path);
    if(ok) {
        // These flags take effect further down, when the groups are chosen.
        updater_session_config_load(&task->session_config);
        update_task_set_step(task, 25);
        UpdateConfigValidation validation = update_config_load(task->config, velk_string_get_cstr(manifest_path));
        if(validation != UpdateConfigValidationOK) {
            VELK_LOG_E(TAG, "Manifest validation failed: %s", update_config_validation_name(validation));
            ok = false;
        }
    }
    if(!ok) return false;

    // From here on a failure reads "Invalid manifest" (35 to 44) instead of "Manifest load error"
    // (20 to 34).
    update_task_set_step(task, 35);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if(!manifest) return false;

    // Nothing between this step and 55 can fail, which is why the error table has no row for 45 to
    // 54.
    update_task_set_step(task, 45);
    state->groups = update_task_get_task_groups(&task->session_config, manifest);
    // The total must be set before any installer reports, as it is the divisor of the overall
    // percentage. ReadManifest has weight 0, so the remaining steps here report 0 overall once a
    // part is selected.
    state->total_progress_points = update_task_sum_weights(state->groups, UpdateExecutorTaskStageMAX);
    VELK_LOG_I(TAG, "Stage groups 0x%02X, %lu points", (unsigned)state->groups,
        (unsigned long)state->total_progress_points);

    // The four file checks run before anything is installed, so a missing file is found before the
    // first installer starts.
    update_task_set_step(task, 55);
    if(!update_task_part_present(task, manifest, UpdateExecutorTaskStageGroupFirmware, UpdateManifestPathDfu)) {
        return false;
    }
    update_task_set_step(task, 65);
    if(!update_task_part_present(task, manifest, UpdateExecutorTaskStageGroup917, UpdateManifestPath917)) {
        return false;
    }
    update_task_set_step(task, 75);
    if(!update_task_part_present(task, manifest, UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio)) {
        return false;
    }
    // Lies in the 85 to 100 range, so a failure here reads "No Resources file".
    update_task_set_step(task, 90);
    if(!update_task_part_present(task, manifest, UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources)) {
        return false;
    }
    update_task_set_step(task, 100);
    return true;
}

// Runs on the worker thread. The installers follow the enum order of their stages, radio before
// 917 firmware, and the percentage relies on it: the base for a stage counts all selected lower
// stages as done. Swapping two calls would make the overall value jump backwards.
static int32_t update_executor_task_worker_general(void* context) {
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    bool ok = update_executor_task_parse_manifest(task);
    // Read only after the manifest step, which fills in the groups.
    uint8_t groups = task->state.groups;
    if(ok && (groups & UpdateExecutorTaskStageGroupFirmware)) ok = update_task_write_dfu(task);
    if(ok && (groups & UpdateExecutorTaskStageGroup917Radio)) ok = update_task_write_917(task, true);
    if(ok && (groups & UpdateExecutorTaskStageGroup917)) ok = update_task_write_917(task, false);
    if(ok && (groups & UpdateExecutorTaskStageGroupResources)) ok = update_task_handle_resources(task);
    // With the executor as observer this call blocks for 2500 + 3000 ms while the success and
    // reboot scenes show, which holds back the return and so the reset.
    if(ok) update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);

    // The co-processor runs its (new) firmware whatever happened.
    velk_hal_power_reset_917(false);

    // An installer that stops early may leave the shared file open.
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    if(ok) return 0;
    // Reported last, after the clean-up. Stage and progress still hold the point of failure here,
    // and the error text is built from them.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
    return -1;
}

// The end of a run: after a complete success the session is over and the device restarts.
static void update_task_worker_thread_cb(VelkThread* thread, VelkThreadState state, void* context) {
    (void)context;
    // Other thread state changes also arrive here; only the final one matters.
    if(state != VelkThreadStateStopped) return;
    // After a failure the device isn't reset and the session file stays, so the failure scene
    // remains on the displays.
    if(velk_thread_get_return_code(thread) != 0) return;
    // A failed removal (a card pulled now) may still have removed the file: the log says only what
    // is known. A session left on the card repeats this complete update at the next start, which
    // installs the same parts again.
    if(!updater_session_config_delete()) VELK_LOG_E(TAG, "Session file removal not confirmed");
    velk_delay_ms(10);
    velk_hal_power_reset();
}

// Builds the task with its thread stopped, which leaves the caller time to set the progress
// callback before the first report.
UpdateExecutorTask* update_executor_task_alloc(void) {
    UpdateExecutorTask* task = (UpdateExecutorTask*)velk_malloc(sizeof(UpdateExecutorTask));
    // The value 0 means no stage has been reported yet.
    task->state.stage = UpdateExecutorTaskStageProgress;
    task->state.status = velk_string_alloc();
    task->config = update_config_alloc();
    task->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    task->file = storage_file_alloc(task->storage);
    task->manifest_path = velk_string_alloc();

    task->thread = velk_thread_alloc_ex(
        "UpdateWorker", UPDATE_TASK_WORKER_STACK_SIZE, update_executor_task_worker_general, task);
    velk_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    velk_thread_set_state_context(task->thread, task);
    return task;
}

// The join comes first because the worker uses the file, config and strings until it ends; it
// blocks for as long as a run is still going. The file is freed before the storage record it came
// from is closed.
void update_executor_task_free(UpdateExecutorTask* task) {
    velk_check(task);
    velk_thread_join(task->thread);
    velk_thread_free(task->thread);
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    storage_file_free(task->file);
    velk_string_free(task->manifest_path);
    update_config_free(task->config);
    velk_record_close(RECORD_STORAGE);
    velk_string_free(task->state.status);
    velk_free(task);
}

// A null callback turns reports off, while the state goes on being updated. The executor sets its
// callback before starting the task, so it also gets the first report.
void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback, void* context) {
    velk_check(task);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

// Starting a task that is still running trips the check. A finished one passes, and the manifest
// step then clears its counters.
void update_executor_task_start(UpdateExecutorTask* task) {
    velk_check(task);
    velk_check(velk_thread_get_state(task->thread) == VelkThreadStateStopped);
    velk_thread_start(task->thread);
}

// Any thread state other than Running gives false.
bool update_executor_task_is_running(UpdateExecutorTask* task) {
    velk_check(task);
    return velk_thread_get_state(task->thread) == VelkThreadStateRunning;
}

// Returns the live state, not a copy: the worker keeps changing it during a run, and the pointer
// is valid until the task is freed.
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task) {
    velk_check(task);
    return &task->state;
}
