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
// Whether a volume is marked dirty (changed) with nothing left unsynced, and marking such volumes
// clean: what the storage thread does a second after the first change, and at shutdown.
bool storage_ext_needs_sync(void);
void storage_ext_sync_volumes(void);
// The volume library's result as a storage error.
FS_Error storage_ext_parse_error(int fresult);
