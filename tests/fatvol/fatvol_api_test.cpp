// The FatFs-style calls on volumes of every type the library makes: open modes, transfers,
// seeking, truncation, names, directories, free space and labels.
#include "fatvol_test_util.h"

#include <lib/fatvol/fatvol_diskio.h>

#include <cstring>

using namespace fatvol_test;

namespace {

// One volume type to run the whole suite on. The opt and au values go to make_volume, and type is
// the fs_type the finished volume must then report.
struct VolumeKind {
    const char* name;
    uint64_t size;
    BYTE opt;
    DWORD au;
    BYTE type;
};

// An au of 0 leaves the cluster size to the formatter. The FAT32 row asks for 512 bytes: 80 MiB is
// 163840 sectors, so one-sector clusters give far more than the roughly 65525 clusters that FAT32
// needs at least.
const VolumeKind kKinds[] = {
    {"exfat", 64ull << 20, FM_EXFAT, 0, FS_EXFAT},
    {"fat12", 4ull << 20, FM_FAT, 0, FS_FAT12},
    {"fat16", 64ull << 20, FM_FAT, 0, FS_FAT16},
    {"fat32", 80ull << 20, FM_FAT32, 512, FS_FAT32},
};

class FatvolApi : public ::testing::TestWithParam<VolumeKind> {
protected:
    // Each test gets a freshly formatted image named after its kind. The fs_type check matters
    // because a formatter that picked another type would let the tests pass under the wrong name;
    // a fatal failure here keeps the test body from running.
    void SetUp() override {
        path_ = scratch(std::string("api-") + GetParam().name + ".img");
        make_volume(path_, GetParam().size, GetParam().opt, GetParam().au);
        vol_ = std::make_unique<Volume>(path_);
        ASSERT_EQ(vol_->mount(0), FR_OK);
        ASSERT_EQ(vol_->fs()->fs_type, GetParam().type);
    }
    // Mounts the same image again, so that later checks depend on what reached the image and not
    // on state held by the earlier mount. Files must be closed before the call, since their
    // handles belong to the old mount.
    void remount() {
        vol_->unmount();
        ASSERT_EQ(vol_->mount(0), FR_OK);
    }
    std::string path_;
    std::unique_ptr<Volume> vol_;
};

TEST_P(FatvolApi, OpenModes) {
    // One open call and its outcome. With exists set, a 5-byte file is there beforehand. The value
    // in size_after is also compared with f_stat, so it must be filled in for a failed open on an
    // existing file too: FA_CREATE_NEW gives FR_EXIST and the file must still have 5 bytes.
    struct Case {
        bool exists;
        BYTE mode;
        FRESULT result;
        FSIZE_t size_after; // size seen after the open
        FSIZE_t pos_after;
    };
    const Case cases[] = {
        {false, FA_READ, FR_NO_FILE, 0, 0},
        {true, FA_READ, FR_OK, 5, 0},
        {false, FA_WRITE | FA_OPEN_ALWAYS, FR_OK, 0, 0},
        {true, FA_WRITE | FA_OPEN_ALWAYS, FR_OK, 5, 0},
        {true, FA_WRITE | FA_OPEN_APPEND, FR_OK, 5, 5},
        {false, FA_WRITE | FA_OPEN_APPEND, FR_OK, 0, 0},
        {false, FA_WRITE | FA_CREATE_NEW, FR_OK, 0, 0},
        {true, FA_WRITE | FA_CREATE_NEW, FR_EXIST, 5, 0},
        {true, FA_WRITE | FA_CREATE_ALWAYS, FR_OK, 0, 0},
        {false, FA_READ | FA_WRITE | FA_CREATE_ALWAYS, FR_OK, 0, 0},
    };
    int i = 0;
    for(const Case& c : cases) {
        // The row number becomes part of the name, so no row sees a file left by another. The
        // access checks after the loop rely on this numbering: mode1.txt comes from the second row
        // and still holds its 5 bytes.
        std::string p = "0:/mode" + std::to_string(i++) + ".txt";
        if(c.exists) {
            ASSERT_EQ(write_file(p, {'h', 'e', 'l', 'l', 'o'}), FR_OK);
        }
        FIL f;
        EXPECT_EQ(f_open(&f, p.c_str(), c.mode), c.result) << p;
        if(c.result == FR_OK) {
            EXPECT_EQ(f_size(&f), c.size_after) << p;
            EXPECT_EQ(f_tell(&f), c.pos_after) << p;
            EXPECT_EQ(f_close(&f), FR_OK);
        }
        FILINFO fi;
        // The file must be there if it existed before or if the open succeeded. Only the first row
        // takes the other branch, which shows that a failed FA_READ open creates nothing.
        if(c.exists || c.result == FR_OK) {
            ASSERT_EQ(f_stat(p.c_str(), &fi), FR_OK) << p;
            EXPECT_EQ(fi.fsize, c.size_after) << p;
        } else {
            EXPECT_EQ(f_stat(p.c_str(), &fi), FR_NO_FILE) << p;
        }
    }
    // Access rules
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/mode1.txt", FA_READ), FR_OK);
    UINT n;
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    f_close(&f);
    // The handle is checked even though no bytes are requested, so the null buffer is never
    // needed.
    EXPECT_EQ(f_read(&f, nullptr, 0, &n), FR_INVALID_OBJECT) << "closed object";
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    // A directory opened as a file gives different codes by mode: plain reading finds no such
    // file, while creating over it is denied. A missing parent is FR_NO_PATH, and the root, which
    // has no name of its own, is FR_INVALID_NAME.
    EXPECT_EQ(f_open(&f, "0:/d", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "0:/d", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "0:/nodir/x", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "0:/", FA_READ), FR_INVALID_NAME);
}

TEST_P(FatvolApi, TransfersAcrossClustersSurviveRemount) {
    auto data = pattern(300000, 1);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/data.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // Odd-sized pieces exercise partial sectors, whole sectors and cluster crossings.
    size_t at = 0;
    // The pieces move the position through 1, 512, 1024, 2024, 72024, 72027 and 272027. The first
    // two fill one sector between them, the third is a whole aligned sector, and later ones start
    // and end inside sectors. The write after the loop adds the remaining 27973 bytes.
    for(size_t piece : {1u, 511u, 512u, 1000u, 70000u, 3u, 200000u}) {
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, data.data() + at, (UINT)piece, &bw), FR_OK);
        ASSERT_EQ(bw, piece);
        at += piece;
    }
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, data.data() + at, (UINT)(data.size() - at), &bw), FR_OK);
    EXPECT_EQ(f_size(&f), data.size());
    // Overwrite inside, then read everything back through the same handle.
    ASSERT_EQ(f_lseek(&f, 12345), FR_OK);
    // Position 12345 is byte 57 of sector 24 (24 * 512 = 12288), so the three bytes change the
    // middle of a sector whose other bytes must survive.
    ASSERT_EQ(f_write(&f, "XYZ", 3, &bw), FR_OK);
    memcpy(data.data() + 12345, "XYZ", 3);
    ASSERT_EQ(f_lseek(&f, 0), FR_OK);
    std::vector<uint8_t> back(data.size());
    UINT br = 0;
    ASSERT_EQ(f_read(&f, back.data(), (UINT)back.size(), &br), FR_OK);
    EXPECT_EQ(br, data.size());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(f_eof(&f));
    // Reading at the end is no error: the call succeeds and the count of 0 tells the caller that
    // nothing is left.
    ASSERT_EQ(f_read(&f, back.data(), 10, &br), FR_OK);
    EXPECT_EQ(br, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    remount();
    ASSERT_EQ(read_file("0:/data.bin", &back), FR_OK);
    EXPECT_EQ(back, data);
}

