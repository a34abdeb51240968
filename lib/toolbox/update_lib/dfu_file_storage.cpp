// DfuSe files on the storage.
#include <lib/toolbox/update_lib/dfu_file.h>
#include <lib/toolbox/update_lib/update_reader_storage.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <lib/toolbox/crc32_calc.h>

// Goes through crc32_calc_file without an UpdateReader, but applies the same test as the reader
// version.
bool dfu_file_validate_crc(File* dfuf, DfuPageTaskProgressCb progress_cb, void* context) {
    velk_check(dfuf);
    return crc32_calc_file(dfuf, progress_cb, context) == 0xFFFFFFFFu;
}

uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params) {
    velk_check(dfuf);
    velk_check(reference_params);
    // A file that is not open gives 0, the same answer as invalid headers.
    if(!storage_file_is_open(dfuf)) return 0;
    UpdateReader reader;
    update_reader_init_file(&reader, dfuf);
    return dfu_file_validate_headers_reader(&reader, reference_params);
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets) {
    velk_check(task);
    velk_check(dfuf);
    // The reader is a local wrapper around the caller's file and is gone on return; the file
    // itself is not closed here.
    UpdateReader reader;
    update_reader_init_file(&reader, dfuf);
    return dfu_file_process_targets_reader(task, &reader, n_targets);
}

DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* dfuf, const ImageElementHeader* header) {
    velk_check(task);
    velk_check(header);
    velk_check(dfuf);
    UpdateReader reader;
    update_reader_init_file(&reader, dfuf);
    // This function does no seek of its own, so the caller has to read the element header first
    // and leave the file right behind it.
    return dfu_file_perform_task_reader(task, &reader, header);
}
