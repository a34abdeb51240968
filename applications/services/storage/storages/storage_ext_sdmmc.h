// The SD card backend: both storages on the card's two partitions through the volume library,
// and the block driver over the SD/MMC host.
#pragma once

#include <applications/services/storage/storage_i.h>

// Volume object and volume path of one storage ("0:/" or "1:/").
typedef struct {
    void* fs; // FATFS
    char* path;
} SDData;

// Backend state and operation table of `storage`; the first call gets volume "0:/", the second "1:/".
void storage_ext_init(StorageData* storage, size_t logical_unit_number);
// Brings the card up: FSE_OK, else FSE_NOT_READY.
FS_Error storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// New partition table (256 MiB backup, the rest user) and exFAT on both; neither is mounted.
FS_Error storage_ext_mk_partititons(void);
// The volume library's result as a storage error.
FS_Error storage_ext_parse_error(int fresult);
