/*
 * Computes a file's checksum by reading it block by block and passing the running value through
 * crc32_calc_buffer, so memory use stays at one block whatever the file size.
 */
#include <lib/toolbox/crc32_calc.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/memmgr.h>

#define CRC32_CALC_FILE_BLOCK 512

uint32_t crc32_calc_file(File* file, const FileCrcProgressCb progress_cb, void* context) {
    velk_check(file);
    velk_check(storage_file_is_open(file));
    velk_check(storage_file_seek(file, 0, true));

    uint8_t* buffer = (uint8_t*)velk_malloc(CRC32_CALC_FILE_BLOCK);
    const uint64_t size = storage_file_size(file);
    uint64_t position = 0;
    uint32_t crc = 0;

    while(position < size) {
        size_t got = storage_file_read(file, buffer, CRC32_CALC_FILE_BLOCK);
        // An empty read leaves position unchanged, so the loop could not end without this exit.
        if(got == 0) break;
        position += got;
        // For 1300 bytes the callback gets 39 and 78; the last 276 bytes bring no call.
        if(progress_cb && (position % CRC32_CALC_FILE_BLOCK) == 0) {
            // position <= size, so the quotient fits; 64-bit arithmetic keeps the product exact.
            progress_cb((uint8_t)((position * 100) / size), context);
        }
        crc = crc32_calc_buffer(crc, buffer, got);
    }

    velk_free(buffer);
    return crc;
}
