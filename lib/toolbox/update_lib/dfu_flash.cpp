/*
 * Supplies the flash callbacks for a walk over firmware pages. A caller asks dfu_flash_make_task
 * for one pass, and the walk then uses the returned task to check addresses and to hand each block
 * to the program or the compare function. No state is kept here between calls, so the order of the
 * passes is up to the caller.
 */
#include <lib/toolbox/update_lib/dfu_flash.h>

#include <core/check.h>
#include <core/log.h>
#include <hal/velk_hal_flash.h>
#include <string.h>

#define TAG "UpdExecTask"

// The page number is widened before the multiplication, so the offset is computed in size_t.
static size_t page_address(uint8_t i_page) {
    return velk_hal_flash_get_base() + (size_t)i_page * velk_hal_flash_get_page_size();
}

bool dfu_flash_program_page(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len) {
    VELK_LOG_D(TAG, "Programming flash page %u at address 0x%08X with update block of length %u", (unsigned)i_page,
        (unsigned)page_address(i_page), (unsigned)update_block_len);
    if(velk_hal_flash_program_page(i_page, update_block, update_block_len)) return true;
    VELK_LOG_E(TAG, "Flash page %u programming failed", (unsigned)i_page);
    return false;
}

bool dfu_flash_compare_page(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len) {
    VELK_LOG_D(TAG, "Comparing flash page %u at address 0x%08X with update block of length %u", (unsigned)i_page,
        (unsigned)page_address(i_page), (unsigned)update_block_len);
    // A NULL from the flash layer counts as a mismatch and is caught before memcmp could
    // dereference it.
    const uint8_t* flash = velk_hal_flash_get_data(page_address(i_page), update_block_len);
    return flash && memcmp(flash, update_block, update_block_len) == 0;
}

bool dfu_flash_check_address(size_t address) {
    const size_t base = velk_hal_flash_get_base();
    const size_t end = (size_t)velk_hal_flash_get_free_end_address();
    VELK_LOG_D(TAG, "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X", (unsigned)address, (unsigned)base,
        (unsigned)end);
    // The range is half open: the base itself passes, the end address does not.
    return base <= address && address < end;
}

// Holds the query functions rather than their results, so size and count are asked for when used.
// Static storage keeps the pointer in each task valid after dfu_flash_make_task returns.
static const DfuFlashGeometry dfu_flash_geometry = {velk_hal_flash_get_page_size, velk_hal_flash_get_page_number};

DfuUpdateTask dfu_flash_make_task(bool compare, DfuPageTaskProgressCb progress_cb, void* context) {
    // Starts uninitialised, so a field added to DfuUpdateTask has to be assigned here too.
    DfuUpdateTask task;
    task.flash = &dfu_flash_geometry;
    task.task_cb = compare ? dfu_flash_compare_page : dfu_flash_program_page;
    task.progress_cb = progress_cb;
    task.address_cb = dfu_flash_check_address;
    task.context = context;
    task.pages_done = NULL;
    return task;
}
