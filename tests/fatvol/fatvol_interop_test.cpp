// The library against the Linux tools: volumes made by mkfs.exfat and mkfs.fat are read and
// written, and what the library leaves behind passes fsck.exfat / fsck.fat, exfatlabel,
// dump.exfat, mdir and mcopy.
#include "fatvol_test_util.h"

#include <map>
#include <regex>

using namespace fatvol_test;

namespace {

// Pads the prefix with letters up to len characters; long_name(3, 6) gives "n3_yfm". The result
// depends on the arguments alone, so a test can rebuild a path later. A prefix already longer than
// len is returned as it is.
std::string long_name(int i, size_t len) {
    std::string n = "n" + std::to_string(i) + "_";
    while(n.size() < len) n += (char)('a' + (n.size() * 7 + i) % 26);
    return n;
}

// A busy workload against a model of what every file must hold.
void workload(const std::string& root, std::map<std::string, std::vector<uint8_t>>& model, uint32_t seed) {
    std::mt19937 rng(seed);
    // A deep tree with 255-character folder names
    std::vector<std::string> dirs = {root};
    std::string deep = root;
    for(int d = 0; d < 6; d++) {
        // The names run from 255 characters, the longest exFAT allows, down to 250, so the
        // innermost path is over 1,500 characters long.
        deep += "/" + long_name(d, 255 - d);
        ASSERT_EQ(f_mkdir(deep.c_str()), FR_OK) << deep;
        dirs.push_back(deep);
    }
    for(int d = 0; d < 8; d++) {
        std::string p = root + "/dir" + std::to_string(d);
        ASSERT_EQ(f_mkdir(p.c_str()), FR_OK);
        dirs.push_back(p);
    }
    // Thousands of small files, some with the longest names
    for(int i = 0; i < 2000; i++) {
        const std::string& dir = dirs[rng() % dirs.size()];
        // Every fifth name has 1 + 254 = 255 characters. The number i is part of each name, so no
        // two files share a path.
        std::string name = (i % 5 == 0) ? "f" + long_name(i, 254) : "file " + std::to_string(i) + ".dat";
        std::string p = dir + "/" + name;
        // The size runs from 0 to 2999, so empty files can occur too.
        auto data = pattern(rng() % 3000, (uint32_t)i);
        ASSERT_EQ(write_file(p, data), FR_OK) << p;
        model[p] = data;
    }
    // A snapshot of the paths, because the loops below add and erase model entries. The index
    // modulo 7 decides what happens to a file: 0 to 2 are changed here, 3 is removed, 4 is moved,
    // and 5 and 6 stay untouched to show damage done by work on their neighbours.
    std::vector<std::string> paths;
    for(auto& [p, d] : model) paths.push_back(p);
    for(size_t k = 0; k < paths.size(); k++) {
        const std::string& p = paths[k];
        auto& data = model[p];
        switch(k % 7) {
        case 0: { // overwrite
            data = pattern(rng() % 5000, (uint32_t)k + 99);
            ASSERT_EQ(write_file(p, data), FR_OK);
            break;
        }
        case 1: { // append
            auto more = pattern(rng() % 40000, (uint32_t)k);
            ASSERT_EQ(write_file(p, more, FA_WRITE | FA_OPEN_APPEND), FR_OK);
            data.insert(data.end(), more.begin(), more.end());
            break;
        }
        case 2: { // truncate
            FIL f;
            ASSERT_EQ(f_open(&f, p.c_str(), FA_WRITE), FR_OK);
            // An empty file has no size to divide by, so its cut is 0. Otherwise the cut lies
            // below the size and the seek never extends the file.
            size_t cut = data.empty() ? 0 : rng() % data.size();
            ASSERT_EQ(f_lseek(&f, cut), FR_OK);
            ASSERT_EQ(f_truncate(&f), FR_OK);
            ASSERT_EQ(f_close(&f), FR_OK);
            data.resize(cut);
            break;
        }
        default: break;
        }
    }
    // Takes indices 3, 10, 17 and so on, which the switch above left alone.
    for(size_t k = 3; k < paths.size(); k += 7) { // remove
        ASSERT_EQ(f_unlink(paths[k].c_str()), FR_OK) << paths[k];
        model.erase(paths[k]);
    }
    for(size_t k = 4; k < paths.size(); k += 7) { // rename by copy
        std::string to = paths[k] + ".moved";
        // The difference is the length of the last path component. A 255-character name plus
        // ".moved" would have 261 characters, over the limit, so a short name built from k
        // replaces it.
        if(to.size() - to.rfind('/') - 1 > 255) to = paths[k].substr(0, paths[k].rfind('/') + 1) + "moved " + std::to_string(k);
        ASSERT_EQ(write_file(to, model[paths[k]]), FR_OK) << to;
        ASSERT_EQ(f_unlink(paths[k].c_str()), FR_OK);
        // Inserting into a std::map leaves references to other elements valid, so both lookups can
        // stand in one statement. The old entry may go only after this copy.
        model[to] = model[paths[k]];
        model.erase(paths[k]);
    }
}

// Reads every file of the model back and compares size and content. A failed ASSERT returns from
// this helper only; the calling test carries on.
void verify(const std::map<std::string, std::vector<uint8_t>>& model) {
    for(auto& [p, d] : model) {
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file(p, &back), FR_OK) << p;
        ASSERT_EQ(back, d) << p;
    }
}

