// Directories: walking entries, reading items (long-name entries on FAT, entry sets on exFAT),
// lookup, creating and removing items, and following paths.
#include <lib/fatvol/fatvol_internal.h>

namespace {

// Byte positions of the 13 UTF-16 characters in a 32-byte long-name entry. They come in three runs
// (5, 6 and 2 characters) because the attribute, type, checksum and cluster fields lie between
// them.
const BYTE fatvol_lfn_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Exclusive upper bound, in bytes, for offsets in a directory. fatvol_dir_sdi and fatvol_dir_next
// both test against it, so a walk along a cluster chain that loops still ends.
DWORD fatvol_dir_limit(const FATFS* fs) { return fs->fs_type == FS_EXFAT ? FATVOL_MAX_DIR_EX : FATVOL_MAX_DIR; }

// Long-name entry against the name being looked up (case-insensitive).
bool fatvol_lfn_match(const FATFS* fs, const WCHAR* target, const BYTE* e) {
    // Ordinals count from 1, so entry 2 starts at character 13. An ordinal of 0 would wrap the
    // unsigned index; callers test for it before calling.
    UINT i = ((e[LDIR_Ord] & 0x3F) - 1) * 13u;
    if(le_get16(e + LDIR_FstClusLO) != 0) return false;
    WCHAR wc = 1;
    for(UINT k = 0; k < 13; k++) {
        WCHAR uc = le_get16(e + fatvol_lfn_offsets[k]);
        // wc holds the last name character and becomes 0 at the terminator. Up to there each
        // character must equal the target's, the terminator included; after it only 0xFFFF filler
        // is accepted.
        if(wc) {
            if(i > FF_MAX_LFN) return false;
            wc = uc;
            if(fatvol_upcase(fs, uc) != fatvol_upcase(fs, target[i])) return false;
            i++;
        } else if(uc != 0xFFFF) {
            return false;
        }
    }
    // A final entry filled to its last character carries no terminator, so the target has to end
    // exactly here. For a 13-character name i is 13 and target[13] must be 0.
    if((e[LDIR_Ord] & FATVOL_LLEF) && wc && (i > FF_MAX_LFN || target[i])) return false;
    return true;
}

// Long-name entry's characters into fs->lfnbuf; false if it does not fit.
bool fatvol_lfn_pick(FATFS* fs, const BYTE* e) {
    UINT i = ((e[LDIR_Ord] & 0x3F) - 1) * 13u;
    WCHAR wc = 1;
    for(UINT k = 0; k < 13; k++) {
        WCHAR uc = le_get16(e + fatvol_lfn_offsets[k]);
        if(wc) {
            // Index FF_MAX_LFN may hold only the terminator, so a real character there means the
            // name is too long.
            if(i >= FF_MAX_LFN && uc) return false;
            wc = uc;
            if(i <= FF_MAX_LFN) fs->lfnbuf[i] = uc;
            i++;
        } else if(uc != 0xFFFF) {
            return false;
        }
    }
    // The entry with the highest ordinal holds the end of the name. When the length is a multiple
    // of 13 it has no terminator of its own, so one is added behind the last character.
    if(e[LDIR_Ord] & FATVOL_LLEF) {
        if(wc) {
            if(i > FF_MAX_LFN) return false;
            fs->lfnbuf[i] = 0;
        }
    }
    return true;
}

// Fills one long-name entry with the 13 characters that belong to ordinal `ord`. The checksum is
// that of the short name, which is how readers tie the two together.
void fatvol_lfn_put(const WCHAR* lfn, BYTE* e, BYTE ord, BYTE sum, bool last) {
    e[LDIR_Chksum] = sum;
    e[LDIR_Attr] = AM_LFN;
    e[LDIR_Type] = 0;
    le_put16(e + LDIR_FstClusLO, 0);
    UINT i = (ord - 1) * 13u;
    WCHAR wc = 0;
    for(UINT k = 0; k < 13; k++) {
        // Once the terminator is written, wc stays 0xFFFF and lfn is read no further. The second
        // entry of a 15-character name gets two characters, a 0 and ten times 0xFFFF.
        if(wc != 0xFFFF) wc = lfn[i++];
        le_put16(e + fatvol_lfn_offsets[k], wc);
        if(!wc) wc = 0xFFFF;
    }
    e[LDIR_Ord] = (BYTE)(ord | (last ? FATVOL_LLEF : 0));
}

// Short-name entry against the name being looked up (case-insensitive).
bool fatvol_sfn_match(const FATFS* fs, const WCHAR* target, const BYTE* e) {
    // Room for 8 characters, a dot and 3 more, with one to spare. The padding spaces of both parts
    // are cut off first, so "README  TXT" is compared as "README.TXT".
    WCHAR name[13];
    UINT n = 0;
    UINT body = 8, ext = 11;
    while(body && e[body - 1] == ' ') body--;
    while(ext > 8 && e[ext - 1] == ' ') ext--;
    // A first byte of 0x05 stands for the character whose code is the deleted mark; stored as
    // itself it would make the entry look deleted.
    for(UINT i = 0; i < body; i++) name[n++] = fatvol_uni_from_oem(i == 0 && e[0] == 0x05 ? FATVOL_DDEM : e[i]);
    if(ext > 8) {
        name[n++] = '.';
        for(UINT i = 8; i < ext; i++) name[n++] = fatvol_uni_from_oem(e[i]);
    }
    for(UINT i = 0; i < n; i++)
        if(!target[i] || fatvol_upcase(fs, name[i]) != fatvol_upcase(fs, target[i])) return false;
    // The loop proves only that the short name is a prefix of the target; the target must also end
    // here.
    return target[n] == 0;
}

// Loads the entry set at the directory position into the volume's set buffer and checks it. A
// search skips the checksum (`check_sum` false) of sets whose name cannot match and checks it
// once a name does: summing every set of a large folder costs more than reading it.
FRESULT fatvol_xdir_load(DIR* dp, bool check_sum = true) {
    // Entries are copied one at a time through the sector window, since a set may cross a sector
    // or cluster border. On success dp is left on the set's last entry, so one fatvol_dir_next
    // goes on to whatever follows the set.
    FATFS* fs = dp->obj.fs;
    FRESULT res = fatvol_win_move(fs, dp->sect);
    if(res != FR_OK) return res;
    memcpy(fs->dirbuf, fatvol_dir_ptr(dp), 32);
    UINT nsec = fs->dirbuf[XDIR_NumSec];
    // A set has at least two secondary entries, the stream entry and one name entry. The upper
    // bound keeps the copies below inside dirbuf.
    if(fs->dirbuf[0] != ET_FILEDIR || nsec < 2 || nsec > FATVOL_XDIR_MAX_ENTRIES - 1) return FR_INT_ERR;
    for(UINT i = 1; i <= nsec; i++) {
        res = fatvol_dir_next(dp, false);
        // A directory that ends in the middle of a set is damaged, so this must not reach the
        // caller as a plain "not found".
        if(res == FR_NO_FILE) return FR_INT_ERR;
        if(res == FR_OK) res = fatvol_win_move(fs, dp->sect);
        if(res != FR_OK) return res;
        memcpy(fs->dirbuf + i * 32, fatvol_dir_ptr(dp), 32);
    }
    const BYTE* d = fs->dirbuf;
    UINT nlen = d[XDIR_NumName];
    // Rounds up: with 15 characters per entry, a 16-character name takes 2 name entries. The
    // primary and stream entries come before them, hence the comparison with nsec - 1.
    UINT nent = (nlen + XDIR_NameChars - 1) / XDIR_NameChars;
    if(d[32] != ET_STREAM || nlen == 0 || nent > nsec - 1) return FR_INT_ERR;
    for(UINT i = 0; i < nent; i++)
        if(d[(2 + i) * 32] != ET_FILENAME) return FR_INT_ERR;
    if(check_sum && fatvol_xdir_sum(d, nsec + 1) != le_get16(d + XDIR_SetSum)) return FR_INT_ERR;
    // Sizes and allocation that cannot be
    QWORD size = le_get64(d + XDIR_FileSize), valid = le_get64(d + XDIR_ValidFileSize);
    DWORD clst = le_get32(d + XDIR_FstClus);
    QWORD bcs = fatvol_bytes_per_cluster(fs);
    QWORD ncl = (size + bcs - 1) / bcs;
    // Clusters are numbered from 2 to n_fatent - 1, so n_fatent - 2 is the number the volume has.
    if(valid > size || ncl > fs->n_fatent - 2) return FR_INT_ERR;
    if(size && (clst < 2 || clst >= fs->n_fatent)) return FR_INT_ERR;
    // A contiguous item occupies clst to clst + ncl - 1, and that last cluster must still be below
    // n_fatent.
    if(size && (d[XDIR_GenFlags] & 2) && clst + ncl > fs->n_fatent) return FR_INT_ERR;
    if(le_get16(d + XDIR_Attr) & AM_DIR) {
        // An exFAT directory is sized in whole clusters and has at least one. fatvol_dir_next
        // relies on this when it compares offsets with objsize at cluster borders.
        if(size == 0 || size % bcs || size > FATVOL_MAX_DIR_EX) return FR_INT_ERR;
    }
    return FR_OK;
}

// Whether a short name is taken in the directory of dp.
FRESULT fatvol_sfn_exists(const DIR* dir, const BYTE* sfn, bool* exists) {
    // Works on a copy, so the caller's directory position survives the scan. The sector window is
    // shared and does move.
    DIR dj = *dir;
    *exists = false;
    FRESULT res = fatvol_dir_sdi(&dj, 0);
    while(res == FR_OK) {
        res = fatvol_win_move(dj.obj.fs, dj.sect);
        if(res != FR_OK) return res;
        const BYTE* e = fatvol_dir_ptr(&dj);
        if(e[0] == 0) break;
        // Deleted entries, long-name parts and volume labels do not occupy a short name.
        if(e[0] != FATVOL_DDEM && e[DIR_Attr] != AM_LFN && !(e[DIR_Attr] & AM_VOL) && !memcmp(e, sfn, 11)) {
            *exists = true;
            return FR_OK;
        }
        res = fatvol_dir_next(&dj, false);
    }
    // Reaching the end of the directory without a hit is a successful answer: the name is free.
    return res == FR_NO_FILE ? FR_OK : res;
}

} // namespace

