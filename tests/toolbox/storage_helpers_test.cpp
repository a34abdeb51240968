// File CRC and JSON configuration files on the storage service of the simulated device, over a
// card made by morvane-sd: CRCs checked against zlib, JSON files read back with Python's json
// module after morvane-sd get, and card faults under both.
#include "tests/toolbox/support/toolbox_card.h"

#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/json_helper.h>

#include <zlib.h>

#include <fstream>

namespace {

void record_progress(const uint8_t progress, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(progress);
}

std::string progress_text(const std::vector<int>& progress) {
    std::string s;
    for(int p : progress) s += " " + std::to_string(p);
    return s;
}

// What the card's CRC run printed for `name`: "crc NAME HEX PROGRESS...".
std::string crc_line(const std::string& log, const std::string& name) {
    size_t at = log.find("crc " + name + " ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

std::string expected_crc_line(const std::string& name, const std::string& data, const std::vector<int>& progress) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%08x", unsigned(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
    return "crc " + name + " " + hex + progress_text(progress);
}

// Runs crc32_calc_file over an open `path` (moved away from its start first: the CRC starts from
// the beginning anyway) and prints the result; then again without a callback on the same handle.
void print_file_crc(Storage* storage, const std::string& path, const std::string& name, uint32_t seek_to,
                    bool again = true) {
    File* f = storage_file_alloc(storage);
    SIM_CHECK(storage_file_open(f, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
    storage_file_seek(f, seek_to, true);
    std::vector<int> progress;
    uint32_t crc = crc32_calc_file(f, record_progress, &progress);
    sim_harness_print("crc %s %08x%s\n", name.c_str(), unsigned(crc), progress_text(progress).c_str());
    if(again) TOOLBOX_CHECK_EQ(crc32_calc_file(f, nullptr, nullptr), crc);
    storage_file_free(f);
}

int python(const std::string& code, const std::string& file, std::string* out) {
    return storage_test_shell("python3 -c '" + code + "' '" + file + "'", out);
}

} // namespace

TEST(ToolboxStorageHelpers, FileCrcEqualsZlibWithProgress) {
    ToolboxCard card;
    struct Case {
        size_t size;
        std::vector<int> progress;
    } cases[] = {{0, {}}, {511, {}}, {512, {100}}, {513, {99}}, {1024, {50, 100}}, {1300, {39, 78}}, {70000, {}}};
    // 70000 bytes: 136 full blocks, a callback after each, the last one at 99 percent.
    for(size_t i = 1; i <= 136; i++) cases[6].progress.push_back(int(i * 512 * 100 / 70000));
    std::string dir = card.dir() + "/crc";
    std::filesystem::create_directories(dir);
    for(const auto& c : cases) {
        std::ofstream(dir + "/f" + std::to_string(c.size), std::ios::binary) << toolbox_card_pattern(c.size, uint32_t(c.size));
    }
    card.put(dir, "/ext/crc");
    card.run([&](Storage* storage, SdCard*) {
        for(const auto& c : cases)
            print_file_crc(storage, "/ext/crc/f" + std::to_string(c.size), std::to_string(c.size), uint32_t(c.size / 2));
    });
    for(const auto& c : cases) {
        EXPECT_EQ(crc_line(card.log(), std::to_string(c.size)),
                  expected_crc_line(std::to_string(c.size), toolbox_card_pattern(c.size, uint32_t(c.size)), c.progress));
    }
}

// A file that cannot be read past some point: the CRC covers what was read. (The handle keeps the
// card's error: another CRC over it would fail its first seek, a fatal check.)
TEST(ToolboxStorageHelpers, FileCrcOfAnUnreadableFileCoversWhatWasRead) {
    ToolboxCard card;
    const std::string data = toolbox_card_pattern(1300, 77);
    std::ofstream(card.dir() + "/f.bin", std::ios::binary) << data;
    card.put(card.dir() + "/f.bin", "/ext/f.bin");
    const int64_t block = card.block_of(data.substr(512, 64));
    ASSERT_GE(block, 0);
    card.run([&](Storage* storage, SdCard* sd) {
        sd_card_set_fault(sd, SdCardFaultRead, uint64_t(block), 1);
        print_file_crc(storage, "/ext/f.bin", "cut", 100, false);
    });
    EXPECT_EQ(crc_line(card.log(), "cut"), expected_crc_line("cut", data.substr(0, 512), {39})) << card.log();
}

TEST(ToolboxStorageHelpers, JsonFilesWrittenByTheHelperParseWithPython) {
    ToolboxCard card;
    for(const char* text : {"[]", "5", "{broken"}) {
        std::string name = std::string("root_") + (text[0] == '[' ? "array" : text[0] == '5' ? "number" : "broken") + ".json";
        std::ofstream(card.dir() + "/" + name) << text;
        card.put(card.dir() + "/" + name, "/ext/" + name);
    }
    card.run([](Storage* storage, SdCard*) {
        // A missing file is created empty; freeing the record writes the tree with the defaults read.
        JsonConfig* c = json_config_alloc();
        TOOLBOX_CHECK_EQ(json_config_open(c, "/ext/session.json"), JsonConfigStatusMissing);
        FileInfo info = {0, 99};
        SIM_CHECK(storage_common_stat(storage, "/ext/session.json", &info) == FSE_OK && info.size == 0);
        bool v = false;
        const bool yes = true, no = false;
        TOOLBOX_CHECK_EQ(json_config_read_bool(c, "firmware", &v, &yes), JsonConfigStatusMissing);
        SIM_CHECK(v);
        TOOLBOX_CHECK_EQ(json_config_read_bool(c, "radio", &v, &no), JsonConfigStatusMissing);
        SIM_CHECK(!v);
        TOOLBOX_CHECK_EQ(json_config_write_bool(c, "app", true), JsonConfigStatusOk);
        TOOLBOX_CHECK_EQ(json_config_write_bool(c, "app", false), JsonConfigStatusOk);
        TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusOk);
        SIM_CHECK(toolbox_card_not_open(storage, "/ext/session.json"));

        // Read back: the values are there; nothing changed, so nothing is written.
        c = json_config_alloc();
        TOOLBOX_CHECK_EQ(json_config_open(c, "/ext/session.json"), JsonConfigStatusOk);
        for(auto [key, want] : {std::pair{"firmware", true}, {"radio", false}, {"app", false}}) {
            TOOLBOX_CHECK_EQ(json_config_read_bool(c, key, &v, nullptr), JsonConfigStatusOk);
            TOOLBOX_CHECK_EQ(v, want);
        }
        TOOLBOX_CHECK_EQ(json_config_read_bool(c, "resources", &v, nullptr), JsonConfigStatusMissing);
        SIM_CHECK(toolbox_card_write(storage, "/ext/copy.json", toolbox_card_read(storage, "/ext/session.json")));
        TOOLBOX_CHECK_EQ(storage_common_remove(storage, "/ext/session.json"), FSE_OK);
        TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusOk);
        TOOLBOX_CHECK_EQ(storage_common_stat(storage, "/ext/session.json", nullptr), FSE_NOT_EXIST);

        // A root that is not an object, or no JSON at all, is replaced by an object.
        for(const char* path : {"/ext/root_array.json", "/ext/root_number.json", "/ext/root_broken.json"}) {
            c = json_config_alloc();
            TOOLBOX_CHECK_EQ(json_config_open(c, path), JsonConfigStatusMissing);
            v = true;
            TOOLBOX_CHECK_EQ(json_config_read_bool(c, "radio", &v, &no), JsonConfigStatusMissing);
            TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusOk);
        }
    });
    // cJSON's formatted text, as the main firmware reads it, and what Python makes of it.
    EXPECT_EQ(card.cat("/ext/copy.json"), "{\n\t\"firmware\":\ttrue,\n\t\"radio\":\tfalse,\n\t\"app\":\tfalse\n}");
    std::string out;
    std::string copy = card.get("/ext/copy.json");
    EXPECT_EQ(storage_test_shell("python3 -m json.tool '" + copy + "'", &out), 0) << out;
    EXPECT_EQ(python("import json, sys; d = json.load(open(sys.argv[1])); "
                     "assert d == {\"firmware\": True, \"radio\": False, \"app\": False}, d",
                     copy, &out),
              0)
        << out;
    for(const char* name : {"root_array.json", "root_number.json", "root_broken.json"}) {
        std::string got = card.get(std::string("/ext/") + name);
        EXPECT_EQ(storage_test_slurp(got), "{\n\t\"radio\":\tfalse\n}") << name;
        EXPECT_EQ(python("import json, sys; assert json.load(open(sys.argv[1])) == {\"radio\": False}", got, &out), 0)
            << name << out;
    }
}

