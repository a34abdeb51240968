// morvane-pack's output checked by outside programs (dfu-suffix, GNU tar, md5sum, Python's JSON
// parser) and read back through the firmware parsers.
#include "tools/morvane-pack/pack_files.h"
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"

#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/update_lib/dfu_file.h>
#include <lib/toolbox/update_lib/resources/manifest.h>
#include <lib/toolbox/json_helper.h>
#include <lib/toolbox/update_lib/update_config.h>
#include <lib/toolbox/update_lib/update_session.h>
#include <tests/support/test_host.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the built morvane-pack program on inputs made in a scratch folder and checks its exit
// status, its messages and the files it writes. Packages are judged twice: by outside programs,
// and by the firmware's own parsers, which must give back the bytes that went in. The PackTool
// fixture makes and removes the scratch folder around each test, and its build_full makes the full
// package that several tests start from. The card test also uses morvane-sd to create an image and
// read it back.
std::string tool() {
    return test_host::bin("morvane-pack");
}

using test_host::run;
using ToolRun = test_host::Run;

// The shell's own lookup gives status 0 when the program is found. Only the dfu-suffix checks are
// guarded this way; tar, md5sum and python3 have to be installed.
bool have(const char* program) {
    return run(std::string("command -v ") + program + " >/dev/null").status == 0;
}

// Creates the parent folders as needed. A failed ASSERT here marks the test as failed but returns
// only from this helper, so the calling test runs on.
void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(pack_write_file(p.string(), data.data(), data.size()));
}

// The same size and seed give the same bytes again, so a test can recompute an input instead of
// keeping it. The i >> 7 term makes each 8 KiB page differ from the one before.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for(size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 7)) & 0xFF);
    return s;
}

class PackTool : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = test_host::scratch_dir("pack_tool_test");
    }
    // Runs even after a fatal assertion in the test body, so a failed test leaves no scratch
    // folder behind.
    void TearDown() override { test_host::scratch_dir_remove(dir); }

    // A package from two firmware parts, both co-processor images and a resource tree.
    ToolRun build_full(const fs::path& out) {
        // 20000 bytes at 0x08000000 take pages 0 to 2, and the second part at 0x08010000 starts
        // page 8, so the flash image has a gap.
        write(dir / "in/fw0.bin", bytes(20000, 1));
        write(dir / "in/fw1.bin", bytes(100, 2));
        write(dir / "in/radio.rps", bytes(5000, 3));
        write(dir / "in/app.rps", bytes(4000, 4));
        write(dir / "in/stage.bin", bytes(3000, 5));
        // Tar stores file data in 512-byte blocks. 1300 and 513 bytes both need padding, the
        // latter just one byte past a block.
        write(dir / "in/res/fonts/a.font", bytes(1300, 6));
        write(dir / "in/res/fonts/sub/deep/b.font", bytes(513, 7));
        // This path is 137 characters long, more than the 100 that tar's plain name field holds,
        // so the archive has to store it another way.
        write(dir / "in/res" / (std::string(60, 'n') + "/" + std::string(70, 'm') + ".image"), bytes(10, 8));
        // An empty file and an empty folder have no data to carry them, yet both must appear in
        // the archive and in the Manifest.
        write(dir / "in/res/empty.txt", "");
        fs::create_directories(dir / "in/res/emptydir");
        const fs::path in = dir / "in";
        // SOURCE_DATE_EPOCH fixes the time written to the Manifest, which a later check expects as
        // 1700000000. Each --address belongs to the --firmware before it. The single quotes are
        // for the shell; the double quotes inside are part of the name and must be escaped in the
        // JSON.
        return run("SOURCE_DATE_EPOCH=1700000000 " + tool() + " build --out " + out.string() + " --firmware " +
                   (in / "fw0.bin").string() + " --address 0x08000000 --firmware " + (in / "fw1.bin").string() +
                   " --address 0x08010000 --radio " + (in / "radio.rps").string() + " --app " +
                   (in / "app.rps").string() + " --stage " + (in / "stage.bin").string() + " --resources " +
                   (in / "res").string() + " --name 'Spring \"24\"'");
    }
};

