// The block device under the volumes: five operations per physical drive, registered by the
// caller. Sectors are 512 bytes.
#pragma once

#include <lib/fatvol/fatvol.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;
#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

typedef enum {
    RES_OK = 0,
    RES_ERROR,
    RES_WRPRT,
    RES_NOTRDY,
    RES_PARERR,
} DRESULT;

// disk_ioctl commands
#define CTRL_SYNC 0 // finish pending writes
#define GET_SECTOR_COUNT 1 // LBA_t
#define GET_SECTOR_SIZE 2 // WORD
#define GET_BLOCK_SIZE 3 // DWORD, erase block in sectors

#define FATVOL_DRIVES 4

typedef struct {
    DSTATUS (*disk_initialize)(void* context, BYTE pdrv);
    DSTATUS (*disk_status)(void* context, BYTE pdrv);
    DRESULT (*disk_read)(void* context, BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_write)(void* context, BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(void* context, BYTE pdrv, BYTE cmd, void* buff);
} FatvolDiskDriver;

// Links a driver to a physical drive (NULL unlinks); false for a drive number out of range.
bool fatvol_disk_link(BYTE pdrv, const FatvolDiskDriver* driver, void* context);

// Turns the sector cache of a physical drive on or off (off when linked). The cache keeps the
// most recently used single sectors that were read or written (the file system's directory,
// allocation and table sectors, which it reads again and again through its one-sector window)
// and answers single-sector reads of them without a card access. Writes always reach the drive
// (write-through) and update the cached copies; a failed write, a disk_initialize and a status
// that reports the drive not initialised drop the drive's cached sectors. Only for a drive that
// nothing but this library writes to.
void fatvol_disk_cache(BYTE pdrv, bool on);

// Calls into the linked driver; a drive without driver is not initialised / not ready.
DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

#ifdef __cplusplus
}
#endif
