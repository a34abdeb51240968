// The engine's file-system driver over the storage service: drive 'C', which is also the drive
// of paths without a letter, so engine paths are plain storage paths ("/ext/...").
#pragma once

#include <lib/lv_engine/lv_fs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LV_FS_STORAGE_LETTER 'C'
#define LV_FS_STORAGE_CACHE_SIZE 5120u

extern lv_fs_drv_t lv_storage_fs_driver;

// Opens the "storage" record (waiting until it exists) and registers the driver with the engine.
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
