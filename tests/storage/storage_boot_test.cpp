// Start-up of the storage service on different cards: a card as morvane-sd makes it, a blank
// card, a card with one big partition (an old layout), and a card that leaves the slot.
#include "tests/storage/storage_sim.h"

#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/host/fatvol_check.h>
#include <lib/fatvol/host/fatvol_image.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Each test gets its own temporary directory and an image path inside it. The image itself does
// not exist until make_card() or fatvol_image_create() makes it, so a test must do that before it
// starts the simulated board.
class StorageBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/storage_boot_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/sd.img";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The size goes to the tool as text, for example "320M". The tool's own output is printed if
    // it does not exit with 0.
    void make_card(const char* size) {
        std::string out;
        ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " create " + image_ + " --size " + size, &out), 0)
            << out;
    }

    std::string dir_, image_;
};

TEST_F(StorageBootTest, CardMadeByTheToolMountsBothVolumes) {
    make_card("320M");
    std::string host = dir_ + "/cal.txt";
    std::ofstream(host) << "calibration";
    std::string out;
    // The file enters the image before the board starts, so the stat in the scenario reads a
    // volume that an outside tool has written.
    ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " put " + image_ + " " + host + " /bkp/cal.txt", &out),
              0)
        << out;
    SimRunResult r = storage_sim_run(image_, [](Storage* storage, SdCard*) {
        FileInfo info = {};
        SIM_CHECK_EQ(storage_common_stat(storage, "/bkp/cal.txt", &info), FSE_OK);
        // "calibration" is 11 characters and was written without a newline.
        SIM_CHECK(info.size == 11 && !file_info_is_dir(&info));
        SIM_CHECK_EQ(storage_common_mkdir(storage, "/ext/fresh"), FSE_OK);
        SIM_CHECK(storage_common_stat(storage, "/ext/fresh", &info) == FSE_OK && file_info_is_dir(&info));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // The bracket after the tag is left open on purpose: the search then matches an error from
    // [Storage] as well as one from a longer tag such as [StorageExt].
    EXPECT_EQ(r.output.find("[E][Storage"), std::string::npos) << r.output;
}

// VolumeDirty of /ext, straight from the card image.
bool ext_marked_dirty(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    uint8_t mbr[512] = {};
    in.read((char*)mbr, sizeof(mbr));
    // The partition table of an MBR starts at byte 446 with 16 bytes per entry, so this is the
    // second entry, the one /ext lives in.
    const uint8_t* e = mbr + 446 + 16;
    // Bytes 8 to 11 hold the first sector, low byte first: 00 08 00 00 gives 2048. The top byte is
    // widened before its shift so that a value of 0x80 or more cannot turn negative.
    uint64_t start = e[8] | e[9] << 8 | e[10] << 16 | (uint64_t)e[11] << 24;
    // Byte 106 of an exFAT boot sector is the low byte of VolumeFlags, and bit 1 of it is
    // VolumeDirty. With a start at sector 2048 the read is at 2048 * 512 + 106 = 1048682.
    in.seekg((std::streamoff)(start * 512 + 106));
    char flags = 0;
    in.read(&flags, 1);
    return flags & 2;
}

// A power cut while /ext grew a file: clusters allocated that no entry records, /ext dirty.
void leave_lost_clusters_on_ext(const std::string& image) {
    FatvolImage* img = fatvol_image_open(image.c_str(), FatvolImageOptions{}, nullptr);
    ASSERT_NE(img, nullptr);
    ASSERT_TRUE(fatvol_image_attach(img, 0));
    // Drive 0 has to mean the second partition while /ext is worked on from the host. The table is
    // a global that a child forked by sim_run() starts with, so it is set back to partition 1 at
    // the end.
    VolToPart[0] = {0, 2};
    FATFS fs;
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/growing", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // 300000 bytes fill 73.2 clusters of 4 KiB, so 74 are allocated. The test of the dirty volume
    // expects this number in the log; change both together.
    std::vector<uint8_t> data(300000, 0x5A);
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/growing", &fi), FR_OK); // the bitmap sector reaches the card
    // The file is neither synced nor closed before this point, so its directory entry never learns
    // of the clusters the write took.
    fatvol_image_set_write_limit(img, 0);
    // Unregisters the volume while fs, a local object, still exists; FatFs would otherwise keep a
    // pointer to it. The image is closed only after it has been detached.
    f_mount(nullptr, "0:", 0);
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(img);
    VolToPart[0] = {0, 1};
}

// Checks /ext from the host once the board has stopped. If the image does not open or the volume
// does not mount, the report comes back without the check having filled it, so a caller should
// also test a value that only a real pass can give, such as the file count.
FatvolCheckReport check_ext(const std::string& image) {
    FatvolCheckReport report;
    FatvolImageOptions options;
    // The check must not alter the image it is judging.
    options.read_only = true;
    FatvolImage* img = fatvol_image_open(image.c_str(), options, nullptr);
    if(!img) return report;
    fatvol_image_attach(img, 0);
    VolToPart[0] = {0, 2};
    FATFS fs;
    if(f_mount(&fs, "0:", 1) == FR_OK) fatvol_check_volume(&fs, "/ext", &report);
    f_mount(nullptr, "0:", 0);
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(img);
    VolToPart[0] = {0, 1};
    return report;
}

TEST_F(StorageBootTest, DirtyExtGetsItsLostClustersBackAndIsMarkedCleanASecondAfterItsChanges) {
    make_card("320M");
    leave_lost_clusters_on_ext(image_);
    ASSERT_TRUE(ext_marked_dirty(image_));
    // A local copy lets the lambda capture the path by value without capturing the fixture.
    std::string image = image_;
    SimRunResult r = storage_sim_run(image_, [image](Storage* storage, SdCard*) {
        File* file = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(file, "/ext/new", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        SIM_CHECK_EQ(storage_file_write(file, "abc", 3), 3);
        SIM_CHECK(storage_file_close(file));
        storage_file_free(file);
        SIM_CHECK(ext_marked_dirty(image));
        // The two delays bracket the one-second wait: at 900 ms after the close the mark must
        // still be there, at 1100 ms it must be gone. A change to the service's delay needs both
        // numbers adjusted.
        velk_delay_ms(900);
        SIM_CHECK(ext_marked_dirty(image));
        velk_delay_ms(200);
        SIM_CHECK(!ext_marked_dirty(image));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // The escape sequence resets the terminal colour between the tag and the text, so it is part
    // of the line that is searched for.
    EXPECT_NE(r.output.find("[W][StorageExt] \033[0mVolume 1:/ was not unmounted cleanly: 74 lost clusters reclaimed\r\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(ext_marked_dirty(image_));
    FatvolCheckReport report = check_ext(image_);
    EXPECT_EQ(report.errors, 0u);
    EXPECT_EQ(report.lost_clusters, 0u);
    // The two files are "growing", whose entry was made when it was opened, and "new" from the
    // scenario. Reclaiming the clusters must not remove the entry.
    EXPECT_EQ(report.files, 2u);
}

TEST_F(StorageBootTest, ShutdownMarksTheChangedExtClean) {
    make_card("320M");
    std::string image = image_;
    SimRunResult r = storage_sim_run(image_, [image](Storage* storage, SdCard*) {
        SIM_CHECK_EQ(storage_common_mkdir(storage, "/ext/fresh"), FSE_OK);
        SIM_CHECK(ext_marked_dirty(image));
        storage_common_shutdown(storage);
        // There is no delay before this check, so the mark has to be cleared by the time the
        // shutdown call returns and not by the one-second wait.
        SIM_CHECK(!ext_marked_dirty(image));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST_F(StorageBootTest, BlankCardLeavesBothStoragesNotReady) {
    // The image has a size but no partition table, because neither morvane-sd nor f_fdisk() has
    // run on it.
    ASSERT_TRUE(fatvol_image_create(image_.c_str(), 320ull << 20, nullptr));
    SimRunResult r = storage_sim_run(image_, [](Storage* storage, SdCard*) {
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/a", nullptr), FSE_NOT_READY);
        SIM_CHECK_EQ(storage_common_mkdir(storage, "/bkp/a"), FSE_NOT_READY);
        // Handle operations: the open fails with the storage's state, later ones know no handle.
        File* file = storage_file_alloc(storage);
        SIM_CHECK(!storage_file_open(file, "/ext/a", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        SIM_CHECK_EQ(storage_file_get_error(file), FSE_NOT_READY);
        uint8_t b = 0;
        SIM_CHECK_EQ(storage_file_write(file, &b, 1), 0);
        SIM_CHECK_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        // The file object came from storage_file_alloc() and has to be freed even though no open
        // succeeded.
        storage_file_free(file);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("[E][Storage] \033[0mBackup mount failed: not ready\r\n"), std::string::npos) << r.output;
}

TEST_F(StorageBootTest, SinglePartitionOfAnOldLayoutIsNotTakenAsBackup) {
    // One exFAT partition over the whole 600 MiB card.
    ASSERT_TRUE(fatvol_image_create(image_.c_str(), 600ull << 20, nullptr));
    FatvolImage* img = fatvol_image_open(image_.c_str(), FatvolImageOptions{}, nullptr);
    ASSERT_NE(img, nullptr);
    ASSERT_TRUE(fatvol_image_attach(img, 0));
    std::vector<uint8_t> work(4096);
    // FatFs reads table values up to 100 as percentages of the drive: the first partition takes
    // all of it and the other three are not created.
    DWORD table[4] = {100, 0, 0, 0};
    ASSERT_EQ(f_fdisk(0, table, work.data()), FR_OK);
    ASSERT_EQ(f_mkfs("0:", FM_EXFAT, 0, work.data(), (UINT)work.size()), FR_OK);
    // Drive 0 is unlinked before the image behind it is closed.
    fatvol_disk_link(0, nullptr, nullptr);
    fatvol_image_close(img);

    SimRunResult r = storage_sim_run(image_, [](Storage* storage, SdCard*) {
        SIM_CHECK_EQ(storage_common_stat(storage, "/bkp/x", nullptr), FSE_NOT_READY);
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/x", nullptr), FSE_NOT_READY);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    size_t at = r.output.find("[E][Storage] \033[0mBackup partition is too big, probably old partition table, size: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    unsigned mib = 0;
    // The search starts at the matched message, and + 6 steps over "size: " to the first digit.
    ASSERT_EQ(std::sscanf(r.output.c_str() + r.output.find("size: ", at) + 6, "%uMiB", &mib), 1);
    // The partition cannot fill all 600 MiB, since the partition table and the alignment take
    // space in front of it. A range is therefore accepted instead of one exact size.
    EXPECT_GE(mib, 595u);
    EXPECT_LT(mib, 600u);
    // /ext is not ready either, but that must not show up as a message about an external mount.
    EXPECT_EQ(r.output.find("External mount"), std::string::npos) << r.output;
}

TEST_F(StorageBootTest, RemovedCardAnswersNotReady) {
    make_card("320M");
    SimRunResult r = storage_sim_run(image_, [](Storage* storage, SdCard* card) {
        File* file = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(file, "/ext/f.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The card goes at the current kernel time, after the open succeeded, so the scenario
        // holds an open file on a card that has left.
        sd_card_set_removal_time(card, kern_time_ns());
        std::vector<uint8_t> data = storage_test_pattern(4096, 1);
        // The first transfer after the removal fails; from then on the card is not ready.
        storage_file_write(file, data.data(), data.size());
        // The result of the write is left unchecked; the close is where the loss has to be
        // reported.
        SIM_CHECK(!storage_file_close(file));
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/f.bin", nullptr), FSE_NOT_READY);
        SIM_CHECK_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_NOT_READY);
        // The same file object is used again after the failed close, and this open has to fail
        // with the state of the card.
        SIM_CHECK(!storage_file_open(file, "/ext/g.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        SIM_CHECK_EQ(storage_file_get_error(file), FSE_NOT_READY);
        storage_file_free(file);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

} // namespace