FRESULT fatvol_dir_open_root(FATFS* fs, FFOBJID* obj) {
    memset(obj, 0, sizeof(*obj));
    obj->fs = fs;
    obj->id = fs->id;
    obj->attr = AM_DIR;
    // sclust stays 0, which fatvol_dir_sdi takes to mean the fixed root area of FAT12 and FAT16.
    if(fs->fs_type == FS_FAT12 || fs->fs_type == FS_FAT16) return FR_OK;
    obj->sclust = fs->dirbase;
    if(fs->fs_type == FS_EXFAT) {
        // The root has no entry of its own: its size is its chain's length.
        DWORD c = obj->sclust, n = 0, limit = FATVOL_MAX_DIR_EX / fatvol_bytes_per_cluster(fs);
        while(c) {
            // Bounds the count, so a chain that loops back on itself is reported instead of being
            // followed forever.
            if(++n > limit) return FR_INT_ERR;
            DWORD next;
            FRESULT res = fatvol_chain_next(obj, c, &next);
            if(res != FR_OK) return res;
            c = next;
        }
        obj->objsize = (FSIZE_t)n * fatvol_bytes_per_cluster(fs);
        obj->valid = obj->objsize;
    }
    return FR_OK;
}

// Sets the position to byte offset `ofs`, which must be a multiple of 32, by following the chain
// from the directory's first cluster. It does not read the sector itself; callers load it with
// fatvol_win_move.
FRESULT fatvol_dir_sdi(DIR* dp, DWORD ofs) {
    FATFS* fs = dp->obj.fs;
    if(ofs >= fatvol_dir_limit(fs) || ofs % 32) return FR_INT_ERR;
    dp->dptr = ofs;
    DWORD clst = dp->obj.sclust;
    // Start cluster 0 means the root. For FAT32 and exFAT dirbase is a cluster number; for FAT12
    // and FAT16 it is the first sector of the root area.
    if(clst == 0 && fs->fs_type >= FS_FAT32) clst = fs->dirbase;
    if(clst == 0) {
        if(ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirbase + ofs / FATVOL_SS;
        return FR_OK;
    }
    // The offset just behind the last entry is refused too. fatvol_dir_register handles that case
    // by stepping there from the entry before.
    if(fs->fs_type == FS_EXFAT && ofs >= dp->obj.objsize) return FR_INT_ERR;
    DWORD bcs = fatvol_bytes_per_cluster(fs);
    // With 4096-byte clusters and 512-byte sectors, offset 8736 follows two links, leaves 544 and
    // so lands in sector 1 of the third cluster.
    while(ofs >= bcs) {
        DWORD next;
        FRESULT res = fatvol_chain_next(&dp->obj, clst, &next);
        if(res != FR_OK) return res;
        if(!next) return FR_INT_ERR;
        clst = next;
        ofs -= bcs;
    }
    dp->clust = clst;
    dp->sect = fatvol_clust2sect(fs, clst) + ofs / FATVOL_SS;
    return FR_OK;
}

// Moves to the next 32-byte entry. At the end it returns FR_NO_FILE, or with `stretch` adds a
// cluster. The position fields change only on success, so after a failure dp still stands on the
// last entry reached; fatvol_dir_find and its callers count on that.
FRESULT fatvol_dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    DWORD ofs = dp->dptr + 32;
    if(ofs >= fatvol_dir_limit(fs)) return stretch ? FR_DENIED : FR_NO_FILE;
    if(ofs % FATVOL_SS == 0) {
        if(dp->clust == 0) {
            // The FAT12 and FAT16 root has a fixed number of entries and cannot grow, so asking
            // for more is refused.
            if(ofs / 32 >= fs->n_rootdir) return stretch ? FR_DENIED : FR_NO_FILE;
            dp->sect++;
        } else if((ofs / FATVOL_SS) % fs->csize == 0) {
            DWORD next = 0;
            FRESULT res = FR_OK;
            // On exFAT the recorded size decides where the directory ends, so the chain is not
            // consulted at that point and next stays 0.
            if(fs->fs_type != FS_EXFAT || ofs < dp->obj.objsize) {
                res = fatvol_chain_next(&dp->obj, dp->clust, &next);
                if(res != FR_OK) return res;
                if(!next && fs->fs_type == FS_EXFAT) return FR_INT_ERR; // chain shorter than the size
            }
            if(!next) {
                if(!stretch) return FR_NO_FILE;
                res = fatvol_chain_stretch(&dp->obj, dp->clust, &next);
                // Zeroed entries read as the end of the directory. Without this, old data in the
                // cluster would be taken for entries.
                if(res == FR_OK) res = fatvol_cluster_zero(fs, next);
                if(res != FR_OK) return res;
                if(fs->fs_type == FS_EXFAT) {
                    dp->obj.objsize += fatvol_bytes_per_cluster(fs);
                    dp->obj.valid = dp->obj.objsize;
                    // The directory's own entry set still holds the old size. The flag makes
                    // fatvol_dir_register rewrite it through fatvol_xdir_update_size.
                    dp->obj.stat |= FATVOL_STAT_GREW;
                }
            }
            dp->clust = next;
            dp->sect = fatvol_clust2sect(fs, next);
        } else {
            dp->sect++;
        }
    }
    dp->dptr = ofs;
    return FR_OK;
}