// A card error makes the card not alive until it is initialised again (every later request is
// answered "not ready"), so each fault ends its run.
TEST(ToolboxStorageHelpers, JsonFileErrors) {
    ToolboxCard card;
    // A file of more than one block, so that a fault can hit its second block.
    std::string text = "{\"a\": true, \"pad\": \"" + std::string(1500, 'p') + "\", \"b\": false}";
    std::ofstream(card.dir() + "/r.json") << text;
    card.put(card.dir() + "/r.json", "/ext/r.json");
    card.sd("mkdir -p /ext/dir.json");
    const int64_t block = card.block_of(text.substr(512, 64));
    ASSERT_GE(block, 0);
    card.run([](Storage* storage, SdCard* sd) {
        // A folder cannot be opened as the file.
        JsonConfig* c = json_config_alloc();
        TOOLBOX_CHECK_EQ(json_config_open(c, "/ext/dir.json"), JsonConfigStatusError);
        TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusOk);
        FileInfo info = {};
        SIM_CHECK(storage_common_stat(storage, "/ext/dir.json", &info) == FSE_OK && file_info_is_dir(&info));

        // The write back fails on a card that refuses writes.
        c = json_config_alloc();
        TOOLBOX_CHECK_EQ(json_config_open(c, "/ext/w.json"), JsonConfigStatusMissing);
        json_config_write_bool(c, "app", true);
        sd_card_set_fault(sd, SdCardFaultWrite);
        TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusError);
    });
    // A read that stops early.
    card.run([block](Storage*, SdCard* sd) {
        sd_card_set_fault(sd, SdCardFaultRead, uint64_t(block), 1);
        JsonConfig* c = json_config_alloc();
        TOOLBOX_CHECK_EQ(json_config_open(c, "/ext/r.json"), JsonConfigStatusError);
        TOOLBOX_CHECK_EQ(json_config_free(c), JsonConfigStatusOk);
    });
    // Neither file was changed.
    EXPECT_EQ(card.cat("/ext/r.json"), text);
    EXPECT_EQ(card.cat("/ext/w.json"), "");
}
