// The sector cache of the block-device layer: the same work gives the same card image with and
// without it, with far fewer reads; writes reach the card and update or drop the cached copies;
// a re-initialised or failed drive forgets what it cached.
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_diskio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 512;

// A drive in memory that counts its accesses and can fail writes.
struct MemDisk {
    std::vector<uint8_t> data;
    // Counts calls, not sectors: a read of four sectors adds one.
    unsigned reads = 0;
    bool fail_writes = false;
};
// The callbacks reach the drive through this pointer and ignore their context argument, so it must
// be set before the first access and must not outlive the MemDisk it points to.
MemDisk* g_disk = nullptr;

DSTATUS mem_status(void*, BYTE) { return 0; }
DRESULT mem_read(void*, BYTE, BYTE* buff, LBA_t sector, UINT count) {
    // Checked before the counter, so a request beyond the end is refused without counting as a
    // read.
    if((sector + count) * kSector > g_disk->data.size()) return RES_PARERR;
    g_disk->reads++;
    memcpy(buff, g_disk->data.data() + sector * kSector, count * kSector);
    return RES_OK;
}
DRESULT mem_write(void*, BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    if((sector + count) * kSector > g_disk->data.size()) return RES_PARERR;
    // Fails before the copy, so the old sector content stays on the drive and a later read can be
    // checked against it.
    if(g_disk->fail_writes) return RES_ERROR;
    memcpy(g_disk->data.data() + sector * kSector, buff, count * kSector);
    return RES_OK;
}
DRESULT mem_ioctl(void*, BYTE, BYTE cmd, void* buff) {
    switch(cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *(LBA_t*)buff = (LBA_t)(g_disk->data.size() / kSector); return RES_OK;
    case GET_SECTOR_SIZE: *(WORD*)buff = kSector; return RES_OK;
    case GET_BLOCK_SIZE: *(DWORD*)buff = 1; return RES_OK;
    default: return RES_PARERR;
    }
}
// mem_status fills the first two slots, so both report 0, a drive that is ready.
const FatvolDiskDriver kMemDriver = {mem_status, mem_status, mem_read, mem_write, mem_ioctl};

// A constant clock gives both runs the same timestamps; with real time the directory entries would
// differ and the images could not be compared byte for byte. The value is packed as years since
// 1980 from bit 25, month from bit 21 and day from bit 16, with the time of day left at zero.
DWORD fixed_time() { return (46u << 25) | (12u << 21) | (22u << 16); }

// Formats a fresh drive, then creates folders and files, truncates and deletes some, and
// reads everything back. Returns the drive's final content.
std::vector<uint8_t> workload(bool cached, BYTE format, unsigned* reads) {
    MemDisk disk;
    disk.data.assign(48u << 20, 0);
    g_disk = &disk;
    fatvol_set_time_source(fixed_time);
    EXPECT_TRUE(fatvol_disk_link(0, &kMemDriver, nullptr));
    fatvol_disk_cache(0, cached);
    // VolToPart is global, so the {0, 1} entry is put back at the end of the run.
    VolToPart[0] = {0, 0};
    std::vector<uint8_t> work(kSector);
    EXPECT_EQ(f_mkfs("0:", format, 0, work.data(), (UINT)work.size()), FR_OK);
    FATFS fs;
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    for(int d = 0; d < 6; d++) {
        std::string dir = "0:/set" + std::to_string(d);
        EXPECT_EQ(f_mkdir(dir.c_str()), FR_OK);
        EXPECT_EQ(f_mkdir((dir + "/sub").c_str()), FR_OK);
        for(int i = 0; i < 25; i++) {
            std::string path = dir + "/sub/file" + std::to_string(i) + ".bin";
            // The fill value is unique to each file: i stays below 31 and the largest value is 5 *
            // 31 + 24 = 179, so nothing wraps in a byte and data from another file shows up as a
            // mismatch.
            std::vector<uint8_t> content(300 + 997 * i, uint8_t(d * 31 + i));
            FIL f;
            EXPECT_EQ(f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
            UINT bw = 0;
            EXPECT_EQ(f_write(&f, content.data(), (UINT)content.size(), &bw), FR_OK);
            EXPECT_EQ(f_close(&f), FR_OK);
        }
        FIL f;
        EXPECT_EQ(f_open(&f, (dir + "/sub/file3.bin").c_str(), FA_WRITE | FA_OPEN_EXISTING), FR_OK);
        // f_truncate cuts at the current position, so file3 shrinks from 300 + 997 * 3 = 3291
        // bytes to 100.
        EXPECT_EQ(f_lseek(&f, 100), FR_OK);
        EXPECT_EQ(f_truncate(&f), FR_OK);
        EXPECT_EQ(f_close(&f), FR_OK);
        EXPECT_EQ(f_unlink((dir + "/sub/file4.bin").c_str()), FR_OK);
    }
    for(int d = 0; d < 6; d++) {
        // Starts at 5 because file3 was cut and file4 deleted.
        for(int i = 5; i < 25; i++) {
            std::string path = "0:/set" + std::to_string(d) + "/sub/file" + std::to_string(i) + ".bin";
            FIL f;
            EXPECT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK) << path;
            std::vector<uint8_t> got(300 + 997 * i);
            UINT br = 0;
            EXPECT_EQ(f_read(&f, got.data(), (UINT)got.size(), &br), FR_OK);
            EXPECT_EQ(br, got.size());
            EXPECT_EQ(got, std::vector<uint8_t>(got.size(), uint8_t(d * 31 + i))) << path;
            EXPECT_EQ(f_close(&f), FR_OK);
        }
    }
    // Unmounted and unlinked while fs and disk still exist, as both are locals of this function.
    EXPECT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    fatvol_disk_link(0, nullptr, nullptr);
    fatvol_set_time_source(nullptr);
    VolToPart[0] = {0, 1};
    g_disk = nullptr;
    *reads = disk.reads;
    return disk.data;
}

