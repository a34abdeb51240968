// Dispatch of the block-device operations to the driver linked to each physical drive.
#include <lib/fatvol/fatvol_diskio.h>

namespace {

struct FatvolDiskLink {
    const FatvolDiskDriver* driver;
    void* context;
};

FatvolDiskLink fatvol_disk_links[FATVOL_DRIVES];

const FatvolDiskLink* fatvol_disk_get(BYTE pdrv) {
    if(pdrv >= FATVOL_DRIVES || !fatvol_disk_links[pdrv].driver) return nullptr;
    return &fatvol_disk_links[pdrv];
}

} // namespace

bool fatvol_disk_link(BYTE pdrv, const FatvolDiskDriver* driver, void* context) {
    if(pdrv >= FATVOL_DRIVES) return false;
    fatvol_disk_links[pdrv].driver = driver;
    fatvol_disk_links[pdrv].context = context;
    return true;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return STA_NOINIT | STA_NODISK;
    return l->driver->disk_initialize(l->context, pdrv);
}

DSTATUS disk_status(BYTE pdrv) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return STA_NOINIT | STA_NODISK;
    return l->driver->disk_status(l->context, pdrv);
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    return l->driver->disk_read(l->context, pdrv, buff, sector, count);
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    return l->driver->disk_write(l->context, pdrv, buff, sector, count);
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    return l->driver->disk_ioctl(l->context, pdrv, cmd, buff);
}