TEST_P(FatvolApi, TruncateAndAppend) {
    DWORD free0 = 0;
    FATFS* fs;
    // Taken before the file exists, as the baseline for both free-space comparisons at the end.
    ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
    auto data = pattern(100000, 2);
    ASSERT_EQ(write_file("0:/t.bin", data), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_READ | FA_WRITE), FR_OK);
    ASSERT_EQ(f_lseek(&f, 777), FR_OK);
    // The cut is made at the current position, so the seek has to come first. 777 is one sector
    // and 265 bytes, which makes the later append start inside a sector.
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 777u);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "tail", 4, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    remount();
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/t.bin", &back), FR_OK);
    std::vector<uint8_t> want(data.begin(), data.begin() + 777);
    want.insert(want.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(back, want);
    // Truncating to zero and removing give every cluster back.
    ASSERT_EQ(f_open(&f, "0:/t.bin", FA_WRITE), FR_OK);
    // A newly opened handle stands at position 0, so this cuts the whole file without a seek.
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_unlink("0:/t.bin"), FR_OK);
    DWORD free1 = 0;
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free1, free0);
    remount();
    // No volume has this many clusters, so the value cannot pass as a cached count and f_getfree
    // has to count again. The pointer got before the remount is still used because the volume is
    // mounted on the same FATFS object.
    fs->free_clst = 0xFFFFFFFFu;
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free1, free0) << "counted from the allocation again";
}

