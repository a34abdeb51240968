// The two flash passes over a DfuSe file's pages: program every page, then compare every page
// with the file. These are the page tasks and the address check of the firmware stage group.
#pragma once

#include <core/base.h>
#include <lib/toolbox/update_lib/dfu_file.h>

#ifdef __cplusplus
extern "C" {
#endif

// Erases and programs one page with the block; always true (hardware errors are fatal).
bool dfu_flash_program_page(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len);
// True when the first `update_block_len` bytes of the page equal the block.
bool dfu_flash_compare_page(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len);
// True for base <= address < the flash's free end address.
bool dfu_flash_check_address(size_t address);

// The walk's task for one pass: programming, or comparing (`compare`), reporting through
// `progress_cb` with `context`.
DfuUpdateTask dfu_flash_make_task(bool compare, DfuPageTaskProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