TEST_F(PackTool, OutsideToolsAcceptThePackage) {
    const fs::path out = dir / "pkg";
    ToolRun b = build_full(out);
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out, "");

    if(have("dfu-suffix")) {
        ToolRun d = run("dfu-suffix --check " + (out / "firmware.dfu").string());
        EXPECT_EQ(d.status, 0) << d.out;
        EXPECT_NE(d.out.find("Vendor ID:\t0x0483"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("Product ID:\t0xDF11"), std::string::npos) << d.out;
    }

    // Python prints the parsed values, so a wrongly escaped name would show here as a parse error
    // or a different text.
    ToolRun j = run("python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(m[\"update_name\"], m[\"target\"], "
                "m[\"version\"], m[\"updater_stage_crc32\"])' " + (out / "update.json").string());
    std::vector<uint8_t> stage;
    ASSERT_TRUE(pack_read_file((dir / "in/stage.bin").string(), stage));
    char expect[128];
    // Without options for them, the target is 22 and the version 1. The checksum is computed from
    // the input file with the firmware's own CRC function.
    std::snprintf(expect, sizeof(expect), "Spring \"24\" 22 1 %u\n", crc32_calc_buffer(0, stage.data(), stage.size()));
    EXPECT_EQ(j.out, expect);
    EXPECT_EQ(run("python3 -m json.tool " + (out / "update.json").string() + " >/dev/null").status, 0);

    // GNU tar lists the same tree, the Manifest first.
    ToolRun t = run("tar tf " + (out / "resources.tar").string());
    ASSERT_EQ(t.status, 0) << t.out;
    std::set<std::string> listed;
    std::istringstream lines(t.out);
    std::string first, line;
    while(std::getline(lines, line)) {
        // The first name is kept before any slash is removed, because the Manifest must lead the
        // archive and a set loses the order.
        if(first.empty()) first = line;
        // Tar lists folders with a trailing slash, which the paths from the directory walk below
        // lack.
        if(line.back() == '/') line.pop_back();
        listed.insert(line);
    }
    EXPECT_EQ(first, "Manifest");
    // The tool generates the Manifest, so it is not in the input tree and is added by hand.
    std::set<std::string> tree = {"Manifest"};
    for(const auto& e : fs::recursive_directory_iterator(dir / "in/res")) {
        tree.insert(fs::relative(e.path(), dir / "in/res").generic_string());
    }
    EXPECT_EQ(listed, tree);

    // Unpacked by GNU tar, every file matches its Manifest line and md5sum.
    const fs::path x = dir / "x";
    fs::create_directories(x);
    ASSERT_EQ(run("tar xf " + (out / "resources.tar").string() + " -C " + x.string()).status, 0);
    // diff -r also reports names found on one side only, so a missing empty folder fails here as
    // well as changed bytes.
    EXPECT_EQ(run("diff -r " + (dir / "in/res").string() + " " + x.string() + " -x Manifest").status, 0);
    std::vector<uint8_t> manifest;
    ASSERT_TRUE(pack_read_file((x / "Manifest").string(), manifest));
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, manifest.data(), manifest.size());
    ResourceManifestReader* rm = resource_manifest_reader_alloc_reader(&reader);
    // Starts with the Manifest's own name because the Manifest does not list itself, while the
    // tree it is compared with contains it.
    std::set<std::string> described = {"Manifest"};
    int files = 0;
    while(ResourceManifestEntry* e = resource_manifest_reader_next(rm)) {
        std::string name = velk_string_get_cstr(e->name);
        if(e->type == ResourceManifestEntryTypeVersion) {
            EXPECT_EQ(name, "1");
        }
        if(e->type == ResourceManifestEntryTypeTimestamp) {
            EXPECT_EQ(name, "1700000000");
        }
        if(e->type == ResourceManifestEntryTypeDirectory) described.insert(name);
        if(e->type != ResourceManifestEntryTypeFile) continue;
        described.insert(name);
        files++;
        ToolRun m = run("md5sum " + (x / name).string());
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in hex[32].
        for(int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", e->hash[i]);
        // md5sum prints the 32 hash digits first and then the file name, so only the digits are
        // compared.
        EXPECT_EQ(m.out.substr(0, 32), std::string(hex)) << name;
        EXPECT_EQ(e->size, fs::file_size(x / name)) << name;
    }
    resource_manifest_reader_free(rm);
    // The four are a.font, b.font, the one with the long name and empty.txt.
    EXPECT_EQ(files, 4);
    EXPECT_EQ(described, tree);
}

