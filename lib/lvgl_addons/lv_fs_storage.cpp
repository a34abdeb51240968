/*
 * Connects the engine's file-system callbacks to the storage service. lv_storage_driver_init fills
 * one global driver and keeps the storage record in its user_data, from which the open callbacks
 * allocate a File. That File travels through the engine as the opaque handle of the later calls,
 * until the matching close callback frees it.
 */
#include <lib/lvgl_addons/lv_fs_storage.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/record.h>

lv_fs_drv_t lv_storage_fs_driver;

// Any storage failure becomes the same hardware error, so the engine does not learn the cause.
static inline lv_fs_res_t lv_fs_storage_result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

static void* lv_fs_storage_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc((Storage*)drv->user_data);
    // The engine never creates files: every mode opens an existing one.
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        // The engine gets no handle after a failed open and would not call close, so the File is
        // freed here.
        storage_file_free(file);
        return NULL;
    }
    return file;
}

static lv_fs_res_t lv_fs_storage_close(lv_fs_drv_t* drv, void* file_p) {
    LV_UNUSED(drv);
    File* file = (File*)file_p;
    bool ok = storage_file_close(file);
    // Freed even when closing fails, since the engine gives up the handle either way.
    storage_file_free(file);
    return lv_fs_storage_result(ok);
}

static lv_fs_res_t lv_fs_storage_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr,
                                      uint32_t* br) {
    LV_UNUSED(drv);
    *br = (uint32_t)storage_file_read((File*)file_p, buf, btr);
    // The status is OK whatever the count, so a caller notices a short read by comparing `br` with
    // `btr`, as the image decoder does.
    return LV_FS_RES_OK;
}

static lv_fs_res_t lv_fs_storage_write(lv_fs_drv_t* drv, void* file_p, const void* buf,
                                       uint32_t btw, uint32_t* bw) {
    LV_UNUSED(drv);
    *bw = (uint32_t)storage_file_write((File*)file_p, buf, btw);
    return LV_FS_RES_OK;
}

// From the end, `pos` counts backwards from the file's size and stops at its start.
static lv_fs_res_t lv_fs_storage_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos,
                                      lv_fs_whence_t whence) {
    LV_UNUSED(drv);
    File* file = (File*)file_p;
    uint64_t target = 0;
    switch(whence) {
    case LV_FS_SEEK_SET: target = pos; break;
    case LV_FS_SEEK_CUR: target = storage_file_tell(file) + pos; break;
    case LV_FS_SEEK_END: {
        // With a size of 100, pos 30 gives 70, pos 200 gives 0 and pos 0 gives 100. The last case
        // is how lv_bin_file_size finds a file's length.
        uint64_t size = storage_file_size(file);
        target = pos > size ? 0 : size - pos;
        break;
    }
    default: target = 0; break;
    }
    // The sum is formed in 64 bits and limited here, so a large relative seek does not wrap round
    // to the start of the file.
    if(target > UINT32_MAX) target = UINT32_MAX;
    return lv_fs_storage_result(storage_file_seek(file, (uint32_t)target, true));
}

static lv_fs_res_t lv_fs_storage_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    LV_UNUSED(drv);
    *pos_p = (uint32_t)storage_file_tell((File*)file_p);
    return LV_FS_RES_OK;
}

static void* lv_fs_storage_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc((Storage*)drv->user_data);
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return NULL;
    }
    return dir;
}

// The next entry's name; the end of the directory reads as a failure.
static lv_fs_res_t lv_fs_storage_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn,
                                          uint32_t fn_len) {
    LV_UNUSED(drv);
    // The storage call takes a 16-bit length, so a larger buffer is used only up to 65535 bytes.
    // With a length of 0 no name buffer is passed.
    uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : (uint16_t)fn_len;
    return lv_fs_storage_result(
        storage_dir_read((File*)rddir_p, NULL, length ? fn : NULL, length));
}

static lv_fs_res_t lv_fs_storage_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    LV_UNUSED(drv);
    File* dir = (File*)rddir_p;
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return lv_fs_storage_result(ok);
}

void lv_storage_driver_init(void) {
    lv_fs_drv_t* drv = &lv_storage_fs_driver;
    lv_fs_drv_init(drv);
    drv->letter = LV_FS_STORAGE_LETTER;
    drv->cache_size = LV_FS_STORAGE_CACHE_SIZE;
    drv->ready_cb = NULL;
    drv->open_cb = lv_fs_storage_open;
    drv->close_cb = lv_fs_storage_close;
    drv->read_cb = lv_fs_storage_read;
    drv->write_cb = lv_fs_storage_write;
    drv->seek_cb = lv_fs_storage_seek;
    drv->tell_cb = lv_fs_storage_tell;
    drv->dir_open_cb = lv_fs_storage_dir_open;
    drv->dir_read_cb = lv_fs_storage_dir_read;
    drv->dir_close_cb = lv_fs_storage_dir_close;
    // Has to precede the registration, because both open callbacks take the storage pointer from
    // user_data.
    drv->user_data = velk_record_open(RECORD_STORAGE);
    lv_fs_drv_register(drv);
}
