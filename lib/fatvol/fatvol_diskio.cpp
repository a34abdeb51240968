// Dispatch of the block-device operations to the driver linked to each physical drive, with an
// optional write-through cache of single sectors.
#include <lib/fatvol/fatvol_diskio.h>

#include <string.h>

namespace {

struct FatvolDiskLink {
    const FatvolDiskDriver* driver;
    void* context;
    bool cached;
};

FatvolDiskLink fatvol_disk_links[FATVOL_DRIVES];

const FatvolDiskLink* fatvol_disk_get(BYTE pdrv) {
    if(pdrv >= FATVOL_DRIVES || !fatvol_disk_links[pdrv].driver) return nullptr;
    return &fatvol_disk_links[pdrv];
}

// The sector cache, shared by all drives: a few entries with least-recently-used replacement.
constexpr UINT kCacheEntries = 16;

struct FatvolCacheEntry {
    LBA_t sector;
    DWORD used; // the use counter's value at the last use; 0: the entry is free
    BYTE pdrv;
    alignas(4) BYTE data[FF_MAX_SS];
};

FatvolCacheEntry fatvol_cache[kCacheEntries];
DWORD fatvol_cache_clock;

FatvolCacheEntry* fatvol_cache_find(BYTE pdrv, LBA_t sector) {
    for(FatvolCacheEntry& e : fatvol_cache)
        if(e.used && e.pdrv == pdrv && e.sector == sector) return &e;
    return nullptr;
}

void fatvol_cache_touch(FatvolCacheEntry* e) {
    if(++fatvol_cache_clock == 0) { // the counter wrapped: restart every entry's age
        for(FatvolCacheEntry& o : fatvol_cache)
            if(o.used) o.used = 1;
        fatvol_cache_clock = 2;
    }
    e->used = fatvol_cache_clock;
}

void fatvol_cache_store(BYTE pdrv, LBA_t sector, const BYTE* data) {
    FatvolCacheEntry* e = fatvol_cache_find(pdrv, sector);
    if(!e) {
        e = &fatvol_cache[0];
        for(FatvolCacheEntry& o : fatvol_cache) {
            if(!o.used) {
                e = &o;
                break;
            }
            if(o.used < e->used) e = &o;
        }
        e->pdrv = pdrv;
        e->sector = sector;
    }
    memcpy(e->data, data, FF_MAX_SS);
    fatvol_cache_touch(e);
}

void fatvol_cache_drop(BYTE pdrv) {
    for(FatvolCacheEntry& e : fatvol_cache)
        if(e.pdrv == pdrv) e.used = 0;
}

} // namespace

void fatvol_disk_cache(BYTE pdrv, bool on) {
    if(pdrv >= FATVOL_DRIVES) return;
    fatvol_cache_drop(pdrv);
    fatvol_disk_links[pdrv].cached = on;
}

bool fatvol_disk_link(BYTE pdrv, const FatvolDiskDriver* driver, void* context) {
    if(pdrv >= FATVOL_DRIVES) return false;
    fatvol_cache_drop(pdrv);
    fatvol_disk_links[pdrv].driver = driver;
    fatvol_disk_links[pdrv].context = context;
    fatvol_disk_links[pdrv].cached = false;
    return true;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return STA_NOINIT | STA_NODISK;
    fatvol_cache_drop(pdrv); // the medium may have changed
    return l->driver->disk_initialize(l->context, pdrv);
}

DSTATUS disk_status(BYTE pdrv) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return STA_NOINIT | STA_NODISK;
    DSTATUS st = l->driver->disk_status(l->context, pdrv);
    if((st & STA_NOINIT) && l->cached) fatvol_cache_drop(pdrv);
    return st;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    if(!l->cached || count != 1) return l->driver->disk_read(l->context, pdrv, buff, sector, count);
    if(FatvolCacheEntry* e = fatvol_cache_find(pdrv, sector)) {
        memcpy(buff, e->data, FF_MAX_SS);
        fatvol_cache_touch(e);
        return RES_OK;
    }
    DRESULT res = l->driver->disk_read(l->context, pdrv, buff, sector, 1);
    if(res == RES_OK) fatvol_cache_store(pdrv, sector, buff);
    return res;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    DRESULT res = l->driver->disk_write(l->context, pdrv, buff, sector, count);
    if(!l->cached) return res;
    // A written single sector is kept; cached copies of the sectors of a longer write take the new
    // data. After a failure the card's content is unknown and the copies go.
    if(res == RES_OK && count == 1) {
        fatvol_cache_store(pdrv, sector, buff);
        return res;
    }
    for(FatvolCacheEntry& e : fatvol_cache) {
        if(!e.used || e.pdrv != pdrv || e.sector < sector || e.sector - sector >= count) continue;
        if(res == RES_OK)
            memcpy(e.data, buff + (size_t)(e.sector - sector) * FF_MAX_SS, FF_MAX_SS);
        else
            e.used = 0;
    }
    return res;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const FatvolDiskLink* l = fatvol_disk_get(pdrv);
    if(!l) return RES_NOTRDY;
    return l->driver->disk_ioctl(l->context, pdrv, cmd, buff);
}
