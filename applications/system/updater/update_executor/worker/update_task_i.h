// The update task's object and its installers (one per stage group).
#pragma once

#include <applications/system/updater/update_executor/worker/update_task.h>

typedef struct Storage Storage;
typedef struct File File;

struct UpdateExecutorTask {
    UpdateExecutorTaskState state;
    UpdateConfig* config;
    UpdaterSessionConfig session_config;
    VelkThread* thread;
    Storage* storage;
    File* file; // reused by the installers
    VelkString* manifest_path; // as the pointer file names it
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
};

#ifdef __cplusplus
extern "C" {
#endif

// The stage groups of this run from the session selection and the manifest's parts.
uint8_t update_task_get_task_groups(const UpdaterSessionConfig* session, const UpdateManifest* manifest);

// Firmware group: check the DfuSe file, program every page, compare every page.
bool update_task_write_dfu(UpdateExecutorTask* task);
// 917Radio or 917 group: upload the image through the co-processor's boot loader, with retries.
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image);
// Resources group: remove the old set, unpack the new archive onto /ext.
bool update_task_handle_resources(UpdateExecutorTask* task);
// Removes every file, then every folder, that /ext/Manifest lists; never fails.
void update_task_cleanup_resources(UpdateExecutorTask* task);
// True when `path` names one of the files this run works from: the pointer and session files, the
// manifest and every part it names. The resource set never overwrites or removes them.
bool update_task_is_own_file(UpdateExecutorTask* task, const char* path);
// Per-entry callback of the unpack: reports the archive's read position as progress.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context);
// processed x 100 / (total + 1), without overflow for archives of any size.
uint8_t update_task_resource_unpack_percent(int32_t processed, int32_t total);


#ifdef __cplusplus
}
#endif