bool g_collect(uint8_t page, const uint8_t* block, uint16_t len);
// The page callback gets no context, so it reaches the result map through this pointer, which the
// test sets before the walk.
std::map<int, std::string>* g_pages = nullptr;
bool g_collect(uint8_t page, const uint8_t* block, uint16_t len) {
    (*g_pages)[page].assign(reinterpret_cast<const char*>(block), len);
    return true;
}

TEST_F(PackTool, FirmwareParsersReadThePackageBack) {
    const fs::path out = dir / "pkg";
    ASSERT_EQ(build_full(out).status, 0);

    // The device's load, with the package where the pointer file would name it.
    PackHostFiles files;
    UpdateManifest* m = updater_manifest_alloc();
    const std::string path = (out / "update.json").string();
    EXPECT_EQ(update_config_load_from(m, files.source(), path.c_str(), 22), UpdateConfigValidationOK);
    // The loaded manifest holds full paths, with each part placed in the folder of update.json.
    EXPECT_EQ(velk_string_get_cstr(m->updater_dfu), (out / "firmware.dfu").string());
    EXPECT_EQ(velk_string_get_cstr(m->updater_sil_fw), (out / "app.rps").string());
    EXPECT_EQ(velk_string_get_cstr(m->updater_sil_radio_fw), (out / "radio.rps").string());
    EXPECT_EQ(velk_string_get_cstr(m->updater_resources), (out / "resources.tar").string());
    // The package is built for target 22, so asking for 23 must be refused. This load reuses m,
    // which is why the paths are compared before it.
    EXPECT_EQ(update_config_load_from(m, files.source(), path.c_str(), 23), UpdateConfigValidationTargetMismatch);
    updater_manifest_free(m);

    // The DfuSe walk yields the firmware binaries page by page.
    std::vector<uint8_t> dfu;
    ASSERT_TRUE(pack_read_file((out / "firmware.dfu").string(), dfu));
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, dfu.data(), dfu.size());
    const DfuValidationParams params = {0x0483, 0xDF11, 0xFFFF};
    // One reader goes through the CRC check, the header check and the page walk in turn, with no
    // reset between them.
    EXPECT_TRUE(dfu_file_validate_crc_reader(&reader, nullptr, nullptr));
    uint8_t targets = dfu_file_validate_headers_reader(&reader, &params);
    ASSERT_EQ(targets, 1);
    std::map<int, std::string> pages;
    g_pages = &pages;
    // The address and progress callbacks stay null, so every element is taken without a range
    // check.
    DfuUpdateTask task{};
    task.flash = &pack_host_flash_geometry;
    task.task_cb = g_collect;
    ASSERT_TRUE(dfu_file_process_targets_reader(&task, &reader, targets));
    // Pages 0 and 1 hold 8192 bytes each and page 2 the remaining 3616. Page 8 is (0x08010000 -
    // 0x08000000) / 8192.
    std::string fw0 = bytes(20000, 1);
    std::map<int, std::string> expected = {
        {0, fw0.substr(0, 8192)}, {1, fw0.substr(8192, 8192)}, {2, fw0.substr(16384)}, {8, bytes(100, 2)}};
    EXPECT_EQ(pages, expected);
    host_core_log_take();

    // A ready DfuSe file goes in as it is.
    const fs::path again = dir / "again";
    ToolRun r = run(tool() + " build --out " + again.string() + " --dfu " + (out / "firmware.dfu").string());
    ASSERT_EQ(r.status, 0) << r.out;
    // A byte comparison shows that the file is passed through and not rebuilt.
    EXPECT_EQ(run("cmp " + (out / "firmware.dfu").string() + " " + (again / "firmware.dfu").string()).status, 0);
}

