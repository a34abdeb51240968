// What the tools tell a user about a package and a card: morvane-pack list and verify, the
// checks of a given DfuSe file, stage's room check; morvane-sd ls -l/-R/--json, info --json and check --json.
#include "tests/tools/tools_test_util.h"

#include "tools/morvane-pack/pack_dfu.h"

#include <regex>

using namespace tools_test;

namespace {

class Inspect : public ToolsTest {
protected:
    std::string pack(const std::string& args) { return bin("morvane-pack") + " " + args; }
    std::string sd(const std::string& args) { return bin("morvane-sd") + " " + args; }
    void write_dfu(const fs::path& p, const std::vector<PackDfuElement>& elements) {
        std::vector<uint8_t> bytes = pack_dfu_write(elements, "Internal Flash");
        spit(p, std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(Inspect, ListShowsFilesElementsAndTheResourceTree) {
    ASSERT_EQ(in_dir(pack("demo --out pkg")).status, 0);
    ToolRun r = in_dir(pack("list pkg"));
    EXPECT_EQ(r.status, 0) << r.out;
    for(const char* line : {"package pkg: \"demo 1\", hardware target 22, manifest version 1, stage CRC ",
                            "  firmware.dfu          23317 bytes  crc32 ", "      element at 0x08000000      20000 bytes\n",
                            "      element at 0x08010000       3000 bytes\n", "  radio.rps             40000 bytes",
                            "co-processor radio stack (NWP)\n", "               -  fonts/sub/\n",
                            "            5000  fonts/sub/large.font\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The CRC listed is the file's CRC-32 as cksum-like tools give it.
    ToolRun crc = in_dir("python3 -c \"import zlib;print('%08x' % zlib.crc32(open('pkg/radio.rps','rb').read()))\"");
    EXPECT_NE(r.out.find("crc32 " + crc.out.substr(0, 8) + "  co-processor radio"), std::string::npos) << r.out;
    EXPECT_EQ(in_dir(pack("list nothing")).out, "morvane-pack: not a package: nothing/update.json: no such file\n");
}

// A given DfuSe file passes the checks a built one does; verify warns where the device would.
TEST_F(Inspect, DfuFilesAreCheckedAndVerifyWarnsAsTheDeviceDoes) {
    struct Case {
        std::vector<PackDfuElement> elements;
        std::string message; // "" when build takes it
    } cases[] = {
        {{{0x08000000u, std::vector<uint8_t>(100, 1)}}, ""},
        {{{0x08300000u, std::vector<uint8_t>(100, 1)}},
         "element at 0x08300000 (100 bytes) lies outside 0x08000000-0x08200000, the flash the device programs"},
        {{{0x08001000u, std::vector<uint8_t>(100, 1)}}, "element at 0x08001000 (100 bytes) does not start on an 8 KiB page"},
        {{{0x08000000u, std::vector<uint8_t>(9000, 1)}, {0x08002000u, std::vector<uint8_t>(10, 1)}},
         "elements at 0x08000000 and 0x08002000 overlap or share a page"},
    };
    for(const Case& c : cases) {
        write_dfu(dir / "in.dfu", c.elements);
        ToolRun r = in_dir(pack("build --out pkg --dfu in.dfu"));
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // A package whose DfuSe file was replaced afterwards: the device skips the element outside
    // its flash with a warning, and so does verify.
    write_dfu(dir / "pkg/firmware.dfu", {{0x08000000u, std::vector<uint8_t>(100, 1)}, {0x08300000u, {1, 2}}});
    ToolRun v = in_dir(pack("verify pkg"));
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("warning: the device skips the element at 0x08300000 (2 bytes): it lies outside the flash it "
                         "programs, 0x08000000-0x08200000\n"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("pkg passes the device's checks\n"), std::string::npos);
    ToolRun t = in_dir(pack("verify pkg --target 9"));
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "morvane-pack: pkg: the package is built for hardware target 22, the device is target 9\n");
}

// stage counts the unpacked resources too, before it writes anything.
TEST_F(Inspect, StageChecksTheCardsRoom) {
    ASSERT_EQ(in_dir(sd("create card.img --size 320M")).status, 0);
    ASSERT_EQ(in_dir("mkdir res && head -c 40000000 /dev/zero > res/big.bin").status, 0);
    ASSERT_EQ(in_dir(pack("build --out pkg --resources res")).status, 0);
    uint64_t before = image_digest(dir / "card.img");
    ToolRun r = in_dir(pack("stage card.img pkg"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.rfind("morvane-pack: card.img: /ext has ", 0) == 0 &&
                r.out.find(" free; the package needs 76.3 MiB (38.2 MiB for its files, 38.2 MiB for its unpacked "
                           "resources)\n") != std::string::npos)
        << r.out;
    EXPECT_EQ(image_digest(dir / "card.img"), before);
}

TEST_F(Inspect, SdListsLongRecursiveAndAsJson) {
    ASSERT_EQ(in_dir(sd("create card.img --size 320M")).status, 0);
    spit(dir / "t/a.txt", "abc");
    spit(dir / "t/sub/b.txt", "hello");
    ASSERT_EQ(in_dir("touch -d '2023-05-06 07:08:10 UTC' t/a.txt && touch -d '2022-01-02 03:04:06 UTC' t/sub").status, 0);
    ASSERT_EQ(in_dir(sd("put card.img t /ext")).status, 0);
    // put and get keep the modification times.
    EXPECT_NE(in_dir(sd("ls -l card.img /ext/t")).out.find("           3  2023-05-06 07:08:10  a.txt\n"
                                                           "           -  2022-01-02 03:04:06  sub/\n"),
              std::string::npos);
    ASSERT_EQ(in_dir(sd("get card.img /ext/t back")).status, 0);
    EXPECT_EQ(in_dir("TZ=UTC date -r back/a.txt '+%F %T'; TZ=UTC date -r back/sub '+%F %T'").out,
              "2023-05-06 07:08:10\n2022-01-02 03:04:06\n");
    EXPECT_EQ(in_dir(sd("ls -R card.img /ext/t")).out, "/ext/t:\n           3  a.txt\n           -  sub/\n\n/ext/t/sub:\n"
                                                       "           5  b.txt\n");
    ToolRun l = in_dir(sd("ls card.img /ext/t -l"));
    EXPECT_TRUE(std::regex_search(l.out, std::regex("^           3  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  a\\.txt\n")))
        << l.out;
    ToolRun j = in_dir(sd("ls --json -R card.img /ext/t") + " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
                        "print([(e['path'], e['type'], e.get('size')) for e in d])\"");
    EXPECT_EQ(j.out, "[('/ext/t/a.txt', 'file', 3), ('/ext/t/sub', 'folder', None), ('/ext/t/sub/b.txt', 'file', 5)]\n");
    ToolRun i = in_dir(sd("info card.img --json") + " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
                        "print(d['bytes'], [(v['name'], v['type']) for v in d['volumes']], len(d['partitions']))\"");
    EXPECT_EQ(i.out, "335544320 [('/bkp', 'exFAT'), ('/ext', 'exFAT')] 2\n");
    ToolRun c = in_dir(sd("check --json card.img") + " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
                        "print(d['clean'], [(v['volume'], v['state'], v['files'], v['lost_clusters']) for v in d['volumes']])\"");
    EXPECT_EQ(c.out, "True [('/bkp', 'clean', 0, 0), ('/ext', 'clean', 2, 0)]\n");
}

} // namespace