// Finds key, skips to the first colon on the same line that a value follows, and returns that
// value, so "Cluster Count: 3200" gives "3200". The result is empty if nothing matches. The key
// becomes part of the regex, so special characters in it would act as pattern.
std::string dump_field(const std::string& dump, const std::string& key) {
    std::smatch m;
    std::regex re(key + "[^\\n]*?:\\s*([0-9a-fx]+)");
    return std::regex_search(dump, m, re) ? m[1].str() : "";
}

// The parameter is the cluster size as mkfs.exfat takes it after -c.
class FatvolExfatTools : public ::testing::TestWithParam<const char*> {};

TEST_P(FatvolExfatTools, ReadWriteAndCheckClean) {
    if(!have_tool("mkfs.exfat") || !have_tool("fsck.exfat")) GTEST_SKIP() << "exfatprogs missing";
    std::string img = scratch(std::string("mkfs-exfat-") + GetParam() + ".img");
    std::string e;
    ASSERT_TRUE(fatvol_image_create(img.c_str(), 400ull << 20, &e)) << e;
    auto mk = run("mkfs.exfat -c " + std::string(GetParam()) + " -L ORIGINAL " + img);
    ASSERT_EQ(mk.status, 0) << mk.output;
    std::map<std::string, std::vector<uint8_t>> model;
    {
        // This Volume lives only in the inner block, so it is gone before fsck.exfat opens the
        // image.
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        // Room for 11 characters of up to three UTF-8 bytes each, plus the terminating zero.
        char label[34];
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "ORIGINAL");
        workload("0:", model, 7);
        ASSERT_EQ(f_setlabel("0:Morvane SD"), FR_OK);
        verify(model);
        // Geometry as dump.exfat sees it
        auto dump = run("dump.exfat " + img);
        // The geometry is compared only if dump.exfat succeeds; a failure of the tool does not
        // fail the test.
        if(dump.status == 0) {
            // n_fatent includes the two reserved entries at the start of the FAT, which are not
            // clusters.
            EXPECT_EQ(std::stoul(dump_field(dump.output, "Cluster Count")), v.fs()->n_fatent - 2);
            // The library keeps absolute sector numbers while the tool reports offsets from the
            // start of the volume, hence the subtraction of volbase.
            EXPECT_EQ(std::stoul(dump_field(dump.output, "Cluster Heap Offset")), v.fs()->database - v.fs()->volbase);
            EXPECT_EQ(std::stoul(dump_field(dump.output, "FAT Offset")), v.fs()->fatbase - v.fs()->volbase);
            // The tool gives a power of two: 3 bits mean 8 sectors, which is 4K with 512-byte
            // sectors.
            EXPECT_EQ(1u << std::stoul(dump_field(dump.output, "Sector per Cluster bits")), v.fs()->csize);
        }
    }
    auto fsck = run("fsck.exfat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_NE(fsck.output.find("clean"), std::string::npos) << fsck.output;
    auto label = run("exfatlabel " + img);
    EXPECT_NE(label.output.find("Morvane SD"), std::string::npos) << label.output;
    // A fresh mount, so the files are checked as they stand in the image and not through the state
    // of the Volume that wrote them.
    Volume v(img);
    ASSERT_EQ(v.mount(0), FR_OK);
    verify(model);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FatvolExfatTools, ::testing::Values("4K", "32K", "128K"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("c") + i.param; });