// Finds the next item from the current position on. On success blk_ofs is the item's first entry
// and dp stands on its last, with the name in lfnbuf (FAT) or the set in dirbuf (exFAT). The
// caller has to step with fatvol_dir_next before reading again, or it gets the same place again.
FRESULT fatvol_dir_read(DIR* dp, bool volume_label) {
    FATFS* fs = dp->obj.fs;
    // ord is the ordinal expected next: 0xFF means no usable long name, 0 means all its parts were
    // seen.
    BYTE ord = 0xFF, sum = 0;
    dp->blk_ofs = 0xFFFFFFFFu;
    for(;;) {
        FRESULT res = fatvol_win_move(fs, dp->sect);
        if(res != FR_OK) return res;
        const BYTE* e = fatvol_dir_ptr(dp);
        BYTE c = e[0];
        if(c == 0) return FR_NO_FILE;
        if(fs->fs_type == FS_EXFAT) {
            if(volume_label) {
                if(c == ET_VLABEL) {
                    dp->blk_ofs = dp->dptr;
                    return FR_OK;
                }
            } else if(c == ET_FILEDIR) {
                DWORD start = dp->dptr;
                res = fatvol_xdir_load(dp);
                if(res != FR_OK) return res;
                dp->blk_ofs = start;
                return FR_OK;
            }
        } else {
            BYTE a = e[DIR_Attr] & 0x3F;
            if(c == FATVOL_DDEM || c == '.') {
                ord = 0xFF;
            } else if(a == AM_LFN) {
                // Parts are stored last first. A three-part name has ordinals 0x43, 2 and 1,
                // taking ord through 2 and 1 to 0. A gap, a different checksum or a part that does
                // not fit discards the sequence.
                if(c & FATVOL_LLEF) {
                    sum = e[LDIR_Chksum];
                    ord = c & 0x3F;
                    dp->blk_ofs = dp->dptr;
                    if(ord == 0 || ord > 20 || !fatvol_lfn_pick(fs, e)) ord = 0xFF;
                    else ord--;
                } else if(ord != 0xFF && ord && c == ord && e[LDIR_Chksum] == sum && fatvol_lfn_pick(fs, e)) {
                    ord--;
                } else {
                    ord = 0xFF;
                }
            } else if(volume_label) {
                if(a == AM_VOL) {
                    dp->blk_ofs = dp->dptr;
                    return FR_OK;
                }
                ord = 0xFF;
            } else if(!(a & AM_VOL)) {
                // The long name counts only if it is complete and its checksum fits this short
                // name. Otherwise it belongs to some other entry: lfnbuf is emptied and the item
                // starts at the short entry.
                if(ord != 0 || sum != fatvol_sfn_sum(e)) {
                    fs->lfnbuf[0] = 0;
                    dp->blk_ofs = dp->dptr;
                }
                return FR_OK;
            } else {
                ord = 0xFF;
            }
        }
        res = fatvol_dir_next(dp, false);
        if(res != FR_OK) return res;
    }
}

