// File CRC and JSON configuration files on the storage (a host fake of the storage API).
#include <applications/services/storage/storage.h>
#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/json_helper.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ToolboxStorageHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("toolbox_sh_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "ext");
        fake_storage = FakeStorageState{};
        fake_storage.root = root_.string();
    }
    void TearDown() override {
        EXPECT_EQ(fake_storage.open_handles, 0);
        fs::remove_all(root_);
    }
    std::string read(const char* name) {
        std::ifstream in(root_ / "ext" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write(const char* name, const std::string& text) { std::ofstream(root_ / "ext" / name, std::ios::binary) << text; }
    fs::path root_;
};

void record_progress(const uint8_t progress, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(progress);
}

} // namespace

TEST_F(ToolboxStorageHelpers, FileCrcWithProgress) {
    struct Case {
        size_t size;
        std::vector<int> progress;
    } cases[] = {{1300, {39, 78}}, {1024, {50, 100}}, {0, {}}, {100, {}}, {512, {100}}};
    for(const auto& c : cases) {
        std::string data(c.size, '\0');
        for(size_t i = 0; i < c.size; i++) data[i] = char(i * 7 + 3);
        write("f.bin", data);
        File* f = storage_file_alloc(fake_storage_get());
        ASSERT_TRUE(storage_file_open(f, "/ext/f.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_seek(f, uint32_t(c.size / 2), true); // the CRC starts from the beginning anyway
        std::vector<int> progress;
        EXPECT_EQ(crc32_calc_file(f, record_progress, &progress), uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(c.size))))
            << c.size;
        EXPECT_EQ(progress, c.progress) << c.size;
        EXPECT_EQ(crc32_calc_file(f, nullptr, nullptr), crc32_calc_buffer(0, data.data(), c.size));
        storage_file_free(f);
    }
}

TEST_F(ToolboxStorageHelpers, JsonFileCreatedWithDefaults) {
    JsonConfig* c = json_config_alloc();
    ASSERT_EQ(json_config_open(c, "/ext/session.json"), JsonConfigStatusMissing);
    EXPECT_TRUE(fs::exists(root_ / "ext" / "session.json")) << "created empty";
    EXPECT_EQ(read("session.json"), "");
    bool v = false;
    const bool yes = true;
    EXPECT_EQ(json_config_read_bool(c, "firmware", &v, &yes), JsonConfigStatusMissing);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    EXPECT_EQ(read("session.json"), "{\n\t\"firmware\":\ttrue\n}");

    // Read back: nothing changes, nothing is written.
    c = json_config_alloc();
    ASSERT_EQ(json_config_open(c, "/ext/session.json"), JsonConfigStatusOk);
    EXPECT_EQ(json_config_read_bool(c, "firmware", &v, nullptr), JsonConfigStatusOk);
    EXPECT_TRUE(v);
    auto before = fs::last_write_time(root_ / "ext" / "session.json");
    fs::remove(root_ / "ext" / "session.json");
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    EXPECT_FALSE(fs::exists(root_ / "ext" / "session.json")) << "written without a change";
    (void)before;
}

TEST_F(ToolboxStorageHelpers, JsonFileWithANonObjectRootIsReplaced) {
    for(const char* text : {"[]", "5", "{broken"}) {
        write("s.json", text);
        JsonConfig* c = json_config_alloc();
        ASSERT_EQ(json_config_open(c, "/ext/s.json"), JsonConfigStatusMissing) << text;
        bool v = true;
        const bool no = false;
        json_config_read_bool(c, "radio", &v, &no);
        EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
        EXPECT_EQ(read("s.json"), "{\n\t\"radio\":\tfalse\n}") << text;
    }
}

TEST_F(ToolboxStorageHelpers, JsonFileErrors) {
    // A folder cannot be opened as the file.
    fs::create_directories(root_ / "ext" / "dir.json");
    JsonConfig* c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, "/ext/dir.json"), JsonConfigStatusError);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);

    // A read that stops early.
    write("r.json", "{\"a\": true, \"b\": false}");
    fake_storage.read_fail_after = 5;
    c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, "/ext/r.json"), JsonConfigStatusError);
    json_config_free(c);
    fake_storage.read_fail_after = -1;

    // The write back fails on a full card.
    c = json_config_alloc();
    ASSERT_EQ(json_config_open(c, "/ext/w.json"), JsonConfigStatusMissing);
    json_config_write_bool(c, "app", true);
    fake_storage.write_limit = 3;
    EXPECT_EQ(json_config_free(c), JsonConfigStatusError);
}
