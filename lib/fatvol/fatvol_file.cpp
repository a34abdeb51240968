// Files and the path operations: open, read, write, seek, truncate, sync, close; directories,
// stat, unlink, mkdir and the volume label.
#include <lib/fatvol/fatvol_internal.h>

namespace {

// The array is handed to fatvol_file_write_core as if it were caller data, so whole sectors of
// zeros go to the drive without passing through the file buffer.
const BYTE fatvol_zeros[8 * FATVOL_SS] = {}; // source of gap filling, eight sectors per write

// Gate for read, write, seek, sync and truncate. The error stored by fatvol_file_abort is returned
// again here, so after a failure that left position, buffer or chain in doubt the file refuses
// further work. f_close leaves this check out so that it can still release such a file.
FRESULT fatvol_file_validate(FIL* fp, FATFS** fs) {
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = fatvol_object_validate(&fp->obj, fs);
    if(res != FR_OK) return res;
    if(fp->err) return (FRESULT)fp->err;
    return FR_OK;
}

// Makes an error stick to the open file: fatvol_file_validate returns it on later calls. Results
// that leave the file usable, such as a full volume, are returned without going through here.
FRESULT fatvol_file_abort(FIL* fp, FRESULT res) {
    fp->err = (BYTE)res;
    return res;
}

// The dirty flag falls only after the write succeeded, so a failed flush keeps the buffer marked
// as not yet on the drive.
FRESULT fatvol_file_flush_buf(FIL* fp) {
    if(!(fp->flag & FATVOL_FA_DIRTY)) return FR_OK;
    FRESULT res = fatvol_disk_write(fp->obj.fs, fp->buf, fp->sect, 1);
    if(res != FR_OK) return res;
    fp->flag &= (BYTE)~FATVOL_FA_DIRTY;
    return FR_OK;
}

// The single sector buffer is written back before it is reused, otherwise bytes that exist only in
// memory would be lost. fp->sect changes last, once the buffer really holds the new sector.
FRESULT fatvol_file_load_buf(FIL* fp, LBA_t sect) {
    if(fp->sect == sect) return FR_OK;
    FRESULT res = fatvol_file_flush_buf(fp);
    if(res != FR_OK) return res;
    if(disk_read(fp->obj.fs->pdrv, fp->buf, sect, 1) != RES_OK) return FR_DISK_ERR;
    fp->sect = sect;
    return FR_OK;
}

// Next cluster of a contiguous stretch after clst, if the object goes on there.
bool fatvol_file_contiguous_next(FIL* fp, DWORD clst) {
    DWORD next = 0;
    // A lookup error simply ends the stretch. The caller transfers what it has so far and meets
    // the error again when it steps to the next cluster itself.
    if(fatvol_chain_next(&fp->obj, clst, &next) != FR_OK) return false;
    return next == clst + 1;
}

// Writes at fptr and raises objsize and valid as it goes. Each round handles one piece: a run of
// whole sectors straight from src, or part of one sector through the buffer. The caller must have
// closed any gap between valid and fptr. On a full volume the result is FR_OK with *bw below btw,
// so callers have to compare the two.
FRESULT fatvol_file_write_core(FIL* fp, const BYTE* src, UINT btw, UINT* bw) {
    FATFS* fs = fp->obj.fs;
    *bw = 0;
    // FAT stores the size in 32 bits, so the request is cut at 4 GiB minus 1. With fptr at
    // 0xFFFFFF00 and btw 512, only 255 bytes remain to be written.
    if(fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFu) btw = (UINT)(0xFFFFFFFFu - fp->fptr);
    while(btw) {
        // Sector index inside the cluster; the mask works because csize is a power of two. With
        // csize 8 and fptr 5120 the file sector is 10, and 10 & 7 gives 2.
        UINT csect = (UINT)(fp->fptr / FATVOL_SS) & (fs->csize - 1u);
        if(fp->fptr % FATVOL_SS == 0) {
            // On a cluster boundary fp->clust still names the cluster that holds the byte before
            // fptr, so the step to the next cluster happens here, and only when there is data to
            // put into it. At fptr 0 there is no previous cluster and the chain start is used.
            if(csect == 0) {
                DWORD clst = 0;
                FRESULT res = FR_OK;
                if(fp->fptr == 0) {
                    clst = fp->obj.sclust;
                    if(!clst) res = fatvol_chain_stretch(&fp->obj, 0, &clst);
                } else {
                    res = fatvol_chain_next(&fp->obj, fp->clust, &clst);
                    if(res == FR_OK && !clst) res = fatvol_chain_stretch(&fp->obj, fp->clust, &clst);
                }
                if(res == FR_DENIED) break; // volume full: a short write
                if(res != FR_OK) return fatvol_file_abort(fp, res);
                fp->clust = clst;
            }
            LBA_t sect = fatvol_clust2sect(fs, fp->clust);
            if(!sect) return fatvol_file_abort(fp, FR_INT_ERR);
            sect += csect;
            UINT cc = btw / FATVOL_SS;
            if(cc) {
                // Whole sectors straight from the caller, across clusters that follow each other.
                UINT avail = fs->csize - csect;
                // Extends the run while the following cluster is the direct neighbour, allocating
                // at the end of the chain, so one drive write can cover several clusters. A
                // neighbour elsewhere, a full volume or an error just ends the run; what was
                // gathered is still written.
                while(avail < cc) {
                    DWORD next = 0;
                    FRESULT res = fatvol_chain_next(&fp->obj, fp->clust, &next);
                    if(res == FR_OK && !next) res = fatvol_chain_stretch(&fp->obj, fp->clust, &next);
                    if(res != FR_OK || next != fp->clust + 1) break;
                    fp->clust = next;
                    avail += fs->csize;
                }
                if(cc > avail) cc = avail;
                // The run may cover the buffered sector. The buffer takes the new content and
                // loses its dirty flag, because a later flush of the old bytes would overwrite
                // what is written here. If the run starts at sector 100 and the buffer holds 102,
                // the copy starts 1024 bytes into src. The first comparison keeps the unsigned
                // subtraction from wrapping.
                if(fp->sect >= sect && fp->sect - sect < cc) {
                    memcpy(fp->buf, src + (fp->sect - sect) * FATVOL_SS, FATVOL_SS);
                    fp->flag &= (BYTE)~FATVOL_FA_DIRTY;
                }
                FRESULT wres = fatvol_disk_write(fs, src, sect, cc);
                if(wres != FR_OK) return fatvol_file_abort(fp, wres);
                UINT n = cc * FATVOL_SS;
                src += n;
                btw -= n;
                *bw += n;
                fp->fptr += n;
                if(fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
                if(fp->fptr > fp->obj.valid) fp->obj.valid = fp->fptr;
                fp->flag |= FATVOL_FA_MODIFIED;
                continue;
            }
            if(fp->sect != sect) {
                FRESULT res = fatvol_file_flush_buf(fp);
                if(res != FR_OK) return fatvol_file_abort(fp, res);
                // Old content has to be read only if the sector holds valid data at or after fptr,
                // since just a part of it gets replaced. Past the valid length there is nothing to
                // keep, so a zeroed buffer saves the read.
                if(fp->fptr < fp->obj.valid) {
                    if(disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return fatvol_file_abort(fp, FR_DISK_ERR);
                } else {
                    memset(fp->buf, 0, FATVOL_SS);
                }
                fp->sect = sect;
            }
        }
        // Inside a sector the bytes go to the buffer without a look at fp->sect, so the buffer
        // must already hold the sector of fptr. The data stays there until a flush, a move to
        // another sector or f_sync.
        UINT ofs = (UINT)(fp->fptr % FATVOL_SS);
        UINT n = FATVOL_SS - ofs;
        if(n > btw) n = btw;
        memcpy(fp->buf + ofs, src, n);
        fp->flag |= FATVOL_FA_DIRTY | FATVOL_FA_MODIFIED;
        src += n;
        btw -= n;
        *bw += n;
        fp->fptr += n;
        if(fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if(fp->fptr > fp->obj.valid) fp->obj.valid = fp->fptr;
    }
    return FR_OK;
}

// Moves to ofs inside the allocation, growing it when expand is set.
FRESULT fatvol_file_seek_core(FIL* fp, FSIZE_t ofs, bool expand) {
    FATFS* fs = fp->obj.fs;
    DWORD bcs = fatvol_bytes_per_cluster(fs);
    FRESULT res = FR_OK;
    // Position 0 has no preceding byte and therefore no current cluster; read and write start from
    // obj.sclust when fptr is 0.
    if(ofs == 0) {
        fp->fptr = 0;
        fp->clust = 0;
        return FR_OK;
    }
    // Index of the cluster that holds the byte before ofs, which keeps fp->clust behind the
    // boundary as read and write expect. With 4096-byte clusters, ofs 4096 gives 0 and ofs 4097
    // gives 1.
    DWORD target = (DWORD)((ofs - 1) / bcs);
    DWORD idx = 0, clst = fp->obj.sclust;
    DWORD have = (DWORD)((fp->obj.objsize + bcs - 1) / bcs);
    // A contiguous exFAT object needs no chain walk, as the cluster follows from the start by
    // addition. The jump stops at the last cluster covered by the size; whatever lies beyond has
    // to be allocated in the loop below.
    if(fs->fs_type == FS_EXFAT && (fp->obj.stat & FATVOL_STAT_CONTIG) && clst && have) {
        idx = target < have ? target : have - 1;
        clst = fp->obj.sclust + idx;
    } else if(fp->fptr > 0 && fp->clust && (DWORD)((fp->fptr - 1) / bcs) <= target) {
        idx = (DWORD)((fp->fptr - 1) / bcs);
        clst = fp->clust;
    }
    // An empty file has no cluster yet. Without expand this means that size and chain disagree.
    if(!clst) {
        if(!expand) return FR_INT_ERR;
        res = fatvol_chain_stretch(&fp->obj, 0, &clst);
        if(res != FR_OK) return res;
        idx = 0;
    }
    while(idx < target) {
        DWORD next = 0;
        res = fatvol_chain_next(&fp->obj, clst, &next);
        if(res != FR_OK) return res;
        if(!next) {
            if(!expand) return FR_INT_ERR;
            res = fatvol_chain_stretch(&fp->obj, clst, &next);
            if(res != FR_OK) {
                // Volume full: the file ends with what could be allocated.
                FSIZE_t reached = (FSIZE_t)(idx + 1) * bcs;
                if(reached > fp->obj.objsize) fp->obj.objsize = reached;
                fp->fptr = reached;
                fp->clust = clst;
                fp->flag |= FATVOL_FA_MODIFIED;
                return res;
            }
            // The new cluster counts from here on (a contiguous chain ends at the size).
            if(fs->fs_type == FS_EXFAT && (fp->obj.stat & FATVOL_STAT_CONTIG)) {
                // idx has not moved yet, so the new cluster is number idx + 1 and the allocation
                // now covers idx + 2 clusters. With 4096-byte clusters, one existing cluster and
                // ofs 10000, the size goes to 8192 in the first round and to 10000 in the second,
                // capped at the target.
                FSIZE_t reached = (FSIZE_t)(idx + 2) * bcs;
                if(reached > fp->obj.objsize) fp->obj.objsize = reached < ofs ? reached : ofs;
            }
        }
        clst = next;
        idx++;
    }
    fp->fptr = ofs;
    fp->clust = clst;
    return FR_OK;
}

FRESULT fatvol_file_zero_fill(FIL* fp, FSIZE_t from, FSIZE_t to) {
    FSIZE_t keep = fp->fptr;
    FRESULT res = fatvol_file_seek_core(fp, from, false);
    while(res == FR_OK && fp->fptr < to) {
        FSIZE_t left = to - fp->fptr;
        // A full piece is shortened by the offset inside the sector so that it ends on a sector
        // boundary, and the pieces after it go out as whole sectors. At offset 100 the first one
        // has 4096 - 100 = 3996 bytes.
        UINT n = left < sizeof(fatvol_zeros) ? (UINT)left : (UINT)sizeof(fatvol_zeros) - (UINT)(fp->fptr % FATVOL_SS);
        UINT bw = 0;
        res = fatvol_file_write_core(fp, fatvol_zeros, n, &bw);
        // fatvol_file_write_core reports a full volume as a short write with FR_OK; here an
        // incomplete fill must count as a failure.
        if(res == FR_OK && bw != n) res = FR_DENIED;
    }
    if(res == FR_OK) res = fatvol_file_seek_core(fp, keep, false);
    return res;
}

// Positions the buffer on the sector of fptr when fptr is inside a sector.
FRESULT fatvol_file_settle(FIL* fp) {
    // On a sector boundary nothing is loaded, because the next read or write picks its own sector
    // there.
    if(fp->fptr % FATVOL_SS == 0 || !fp->clust) return FR_OK;
    FATFS* fs = fp->obj.fs;
    LBA_t sect = fatvol_clust2sect(fs, fp->clust);
    if(!sect) return FR_INT_ERR;
    // Counts from the byte before fptr, which belongs to fp->clust. With 4096-byte clusters and
    // fptr 1000, 999 / 512 gives sector 1 of the cluster.
    sect += (UINT)(((fp->fptr - 1) % fatvol_bytes_per_cluster(fs)) / FATVOL_SS);
    return fatvol_file_load_buf(fp, sect);
}

// Copies start cluster, sizes and times from the open object into its directory entry and sets the
// archive bit. On FAT the entry is changed in the volume's sector window only, so the caller has
// to follow with fatvol_win_flush or fatvol_fs_sync to get it onto the drive.
FRESULT fatvol_file_store_entry(FIL* fp) {
    FATFS* fs = fp->obj.fs;
    DWORD tm = fatvol_time_now();
    if(fs->fs_type == FS_EXFAT) {
        DIR dj;
        FRESULT res = fatvol_xdir_load_obj(&fp->obj, &dj);
        if(res != FR_OK) return res;
        BYTE* d = fs->dirbuf;
        le_put16(d + XDIR_Attr, (WORD)(le_get16(d + XDIR_Attr) | AM_ARC));
        le_put32(d + XDIR_ModTime, tm);
        le_put32(d + XDIR_AccTime, tm);
        d[XDIR_ModTime10] = 0;
        // Bit 0 says that the entry may own clusters, bit 1 that they are contiguous and the FAT
        // is not to be consulted. Bit 1 is set only with a start cluster, since an empty file has
        // no run to describe.
        d[XDIR_GenFlags] = (BYTE)(1 | ((fp->obj.stat & FATVOL_STAT_CONTIG) && fp->obj.sclust ? 2 : 0));
        le_put64(d + XDIR_ValidFileSize, fp->obj.valid);
        le_put64(d + XDIR_FileSize, fp->obj.objsize);
        le_put32(d + XDIR_FstClus, fp->obj.sclust);
        return fatvol_xdir_store_head(&dj);
    }
    FRESULT res = fatvol_win_move(fs, fp->dir_sect);
    if(res != FR_OK) return res;
    BYTE* e = fs->win + fp->dir_ofs;
    e[DIR_Attr] |= AM_ARC;
    le_put16(e + DIR_FstClusLO, (WORD)fp->obj.sclust);
    // FAT12 and FAT16 cluster numbers fit into the low word, so the high word is written on FAT32
    // only.
    if(fs->fs_type == FS_FAT32) le_put16(e + DIR_FstClusHI, (WORD)(fp->obj.sclust >> 16));
    le_put32(e + DIR_FileSize, (DWORD)fp->obj.objsize);
    le_put32(e + DIR_ModTime, tm);
    // The upper half of the packed time stamp is the date, and FAT keeps no time of day for the
    // last access.
    le_put16(e + DIR_LstAccDate, (WORD)(tm >> 16));
    fs->wflag = 1;
    return FR_OK;
}

// A synced file no longer keeps its volume dirty.
void fatvol_file_release(FIL* fp) {
    // The held flag ties each file to at most one count in n_held, so repeated syncs cannot lower
    // the count twice.
    if(!fp->held) return;
    fp->held = 0;
    if(fp->obj.fs->n_held) fp->obj.fs->n_held--;
}

// Common start of the path operations: finds the volume, moves the caller's path pointer through
// fatvol_volume_find, and hands back a cleared DIR bound to that volume. The write argument tells
// the volume lookup whether the operation intends to change anything.
FRESULT fatvol_path_start(const TCHAR** path, FATFS** fs, DIR* dj, bool write) {
    if(!path || !*path) return FR_INVALID_NAME;
    FRESULT res = fatvol_volume_find(path, fs, write);
    if(res != FR_OK) return res;
    memset(dj, 0, sizeof(*dj));
    dj->obj.fs = *fs;
    return FR_OK;
}

} // namespace

// Counts a modified file once in its volume's n_held. f_sync and f_truncate take the count back
// through fatvol_file_release after everything was stored.
void fatvol_file_hold(FIL* fp) {
    if(fp->held || !(fp->flag & FATVOL_FA_MODIFIED)) return;
    fp->held = 1;
    fp->obj.fs->n_held++;
}

// Looks the path up, creates or empties the file as mode asks, and fills in fp only once the disk
// side has succeeded. Until then obj.fs stays null, so a failed open does not leave a bound file
// object behind.
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if(!fp) return FR_INVALID_OBJECT;
    fp->obj.fs = nullptr;
    // mode is stored in fp->flag, which also carries the internal dirty and modified bits; the
    // mask keeps a caller from setting those.
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    FATFS* fs;
    DIR dj;
    FRESULT res = fatvol_path_start(&path, &fs, &dj, (mode & ~FA_READ) != 0);
    if(res != FR_OK) return res;
    bool is_root = false;
    res = fatvol_dir_follow(&dj, path, &is_root);
    if(res == FR_OK && is_root) return FR_INVALID_NAME;
    bool changed = false;
    FFOBJID obj;
    if(mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if(res == FR_NO_FILE) {
            res = fatvol_dir_register(&dj, AM_ARC, 0, 0, false);
            if(res == FR_OK) res = fatvol_dir_open_obj(&dj, &obj);
            changed = true;
        } else if(res == FR_OK) {
            res = fatvol_dir_open_obj(&dj, &obj);
            // Read-only files and directories are refused before FA_CREATE_NEW is looked at, so
            // such a name gives FR_DENIED and not FR_EXIST.
            if(res == FR_OK && (obj.attr & (AM_RDO | AM_DIR))) res = FR_DENIED;
            else if(res == FR_OK && (mode & FA_CREATE_NEW)) res = FR_EXIST;
            if(res == FR_OK && (mode & FA_CREATE_ALWAYS) && (obj.sclust || obj.objsize)) {
                // The entry lets go of the data before the clusters are freed.
                res = fatvol_chain_check(&obj, obj.sclust);
                // The copy keeps the start cluster and the contiguous state, which
                // fatvol_chain_remove needs after obj has been emptied.
                FFOBJID old = obj;
                if(res == FR_OK) {
                    // fatvol_file_store_entry works on a FIL, so a temporary one carries the
                    // emptied object and, on FAT, the place of its directory entry.
                    FIL tmp = {};
                    tmp.obj = obj;
                    tmp.obj.sclust = 0;
                    tmp.obj.objsize = 0;
                    tmp.obj.valid = 0;
                    tmp.obj.stat = 0;
                    if(fs->fs_type != FS_EXFAT) {
                        tmp.dir_sect = dj.sect;
                        tmp.dir_ofs = dj.dptr % FATVOL_SS;
                    }
                    res = fatvol_file_store_entry(&tmp);
                    // The emptied entry must be on the drive before the clusters are released;
                    // otherwise an interruption could leave it pointing at free ones.
                    if(res == FR_OK) res = fatvol_win_flush(fs);
                    if(res == FR_OK && old.sclust) res = fatvol_chain_remove(&old, old.sclust, 0);
                    obj = tmp.obj;
                }
                changed = true;
            }
        }
    } else if(res == FR_OK) {
        res = fatvol_dir_open_obj(&dj, &obj);
        if(res == FR_OK && (obj.attr & AM_DIR)) res = FR_NO_FILE;
        else if(res == FR_OK && (mode & FA_WRITE) && (obj.attr & AM_RDO)) res = FR_DENIED;
    }
    if(res == FR_OK && changed) res = fatvol_fs_sync(fs);
    if(res != FR_OK) return res;
    // Clears the fields in front of the sector buffer, including the stored error and the held
    // flag. The buffer itself needs no clearing, because sect 0 marks it as holding no file
    // sector.
    memset(fp, 0, offsetof(FIL, buf));
    fp->obj = obj;
    fp->flag = mode;
    fp->sect = 0;
    if(fs->fs_type != FS_EXFAT) {
        fp->dir_sect = dj.sect;
        fp->dir_ofs = dj.dptr % FATVOL_SS;
    }
    // A created or emptied file counts as modified from the start, so f_close stores its entry
    // even if nothing is written.
    if(changed) fp->flag |= FATVOL_FA_MODIFIED;
    // Compared with the full mask, so a mode that has only some of its bits does not count as
    // append.
    if((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND && fp->obj.objsize) {
        res = fatvol_file_seek_core(fp, fp->obj.objsize, false);
        if(res == FR_OK) res = fatvol_file_settle(fp);
        if(res != FR_OK) {
            fp->obj.fs = nullptr;
            return res;
        }
    }
    return FR_OK;
}

// Reads from fptr, whole sectors directly into the caller's memory and partial ones through the
// buffer. The request is cut to what is left of the file, so reading at the end gives FR_OK with
// *br 0.
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    UINT dummy;
    if(!br) br = &dummy;
    *br = 0;
    FATFS* fs;
    FRESULT res = fatvol_file_validate(fp, &fs);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_READ)) return FR_DENIED;
    if(!buff && btr) return FR_INVALID_PARAMETER;
    BYTE* dst = (BYTE*)buff;
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    if(btr > remain) btr = (UINT)remain;
    while(btr) {
        FSIZE_t at = fp->fptr;
        UINT n;
        UINT csect = (UINT)(fp->fptr / FATVOL_SS) & (fs->csize - 1u);
        if(fp->fptr % FATVOL_SS == 0) {
            if(csect == 0) {
                DWORD clst = 0;
                if(fp->fptr == 0)
                    clst = fp->obj.sclust;
                else if((res = fatvol_chain_next(&fp->obj, fp->clust, &clst)) != FR_OK)
                    return fatvol_file_abort(fp, res);
                if(clst < 2) return fatvol_file_abort(fp, FR_INT_ERR); // chain shorter than the size
                fp->clust = clst;
            }
            LBA_t sect = fatvol_clust2sect(fs, fp->clust);
            if(!sect) return fatvol_file_abort(fp, FR_INT_ERR);
            sect += csect;
            UINT cc = btr / FATVOL_SS;
            if(cc) {
                UINT avail = fs->csize - csect;
                // Clusters that lie side by side are joined into one drive read. fp->clust moves
                // along, so it ends on the last cluster of the run; if cc stops exactly at its
                // end, the next round steps on from there.
                while(avail < cc && fatvol_file_contiguous_next(fp, fp->clust)) {
                    fp->clust++;
                    avail += fs->csize;
                }
                if(cc > avail) cc = avail;
                if(disk_read(fs->pdrv, dst, sect, cc) != RES_OK) return fatvol_file_abort(fp, FR_DISK_ERR);
                // The drive was read directly, but the buffer may hold a newer version of one of
                // these sectors. Its content is laid over the result instead of forcing a write
                // during a read.
                if((fp->flag & FATVOL_FA_DIRTY) && fp->sect >= sect && fp->sect - sect < cc)
                    memcpy(dst + (fp->sect - sect) * FATVOL_SS, fp->buf, FATVOL_SS);
                n = cc * FATVOL_SS;
            } else {
                res = fatvol_file_load_buf(fp, sect);
                if(res != FR_OK) return fatvol_file_abort(fp, res);
                n = btr;
                memcpy(dst, fp->buf, n);
            }
        } else {
            UINT ofs = (UINT)(fp->fptr % FATVOL_SS);
            n = FATVOL_SS - ofs;
            if(n > btr) n = btr;
            memcpy(dst, fp->buf + ofs, n);
        }
        // Beyond the valid data length the content is zero, whatever the clusters hold.
        if(at + n > fp->obj.valid) {
            // First byte of this piece that lies past the valid length. With at 1024, n 512 and
            // valid 1200, from is 176 and the last 336 bytes become zero.
            FSIZE_t from = at < fp->obj.valid ? fp->obj.valid - at : 0;
            memset(dst + from, 0, (size_t)(n - from));
        }
        dst += n;
        btr -= n;
        *br += n;
        fp->fptr += n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    UINT dummy;
    if(!bw) bw = &dummy;
    *bw = 0;
    FATFS* fs;
    FRESULT res = fatvol_file_validate(fp, &fs);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    if(!buff && btw) return FR_INVALID_PARAMETER;
    // An empty write returns before the gap handling, so it neither extends the valid data nor
    // marks the file as modified.
    if(!btw) return FR_OK;
    if(fp->fptr > fp->obj.valid) {
        // exFAT: the gap after the valid data becomes zeros before data lands behind it.
        res = fatvol_file_zero_fill(fp, fp->obj.valid, fp->fptr);
        if(res != FR_OK) return fatvol_file_abort(fp, res);
    }
    // The result is passed on without aborting here, as the core has already stored its own
    // errors. A full volume shows only as *bw below btw.
    res = fatvol_file_write_core(fp, (const BYTE*)buff, btw, bw);
    fatvol_file_hold(fp);
    return res;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT res = fatvol_file_validate(fp, &fs);
    if(res != FR_OK) return res;
    bool writable = fp->flag & FA_WRITE;
    // Without write access a file cannot grow, so the position stops at its end.
    if(ofs > fp->obj.objsize && !writable) ofs = fp->obj.objsize;
    if(fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFu) ofs = 0xFFFFFFFFu;
    // Taken before the seek, because fatvol_file_seek_core may already raise objsize while it adds
    // clusters to a contiguous chain.
    FSIZE_t old_size = fp->obj.objsize;
    bool expand = ofs > old_size;
    res = fatvol_file_seek_core(fp, ofs, expand);
    fatvol_file_hold(fp);
    if(res == FR_DENIED) return res; // volume full: the file grew as far as it could
    if(res != FR_OK) return fatvol_file_abort(fp, res);
    if(expand) {
        fp->obj.objsize = ofs;
        fp->flag |= FATVOL_FA_MODIFIED;
        // FAT has no valid data length: the new part is cleared now.
        if(fs->fs_type != FS_EXFAT) {
            res = fatvol_file_zero_fill(fp, old_size, ofs);
            if(res != FR_OK) return fatvol_file_abort(fp, res);
            fp->obj.valid = ofs;
        }
    }
    res = fatvol_file_settle(fp);
    if(res != FR_OK) return fatvol_file_abort(fp, res);
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT res = fatvol_file_validate(fp, &fs);
    if(res != FR_OK) return res;
    // Nothing changed since the last sync, so the drive is left alone and repeated calls cost
    // nothing.
    if(!(fp->flag & FATVOL_FA_MODIFIED)) return FR_OK;
    res = fatvol_file_flush_buf(fp);
    // Data and allocation reach the disk before the entry that points at them.
    if(res == FR_OK) res = fatvol_win_flush(fs);
    if(res == FR_OK) res = fatvol_file_store_entry(fp);
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    if(res != FR_OK) return fatvol_file_abort(fp, res);
    // Cleared after every step succeeded. On a failure the file keeps both the modified mark and
    // its place in the volume's count.
    fp->flag &= (BYTE)~FATVOL_FA_MODIFIED;
    fatvol_file_release(fp);
    return FR_OK;
}

// Cuts the file at fptr. It works with two descriptions of the file: fp->obj becomes the short
// version that is recorded, while old still describes the full chain for finding, checking and
// freeing the tail.
FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT res = fatvol_file_validate(fp, &fs);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    if(fp->fptr >= fp->obj.objsize) return FR_OK;
    FFOBJID old = fp->obj;
    DWORD from = 0, prev = 0;
    if(fp->fptr == 0) {
        from = old.sclust;
    } else {
        // fp->clust holds the last byte that stays, so the tail starts at its successor. With
        // 4096-byte clusters, size 10000 and fptr 4096, the first cluster stays and the other two
        // are freed; at fptr 4097 the second one stays too. A from of 0 means that no whole
        // cluster is left over.
        prev = fp->clust;
        res = fatvol_chain_next(&old, prev, &from);
        if(res != FR_OK) return fatvol_file_abort(fp, res);
    }
    if(from) {
        // The tail is checked before anything changes, so a damaged chain stops the operation
        // while the entry still describes the whole file.
        res = fatvol_chain_check(&old, from);
        if(res != FR_OK) return fatvol_file_abort(fp, res);
    }
    fp->obj.objsize = fp->fptr;
    if(fp->obj.valid > fp->fptr) fp->obj.valid = fp->fptr;
    if(fp->fptr == 0) {
        fp->obj.sclust = 0;
        fp->obj.stat &= (BYTE)~FATVOL_STAT_CONTIG;
        fp->clust = 0;
    }
    fp->flag |= FATVOL_FA_MODIFIED;
    fatvol_file_hold(fp);
    // The shorter file is recorded before its tail is freed: a cut leaves lost clusters at most.
    res = fatvol_file_flush_buf(fp);
    if(res == FR_OK) res = fatvol_win_flush(fs);
    if(res == FR_OK) res = fatvol_file_store_entry(fp);
    if(res == FR_OK) res = fatvol_win_flush(fs);
    if(res == FR_OK && from) res = fatvol_chain_remove(&old, from, prev);
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    if(res != FR_OK) return fatvol_file_abort(fp, res);
    fp->flag &= (BYTE)~FATVOL_FA_MODIFIED;
    fatvol_file_release(fp);
    return FR_OK;
}

