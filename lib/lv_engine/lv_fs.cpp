/*
 * Maps paths to registered drivers by drive letter and forwards file and directory operations to
 * the driver's callbacks, adding a read cache for read-only files. Opening picks the driver and
 * stores it with the driver's own handle in the caller's record; later calls work from that record
 * and do not look up the letter again. A record whose driver is NULL counts as not open, which is
 * how failed opens and closed files are refused. With a cache, the position lives in the cache and
 * the driver is repositioned before each read from it.
 */
#include <lib/lv_engine/lv_fs.h>

#include <lib/lv_engine/lv_mem.h>
#include <string.h>

// Holds borrowed pointers: registering copies nothing, and resetting forgets the drivers without
// freeing them. An empty slot is NULL.
static lv_fs_drv_t* lv_fs_drivers[LV_FS_MAX_DRIVERS];

void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    // Looking for the same letter before a free slot keeps one entry per letter, so lookup by
    // letter has a single answer.
    for(size_t i = 0; i < LV_FS_MAX_DRIVERS; i++) {
        if(lv_fs_drivers[i] && lv_fs_drivers[i]->letter == drv->letter) {
            lv_fs_drivers[i] = drv;
            return;
        }
    }
    for(size_t i = 0; i < LV_FS_MAX_DRIVERS; i++) {
        if(!lv_fs_drivers[i]) {
            lv_fs_drivers[i] = drv;
            return;
        }
    }
    LV_UNUSED(0);
}

void lv_fs_drivers_reset(void) { memset(lv_fs_drivers, 0, sizeof(lv_fs_drivers)); }

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for(size_t i = 0; i < LV_FS_MAX_DRIVERS; i++) {
        if(lv_fs_drivers[i] && lv_fs_drivers[i]->letter == letter) return lv_fs_drivers[i];
    }
    return NULL;
}

// Splits "X:rest" into the drive letter and the path the driver sees.
static char lv_fs_split(const char* path, const char** rest) {
    // "S:/a.txt" gives 'S' and "/a.txt", while "a.txt" and "s:/a.txt" go whole to the default
    // drive, since only capital letters count. An empty path stops at the first test, before the
    // second character is read.
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return path[0];
    }
    *rest = path;
    return LV_FS_DEFAULT_DRIVE_LETTER;
}

bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if(!drv) return false;
    // A driver without a ready callback counts as ready.
    return drv->ready_cb ? drv->ready_cb(drv) : true;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    // Cleared before any check, so a failed open leaves a record that the other calls reject with
    // LV_FS_RES_INV_PARAM.
    file_p->file_d = NULL;
    file_p->drv = NULL;
    file_p->cache = NULL;
    if(!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    char letter = lv_fs_split(path, &rest);
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if(!drv) return LV_FS_RES_NOT_EX;
    if(drv->ready_cb && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if(!drv->open_cb) return LV_FS_RES_NOT_IMP;
    void* file_d = drv->open_cb(drv, rest, mode);
    if(!file_d) return LV_FS_RES_UNKNOWN;
    file_p->file_d = file_d;
    file_p->drv = drv;
    // Only files opened for reading alone get a cache, because writes go straight to the driver
    // and would not update the cached bytes. The buffer itself waits for the first read that needs
    // it.
    if(drv->cache_size && (mode & LV_FS_MODE_RD) && !(mode & LV_FS_MODE_WR)) {
        file_p->cache = (lv_fs_file_cache_t*)lv_malloc(sizeof(lv_fs_file_cache_t));
        file_p->cache->buffer = NULL;
    }
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if(!file_p->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d) :
                                              LV_FS_RES_NOT_IMP;
    if(file_p->cache) {
        lv_free(file_p->cache->buffer);
        lv_free(file_p->cache);
    }
    // The record is cleared even when the driver reports an error, so a close cannot be retried on
    // it.
    file_p->file_d = NULL;
    file_p->drv = NULL;
    file_p->cache = NULL;
    return res;
}

// Each pass copies what the cached window holds at the current position, or else refills the
// window or reads directly. With a cache size of 512 and position 100, reading 50 bytes loads 100
// to 612, then the next pass copies 50 and leaves the position at 150. A request larger than the
// window's remainder is served in several passes.
static lv_fs_res_t lv_fs_read_cached(lv_fs_file_t* file_p, uint8_t* buf, uint32_t btr,
                                     uint32_t* br) {
    lv_fs_drv_t* drv = file_p->drv;
    lv_fs_file_cache_t* cache = file_p->cache;
    uint32_t done = 0;
    while(done < btr) {
        uint32_t pos = cache->file_position;
        if(cache->buffer && pos >= cache->start && pos < cache->end) {
            uint32_t n = LV_MIN(cache->end - pos, btr - done);
            memcpy(buf + done, cache->buffer + (pos - cache->start), n);
            done += n;
            cache->file_position += n;
            continue;
        }
        // The driver's own position may differ from the cached one, because seeks and cache hits
        // move only the latter.
        lv_fs_res_t res = drv->seek_cb(drv, file_p->file_d, pos, LV_FS_SEEK_SET);
        if(res != LV_FS_RES_OK) {
            *br = done;
            return res;
        }
        uint32_t got = 0;
        if(btr - done >= drv->cache_size) {
            // Large reads bypass the cache.
            res = drv->read_cb(drv, file_p->file_d, buf + done, btr - done, &got);
            done += got;
            // The window is left as it was; its bounds still describe the bytes in the buffer.
            cache->file_position += got;
            *br = done;
            return res;
        }
        if(!cache->buffer) cache->buffer = (uint8_t*)lv_malloc(drv->cache_size);
        res = drv->read_cb(drv, file_p->file_d, cache->buffer, drv->cache_size, &got);
        cache->start = pos;
        cache->end = pos + got;
        // Reading nothing without an error means the end of the file: the result is still OK, and
        // the caller sees a short count. Without this exit the loop would never finish.
        if(res != LV_FS_RES_OK || got == 0) {
            *br = done;
            return res;
        }
    }
    *br = done;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy;
    if(!br) br = &dummy;
    *br = 0;
    if(!file_p->drv) return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->read_cb) return LV_FS_RES_NOT_IMP;
    if(file_p->cache && file_p->drv->seek_cb)
        return lv_fs_read_cached(file_p, (uint8_t*)buf, btr, br);
    return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    uint32_t dummy;
    if(!bw) bw = &dummy;
    *bw = 0;
    if(!file_p->drv) return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->write_cb) return LV_FS_RES_NOT_IMP;
    return file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if(!file_p->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_drv_t* drv = file_p->drv;
    if(!drv->seek_cb) return LV_FS_RES_NOT_IMP;
    if(!file_p->cache) return drv->seek_cb(drv, file_p->file_d, pos, whence);
    switch(whence) {
    // No driver call is needed here; the next read that misses the window seeks to this position.
    case LV_FS_SEEK_SET: file_p->cache->file_position = pos; return LV_FS_RES_OK;
    // The offset is unsigned, so a step back relies on wraparound: adding 0xFFFFFFF6 moves 10
    // bytes back.
    case LV_FS_SEEK_CUR: file_p->cache->file_position += pos; return LV_FS_RES_OK;
    // Only the driver knows where the file ends, so it seeks and then reports the absolute
    // position for the cache to adopt.
    default: {
        lv_fs_res_t res = drv->seek_cb(drv, file_p->file_d, pos, whence);
        if(res != LV_FS_RES_OK) return res;
        uint32_t p = 0;
        if(!drv->tell_cb) return LV_FS_RES_NOT_IMP;
        res = drv->tell_cb(drv, file_p->file_d, &p);
        file_p->cache->file_position = p;
        return res;
    }
    }
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    *pos = 0;
    if(!file_p->drv) return LV_FS_RES_INV_PARAM;
    if(file_p->cache) {
        *pos = file_p->cache->file_position;
        return LV_FS_RES_OK;
    }
    if(!file_p->drv->tell_cb) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
    rddir_p->dir_d = NULL;
    rddir_p->drv = NULL;
    if(!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    char letter = lv_fs_split(path, &rest);
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if(!drv) return LV_FS_RES_NOT_EX;
    if(!drv->dir_open_cb) return LV_FS_RES_NOT_IMP;
    void* d = drv->dir_open_cb(drv, rest);
    if(!d) return LV_FS_RES_UNKNOWN;
    rddir_p->dir_d = d;
    rddir_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
    // Leaves an empty name when the call fails before reaching the driver.
    if(fn_len) fn[0] = '\0';
    if(!rddir_p->drv) return LV_FS_RES_INV_PARAM;
    if(!rddir_p->drv->dir_read_cb) return LV_FS_RES_NOT_IMP;
    return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
    if(!rddir_p->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = rddir_p->drv->dir_close_cb ?
                          rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d) :
                          LV_FS_RES_NOT_IMP;
    rddir_p->dir_d = NULL;
    rddir_p->drv = NULL;
    return res;
}

const char* lv_fs_get_ext(const char* path) {
    size_t n = strlen(path);
    for(size_t i = n; i > 0; i--) {
        char c = path[i - 1];
        if(c == '.') return path + i;
        // A separator ends the search, so "a.d/file" has no extension. The result points into the
        // path itself and lives only as long as it does.
        if(c == '/' || c == '\\' || c == ':') break;
    }
    return "";
}