// Directory entries needed for the name in lfnbuf. On exFAT that is two heads plus the name
// entries. On FAT a name its short form holds in full needs 1, while a 14-character long name
// needs 2 parts and the short entry, 3 in all.
UINT fatvol_dir_entries_needed(FATFS* fs) {
    UINT len = fatvol_wlen(fs->lfnbuf);
    if(fs->fs_type == FS_EXFAT) return 2 + (len + XDIR_NameChars - 1) / XDIR_NameChars;
    BYTE sfn[11], nt;
    bool lossless, lossy;
    fatvol_sfn_make(fs, sfn, &lossless, &lossy, &nt);
    return lossless ? 1 : (len + 12) / 13 + 1;
}

// Searches the whole directory for the name in lfnbuf. A hit leaves dp as fatvol_dir_read does,
// from blk_ofs to the current entry. Along the way it notes the first free run of `need` entries,
// so that a create after FR_NO_FILE needs no second scan; `need` 0 turns this off.
FRESULT fatvol_dir_find(DIR* dp, UINT need, DWORD* free_ofs) {
    FATFS* fs = dp->obj.fs;
    const WCHAR* target = fs->lfnbuf;
    UINT len = fatvol_wlen(target);
    bool ex = fs->fs_type == FS_EXFAT;
    // Length and hash reject nearly all other sets before any character is compared.
    WORD hash = ex ? fatvol_name_hash(fs, target, len) : 0;
    DWORD run_start = 0, run_len = 0, found = 0xFFFFFFFFu;
    BYTE ord = 0xFF, sum = 0;
    bool match = false;
    DWORD lfn_start = 0;
    FRESULT res = fatvol_dir_sdi(dp, 0);
    if(free_ofs) *free_ofs = 0xFFFFFFFFu;
    while(res == FR_OK) {
        res = fatvol_win_move(fs, dp->sect);
        if(res != FR_OK) return res;
        const BYTE* e = fatvol_dir_ptr(dp);
        BYTE c = e[0];
        // On exFAT the top bit of the type byte marks an entry in use, so both deleted entries and
        // the 0 end mark count as free.
        bool is_free = ex ? !(c & 0x80) : (c == FATVOL_DDEM || c == 0);
        if(is_free) {
            ord = 0xFF;
            if(need && found == 0xFFFFFFFFu) {
                // exFAT sets start where their first two entries share a sector, so that
                // updating a file is one sector write.
                if(run_len == 0 && ex && dp->dptr % FATVOL_SS == FATVOL_SS - 32) {
                    // In a 512-byte sector this is the slot at offset 480. If it is the end mark,
                    // all behind it is free and the set starts in the next sector; otherwise the
                    // run simply begins later.
                    if(c == 0) found = dp->dptr + 32;
                } else {
                    if(!run_len) run_start = dp->dptr;
                    // From the end mark on everything is free, so a shorter run will do. With need
                    // 4 and two deleted entries before the end mark, the first deleted one is
                    // chosen.
                    if(++run_len >= need || c == 0) found = run_start;
                }
            }
            if(c == 0) {
                if(free_ofs) *free_ofs = found;
                return FR_NO_FILE;
            }
        } else {
            run_len = 0;
            if(ex) {
                if(c == ET_FILEDIR) {
                    DWORD start = dp->dptr;
                    res = fatvol_xdir_load(dp, false);
                    if(res != FR_OK) return res;
                    const BYTE* d = fs->dirbuf;
                    if(d[XDIR_NumName] == len && le_get16(d + XDIR_NameHash) == hash) {
                        bool same = true;
                        for(UINT i = 0; i < len && same; i++) {
                            WCHAR w = le_get16(d + 64 + (i / XDIR_NameChars) * 32 + 2 + (i % XDIR_NameChars) * 2);
                            same = fatvol_upcase(fs, w) == fatvol_upcase(fs, target[i]);
                        }
                        if(same && fatvol_xdir_sum(d, d[XDIR_NumSec] + 1u) != le_get16(d + XDIR_SetSum))
                            return FR_INT_ERR;
                        if(same) {
                            dp->blk_ofs = start;
                            return FR_OK;
                        }
                    }
                }
            } else {
                BYTE a = e[DIR_Attr] & 0x3F;
                if(a == AM_LFN) {
                    if(c & FATVOL_LLEF) {
                        ord = c & 0x3F;
                        sum = e[LDIR_Chksum];
                        lfn_start = dp->dptr;
                        // ord is tracked even when the characters differ, so the following parts
                        // are still recognised as one sequence; match alone records whether the
                        // name fits.
                        match = ord && ord <= 20 && fatvol_lfn_match(fs, target, e);
                        ord = ord ? (BYTE)(ord - 1) : 0xFF;
                    } else if(ord != 0xFF && ord && c == ord && e[LDIR_Chksum] == sum) {
                        match = match && fatvol_lfn_match(fs, target, e);
                        ord--;
                    } else {
                        ord = 0xFF;
                    }
                } else if(!(a & AM_VOL) && c != '.') {
                    // A long-name hit needs all parts seen, the checksum of this very short entry
                    // and equal characters. Failing that, the short name itself may match.
                    bool lfn_ok = ord == 0 && sum == fatvol_sfn_sum(e) && match;
                    if(lfn_ok || fatvol_sfn_match(fs, target, e)) {
                        dp->blk_ofs = lfn_ok ? lfn_start : dp->dptr;
                        return FR_OK;
                    }
                    ord = 0xFF;
                } else {
                    ord = 0xFF;
                }
            }
        }
        res = fatvol_dir_next(dp, false);
    }
    // The directory ended without an end mark. The new item goes into the free run at its tail, or
    // right behind the last entry: in a full 4096-byte directory dptr is 4064 and the result 4096,
    // where fatvol_dir_register makes it grow.
    if(res == FR_NO_FILE && free_ofs) *free_ofs = (need && found == 0xFFFFFFFFu) ? (run_len ? run_start : dp->dptr + 32) : found;
    return res;
}