// Checks only the object, not the stored error, so a failed file can be closed as well; it then
// reports that error and skips the sync. The object is unbound in either case, even if the final
// f_sync fails.
FRESULT f_close(FIL* fp) {
    if(!fp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT res = fatvol_object_validate(&fp->obj, &fs);
    if(res != FR_OK) return res;
    res = fp->err ? (FRESULT)fp->err : f_sync(fp);
    fp->obj.fs = nullptr;
    return res;
}

// Works on a local DIR and copies it to dp at the very end, so a failed call leaves dp unbound. A
// missing name and a name that is not a directory both give FR_NO_PATH.
FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if(!dp) return FR_INVALID_OBJECT;
    dp->obj.fs = nullptr;
    FATFS* fs;
    DIR dj;
    FRESULT res = fatvol_path_start(&path, &fs, &dj, false);
    if(res != FR_OK) return res;
    bool is_root = false;
    res = fatvol_dir_follow(&dj, path, &is_root);
    if(res == FR_NO_FILE) return FR_NO_PATH;
    if(res != FR_OK) return res;
    if(!is_root) {
        FFOBJID sub;
        res = fatvol_dir_open_obj(&dj, &sub);
        if(res != FR_OK) return res;
        if(!(sub.attr & AM_DIR)) return FR_NO_PATH;
        dj.obj = sub;
    }
    res = fatvol_dir_sdi(&dj, 0);
    if(res != FR_OK) return res;
    *dp = dj;
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    if(!dp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT res = fatvol_object_validate(&dp->obj, &fs);
    if(res != FR_OK) return res;
    dp->obj.fs = nullptr;
    return FR_OK;
}

// Returns one item per call and then moves on. The end is an empty fname with FR_OK, and it stays
// so on further calls because sect 0 serves as the end mark. A null fno rewinds the directory.
FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    if(!dp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT res = fatvol_object_validate(&dp->obj, &fs);
    if(res != FR_OK) return res;
    if(!fno) return fatvol_dir_sdi(dp, 0);
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    fno->fsize = 0;
    fno->fattrib = 0;
    if(dp->sect == 0) return FR_OK; // already at the end
    res = fatvol_dir_read(dp, false);
    if(res == FR_NO_FILE) {
        dp->sect = 0;
        return FR_OK;
    }
    if(res != FR_OK) return res;
    fatvol_dir_fileinfo(dp, fno);
    res = fatvol_dir_next(dp, false);
    // Running out of entries while moving on is no error for this call, since fno is already
    // filled. The end is only remembered for the next one.
    if(res == FR_NO_FILE) {
        dp->sect = 0;
        res = FR_OK;
    }
    return res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    FATFS* fs;
    DIR dj;
    FRESULT res = fatvol_path_start(&path, &fs, &dj, false);
    if(res != FR_OK) return res;
    bool is_root = false;
    res = fatvol_dir_follow(&dj, path, &is_root);
    if(res != FR_OK) return res;
    if(is_root) return FR_INVALID_NAME;
    if(fno) {
        if(fs->fs_type != FS_EXFAT) {
            // Read the item again for its own long name (the lookup left the given one).
            res = fatvol_dir_sdi(&dj, dj.blk_ofs);
            if(res == FR_OK) res = fatvol_dir_read(&dj, false);
            // The lookup has just found this item, so not finding it again means an inconsistent
            // directory and not a missing file.
            if(res == FR_NO_FILE) res = FR_INT_ERR;
            if(res != FR_OK) return res;
        }
        fatvol_dir_fileinfo(&dj, fno);
    }
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    FATFS* fs;
    DIR dj;
    FRESULT res = fatvol_path_start(&path, &fs, &dj, true);
    if(res != FR_OK) return res;
    bool is_root = false;
    res = fatvol_dir_follow(&dj, path, &is_root);
    if(res != FR_OK) return res;
    if(is_root) return FR_INVALID_NAME;
    FFOBJID obj;
    res = fatvol_dir_open_obj(&dj, &obj);
    if(res != FR_OK) return res;
    if(obj.attr & AM_RDO) return FR_DENIED;
    if(obj.attr & AM_DIR) {
        // A separate cursor looks into the directory, so dj stays on the entry that is to be
        // removed. The first item found is enough to refuse.
        DIR sub = {};
        sub.obj = obj;
        res = fatvol_dir_sdi(&sub, 0);
        if(res == FR_OK) res = fatvol_dir_read(&sub, false);
        if(res == FR_OK) return FR_DENIED; // not empty
        if(res != FR_NO_FILE) return res;
    }
    if(obj.sclust) {
        // Runs before the entry is touched, so a damaged chain makes the call fail with the
        // directory unchanged.
        res = fatvol_chain_check(&obj, obj.sclust);
        if(res != FR_OK) return res;
    }
    // Entry first, clusters after: a cut leaves lost clusters, never an entry on freed ones.
    res = fatvol_dir_remove(&dj);
    if(res == FR_OK) res = fatvol_win_flush(fs);
    if(res == FR_OK && obj.sclust) res = fatvol_chain_remove(&obj, obj.sclust, 0);
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    return res;
}

// Builds the new directory's cluster completely and registers its name last, so the parent never
// refers to a cluster with old content.
FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    DIR dj;
    FRESULT res = fatvol_path_start(&path, &fs, &dj, true);
    if(res != FR_OK) return res;
    bool is_root = false;
    res = fatvol_dir_follow(&dj, path, &is_root);
    if(res == FR_OK) return FR_EXIST;
    if(res != FR_NO_FILE) return res;
    FFOBJID obj = {};
    obj.fs = fs;
    DWORD dcl = 0;
    res = fatvol_chain_stretch(&obj, 0, &dcl);
    // A zero first byte marks the end of a directory, so the cleared cluster reads as empty behind
    // whatever is put at its start.
    if(res == FR_OK) res = fatvol_cluster_zero(fs, dcl);
    if(res == FR_OK && fs->fs_type != FS_EXFAT) {
        res = fatvol_win_move(fs, fatvol_clust2sect(fs, dcl));
        if(res == FR_OK) {
            DWORD tm = fatvol_time_now();
            // FAT expects cluster 0 in the parent entry when the parent is the root, even on
            // FAT32, where the root has a real cluster number.
            DWORD parent = dj.obj.sclust == fs->dirbase && fs->fs_type == FS_FAT32 ? 0 : dj.obj.sclust;
            // Entry 0 is "." and points at the new cluster itself, entry 1 is ".." and points at
            // the parent. Both names are padded with spaces to 11 bytes.
            for(UINT i = 0; i < 2; i++) {
                BYTE* e = fs->win + i * 32;
                memset(e, ' ', 11);
                e[0] = '.';
                if(i) e[1] = '.';
                e[DIR_Attr] = AM_DIR;
                le_put32(e + DIR_CrtTime, tm);
                le_put32(e + DIR_ModTime, tm);
                DWORD c = i ? parent : dcl;
                le_put16(e + DIR_FstClusLO, (WORD)c);
                if(fs->fs_type == FS_FAT32) le_put16(e + DIR_FstClusHI, (WORD)(c >> 16));
            }
            fs->wflag = 1;
        }
    }
    if(res == FR_OK) res = fatvol_win_flush(fs);
    if(res == FR_OK)
        res = fatvol_dir_register(&dj, AM_DIR, dcl, fs->fs_type == FS_EXFAT ? fatvol_bytes_per_cluster(fs) : 0, true);
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    return res;
}

