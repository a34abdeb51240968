// VolumeDirty and the repair of lost clusters: the flag's life on the disk, lost clusters left by a
// power cut given back before the next allocation, the repair itself cut at every write, and the
// volumes of the Linux tools.
#include "fatvol_test_util.h"

#include <lib/fatvol/fatvol_internal.h>
#include <lib/fatvol/host/fatvol_check.h>

#include <fstream>
#include <functional>

using namespace fatvol_test;

namespace {

struct HookCall {
    int calls = 0;
    FRESULT res = FR_OK;
    DWORD reclaimed = 0;
};
HookCall hook_seen;

void repair_hook(BYTE, FRESULT res, DWORD reclaimed) {
    hook_seen.calls++;
    hook_seen.res = res;
    hook_seen.reclaimed = reclaimed;
}

// VolumeDirty straight from the image's boot sector (whole-drive volumes).
bool flag_dirty(const std::string& img) {
    std::ifstream f(img, std::ios::binary);
    f.seekg(106);
    char flags = 0;
    f.read(&flags, 1);
    return flags & 2;
}

void set_flag_dirty(const std::string& img) {
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(106);
    char flags = 0;
    f.read(&flags, 1);
    flags |= 2;
    f.seekp(106);
    f.write(&flags, 1);
}

FatvolCheckReport check(Volume& v) {
    FatvolCheckReport r;
    EXPECT_TRUE(fatvol_check_volume(v.fs(), "0:", &r)) << (r.messages.empty() ? "" : r.messages[0]);
    return r;
}

void expect_fsck_clean(const std::string& img) {
    if(!have_tool("fsck.exfat")) return;
    auto r = run("fsck.exfat -n " + img);
    EXPECT_EQ(r.status, 0) << r.output;
}

// A tree over folders, and then a large file whose writing the device does not survive: the
// clusters it had allocated stay marked in the bitmap, owned by nothing.
void make_lost_clusters(const std::string& img, uint64_t size, DWORD au, int folders, size_t lost_bytes) {
    make_volume(img, size, FM_EXFAT, au);
    Volume v(img);
    ASSERT_EQ(v.mount(0), FR_OK);
    for(int d = 0; d < folders; d++) {
        std::string dir = "0:/set" + std::to_string(d);
        ASSERT_EQ(f_mkdir(dir.c_str()), FR_OK);
        ASSERT_EQ(f_mkdir((dir + "/sub").c_str()), FR_OK);
        for(int i = 0; i < 3; i++)
            ASSERT_EQ(write_file(dir + "/sub/f" + std::to_string(i), pattern(3000 + 1700 * i, d * 10 + i)), FR_OK);
    }
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/big", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    auto data = pattern(lost_bytes, 7);
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_OK);
    // A look-up moves the volume's window: the bitmap reaches the disk. Then the power goes:
    // the file's entry never records the clusters.
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/set0", &fi), FR_OK);
    fatvol_image_set_write_limit(v.image(), 0);
}

TEST(FatvolRepair, VolumeDirtyFollowsChangesSyncsAndUnmounts) {
    std::string img = scratch("flag.img");
    make_volume(img, 16ull << 20, FM_EXFAT);
    EXPECT_FALSE(flag_dirty(img));
    {
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        std::vector<uint8_t> back;
        EXPECT_EQ(read_file("0:/missing", &back), FR_NO_FILE);
        EXPECT_FALSE(flag_dirty(img)) << "reading changes nothing";
        ASSERT_EQ(write_file("0:/a", pattern(5000, 1)), FR_OK);
        EXPECT_TRUE(flag_dirty(img)) << "set before the first change";
        EXPECT_TRUE(fatvol_volume_needs_sync("0:"));
        ASSERT_EQ(fatvol_sync_volume("0:"), FR_OK);
        EXPECT_FALSE(flag_dirty(img)) << "cleared by the volume sync";
        // A file with unsynced changes keeps the volume dirty through a sync.
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/b", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        auto data = pattern(70000, 2);
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_OK);
        EXPECT_TRUE(flag_dirty(img));
        EXPECT_FALSE(fatvol_volume_needs_sync("0:"));
        ASSERT_EQ(fatvol_sync_volume("0:"), FR_OK);
        EXPECT_TRUE(flag_dirty(img)) << "an open file's allocation is not recorded yet";
        ASSERT_EQ(f_close(&f), FR_OK);
        ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
        ASSERT_EQ(f_unlink("0:/a"), FR_OK);
        EXPECT_TRUE(flag_dirty(img));
    }
    EXPECT_FALSE(flag_dirty(img)) << "cleared by the clean unmount";
    expect_fsck_clean(img);
    {
        // An unmount with a file still holding unsynced changes leaves the volume dirty.
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/c", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, "xyz", 3, &bw), FR_OK);
    }
    EXPECT_TRUE(flag_dirty(img));
}