// Describes the item dp stands on. For exFAT it reads dirbuf, so it has to run before another set
// is loaded there. `obj` must not be dp->obj: it is cleared first, while the parent's fields are
// still needed below.
FRESULT fatvol_dir_open_obj(DIR* dp, FFOBJID* obj) {
    FATFS* fs = dp->obj.fs;
    memset(obj, 0, sizeof(*obj));
    obj->fs = fs;
    obj->id = fs->id;
    if(fs->fs_type == FS_EXFAT) {
        const BYTE* d = fs->dirbuf;
        obj->attr = (BYTE)le_get16(d + XDIR_Attr);
        obj->stat = (d[XDIR_GenFlags] & 2) ? FATVOL_STAT_CONTIG : 0;
        obj->sclust = le_get32(d + XDIR_FstClus);
        obj->objsize = le_get64(d + XDIR_FileSize);
        obj->valid = le_get64(d + XDIR_ValidFileSize);
        // Remembers the parent directory and the set's offset, so that fatvol_xdir_load_obj can
        // find the set again without a path.
        obj->c_scl = dp->obj.sclust;
        obj->c_size = (DWORD)dp->obj.objsize;
        obj->c_stat = dp->obj.stat & FATVOL_STAT_CONTIG;
        obj->c_ofs = dp->blk_ofs;
        if(!obj->objsize) obj->sclust = 0;
        return FR_OK;
    }
    FRESULT res = fatvol_win_move(fs, dp->sect);
    if(res != FR_OK) return res;
    const BYTE* e = fatvol_dir_ptr(dp);
    obj->attr = e[DIR_Attr];
    // The high half of the cluster number is used on FAT32 only.
    obj->sclust = le_get16(e + DIR_FstClusLO) | (fs->fs_type == FS_FAT32 ? (DWORD)le_get16(e + DIR_FstClusHI) << 16 : 0);
    obj->objsize = (obj->attr & AM_DIR) ? 0 : le_get32(e + DIR_FileSize);
    obj->valid = obj->objsize;
    // Cluster 0 means "no data" and 1 is never a data cluster. An item with a size and a
    // subdirectory both need a real one.
    if(obj->sclust == 1 || obj->sclust >= fs->n_fatent) return FR_INT_ERR;
    if(obj->objsize && !obj->sclust) return FR_INT_ERR;
    if((obj->attr & AM_DIR) && !obj->sclust) return FR_INT_ERR;
    return FR_OK;
}