TEST_F(PackTool, DemoIsSeededAndComplete) {
    ASSERT_EQ(run(tool() + " demo --out " + (dir / "a").string() + " --seed 7").status, 0);
    ASSERT_EQ(run(tool() + " demo --out " + (dir / "b").string() + " --seed 7").status, 0);
    ASSERT_EQ(run(tool() + " demo --out " + (dir / "c").string() + " --seed 8").status, 0);
    for(const char* f : {"update.json", "firmware.dfu", "radio.rps", "app.rps", "resources.tar", "updater.stage"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / "a" / f)) << f;
    }
    // cmp returns 0 only for equal files: the same seed must repeat the image, and another seed
    // must change it.
    EXPECT_EQ(run("cmp " + (dir / "a/radio.rps").string() + " " + (dir / "b/radio.rps").string()).status, 0);
    EXPECT_NE(run("cmp -s " + (dir / "a/radio.rps").string() + " " + (dir / "c/radio.rps").string()).status, 0);
    if(have("dfu-suffix")) {
        EXPECT_EQ(run("dfu-suffix --check " + (dir / "a/firmware.dfu").string()).status, 0);
    }
}

TEST_F(PackTool, BadInputGivesOneLineAndNoOutput) {
    // The same 100 bytes serve as valid raw firmware and, under the other name, as a file that
    // fails the DfuSe CRC check.
    write(dir / "fw.bin", bytes(100, 1));
    write(dir / "bad.dfu", bytes(100, 1));
    write(dir / "res/Manifest", "V:1\n");
    const std::string fw = (dir / "fw.bin").string();
    const fs::path out = dir / "out";
    // Status 1 stands for input the tool cannot use and status 2 for a wrong command line, whose
    // messages also point to --help. The stage case names an image and a package that do not
    // exist, so the part list must be checked before either is opened.
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"build --out " + out.string() + " --firmware " + fw + " --address 0x08000100", 1,
            "morvane-pack: firmware: element at 0x08000100 (100 bytes) does not start on an 8 KiB page\n"},
        {"build --out " + out.string() + " --firmware " + fw + " --address 0x08200000", 1,
            "morvane-pack: firmware: element at 0x08200000 (100 bytes) lies outside 0x08000000-0x08200000, the flash "
            "the device programs (all of a 2 MiB chip, the first half of a 4 MiB one)\n"},
        {"build --out " + out.string() + " --firmware " + fw + " --address 0x08000000 --firmware " + fw +
             " --address 0x08000000", 1,
            "morvane-pack: firmware: elements at 0x08000000 and 0x08000000 overlap or share a page\n"},
        {"build --out " + out.string() + " --dfu " + (dir / "bad.dfu").string(), 1,
            "morvane-pack: " + (dir / "bad.dfu").string() + ": DfuSe file CRC mismatch\n"},
        {"build --out " + out.string() + " --resources " + (dir / "res").string(), 1,
            "morvane-pack: resources already hold a Manifest (it is generated)\n"},
        {"build --out " + out.string() + " --radio " + (dir / "none").string(), 1,
            "morvane-pack: --radio " + (dir / "none").string() + ": no such file\n"},
        {"build --out " + out.string() + " --radio " + dir.string(), 1,
            "morvane-pack: --radio " + dir.string() + ": is a folder, not a file\n"},
        {"build --out " + out.string() + " --firmware " + fw, 2,
            "morvane-pack: --firmware FILE needs --address ADDR after it (see morvane-pack --help)\n"},
        {"build --out " + out.string() + " --target 300", 2,
            "morvane-pack: --target: needs a number 0-255 (see morvane-pack --help)\n"},
        {"frobnicate", 2, "morvane-pack: unknown command: frobnicate (see morvane-pack --help)\n"},
        {"stage img pkg --only firmware,kernel", 1,
            "morvane-pack: unknown part for --only: kernel (firmware, radio, app, resources)\n"},
    };
    for(const Case& c : cases) {
        ToolRun r = run(tool() + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        // The whole output is compared, so a second line or a stray warning also fails the case.
        EXPECT_EQ(r.out, c.message) << c.args;
        EXPECT_FALSE(fs::exists(out)) << c.args;
    }
    // Nothing half-written stays beside the output either.
    for(const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".out"), std::string::npos);

    ToolRun help = run(tool() + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("build --out DIR"), std::string::npos);
}

