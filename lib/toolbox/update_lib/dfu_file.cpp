/*
 * Checks DfuSe firmware images and feeds their elements to a page task. The header check gives the
 * number of targets; the walk then starts again behind the file prefix and reads target prefixes,
 * element headers and element data in file order. The reader's position is the state they share,
 * so every element that does not fail has to leave it at the next header. The walk checks neither
 * headers nor CRC, so callers run those checks first.
 */
#include <lib/toolbox/update_lib/dfu_file.h>
#include <core/byte_order.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <string.h>

#define TAG "DfuFile"

// Page indices handed to the page tasks are 8 bits wide.
#define DFU_FILE_MAX_PAGE_INDEX 255


static bool read_exact(const UpdateReader* reader, void* buffer, size_t size) {
    return update_reader_read(reader, buffer, size) == size;
}

bool dfu_file_validate_crc_reader(const UpdateReader* reader, DfuPageTaskProgressCb progress_cb, void* context) {
    velk_check(reader);
    // The suffix ends with the CRC of everything before it, stored without the final inversion.
    // Running over those four bytes too brings the CRC register to 0, which the final inversion
    // turns into 0xFFFFFFFF.
    return update_reader_crc32(reader, progress_cb, context) == 0xFFFFFFFFu;
}

uint8_t dfu_file_validate_headers_reader(const UpdateReader* reader, const DfuValidationParams* reference_params) {
    velk_check(reader);
    velk_check(reference_params);
    if(!update_reader_seek(reader, 0)) return 0;

    const uint32_t size = (uint32_t)update_reader_size(reader);
    // Smaller files cannot hold a prefix and a suffix; size - 16 would wrap.
    if(size < DFU_FILE_PREFIX_SIZE + DFU_FILE_SUFFIX_SIZE) return 0;

    uint8_t prefix[DFU_FILE_PREFIX_SIZE];
    if(!read_exact(reader, prefix, sizeof(prefix))) return 0;
    if(memcmp(prefix, "DfuSe", 5) != 0) return 0;
    if(prefix[5] != 1) return 0;
    // The stored size leaves out the suffix: a file of 1000 bytes must say 984.
    if(le_get32(prefix + 6) != size - DFU_FILE_SUFFIX_SIZE) return 0;

    uint8_t suffix[DFU_FILE_SUFFIX_SIZE];
    if(!update_reader_seek(reader, size - DFU_FILE_SUFFIX_SIZE)) return 0;
    if(!read_exact(reader, suffix, sizeof(suffix))) return 0;
    if(suffix[11] != DFU_FILE_SUFFIX_SIZE) return 0;
    if(le_get16(suffix + 6) != DFU_FILE_BCD_DFU) return 0;
    if(le_get16(suffix + 4) != reference_params->vendor) return 0;
    if(le_get16(suffix + 2) != reference_params->product) return 0;
    if(le_get16(suffix + 0) != reference_params->device) return 0;

    // A valid file without targets gives 0 too, so callers cannot tell it from an invalid one.
    return prefix[10];
}

static void report_progress(const DfuUpdateTask* task, uint8_t progress) {
    if(task->progress_cb) task->progress_cb(progress, task->context);
}

// True when the task's address check accepts the element: its first byte and its last byte
// (its start alone when it is empty).
static bool element_in_range(const DfuUpdateTask* task, const ImageElementHeader* header) {
    if(!task->address_cb) return true;
    if(!task->address_cb(header->dwElementAddress)) return false;
    if(header->dwElementSize == 0) return true;
    // Added in 64 bits: 0xFFFFF000 with size 0x2000 ends at 0x100000FFF, which 32 bits would wrap
    // to 0xFFF. An empty element has returned already, as its "last byte" would lie before its
    // start.
    uint64_t last = (uint64_t)header->dwElementAddress + header->dwElementSize - 1;
    if(last > SIZE_MAX) return false;
    return task->address_cb((size_t)last);
}

// The end of the image data: elements never reach into the suffix.
static uint64_t image_end(const UpdateReader* reader) {
    uint64_t size = update_reader_size(reader);
    return size >= DFU_FILE_SUFFIX_SIZE ? size - DFU_FILE_SUFFIX_SIZE : 0;
}