TEST(FatvolExfatInterop, OwnFormatPassesFsckAndReadsFilesWrittenByLinuxTools) {
    if(!have_tool("fsck.exfat")) GTEST_SKIP() << "exfatprogs missing";
    std::string img = scratch("own-exfat.img");
    make_volume(img, 48ull << 20, FM_EXFAT);
    std::map<std::string, std::vector<uint8_t>> model;
    {
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        workload("0:", model, 11);
    }
    auto fsck = run("fsck.exfat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    Volume v(img);
    ASSERT_EQ(v.mount(0), FR_OK);
    verify(model);
}

TEST(FatvolExfatInterop, FileOver4GiBOnASparseImage) {
    if(!have_tool("mkfs.exfat") || !have_tool("fsck.exfat")) GTEST_SKIP() << "exfatprogs missing";
    std::string img = scratch("big.img");
    std::string e;
    ASSERT_TRUE(fatvol_image_create(img.c_str(), 6ull << 30, &e)) << e;
    ASSERT_EQ(run("mkfs.exfat " + img).status, 0);
    // 4,609,552,441 bytes: too large for 32 bits, and not a multiple of the chunk, so the last
    // write is a partial one.
    const uint64_t kSize = (4ull << 30) + (300ull << 20) + 12345;
    // 1 GiB is exactly 128 chunks, so the loop below hits every GiB boundary.
    const size_t kChunk = 8 << 20;
    std::vector<uint8_t> zero(kChunk, 0);
    auto marker = pattern(4096, 5);
    {
        Volume v(img, true); // all-zero writes stay holes
        ASSERT_EQ(v.mount(0), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        uint64_t at = 0;
        while(at < kSize) {
            // Markers go to 0, 1, 2, 3 and 4 GiB and to the start of the final chunk; everything
            // else is zero and takes no space in the image.
            bool mark = at % (1ull << 30) == 0 || at + kChunk >= kSize;
            UINT n = (UINT)std::min<uint64_t>(kChunk, kSize - at);
            // src refers to zero itself. The marker is written into the shared buffer and wiped
            // after the write, or it would turn up in every later chunk.
            std::vector<uint8_t>& src = zero;
            if(mark) memcpy(src.data(), marker.data(), marker.size());
            UINT bw = 0;
            ASSERT_EQ(f_write(&f, src.data(), n, &bw), FR_OK);
            ASSERT_EQ(bw, n);
            if(mark) memset(src.data(), 0, marker.size());
            at += n;
        }
        ASSERT_EQ(f_close(&f), FR_OK);
    }
    auto fsck = run("fsck.exfat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    Volume v(img);
    ASSERT_EQ(v.mount(0), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/big.bin", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, kSize);
    // A relative seek that carries past 4 GiB lands on the marker written there.
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/big.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 3ull << 30), FR_OK);
    ASSERT_EQ(f_lseek(&f, f_tell(&f) + (1ull << 30)), FR_OK);
    // Sixteen bytes more than the marker, so the position check below expects 4 GiB + 4112.
    std::vector<uint8_t> back(marker.size() + 16);
    UINT br = 0;
    ASSERT_EQ(f_read(&f, back.data(), (UINT)back.size(), &br), FR_OK);
    EXPECT_TRUE(std::equal(marker.begin(), marker.end(), back.begin()));
    EXPECT_EQ(f_tell(&f), (4ull << 30) + back.size());
    f_close(&f);
    unlink(img.c_str());
}

// One mkfs.fat variant: its options, the image size, and the fs_type the library must detect.
struct FatKind {
    const char* name;
    const char* mkfs;
    uint64_t size;
    BYTE type;
};

class FatvolFatTools : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatvolFatTools, MkfsFatVolumesPassFsckAndMtoolsSeeTheFiles) {
    if(!have_tool("mkfs.fat") || !have_tool("fsck.fat") || !have_tool("mcopy")) GTEST_SKIP() << "dosfstools/mtools missing";
    const FatKind& k = GetParam();
    std::string img = scratch(std::string("fat-") + k.name + ".img");
    std::string e;
    ASSERT_TRUE(fatvol_image_create(img.c_str(), k.size, &e));
    auto mk = run(std::string("mkfs.fat ") + k.mkfs + " -n ORIGINAL " + img);
    ASSERT_EQ(mk.status, 0) << mk.output;
    // A file with a long name from mtools, read by the library
    std::string host = scratch("mtools-src.txt");
    FILE* hf = fopen(host.c_str(), "w");
    fputs("written by mcopy", hf);
    fclose(hf);
    ASSERT_EQ(run("mcopy -i " + img + " " + host + " '::/Written By Mtools.txt'").status, 0);
    std::map<std::string, std::vector<uint8_t>> model;
    {
        Volume v(img);
        ASSERT_EQ(v.mount(0), FR_OK);
        ASSERT_EQ(v.fs()->fs_type, k.type);
        std::vector<uint8_t> back;
        // Asked for in a different case than mcopy wrote it, so the lookup has to ignore case.
        ASSERT_EQ(read_file("0:/written by mtools.TXT", &back), FR_OK);
        EXPECT_EQ(std::string(back.begin(), back.end()), "written by mcopy");
        ASSERT_EQ(f_mkdir("0:/Folder With Long Name"), FR_OK);
        for(int i = 0; i < 200; i++) {
            // Multiples of 3 get 255-character names, the others a mixed-case one. The removal
            // loop repeats this expression and must stay in step with it.
            std::string p = "0:/Folder With Long Name/" + (i % 3 ? "Mixed Case " + std::to_string(i) + ".bin" : long_name(i, 255));
            // Sizes go from 0 bytes for i = 0 to 199 * 97 = 19303.
            auto d = pattern(i * 97, (uint32_t)i);
            ASSERT_EQ(write_file(p, d), FR_OK) << p;
            model[p] = d;
        }
        // Removes 0, 4, 8 and so on. The mdir checks below rely on this: number 4 must be gone,
        // while 1 and the long name of 3 must remain.
        for(int i = 0; i < 200; i += 4) {
            std::string p = "0:/Folder With Long Name/" + (i % 3 ? "Mixed Case " + std::to_string(i) + ".bin" : long_name(i, 255));
            ASSERT_EQ(f_unlink(p.c_str()), FR_OK);
            model.erase(p);
        }
        ASSERT_EQ(write_file("0:/UPPER.TXT", {'u'}), FR_OK);
        ASSERT_EQ(write_file("0:/lower.txt", {'l'}), FR_OK);
        ASSERT_EQ(f_setlabel("0:MORVANE"), FR_OK);
    }
    auto fsck = run("fsck.fat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    auto mdir = run("mdir -i " + img + " '::/Folder With Long Name'");
    EXPECT_EQ(mdir.status, 0) << mdir.output;
    EXPECT_NE(mdir.output.find("Mixed Case 1.bin"), std::string::npos) << mdir.output;
    EXPECT_EQ(mdir.output.find("Mixed Case 4.bin"), std::string::npos) << mdir.output;
    EXPECT_NE(mdir.output.find(long_name(3, 255)), std::string::npos);
    auto root = run("mdir -i " + img + " ::/");
    EXPECT_NE(root.output.find("MORVANE"), std::string::npos) << root.output;
    // mdir pads the short name to eight characters and adds a space before the extension, hence
    // four spaces after "lower".
    EXPECT_NE(root.output.find("lower    txt"), std::string::npos) << root.output; // short name, lower-case flags
    // The target "-" sends the file to standard output. File 5 survived the removals and was
    // written as pattern(5 * 97, 5).
    auto cat = run("mcopy -i " + img + " '::/Folder With Long Name/Mixed Case 5.bin' -");
    EXPECT_EQ(std::vector<uint8_t>(cat.output.begin(), cat.output.end()), pattern(5 * 97, 5));
    Volume v(img);
    ASSERT_EQ(v.mount(0), FR_OK);
    verify(model);
}

// With one sector per cluster, 80 MiB gives up to 163,840 clusters, well above the 65,525 that
// FAT32 needs.
const FatKind kFatKinds[] = {
    {"fat12", "-F 12", 8ull << 20, FS_FAT12},
    {"fat16", "-F 16", 64ull << 20, FS_FAT16},
    {"fat32", "-F 32 -s 1", 80ull << 20, FS_FAT32},
};

INSTANTIATE_TEST_SUITE_P(Types, FatvolFatTools, ::testing::ValuesIn(kFatKinds),
                         [](const ::testing::TestParamInfo<FatKind>& i) { return std::string(i.param.name); });

TEST(FatvolFatInterop, OwnFormatsPassFsckFat) {
    if(!have_tool("fsck.fat")) GTEST_SKIP() << "dosfstools missing";
    // The last case asks for 512-byte clusters so that 80 MiB holds enough of them for FAT32.
    struct Case {
        uint64_t size;
        BYTE opt;
        DWORD au;
    } cases[] = {{4ull << 20, FM_ANY, 0}, {64ull << 20, FM_ANY, 0}, {80ull << 20, FM_FAT32, 512}};
    for(auto& c : cases) {
        std::string img = scratch("own-fat.img");
        make_volume(img, c.size, c.opt, c.au);
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK);
            ASSERT_EQ(f_mkdir("0:/sub"), FR_OK);
            ASSERT_EQ(write_file("0:/sub/A long file name.txt", pattern(10000, 1)), FR_OK);
            ASSERT_EQ(f_setlabel("0:OWN"), FR_OK);
        }
        auto fsck = run("fsck.fat -n " + img);
        EXPECT_EQ(fsck.status, 0) << c.size << "\n" << fsck.output;
        auto cat = run("mcopy -i " + img + " '::/sub/A long file name.txt' -");
        EXPECT_EQ(std::vector<uint8_t>(cat.output.begin(), cat.output.end()), pattern(10000, 1));
        // Each case uses the same image name, so the file is removed before the next one.
        unlink(img.c_str());
    }
}

} // namespace
