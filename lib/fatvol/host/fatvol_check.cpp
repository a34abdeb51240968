// Consistency walk of one mounted volume: every directory read, every chain followed against
// the sizes, and the allocation (bitmap or FAT) compared with what the tree uses.
#include <lib/fatvol/host/fatvol_check.h>

#include <lib/fatvol/fatvol_internal.h>

#include <cstdio>
#include <vector>

namespace {

// State shared by the whole walk. `used` is indexed by cluster number and is filled by every chain
// followed, so it serves both to find cross-links and, at the end, to compare with the allocation.
struct Walk {
    FATFS* fs;
    std::vector<uint8_t> used; // per cluster: referenced by the tree
    FatvolCheckReport* report;
};

void problem(Walk& w, const std::string& text) {
    // The error count keeps rising after the fiftieth message, so a badly damaged volume still
    // gives a full count without an endless list.
    w.report->errors++;
    if(w.report->messages.size() < 50) w.report->messages.push_back(text);
}

// Marks an object's clusters; size 0 for a FAT directory means "to the end of its chain".
void mark_chain(Walk& w, FFOBJID* obj, const std::string& path, bool is_dir) {
    FATFS* fs = w.fs;
    // An empty file owns no cluster, so start 0 is an error only when a size is recorded.
    if(!obj->sclust) {
        if(obj->objsize) problem(w, path + ": size without clusters");
        return;
    }
    QWORD bcs = fatvol_bytes_per_cluster(fs);
    // Rounded up to whole clusters: 5000 bytes in 4096-byte clusters give (5000 + 4095) / 4096 =
    // 2.
    QWORD need = (obj->objsize + bcs - 1) / bcs;
    bool to_end = fs->fs_type != FS_EXFAT && is_dir;
    DWORD c = obj->sclust;
    QWORD n = 0;
    while(c && (to_end || n < need)) {
        // This test must come before `used[c]` is read, as a damaged link can hold a number beyond
        // the vector.
        if(c < 2 || c >= fs->n_fatent) {
            problem(w, path + ": cluster out of range");
            return;
        }
        // The marks cover all objects walked so far. A chain that loops back on itself meets its
        // own mark, which is what ends a to-the-end walk on a looping directory.
        if(w.used[c]) {
            problem(w, path + ": cluster " + std::to_string(c) + " used twice (cross-link or loop)");
            return;
        }
        w.used[c] = 1;
        n++;
        DWORD next = 0;
        if(fatvol_chain_next(obj, c, &next) != FR_OK) {
            problem(w, path + ": broken cluster chain");
            return;
        }
        c = next;
    }
    if(!to_end && n < need) problem(w, path + ": cluster chain shorter than the size");
    if(!to_end && c && fs->fs_type != FS_EXFAT) {
        // FAT: the chain must end where the size does.
        QWORD extra = 0;
        // The surplus clusters are marked too, so that they count under this one error and not
        // again as lost clusters.
        while(c && extra < fs->n_fatent) {
            if(c >= fs->n_fatent || w.used[c]) break;
            w.used[c] = 1;
            extra++;
            DWORD next = 0;
            if(fatvol_chain_next(obj, c, &next) != FR_OK) break;
            c = next;
        }
        problem(w, path + ": cluster chain longer than the size");
    }
}

void walk_dir(Walk& w, FFOBJID* dirobj, const std::string& path, int depth) {
    // mark_chain reports a directory that points back at an ancestor, but the walk still descends
    // into it. This limit is what ends that recursion.
    if(depth > 64) {
        problem(w, path + ": directories nested too deep");
        return;
    }
    DIR dj = {};
    dj.obj = *dirobj;
    FRESULT res = fatvol_dir_sdi(&dj, 0);
    while(res == FR_OK) {
        res = fatvol_dir_read(&dj, false);
        if(res != FR_OK) break;
        FILINFO fno;
        fatvol_dir_fileinfo(&dj, &fno);
        std::string child = path + "/" + fno.fname;
        FFOBJID obj;
        if(fatvol_dir_open_obj(&dj, &obj) != FR_OK) {
            // A damaged entry is counted and the loop goes on with the next one, so the rest of
            // the directory is still checked.
            problem(w, child + ": damaged entry");
        } else if(obj.attr & AM_DIR) {
            w.report->directories++;
            mark_chain(w, &obj, child, true);
            walk_dir(w, &obj, child, depth + 1);
        } else {
            w.report->files++;
            w.report->bytes += obj.objsize;
            mark_chain(w, &obj, child, false);
        }
        res = fatvol_dir_next(&dj, false);
    }
    // FR_NO_FILE is the normal end of a directory; any other result means that the reading stopped
    // early.
    if(res != FR_NO_FILE) problem(w, (path.empty() ? "/" : path) + ": directory unreadable (" + fatvol_result_text(res) + ")");
}

} // namespace