TEST(FatvolRepair, LostClustersComeBackBeforeTheFirstAllocation) {
    std::string img = scratch("lost.img");
    make_lost_clusters(img, 16ull << 20, 4096, 4, 200000);
    EXPECT_TRUE(flag_dirty(img));
    fatvol_set_repair_hook(repair_hook);
    hook_seen = {};
    {
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        FatvolCheckReport before = check(v);
        ASSERT_GT(before.lost_clusters, 40u);
        // Reading and listing allocate nothing: nothing is repaired yet.
        EXPECT_EQ(list("0:/set1/sub").size(), 3u);
        EXPECT_EQ(hook_seen.calls, 0);
        ASSERT_EQ(write_file("0:/new", pattern(9000, 3)), FR_OK);
        EXPECT_EQ(hook_seen.calls, 1);
        EXPECT_EQ(hook_seen.res, FR_OK);
        EXPECT_EQ(hook_seen.reclaimed, before.lost_clusters);
        FatvolCheckReport after = check(v);
        EXPECT_EQ(after.lost_clusters, 0u);
        EXPECT_EQ(after.files, before.files + 1);
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file("0:/set3/sub/f2", &back), FR_OK);
        EXPECT_EQ(back, pattern(3000 + 1700 * 2, 32));
        ASSERT_EQ(write_file("0:/another", pattern(100, 4)), FR_OK);
        EXPECT_EQ(hook_seen.calls, 1) << "one repair per mount";
    }
    fatvol_set_repair_hook(nullptr);
    EXPECT_FALSE(flag_dirty(img));
    expect_fsck_clean(img);
}

// The repair cut after every number of sector writes: each cut leaves a volume whose tree is
// intact, with no more lost clusters than before, still dirty; the next mount finishes the job.
// Small clusters give the volume three bitmap slices, and the lost ones span two.
TEST(FatvolRepair, EveryCutOfTheRepairLeavesAtMostLostClusters) {
    std::string base = scratch("rep-base.img");
    make_lost_clusters(base, 40ull << 20, 512, 6, 17u << 20);
    std::string img = scratch("rep.img");
    uint64_t lost = 0, files = 0, writes = 0;
    {
        std::filesystem::copy_file(base, img, std::filesystem::copy_options::overwrite_existing);
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        ASSERT_GT(v.fs()->n_fatent - 2, 32768u * 2);
        FatvolCheckReport r = check(v);
        lost = r.lost_clusters;
        files = r.files;
        uint64_t w0 = fatvol_image_sectors_written(v.image());
        DWORD reclaimed = 0;
        ASSERT_EQ(fatvol_repair("0:", &reclaimed), FR_OK);
        EXPECT_EQ(reclaimed, lost);
        writes = fatvol_image_sectors_written(v.image()) - w0;
        EXPECT_EQ(check(v).lost_clusters, 0u);
    }
    ASSERT_GT(lost, 32768u);
    ASSERT_GE(writes, 9u);
    for(uint64_t n = 0; n < writes; n++) {
        std::filesystem::copy_file(base, img, std::filesystem::copy_options::overwrite_existing);
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            fatvol_image_set_write_limit(v.image(), (int64_t)n);
            DWORD reclaimed = 0;
            EXPECT_NE(fatvol_repair("0:", &reclaimed), FR_OK) << "cut after " << n;
        }
        EXPECT_TRUE(flag_dirty(img)) << "cut after " << n;
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            FatvolCheckReport r = check(v);
            EXPECT_EQ(r.files, files) << "cut after " << n;
            EXPECT_LE(r.lost_clusters, lost) << "cut after " << n;
            std::vector<uint8_t> back;
            ASSERT_EQ(read_file("0:/set5/sub/f1", &back), FR_OK);
            EXPECT_EQ(back, pattern(3000 + 1700, 51));
            ASSERT_EQ(write_file("0:/after", pattern(700, 9)), FR_OK);
            EXPECT_EQ(check(v).lost_clusters, 0u) << "cut after " << n;
        }
        EXPECT_FALSE(flag_dirty(img)) << "cut after " << n;
        expect_fsck_clean(img);
    }
    RecordProperty("repair_writes", (int)writes);
}

