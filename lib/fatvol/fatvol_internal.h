// Shared internals of the volume library: on-disk layouts, the sector window, cluster chains,
// directory walking and names.
#pragma once

#include <core/byte_order.h>
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_diskio.h>
#include <string.h>

#define FATVOL_SS 512u
#define FATVOL_BAD_SECT 0xFFFFFFFFu
#define FATVOL_MAX_DIR 0x200000u // FAT directory: 65536 entries
#define FATVOL_MAX_DIR_EX 0x10000000u // exFAT directory: 256 MiB
#define FATVOL_MAX_FAT12 0xFF5u
#define FATVOL_MAX_FAT16 0xFFF5u
#define FATVOL_MAX_FAT32 0x0FFFFFF5u
#define FATVOL_MAX_EXFAT 0x7FFFFFFDu

// exFAT boot sector: VolumeFlags (bit 0 ActiveFat, bit 1 VolumeDirty)
#define FATVOL_VOLUME_FLAGS 106
#define FATVOL_VOLUME_DIRTY 0x02

// FIL.flag bits above the open mode
#define FATVOL_FA_MODIFIED 0x40
#define FATVOL_FA_DIRTY 0x80

// FFOBJID.stat bits
#define FATVOL_STAT_CONTIG 0x02 // exFAT: contiguous, no FAT chain
#define FATVOL_STAT_GREW 0x04 // directory grew; its entry needs the new size

// FAT directory entry
#define DIR_Name 0
#define DIR_Attr 11
#define DIR_NTres 12
#define DIR_CrtTime 14
#define DIR_CrtDate 16
#define DIR_LstAccDate 18
#define DIR_FstClusHI 20
#define DIR_ModTime 22
#define DIR_ModDate 24
#define DIR_FstClusLO 26
#define DIR_FileSize 28
#define LDIR_Ord 0
#define LDIR_Attr 11
#define LDIR_Type 12
#define LDIR_Chksum 13
#define LDIR_FstClusLO 26
#define FATVOL_DDEM 0xE5
#define FATVOL_LLEF 0x40
#define FATVOL_NS_BODY 0x08 // NTres: body in lower case
#define FATVOL_NS_EXT 0x10 // NTres: extension in lower case

// exFAT directory entries
#define ET_BITMAP 0x81
#define ET_UPCASE 0x82
#define ET_VLABEL 0x83
#define ET_FILEDIR 0x85
#define ET_STREAM 0xC0
#define ET_FILENAME 0xC1
#define XDIR_NumSec 1
#define XDIR_SetSum 2
#define XDIR_Attr 4
#define XDIR_CrtTime 8
#define XDIR_ModTime 12
#define XDIR_AccTime 16
#define XDIR_CrtTime10 20
#define XDIR_ModTime10 21
#define XDIR_CrtTZ 22
#define XDIR_ModTZ 23
#define XDIR_AccTZ 24
#define XDIR_GenFlags 33 // in the stream entry (offset from the set start)
#define XDIR_NumName 35
#define XDIR_NameHash 36
#define XDIR_ValidFileSize 40
#define XDIR_FstClus 52
#define XDIR_FileSize 56
#define XDIR_NameChars 15

// Tables (fatvol_tables.cpp)
extern const FatvolUpcaseRun fatvol_upcase_builtin[];
extern const DWORD fatvol_upcase_builtin_count;
extern const WCHAR fatvol_cp437_high[128];

// Volume (fatvol_volume.cpp)
DWORD fatvol_time_now(void);
// Every write of a mounted volume goes through here: on exFAT the first one marks the volume
// dirty before it reaches the disk; a failed one keeps the volume dirty.
FRESULT fatvol_disk_write(FATFS* fs, const BYTE* buff, LBA_t sect, UINT count);
// Clears VolumeDirty once nothing is left unsynced (called after everything else was written).
FRESULT fatvol_volume_mark_clean(FATFS* fs);
// Marks the file as holding unsynced changes (counted in the volume until its sync).
void fatvol_file_hold(FIL* fp);
FRESULT fatvol_win_flush(FATFS* fs);
FRESULT fatvol_win_move(FATFS* fs, LBA_t sect);
FRESULT fatvol_fs_sync(FATFS* fs);
// Finds and, if needed, mounts the volume of a path; advances *path past the drive prefix.
FRESULT fatvol_volume_find(const TCHAR** path, FATFS** rfs, bool write);
int fatvol_volume_number(const TCHAR** path);
FATFS* fatvol_volume_registered(int vol);
FRESULT fatvol_object_validate(FFOBJID* obj, FATFS** rfs);
LBA_t fatvol_clust2sect(const FATFS* fs, DWORD clst);
static inline DWORD fatvol_bytes_per_cluster(const FATFS* fs) { return (DWORD)fs->csize * FATVOL_SS; }
FRESULT fatvol_fat_get(FATFS* fs, DWORD clst, DWORD* value);
FRESULT fatvol_fat_put(FATFS* fs, DWORD clst, DWORD value);
bool fatvol_fat_is_eoc(const FATFS* fs, DWORD value);
FRESULT fatvol_bitmap_set(FATFS* fs, DWORD clst, DWORD count, bool used);
FRESULT fatvol_bitmap_get(FATFS* fs, DWORD clst, bool* used);
// Next cluster of an object's chain; *next = 0 at its end. FR_INT_ERR on a damaged chain.
FRESULT fatvol_chain_next(FFOBJID* obj, DWORD clst, DWORD* next);
// Adds one cluster after last (0: starts the chain, setting obj->sclust). FR_DENIED when full.
FRESULT fatvol_chain_stretch(FFOBJID* obj, DWORD last, DWORD* added);
// Frees the chain from clst on; prev (if not 0) becomes the end of the chain. The chain is
// walked completely before anything is written.
FRESULT fatvol_chain_remove(FFOBJID* obj, DWORD clst, DWORD prev);
// Walks a chain from clst to its end without writing; FR_INT_ERR for a loop or broken link.
FRESULT fatvol_chain_check(FFOBJID* obj, DWORD clst);
FRESULT fatvol_count_free(FATFS* fs);
FRESULT fatvol_cluster_zero(FATFS* fs, DWORD clst);