DfuUpdateBlockResult dfu_file_perform_task_reader(
    const DfuUpdateTask* task, const UpdateReader* reader, const ImageElementHeader* header) {
    velk_check(task);
    velk_check(reader);
    velk_check(header);

    const uint32_t address = header->dwElementAddress;
    const uint32_t size = header->dwElementSize;
    report_progress(task, 0);

    // The start must be a multiple of 8192: 0x08004000 passes, 0x08001000 fails.
    if((address & (DFU_FILE_ELEMENT_ALIGN - 1)) != 0) return UpdateBlockResult_Failed;

    const uint64_t data_start = update_reader_tell(reader);
    if(data_start + size > image_end(reader)) {
        VELK_LOG_E(TAG, "Element at 0x%08lX, size %lu runs past the image", (unsigned long)address, (unsigned long)size);
        return UpdateBlockResult_Failed;
    }

    if(!element_in_range(task, header)) {
        // Moves over the data of the skipped element; otherwise the walk would read it as the next
        // element header.
        if(!update_reader_seek(reader, data_start + size)) return UpdateBlockResult_Failed;
        report_progress(task, 100);
        VELK_LOG_W(TAG, "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            (unsigned long)address, (unsigned long)size);
        return UpdateBlockResult_Skipped;
    }

    uint8_t* block = (uint8_t*)velk_malloc(DFU_FILE_ELEMENT_ALIGN);
    VELK_LOG_D(TAG, "Processing update element at 0x%08lX, size %lu", (unsigned long)address, (unsigned long)size);

    velk_check(task->flash);
    const size_t page_size = task->flash->page_size();
    // `block` holds 8192 bytes, so a larger page would overrun it.
    velk_check(page_size > 0 && page_size <= DFU_FILE_ELEMENT_ALIGN);
    uint32_t offset = 0;
    // With full reads, 10000 bytes in pages of 4096 go out as 4096, 4096 and 1808, reporting 40,
    // 81 and 100 percent. An empty element skips the loop and counts as OK.
    while(offset < size) {
        size_t want = size - offset;
        if(want > page_size) want = page_size;
        size_t got = update_reader_read(reader, block, want);
        if(got == 0) break;
        int16_t page = task->flash->page_number((size_t)address + offset);
        if(page < 0) break;
        // Page 256 would turn into 0 in the task's 8-bit argument.
        if(page > DFU_FILE_MAX_PAGE_INDEX) {
            VELK_LOG_E(TAG, "Flash page %d is beyond the page index range", (int)page);
            break;
        }
        if(!task->task_cb(page, block, (uint16_t)got)) break;
        if(task->pages_done) (*task->pages_done)++;
        offset += (uint32_t)got;
        report_progress(task, (uint8_t)(((uint64_t)offset * 100) / size));
    }

    velk_free(block);
    // Every break above leaves `offset` short of `size`, so this one comparison covers all
    // failures.
    return offset == size ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

bool dfu_file_process_targets_reader(const DfuUpdateTask* task, const UpdateReader* reader, uint8_t n_targets) {
    velk_check(task);
    velk_check(reader);
    if(!update_reader_seek(reader, DFU_FILE_PREFIX_SIZE)) return false;

    for(uint8_t target = 0; target < n_targets; target++) {
        uint8_t prefix[DFU_FILE_TARGET_PREFIX_SIZE];
        if(!read_exact(reader, prefix, sizeof(prefix))) return false;
        // The element count follows 6 + 1 + 1 + 3 + 255 + 4 = 270 bytes of other fields.
        const uint32_t elements = le_get32(prefix + 270);
        for(uint32_t i = 0; i < elements; i++) {
            uint8_t raw[DFU_FILE_ELEMENT_HEADER_SIZE];
            if(!read_exact(reader, raw, sizeof(raw))) return false;
            ImageElementHeader header = {le_get32(raw), le_get32(raw + 4)};
            // A skipped element does not stop the walk.
            if(dfu_file_perform_task_reader(task, reader, &header) == UpdateBlockResult_Failed) return false;
        }
    }
    return true;
}