FRESULT fatvol_dir_follow(DIR* dp, const TCHAR* path, bool* is_root) {
    FATFS* fs = dp->obj.fs;
    while(*path == '/' || *path == '\\') path++;
    FRESULT res = fatvol_dir_open_root(fs, &dp->obj);
    if(res != FR_OK) return res;
    *is_root = *path == 0;
    if(*is_root) return fatvol_dir_sdi(dp, 0);
    for(;;) {
        bool last;
        res = fatvol_name_parse(fs, &path, &last);
        if(res != FR_OK) return res;
        DWORD free_ofs = 0xFFFFFFFFu;
        // Free room matters only for the last component; a missing middle one ends in FR_NO_PATH.
        UINT need = last ? fatvol_dir_entries_needed(fs) : 0;
        res = fatvol_dir_find(dp, need, &free_ofs);
        if(res == FR_NO_FILE) {
            // Hands the free place to fatvol_dir_register, which takes blk_ofs as the start of the
            // new item. The name is still in lfnbuf for it.
            dp->blk_ofs = free_ofs;
            return last ? FR_NO_FILE : FR_NO_PATH;
        }
        if(res != FR_OK) return res;
        if(last) return FR_OK;
        // Built in a local object because fatvol_dir_open_obj still reads the parent from dp->obj.
        // The next fatvol_dir_find rewinds to offset 0 itself.
        FFOBJID sub;
        res = fatvol_dir_open_obj(dp, &sub);
        if(res != FR_OK) return res;
        if(!(sub.attr & AM_DIR)) return FR_NO_PATH;
        dp->obj = sub;
    }
}

// Loads an object's entry set again from the location kept in its c_ fields, replacing whatever
// dirbuf held.
FRESULT fatvol_xdir_load_obj(FFOBJID* obj, DIR* dp) {
    memset(dp, 0, sizeof(*dp));
    dp->obj.fs = obj->fs;
    dp->obj.id = obj->id;
    dp->obj.attr = AM_DIR;
    dp->obj.sclust = obj->c_scl;
    dp->obj.objsize = obj->c_size;
    dp->obj.stat = obj->c_stat;
    FRESULT res = fatvol_dir_sdi(dp, obj->c_ofs);
    if(res == FR_OK) res = fatvol_xdir_load(dp);
    dp->blk_ofs = obj->c_ofs;
    return res;
}