TEST(FatvolCache, SameImageWithFarFewerReads) {
    for(BYTE format : {BYTE(FM_EXFAT), BYTE(FM_FAT32), BYTE(FM_FAT)}) {
        unsigned plain_reads = 0, cached_reads = 0;
        std::vector<uint8_t> plain = workload(false, format, &plain_reads);
        std::vector<uint8_t> cached = workload(true, format, &cached_reads);
        // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two 48 MiB
        // vectors.
        EXPECT_TRUE(plain == cached) << "format " << int(format) << ": the images differ";
        EXPECT_LT(cached_reads * 2, plain_reads) << "format " << int(format);
    }
}

// One drive with sector 10 cached; checks what a later single-sector read returns.
class FatvolCacheCoherence : public ::testing::Test {
protected:
    void SetUp() override {
        disk_.data.assign(64 * kSector, 0);
        // Each byte holds its sector number, so sector 10 reads as 10.
        for(size_t i = 0; i < disk_.data.size(); i++) disk_.data[i] = uint8_t(i / kSector);
        g_disk = &disk_;
        ASSERT_TRUE(fatvol_disk_link(0, &kMemDriver, nullptr));
        fatvol_disk_cache(0, true);
        ASSERT_EQ(read10(), 10);
        ASSERT_EQ(read10(), 10);
        ASSERT_EQ(disk_.reads, 1u); // the second read came from the cache
    }
    void TearDown() override {
        fatvol_disk_link(0, nullptr, nullptr);
        g_disk = nullptr;
    }
    // Returns the first byte of sector 10, or -1 on failure, a value no byte can have.
    int read10() {
        BYTE buf[kSector];
        if(disk_read(0, buf, 10, 1) != RES_OK) return -1;
        return buf[0];
    }
    MemDisk disk_;
};

// Sector 10 lies in the middle of the written range. The read count staying at 1 shows that the
// copy was updated, not dropped and fetched again.
TEST_F(FatvolCacheCoherence, MultiSectorWriteUpdatesTheCachedCopy) {
    std::vector<BYTE> fresh(4 * kSector, 0xA5);
    ASSERT_EQ(disk_write(0, fresh.data(), 8, 4), RES_OK); // sectors 8..11
    EXPECT_EQ(disk_.data[10 * kSector], 0xA5); // written through
    EXPECT_EQ(read10(), 0xA5);
    EXPECT_EQ(disk_.reads, 1u);
}

TEST_F(FatvolCacheCoherence, FailedWriteDropsTheCachedCopy) {
    std::vector<BYTE> fresh(kSector, 0x5A);
    disk_.fail_writes = true;
    EXPECT_EQ(disk_write(0, fresh.data(), 10, 1), RES_ERROR);
    disk_.fail_writes = false;
    EXPECT_EQ(read10(), 10); // read from the drive again
    EXPECT_EQ(disk_.reads, 2u);
}

TEST_F(FatvolCacheCoherence, InitialisingTheDriveForgetsTheCache) {
    disk_.data[10 * kSector] = 0x77; // a new medium
    // Still the old value: the change went around the cache, which proves that the copy is in use
    // before the drive is initialised.
    EXPECT_EQ(read10(), 10);
    disk_initialize(0);
    EXPECT_EQ(read10(), 0x77);
}

} // namespace
