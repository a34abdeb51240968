// The Resources stage group: remove the set that /ext/Manifest lists (files first, then folders,
// innermost first), then unpack the package's archive onto /ext.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/log.h>
#include <lib/toolbox/path.h>
#include <lib/toolbox/tar/tar_archive.h>
#include <lib/toolbox/update_lib/resources/manifest.h>

#include <string.h>

#define TAG "UpdExecTask"

#define UPDATE_TASK_RESOURCES_ROOT "/ext"

typedef struct {
    UpdateExecutorTask* update_task;
    TarArchive* archive;
} TarUnpackProgress;

uint8_t update_task_resource_unpack_percent(int32_t processed, int32_t total) {
    // 64-bit: processed x 100 leaves 32 bits from about 21 MB on.
    if(processed <= 0 || total < 0) return 0;
    uint64_t percent = ((uint64_t)processed * 100u) / ((uint64_t)total + 1u);
    return percent > 100 ? 100 : (uint8_t)percent;
}

// An entry that would overwrite a file this run works from (the archive itself, the DfuSe file
// still open, the session that the next boot retries) is skipped: it cannot be installed without
// destroying the package, and failing on it would fail every later boot too, after the old set is
// gone.
static bool update_task_entry_is_own_file(UpdateExecutorTask* task, const char* name) {
    VelkString* relative = velk_string_alloc();
    bool own = false;
    if(tar_archive_relative_name(name, relative) && !velk_string_empty(relative)) {
        VelkString* path = velk_string_alloc();
        path_concat(UPDATE_TASK_RESOURCES_ROOT, velk_string_get_cstr(relative), path);
        own = update_task_is_own_file(task, velk_string_get_cstr(path));
        if(own) VELK_LOG_W(TAG, "Not overwriting the update's own file %s", velk_string_get_cstr(path));
        velk_string_free(path);
    }
    velk_string_free(relative);
    return own;
}

bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    TarUnpackProgress* unpack = (TarUnpackProgress*)context;
    int32_t processed = 0, total = 0;
    if(tar_archive_get_read_progress(unpack->archive, &processed, &total)) {
        update_executor_task_set_progress(unpack->update_task, UpdateExecutorTaskStageProgress,
            update_task_resource_unpack_percent(processed, total));
    }
    return is_directory || !update_task_entry_is_own_file(unpack->update_task, name);
}

// A manifest name stays below /ext: not empty and without ".." elements (a leading "/" is
// dropped by the join).
static bool update_task_resource_name_is_safe(const char* name) {
    const char* p = name;
    bool has_element = false;
    while(*p) {
        while(*p == '/') p++;
        const char* start = p;
        while(*p && *p != '/') p++;
        size_t length = (size_t)(p - start);
        if(length == 2 && start[0] == '.' && start[1] == '.') return false;
        if(length > 0) has_element = true;
    }
    return has_element;
}

static void update_task_remove_entry(UpdateExecutorTask* task, const ResourceManifestEntry* entry, bool is_dir) {
    const char* name = velk_string_get_cstr(entry->name);
    if(!update_task_resource_name_is_safe(name)) {
        VELK_LOG_W(TAG, "Skipping unsafe manifest path '%s'", name);
        return;
    }
    VelkString* path = velk_string_alloc();
    path_concat(UPDATE_TASK_RESOURCES_ROOT, name, path);
    if(!is_dir && update_task_is_own_file(task, velk_string_get_cstr(path))) {
        VELK_LOG_W(TAG, "Not removing the update's own file %s", velk_string_get_cstr(path));
        velk_string_free(path);
        return;
    }
    if(is_dir) {
        VELK_LOG_D(TAG, "Removing folder %s", velk_string_get_cstr(path));
    } else {
        VELK_LOG_D(TAG, "Removing %s", velk_string_get_cstr(path));
    }
    FS_Error result = storage_common_remove(task->storage, velk_string_get_cstr(path));
    if(result != FSE_OK && result != FSE_EXIST) {
        VELK_LOG_E(TAG, "%s remove failed, cause %s", velk_string_get_cstr(path), storage_error_get_desc(result));
    }
    velk_string_free(path);
}

void update_task_cleanup_resources(UpdateExecutorTask* task) {
    VELK_LOG_D(TAG, "Cleaning up old manifest");
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    if(!resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH)) {
        VELK_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }

    // One more than the counts: never a zero divisor, never 100 % before the end.
    uint32_t n_dirs = 1, n_files = 1;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_next(reader)) != NULL;) {
        if(entry->type == ResourceManifestEntryTypeDirectory) n_dirs++;
        if(entry->type == ResourceManifestEntryTypeFile) n_files++;
    }

    resource_manifest_rewind(reader);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t removed = 0;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_next(reader)) != NULL;) {
        if(entry->type != ResourceManifestEntryTypeFile) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(removed * 100 / n_files));
        update_task_remove_entry(task, entry, false);
        removed++;
    }

    // Folders are listed before their contents: walking backwards removes inner ones first.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    removed = 0;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_previous(reader)) != NULL;) {
        if(entry->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(removed * 100 / n_dirs));
        update_task_remove_entry(task, entry, true);
        removed++;
    }

    resource_manifest_reader_free(reader);
}

bool update_task_handle_resources(UpdateExecutorTask* task) {
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathResources));
    TarArchive* archive = tar_archive_alloc(task->storage);

    if(!(task->state.groups & UpdateExecutorTaskStageGroupResources)) {
        tar_archive_free(archive);
        return true;
    }

    if(!tar_archive_open(archive, path, TarOpenModeRead)) {
        VELK_LOG_E(TAG, "Failed to open resource archive %s", path);
        // Named as an unpack failure rather than after the group that ran before.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
        tar_archive_free(archive);
        return false;
    }

    update_task_cleanup_resources(task);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    TarUnpackProgress progress = {task, archive};
    tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
    bool ok = tar_archive_unpack_to(archive, UPDATE_TASK_RESOURCES_ROOT, NULL);
    if(!ok) VELK_LOG_E(TAG, "Resource unpack failed");
    tar_archive_free(archive);
    return ok;
}
