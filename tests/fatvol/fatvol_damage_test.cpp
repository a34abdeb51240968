// Damaged volumes give a clear result, never a crash or a write into what was found damaged.
#include "fatvol_test_util.h"

#include <lib/fatvol/fatvol_internal.h>

#include <fstream>
#include <iterator>

using namespace fatvol_test;

namespace {

std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void poke(const std::string& p, uint64_t off, std::vector<uint8_t> bytes) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp((std::streamoff)off);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

struct Layout {
    uint64_t root_sect, upcase_sect, fat_sect, csize;
    uint64_t file_entry; // byte offset of "victim"'s file entry
    DWORD victim_clust;
};

// An exFAT volume with a few files; where its structures are.
Layout make_damage_base(const std::string& img, BYTE opt) {
    make_volume(img, 16ull << 20, opt);
    Layout l{};
    Volume v(img);
    EXPECT_EQ(v.mount(0), FR_OK);
    EXPECT_EQ(write_file("0:/keep", pattern(3000, 1)), FR_OK);
    EXPECT_EQ(write_file("0:/victim", pattern(20000, 2)), FR_OK);
    // Fragment victim's chain so it lives in the FAT
    EXPECT_EQ(write_file("0:/block", pattern(100, 3)), FR_OK);
    EXPECT_EQ(write_file("0:/victim", pattern(9000, 4), FA_WRITE | FA_OPEN_APPEND), FR_OK);
    FATFS* fs = v.fs();
    l.csize = fs->csize;
    l.fat_sect = fs->fatbase;
    l.root_sect = fatvol_clust2sect(fs, fs->dirbase);
    DIR dj = {};
    dj.obj.fs = fs;
    bool root;
    EXPECT_EQ(fatvol_dir_follow(&dj, "/victim", &root), FR_OK);
    l.file_entry = (uint64_t)fatvol_clust2sect(fs, dj.clust) * 512 + dj.blk_ofs % (fs->csize * 512u);
    FFOBJID obj;
    EXPECT_EQ(fatvol_dir_open_obj(&dj, &obj), FR_OK);
    l.victim_clust = obj.sclust;
    return l;
}

TEST(FatvolDamage, BrokenBootRegionOrUpcaseTableIsNoFileSystem) {
    std::string img = scratch("dmg-boot.img");
    make_damage_base(img, FM_EXFAT);
    auto good = slurp(img);
    {
        poke(img, 120, {0x00}); // boot code byte: the checksum no longer matches
        Volume v(img);
        EXPECT_EQ(v.mount(0), FR_NO_FILESYSTEM);
    }
    {
        poke(img, 0, std::vector<uint8_t>(good.begin(), good.begin() + 512));
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        // Up-case table: flip a byte in its first sector (cluster after the bitmap)
        DIR dj = {};
        dj.obj.fs = v.fs();
        ASSERT_EQ(fatvol_dir_open_root(v.fs(), &dj.obj), FR_OK);
        ASSERT_EQ(fatvol_dir_sdi(&dj, 64), FR_OK);
        ASSERT_EQ(fatvol_win_move(v.fs(), dj.sect), FR_OK);
        BYTE* e = fatvol_dir_ptr(&dj);
        ASSERT_EQ(e[0], ET_UPCASE);
        uint64_t up = (uint64_t)fatvol_clust2sect(v.fs(), le_get32(e + 20)) * 512;
        v.unmount();
        poke(img, up + 200, {0x55});
        EXPECT_EQ(v.mount(0), FR_NO_FILESYSTEM);
    }
}

TEST(FatvolDamage, BadEntrySetsAreRefusedAndLeftAlone) {
    std::string img = scratch("dmg-set.img");
    Layout l = make_damage_base(img, FM_EXFAT);
    struct Case {
        const char* what;
        uint64_t off; // from the start of the entry set
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"set checksum", 2, {0x12, 0x34}},
        {"valid length above the size", XDIR_ValidFileSize + 7, {0x7F}},
        {"size beyond the volume", XDIR_FileSize + 6, {0x01}},
        {"name length beyond the set", XDIR_NumName, {0xFF}},
    };
    auto good = slurp(img);
    for(auto& c : cases) {
        poke(img, 0, good);
        auto entry = good;
        for(size_t i = 0; i < c.bytes.size(); i++) entry[l.file_entry + c.off + i] = c.bytes[i];
        if(c.off != 2) {
            // Keep the checksum right so that the size checks are what refuses it.
            std::vector<uint8_t> set(entry.begin() + (long)l.file_entry, entry.begin() + (long)l.file_entry + 32 * 3);
            WORD sum = fatvol_xdir_sum(set.data(), 3);
            entry[l.file_entry + 2] = (uint8_t)sum;
            entry[l.file_entry + 3] = (uint8_t)(sum >> 8);
        }
        poke(img, 0, entry);
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK) << c.what;
        FILINFO fi;
        EXPECT_EQ(f_stat("0:/victim", &fi), FR_INT_ERR) << c.what;
        // A search checks the checksum of the set whose name it finds: a file behind the bad set
        // is still found.
        if(c.off == 2) {
            EXPECT_EQ(f_stat("0:/block", &fi), FR_OK) << c.what;
        }
        FIL f;
        EXPECT_EQ(f_open(&f, "0:/victim", FA_READ | FA_WRITE), FR_INT_ERR) << c.what;
        EXPECT_EQ(f_unlink("0:/victim"), FR_INT_ERR) << c.what;
        EXPECT_EQ(write_file("0:/victim", {1}), FR_INT_ERR) << c.what;
        DIR d;
        ASSERT_EQ(f_opendir(&d, "0:/"), FR_OK);
        FRESULT r = FR_OK;
        for(int i = 0; i < 10 && r == FR_OK; i++) {
            r = f_readdir(&d, &fi);
            if(r == FR_OK && !fi.fname[0]) break;
        }
        EXPECT_EQ(r, FR_INT_ERR) << c.what;
        v.unmount();
        EXPECT_EQ(slurp(img), entry) << c.what << ": the image was written";
    }
}

TEST(FatvolDamage, ChainLoopsStopBeforeAnyWrite) {
    for(BYTE opt : {FM_EXFAT, FM_FAT}) {
        std::string img = scratch("dmg-loop.img");
        Layout l = make_damage_base(img, opt);
        Volume probe(img);
        ASSERT_EQ(probe.mount(0), FR_OK);
        BYTE type = probe.fs()->fs_type;
        probe.unmount();
        // The victim's second cluster points back at its first.
        DWORD c0 = l.victim_clust, c1 = 0;
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            ASSERT_EQ(fatvol_fat_get(v.fs(), c0, &c1), FR_OK);
            ASSERT_EQ(fatvol_fat_put(v.fs(), c1, c0), FR_OK);
            ASSERT_EQ(fatvol_fs_sync(v.fs()), FR_OK);
        }
        auto before = slurp(img);
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            EXPECT_EQ(f_unlink("0:/victim"), FR_INT_ERR) << int(type);
            FIL f;
            ASSERT_EQ(f_open(&f, "0:/victim", FA_READ | FA_WRITE), FR_OK);
            ASSERT_EQ(f_lseek(&f, 100), FR_OK);
            EXPECT_EQ(f_truncate(&f), FR_INT_ERR) << int(type);
            f_close(&f);
            ASSERT_EQ(f_open(&f, "0:/victim", FA_WRITE | FA_CREATE_ALWAYS), FR_INT_ERR) << int(type);
        }
        EXPECT_EQ(slurp(img), before) << int(type) << ": the image was written";
        unlink(img.c_str());
    }
}

} // namespace