TEST_F(PackTool, RebuildReplacesAPackage) {
    const fs::path out = dir / "pkg";
    write(dir / "fw.bin", bytes(100, 1));
    ASSERT_EQ(run(tool() + " build --out " + out.string() + " --firmware " + (dir / "fw.bin").string() +
                  " --address 0x08000000").status, 0);
    ASSERT_EQ(run(tool() + " build --out " + out.string() + " --radio " + (dir / "fw.bin").string()).status, 0);
    // The second build names only a radio image, so firmware.dfu from the first build must be
    // gone: the old package is replaced, not merged with the new one.
    EXPECT_FALSE(fs::exists(out / "firmware.dfu"));
    EXPECT_TRUE(fs::exists(out / "radio.rps"));
    // A directory that is not a package is left alone.
    write(dir / "other/keep.txt", "x");
    ToolRun r = run(tool() + " build --out " + (dir / "other").string());
    // The refusal must also leave the folder's contents in place, which the kept file shows.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir / "other/keep.txt"));
}

std::string sd_tool() {
    return test_host::bin("morvane-sd");
}

TEST_F(PackTool, StageOntoACardImage) {
    if(!fs::exists(sd_tool())) GTEST_SKIP() << "morvane-sd is not part of this build";
    const fs::path img = dir / "card.img";
    const fs::path pkg = dir / "pkg";
    ASSERT_EQ(build_full(pkg).status, 0);
    ASSERT_EQ(run(sd_tool() + " create " + img.string() + " --size 384M").status, 0);

    // The root of the card is refused as a destination; a folder below it is required.
    ToolRun bad = run(tool() + " stage " + img.string() + " " + pkg.string() + " --at /ext");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "morvane-pack: --at must be a folder below /ext (for example /ext/update), got /ext\n");

    // --only limits what the session file selects, not what is copied: all six package files are
    // read back and compared below.
    ToolRun s = run(tool() + " stage " + img.string() + " " + pkg.string() + " --at /ext/up/pkg1 --only radio,resources");
    ASSERT_EQ(s.status, 0) << s.out;
    // The pointer file holds just the path of update.json, with no line feed at its end.
    EXPECT_EQ(run(sd_tool() + " cat " + img.string() + " /ext/.sys_update.txt").out, "/ext/up/pkg1/update.json");
    for(const char* f : {"update.json", "firmware.dfu", "radio.rps", "app.rps", "resources.tar", "updater.stage"}) {
        // The copies go straight into the scratch folder, apart from the package in pkg, so both
        // sides of each comparison exist separately.
        ToolRun got = run(sd_tool() + " get " + img.string() + " /ext/up/pkg1/" + f + " " + (dir / f).string());
        ASSERT_EQ(got.status, 0) << f << got.out;
        EXPECT_EQ(run("cmp " + (pkg / f).string() + " " + (dir / f).string()).status, 0) << f;
    }

    // The device's reading of the session file selects exactly the parts asked for.
    std::string session = run(sd_tool() + " cat " + img.string() + " /ext/.update_session.json").out;
    JsonConfig* json = json_config_alloc();
    JsonConfigStatus status = json_config_parse(json, session.data(), session.size());
    EXPECT_EQ(status, JsonConfigStatusOk) << session;
    // An absent key counts as selected, so the two false results below prove that the tool wrote
    // these keys as false and did not just leave them out.
    UpdaterSessionConfig sel{};
    updater_session_config_read(&sel, json, status);
    json_config_free(json);
    EXPECT_FALSE(sel.do_update_u5_firmware);
    EXPECT_FALSE(sel.do_update_917_firmware);
    EXPECT_TRUE(sel.do_update_917_radio_stack);
    EXPECT_TRUE(sel.do_update_resources);
    // Checks the image after staging, so a copy that reads back well but leaves the file system
    // damaged would still fail.
    EXPECT_EQ(run(sd_tool() + " check " + img.string()).status, 0);

    // A part the package lacks is refused before the card is touched.
    write(dir / "r.bin", "radio");
    ASSERT_EQ(run(tool() + " build --out " + (dir / "radioonly").string() + " --radio " + (dir / "r.bin").string()).status, 0);
    ToolRun missing = run(tool() + " stage " + img.string() + " " + (dir / "radioonly").string() + " --only firmware");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "morvane-pack: the package has no firmware part\n");
    // The pointer still names the earlier package, so the refused command did not replace it.
    EXPECT_EQ(run(sd_tool() + " cat " + img.string() + " /ext/.sys_update.txt").out, "/ext/up/pkg1/update.json");
}

} // namespace