// label needs room for 34 bytes: 11 UTF-16 units take at most 3 bytes each in UTF-8, which is 33,
// plus the terminator. A volume without label gives an empty string and FR_OK, and vsn is filled
// in that case too.
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    const TCHAR* p = path ? path : "";
    FRESULT res = fatvol_volume_find(&p, &fs, false);
    if(res != FR_OK) return res;
    if(label) {
        label[0] = 0;
        DIR dj = {};
        dj.obj.fs = fs;
        res = fatvol_dir_open_root(fs, &dj.obj);
        if(res == FR_OK) res = fatvol_dir_sdi(&dj, 0);
        if(res == FR_OK) res = fatvol_dir_read(&dj, true);
        if(res == FR_OK) {
            const BYTE* e = fatvol_dir_ptr(&dj);
            if(fs->fs_type == FS_EXFAT) {
                // The length byte comes from the disk, so it is limited to the 11 units that w can
                // hold.
                UINT n = e[1] > 11 ? 11 : e[1];
                WCHAR w[11];
                for(UINT i = 0; i < n; i++) w[i] = le_get16(e + 2 + i * 2);
                if(!fatvol_utf16_to_utf8(w, n, label, 34)) label[0] = 0;
            } else {
                UINT n = 11;
                while(n && e[n - 1] == ' ') n--;
                UINT o = 0;
                for(UINT i = 0; i < n; i++) {
                    WCHAR w = fatvol_uni_from_oem(e[i]);
                    TCHAR tmp[4];
                    if(!fatvol_utf16_to_utf8(&w, 1, tmp, sizeof(tmp))) continue;
                    UINT l = (UINT)strlen(tmp);
                    // Stops while one byte is still free, as the terminator is written at label[o]
                    // afterwards.
                    if(o + l >= 34) break;
                    memcpy(label + o, tmp, l);
                    o += l;
                }
                label[o] = 0;
            }
        } else if(res == FR_NO_FILE) {
            res = FR_OK;
        }
    }
    if(res == FR_OK && vsn) *vsn = fs->vol_serial;
    return res;
}

