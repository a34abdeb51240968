/*
 * Gives the engine access to ordinary files on the host through stdio. One static driver record
 * holds the callbacks; opening a file returns its FILE* as the handle, which the engine passes
 * back to the other callbacks. Registration belongs after lv_init, since it adds the record to the
 * engine's list of drivers.
 */
#include "asset_fs.h"

#include <lib/lv_engine/lv_fs.h>

#include <cstdio>

namespace {

lv_fs_drv_t asset_fs_drv;

// Any mode but plain reading becomes "r+b", which neither creates nor truncates, so writing needs
// a file that exists already.
void* asset_fs_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    return std::fopen(path, mode == LV_FS_MODE_RD ? "rb" : "r+b");
}
lv_fs_res_t asset_fs_close(lv_fs_drv_t*, void* f) {
    return std::fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}
lv_fs_res_t asset_fs_read(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = (uint32_t)std::fread(buf, 1, btr, static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}
lv_fs_res_t asset_fs_write(lv_fs_drv_t*, void* f, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = (uint32_t)std::fwrite(buf, 1, btw, static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}
lv_fs_res_t asset_fs_seek(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    FILE* file = static_cast<FILE*>(f);
    int rc;
    if(whence == LV_FS_SEEK_END) {
        std::fseek(file, 0, SEEK_END);
        long size = std::ftell(file);
        // From the end, pos counts backwards and stops at the start: in a 100-byte file 30 gives
        // 70, and 130 gives 0.
        long target = (long)pos > size ? 0 : size - (long)pos;
        rc = std::fseek(file, target, SEEK_SET);
    } else if(whence == LV_FS_SEEK_CUR) {
        rc = std::fseek(file, (long)pos, SEEK_CUR);
    } else {
        rc = std::fseek(file, (long)pos, SEEK_SET);
    }
    return rc == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}
lv_fs_res_t asset_fs_tell(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t)std::ftell(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

} // namespace

void asset_fs_register(void) {
    lv_fs_drv_init(&asset_fs_drv);
    asset_fs_drv.letter = LV_FS_DEFAULT_DRIVE_LETTER;
    asset_fs_drv.cache_size = 512;
    asset_fs_drv.open_cb = asset_fs_open;
    asset_fs_drv.close_cb = asset_fs_close;
    asset_fs_drv.read_cb = asset_fs_read;
    asset_fs_drv.write_cb = asset_fs_write;
    asset_fs_drv.seek_cb = asset_fs_seek;
    asset_fs_drv.tell_cb = asset_fs_tell;
    lv_fs_drv_register(&asset_fs_drv);
}
