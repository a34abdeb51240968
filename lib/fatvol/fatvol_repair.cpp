// Repair of an exFAT volume that was not cleanly unmounted: the allocation bitmap rebuilt from the
// directory tree. The bitmap is handled in slices of kSliceClusters clusters; for each slice the
// whole tree is walked and the clusters it uses in the slice are marked in RAM, then the slice's
// bitmap sectors are written with exactly those bits. Each sector write only frees clusters that
// nothing uses (or marks used ones), so a power cut at any point leaves at most lost clusters, and
// the volume stays dirty until the repair is done: the next mount repairs again.
#include <lib/fatvol/fatvol_internal.h>

namespace {

constexpr DWORD kSliceBytes = 4096;
constexpr DWORD kSliceClusters = kSliceBytes * 8;
constexpr UINT kMaxDepth = 64; // deeper trees are not repaired
constexpr BYTE ET_VENDOR_ALLOC = 0xE1;

// Clusters used by the tree in the current slice; one bit per cluster.
BYTE fatvol_repair_map[kSliceBytes];

// Where the walk is in each folder above the current one.
struct FatvolRepairLevel {
    DWORD sclust;
    DWORD size;
    DWORD dptr; // last entry of the folder's own entry set
    BYTE stat;
};
FatvolRepairLevel fatvol_repair_stack[kMaxDepth];

FatvolRepairHook fatvol_repair_hook;

struct FatvolSlice {
    FATFS* fs;
    DWORD first; // first cluster of the slice
    DWORD count;
    // Clusters the objects met so far may still claim. Objects of a sound volume share no cluster,
    // so their clusters add up to the volume's at most: a card whose folders link back into each
    // other (a hostile one) runs out of it instead of walking without end.
    DWORD budget;
};

void fatvol_slice_mark_run(const FatvolSlice& s, DWORD from, DWORD n) {
    DWORD lo = from > s.first ? from : s.first;
    DWORD hi = from + n < s.first + s.count ? from + n : s.first + s.count;
    for(DWORD c = lo; c < hi; c++) fatvol_repair_map[(c - s.first) / 8] |= (BYTE)(1u << ((c - s.first) % 8));
}

// Marks the clusters of an object of size bytes: a contiguous run or a FAT chain.
FRESULT fatvol_slice_mark_object(FatvolSlice& s, DWORD sclust, QWORD size, bool contiguous) {
    FATFS* fs = s.fs;
    if(size == 0) return FR_OK;
    QWORD bcs = fatvol_bytes_per_cluster(fs);
    QWORD ncl = (size + bcs - 1) / bcs;
    if(sclust < 2 || sclust >= fs->n_fatent || ncl > s.budget) return FR_INT_ERR;
    if(contiguous && ncl > fs->n_fatent - sclust) return FR_INT_ERR;
    s.budget -= (DWORD)ncl;
    if(contiguous) {
        fatvol_slice_mark_run(s, sclust, (DWORD)ncl);
        return FR_OK;
    }
    DWORD c = sclust;
    for(QWORD i = 0; i < ncl; i++) {
        fatvol_slice_mark_run(s, c, 1);
        if(i + 1 == ncl) break;
        DWORD next = 0;
        FRESULT res = fatvol_fat_get(fs, c, &next);
        if(res != FR_OK) return res;
        if(next < 2 || next >= fs->n_fatent) return FR_INT_ERR;
        c = next;
    }
    return FR_OK;
}

// The root's own chain and the allocation bitmap and up-case table it names.
FRESULT fatvol_slice_mark_system(FatvolSlice& s, DIR* root) {
    FATFS* fs = s.fs;
    FRESULT res = fatvol_slice_mark_object(s, root->obj.sclust, root->obj.objsize, false);
    if(res == FR_OK) res = fatvol_dir_sdi(root, 0);
    while(res == FR_OK) {
        res = fatvol_win_move(fs, root->sect);
        if(res != FR_OK) return res;
        const BYTE* e = fatvol_dir_ptr(root);
        if(e[0] == 0) break;
        if(e[0] == ET_BITMAP || e[0] == ET_UPCASE) {
            res = fatvol_slice_mark_object(s, le_get32(e + 20), le_get64(e + 24), false);
            if(res != FR_OK) return res;
        }
        res = fatvol_dir_next(root, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

// Walks every file and folder below the root, depth first, marking their clusters.
FRESULT fatvol_slice_mark_tree(FatvolSlice& s, const FFOBJID* root) {
    DIR dj = {};
    dj.obj = *root;
    UINT depth = 0;
    FRESULT res = fatvol_dir_sdi(&dj, 0);
    while(res == FR_OK) {
        res = fatvol_dir_read(&dj, false);
        if(res == FR_OK) {
            const BYTE* d = s.fs->dirbuf;
            // Vendor allocation entries own clusters of their own that this walk does not follow.
            for(UINT i = 2; i <= d[XDIR_NumSec]; i++)
                if(d[i * 32] == ET_VENDOR_ALLOC) return FR_INT_ERR;
            DWORD sclust = le_get32(d + XDIR_FstClus);
            QWORD size = le_get64(d + XDIR_FileSize);
            bool contiguous = d[XDIR_GenFlags] & 2;
            res = fatvol_slice_mark_object(s, sclust, size, contiguous);
            if(res == FR_OK && (le_get16(d + XDIR_Attr) & AM_DIR)) {
                if(depth == kMaxDepth) return FR_INT_ERR;
                fatvol_repair_stack[depth++] = {dj.obj.sclust, (DWORD)dj.obj.objsize, dj.dptr, dj.obj.stat};
                dj.obj.sclust = sclust;
                dj.obj.objsize = size;
                dj.obj.valid = size;
                dj.obj.stat = contiguous ? FATVOL_STAT_CONTIG : 0;
                res = fatvol_dir_sdi(&dj, 0);
                continue;
            }
            if(res == FR_OK) res = fatvol_dir_next(&dj, false);
        }
        // At the end of a folder the walk goes on after the folder's entry in its parent.
        while(res == FR_NO_FILE && depth > 0) {
            const FatvolRepairLevel& up = fatvol_repair_stack[--depth];
            dj.obj.sclust = up.sclust;
            dj.obj.objsize = up.size;
            dj.obj.valid = up.size;
            dj.obj.stat = up.stat;
            res = fatvol_dir_sdi(&dj, up.dptr);
            if(res == FR_OK) res = fatvol_dir_next(&dj, false);
        }
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

// Writes the slice's bitmap bytes; the bits past the last cluster stay as they are.
FRESULT fatvol_slice_store(const FatvolSlice& s, DWORD* reclaimed) {
    FATFS* fs = s.fs;
    DWORD first_bit = s.first - 2;
    for(DWORD i = 0; i < (s.count + 7) / 8; i++) {
        DWORD byte = first_bit / 8 + i;
        FRESULT res = fatvol_win_move(fs, fs->bitbase + byte / FATVOL_SS);
        if(res != FR_OK) return res;
        BYTE* p = fs->win + byte % FATVOL_SS;
        DWORD valid = s.count - i * 8;
        BYTE mask = valid >= 8 ? 0xFF : (BYTE)((1u << valid) - 1);
        BYTE now = (BYTE)((*p & ~mask) | (fatvol_repair_map[i] & mask));
        if(now == *p) continue;
        *reclaimed += (DWORD)__builtin_popcount((unsigned)(*p & ~now & mask));
        *p = now;
        fs->wflag = 1;
    }
    return FR_OK;
}

} // namespace

FRESULT fatvol_repair_run(FATFS* fs, DWORD* reclaimed) {
    *reclaimed = 0;
    if(fs->fs_type != FS_EXFAT) return FR_OK;
    DIR root = {};
    FRESULT res = fatvol_dir_open_root(fs, &root.obj);
    DWORD total = fs->n_fatent - 2;
    for(DWORD done = 0; res == FR_OK && done < total; done += kSliceClusters) {
        FatvolSlice s = {fs, 2 + done, total - done < kSliceClusters ? total - done : kSliceClusters, total};
        memset(fatvol_repair_map, 0, sizeof(fatvol_repair_map));
        res = fatvol_slice_mark_system(s, &root);
        if(res == FR_OK) res = fatvol_slice_mark_tree(s, &root.obj);
        if(res == FR_OK) res = fatvol_slice_store(s, reclaimed);
    }
    if(res == FR_OK) res = fatvol_fs_sync(fs);
    if(res != FR_OK) return res;
    fs->free_clst = 0xFFFFFFFFu; // counted again from the new bitmap
    fs->repair = 0;
    if(fs->vol_dirty == FATVOL_DIRTY_KEPT) fs->vol_dirty = FATVOL_DIRTY;
    return FR_OK;
}

FRESULT fatvol_repair_before_alloc(FATFS* fs) {
    DWORD reclaimed = 0;
    FRESULT res = fatvol_repair_run(fs, &reclaimed);
    // A tree that cannot be walked is left alone: its lost clusters stay lost, nothing else.
    if(res != FR_OK && res != FR_DISK_ERR) fs->repair = 0;
    if(fatvol_repair_hook) fatvol_repair_hook(fs->ldrv, res, reclaimed);
    return res == FR_DISK_ERR ? res : FR_OK;
}

void fatvol_set_repair_hook(FatvolRepairHook hook) { fatvol_repair_hook = hook; }

FRESULT fatvol_repair(const TCHAR* path, DWORD* reclaimed) {
    DWORD dummy;
    if(!reclaimed) reclaimed = &dummy;
    *reclaimed = 0;
    const TCHAR* p = path ? path : "";
    FATFS* fs;
    FRESULT res = fatvol_volume_find(&p, &fs, true);
    if(res != FR_OK) return res;
    if(fs->fs_type != FS_EXFAT) return FR_OK;
    if(fs->n_held) return FR_DENIED;
    return fatvol_repair_run(fs, reclaimed);
}