TEST_P(FatvolApi, SeekPastTheEndReadsZeros) {
    // A write after a gap must not expose what the clusters held before.
    std::vector<uint8_t> junk(200000, 0xAB);
    // Fills clusters with 0xAB and frees them. If gap.bin is given any of them and the gap is not
    // cleared, the loop below reports bytes of value 171.
    ASSERT_EQ(write_file("0:/junk.bin", junk), FR_OK);
    ASSERT_EQ(f_unlink("0:/junk.bin"), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/gap.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "head", 4, &bw), FR_OK);
    ASSERT_EQ(f_lseek(&f, 150000), FR_OK);
    // On a writable handle the seek itself extends the file, before anything is written at the new
    // position.
    EXPECT_EQ(f_size(&f), 150000u);
    ASSERT_EQ(f_write(&f, "end", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    remount();
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/gap.bin", &back), FR_OK);
    ASSERT_EQ(back.size(), 150003u);
    EXPECT_EQ(memcmp(back.data(), "head", 4), 0);
    EXPECT_EQ(memcmp(back.data() + 150000, "end", 3), 0);
    for(size_t i = 4; i < 150000; i++)
        if(back[i]) FAIL() << "byte " << i << " is " << int(back[i]);
    // Read-only handles stop at the end.
    ASSERT_EQ(f_open(&f, "0:/gap.bin", FA_READ), FR_OK);
    // The same kind of seek on a handle without write access is cut to the file size: asking for
    // 1073741824 leaves the position at 150003.
    ASSERT_EQ(f_lseek(&f, 1u << 30), FR_OK);
    EXPECT_EQ(f_tell(&f), 150003u);
    f_close(&f);
}

TEST_P(FatvolApi, Names) {
    // 251 letters and the 4 characters of the extension make 255, the longest name allowed. One
    // more character must be refused.
    std::string n255(251, 'n');
    n255 += ".txt";
    ASSERT_EQ(write_file("0:/" + n255, {1}), FR_OK);
    EXPECT_EQ(write_file("0:/" + n255 + "x", {1}), FR_INVALID_NAME);
    struct Case {
        const char* path;
        FRESULT result;
    };
    // The byte 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the name is
    // malformed. The parenthesis also ends the hex escape, which would otherwise take in the
    // letters of "bad" as digits.
    const Case invalid[] = {
        {"0:/a*b", FR_INVALID_NAME}, {"0:/a?b", FR_INVALID_NAME}, {"0:/a<b", FR_INVALID_NAME},
        {"0:/a|b", FR_INVALID_NAME}, {"0:/.", FR_INVALID_NAME},   {"0:/..", FR_INVALID_NAME},
        {"0:/a\x01", FR_INVALID_NAME}, {"0:/\xC3(bad", FR_INVALID_NAME}, {"7:/x", FR_INVALID_DRIVE},
    };
    for(const Case& c : invalid) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path, FA_WRITE | FA_CREATE_ALWAYS), c.result) << c.path;
    }
    // Case-insensitive lookup, also beyond ASCII; the stored spelling is kept.
    ASSERT_EQ(write_file("0:/Ünïcode Mixed Case.Txt", {7}), FR_OK);
    ASSERT_EQ(write_file("0:/README.TXT", {8}), FR_OK);
    ASSERT_EQ(write_file("0:/lower.txt", {9}), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/üNÏCODE mixed case.txt", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "Ünïcode Mixed Case.Txt");
    ASSERT_EQ(f_stat("0:/readme.txt", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "README.TXT");
    // FAT short entries hold upper case, so on those volumes getting "lower.txt" back shows that
    // the spelling is kept beyond the plain 8.3 form.
    ASSERT_EQ(f_stat("0:/LOWER.TXT", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "lower.txt");
    // FA_CREATE_NEW must use the same case-blind comparison as lookup, or two names differing only
    // in case could stand side by side.
    EXPECT_EQ(write_file("0:/readme.txt", {1}, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    // Separators doubled or backslashes, trailing dots and spaces
    ASSERT_EQ(f_mkdir("0:/sub"), FR_OK);
    ASSERT_EQ(write_file("0://sub//x.bin", {5}), FR_OK);
    EXPECT_EQ(f_stat("0:\\sub\\x.bin", &fi), FR_OK);
    EXPECT_EQ(f_stat("0:/sub/x.bin. ", &fi), FR_OK);
    auto names = list("0:/");
    EXPECT_NE(std::find(names.begin(), names.end(), n255), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Ünïcode Mixed Case.Txt"), names.end());
    remount();
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("0:/" + n255, &back), FR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>{1});
}

TEST_P(FatvolApi, Directories) {
    ASSERT_EQ(f_mkdir("0:/a"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/a"), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/x/y"), FR_NO_PATH);
    ASSERT_EQ(f_mkdir("0:/a/b"), FR_OK);
    ASSERT_EQ(write_file("0:/a/b/f", {1, 2}), FR_OK);
    EXPECT_EQ(f_unlink("0:/a/b"), FR_DENIED) << "not empty";
    EXPECT_EQ(f_unlink("0:/a/missing"), FR_NO_FILE);
    EXPECT_EQ(f_unlink("0:/nope/missing"), FR_NO_PATH);
    EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
    FILINFO fi;
    // The root has no directory entry from which a FILINFO could be filled.
    EXPECT_EQ(f_stat("0:/", &fi), FR_INVALID_NAME);
    ASSERT_EQ(f_stat("0:/a/b", &fi), FR_OK);
    EXPECT_TRUE(fi.fattrib & AM_DIR);
    EXPECT_EQ(fi.fsize, 0u);
    DIR d;
    // A path that ends in a file and one that ends in nothing give the same code, as neither leads
    // to a directory.
    EXPECT_EQ(f_opendir(&d, "0:/a/b/f"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "0:/a/zz"), FR_NO_PATH);
    // Many entries: the directory grows over several clusters.
    for(int i = 0; i < 300; i++) ASSERT_EQ(write_file("0:/a/entry number " + std::to_string(i), {}), FR_OK) << i;
    ASSERT_EQ(f_opendir(&d, "0:/a"), FR_OK);
    int count = 0;
    for(;;) {
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
        // An empty name with FR_OK is the end mark; f_readdir has no error code for it.
        if(!fi.fname[0]) break;
        count++;
    }
    // 300 files and the directory b. The dot entries that FAT keeps in a subdirectory must not be
    // reported, or the count would differ between kinds.
    EXPECT_EQ(count, 301);
    // At the end it stays at the end; rewinding starts over.
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_EQ(fi.fname[0], 0);
    ASSERT_EQ(f_rewinddir(&d), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_NE(fi.fname[0], 0);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    // Removing the even numbers takes away 150 of the 301 entries and leaves holes among the live
    // ones, so the listing after the remount must skip them and find 151.
    for(int i = 0; i < 300; i += 2) ASSERT_EQ(f_unlink(("0:/a/entry number " + std::to_string(i)).c_str()), FR_OK);
    remount();
    EXPECT_EQ(list("0:/a").size(), 151u);
    // The file has to go first, since removing a directory that still has entries is denied.
    ASSERT_EQ(f_unlink("0:/a/b/f"), FR_OK);
    ASSERT_EQ(f_unlink("0:/a/b"), FR_OK);
    EXPECT_EQ(f_stat("0:/a/b", &fi), FR_NO_FILE);
}

TEST_P(FatvolApi, FreeSpaceFollowsAllocation) {
    DWORD free0, free1, free2;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
    // Cluster size in bytes, as csize counts sectors of 512 bytes.
    DWORD bcs = fs->csize * 512u;
    // Cluster numbers start at 2, so n_fatent is two more than the number of clusters that exist.
    EXPECT_LE(free0, fs->n_fatent - 2);
    // One byte more than five clusters must take a sixth. With 8 sectors per cluster that is 5 *
    // 4096 + 1 = 20481 bytes in 6 clusters.
    ASSERT_EQ(write_file("0:/f", pattern(bcs * 5 + 1, 3)), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free0 - free1, 6u);
    ASSERT_EQ(f_unlink("0:/f"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free2, &fs), FR_OK);
    EXPECT_EQ(free2, free0);
}

TEST_P(FatvolApi, Label) {
    // Room for the longest label: 11 UTF-16 units of up to 3 UTF-8 bytes each make 33, plus the
    // terminating null.
    char label[34];
    DWORD serial = 0;
    ASSERT_EQ(f_getlabel("0:", label, &serial), FR_OK);
    ASSERT_EQ(f_setlabel("0:Morvane SD"), FR_OK);
    remount();
    ASSERT_EQ(f_getlabel("0:", label, &serial), FR_OK);
    // FAT stores labels in upper case, while exFAT keeps the case as given.
    EXPECT_STREQ(label, GetParam().type == FS_EXFAT ? "Morvane SD" : "MORVANE SD");
    EXPECT_EQ(serial, vol_->fs()->vol_serial);
    EXPECT_EQ(f_setlabel("0:this label is too long"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("0:a*b"), FR_INVALID_NAME);
    // A drive with no text after it removes the label.
    ASSERT_EQ(f_setlabel("0:"), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
}

// The kind's name becomes the test's suffix, as in Kinds/FatvolApi.Names/fat12. GoogleTest needs
// these suffixes to be unique and free of spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(Kinds, FatvolApi, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& i) { return std::string(i.param.name); });

TEST(FatvolMkfs, ChoosesTheTypeAndUnitBySize) {
    struct Case {
        uint64_t size;
        BYTE opt;
        BYTE type;
        WORD csize;
    };
    // The csize column is in sectors. For 255 MiB as FAT16, 522240 sectors / 16 gives at most
    // 32640 clusters, within FAT16's limit. For 64 MiB as FAT32, two-sector clusters would give
    // 65536 less the space of the tables, too few for that type, so the unit must be 1.
    const Case cases[] = {
        {4ull << 20, FM_ANY, FS_FAT12, 4},
        {64ull << 20, FM_ANY, FS_FAT16, 8},
        {255ull << 20, FM_ANY, FS_FAT16, 16},
        {3ull << 30, FM_ANY, FS_FAT32, 64},
        {40ull << 30, FM_ANY, FS_EXFAT, 256},
        {255ull << 20, FM_EXFAT, FS_EXFAT, 8},
        {1ull << 30, FM_EXFAT, FS_EXFAT, 64},
        {64ull << 20, FM_FAT32, FS_FAT32, 1},
    };
    for(const Case& c : cases) {
        std::string p = scratch("mkfs.img");
        make_volume(p, c.size, c.opt);
        Volume v(p);
        ASSERT_EQ(v.mount(0), FR_OK) << c.size;
        EXPECT_EQ(v.fs()->fs_type, c.type) << c.size;
        EXPECT_EQ(v.fs()->csize, c.csize) << c.size;
        // The next round uses the same name. POSIX lets a file lose its name while it is open, so
        // this may come before v is destroyed.
        unlink(p.c_str());
    }
}

TEST(FatvolMkfs, PartitionsOnCylindersAndFormatsThem) {
    std::string p = scratch("card.img");
    std::string e;
    ASSERT_TRUE(fatvol_image_create(p.c_str(), 1ull << 30, &e));
    Volume v(p);
    BYTE work[512];
    // Sectors in the 1 GiB image: 1073741824 / 512. The table below is in sectors as well, 524288
    // for the first partition and the remaining 1572864 for the second.
    DWORD n = 2097152;
    DWORD table[4] = {0x80000, n - 0x80000, 0, 0};
    ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
    // Maps each logical drive to physical drive 0 and a partition number counted from 1. It must
    // be set before f_mkfs, so that each call formats its own partition.
    VolToPart[0] = {0, 1};
    VolToPart[1] = {0, 2};
    ASSERT_EQ(f_mkfs("0:/", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
    ASSERT_EQ(f_mkfs("1:/", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
    BYTE mbr[512];
    ASSERT_EQ(disk_read(0, mbr, 0, 1), RES_OK);
    // 64 heads of 63 sectors: partition 1 = 130 cylinders less the first track.
    struct {
        // A cylinder is 64 * 63 = 4032 sectors and sizes are rounded down to whole ones: 524288 /
        // 4032 gives 130 and 1572864 / 4032 gives 390. The first partition therefore runs from
        // sector 63 to 524159, and the second starts at 524160.
        DWORD start, size;
    } want[2] = {{63, 130 * 4032 - 63}, {130 * 4032, 390 * 4032}};
    for(int i = 0; i < 2; i++) {
        // The MBR's partition table starts at byte 446 with 16 bytes an entry: the type at offset
        // 4, the first sector at 8 and the sector count at 12, both little-endian.
        const BYTE* pe = mbr + 446 + i * 16;
        EXPECT_EQ(pe[4], 0x07);
        // The top byte is cast before the shift, because a value of 0x80 or more moved up by 24
        // would not fit a signed int.
        EXPECT_EQ(pe[8] | pe[9] << 8 | pe[10] << 16 | (DWORD)pe[11] << 24, want[i].start);
        EXPECT_EQ(pe[12] | pe[13] << 8 | pe[14] << 16 | (DWORD)pe[15] << 24, want[i].size);
    }
    // Type 0 marks the third entry as unused, matching the zero size in the table.
    EXPECT_EQ(mbr[446 + 32 + 4], 0);
    FATFS f0, f1;
    ASSERT_EQ(f_mount(&f0, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&f1, "1:", 1), FR_OK);
    EXPECT_EQ(f0.fs_type, FS_EXFAT);
    EXPECT_EQ(f1.fs_type, FS_EXFAT);
    EXPECT_EQ(f0.volbase, 63u);
    EXPECT_EQ(f1.volbase, 130u * 4032);
    ASSERT_EQ(write_file("1:/on-ext", {1}), FR_OK);
    FILINFO fi;
    // The same name is looked up on both drives to show that a write to one partition does not
    // appear in the other.
    EXPECT_EQ(f_stat("0:/on-ext", &fi), FR_NO_FILE);
    EXPECT_EQ(f_stat("1:/on-ext", &fi), FR_OK);
    // f1 is a local object, so the library must let go of it before it goes out of scope.
    f_mount(nullptr, "1:", 0);
}

TEST(FatvolDevice, NotReadyAndDiskErrors) {
    std::string p = scratch("dev.img");
    make_volume(p, 8ull << 20, FM_EXFAT);
    Volume v(p);
    ASSERT_EQ(v.mount(0), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/a", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    fatvol_image_set_present(v.image(), false);
    UINT bw;
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_NOT_READY);
    FIL g;
    // The file b was never created, so FR_NOT_READY instead of FR_NO_FILE shows that the drive is
    // checked before the name is looked up.
    EXPECT_EQ(f_open(&g, "0:/b", FA_READ), FR_NOT_READY);
    fatvol_image_set_present(v.image(), true);
    // Back again: the volume is mounted anew, the old handle belongs to the old mount.
    EXPECT_EQ(f_open(&g, "0:/a", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_INVALID_OBJECT);
    f_close(&g);
    fatvol_image_set_faults(v.image(), true, false);
    // Without a mounted volume the next mount has to read the image again, and so it meets the
    // fault just switched on.
    v.unmount();
    EXPECT_EQ(v.mount(0), FR_DISK_ERR);
    EXPECT_EQ(f_mount(nullptr, "", 0), FR_OK);
    // With no volume registered the answer is FR_NOT_ENABLED, distinct from the FR_NOT_READY of an
    // absent card.
    EXPECT_EQ(f_stat("0:/a", nullptr), FR_NOT_ENABLED);
}

} // namespace