// Repair (fatvol_repair.cpp): rebuilds the bitmap of fs; *reclaimed gets the clusters freed.
FRESULT fatvol_repair_run(FATFS* fs, DWORD* reclaimed);
// The automatic repair of a volume that mounted dirty, run before its first allocation.
FRESULT fatvol_repair_before_alloc(FATFS* fs);

// Names (fatvol_name.cpp)
WCHAR fatvol_upcase(const FATFS* fs, WCHAR c);
WCHAR fatvol_upcase_runs(const FatvolUpcaseRun* runs, DWORD count, WCHAR c);
WORD fatvol_name_hash(const FATFS* fs, const WCHAR* name, UINT len);
BYTE fatvol_oem_from_uni(WCHAR c); // 0: not representable
WCHAR fatvol_uni_from_oem(BYTE c);
UINT fatvol_wlen(const WCHAR* s);
// Decodes one UTF-8 character; returns its length (0: invalid). *cp gets the code point.
UINT fatvol_utf8_decode(const TCHAR* s, DWORD* cp);
// Appends a UTF-16 name as UTF-8 (terminated); false if it does not fit in size bytes.
bool fatvol_utf16_to_utf8(const WCHAR* name, UINT len, TCHAR* out, UINT size);
// Next path segment into fs->lfnbuf; *path advances past it and its separators.
FRESULT fatvol_name_parse(FATFS* fs, const TCHAR** path, bool* last);
// Short name for fs->lfnbuf: 11 bytes, *lossless when the long name is not needed.
void fatvol_sfn_make(FATFS* fs, BYTE sfn[11], bool* lossless, bool* lossy, BYTE* ntres);
void fatvol_sfn_add_tail(BYTE sfn[11], DWORD seq, const WCHAR* lfn);
BYTE fatvol_sfn_sum(const BYTE* sfn);
WORD fatvol_xdir_sum(const BYTE* set, UINT entries);
UINT fatvol_sfn_to_utf8(const BYTE* entry, TCHAR* out, UINT size, bool use_case);

// Directories (fatvol_dir.cpp)
FRESULT fatvol_dir_sdi(DIR* dp, DWORD ofs);
FRESULT fatvol_dir_next(DIR* dp, bool stretch);
static inline BYTE* fatvol_dir_ptr(DIR* dp) { return dp->obj.fs->win + (dp->dptr % FATVOL_SS); }
// Opens the object of the directory entry set loaded in dp (exFAT) / at dp (FAT).
FRESULT fatvol_dir_open_obj(DIR* dp, FFOBJID* obj);
// Root directory object.
FRESULT fatvol_dir_open_root(FATFS* fs, FFOBJID* obj);
// Reads the next item: exFAT set into fs->dirbuf, FAT long name into fs->lfnbuf (empty if none).
// FR_NO_FILE at the end. blk_ofs is its first entry, dptr its last (FAT) / first (exFAT).
FRESULT fatvol_dir_read(DIR* dp, bool volume_label);
// Looks up fs->lfnbuf; FR_NO_FILE if absent. With need > 0 also finds room for that many
// entries: *free_ofs (0xFFFFFFFF when the directory must grow).
FRESULT fatvol_dir_find(DIR* dp, UINT need, DWORD* free_ofs);
// Follows a path; dp is left on the last segment (found or, with FR_NO_FILE, its parent).
// *is_root is set for a path naming the root.
FRESULT fatvol_dir_follow(DIR* dp, const TCHAR* path, bool* is_root);
// Creates the entries of fs->lfnbuf in dp's directory; dp ends on the new item.
// The room found by the failed fatvol_dir_find is in dp->blk_ofs.
FRESULT fatvol_dir_register(DIR* dp, BYTE attr, DWORD sclust, FSIZE_t size, bool contiguous);
UINT fatvol_dir_entries_needed(FATFS* fs);
FRESULT fatvol_dir_remove(DIR* dp);
void fatvol_dir_fileinfo(DIR* dp, FILINFO* fno);
// exFAT entry set at the object's containing directory: load into fs->dirbuf and store back
// (the first two entries; they share one sector for sets this library creates).
FRESULT fatvol_xdir_load_obj(FFOBJID* obj, DIR* dp);
FRESULT fatvol_xdir_store_head(DIR* dp);
// Writes a grown exFAT directory's new size into its entry in the parent.
FRESULT fatvol_xdir_update_size(FFOBJID* dirobj);
