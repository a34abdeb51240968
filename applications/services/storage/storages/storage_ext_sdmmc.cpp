// The SD card backend over the FAT/exFAT volume library: one operation table for both volumes
// ("0:/" on partition 1 for /bkp, "1:/" on partition 2 for /ext) and the block driver of drive 0.
#include <applications/services/storage/storages/storage_ext_sdmmc.h>
#include <applications/services/storage/storages/storage_sd_layout.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <hal/velk_hal_sdmmc.h>
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_diskio.h>

#include <stdio.h>
#include <string.h>

// Turns the storage service's file, directory and volume calls into calls of the FAT library, and
// the library's sector requests into card transfers. Calls come in through the operation table,
// where the file and directory methods find their library object through the File handle; the
// library then comes back down through the block driver. Library results are translated into
// service errors on the way out, and open files also keep the raw code. The volumes share one
// driver link and a count of linked volumes. A volume has to be initialised before it is mounted,
// and mounted before its files are used.
#define TAG "StorageExt"

// Limit in milliseconds for one whole block transfer; it does not grow with the number of blocks
// requested.
#define SD_TIMEOUT_MS 10000
// Size of the scratch buffer for partitioning and formatting. f_fdisk is not told the size, so the
// buffer must never be smaller than one sector.
#define SD_WORK_SIZE 512

// ---- Block driver -------------------------------------------------------------------------------

static DSTATUS sd_disk_status(void* context, BYTE pdrv) {
    (void)context;
    (void)pdrv;
    // Asked anew each time, so a card pulled out after boot is noticed at the next status check.
    return velk_hal_sd_alive() ? 0 : STA_NOINIT;
}

// Nothing to start (the card was brought up at boot); a card that is gone stays not ready, so
// that the volume reports FR_NOT_READY instead of trying to read it.
static DSTATUS sd_disk_initialize(void* context, BYTE pdrv) {
    return sd_disk_status(context, pdrv);
}

// The sector number counts from the start of the card, not of a partition: the library has already
// added the partition's offset. Any failure becomes RES_ERROR, which the library reports as
// FR_DISK_ERR and storage_ext_parse_error turns into FSE_INTERNAL.
static DRESULT sd_disk_read(void* context, BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    (void)context;
    (void)pdrv;
    return velk_hal_sdmmc_read_blocks(buff, sector, count, SD_TIMEOUT_MS) == VelkHalSdErrorNone ? RES_OK : RES_ERROR;
}

static DRESULT sd_disk_write(void* context, BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    (void)context;
    (void)pdrv;
    return velk_hal_sdmmc_write_blocks(buff, sector, count, SD_TIMEOUT_MS) == VelkHalSdErrorNone ? RES_OK : RES_ERROR;
}

