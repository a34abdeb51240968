// Volumes: registration and mounting, the sector window, the FAT and the exFAT allocation bitmap,
// and cluster chains.
#include <lib/fatvol/fatvol_internal.h>

// Turns a path's volume number into a mounted FATFS and gives the rest of the library sector, FAT,
// bitmap and cluster chain access to it. fatvol_volume_find mounts a registered volume on first
// use or after the drive has lost its initialised state. FAT and bitmap access then shares one
// cached sector, fs->win, so any fatvol_win_move can invalidate a pointer into it, and changes
// made there must set wflag to reach the disk. On exFAT, fatvol_disk_write sets the on-disk dirty
// flag before the first change, and a sync followed by fatvol_volume_mark_clean takes it back.
PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

namespace {

FATFS* fatvol_volumes[FF_VOLUMES];
// Raised on each successful mount and copied to fs->id. fatvol_object_validate compares it with
// the id in an object, so files opened before a remount are refused.
WORD fatvol_mount_id;

// Packs a FAT timestamp: years since 1980 from bit 25, month from bit 21, day from bit 16. The
// result is 1 January 2024, 00:00:00.
DWORD fatvol_time_default(void) {
    return ((DWORD)(2024 - 1980) << 25) | (1u << 21) | (1u << 16);
}
FatvolTimeSource fatvol_time_source = fatvol_time_default;

enum FatvolBootKind {
    FatvolBootKindFat,
    FatvolBootKindExfat,
    FatvolBootKindOther, // signed sector that is no volume (a partition table)
    FatvolBootKindNone,
    FatvolBootKindDiskError,
};

bool fatvol_is_pow2(DWORD v) { return v && !(v & (v - 1)); }

// Loads a sector into the window and classifies it. On success the sector stays in fs->win, and
// the callers rely on that to read the boot fields or the partition table from there.
FatvolBootKind fatvol_boot_check(FATFS* fs, LBA_t sect) {
    // Drops whatever the window held, without writing it back: it may belong to a volume that is
    // no longer there. The invalid sector number forces a real read.
    fs->wflag = 0;
    fs->winsect = FATVOL_BAD_SECT;
    if(fatvol_win_move(fs, sect) != FR_OK) return FatvolBootKindDiskError;
    const BYTE* b = fs->win;
    if(le_get16(b + 510) != 0xAA55) return FatvolBootKindNone;
    // exFAT is tested first, by its name field. The FAT test after it has to rely on plausible
    // field values: a jump opcode, the sector size, a power-of-two cluster, reserved sectors, one
    // or two FATs, and nonzero volume and FAT sizes.
    if(!memcmp(b + 3, "EXFAT   ", 8)) return FatvolBootKindExfat;
    if((b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8) && le_get16(b + 11) == FATVOL_SS &&
       fatvol_is_pow2(b[13]) && le_get16(b + 14) != 0 && (b[16] == 1 || b[16] == 2) &&
       (le_get16(b + 19) >= 128 || le_get32(b + 32) >= 0x10000) &&
       (le_get16(b + 22) != 0 || le_get32(b + 36) != 0))
        return FatvolBootKindFat;
    return FatvolBootKindOther;
}

// Rotates the sum right by one bit and adds the next byte, so a sum of 1 and a byte of 0 give
// 0x80000000. In the first sector, bytes 106, 107 (volume flags) and 112 (percent in use) are left
// out, because they change while the volume is in use.
DWORD fatvol_boot_sum_add(DWORD sum, const BYTE* p, UINT n, bool first) {
    for(UINT i = 0; i < n; i++) {
        if(first && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
    }
    return sum;
}

// Reads the up-case table of an exFAT volume into runs and checks its checksum.
FRESULT fatvol_upcase_load(FATFS* fs, DWORD clst, QWORD size, DWORD checksum) {
    // The upper limit is 65536 two-byte entries, one for each 16-bit character.
    if(size == 0 || size > 0x20000 || (size & 1)) return FR_NO_FILESYSTEM;
    FFOBJID obj = {};
    obj.fs = fs;
    obj.sclust = clst;
    obj.objsize = size;
    DWORD sum = 0;
    DWORD ch = 0; // next character to map
    // Kept outside the sector loop, since a marker can be the last value of one sector and its
    // count the first of the next.
    bool skip = false; // the previous value was the identity-run marker
    fs->upcase_count = 0;
    QWORD done = 0;
    DWORD steps = 0;
    while(done < size) {
        // The step count ends the walk if the chain loops.
        if(clst < 2 || clst >= fs->n_fatent || ++steps > fs->n_fatent) return FR_NO_FILESYSTEM;
        LBA_t sect = fatvol_clust2sect(fs, clst);
        for(UINT s = 0; s < fs->csize && done < size; s++) {
            if(fatvol_win_move(fs, sect + s) != FR_OK) return FR_DISK_ERR;
            UINT n = (size - done) < FATVOL_SS ? (UINT)(size - done) : FATVOL_SS;
            for(UINT i = 0; i + 1 < n + 1 && i < n; i += 2) {
                WORD v = le_get16(fs->win + i);
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + fs->win[i];
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + fs->win[i + 1];
                if(skip) {
                    // The value after a 0xFFFF marker is the number of characters that map to
                    // themselves, so the position moves on without storing anything.
                    ch += v;
                    skip = false;
                    continue;
                }
                if(v == 0xFFFF) {
                    skip = true;
                    continue;
                }
                if(ch < 0x10000 && v != ch) {
                    // The difference is kept modulo 65536. For a to z it is 0x41 - 0x61 = 0xFFE0,
                    // so the 26 letters fit in one run with first 0x61 and stride 1.
                    WORD delta = (WORD)(v - ch);
                    FatvolUpcaseRun* r = fs->upcase_count ? &fs->upcase[fs->upcase_count - 1] : nullptr;
                    if(r && r->delta == delta && ch == (DWORD)r->first + (DWORD)r->stride * r->count) {
                        r->count++;
                    } else if(r && r->delta == delta && r->count == 1 && ch == (DWORD)r->first + 2) {
                        r->stride = 2;
                        r->count = 2;
                    } else {
                        if(fs->upcase_count >= FATVOL_UPCASE_RUNS_MAX) return FR_NO_FILESYSTEM;
                        fs->upcase[fs->upcase_count++] = {(WORD)ch, 1, delta, 1};
                    }
                }
                ch++;
            }
            done += n;
        }
        DWORD next = 0;
        // obj.stat is zero here, so the next cluster comes from the FAT and not from a contiguous
        // run. A next of 0 is the end of the chain, which is an error only while table bytes are
        // still due.
        FRESULT res = fatvol_chain_next(&obj, clst, &next);
        if(res != FR_OK) return FR_NO_FILESYSTEM;
        if(done < size && next == 0) return FR_NO_FILESYSTEM;
        clst = next;
    }
    // The sum covers the table as stored, markers and counts included. The ASCII shortcut is
    // filled only once it matches.
    if(sum != checksum) return FR_NO_FILESYSTEM;
    for(WCHAR c = 0; c < 128; c++) fs->upcase_ascii[c] = fatvol_upcase_runs(fs->upcase, fs->upcase_count, c);
    return FR_OK;
}

// Expects the boot sector in fs->win, and checks the layout before any field of fs is set. Any
// failure after fs_type has been set clears it again, so a half-mounted volume is not taken for a
// usable one.
FRESULT fatvol_mount_exfat(FATFS* fs, LBA_t bsect, LBA_t psize) {
    const BYTE* b = fs->win;
    // Bytes 11 to 63 are where a FAT volume keeps its parameters; exFAT requires them to be zero.
    for(UINT i = 11; i < 64; i++)
        if(b[i]) return FR_NO_FILESYSTEM;
    // The shift of 9 means 512-byte sectors. The FAT count can only be 1 or 2.
    if(b[105] != 1 || b[108] != 9 || b[109] > 16 || b[110] < 1 || b[110] > 2) return FR_NO_FILESYSTEM;
    QWORD vlen = le_get64(b + 72);
    DWORD fatoff = le_get32(b + 80), fatlen = le_get32(b + 84);
    DWORD heap = le_get32(b + 88), nclst = le_get32(b + 92), root = le_get32(b + 96);
    DWORD csize = 1u << b[109];
    // The second test keeps every sector number of the volume within 32 bits. It is written as a
    // subtraction so that it cannot wrap itself.
    if(vlen > psize || vlen > 0xFFFFFFFFu - bsect) return FR_NO_FILESYSTEM;
    if(nclst == 0 || nclst > FATVOL_MAX_EXFAT) return FR_NO_FILESYSTEM;
    // The first 24 sectors hold the main and backup boot regions, 12 each. A FAT sector has 128
    // entries, and two entries come before cluster 2: 1000 clusters need 1002 entries, so 8
    // sectors.
    if(fatoff < 24 || fatlen == 0 || (QWORD)fatlen * FATVOL_SS / 4 < (QWORD)nclst + 2) return FR_NO_FILESYSTEM;
    if((QWORD)fatoff + (QWORD)fatlen * b[110] > heap) return FR_NO_FILESYSTEM;
    if((QWORD)heap + (QWORD)nclst * csize > vlen) return FR_NO_FILESYSTEM;
    if(root < 2 || root >= nclst + 2) return FR_NO_FILESYSTEM;
    // The remaining boot fields are copied out now because b points into the window, which the
    // checksum loop refills.
    BYTE nfats = b[110];
    bool active2 = (b[106] & 1) && nfats == 2;
    bool dirty = b[106] & FATVOL_VOLUME_DIRTY;
    DWORD serial = le_get32(b + 100);

    // Boot region checksum
    DWORD sum = 0;
    for(UINT s = 0; s < 11; s++) {
        if(fatvol_win_move(fs, bsect + s) != FR_OK) return FR_DISK_ERR;
        sum = fatvol_boot_sum_add(sum, fs->win, FATVOL_SS, s == 0);
    }
    if(fatvol_win_move(fs, bsect + 11) != FR_OK) return FR_DISK_ERR;
    // The twelfth sector repeats the checksum of the eleven before it in each 32-bit word, and
    // every copy has to match.
    for(UINT i = 0; i < FATVOL_SS; i += 4)
        if(le_get32(fs->win + i) != sum) return FR_NO_FILESYSTEM;

    fs->n_fats = nfats;
    fs->csize = (WORD)csize;
    fs->n_fatent = nclst + 2;
    fs->fsize = fatlen;
    fs->volbase = bsect;
    fs->volsize = (LBA_t)vlen;
    // With two FATs, bit 0 of the volume flags selects the second. From here on, FAT access uses
    // the selected one only; fatvol_win_flush does not mirror on exFAT.
    fs->fatbase = bsect + fatoff + (active2 ? fatlen : 0);
    fs->database = bsect + heap;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    fs->vol_serial = serial;
    fs->fsisect = 0;
    fs->fs_type = FS_EXFAT; // needed by the directory walk below; cleared on failure

    // The root directory names the allocation bitmap and the up-case table.
    DIR dj = {};
    FRESULT res = fatvol_dir_open_root(fs, &dj.obj);
    DWORD bm_clst = 0, up_clst = 0, up_sum = 0;
    QWORD bm_size = 0, up_size = 0;
    if(res == FR_OK) res = fatvol_dir_sdi(&dj, 0);
    while(res == FR_OK) {
        res = fatvol_win_move(fs, dj.sect);
        if(res != FR_OK) break;
        const BYTE* e = fatvol_dir_ptr(&dj);
        if(e[0] == 0) break;
        // An entry with bit 0 of its flag byte set describes the second bitmap and is passed over.
        // The first match is kept.
        if(e[0] == ET_BITMAP && !(e[1] & 1) && !bm_clst) {
            bm_clst = le_get32(e + 20);
            bm_size = le_get64(e + 24);
        } else if(e[0] == ET_UPCASE && !up_clst) {
            up_sum = le_get32(e + 4);
            up_clst = le_get32(e + 20);
            up_size = le_get64(e + 24);
        }
        res = fatvol_dir_next(&dj, false);
    }
    // Running off the end of the directory is the normal end of the search. A broken chain, in
    // contrast, means the volume cannot be mounted.
    if(res == FR_NO_FILE) res = FR_OK;
    if(res == FR_INT_ERR) res = FR_NO_FILESYSTEM;
    // Also catches entries that were not found, as their cluster is still 0. The bitmap needs one
    // bit per cluster, rounded up to bytes: 1001 clusters take 126 bytes.
    if(res == FR_OK && (bm_clst < 2 || bm_clst >= fs->n_fatent || bm_size < (nclst + 7) / 8 ||
                        up_clst < 2 || up_clst >= fs->n_fatent))
        res = FR_NO_FILESYSTEM;
    // The bitmap is used as one run of sectors: its chain must be contiguous.
    if(res == FR_OK) {
        DWORD ncl = (DWORD)((bm_size + fatvol_bytes_per_cluster(fs) - 1) / fatvol_bytes_per_cluster(fs));
        if((QWORD)bm_clst + ncl > fs->n_fatent) res = FR_NO_FILESYSTEM;
        // Each FAT entry but the last must name the next cluster. The bitmap functions can then
        // add a sector offset to bitbase without following a chain.
        for(DWORD k = 0; res == FR_OK && k + 1 < ncl; k++) {
            DWORD v = 0;
            res = fatvol_fat_get(fs, bm_clst + k, &v);
            if(res == FR_OK && v != bm_clst + k + 1) res = FR_NO_FILESYSTEM;
        }
        if(res == FR_INT_ERR) res = FR_NO_FILESYSTEM;
        fs->bitbase = fatvol_clust2sect(fs, bm_clst);
    }
    if(res == FR_OK) res = fatvol_upcase_load(fs, up_clst, up_size, up_sum);
    if(res != FR_OK) {
        fs->fs_type = 0;
        return res;
    }
    // A dirty volume stays marked dirty until its bitmap has been rebuilt.
    fs->vol_dirty = dirty ? FATVOL_DIRTY_KEPT : FATVOL_CLEAN;
    // The rebuild is put off until fatvol_chain_stretch first needs a cluster, so a volume that is
    // only read does not pay for it.
    fs->repair = dirty;
    return FR_OK;
}

// Expects the boot sector in fs->win and does not move the window. fs_type is set last, so a
// rejected volume stays unmounted provided the caller cleared it before, as fatvol_volume_find
// does.
FRESULT fatvol_mount_fat(FATFS* fs, LBA_t bsect, LBA_t psize) {
    const BYTE* b = fs->win;
    DWORD csize = b[13];
    DWORD rsvd = le_get16(b + 14);
    BYTE nfats = b[16];
    DWORD nrootdir = le_get16(b + 17);
    DWORD tsect = le_get16(b + 19);
    if(!tsect) tsect = le_get32(b + 32);
    DWORD fasize = le_get16(b + 22);
    if(!fasize) fasize = le_get32(b + 36);
    // Root directory entries take 32 bytes, 16 to a sector, and the fixed root must fill whole
    // sectors.
    if(nrootdir % (FATVOL_SS / 32)) return FR_NO_FILESYSTEM;
    QWORD sysect = (QWORD)rsvd + (QWORD)fasize * nfats + nrootdir / (FATVOL_SS / 32);
    if(tsect > psize || tsect > 0xFFFFFFFFu - bsect || sysect >= tsect) return FR_NO_FILESYSTEM;
    DWORD nclst = (DWORD)((tsect - sysect) / csize);
    if(nclst == 0 || nclst > FATVOL_MAX_FAT32) return FR_NO_FILESYSTEM;
    // The cluster count alone decides the FAT type, as the FAT format defines it. The tests run
    // from large to small, so the last one that holds wins.
    BYTE fmt = FS_FAT32;
    if(nclst <= FATVOL_MAX_FAT16) fmt = FS_FAT16;
    if(nclst <= FATVOL_MAX_FAT12) fmt = FS_FAT12;
    DWORD n_fatent = nclst + 2;
    QWORD need;
    if(fmt == FS_FAT32) {
        if(le_get16(b + 42) != 0 || nrootdir != 0 || le_get16(b + 22) != 0) return FR_NO_FILESYSTEM;
        // On FAT32 dirbase is a cluster number; on FAT12 and FAT16 it is the first sector of the
        // fixed root directory.
        fs->dirbase = le_get32(b + 44);
        if(fs->dirbase < 2 || fs->dirbase >= n_fatent) return FR_NO_FILESYSTEM;
        need = (QWORD)n_fatent * 4;
        DWORD fsi = le_get16(b + 48);
        // An FSInfo sector outside the reserved area is ignored. With fsisect 0, fatvol_fs_sync
        // skips it.
        fs->fsisect = (fsi && fsi < rsvd) ? bsect + fsi : 0;
    } else {
        if(nrootdir == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = bsect + rsvd + fasize * nfats;
        // A FAT12 entry takes one and a half bytes, rounded up: 101 entries need (303 + 1) / 2 =
        // 152 bytes.
        need = fmt == FS_FAT16 ? (QWORD)n_fatent * 2 : ((QWORD)n_fatent * 3 + 1) / 2;
        fs->fsisect = 0;
    }
    if((need + FATVOL_SS - 1) / FATVOL_SS > fasize) return FR_NO_FILESYSTEM;
    fs->n_fats = nfats;
    fs->csize = (WORD)csize;
    fs->n_fatent = n_fatent;
    fs->fsize = fasize;
    fs->n_rootdir = (WORD)nrootdir;
    fs->volbase = bsect;
    fs->volsize = tsect;
    fs->fatbase = bsect + rsvd;
    fs->database = bsect + (DWORD)sysect;
    fs->bitbase = 0;
    fs->vol_serial = le_get32(b + (fmt == FS_FAT32 ? 67 : 39));
    fs->upcase_count = 0;
    fs->vol_dirty = FATVOL_CLEAN;
    fs->repair = 0;
    fs->fs_type = fmt;
    return FR_OK;
}

// Finds the boot sector for the volume's VolToPart entry and hands it to the matching mount
// function. Partition 0 means automatic: sector 0 is used if it is a volume itself, otherwise the
// first usable partition. Partitions 1 to 4 name one table slot.
FRESULT fatvol_mount(FATFS* fs, int vol) {
    BYTE part = VolToPart[vol].pt;
    // Without a size from the driver, the limits taken from the boot sector are checked against
    // the 32-bit maximum only.
    LBA_t disk_size = 0xFFFFFFFFu;
    LBA_t n = 0;
    if(disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &n) == RES_OK && n) disk_size = n;
    LBA_t bsect = 0, psize = disk_size;
    FatvolBootKind kind = fatvol_boot_check(fs, 0);
    if(kind == FatvolBootKindDiskError) return FR_DISK_ERR;
    if(part > 0 || kind == FatvolBootKindOther) {
        if(kind == FatvolBootKindNone) return FR_NO_FILESYSTEM;
        if(part > 4) return FR_NO_FILESYSTEM;
        // Copied because fatvol_boot_check overwrites the window with each candidate's boot
        // sector.
        BYTE table[64];
        memcpy(table, fs->win + 446, sizeof(table));
        kind = FatvolBootKindNone;
        // Partition 2 gives i = 1 only; partition 0 tries slots 0 to 3 and stops at the first FAT
        // or exFAT volume.
        for(UINT i = part ? part - 1 : 0; i < (part ? part : 4u); i++) {
            const BYTE* e = table + i * 16;
            LBA_t start = le_get32(e + 8), size = le_get32(e + 12);
            if(e[4] == 0 || start == 0 || size == 0 || start >= disk_size) continue;
            bsect = start;
            psize = size;
            if(psize > disk_size - start) psize = disk_size - start;
            kind = fatvol_boot_check(fs, bsect);
            if(kind == FatvolBootKindDiskError) return FR_DISK_ERR;
            if(kind == FatvolBootKindFat || kind == FatvolBootKindExfat) break;
        }
    }
    FRESULT res;
    if(kind == FatvolBootKindExfat)
        res = fatvol_mount_exfat(fs, bsect, psize);
    else if(kind == FatvolBootKindFat)
        res = fatvol_mount_fat(fs, bsect, psize);
    else
        return FR_NO_FILESYSTEM;
    if(res != FR_OK) return res;
    // All ones means that the free count is not known; fatvol_count_free works it out on demand. A
    // last_clst of 1 makes the first search start at cluster 2.
    fs->free_clst = 0xFFFFFFFFu;
    fs->last_clst = 1;
    fs->fsi_flag = 0;
    fs->n_held = 0;
    fs->id = ++fatvol_mount_id;
    return FR_OK;
}

// The boot sector while its volume flags change: the window may hold a change that must not reach
// the disk before the flag does.
BYTE fatvol_boot_buf[FATVOL_SS] __attribute__((aligned(4)));

// Changes the dirty bit on disk directly, past the window and past fatvol_disk_write, which calls
// this function itself.
FRESULT fatvol_volume_flag_write(FATFS* fs, bool dirty) {
    if(disk_read(fs->pdrv, fatvol_boot_buf, fs->volbase, 1) != RES_OK) return FR_DISK_ERR;
    BYTE flags = fatvol_boot_buf[FATVOL_VOLUME_FLAGS];
    flags = dirty ? (BYTE)(flags | FATVOL_VOLUME_DIRTY) : (BYTE)(flags & ~FATVOL_VOLUME_DIRTY);
    // The volume flags are outside the boot checksum: one sector write changes them.
    fatvol_boot_buf[FATVOL_VOLUME_FLAGS] = flags;
    // The sync makes the drive commit the flag before the caller's next write. If either step
    // fails, the state on disk is unknown, and FATVOL_DIRTY_KEPT stops fatvol_volume_mark_clean
    // from clearing the flag later.
    if(disk_write(fs->pdrv, fatvol_boot_buf, fs->volbase, 1) != RES_OK ||
       disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) {
        fs->vol_dirty = FATVOL_DIRTY_KEPT;
        return FR_DISK_ERR;
    }
    // A boot sector cached in the window must get the same flag, or a later flush would put the
    // old one back.
    if(fs->winsect == fs->volbase) fs->win[FATVOL_VOLUME_FLAGS] = flags;
    fs->vol_dirty = dirty ? FATVOL_DIRTY : FATVOL_CLEAN;
    return FR_OK;
}

} // namespace

// Raises the dirty flag ahead of the first write to a clean exFAT volume, so an interruption after
// that point is seen at the next mount. Library writes to a volume should come through here for
// that reason.
FRESULT fatvol_disk_write(FATFS* fs, const BYTE* buff, LBA_t sect, UINT count) {
    if(fs->fs_type == FS_EXFAT && fs->vol_dirty == FATVOL_CLEAN) {
        FRESULT res = fatvol_volume_flag_write(fs, true);
        if(res != FR_OK) return res;
    }
    if(disk_write(fs->pdrv, buff, sect, count) != RES_OK) {
        // A failed write may leave the structures inconsistent, so the flag has to survive the
        // next sync and unmount.
        if(fs->vol_dirty == FATVOL_DIRTY) fs->vol_dirty = FATVOL_DIRTY_KEPT;
        return FR_DISK_ERR;
    }
    return FR_OK;
}

// Clears the flag only if this mount raised it and nothing has failed since. Call it after a
// successful fatvol_fs_sync, as it does not flush the window itself.
FRESULT fatvol_volume_mark_clean(FATFS* fs) {
    if(fs->fs_type != FS_EXFAT || fs->vol_dirty != FATVOL_DIRTY || fs->n_held) return FR_OK;
    return fatvol_volume_flag_write(fs, false);
}

FRESULT fatvol_sync_volume(const TCHAR* path) {
    const TCHAR* p = path ? path : "";
    FATFS* fs;
    FRESULT res = fatvol_volume_find(&p, &fs, false);
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    if(res == FR_OK) res = fatvol_volume_mark_clean(fs);
    return res;
}

// Tests the same conditions as fatvol_volume_mark_clean, without touching the drive or mounting
// anything. An invalid or unregistered volume gives false.
bool fatvol_volume_needs_sync(const TCHAR* path) {
    const TCHAR* p = path ? path : "";
    int vol = fatvol_volume_number(&p);
    FATFS* fs = fatvol_volume_registered(vol);
    return fs && fs->fs_type == FS_EXFAT && fs->vol_dirty == FATVOL_DIRTY && !fs->n_held;
}

void fatvol_set_time_source(FatvolTimeSource source) {
    fatvol_time_source = source ? source : fatvol_time_default;
}

DWORD fatvol_time_now(void) { return fatvol_time_source(); }

FRESULT fatvol_win_flush(FATFS* fs) {
    if(!fs->wflag) return FR_OK;
    FRESULT res = fatvol_disk_write(fs, fs->win, fs->winsect, 1);
    if(res != FR_OK) return res;
    fs->wflag = 0;
    // The second FAT of FAT12/16/32 mirrors the first.
    if(fs->fs_type != FS_EXFAT && fs->n_fats == 2 && fs->winsect >= fs->fatbase &&
       fs->winsect - fs->fatbase < fs->fsize) {
        res = fatvol_disk_write(fs, fs->win, fs->winsect + fs->fsize, 1);
        if(res != FR_OK) return res;
    }
    return FR_OK;
}

// Makes sect the cached sector, writing back a changed one first. If that write fails, the window
// keeps its old sector and its change. Pointers into fs->win refer to other data after a move.
FRESULT fatvol_win_move(FATFS* fs, LBA_t sect) {
    if(sect == fs->winsect) return FR_OK;
    FRESULT res = fatvol_win_flush(fs);
    if(res != FR_OK) return res;
    if(disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        // A failed read may have overwritten part of the buffer, so no sector number may claim its
        // contents.
        fs->winsect = FATVOL_BAD_SECT;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

FRESULT fatvol_fs_sync(FATFS* fs) {
    FRESULT res = fatvol_win_flush(fs);
    if(res != FR_OK) return res;
    if(fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsisect) {
        // The window has just been flushed, so its buffer can be reused to build the FSInfo sector
        // from scratch. A free count of all ones is stored as it is and means unknown there too.
        memset(fs->win, 0, FATVOL_SS);
        le_put32(fs->win + 0, 0x41615252);
        le_put32(fs->win + 484, 0x61417272);
        le_put32(fs->win + 488, fs->free_clst);
        le_put32(fs->win + 492, fs->last_clst);
        le_put32(fs->win + 508, 0xAA550000u);
        fs->winsect = fs->fsisect;
        fs->wflag = 1;
        res = fatvol_win_flush(fs);
        if(res != FR_OK) return res;
        fs->fsi_flag = 0;
    }
    if(disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

// Returns the volume number, or -1 for a bad prefix or a null path, and moves *path past a valid
// prefix. "1:/a" gives 1 and "/a", if that volume is configured; "10:/a" gives -1. In "/a:b" the
// scan stops at the slash, so the colon is no prefix and the result is 0.
int fatvol_volume_number(const TCHAR** path) {
    const TCHAR* p = *path;
    if(!p) return -1;
    const TCHAR* c = p;
    while(*c && *c != ':' && *c != '/' && *c != '\\') c++;
    if(*c != ':') return 0; // no drive prefix: the first volume
    if(c - p != 1 || p[0] < '0' || p[0] >= '0' + FF_VOLUMES) return -1;
    *path = c + 1;
    return p[0] - '0';
}

FATFS* fatvol_volume_registered(int vol) {
    return vol >= 0 && vol < FF_VOLUMES ? fatvol_volumes[vol] : nullptr;
}

// Ensures that the volume is mounted before returning FR_OK. *rfs is already set when a later step
// fails, so callers must go by the result.
FRESULT fatvol_volume_find(const TCHAR** path, FATFS** rfs, bool write) {
    *rfs = nullptr;
    int vol = fatvol_volume_number(path);
    if(vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = fatvol_volumes[vol];
    if(!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    if(fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if(!(st & STA_NOINIT)) {
            if(write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    // Reached on first use, or when the drive reports that it needs initialising, for example
    // after a card change. The old mount is dropped, and a new one gets a new id.
    fs->fs_type = 0;
    fs->pdrv = VolToPart[vol].pd;
    fs->ldrv = (BYTE)vol;
    DSTATUS st = disk_initialize(fs->pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    WORD ss = 0;
    if(disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FATVOL_SS) return FR_DISK_ERR;
    return fatvol_mount(fs, vol);
}

FRESULT fatvol_object_validate(FFOBJID* obj, FATFS** rfs) {
    *rfs = nullptr;
    if(!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
    if(disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    *rfs = obj->fs;
    return FR_OK;
}

// Registers fs for a volume, or removes the registration if fs is null. The mount itself waits for
// the first access unless opt is 1. The caller owns the FATFS and must keep it alive while it is
// registered.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path ? path : "";
    int vol = fatvol_volume_number(&p);
    if(vol < 0) return FR_INVALID_DRIVE;
    FATFS* cur = fatvol_volumes[vol];
    if(cur) {
        // Whatever is still in the window reaches the disk before the volume goes.
        // A clean unmount clears VolumeDirty.
        if(cur->fs_type && !(disk_status(cur->pdrv) & STA_NOINIT) && fatvol_fs_sync(cur) == FR_OK)
            (void)fatvol_volume_mark_clean(cur);
        cur->fs_type = 0;
    }
    fatvol_volumes[vol] = fs;
    if(!fs) return FR_OK;
    fs->fs_type = 0;
    if(opt != 1) return FR_OK;
    p = path ? path : "";
    FATFS* r;
    return fatvol_volume_find(&p, &r, false);
}

// Returns 0 for a cluster out of range, which cannot be mistaken for a data sector since the
// system area comes first.
LBA_t fatvol_clust2sect(const FATFS* fs, DWORD clst) {
    if(clst < 2 || clst >= fs->n_fatent) return 0;
    return fs->database + (LBA_t)(clst - 2) * fs->csize;
}

bool fatvol_fat_is_eoc(const FATFS* fs, DWORD value) {
    switch(fs->fs_type) {
    case FS_FAT12: return value >= 0xFF8;
    case FS_FAT16: return value >= 0xFFF8;
    case FS_FAT32: return value >= 0x0FFFFFF8;
    default: return value >= 0xFFFFFFF8u;
    }
}

// Reads one FAT entry through the window. The default branch serves both FAT32 and exFAT, whose
// entries are 32 bits wide.
FRESULT fatvol_fat_get(FATFS* fs, DWORD clst, DWORD* value) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = clst + clst / 2;
        res = fatvol_win_move(fs, fs->fatbase + bc / FATVOL_SS);
        if(res != FR_OK) return res;
        DWORD w = fs->win[bc % FATVOL_SS];
        bc++;
        // An entry can straddle two sectors. Cluster 341 starts at byte 341 + 170 = 511, so its
        // upper byte is the first of the next sector; the low byte was saved before this move.
        res = fatvol_win_move(fs, fs->fatbase + bc / FATVOL_SS);
        if(res != FR_OK) return res;
        w |= (DWORD)fs->win[bc % FATVOL_SS] << 8;
        *value = (clst & 1) ? (w >> 4) : (w & 0xFFF);
        return FR_OK;
    }
    case FS_FAT16:
        res = fatvol_win_move(fs, fs->fatbase + clst / (FATVOL_SS / 2));
        if(res != FR_OK) return res;
        *value = le_get16(fs->win + clst % (FATVOL_SS / 2) * 2);
        return FR_OK;
    default:
        res = fatvol_win_move(fs, fs->fatbase + clst / (FATVOL_SS / 4));
        if(res != FR_OK) return res;
        *value = le_get32(fs->win + clst % (FATVOL_SS / 4) * 4);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        if(fs->fs_type == FS_FAT32) *value &= 0x0FFFFFFF;
        return FR_OK;
    }
}

FRESULT fatvol_fat_put(FATFS* fs, DWORD clst, DWORD value) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = clst + clst / 2;
        res = fatvol_win_move(fs, fs->fatbase + bc / FATVOL_SS);
        if(res != FR_OK) return res;
        BYTE* p = fs->win + bc % FATVOL_SS;
        *p = (clst & 1) ? (BYTE)((*p & 0x0F) | ((value & 0x0F) << 4)) : (BYTE)value;
        // Set before the second move, which would otherwise drop this byte when the entry crosses
        // into the next sector.
        fs->wflag = 1;
        bc++;
        res = fatvol_win_move(fs, fs->fatbase + bc / FATVOL_SS);
        if(res != FR_OK) return res;
        p = fs->win + bc % FATVOL_SS;
        *p = (clst & 1) ? (BYTE)(value >> 4) : (BYTE)((*p & 0xF0) | ((value >> 8) & 0x0F));
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_FAT16:
        res = fatvol_win_move(fs, fs->fatbase + clst / (FATVOL_SS / 2));
        if(res != FR_OK) return res;
        le_put16(fs->win + clst % (FATVOL_SS / 2) * 2, (WORD)value);
        fs->wflag = 1;
        return FR_OK;
    default: {
        res = fatvol_win_move(fs, fs->fatbase + clst / (FATVOL_SS / 4));
        if(res != FR_OK) return res;
        BYTE* p = fs->win + clst % (FATVOL_SS / 4) * 4;
        // The reserved top four bits keep the value they have on disk.
        if(fs->fs_type == FS_FAT32) value = (value & 0x0FFFFFFF) | (le_get32(p) & 0xF0000000u);
        le_put32(p, value);
        fs->wflag = 1;
        return FR_OK;
    }
    }
}

static DWORD fatvol_fat_eoc(const FATFS* fs) {
    switch(fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_FAT32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFFu;
    }
}

// Bit 0 of the bitmap stands for cluster 2. Cluster 4099 is bit 4097: second bitmap sector, byte
// 0, bit 1.
FRESULT fatvol_bitmap_get(FATFS* fs, DWORD clst, bool* used) {
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    DWORD bit = clst - 2;
    FRESULT res = fatvol_win_move(fs, fs->bitbase + bit / (FATVOL_SS * 8));
    if(res != FR_OK) return res;
    *used = (fs->win[bit / 8 % FATVOL_SS] >> (bit % 8)) & 1;
    return FR_OK;
}

FRESULT fatvol_bitmap_set(FATFS* fs, DWORD clst, DWORD count, bool used) {
    // Comparing with n_fatent - count avoids the overflow that clst + count could have.
    if(clst < 2 || count > fs->n_fatent || clst > fs->n_fatent - count) return FR_INT_ERR;
    DWORD bit = clst - 2;
    while(count) {
        FRESULT res = fatvol_win_move(fs, fs->bitbase + bit / (FATVOL_SS * 8));
        if(res != FR_OK) return res;
        BYTE* p = fs->win + bit / 8 % FATVOL_SS;
        // Whole bytes are set at once, the edges bit by bit. For cluster 5 and count 14, bits 3 to
        // 7 go singly, bits 8 to 15 as one byte, and bit 16 singly.
        if(bit % 8 == 0 && count >= 8) {
            *p = used ? 0xFF : 0x00;
            bit += 8;
            count -= 8;
        } else {
            BYTE m = (BYTE)(1u << (bit % 8));
            *p = used ? (BYTE)(*p | m) : (BYTE)(*p & ~m);
            bit++;
            count--;
        }
        fs->wflag = 1;
    }
    return FR_OK;
}

// A free cluster, preferring near (the one after the object's last) for contiguity.
static FRESULT fatvol_find_free(FATFS* fs, DWORD near, DWORD* found) {
    DWORD total = fs->n_fatent - 2;
    if(fs->free_clst == 0) return FR_DENIED;
    DWORD start = near >= 2 && near < fs->n_fatent ? near : fs->last_clst + 1;
    if(start < 2 || start >= fs->n_fatent) start = 2;
    DWORD c = start;
    for(DWORD n = 0; n < total;) {
        if(fs->fs_type == FS_EXFAT) {
            DWORD bit = c - 2;
            FRESULT res = fatvol_win_move(fs, fs->bitbase + bit / (FATVOL_SS * 8));
            if(res != FR_OK) return res;
            BYTE v = fs->win[bit / 8 % FATVOL_SS];
            // A full byte skips eight clusters at once. The limit keeps the step from covering
            // bits that belong to no cluster.
            if(bit % 8 == 0 && v == 0xFF && c + 8 <= fs->n_fatent) {
                c += 8;
                n += 8;
            } else {
                if(!((v >> (bit % 8)) & 1)) {
                    *found = c;
                    return FR_OK;
                }
                c++;
                n++;
            }
        } else {
            DWORD v = 0;
            FRESULT res = fatvol_fat_get(fs, c, &v);
            if(res != FR_OK) return res;
            if(v == 0) {
                *found = c;
                return FR_OK;
            }
            c++;
            n++;
        }
        if(c >= fs->n_fatent) c = 2;
    }
    // A whole pass found nothing, so the count is known to be zero and the next call fails without
    // a scan.
    fs->free_clst = 0;
    return FR_DENIED;
}

static void fatvol_note_alloc(FATFS* fs, DWORD c) {
    fs->last_clst = c;
    // An unknown count stays unknown, and a count of zero does not wrap.
    if(fs->free_clst != 0xFFFFFFFFu && fs->free_clst) fs->free_clst--;
    fs->fsi_flag = 1;
}

// Rounds up: with 4096-byte clusters, 4097 bytes take two and an empty object none. For a
// contiguous object this is its only record of length, so objsize has to match the allocation.
static DWORD fatvol_obj_clusters(const FFOBJID* obj) {
    DWORD bcs = fatvol_bytes_per_cluster(obj->fs);
    return (DWORD)((obj->objsize + bcs - 1) / bcs);
}

// Sets *next to the following cluster, or to 0 at the end of the object. A contiguous exFAT run
// does not use the FAT: a run of three from cluster 10 gives 11, 12, then 0. Free or out-of-range
// links are FR_INT_ERR, not an end.
FRESULT fatvol_chain_next(FFOBJID* obj, DWORD clst, DWORD* next) {
    FATFS* fs = obj->fs;
    *next = 0;
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    if(fs->fs_type == FS_EXFAT && (obj->stat & FATVOL_STAT_CONTIG)) {
        if(clst < obj->sclust) return FR_INT_ERR;
        DWORD idx = clst - obj->sclust;
        if(idx + 1 < fatvol_obj_clusters(obj)) {
            if(clst + 1 >= fs->n_fatent) return FR_INT_ERR;
            *next = clst + 1;
        }
        return FR_OK;
    }
    DWORD v = 0;
    FRESULT res = fatvol_fat_get(fs, clst, &v);
    if(res != FR_OK) return res;
    if(fatvol_fat_is_eoc(fs, v)) return FR_OK;
    if(v < 2 || v >= fs->n_fatent) return FR_INT_ERR;
    *next = v;
    return FR_OK;
}

// Adds one cluster after last, or the first one if last is 0, and returns its number in *added. It
// may change obj->sclust and obj->stat, which the caller has to keep with the object. The new
// cluster's contents are not cleared here.
FRESULT fatvol_chain_stretch(FFOBJID* obj, DWORD last, DWORD* added) {
    FATFS* fs = obj->fs;
    FRESULT res;
    DWORD c = 0;
    // After an unclean unmount the bitmap cannot be relied on to tell which clusters are free, so
    // it is rebuilt before one is chosen.
    if(fs->repair) {
        res = fatvol_repair_before_alloc(fs);
        if(res != FR_OK) return res;
    }
    if(fs->fs_type == FS_EXFAT) {
        // If the cluster right after a contiguous run is free, taking its bitmap bit is all that
        // is needed and the FAT stays untouched.
        if(last && (obj->stat & FATVOL_STAT_CONTIG) && last + 1 < fs->n_fatent) {
            bool used = true;
            res = fatvol_bitmap_get(fs, last + 1, &used);
            if(res != FR_OK) return res;
            if(!used) {
                res = fatvol_bitmap_set(fs, last + 1, 1, true);
                if(res != FR_OK) return res;
                fatvol_note_alloc(fs, last + 1);
                *added = last + 1;
                return FR_OK;
            }
        }
        res = fatvol_find_free(fs, last ? last + 1 : 0, &c);
        if(res != FR_OK) return res;
        res = fatvol_bitmap_set(fs, c, 1, true);
        if(res != FR_OK) return res;
        if(!last) {
            obj->sclust = c;
            // A single cluster is always a contiguous run, so a new object starts without FAT
            // entries.
            obj->stat = (BYTE)((obj->stat & ~FATVOL_STAT_CONTIG) | FATVOL_STAT_CONTIG);
        } else {
            if((obj->stat & FATVOL_STAT_CONTIG)) {
                // The run ends here: its chain goes into the FAT before the new link.
                for(DWORD k = obj->sclust; k < last; k++) {
                    res = fatvol_fat_put(fs, k, k + 1);
                    if(res != FR_OK) return res;
                }
                obj->stat &= (BYTE)~FATVOL_STAT_CONTIG;
            }
            res = fatvol_fat_put(fs, c, fatvol_fat_eoc(fs));
            if(res == FR_OK) res = fatvol_fat_put(fs, last, c);
            if(res != FR_OK) return res;
        }
    } else {
        res = fatvol_find_free(fs, last ? last + 1 : 0, &c);
        if(res != FR_OK) return res;
        // The new cluster gets its end mark before last points to it, so the chain does not lead
        // into an unfinished entry.
        res = fatvol_fat_put(fs, c, fatvol_fat_eoc(fs));
        if(res != FR_OK) return res;
        if(last) {
            res = fatvol_fat_put(fs, last, c);
            if(res != FR_OK) return res;
        } else {
            obj->sclust = c;
        }
    }
    fatvol_note_alloc(fs, c);
    *added = c;
    return FR_OK;
}

// Frees clst and everything after it. If prev is given, it becomes the new end of a FAT chain; a
// contiguous run has no links to cut, so there prev is not used.
FRESULT fatvol_chain_remove(FFOBJID* obj, DWORD clst, DWORD prev) {
    FATFS* fs = obj->fs;
    FRESULT res;
    if(clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    if(fs->fs_type == FS_EXFAT && (obj->stat & FATVOL_STAT_CONTIG)) {
        // objsize still covers the allocation being freed
        DWORD ncl = fatvol_obj_clusters(obj);
        if(clst < obj->sclust || clst - obj->sclust >= ncl) return FR_OK;
        // Everything from clst to the end of the run: with a run of five from cluster 10 and clst
        // 12, clusters 12, 13 and 14.
        DWORD n = obj->sclust + ncl - clst;
        if((QWORD)clst + n > fs->n_fatent) return FR_INT_ERR;
        res = fatvol_bitmap_set(fs, clst, n, false);
        if(res != FR_OK) return res;
        if(fs->free_clst != 0xFFFFFFFFu) fs->free_clst += n;
        return FR_OK;
    }
    // Walk first: a loop or a broken link stops the removal before anything is written.
    res = fatvol_chain_check(obj, clst);
    if(res != FR_OK) return res;
    DWORD c;
    // The part that stays is cut off first, so that it does not end in clusters already freed.
    if(prev) {
        res = fatvol_fat_put(fs, prev, fatvol_fat_eoc(fs));
        if(res != FR_OK) return res;
    }
    c = clst;
    while(c) {
        DWORD next;
        // The link must be read before the entry is zeroed, as it is the only way to the rest of
        // the chain.
        res = fatvol_chain_next(obj, c, &next);
        if(res != FR_OK) return res;
        res = fatvol_fat_put(fs, c, 0);
        if(res == FR_OK && fs->fs_type == FS_EXFAT) res = fatvol_bitmap_set(fs, c, 1, false);
        if(res != FR_OK) return res;
        if(fs->free_clst != 0xFFFFFFFFu) fs->free_clst++;
        fs->fsi_flag = 1;
        c = next;
    }
    return FR_OK;
}

// Follows the chain to its end without changing it. A chain longer than the volume has clusters
// must visit one twice, so the step limit detects a loop. A clst of 0 is an empty chain and
// passes.
FRESULT fatvol_chain_check(FFOBJID* obj, DWORD clst) {
    FATFS* fs = obj->fs;
    if(fs->fs_type == FS_EXFAT && (obj->stat & FATVOL_STAT_CONTIG)) return FR_OK;
    DWORD c = clst, steps = 0;
    while(c) {
        if(++steps > fs->n_fatent - 2) return FR_INT_ERR;
        DWORD next;
        FRESULT res = fatvol_chain_next(obj, c, &next);
        if(res != FR_OK) return res;
        c = next;
    }
    return FR_OK;
}

FRESULT fatvol_count_free(FATFS* fs) {
    // A count above the number of clusters cannot be right and is worked out again.
    if(fs->free_clst != 0xFFFFFFFFu && fs->free_clst <= fs->n_fatent - 2) return FR_OK;
    DWORD nfree = 0;
    if(fs->fs_type == FS_EXFAT) {
        DWORD bits = fs->n_fatent - 2;
        for(DWORD bit = 0; bit < bits;) {
            FRESULT res = fatvol_win_move(fs, fs->bitbase + bit / (FATVOL_SS * 8));
            if(res != FR_OK) return res;
            BYTE v = fs->win[bit / 8 % FATVOL_SS];
            // Bits after the last cluster are not free space, so the final partial byte is counted
            // bit by bit.
            if(bit % 8 == 0 && bits - bit >= 8) {
                for(UINT k = 0; k < 8; k++) nfree += !((v >> k) & 1);
                bit += 8;
            } else {
                nfree += !((v >> (bit % 8)) & 1);
                bit++;
            }
        }
    } else {
        for(DWORD c = 2; c < fs->n_fatent; c++) {
            DWORD v;
            FRESULT res = fatvol_fat_get(fs, c, &v);
            if(res != FR_OK) return res;
            if(v == 0) nfree++;
        }
    }
    fs->free_clst = nfree;
    // Lets the next sync store the count in the FSInfo sector on FAT32.
    fs->fsi_flag = 1;
    return FR_OK;
}

// Zeroed sectors for clearing a cluster with a few multi-sector writes: one write per sector would
// cost a card programming cycle each. In RAM (not constant), as the card's DMA reads it.
static BYTE fatvol_zero_sectors[8 * FATVOL_SS] __attribute__((aligned(4)));

// Clears a cluster and leaves the window on its last sector, whose zeros are then already cached.
FRESULT fatvol_cluster_zero(FATFS* fs, DWORD clst) {
    LBA_t sect = fatvol_clust2sect(fs, clst);
    if(!sect) return FR_INT_ERR;
    // The window's buffer is cleared next, so a pending change has to be written out first.
    FRESULT res = fatvol_win_flush(fs);
    if(res != FR_OK) return res;
    memset(fs->win, 0, FATVOL_SS);
    // Until the writes are done the zeros match no sector on disk. If one fails, the window stays
    // invalid and does not pass for a sector it was not read from.
    fs->winsect = FATVOL_BAD_SECT;
    const UINT chunk = sizeof(fatvol_zero_sectors) / FATVOL_SS;
    for(UINT i = 0; i < fs->csize; i += chunk) {
        // Clusters of 64 sectors take eight writes of 8; one of 4 sectors takes a single write of
        // 4.
        UINT n = fs->csize - i < chunk ? fs->csize - i : chunk;
        res = fatvol_disk_write(fs, fatvol_zero_sectors, sect + i, n);
        if(res != FR_OK) return res;
    }
    fs->winsect = sect + fs->csize - 1;
    return FR_OK;
}

// Mounts the volume if necessary. The first call may scan the whole FAT or bitmap, while later
// ones use the cached count. A null path gives FR_INVALID_DRIVE here, unlike in f_mount. *fatfs is
// set even if counting fails, and *nclst only on success.
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT res = fatvol_volume_find(&path, &fs, false);
    if(res != FR_OK) return res;
    if(fatfs) *fatfs = fs;
    res = fatvol_count_free(fs);
    if(res == FR_OK && nclst) *nclst = fs->free_clst;
    return res;
}