// Writes back the first two entries of the set in dirbuf. Name entries are not written, so only
// head fields may have been changed. The checksum covers the whole set and lies in the first
// entry, so it is computed before the copy.
FRESULT fatvol_xdir_store_head(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    BYTE* d = fs->dirbuf;
    le_put16(d + XDIR_SetSum, fatvol_xdir_sum(d, d[XDIR_NumSec] + 1u));
    FRESULT res = fatvol_dir_sdi(dp, dp->blk_ofs);
    for(UINT i = 0; res == FR_OK && i < 2; i++) {
        if(i) res = fatvol_dir_next(dp, false);
        if(res == FR_OK) res = fatvol_win_move(fs, dp->sect);
        if(res == FR_OK) {
            memcpy(fatvol_dir_ptr(dp), d + i * 32, 32);
            fs->wflag = 1;
        }
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Brings a directory's own entry set up to date after it grew. It needs valid c_ fields, which the
// root lacks, and it overwrites dirbuf.
FRESULT fatvol_xdir_update_size(FFOBJID* dirobj) {
    DIR dj;
    FRESULT res = fatvol_xdir_load_obj(dirobj, &dj);
    if(res != FR_OK) return res;
    BYTE* d = dirobj->fs->dirbuf;
    le_put64(d + XDIR_FileSize, dirobj->objsize);
    le_put64(d + XDIR_ValidFileSize, dirobj->objsize);
    d[XDIR_GenFlags] = (BYTE)(1 | ((dirobj->stat & FATVOL_STAT_CONTIG) ? 2 : 0));
    res = fatvol_xdir_store_head(&dj);
    if(res == FR_OK) dirobj->stat &= (BYTE)~FATVOL_STAT_GREW;
    return res;
}

// Creates the item named in lfnbuf at dp->blk_ofs, normally the place left there by
// fatvol_dir_follow. All slots are found, and the directory grown, before any entry of the item is
// written, so a lack of space leaves no partial item.
FRESULT fatvol_dir_register(DIR* dp, BYTE attr, DWORD sclust, FSIZE_t size, bool contiguous) {
    FATFS* fs = dp->obj.fs;
    const WCHAR* lfn = fs->lfnbuf;
    UINT len = fatvol_wlen(lfn);
    DWORD start = dp->blk_ofs;
    if(start == 0xFFFFFFFFu) return FR_INT_ERR;
    BYTE sfn[11], ntres = 0;
    bool lossless = true, lossy = false;
    UINT need;
    if(fs->fs_type == FS_EXFAT) {
        need = 2 + (len + XDIR_NameChars - 1) / XDIR_NameChars;
    } else {
        fatvol_sfn_make(fs, sfn, &lossless, &lossy, &ntres);
        need = lossless ? 1 : (len + 12) / 13 + 1;
        if(!lossless) {
            // A numbered short name that no other item has
            bool exists = false;
            FRESULT res = FR_OK;
            // A lossy short name gets a number in any case, so only a clean one is looked up
            // first.
            if(!lossy) res = fatvol_sfn_exists(dp, sfn, &exists);
            if(res != FR_OK) return res;
            if(lossy || exists) {
                BYTE base[11];
                memcpy(base, sfn, 11);
                DWORD seq = 1;
                for(;; seq++) {
                    if(seq > 10000) return FR_DENIED;
                    // Each try starts again from the unnumbered name, since the previous tail has
                    // overwritten part of it.
                    memcpy(sfn, base, 11);
                    fatvol_sfn_add_tail(sfn, seq, lfn);
                    res = fatvol_sfn_exists(dp, sfn, &exists);
                    if(res != FR_OK) return res;
                    if(!exists) break;
                }
            }
        }
    }
    // Where each entry goes; the directory grows here if it must.
    LBA_t sects[FATVOL_XDIR_MAX_ENTRIES + 2];
    UINT offs[FATVOL_XDIR_MAX_ENTRIES + 2];
    FRESULT res = fatvol_dir_sdi(dp, start);
    // The start may lie just behind the directory's end, where fatvol_dir_sdi fails. Stepping
    // there from the entry before, with stretching allowed, adds the cluster.
    if(res != FR_OK && start >= 32) {
        res = fatvol_dir_sdi(dp, start - 32);
        if(res == FR_OK) res = fatvol_dir_next(dp, true);
    }
    for(UINT i = 0; res == FR_OK && i < need; i++) {
        if(i) res = fatvol_dir_next(dp, true);
        sects[i] = dp->sect;
        offs[i] = dp->dptr % FATVOL_SS;
    }
    if(res != FR_OK) return res;
    DWORD last = dp->dptr;
    if(fs->fs_type == FS_EXFAT && start >= 32 && start % FATVOL_SS == 0) {
        // The slot skipped to keep the set's head in one sector must not read as the end of
        // the directory: it becomes a deleted entry.
        DIR pad = *dp;
        res = fatvol_dir_sdi(&pad, start - 32);
        if(res == FR_OK) res = fatvol_win_move(fs, pad.sect);
        if(res != FR_OK) return res;
        BYTE* e = fatvol_dir_ptr(&pad);
        if(e[0] == 0) {
            memset(e, 0, 32);
            e[0] = ET_FILEDIR & 0x7F;
            fs->wflag = 1;
        }
    }
    // Must come before the new set is built, because the update uses dirbuf too. The root is left
    // out as it has no entry set to update.
    if(fs->fs_type == FS_EXFAT && (dp->obj.stat & FATVOL_STAT_GREW) && dp->obj.sclust != fs->dirbase) {
        res = fatvol_xdir_update_size(&dp->obj);
        if(res != FR_OK) return res;
    }
    DWORD tm = fatvol_time_now();
    if(fs->fs_type == FS_EXFAT) {
        BYTE* d = fs->dirbuf;
        memset(d, 0, need * 32);
        d[0] = ET_FILEDIR;
        d[XDIR_NumSec] = (BYTE)(need - 1);
        le_put16(d + XDIR_Attr, attr);
        le_put32(d + XDIR_CrtTime, tm);
        le_put32(d + XDIR_ModTime, tm);
        le_put32(d + XDIR_AccTime, tm);
        d[32] = ET_STREAM;
        // Bit 2 marks a contiguous allocation, as fatvol_xdir_load reads it; without a first
        // cluster it is not set.
        d[XDIR_GenFlags] = (BYTE)(1 | (contiguous && sclust ? 2 : 0));
        d[XDIR_NumName] = (BYTE)len;
        le_put16(d + XDIR_NameHash, fatvol_name_hash(fs, lfn, len));
        le_put64(d + XDIR_ValidFileSize, size);
        le_put32(d + XDIR_FstClus, sclust);
        le_put64(d + XDIR_FileSize, size);
        for(UINT i = 0; i < len; i++) {
            BYTE* n = d + 64 + (i / XDIR_NameChars) * 32;
            n[0] = ET_FILENAME;
            le_put16(n + 2 + (i % XDIR_NameChars) * 2, lfn[i]);
        }
        le_put16(d + XDIR_SetSum, fatvol_xdir_sum(d, need));
        // The primary entry is written last: until then no set is visible.
        for(UINT i = need; i-- > 0;) {
            res = fatvol_win_move(fs, sects[i]);
            if(res != FR_OK) return res;
            memcpy(fs->win + offs[i], d + i * 32, 32);
            fs->wflag = 1;
        }
    } else {
        BYTE sum = fatvol_sfn_sum(sfn);
        UINT nlfn = need - 1;
        for(UINT i = 0; i < need; i++) {
            res = fatvol_win_move(fs, sects[i]);
            if(res != FR_OK) return res;
            BYTE* e = fs->win + offs[i];
            memset(e, 0, 32);
            if(i < nlfn) {
                // Long-name parts go in front of the short entry in falling order: with nlfn 3 the
                // ordinals are 3, 2, 1, and the first one written carries the last-part flag.
                fatvol_lfn_put(lfn, e, (BYTE)(nlfn - i), sum, i == 0);
            } else {
                memcpy(e + DIR_Name, sfn, 11);
                e[DIR_Attr] = attr;
                e[DIR_NTres] = lossless ? ntres : 0;
                le_put32(e + DIR_CrtTime, tm);
                le_put32(e + DIR_ModTime, tm);
                le_put16(e + DIR_LstAccDate, (WORD)(tm >> 16));
                le_put16(e + DIR_FstClusLO, (WORD)sclust);
                if(fs->fs_type == FS_FAT32) le_put16(e + DIR_FstClusHI, (WORD)(sclust >> 16));
                le_put32(e + DIR_FileSize, (DWORD)size);
            }
            fs->wflag = 1;
        }
    }
    // Leaves dp as a successful fatvol_dir_find would: blk_ofs on the first entry, dptr and sect
    // on the last.
    dp->blk_ofs = start;
    dp->dptr = last;
    dp->sect = sects[need - 1];
    return FR_OK;
}

// Marks the entries from blk_ofs to the current one as deleted, so dp must stand on the item's
// last entry. The item's clusters are not released here.
FRESULT fatvol_dir_remove(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    // Saved first, because fatvol_dir_sdi overwrites dptr.
    DWORD last = dp->dptr;
    FRESULT res = fatvol_dir_sdi(dp, dp->blk_ofs);
    while(res == FR_OK) {
        res = fatvol_win_move(fs, dp->sect);
        if(res != FR_OK) break;
        BYTE* e = fatvol_dir_ptr(dp);
        // exFAT clears only the in-use bit and keeps the rest of the type; FAT replaces the first
        // byte of the name.
        if(fs->fs_type == FS_EXFAT)
            e[0] &= 0x7F;
        else
            e[0] = FATVOL_DDEM;
        fs->wflag = 1;
        if(dp->dptr >= last) break;
        res = fatvol_dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Fills `fno` for the item dp stands on, from dirbuf on exFAT, or from the short entry and lfnbuf
// on FAT. On exFAT lfnbuf is overwritten with the stored name.
void fatvol_dir_fileinfo(DIR* dp, FILINFO* fno) {
    FATFS* fs = dp->obj.fs;
    fno->altname[0] = 0;
    fno->fname[0] = 0;
    if(fs->fs_type == FS_EXFAT) {
        const BYTE* d = fs->dirbuf;
        UINT len = d[XDIR_NumName];
        for(UINT i = 0; i < len; i++)
            fs->lfnbuf[i] = le_get16(d + 64 + (i / XDIR_NameChars) * 32 + 2 + (i % XDIR_NameChars) * 2);
        fs->lfnbuf[len] = 0;
        if(!fatvol_utf16_to_utf8(fs->lfnbuf, len, fno->fname, sizeof(fno->fname))) fno->fname[0] = '?', fno->fname[1] = 0;
        fno->fattrib = (BYTE)le_get16(d + XDIR_Attr);
        fno->fsize = (fno->fattrib & AM_DIR) ? 0 : le_get64(d + XDIR_FileSize);
        DWORD tm = le_get32(d + XDIR_ModTime);
        // The packed timestamp holds the time in its low 16 bits and the date in its high 16 bits.
        fno->ftime = (WORD)tm;
        fno->fdate = (WORD)(tm >> 16);
        return;
    }
    // If the sector cannot be read, both names stay empty and the other fields are not set.
    if(fatvol_win_move(fs, dp->sect) != FR_OK) return;
    const BYTE* e = fatvol_dir_ptr(dp);
    fatvol_sfn_to_utf8(e, fno->altname, sizeof(fno->altname), false);
    // An empty lfnbuf means the item has no valid long name; the short name then serves as fname,
    // as it does when the conversion fails.
    if(!fs->lfnbuf[0] || !fatvol_utf16_to_utf8(fs->lfnbuf, fatvol_wlen(fs->lfnbuf), fno->fname, sizeof(fno->fname)))
        fatvol_sfn_to_utf8(e, fno->fname, sizeof(fno->fname), true);
    fno->fattrib = e[DIR_Attr];
    fno->fsize = (e[DIR_Attr] & AM_DIR) ? 0 : le_get32(e + DIR_FileSize);
    fno->ftime = le_get16(e + DIR_ModTime);
    fno->fdate = le_get16(e + DIR_ModDate);
}