// Points the entry of folder `path` at the clusters of folder `target` (a hostile card).
void relink_folder(const std::string& path, const std::string& target) {
    DIR t, d, dj;
    ASSERT_EQ(f_opendir(&t, target.c_str()), FR_OK);
    ASSERT_EQ(f_opendir(&d, path.c_str()), FR_OK);
    ASSERT_EQ(fatvol_xdir_load_obj(&d.obj, &dj), FR_OK);
    BYTE* set = d.obj.fs->dirbuf;
    le_put32(set + XDIR_FstClus, t.obj.sclust);
    le_put64(set + XDIR_FileSize, t.obj.objsize);
    le_put64(set + XDIR_ValidFileSize, t.obj.objsize);
    ASSERT_EQ(fatvol_xdir_store_head(&dj), FR_OK);
    ASSERT_EQ(fatvol_win_flush(d.obj.fs), FR_OK);
}

// Trees the repair cannot prove: folders deeper than it follows, and folders that share their
// clusters (a walk of 2^30 folders). The repair gives up at once, frees nothing, and the volume
// goes on working.
TEST(FatvolRepair, TreesItCannotWalkAreLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    std::vector<Case> cases = {
        {"65 folders deep",
         [] {
             std::string p = "0:";
             for(int i = 0; i < 65; i++) {
                 p += "/d";
                 ASSERT_EQ(f_mkdir(p.c_str()), FR_OK);
             }
         }},
        {"30 levels of two folders sharing one",
         [] {
             std::string p = "0:";
             for(int i = 0; i < 30; i++) {
                 ASSERT_EQ(f_mkdir((p + "/x").c_str()), FR_OK);
                 ASSERT_EQ(f_mkdir((p + "/y").c_str()), FR_OK);
                 relink_folder(p + "/y", p + "/x");
                 p += "/x";
             }
         }},
    };
    fatvol_set_repair_hook(repair_hook);
    for(auto& c : cases) {
        std::string img = scratch("walk.img");
        make_volume(img, 16ull << 20, FM_EXFAT, 4096);
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            c.damage();
        }
        set_flag_dirty(img);
        hook_seen = {};
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        ASSERT_EQ(write_file("0:/new", pattern(9000, 3)), FR_OK) << c.name;
        EXPECT_EQ(hook_seen.calls, 1) << c.name;
        EXPECT_EQ(hook_seen.res, FR_INT_ERR) << c.name;
        EXPECT_EQ(hook_seen.reclaimed, 0u) << c.name;
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file("0:/new", &back), FR_OK) << c.name;
        EXPECT_EQ(back, pattern(9000, 3)) << c.name;
        DWORD reclaimed = 1;
        EXPECT_EQ(fatvol_repair("0:", &reclaimed), FR_INT_ERR) << c.name;
        EXPECT_EQ(reclaimed, 0u) << c.name;
    }
    fatvol_set_repair_hook(nullptr);
}

TEST(FatvolRepair, VolumesOfTheLinuxToolsMountDirtyAndClean) {
    if(!have_tool("mkfs.exfat") || !have_tool("fsck.exfat")) GTEST_SKIP() << "exfatprogs missing";
    std::string img = scratch("linux.img");
    std::string e;
    ASSERT_TRUE(fatvol_image_create(img.c_str(), 32ull << 20, &e)) << e;
    ASSERT_EQ(run("mkfs.exfat " + img).status, 0);
    set_flag_dirty(img);
    fatvol_set_repair_hook(repair_hook);
    hook_seen = {};
    {
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        ASSERT_EQ(f_mkdir("0:/folder"), FR_OK);
        ASSERT_EQ(write_file("0:/folder/file", pattern(100000, 5)), FR_OK);
        EXPECT_EQ(hook_seen.calls, 1);
        EXPECT_EQ(hook_seen.res, FR_OK);
        EXPECT_EQ(hook_seen.reclaimed, 0u) << "mkfs.exfat leaves nothing lost";
        EXPECT_EQ(check(v).lost_clusters, 0u);
    }
    fatvol_set_repair_hook(nullptr);
    EXPECT_FALSE(flag_dirty(img));
    expect_fsck_clean(img);
}

} // namespace
