// FAT12/16/32 and exFAT volumes over a block device, with the FatFs-style calling interface the
// storage backend is written against. The library allocates nothing: the caller owns every
// volume, file and directory object. Only one thread may call into it at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef uint16_t WCHAR;
typedef char TCHAR; // UTF-8 at the interface
typedef QWORD FSIZE_t;
typedef DWORD LBA_t;

#define FF_VOLUMES 2
#define FF_MAX_SS 512
#define FF_MAX_LFN 255
#define FF_LFN_BUF (FF_MAX_LFN * 3) // UTF-8 bytes of the longest name
#define FF_SFN_BUF 12

// Logical volume to physical drive and partition (1..4 in the MBR; 0: the first file system found,
// either a volume without partition table or the first partition).
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;
extern PARTITION VolToPart[FF_VOLUMES]; // default {{0, 1}, {0, 2}}

// File-system types (FATFS.fs_type)
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

// Open mode bits
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

// Attribute bits
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_LFN 0x0F
#define AM_DIR 0x10
#define AM_ARC 0x20

// Format options
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR, // damaged structure or internal inconsistency
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
} FRESULT;

// One run of the up-case mapping: count characters from first, stride apart, each mapped to
// itself plus delta (modulo 0x10000).
typedef struct {
    WORD first;
    WORD count;
    WORD delta;
    WORD stride;
} FatvolUpcaseRun;

#define FATVOL_UPCASE_RUNS_MAX 512
#define FATVOL_XDIR_MAX_ENTRIES 19

typedef struct {
    BYTE fs_type; // 0: not mounted
    BYTE pdrv;
    BYTE ldrv;
    BYTE n_fats;
    BYTE wflag; // window is dirty
    BYTE fsi_flag; // FAT32 FSInfo needs writing
    BYTE vol_dirty; // exFAT VolumeDirty on the disk: FATVOL_CLEAN, FATVOL_DIRTY or FATVOL_DIRTY_KEPT
    BYTE repair; // mounted dirty: the allocation bitmap is rebuilt before the first allocation
    WORD n_held; // files whose changes are not synced yet
    WORD id; // mount id; objects of an older mount are invalid
    WORD n_rootdir; // FAT12/16 root entries
    WORD csize; // sectors per cluster
    DWORD last_clst; // allocation hint
    DWORD free_clst; // 0xFFFFFFFF: not counted yet
    DWORD n_fatent; // clusters + 2
    DWORD fsize; // sectors per FAT
    LBA_t volbase;
    LBA_t fatbase;
    LBA_t dirbase; // FAT12/16: root sector; FAT32/exFAT: root cluster
    LBA_t database;
    LBA_t bitbase; // exFAT allocation bitmap
    LBA_t fsisect; // FAT32 FSInfo sector (0: none)
    LBA_t volsize; // sectors of the volume
    LBA_t winsect;
    DWORD vol_serial;
    DWORD upcase_count;
    FatvolUpcaseRun upcase[FATVOL_UPCASE_RUNS_MAX];
    WCHAR upcase_ascii[128]; // the table's answers for the first 128 characters (names are mostly ASCII)
    WCHAR lfnbuf[FF_MAX_LFN + 1];
    BYTE dirbuf[FATVOL_XDIR_MAX_ENTRIES * 32];
    BYTE win[FF_MAX_SS];
} FATFS;

// Identity and allocation of a file or directory.
typedef struct {
    FATFS* fs;
    WORD id;
    BYTE attr;
    BYTE stat; // 0: FAT chain; 2: contiguous without chain (exFAT)
    DWORD sclust;
    FSIZE_t objsize;
    FSIZE_t valid; // exFAT valid data length
    DWORD c_scl; // containing directory (exFAT): start cluster, size, chain state
    DWORD c_size;
    BYTE c_stat;
    DWORD c_ofs; // offset of the entry set in it
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag;
    BYTE err; // sticky error of a failed transfer
    BYTE held; // counted in the volume's n_held: changed since the last sync
    FSIZE_t fptr;
    DWORD clust; // cluster of fptr (0 before the first)
    LBA_t sect; // sector in buf
    LBA_t dir_sect; // FAT: sector and offset of the entry
    UINT dir_ofs;
    BYTE buf[FF_MAX_SS];
} FIL;

typedef struct {
    FFOBJID obj;
    DWORD dptr; // byte offset of the current entry
    DWORD clust;
    LBA_t sect;
    DWORD blk_ofs; // offset of the first entry of the current item (0xFFFFFFFF: none)
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[FF_SFN_BUF + 1];
    TCHAR fname[FF_LFN_BUF + 1]; // empty at the end of a directory
} FILINFO;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno); // fno NULL rewinds
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn); // label: 34 bytes
FRESULT f_setlabel(const TCHAR* label);
// au: allocation unit in bytes, 0 for the default of the volume size; work: at least 512 bytes.
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
// szt: four partition sizes in sectors (or percent of the drive when at most 100).
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work);

#define f_rewinddir(dp) f_readdir((dp), 0)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)

// VolumeDirty (exFAT). A change after mount first marks the volume dirty on the disk; a clean
// unmount and fatvol_sync_volume mark it clean again once no file has unsynced changes. A volume
// that mounts dirty may hold lost clusters (allocated, used by nothing: what a power cut between
// allocating and recording leaves): its allocation bitmap is rebuilt from the directory tree
// before its first allocation, and the hook hears how many clusters came back. FAT volumes have
// neither the flag nor the repair.
#define FATVOL_CLEAN 0
#define FATVOL_DIRTY 1 // set by this mount; cleared when the volume is synced
#define FATVOL_DIRTY_KEPT 2 // mounted dirty and not repaired yet, or a write failed: stays dirty

// Writes back what the volume holds and, when no file has unsynced changes, clears VolumeDirty.
FRESULT fatvol_sync_volume(const TCHAR* path);
// True when the volume is marked dirty and fatvol_sync_volume would mark it clean.
bool fatvol_volume_needs_sync(const TCHAR* path);
// Rebuilds the allocation bitmap of a mounted exFAT volume from its directory tree now: clusters
// allocated but used by nothing are freed (*reclaimed counts them), clusters in use are marked.
// FR_DENIED while a file has unsynced changes; FR_INT_ERR for a damaged tree, which is left as it
// was. Every intermediate state a power cut can leave holds at most lost clusters.
FRESULT fatvol_repair(const TCHAR* path, DWORD* reclaimed);
// Told of every repair: the logical volume, its result and the clusters reclaimed.
typedef void (*FatvolRepairHook)(BYTE vol, FRESULT res, DWORD reclaimed);
void fatvol_set_repair_hook(FatvolRepairHook hook);

// Time stamp of new and changed objects, in the FAT date/time format; the default gives
// 2024-01-01 00:00:00 so that images are reproducible.
typedef DWORD (*FatvolTimeSource)(void);
void fatvol_set_time_source(FatvolTimeSource source);

#ifdef __cplusplus
}
#endif
