// Making file systems (exFAT and FAT12/16/32) and MBR partition tables.
#include <lib/fatvol/fatvol_internal.h>

namespace {

// Lays down empty exFAT, FAT12, FAT16 or FAT32 volumes and MBR partition tables through the disk
// layer. f_mkfs checks the drive, finds or creates the partition, picks the family and hands the
// sector range to fatvol_mkfs_exfat or fatvol_mkfs_fat; on success it corrects the partition's
// type byte and syncs. The caller's work buffer is the scratch space for every step, so anything
// read from or built in it lasts only until the next step reuses it. Sizes and positions are in
// 512-byte sectors, and positions are absolute on the drive. A failure part way leaves what was
// already written on the disk.
const DWORD fatvol_fat16_au_steps[] = {1, 4, 16, 64, 256, 512}; // volume size in 4 Ki-sector units
// Each step not above the volume size doubles the cluster from one sector. A volume of 0x100000
// sectors gives n = 8, passes 1, 2, 4 and 8, and gets 16 sectors per cluster; the largest result
// is 64.
const DWORD fatvol_fat32_au_steps[] = {1, 2, 4, 8, 16, 32}; // volume size in 128 Ki-sector units

// Borrowed for one f_mkfs call, which owns neither the buffer nor its lifetime; the length check
// there ensures at least one whole sector.
struct FatvolMkfsWriter {
    BYTE pdrv;
    BYTE* buf;
    UINT sectors; // buffer size in sectors
};

// Clears the whole buffer, even for a count of 0, so callers must rebuild any sector they were
// preparing there. A larger buffer means fewer disk writes.
FRESULT fatvol_mkfs_fill(const FatvolMkfsWriter* w, LBA_t sect, DWORD count) {
    memset(w->buf, 0, (size_t)w->sectors * FATVOL_SS);
    while(count) {
        UINT n = count < w->sectors ? count : w->sectors;
        if(disk_write(w->pdrv, w->buf, sect, n) != RES_OK) return FR_DISK_ERR;
        sect += n;
        count -= n;
    }
    return FR_OK;
}

// Takes exactly one sector from data and leaves the buffer as it was, which lets the boot sector
// be written twice from one build.
FRESULT fatvol_mkfs_put(const FatvolMkfsWriter* w, LBA_t sect, const BYTE* data) {
    return disk_write(w->pdrv, data, sect, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Rotates the sum right by one bit and adds the next byte; passing the previous sum in continues
// it over several blocks. With boot set, the volume flags (106, 107) and the percent in use (112)
// are left out, because they change during use while the stored checksum does not.
DWORD fatvol_sum32(DWORD sum, const BYTE* p, UINT n, bool boot) {
    for(UINT i = 0; i < n; i++) {
        if(boot && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
    }
    return sum;
}

// The compressed up-case table this library writes: the built-in mapping up to its last
// changed character, identity stretches as 0xFFFF and a count. Calls out(value) per word.
template <typename Out> void fatvol_upcase_stream(Out out) {
    DWORD ch = 0;
    while(ch < 0x10000) {
        WCHAR u = fatvol_upcase_runs(fatvol_upcase_builtin, fatvol_upcase_builtin_count, (WCHAR)ch);
        if(u != ch) {
            out(u);
            ch++;
            continue;
        }
        DWORD run = 1;
        while(ch + run < 0x10000 &&
              fatvol_upcase_runs(fatvol_upcase_builtin, fatvol_upcase_builtin_count, (WCHAR)(ch + run)) == ch + run)
            run++;
        // A compressed stretch costs two words, so one or two unchanged characters are cheaper or
        // equal as plain values.
        if(run < 3) {
            for(DWORD i = 0; i < run; i++) out((WCHAR)(ch + i));
        } else {
            out(0xFFFF);
            out((WCHAR)(run > 0xFFFF ? 0xFFFF : run));
            // The count is one 16-bit word. Only a mapping that changes nothing gives a run of
            // 0x10000, which leaves one character to write by itself.
            if(run > 0xFFFF) out((WCHAR)(ch + 0xFFFF));
        }
        ch += run;
    }
}

FRESULT fatvol_mkfs_exfat(const FatvolMkfsWriter* w, LBA_t b_vol, LBA_t sz_vol, DWORD au, DWORD sz_blk, DWORD serial) {
    // Below 0x1000 sectors, 2 MiB, no exFAT volume is made.
    if(sz_vol < 0x1000) return FR_MKFS_ABORTED;
    if(au == 0) {
        // Default clusters are 4 KiB, 32 KiB from 256 MiB on, and 128 KiB from 32 GiB on.
        au = 8;
        if(sz_vol >= 0x80000) au = 64;
        if(sz_vol >= 0x4000000) au = 256;
    }
    // The two boot regions take 12 sectors each, so the FAT at sector 32 lies clear of both.
    LBA_t b_fat = b_vol + 32;
    // Counts clusters as if the whole volume were data, plus the two reserved entries, so the FAT
    // can only come out too large. 0x100000 sectors with au 64 give 16386 entries, 65544 bytes,
    // 129 sectors.
    DWORD sz_fat = (DWORD)(((QWORD)(sz_vol / au + 2) * 4 + FATVOL_SS - 1) / FATVOL_SS);
    // Rounding is done on the drive position, not the offset in the volume, since erase blocks are
    // counted from the start of the drive. With b_vol 63 and 129 FAT sectors the end at 224 moves
    // to 8192 for a block of 8192. The mask needs sz_blk to be a power of two.
    LBA_t b_data = (b_fat + sz_fat + sz_blk - 1) & ~(sz_blk - 1);
    if(b_data - b_vol >= sz_vol / 2) return FR_MKFS_ABORTED;
    DWORD n_clst = (sz_vol - (b_data - b_vol)) / au;
    if(n_clst < 16 || n_clst > FATVOL_MAX_EXFAT) return FR_MKFS_ABORTED;
    DWORD bcs = au * FATVOL_SS;

    // Up-case table size and checksum
    DWORD up_bytes = 0, up_sum = 0;
    // First of two passes over the same stream: the root entry needs the table's length and
    // checksum, and the cluster layout needs its size. Both passes must yield identical words.
    fatvol_upcase_stream([&](WCHAR v) {
        BYTE b[2] = {(BYTE)v, (BYTE)(v >> 8)};
        up_sum = fatvol_sum32(up_sum, b, 2, false);
        up_bytes += 2;
    });
    DWORD bm_bytes = (n_clst + 7) / 8;
    DWORD cl_bm = (bm_bytes + bcs - 1) / bcs;
    DWORD cl_up = (up_bytes + bcs - 1) / bcs;
    DWORD cl_root = 1;
    DWORD used = cl_bm + cl_up + cl_root;
    // At least one cluster must stay free after the system objects.
    if(used >= n_clst) return FR_MKFS_ABORTED;
    // Clusters are numbered from 2, and the three objects follow each other without gaps. The
    // bitmap, the FAT chains and the sector arithmetic below all rely on this order.
    DWORD c_bm = 2, c_up = c_bm + cl_bm, c_root = c_up + cl_up;
    BYTE* b = w->buf;

    // Allocation bitmap
    LBA_t sect = b_data;
    DWORD bit = 0;
    // Bit 0 stands for cluster 2, so the first used bits cover exactly the system objects: with
    // three clusters in use the first byte is 0x07. Whole clusters are written, which also zeroes
    // the space behind the bitmap.
    for(DWORD s = 0; s < cl_bm * au; s++) {
        memset(b, 0, FATVOL_SS);
        for(UINT i = 0; i < FATVOL_SS * 8; i++, bit++)
            if(bit < used) b[i / 8] |= (BYTE)(1u << (i % 8));
        if(fatvol_mkfs_put(w, sect++, b) != FR_OK) return FR_DISK_ERR;
    }
    // Up-case table
    sect = b_data + (LBA_t)(c_up - 2) * au;
    UINT pos = 0;
    FRESULT res = FR_OK;
    memset(b, 0, FATVOL_SS);
    // The stream cannot be stopped from the callback, so the first error is kept in res and later
    // sectors are built but not written.
    fatvol_upcase_stream([&](WCHAR v) {
        le_put16(b + pos, v);
        pos += 2;
        if(pos == FATVOL_SS) {
            if(res == FR_OK) res = fatvol_mkfs_put(w, sect++, b);
            memset(b, 0, FATVOL_SS);
            pos = 0;
        }
    });
    if(res == FR_OK && pos) res = fatvol_mkfs_put(w, sect++, b);
    LBA_t up_end = b_data + (LBA_t)(c_root - 2) * au;
    // Zeroes the rest of the table's last cluster, which would otherwise keep old disk contents.
    if(res == FR_OK && sect < up_end) res = fatvol_mkfs_fill(w, sect, up_end - sect);
    if(res != FR_OK) return res;
    // Root directory: label (none yet), bitmap and up-case entries
    sect = b_data + (LBA_t)(c_root - 2) * au;
    // A zero entry type ends an exFAT directory, so the whole cluster is cleared before its first
    // sector gets the entries.
    res = fatvol_mkfs_fill(w, sect, au);
    if(res != FR_OK) return res;
    memset(b, 0, FATVOL_SS);
    b[0] = ET_VLABEL;
    b[32] = ET_BITMAP;
    le_put32(b + 32 + 20, c_bm);
    le_put64(b + 32 + 24, bm_bytes);
    b[64] = ET_UPCASE;
    le_put32(b + 64 + 4, up_sum);
    le_put32(b + 64 + 20, c_up);
    le_put64(b + 64 + 24, up_bytes);
    res = fatvol_mkfs_put(w, sect, b);
    if(res != FR_OK) return res;
    // FAT: media and end entries, then the chains of the three system objects
    DWORD sys_end = c_root + cl_root;
    DWORD sys_sects = (sys_end * 4 + FATVOL_SS - 1) / FATVOL_SS;
    // Last cluster of each object; every other system cluster links to the next number. A bitmap
    // in clusters 2 and 3 gives entry 2 the value 3 and entry 3 the end mark.
    DWORD ends[3] = {c_bm + cl_bm - 1, c_up + cl_up - 1, c_root + cl_root - 1};
    DWORD clst = 0;
    for(DWORD s = 0; s < sys_sects; s++) {
        memset(b, 0, FATVOL_SS);
        for(UINT i = 0; i < FATVOL_SS; i += 4, clst++) {
            DWORD v = 0;
            if(clst == 0)
                v = 0xFFFFFFF8u;
            else if(clst == 1)
                v = 0xFFFFFFFFu;
            else if(clst < sys_end)
                v = (clst == ends[0] || clst == ends[1] || clst == ends[2]) ? 0xFFFFFFFFu : clst + 1;
            le_put32(b + i, v);
        }
        res = fatvol_mkfs_put(w, b_fat + s, b);
        if(res != FR_OK) return res;
    }
    if(sz_fat > sys_sects) res = fatvol_mkfs_fill(w, b_fat + sys_sects, sz_fat - sys_sects);
    if(res != FR_OK) return res;
    // Boot region, main and backup
    for(UINT copy = 0; copy < 2; copy++) {
        // Each region is 12 sectors: the boot sector, ten more, and the checksum sector at offset
        // 11. The backup starts at offset 12.
        LBA_t base = b_vol + copy * 12;
        DWORD sum = 0;
        memset(b, 0, FATVOL_SS);
        // The jump skips 0x76 bytes after its own two and lands on 120, where the halt bytes
        // begin.
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        memcpy(b + 3, "EXFAT   ", 8);
        le_put64(b + 64, b_vol);
        le_put64(b + 72, sz_vol);
        // FAT and data positions are stored relative to the volume start, unlike b_vol above.
        le_put32(b + 80, (DWORD)(b_fat - b_vol));
        le_put32(b + 84, sz_fat);
        le_put32(b + 88, (DWORD)(b_data - b_vol));
        le_put32(b + 92, n_clst);
        le_put32(b + 96, c_root);
        le_put32(b + 100, serial);
        le_put16(b + 104, 0x0100);
        b[108] = 9;
        // Stores the cluster size as a power of two in sectors: au 64 gives 6.
        for(DWORD a = au; a > 1; a >>= 1) b[109]++;
        b[110] = 1;
        b[111] = 0x80;
        b[112] = 0xFF;
        memset(b + 120, 0xF4, 390); // boot code: halt
        le_put16(b + 510, 0xAA55);
        sum = fatvol_sum32(sum, b, FATVOL_SS, true);
        if(fatvol_mkfs_put(w, base, b) != FR_OK) return FR_DISK_ERR;
        for(UINT s = 1; s < 11; s++) {
            memset(b, 0, FATVOL_SS);
            // Sectors 1 to 8 are extended boot sectors and carry a signature; 9 and 10 stay zero
            // but still count in the checksum.
            if(s < 9) le_put32(b + 508, 0xAA550000u);
            sum = fatvol_sum32(sum, b, FATVOL_SS, false);
            if(fatvol_mkfs_put(w, base + s, b) != FR_OK) return FR_DISK_ERR;
        }
        // The checksum sector repeats the 32-bit sum 128 times.
        for(UINT i = 0; i < FATVOL_SS; i += 4) le_put32(b + i, sum);
        if(fatvol_mkfs_put(w, base + 11, b) != FR_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

// Computes a layout, counts the clusters it really leaves, and retries with another cluster size
// or type until the count fits. Readers tell the FAT type from the cluster count alone, so a count
// outside its range would make the volume be read as another type. A cluster size given by the
// caller is never changed.
FRESULT fatvol_mkfs_fat(const FatvolMkfsWriter* w, BYTE opt, LBA_t b_vol, LBA_t sz_vol, DWORD au, DWORD sz_blk,
                        DWORD serial, BYTE* fmt_out) {
    const UINT n_fats = 1, n_root = 512;
    if(au > 128) return FR_INVALID_PARAMETER;
    // FAT32 is tried first only when FM_FAT is not allowed; with both allowed, FAT16 comes first
    // and FAT32 is the fallback.
    BYTE fmt = (opt & FM_FAT32) && (!(opt & FM_FAT)) ? FS_FAT32 : FS_FAT16;
    if(!(opt & (FM_FAT | FM_FAT32))) return FR_INVALID_PARAMETER;
    DWORD pau = au;
    DWORD n_clst = 0, sz_fat = 0, sz_rsv = 0, sz_dir = 0;
    LBA_t b_fat = 0, b_data = 0;
    for(;;) {
        if(fmt == FS_FAT32) {
            if(!pau) {
                DWORD n = sz_vol / 0x20000;
                pau = 1;
                for(UINT i = 0; i < 6 && fatvol_fat32_au_steps[i] <= n; i++) pau <<= 1;
            }
            // Estimate over the whole volume, before the metadata is taken off, so the FAT is
            // large enough for the smaller final count.
            n_clst = sz_vol / pau;
            sz_fat = (n_clst * 4 + 8 + FATVOL_SS - 1) / FATVOL_SS;
            sz_rsv = 32;
            sz_dir = 0;
            if(n_clst <= FATVOL_MAX_FAT16 || n_clst > FATVOL_MAX_FAT32) return FR_MKFS_ABORTED;
        } else {
            if(!pau) {
                DWORD n = sz_vol / 0x1000;
                pau = 1;
                for(UINT i = 0; i < 6 && fatvol_fat16_au_steps[i] <= n; i++) pau <<= 1;
            }
            n_clst = sz_vol / pau;
            if(n_clst > FATVOL_MAX_FAT12)
                sz_fat = (n_clst * 2 + 4 + FATVOL_SS - 1) / FATVOL_SS;
            else {
                fmt = FS_FAT12;
                // Two entries share three bytes, and the two reserved entries add three more: 2000
                // clusters need 3003 bytes, so 6 sectors.
                sz_fat = ((n_clst * 3 + 1) / 2 + 3 + FATVOL_SS - 1) / FATVOL_SS;
            }
            sz_rsv = 1;
            sz_dir = n_root * 32 / FATVOL_SS;
        }
        b_fat = b_vol + sz_rsv;
        b_data = b_fat + (LBA_t)sz_fat * n_fats + sz_dir;
        // The data area starts on an erase block: the gap goes to the reserved area (FAT32) or
        // to the FAT.
        LBA_t aligned = (b_data + sz_blk - 1) & ~(LBA_t)(sz_blk - 1);
        if(fmt == FS_FAT32) {
            sz_rsv += aligned - b_data;
            b_fat = aligned - (LBA_t)sz_fat * n_fats;
        } else {
            sz_fat += (aligned - b_data) / n_fats;
        }
        b_data = aligned;
        if(sz_vol < b_data - b_vol + pau * 16) return FR_MKFS_ABORTED;
        n_clst = (sz_vol - sz_rsv - sz_fat * n_fats - sz_dir) / pau;
        if(fmt == FS_FAT32) {
            if(n_clst <= FATVOL_MAX_FAT16) {
                // Metadata can push the count under the FAT32 minimum; halving the cluster size
                // raises it. The halved pau is not zero, so the next round keeps it rather than
                // choosing again.
                if(!au && (pau >>= 1) != 0) continue;
                return FR_MKFS_ABORTED;
            }
        }
        if(fmt == FS_FAT16) {
            if(n_clst > FATVOL_MAX_FAT16) {
                // Order of remedies: clusters up to 64 sectors, then FAT32 if allowed, then 128
                // sectors. With sz_blk 1 and automatic size, 4194304 sectors leave 65531 clusters
                // of 64, above 65525, so the volume turns to FAT32 or, without FM_FAT32, to 128
                // sectors.
                if(!au && pau * 2 <= 64) {
                    pau *= 2;
                    continue;
                }
                if(opt & FM_FAT32) {
                    fmt = FS_FAT32;
                    pau = au;
                    continue;
                }
                if(!au && pau * 2 <= 128) {
                    pau *= 2;
                    continue;
                }
                return FR_MKFS_ABORTED;
            }
            if(n_clst <= FATVOL_MAX_FAT12) {
                // Reached when the estimate was above the FAT12 limit but the final count is not.
                // With sz_blk 1, 8200 sectors at pau 2 are estimated at 4100 clusters and leave
                // 4075; doubling gives an estimate of 2050, and the next round selects FAT12.
                if(!au && pau * 2 <= 128) {
                    pau *= 2;
                    continue;
                }
                return FR_MKFS_ABORTED;
            }
        }
        if(fmt == FS_FAT12 && n_clst > FATVOL_MAX_FAT12) return FR_MKFS_ABORTED;
        break;
    }
    BYTE* b = w->buf;
    memset(b, 0, FATVOL_SS);
    b[0] = 0xEB;
    b[1] = 0xFE;
    b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    le_put16(b + 11, FATVOL_SS);
    b[13] = (BYTE)pau;
    le_put16(b + 14, (WORD)sz_rsv);
    b[16] = (BYTE)n_fats;
    le_put16(b + 17, (WORD)(fmt == FS_FAT32 ? 0 : n_root));
    // Just one of the two size fields is filled; the other stays zero.
    if(sz_vol < 0x10000)
        le_put16(b + 19, (WORD)sz_vol);
    else
        le_put32(b + 32, sz_vol);
    b[21] = 0xF8;
    le_put16(b + 24, 63);
    le_put16(b + 26, 255);
    le_put32(b + 28, b_vol);
    if(fmt == FS_FAT32) {
        le_put32(b + 36, sz_fat);
        // The root starts at cluster 2, the information sector is sector 1 and the backup boot
        // sector is sector 6; the writes below must match these numbers.
        le_put32(b + 44, 2);
        le_put16(b + 48, 1);
        le_put16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        le_put32(b + 67, serial);
        memcpy(b + 71, "NO NAME    ", 11);
        memcpy(b + 82, "FAT32   ", 8);
    } else {
        le_put16(b + 22, (WORD)sz_fat);
        b[36] = 0x80;
        b[38] = 0x29;
        le_put32(b + 39, serial);
        memcpy(b + 43, "NO NAME    ", 11);
        memcpy(b + 54, fmt == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    le_put16(b + 510, 0xAA55);
    if(fatvol_mkfs_put(w, b_vol, b) != FR_OK) return FR_DISK_ERR;
    if(fmt == FS_FAT32) {
        // The backup copy must go out before the buffer is cleared for the information sector.
        if(fatvol_mkfs_put(w, b_vol + 6, b) != FR_OK) return FR_DISK_ERR;
        memset(b, 0, FATVOL_SS);
        le_put32(b + 0, 0x41615252);
        le_put32(b + 484, 0x61417272);
        // The root directory already holds one cluster, number 2, which is also given as the last
        // one allocated.
        le_put32(b + 488, n_clst - 1);
        le_put32(b + 492, 2);
        le_put32(b + 508, 0xAA550000u);
        if(fatvol_mkfs_put(w, b_vol + 1, b) != FR_OK) return FR_DISK_ERR;
        if(fatvol_mkfs_put(w, b_vol + 7, b) != FR_OK) return FR_DISK_ERR;
    }
    // FATs, root directory (and the FAT32 root cluster)
    FRESULT res = fatvol_mkfs_fill(w, b_fat, sz_fat * n_fats + sz_dir);
    if(res == FR_OK && fmt == FS_FAT32) res = fatvol_mkfs_fill(w, b_data, pau);
    if(res != FR_OK) return res;
    for(UINT i = 0; i < n_fats; i++) {
        memset(b, 0, FATVOL_SS);
        // The first two entries are reserved and repeat the media byte 0xF8 of the boot sector.
        // FAT32 also ends the chain of root cluster 2.
        if(fmt == FS_FAT32) {
            le_put32(b + 0, 0x0FFFFFF8);
            le_put32(b + 4, 0x0FFFFFFF);
            le_put32(b + 8, 0x0FFFFFFF);
        } else if(fmt == FS_FAT16) {
            le_put32(b + 0, 0xFFFFFFF8u);
        } else {
            le_put32(b + 0, 0x00FFFFF8u);
        }
        if(fatvol_mkfs_put(w, b_fat + (LBA_t)i * sz_fat, b) != FR_OK) return FR_DISK_ERR;
    }
    *fmt_out = fmt;
    return FR_OK;
}

// Builds the table in buf and writes it only after all four sizes have passed. f_mkfs reads the
// partition bounds back from buf afterwards, so it must still hold the table on return.
FRESULT fatvol_write_mbr(BYTE pdrv, const DWORD* szt, BYTE* buf) {
    LBA_t sz_disk = 0;
    if(disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_disk) != RES_OK) return FR_DISK_ERR;
    // A geometry of 63 sectors per track and up to 255 heads; partitions are whole cylinders,
    // the first one starting after the first track.
    DWORD heads = 16;
    while(heads < 256 && sz_disk / heads / 63 > 1024) heads *= 2;
    if(heads == 256) heads = 255;
    DWORD sz_cyl = 63 * heads;
    DWORD tot_cyl = sz_disk / sz_cyl;
    if(tot_cyl == 0) return FR_MKFS_ABORTED;
    memset(buf, 0, FATVOL_SS);
    BYTE* p = buf + 446;
    DWORD b_cyl = 0;
    for(UINT i = 0; i < 4; i++, p += 16) {
        // Values up to 100 are percentages of the cylinders, larger ones are sectors; both round
        // down to whole cylinders, and a result of 0 leaves the slot empty.
        DWORD p_cyl = szt[i] <= 100 ? (DWORD)((QWORD)tot_cyl * szt[i] / 100) : szt[i] / sz_cyl;
        if(p_cyl == 0) continue;
        DWORD s_part = sz_cyl * b_cyl, sz_part = sz_cyl * p_cyl;
        BYTE s_hd = 0;
        if(i == 0) {
            s_hd = 1;
            s_part += 63;
            sz_part -= 63;
        }
        DWORD e_cyl = b_cyl + p_cyl - 1;
        if(e_cyl >= tot_cyl) return FR_INVALID_PARAMETER;
        p[1] = s_hd;
        // The cylinder has ten bits, with the top two in the upper bits of the sector byte. End
        // cylinder 932 (0x3A4) gives 0xFF here and 0xA4 in the next byte.
        p[2] = (BYTE)(((b_cyl >> 2) & 0xC0) | 1);
        p[3] = (BYTE)b_cyl;
        // Provisional type; f_mkfs replaces it once the file system is known.
        p[4] = 0x07;
        p[5] = (BYTE)(heads - 1);
        p[6] = (BYTE)(((e_cyl >> 2) & 0xC0) | 63);
        p[7] = (BYTE)e_cyl;
        le_put32(p + 8, s_part);
        le_put32(p + 12, sz_part);
        b_cyl += p_cyl;
    }
    le_put16(buf + 510, 0xAA55);
    if(disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    if(disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

} // namespace

// No length is passed, so work must have room for one sector.
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work) {
    if(!szt || !work) return FR_INVALID_PARAMETER;
    DSTATUS st = disk_initialize(pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(st & STA_PROTECT) return FR_WRITE_PROTECTED;
    return fatvol_write_mbr(pdrv, szt, (BYTE*)work);
}

FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    const TCHAR* p = path ? path : "";
    int vol = fatvol_volume_number(&p);
    if(vol < 0) return FR_INVALID_DRIVE;
    if(!work || len < FATVOL_SS) return FR_NOT_ENOUGH_CORE;
    if(!(opt & FM_ANY)) opt |= FM_ANY;
    FATFS* mounted = fatvol_volume_registered(vol);
    // Cleared before the first write so that no cached state of the old volume is used on the new
    // one. It stays cleared even if a later check fails.
    if(mounted) mounted->fs_type = 0; // the old volume goes
    BYTE pdrv = VolToPart[vol].pd, part = VolToPart[vol].pt;
    DSTATUS st = disk_initialize(pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(st & STA_PROTECT) return FR_WRITE_PROTECTED;
    WORD ss = FATVOL_SS;
    // A driver that cannot report its sector size is taken to use 512.
    if(disk_ioctl(pdrv, GET_SECTOR_SIZE, &ss) == RES_OK && ss != FATVOL_SS) return FR_DISK_ERR;
    DWORD sz_blk = 1;
    // An unusable block size falls back to 1, which makes the alignment masks do nothing.
    if(disk_ioctl(pdrv, GET_BLOCK_SIZE, &sz_blk) != RES_OK || !sz_blk || sz_blk > 32768 || (sz_blk & (sz_blk - 1)))
        sz_blk = 1;
    // Passes 0, meaning automatic, and powers of two. Sizes below one sector become 0 in the
    // division and are chosen automatically as well.
    if(au & (au - 1)) return FR_INVALID_PARAMETER;
    au /= FATVOL_SS;
    if(au > 0x10000) return FR_INVALID_PARAMETER;
    FatvolMkfsWriter w = {pdrv, (BYTE*)work, len / FATVOL_SS};
    BYTE* b = w.buf;
    LBA_t b_vol, sz_vol;
    BYTE* pte = nullptr;
    if(part > 0) {
        if(part > 4) return FR_MKFS_ABORTED;
        if(disk_read(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
        if(le_get16(b + 510) != 0xAA55) return FR_MKFS_ABORTED;
        // Points into the work buffer, so the bounds are copied out before a format routine
        // overwrites it.
        pte = b + 446 + (part - 1) * 16;
        if(!pte[4]) return FR_MKFS_ABORTED;
        b_vol = le_get32(pte + 8);
        sz_vol = le_get32(pte + 12);
    } else {
        LBA_t n = 0;
        if(disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK) return FR_DISK_ERR;
        if(opt & FM_SFD) {
            b_vol = 0;
            sz_vol = n;
        } else {
            // One partition over the whole drive
            DWORD szt[4] = {100, 0, 0, 0};
            FRESULT res = fatvol_write_mbr(pdrv, szt, b);
            if(res != FR_OK) return res;
            b_vol = le_get32(b + 446 + 8);
            sz_vol = le_get32(b + 446 + 12);
            // Makes the type update at the end apply to the new partition; with FM_SFD part stays
            // 0 and sector 0 is left to the boot sector.
            part = 1;
        }
    }
    // Choose the type: exFAT if asked alone, or for a large volume or a large unit.
    BYTE fmt;
    // Clusters above 128 sectors do not fit FAT's one-byte field. With several types allowed,
    // exFAT is taken from 32 GiB or for such a cluster size.
    bool exfat = (opt & FM_EXFAT) && ((opt & FM_ANY) == FM_EXFAT || sz_vol >= 0x4000000 || au > 128);
    if(!exfat && !(opt & (FM_FAT | FM_FAT32))) return FR_INVALID_PARAMETER;
    // Mixing in the start sector gives partitions formatted at the same moment different serials.
    DWORD serial = fatvol_time_now() ^ (b_vol * 0x9E3779B1u);
    FRESULT res;
    if(exfat) {
        fmt = FS_EXFAT;
        res = fatvol_mkfs_exfat(&w, b_vol, sz_vol, au, sz_blk, serial);
    } else {
        res = fatvol_mkfs_fat(&w, opt, b_vol, sz_vol, au, sz_blk, serial, &fmt);
    }
    if(res != FR_OK) return res;
    if(part > 0) {
        // The partition's system type follows the file system.
        if(disk_read(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
        BYTE sys = fmt == FS_EXFAT ? 0x07 : fmt == FS_FAT32 ? 0x0C : sz_vol >= 0x10000 ? 0x06 : fmt == FS_FAT16 ? 0x04 : 0x01;
        b[446 + (part - 1) * 16 + 4] = sys;
        if(disk_write(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
    }
    if(disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}