bool fatvol_check_volume(FATFS* fs, const std::string& name, FatvolCheckReport* report) {
    // One mark per cluster number, with 0 and 1 left unused. The report is not cleared here, so
    // errors left in it from an earlier run would make this one return false.
    Walk w{fs, std::vector<uint8_t>(fs->n_fatent, 0), report};
    FFOBJID root;
    if(fatvol_dir_open_root(fs, &root) != FR_OK) {
        problem(w, name + ": root directory unreadable");
        return false;
    }
    // The root of FAT12 and FAT16 lies in a fixed region before the clusters, so it has no chain
    // to mark.
    if(fs->fs_type == FS_EXFAT || fs->fs_type == FS_FAT32) mark_chain(w, &root, name + "/", true);
    if(fs->fs_type == FS_EXFAT) {
        // The bitmap and the up-case table live in clusters of their own, named in the root.
        DIR dj = {};
        dj.obj = root;
        FRESULT res = fatvol_dir_sdi(&dj, 0);
        while(res == FR_OK) {
            if(fatvol_win_move(fs, dj.sect) != FR_OK) break;
            const BYTE* e = fatvol_dir_ptr(&dj);
            // Type 0 marks the end of an exFAT directory.
            if(e[0] == 0) break;
            if(e[0] == ET_BITMAP || e[0] == ET_UPCASE) {
                // A temporary object lets mark_chain follow these two like files, by size. Without
                // it their clusters would count as lost.
                FFOBJID sys = {};
                sys.fs = fs;
                sys.sclust = le_get32(e + 20);
                sys.objsize = le_get64(e + 24);
                mark_chain(w, &sys, name + (e[0] == ET_BITMAP ? " allocation bitmap" : " up-case table"), false);
            }
            res = fatvol_dir_next(&dj, false);
        }
    }
    walk_dir(w, &root, name, 0);
    // Allocation against use
    for(DWORD c = 2; c < fs->n_fatent; c++) {
        bool allocated;
        if(fs->fs_type == FS_EXFAT) {
            if(fatvol_bitmap_get(fs, c, &allocated) != FR_OK) {
                problem(w, name + ": allocation bitmap unreadable");
                break;
            }
        } else {
            DWORD v = 0;
            if(fatvol_fat_get(fs, c, &v) != FR_OK) {
                problem(w, name + ": FAT unreadable");
                break;
            }
            // Any non-zero FAT entry counts as allocated, so a cluster marked bad ends up among
            // the lost ones.
            allocated = v != 0;
        }
        // This comparison holds only once the whole tree is marked. A used cluster marked free is
        // an error, because a later write could be given it; the reverse only wastes space.
        if(w.used[c] && !allocated)
            problem(w, name + ": cluster " + std::to_string(c) + " in use but marked free");
        else if(!w.used[c] && allocated)
            report->lost_clusters++;
    }
    return report->errors == 0;
}

// The texts are string literals, so the caller must not free them. Codes without a text of their
// own give "error".
const char* fatvol_result_text(FRESULT res) {
    switch(res) {
    case FR_OK: return "ok";
    case FR_DISK_ERR: return "disk error";
    case FR_INT_ERR: return "damaged file system";
    case FR_NOT_READY: return "not ready";
    case FR_NO_FILE: return "no such file";
    case FR_NO_PATH: return "no such folder";
    case FR_INVALID_NAME: return "invalid name";
    case FR_DENIED: return "denied (full, not empty or read-only)";
    case FR_EXIST: return "already exists";
    case FR_INVALID_OBJECT: return "invalid object";
    case FR_WRITE_PROTECTED: return "write protected";
    case FR_INVALID_DRIVE: return "invalid drive";
    case FR_NOT_ENABLED: return "no volume";
    case FR_NO_FILESYSTEM: return "no valid file system";
    case FR_MKFS_ABORTED: return "cannot make a file system of this size";
    case FR_INVALID_PARAMETER: return "invalid parameter";
    default: return "error";
    }
}