static DRESULT sd_disk_ioctl(void* context, BYTE pdrv, BYTE cmd, void* buff) {
    // This check comes before the switch, so even CTRL_SYNC, which does no work of its own here,
    // fails with RES_NOTRDY when the card is gone.
    if(sd_disk_status(context, pdrv) & STA_NOINIT) return RES_NOTRDY;
    VelkHalSdInfo info;
    // The command decides the width of what buff points to: LBA_t for the sector count, WORD for
    // the sector size, DWORD for the block size. Writing a wider type than the library passed
    // would overwrite its neighbouring data.
    switch(cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        if(velk_hal_sdmmc_get_card_info(&info) != VelkHalSdErrorNone) return RES_NOTRDY;
        *(LBA_t*)buff = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        if(velk_hal_sdmmc_get_card_info(&info) != VelkHalSdErrorNone) return RES_NOTRDY;
        *(WORD*)buff = (WORD)info.logical_block_size;
        return RES_OK;
    case GET_BLOCK_SIZE:
        if(velk_hal_sdmmc_get_card_info(&info) != VelkHalSdErrorNone) return RES_NOTRDY;
        *(DWORD*)buff = info.logical_block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

// The initialisers are positional, so their order must follow the members of FatvolDiskDriver.
static const FatvolDiskDriver sd_disk_driver = {
    sd_disk_initialize, sd_disk_status, sd_disk_read, sd_disk_write, sd_disk_ioctl,
};

typedef struct {
    size_t logical_unit_number;
} SDLink;

static SDLink sd_links[FF_VOLUMES];
// Number of volumes linked so far, and at the same time the drive digit the next one receives. The
// sync functions rely on volumes 0 to sd_link_count - 1 being the linked ones.
static uint8_t sd_link_count = 0;

// A volume that mounted dirty gets its lost clusters back before its first allocation.
static void sd_repair_report(BYTE vol, FRESULT res, DWORD reclaimed) {
    if(res == FR_OK)
        VELK_LOG_W(TAG, "Volume %u:/ was not unmounted cleanly: %lu lost clusters reclaimed", (unsigned)vol,
                   (unsigned long)reclaimed);
    else
        VELK_LOG_E(TAG, "Volume %u:/ was not unmounted cleanly, lost clusters not reclaimed: %d", (unsigned)vol,
                   (int)res);
}

// Links the block driver to drive 0 and gives the next volume path.
static void fatfs_init(char* path, size_t logical_unit_number) {
    // Checked before anything is written, as the count is also the index into sd_links.
    velk_check(sd_link_count < FF_VOLUMES);
    // Both volumes sit on the same drive, so the driver, the cache setting and the hook are set up
    // by the first call only.
    if(sd_link_count == 0) {
        velk_check(fatvol_disk_link(0, &sd_disk_driver, NULL));
        // Only this backend writes the card: the volume library may keep the sectors it reads
        // again and again, which spares the card most of its reads.
        fatvol_disk_cache(0, true);
        fatvol_set_repair_hook(sd_repair_report);
    }
    sd_links[sd_link_count].logical_unit_number = logical_unit_number;
    // The digit comes from the order of the calls, not from logical_unit_number: the first call
    // yields "0:/" and the second "1:/". Swapping the calls would swap the partitions. With its
    // closing zero the path fills exactly four bytes, which the caller must provide.
    path[0] = (char)('0' + sd_link_count);
    path[1] = ':';
    path[2] = '/';
    path[3] = 0;
    sd_link_count++;
}

// ---- Results ------------------------------------------------------------------------------------

FS_Error storage_ext_parse_error(int fresult) {
    // Several library codes share one service error, so the exact cause can't be recovered from
    // it. A volume without a file system reads as FSE_NOT_EXIST, just like a missing file, and
    // codes not listed, such as FR_DISK_ERR, end as FSE_INTERNAL.
    switch((FRESULT)fresult) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

// Stores the raw library code beside the translated one, so that the detail lost in translation
// stays with the handle. The return value is true only for FR_OK.
static bool sd_set_result(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

static SDData* sd_data(void* ctx) {
    return (SDData*)((StorageData*)ctx)->data;
}

static void sd_fill_info(FileInfo* fileinfo, const FILINFO* fno) {
    // Callers may pass NULL when they don't want the details.
    if(!fileinfo) return;
    fileinfo->flags = (fno->fattrib & AM_DIR) ? FILE_INFO_FLAG_DIR : 0;
    fileinfo->size = fno->fsize;
}

// ---- Files --------------------------------------------------------------------------------------

static BYTE sd_open_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // Zero in the open bits is FA_OPEN_EXISTING: read and write access without any open flag gives
    // FA_READ | FA_WRITE, and the library then opens only a file that already exists.
    BYTE mode = 0;
    if(access_mode & FSAM_READ) mode |= FA_READ;
    if(access_mode & FSAM_WRITE) mode |= FA_WRITE;
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return mode;
}

static bool sd_file_open(void* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    StorageData* storage = (StorageData*)ctx;
    FIL* fil = (FIL*)velk_malloc(sizeof(FIL));
    // The FIL is attached before f_open runs and stays attached if the open fails. Nothing is
    // freed here, so a failed open also needs sd_file_close to release the memory.
    storage_set_storage_file_data(file, fil, storage);
    return sd_set_result(file, f_open(fil, path, sd_open_mode(access_mode, open_mode)));
}

static bool sd_file_close(void* ctx, File* file) {
    StorageData* storage = (StorageData*)ctx;
    FIL* fil = (FIL*)storage_get_storage_file_data(file, storage);
    // A handle without a FIL gives FR_INVALID_OBJECT, seen by the caller as FSE_INVALID_PARAMETER.
    // The result is taken before the FIL is freed, because f_close still works on it.
    bool ok = sd_set_result(file, fil ? f_close(fil) : FR_INVALID_OBJECT);
    velk_free(fil);
    // The FIL is gone even when f_close reported an error, so the pointer is cleared in each case
    // and a failed close can't be retried on the same object.
    storage_set_storage_file_data(file, NULL, storage);
    return ok;
}

static FIL* sd_file(void* ctx, File* file) {
    return (FIL*)storage_get_storage_file_data(file, (StorageData*)ctx);
}

static uint32_t sd_file_read(void* ctx, File* file, void* buff, uint32_t bytes_to_read) {
    // Starts at zero so that a call failing before any transfer returns 0. At the end of the file
    // the count is short while the error stays FSE_OK.
    UINT done = 0;
    sd_set_result(file, f_read(sd_file(ctx, file), buff, bytes_to_read, &done));
    return done;
}

static uint32_t sd_file_write(void* ctx, File* file, const void* buff, uint32_t bytes_to_write) {
    UINT done = 0;
    // A full volume is not an error to f_write: it returns FR_OK with a short count. Callers must
    // compare the count with bytes_to_write as well as look at the error.
    sd_set_result(file, f_write(sd_file(ctx, file), buff, bytes_to_write, &done));
    return done;
}

static bool sd_file_seek(void* ctx, File* file, uint32_t offset, bool from_start) {
    FIL* fil = sd_file(ctx, file);
    // The offset is unsigned, so a relative seek only moves forward: at position 100 an offset of
    // 20 gives 120. Going back takes an absolute seek.
    FSIZE_t target = from_start ? (FSIZE_t)offset : f_tell(fil) + (FSIZE_t)offset;
    return sd_set_result(file, f_lseek(fil, target));
}

static uint64_t sd_file_tell(void* ctx, File* file) {
    // Reading the position gives no library result, so the error is simply reset; the value comes
    // from the FIL, which must therefore be attached.
    file->error_id = FSE_OK;
    return f_tell(sd_file(ctx, file));
}

static bool sd_file_truncate(void* ctx, File* file) {
    // The file is cut at its current position, so a caller wanting a certain length has to seek
    // there first.
    return sd_set_result(file, f_truncate(sd_file(ctx, file)));
}

static uint64_t sd_file_size(void* ctx, File* file) {
    file->error_id = FSE_OK;
    return f_size(sd_file(ctx, file));
}

static bool sd_file_sync(void* ctx, File* file) {
    // Writes the file's cached data and its directory entry to the card while keeping the file
    // open.
    return sd_set_result(file, f_sync(sd_file(ctx, file)));
}

static bool sd_file_eof(void* ctx, File* file) {
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return f_eof(sd_file(ctx, file));
}

// ---- Directories --------------------------------------------------------------------------------

static bool sd_dir_open(void* ctx, File* file, const char* path) {
    StorageData* storage = (StorageData*)ctx;
    DIR* dir = (DIR*)velk_malloc(sizeof(DIR));
    // As with files, the DIR is attached before the open and is released by sd_dir_close, even
    // after a failed open.
    storage_set_storage_file_data(file, dir, storage);
    return sd_set_result(file, f_opendir(dir, path));
}

static bool sd_dir_close(void* ctx, File* file) {
    StorageData* storage = (StorageData*)ctx;
    DIR* dir = (DIR*)storage_get_storage_file_data(file, storage);
    // Same order as for files: take the result, free the object, then clear the pointer whatever
    // the result was.
    bool ok = sd_set_result(file, dir ? f_closedir(dir) : FR_INVALID_OBJECT);
    velk_free(dir);
    storage_set_storage_file_data(file, NULL, storage);
    return ok;
}

static bool sd_dir_read(void* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    DIR* dir = (DIR*)storage_get_storage_file_data(file, (StorageData*)ctx);
    FILINFO* fno = (FILINFO*)velk_malloc(sizeof(FILINFO));
    sd_set_result(file, f_readdir(dir, fno));
    sd_fill_info(fileinfo, fno);
    // A name longer than the buffer is cut to name_length - 1 characters plus the closing zero,
    // without an error.
    if(name && name_length) snprintf(name, name_length, "%s", fno->fname);
    // The library marks the end of a directory by success with an empty name. That becomes
    // FSE_NOT_EXIST here, so a reading loop stops on false; internal_error_id stays FR_OK, which
    // tells the end apart from a real failure.
    if(file->error_id == FSE_OK && fno->fname[0] == 0) file->error_id = FSE_NOT_EXIST;
    velk_free(fno);
    return file->error_id == FSE_OK;
}

static bool sd_dir_rewind(void* ctx, File* file) {
    DIR* dir = (DIR*)storage_get_storage_file_data(file, (StorageData*)ctx);
    // A NULL info pointer makes f_readdir go back to the first entry instead of reading one.
    return sd_set_result(file, f_readdir(dir, NULL));
}

// ---- Common -------------------------------------------------------------------------------------

static FS_Error sd_common_stat(void* ctx, const char* path, FileInfo* fileinfo) {
    FILINFO* fno = (FILINFO*)velk_malloc(sizeof(FILINFO));
    FRESULT result = f_stat(path, fno);
    // On failure the caller's fileinfo is left as it was.
    if(result == FR_OK) sd_fill_info(fileinfo, fno);
    velk_free(fno);
    return storage_ext_parse_error(result);
}

static FS_Error sd_common_remove(void* ctx, const char* path) {
    // A directory that still has entries is refused by the library with FR_DENIED, so the caller
    // gets FSE_DENIED.
    return storage_ext_parse_error(f_unlink(path));
}

static FS_Error sd_common_mkdir(void* ctx, const char* path) {
    return storage_ext_parse_error(f_mkdir(path));
}

static FS_Error sd_common_fs_info(void* ctx, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    SDData* sd = sd_data(ctx);
    DWORD free_clusters = 0;
    FATFS* fs = NULL;
    // The figures are for the whole volume in ctx; fs_path plays no part in them.
    FRESULT result = f_getfree(sd->path, &free_clusters, &fs);
    if(result == FR_OK) {
        // Widened to 64 bits before multiplying, since volumes of 4 GB and more would overflow 32
        // bits.
        uint64_t cluster_bytes = (uint64_t)fs->csize * SD_LAYOUT_SECTOR_SIZE;
        // The FAT's first two entries stand for no cluster, hence the 2. With n_fatent 1002, 8
        // sectors per cluster and 512-byte sectors, the total is 1000 * 4096 = 4096000 bytes.
        if(total_space) *total_space = (uint64_t)(fs->n_fatent - 2) * cluster_bytes;
        if(free_space) *free_space = (uint64_t)free_clusters * cluster_bytes;
    }
    return storage_ext_parse_error(result);
}

static char sd_ascii_lower(char c) {
    // Only A to Z are folded; bytes outside ASCII pass unchanged and so must match exactly.
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// The next name element of a path as the volume reads it: separators are '/' and '\\', repeated
// ones count once, and trailing spaces and dots are not part of a name. Returns the element's
// start and sets its length; NULL at the end of the path.
static const char* sd_path_element(const char** path, size_t* length) {
    const char* p = *path;
    for(;;) {
        while(*p == '/' || *p == '\\') p++;
        if(!*p) {
            *path = p;
            return NULL;
        }
        const char* start = p;
        while(*p && *p != '/' && *p != '\\') p++;
        size_t n = (size_t)(p - start);
        while(n && (start[n - 1] == ' ' || start[n - 1] == '.')) n--;
        // An element of dots alone names nothing the volume opens; it never makes two paths differ.
        if(n == 0) continue;
        *path = p;
        *length = n;
        // The element points into the caller's path and has no closing zero, so it is valid only
        // with its length. In "1:/Apps. /x" the second element has six characters, is trimmed to
        // "Apps" with length 4, and *path already stands at the next separator.
        return start;
    }
}

// Two paths name the same object when their elements match without regard to letter case.
static bool sd_common_equivalent_path(const char* path1, const char* path2) {
    for(;;) {
        size_t n1 = 0, n2 = 0;
        const char* e1 = sd_path_element(&path1, &n1);
        const char* e2 = sd_path_element(&path2, &n2);
        // Equal only if both paths end in the same round. "1:/a//B" and "1:/A/b/" match, while
        // "1:/a" and "1:/a/b" differ in the third round, where just one has an element left. It
        // also keeps a NULL element out of the comparison below.
        if(!e1 || !e2) return !e1 && !e2;
        if(n1 != n2) return false;
        for(size_t i = 0; i < n1; i++) {
            if(sd_ascii_lower(e1[i]) != sd_ascii_lower(e2[i])) return false;
        }
    }
}

// ---- Volumes ------------------------------------------------------------------------------------

FS_Error storage_ext_mount(StorageData* storage) {
    SDData* sd = (SDData*)storage->data;
    // The 1 mounts at once, so a missing card or file system shows here and not at the first file
    // access. The library keeps the pointer to sd->fs, which must stay allocated while the volume
    // is mounted. After a failure the status keeps its earlier value.
    FRESULT result = f_mount((FATFS*)sd->fs, sd->path, 1);
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* sd = (SDData*)storage->data;
    // A NULL object unregisters the volume. sd->fs itself is not freed, so storage_ext_mount can
    // use it again.
    FRESULT result = f_mount(NULL, sd->path, 0);
    if(result == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

bool storage_ext_needs_sync(void) {
    char path[3] = {'0', ':', 0};
    for(uint8_t i = 0; i < sd_link_count; i++) {
        path[0] = (char)('0' + i);
        // One volume with something to write is enough, so the search stops there; with no volume
        // linked the answer is false.
        if(fatvol_volume_needs_sync(path)) return true;
    }
    return false;
}

void storage_ext_sync_volumes(void) {
    char path[3] = {'0', ':', 0};
    for(uint8_t i = 0; i < sd_link_count; i++) {
        path[0] = (char)('0' + i);
        if(!fatvol_volume_needs_sync(path)) continue;
        FRESULT result = fatvol_sync_volume(path);
        // A failure is only logged and the loop goes on, so trouble on one volume doesn't keep the
        // other from being written.
        if(result != FR_OK) VELK_LOG_E(TAG, "Volume %s sync failed: %d", path, (int)result);
    }
}

static FS_Error sd_storage_mount(void* ctx) {
    return storage_ext_mount((StorageData*)ctx);
}

static FS_Error sd_storage_unmount(void* ctx) {
    return storage_ext_unmount((StorageData*)ctx);
}

static FS_Error sd_storage_format(void* ctx) {
    StorageData* storage = (StorageData*)ctx;
    SDData* sd = sd_data(ctx);
    void* work = velk_malloc(SD_WORK_SIZE);
    // FM_ANY leaves the choice of FAT type to the library, unlike storage_ext_mk_partititons,
    // which asks for the layout's fixed type.
    FRESULT result = f_mkfs(sd->path, FM_ANY, 0, work, SD_WORK_SIZE);
    velk_free(work);
    // The status is moved ahead one stage at a time, so after a failure it shows how far the
    // format came: NotAccessible if f_mkfs failed, NoFS if the label failed, NotMounted if the
    // mount failed.
    storage->status = StorageStatusNotAccessible;
    if(result == FR_OK) {
        storage->status = StorageStatusNoFS;
        char label[16];
        // f_setlabel picks the volume by the drive prefix in the label. The prefix takes two of
        // the 16 bytes and the closing zero one, leaving 13 for the label text.
        snprintf(label, sizeof(label), "%c:%s", sd->path[0], SD_LAYOUT_LABEL);
        result = f_setlabel(label);
    }
    if(result == FR_OK) {
        storage->status = StorageStatusNotMounted;
        result = f_mount((FATFS*)sd->fs, sd->path, 1);
    }
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

static FS_Error sd_storage_info(void* ctx, SDInfo* info) {
    SDData* sd = sd_data(ctx);
    // Cleared first, so that whatever can't be read below stays zero instead of holding old data.
    memset(info, 0, sizeof(SDInfo));
    FRESULT result = f_getlabel(sd->path, info->label, NULL);
    if(result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        result = f_getfree(sd->path, &free_clusters, &fs);
        if(result == FR_OK) {
            switch(fs->fs_type) {
            case FS_FAT12: info->fs_type = FST_FAT12; break;
            case FS_FAT16: info->fs_type = FST_FAT16; break;
            case FS_FAT32: info->fs_type = FST_FAT32; break;
            case FS_EXFAT: info->fs_type = FST_EXFAT; break;
            default: info->fs_type = FST_UNKNOWN; break;
            }
            uint64_t total_sectors = (uint64_t)(fs->n_fatent - 2) * fs->csize;
            uint64_t free_sectors = (uint64_t)free_clusters * fs->csize;
            // Dividing first rounds down to whole steps of 512 KB: 10000 sectors give 10000 / 1024
            // = 9, and 9 * 512 = 4608 KB. The cluster size below is in sectors, not bytes.
            info->kb_total = (uint32_t)(total_sectors / 1024 * 512);
            info->kb_free = (uint32_t)(free_sectors / 1024 * 512);
            info->cluster_size = fs->csize;
            info->sector_size = SD_LAYOUT_SECTOR_SIZE;
        }
    }
    VelkHalSdInfo card;
    // The card's identity is read even when the volume could not be, so an unformatted card still
    // shows its maker and serial number. A failure here only leaves these fields zero; the
    // returned error speaks for the volume alone.
    if(velk_hal_sdmmc_get_card_info(&card) == VelkHalSdErrorNone) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

static const char* sd_storage_prefix(void* ctx) {
    return sd_data(ctx)->path;
}

// One constant table serves both volumes, so its functions must tell them apart by ctx or by the
// drive prefix in the path. The entries are positional and must follow the order of the members in
// FS_Api.
static const FS_Api sd_api = {
    {sd_file_open, sd_file_close, sd_file_read, sd_file_write, sd_file_seek, sd_file_tell, sd_file_truncate,
     sd_file_size, sd_file_sync, sd_file_eof},
    {sd_dir_open, sd_dir_close, sd_dir_read, sd_dir_rewind},
    {sd_common_stat, sd_common_remove, sd_common_mkdir, sd_common_fs_info, sd_common_equivalent_path},
    {sd_storage_mount, sd_storage_unmount, sd_storage_format, sd_storage_info, sd_storage_prefix},
};

void storage_ext_init(StorageData* storage, size_t logical_unit_number) {
    SDData* sd = (SDData*)velk_malloc(sizeof(SDData));
    sd->fs = velk_malloc(sizeof(FATFS));
    // Four bytes hold the drive digit, colon, slash and closing zero that fatfs_init writes.
    sd->path = (char*)velk_malloc(4);
    storage->data = sd;
    storage->fs_api = &sd_api;
    // The volume's drive digit is settled here by call order. Mounting is left to
    // storage_ext_mount.
    fatfs_init(sd->path, logical_unit_number);
}

FS_Error storage_ext_init_bsp(void) {
    return velk_hal_sdmmc_init_card() == VelkHalSdErrorNone ? FSE_OK : FSE_NOT_READY;
}

FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors = 0;
    // The request goes through the library to sd_disk_ioctl, so storage_ext_init must have linked
    // the driver before.
    DRESULT dresult = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if(dresult != RES_OK) {
        VELK_LOG_E(TAG, "disk_ioctl failed: %d", (int)dresult);
        return FSE_INTERNAL;
    }
    DWORD table[4];
    if(!sd_layout_partition_table(sectors, table)) {
        // The backup partition alone would not fit: the second partition's size would wrap.
        VELK_LOG_E(TAG, "f_fdisk failed: %d", (int)FR_INVALID_PARAMETER);
        return storage_ext_parse_error(FR_INVALID_PARAMETER);
    }
    void* work = velk_malloc(SD_WORK_SIZE);
    // This replaces the card's partition table and has to come before the formatting, because each
    // volume is created inside its own partition.
    FRESULT result = f_fdisk(0, table, work);
    velk_free(work);
    if(result != FR_OK) {
        VELK_LOG_E(TAG, "f_fdisk failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    for(size_t i = 0; i < SD_LAYOUT_VOLUMES; i++) {
        work = velk_malloc(SD_WORK_SIZE);
        // The first failure ends the loop, so a card may be left partitioned with only the earlier
        // volumes formatted. Success means formatted, not mounted: no status is changed here.
        result = f_mkfs(sd_layout_root(i), SD_LAYOUT_FS_TYPE, 0, work, SD_WORK_SIZE);
        velk_free(work);
        if(result != FR_OK) {
            VELK_LOG_E(TAG, "f_mkfs \"%s\" failed: %d", sd_layout_root(i), (int)result);
            return storage_ext_parse_error(result);
        }
    }
    return FSE_OK;
}
