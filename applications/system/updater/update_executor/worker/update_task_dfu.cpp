// The Firmware stage group: the DfuSe file's CRC and headers, then a programming pass and a
// compare pass over every page of every image element.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <applications/services/storage/storage.h>
#include <core/log.h>
#include <lib/toolbox/update_lib/dfu_file.h>
#include <lib/toolbox/update_lib/dfu_flash.h>

#define TAG "UpdExecTask"

static const DfuValidationParams qvt_dfu_params = {
    .vendor = 0x0483,
    .product = 0xDF11,
    .device = 0xFFFF,
};

bool update_task_write_dfu(UpdateExecutorTask* task) {
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = velk_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathDfu));

    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    if(!update_executor_task_open_file(task, path)) return false;

    // The stage progress tells a read that stopped early from a CRC mismatch. The CRC pass
    // reports only after full 512-byte blocks, so a pass that read the whole file says 100 here:
    // otherwise a small file's mismatch would stay below 98 % and read as a read error.
    bool crc_ok = dfu_file_validate_crc(task->file, update_task_file_progress, task);
    if(storage_file_tell(task->file) == storage_file_size(task->file)) update_task_file_progress(100, task);
    if(!crc_ok) return false;

    uint8_t n_targets = dfu_file_validate_headers(task->file, &qvt_dfu_params);
    VELK_LOG_I(TAG, "DFU targets: %u", (unsigned)n_targets);
    if(n_targets == 0) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
    DfuUpdateTask program = dfu_flash_make_task(false, update_task_file_progress, task);
    uint32_t pages = 0;
    program.pages_done = &pages;
    if(!dfu_file_process_targets(&program, task->file, n_targets)) return false;
    // A selected firmware part that writes nothing (every element empty or outside the flash)
    // would report an installed firmware that is not there.
    if(pages == 0) {
        VELK_LOG_E(TAG, "DFU file programs no flash page");
        return false;
    }

    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
    DfuUpdateTask compare = dfu_flash_make_task(true, update_task_file_progress, task);
    return dfu_file_process_targets(&compare, task->file, n_targets);
}