// Checks and converts the whole text before touching the disk, then reuses the existing label
// entry or takes a free one in the root. An empty text removes the label. On FAT the copy in the
// boot sector follows.
FRESULT f_setlabel(const TCHAR* label) {
    FATFS* fs;
    const TCHAR* p = label ? label : "";
    FRESULT res = fatvol_volume_find(&p, &fs, true);
    if(res != FR_OK) return res;
    // The new label: UTF-16 on exFAT, upper-case code page 437 on FAT.
    WCHAR w[11];
    BYTE oem[11];
    UINT n = 0;
    memset(oem, ' ', sizeof(oem));
    while(*p) {
        DWORD c;
        UINT l = fatvol_utf8_decode(p, &c);
        // A decoded length of 0 means broken UTF-8. Characters from 0x10000 up are refused because
        // each one has to fit a single UTF-16 unit.
        if(!l || c >= 0x10000 || c < 0x20 || c == 0x7F) return FR_INVALID_NAME;
        p += l;
        if(fs->fs_type == FS_EXFAT) {
            // strchr narrows its argument to a char, so U+0122 would match the quotation mark
            // 0x22; the test against 0x80 keeps such characters allowed.
            if(strchr("\"*/:<>?\\|", (int)c) && c < 0x80) return FR_INVALID_NAME;
            if(n >= 11) return FR_INVALID_NAME;
            w[n++] = (WCHAR)c;
        } else {
            if(c < 0x80 && strchr("\"*+,./:;<=>?[\\]|", (int)c)) return FR_INVALID_NAME;
            BYTE o = fatvol_oem_from_uni(fatvol_upcase(nullptr, (WCHAR)c));
            if(!o || n >= 11) return FR_INVALID_NAME;
            oem[n++] = o;
        }
    }
    if(fs->fs_type == FS_EXFAT) {
        while(n && w[n - 1] == ' ') n--;
    } else {
        while(n && oem[n - 1] == ' ') n--;
        // A label starting with this byte would be taken for a deleted entry.
        if(oem[0] == FATVOL_DDEM) return FR_INVALID_NAME;
    }
    DIR dj = {};
    dj.obj.fs = fs;
    res = fatvol_dir_open_root(fs, &dj.obj);
    if(res == FR_OK) res = fatvol_dir_sdi(&dj, 0);
    if(res == FR_OK) res = fatvol_dir_read(&dj, true);
    if(res == FR_NO_FILE) {
        if(n == 0) res = FR_OK; // no label to remove
        else {
            // A free entry in the root for the label
            res = fatvol_dir_sdi(&dj, 0);
            while(res == FR_OK) {
                res = fatvol_win_move(fs, dj.sect);
                if(res != FR_OK) break;
                BYTE c = fatvol_dir_ptr(&dj)[0];
                // An exFAT entry is free when the top bit of its type is clear; a FAT entry is
                // free when it was never used or has been deleted. If none is found,
                // fatvol_dir_next is asked to extend the root.
                if(fs->fs_type == FS_EXFAT ? !(c & 0x80) : (c == 0 || c == FATVOL_DDEM)) break;
                res = fatvol_dir_next(&dj, true);
            }
        }
        if(res == FR_OK && n) res = fatvol_win_move(fs, dj.sect);
        // With no label on the volume and none wanted the call ends here, before the code that
        // fills in an entry. With a new label, control goes on to the same code that overwrites an
        // existing one.
        if(res != FR_OK || n == 0) return res == FR_OK ? fatvol_fs_sync(fs) : res;
        memset(fatvol_dir_ptr(&dj), 0, 32);
    }
    if(res != FR_OK) return res;
    BYTE* e = fatvol_dir_ptr(&dj);
    if(fs->fs_type == FS_EXFAT) {
        memset(e, 0, 32);
        // Clearing the top bit takes the entry out of use while keeping its type, which is how
        // exFAT marks a removed entry.
        e[0] = n ? ET_VLABEL : (ET_VLABEL & 0x7F);
        e[1] = (BYTE)n;
        for(UINT i = 0; i < n; i++) le_put16(e + 2 + i * 2, w[i]);
    } else if(n) {
        memset(e, 0, 32);
        memcpy(e, oem, 11);
        e[DIR_Attr] = AM_VOL;
        DWORD tm = fatvol_time_now();
        le_put32(e + DIR_ModTime, tm);
    } else {
        e[0] = FATVOL_DDEM;
    }
    fs->wflag = 1;
    if(fs->fs_type != FS_EXFAT) {
        // The boot sector (and its FAT32 backup) carries the label too.
        BYTE text[11];
        memcpy(text, n ? oem : (const BYTE*)"NO NAME    ", 11);
        // Offset of the label field in the boot sector. The signature that announces this field
        // lies five bytes before it, at 66 on FAT32 and 38 on FAT12/16.
        UINT at = fs->fs_type == FS_FAT32 ? 71 : 43;
        res = fatvol_win_move(fs, fs->volbase);
        if(res != FR_OK) return res;
        if(fs->win[at - 5] != 0x29) return fatvol_fs_sync(fs); // no extended boot record
        memcpy(fs->win + at, text, 11);
        fs->wflag = 1;
        // The number of the backup sector is read while the main boot sector is still in the
        // window, since the next fatvol_win_move replaces it. A value of 0 means that there is no
        // backup.
        WORD bk = fs->fs_type == FS_FAT32 ? le_get16(fs->win + 50) : 0;
        if(bk && bk < 32) {
            res = fatvol_win_move(fs, fs->volbase + bk);
            if(res != FR_OK) return res;
            memcpy(fs->win + at, text, 11);
            fs->wflag = 1;
        }
    }
    return fatvol_fs_sync(fs);
}
