// Fuzz target: mount a damaged volume and walk all of it. The input patches the metadata of a
// small exFAT or FAT12 volume built in memory (records: type byte, then offset, length and
// bytes); the walk lists every folder, stats and reads every file, and writes a little.
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_diskio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> disk;

DSTATUS mem_init(void*, BYTE) { return 0; }
DRESULT mem_read(void*, BYTE, BYTE* b, LBA_t s, UINT n) {
    if(((uint64_t)s + n) * 512 > disk.size()) return RES_PARERR;
    memcpy(b, disk.data() + (size_t)s * 512, (size_t)n * 512);
    return RES_OK;
}
DRESULT mem_write(void*, BYTE, const BYTE* b, LBA_t s, UINT n) {
    if(((uint64_t)s + n) * 512 > disk.size()) return RES_PARERR;
    memcpy(disk.data() + (size_t)s * 512, b, (size_t)n * 512);
    return RES_OK;
}
DRESULT mem_ioctl(void*, BYTE, BYTE cmd, void* buff) {
    switch(cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *(LBA_t*)buff = (LBA_t)(disk.size() / 512); return RES_OK;
    case GET_SECTOR_SIZE: *(WORD*)buff = 512; return RES_OK;
    case GET_BLOCK_SIZE: *(DWORD*)buff = 1; return RES_OK;
    default: return RES_PARERR;
    }
}
const FatvolDiskDriver mem_driver = {mem_init, mem_init, mem_read, mem_write, mem_ioctl};

FATFS fs;

void put(const std::string& path, size_t size, uint8_t fill) {
    FIL f;
    if(f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
    std::vector<uint8_t> d(size, fill);
    UINT bw;
    f_write(&f, d.data(), (UINT)d.size(), &bw);
    f_close(&f);
}

std::vector<uint8_t> make_base(BYTE opt, size_t size) {
    disk.assign(size, 0);
    fatvol_disk_link(0, &mem_driver, nullptr);
    VolToPart[0] = {0, 0};
    BYTE work[4096];
    f_mkfs("0:", opt | FM_SFD, 0, work, sizeof(work));
    f_mount(&fs, "0:", 1);
    f_setlabel("0:Fuzz");
    f_mkdir("0:/dir");
    f_mkdir("0:/dir/sub");
    put("0:/small.txt", 10, 'a');
    put("0:/dir/" + std::string(200, 'L'), 9000, 'b');
    put("0:/frag1", 5000, 'c');
    put("0:/dir/sub/frag2", 7000, 'd');
    // Appending to frag1 now breaks its run of clusters.
    FIL f;
    if(f_open(&f, "0:/frag1", FA_WRITE | FA_OPEN_APPEND) == FR_OK) {
        std::vector<uint8_t> d(6000, 'e');
        UINT bw;
        f_write(&f, d.data(), (UINT)d.size(), &bw);
        f_close(&f);
    }
    for(int i = 0; i < 20; i++) put("0:/dir/entry" + std::to_string(i), (size_t)i * 100, (uint8_t)i);
    f_mount(nullptr, "0:", 0);
    return disk;
}

void walk(const std::string& path, int depth) {
    if(depth > 8) return;
    DIR d;
    if(f_opendir(&d, path.c_str()) != FR_OK) return;
    for(int n = 0; n < 200; n++) {
        FILINFO fi;
        if(f_readdir(&d, &fi) != FR_OK || !fi.fname[0]) break;
        std::string child = path + "/" + fi.fname;
        FILINFO st;
        f_stat(child.c_str(), &st);
        if(fi.fattrib & AM_DIR) {
            walk(child, depth + 1);
        } else {
            FIL f;
            if(f_open(&f, child.c_str(), FA_READ) == FR_OK) {
                uint8_t buf[4096];
                UINT br;
                for(int k = 0; k < 8; k++)
                    if(f_read(&f, buf, sizeof(buf), &br) != FR_OK || br == 0) break;
                f_lseek(&f, f_size(&f) / 2);
                f_read(&f, buf, 100, &br);
                f_close(&f);
            }
        }
    }
    f_closedir(&d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> base_exfat = make_base(FM_EXFAT, 3u << 20);
    static std::vector<uint8_t> base_fat = make_base(FM_FAT, 2u << 20);
    bool exfat = size == 0 || !(data[0] & 1);
    disk = exfat ? base_exfat : base_fat;
    // Patches land in the first 96 KiB: boot region, FAT, bitmap, up-case table, directories.
    const size_t span = 96 * 1024;
    size_t i = 1;
    while(i + 3 <= size) {
        size_t off = ((size_t)data[i] | (size_t)data[i + 1] << 8) * 2 % span;
        size_t len = data[i + 2] % 16 + 1;
        i += 3;
        for(size_t k = 0; k < len && i < size; k++, i++) disk[(off + k) % span] = data[i];
    }
    fatvol_disk_link(0, &mem_driver, nullptr);
    VolToPart[0] = {0, 0};
    if(f_mount(&fs, "0:", 1) == FR_OK) {
        char label[34];
        f_getlabel("0:", label, nullptr);
        DWORD nfree;
        FATFS* p;
        f_getfree("0:", &nfree, &p);
        // The lost-cluster repair walks the whole damaged tree; it gives up, never loops.
        DWORD reclaimed;
        fatvol_repair("0:", &reclaimed);
        walk("0:", 0);
        // Writing into a damaged volume must fail cleanly, never corrupt memory.
        put("0:/dir/new file", 5000, 'n');
        f_unlink("0:/frag1");
        f_unlink("0:/dir/sub/frag2");
        FIL f;
        if(f_open(&f, "0:/small.txt", FA_WRITE | FA_READ) == FR_OK) {
            f_lseek(&f, 3);
            f_truncate(&f);
            f_close(&f);
        }
        walk("0:", 0);
    }
    f_mount(nullptr, "0:", 0);
    return 0;
}
