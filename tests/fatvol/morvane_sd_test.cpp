// morvane-sd end to end: the card layout, copying in and out, removal, checks, and a failed
// command that leaves the image as it was.
#include "fatvol_test_util.h"

#include <lib/fatvol/fatvol_internal.h>
#include <tests/support/test_host.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <iterator>

using namespace fatvol_test;

namespace {

std::string tool() {
    return test_host::bin("morvane-sd");
}

using test_host::slurp;

TEST(MorvaneSd, CardRoundTrip) {
    std::string img = scratch("card-tool.img"), src = scratch("tree"), out = scratch("tree-out");
    // The scratch folder outlives a single test, so a repeated run in the same process would find
    // the old trees and diff would compare stale files.
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(src + "/sub/deeper");
    std::ofstream(src + "/a.txt") << "alpha";
    // The name has 10 + 200 + 4 = 214 characters. exFAT keeps 15 per name entry, so it takes 15 of
    // them, and with the two head entries the set is 17 * 32 = 544 bytes, more than one 512-byte
    // sector.
    std::ofstream(src + "/sub/deeper/Long Name " + std::string(200, 'z') + ".bin") << std::string(70000, 'q');
    auto r = run(tool() + " create " + img + " --size 600M");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(tool() + " info " + img);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("partition 1: type 0x07, start 63"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("/bkp: exFAT"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("/ext: exFAT"), std::string::npos) << r.output;
    ASSERT_EQ(run(tool() + " put " + img + " " + src + " /ext/").status, 0);
    ASSERT_EQ(run(tool() + " mkdir " + img + " -p /bkp/recovery/resources/power").status, 0);
    // The target ends in a file name, not a slash, so the copy is renamed; the put above ends in a
    // slash and lands in /ext/tree.
    ASSERT_EQ(run(tool() + " put " + img + " " + src + "/a.txt /bkp/recovery/resources/power/factory.bat_cal").status, 0);
    r = run(tool() + " cat " + img + " /bkp/recovery/resources/power/factory.bat_cal");
    EXPECT_EQ(r.output, "alpha");
    r = run(tool() + " ls " + img + " /ext/tree");
    EXPECT_NE(r.output.find("5  a.txt"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("sub/"), std::string::npos) << r.output;
    ASSERT_EQ(run(tool() + " get " + img + " /ext/tree " + out).status, 0);
    // The content of /ext/tree lands directly in out, not in a folder below it, so the two roots
    // compare one to one.
    EXPECT_EQ(run("diff -r " + src + " " + out).status, 0);
    r = run(tool() + " check " + img);
    EXPECT_EQ(r.status, 0) << r.output;
    // The files are a.txt and the long name; the folders are tree, sub and deeper.
    EXPECT_NE(r.output.find("/ext: clean, 2 files, 3 folders"), std::string::npos) << r.output;
    // Errors: one line, non-zero
    r = run(tool() + " rm " + img + " /ext/tree");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not empty"), std::string::npos) << r.output;
    EXPECT_EQ(run(tool() + " cat " + img + " /ext/missing").status, 1);
    EXPECT_EQ(run(tool() + " ls " + img + " /other").status, 1);
    // An unknown command exits with 2, while a command that fails on the card exits with 1.
    EXPECT_EQ(run(tool() + " frobnicate " + img).status, 2);
    EXPECT_EQ(run(tool() + " --help").status, 0);
    ASSERT_EQ(run(tool() + " rm " + img + " -r /ext/tree").status, 0);
    r = run(tool() + " ls " + img + " /ext");
    EXPECT_EQ(r.output.find("tree"), std::string::npos) << r.output;
    if(have_tool("fsck.exfat")) {
        // Partition 2 as a volume of its own for fsck
        std::string p2 = scratch("card-p2.img");
        // The skip is the first sector of partition 2, 524160 * 512 = 268369920 bytes into the
        // image. It has to follow the layout that create writes, or fsck would not find a boot
        // sector at the start of the copy.
        ASSERT_EQ(run("dd if=" + img + " of=" + p2 + " bs=512 skip=524160 status=none").status, 0);
        r = run("fsck.exfat -n " + p2);
        EXPECT_EQ(r.status, 0) << r.output;
        unlink(p2.c_str());
    }
}

TEST(MorvaneSd, FailedCommandLeavesTheImageAsItWas) {
    std::string img = scratch("card-fail.img");
    ASSERT_EQ(run(tool() + " create " + img + " --size 320M").status, 0);
    ASSERT_EQ(run(tool() + " mkdir " + img + " /ext/kept").status, 0);
    std::string before = slurp(img);
    // Refused before anything is written: more than the volume holds.
    std::string big = scratch("fail-big.bin");
    { std::ofstream(big).close(); }
    // Extending an empty file gives it 300 MiB of size without writing data, enough to be refused
    // by a volume on a 320M card.
    ASSERT_EQ(::truncate(big.c_str(), 300ll << 20), 0);
    auto r = run(tool() + " put " + img + " " + big + " /bkp/");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("not enough free space"), std::string::npos) << r.output;
    // run merges both output streams, so a single newline means the error is the only thing
    // printed.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_EQ(slurp(img), before);
    unlink(big.c_str());
    // Failing half-way (a special file after three copied ones): every change is undone.
    std::string src = scratch("fail-src");
    // mkfifo fails if the name exists, so leftovers of an earlier run must go first.
    std::filesystem::remove_all(src);
    std::filesystem::create_directories(src);
    for(int i = 0; i < 3; i++) std::ofstream(src + "/f" + std::to_string(i)) << std::string(100000, (char)('a' + i));
    ASSERT_EQ(mkfifo((src + "/z fifo").c_str(), 0644), 0);
    r = run(tool() + " put " + img + " " + src + " /ext/kept");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("z fifo"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(img), before) << "undone";
    r = run(tool() + " ls " + img + " /ext/kept");
    // Error text would appear in this output too, so an empty string means that the folder was
    // listed and holds nothing.
    EXPECT_EQ(r.output, "") << r.output;
}

// A power cut while a file of partition `part` grows: its clusters stay allocated, used by nothing.
// Returns the byte in the image of the bitmap bit of the cluster of /x (kept).
uint64_t leave_lost_clusters(const std::string& img, BYTE part, DWORD* bit_mask) {
    // The function returns a value, which rules out ASSERT macros; the checks here record a
    // failure and go on.
    Volume v(img);
    EXPECT_EQ(v.mount(part), FR_OK);
    EXPECT_EQ(write_file("0:/x", pattern(1000, part)), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_OK);
    // Clusters are numbered from 2, so bit 0 of the bitmap stands for cluster 2. Cluster 12, for
    // example, is bit 10: byte 1 of the bitmap, mask 4.
    DWORD bit = f.obj.sclust - 2;
    uint64_t at = (uint64_t)v.fs()->bitbase * 512 + bit / 8;
    *bit_mask = 1u << (bit % 8);
    f_close(&f);
    // This file is deliberately never closed: closing would record its clusters in the folder
    // entry, and they would no longer be lost.
    EXPECT_EQ(f_open(&f, "0:/growing", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    auto data = pattern(300000, 9);
    UINT bw = 0;
    EXPECT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_OK);
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/x", &fi), FR_OK); // the bitmap sector leaves the window
    // Has to come after the look-up, which still needs to write the bitmap, and before v is
    // destroyed, so that the unmount cannot write anything more.
    fatvol_image_set_write_limit(v.image(), 0);
    return at;
}

// XOR makes the change its own inverse: a second call with the same arguments restores the byte.
void flip(const std::string& img, uint64_t at, DWORD mask) {
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg((std::streamoff)at);
    char c = 0;
    f.read(&c, 1);
    c = (char)(c ^ mask);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp((std::streamoff)at);
    f.write(&c, 1);
}

TEST(MorvaneSd, LostClustersAreNotCleanAndRepairGivesThemBack) {
    std::string img = scratch("card-lost.img");
    ASSERT_EQ(run(tool() + " create " + img + " --size 320M").status, 0);
    DWORD mask = 0;
    // The offset is dropped and the mask overwritten by the next call, so both values used below
    // belong to /ext. Each call closes its image on return, before the tool opens it.
    leave_lost_clusters(img, 1, &mask);
    uint64_t ext_bit = leave_lost_clusters(img, 2, &mask);
    auto r = run(tool() + " check " + img);
    EXPECT_EQ(r.status, 1) << r.output;
    // 300000 bytes in clusters of 4096 take 73.2, so 74 are lost. The two files are /x with 1000
    // bytes and /growing, whose entry still says 0 bytes.
    EXPECT_NE(r.output.find("/bkp: not clean, 2 files, 0 folders, 1000 bytes, 74 lost clusters"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("/ext: not clean"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("morvane-sd repair"), std::string::npos) << r.output;
    // A damaged /ext (a used cluster marked free) stops the repair; /bkp's repair is undone too.
    flip(img, ext_bit, mask);
    // Taken after the flip, so the comparison below expects the damaged image back, with the lost
    // clusters of /bkp still marked.
    std::string before = slurp(img);
    r = run(tool() + " repair " + img);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("/ext: damaged"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(img), before) << "undone";
    // With the bit of /x set again, lost clusters are all that is wrong, and the same repair now
    // goes through on both partitions.
    flip(img, ext_bit, mask);
    r = run(tool() + " repair " + img);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("/bkp: 74 lost clusters reclaimed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("/ext: 74 lost clusters reclaimed"), std::string::npos) << r.output;
    r = run(tool() + " check " + img);
    EXPECT_EQ(r.status, 0) << r.output;
    // Repair frees clusters but removes no entry: /growing stays as an empty file, so the count is
    // still 2 files and 1000 bytes.
    EXPECT_NE(r.output.find("/ext: clean, 2 files, 0 folders, 1000 bytes, 0 lost clusters"), std::string::npos)
        << r.output;
    EXPECT_NE(run(tool() + " --help").output.find("repair IMG"), std::string::npos);
}

} // namespace
