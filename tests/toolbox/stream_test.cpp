// File streams and buffered file streams on the storage (a host fake of the storage API).
#include <applications/services/storage/storage.h>
#include <lib/toolbox/stream/buffered_file_stream.h>
#include <lib/toolbox/stream/file_stream.h>
#include <lib/toolbox/stream/stream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ToolboxStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("toolbox_stream_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "ext");
        fake_storage = FakeStorageState{};
        fake_storage.root = root_.string();
    }
    void TearDown() override {
        EXPECT_EQ(fake_storage.open_handles, 0);
        fs::remove_all(root_);
    }
    bool buffered() const { return GetParam(); }

    // A stream over /ext/s.txt holding `content`, of the kind under test.
    Stream* open(const std::string& content, FS_AccessMode access = FSAM_READ_WRITE) {
        std::ofstream(root_ / "ext" / "s.txt", std::ios::binary) << content;
        Stream* s = buffered() ? buffered_file_stream_alloc(fake_storage_get()) : file_stream_alloc(fake_storage_get());
        bool ok = buffered() ? buffered_file_stream_open(s, "/ext/s.txt", access, FSOM_OPEN_EXISTING)
                             : file_stream_open(s, "/ext/s.txt", access, FSOM_OPEN_EXISTING);
        EXPECT_TRUE(ok);
        return s;
    }
    std::string file() {
        std::ifstream in(root_ / "ext" / "s.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path root_;
    static inline int counter_ = 0;
};

std::string read_line(Stream* s, bool* got) {
    VelkString* line = velk_string_alloc();
    *got = stream_read_line(s, line);
    std::string out = velk_string_get_cstr(line);
    velk_string_free(line);
    return out;
}

} // namespace

TEST_P(ToolboxStream, ReadLines) {
    Stream* s = open("a\r\nb\nc");
    bool got = false;
    EXPECT_EQ(read_line(s, &got), "a\n");
    EXPECT_TRUE(got);
    EXPECT_EQ(read_line(s, &got), "b\n");
    EXPECT_EQ(read_line(s, &got), "c");
    EXPECT_TRUE(got);
    EXPECT_EQ(read_line(s, &got), "");
    EXPECT_FALSE(got);
    stream_free(s);

    // Lines longer than a read block, empty lines, a CR-only line.
    std::string long_line(100, 'L');
    s = open(long_line + "\n\n\r\nend\n");
    EXPECT_EQ(read_line(s, &got), long_line + "\n");
    EXPECT_EQ(read_line(s, &got), "\n");
    EXPECT_EQ(read_line(s, &got), "\n");
    EXPECT_EQ(read_line(s, &got), "end\n");
    EXPECT_EQ(stream_tell(s), long_line.size() + 8);
    EXPECT_TRUE(stream_eof(s));
    stream_free(s);
}

TEST_P(ToolboxStream, SeekToChar) {
    Stream* s = open("x\ny\nz");
    ASSERT_TRUE(stream_seek(s, 4, StreamOffsetFromStart));
    EXPECT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 3u);
    EXPECT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 1u);
    EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 1u);
    // Standing on a '\n', a forward search finds the next one.
    EXPECT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 3u);
    EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 3u);
    EXPECT_FALSE(stream_seek_to_char(s, 'x', StreamDirection(7)));
    EXPECT_EQ(stream_tell(s), 3u);
    stream_free(s);

    // Across many blocks in both directions.
    std::string text = std::string(100, '.') + "#" + std::string(70, '.') + "#" + std::string(64, '.');
    s = open(text);
    ASSERT_TRUE(stream_seek(s, 0, StreamOffsetFromEnd));
    EXPECT_TRUE(stream_seek_to_char(s, '#', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 171u);
    EXPECT_TRUE(stream_seek_to_char(s, '#', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 100u);
    EXPECT_TRUE(stream_seek_to_char(s, '#', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 171u);
    EXPECT_FALSE(stream_seek_to_char(s, '#', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 171u);
    stream_free(s);
}

TEST_P(ToolboxStream, SeekLimits) {
    Stream* s = open("0123456789");
    EXPECT_FALSE(stream_seek(s, -1, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(s), 0u);
    EXPECT_FALSE(stream_seek(s, 11, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(s), 10u);
    EXPECT_TRUE(stream_seek(s, -3, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(s), 7u);
    EXPECT_FALSE(stream_seek(s, -8, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(s), 0u);
    EXPECT_FALSE(stream_seek(s, 0, StreamOffset(9)));
    EXPECT_EQ(stream_tell(s), 0u);
    uint8_t b[4];
    ASSERT_TRUE(stream_seek(s, 5, StreamOffsetFromCurrent));
    ASSERT_EQ(stream_read(s, b, 2), 2u);
    EXPECT_EQ(std::string(b, b + 2), "56");
    stream_free(s);
}

TEST_P(ToolboxStream, WritesReadsAndClean) {
    Stream* s = open(std::string(1500, 'a'));
    std::vector<uint8_t> buf(2000);
    EXPECT_EQ(stream_read(s, buf.data(), 2000), 1500u);
    ASSERT_TRUE(stream_seek(s, 10, StreamOffsetFromStart));
    EXPECT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("XYZ"), 3), 3u);
    EXPECT_EQ(stream_tell(s), 13u);
    EXPECT_EQ(stream_size(s), 1500u);
    ASSERT_TRUE(stream_seek(s, 0, StreamOffsetFromEnd));
    EXPECT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("tail"), 4), 4u);
    EXPECT_EQ(stream_tell(s), 1504u);
    EXPECT_EQ(stream_size(s), 1504u) << "pending writes count in the size";
    EXPECT_TRUE(stream_eof(s));
    if(buffered()) {
        EXPECT_EQ(file().size(), 1500u) << "still in the cache";
        EXPECT_TRUE(buffered_file_stream_close(s));
    }
    std::string expected = std::string(1500, 'a');
    expected.replace(10, 3, "XYZ");
    expected += "tail";
    EXPECT_EQ(file(), expected);
    stream_free(s);

    s = open("something");
    stream_clean(s);
    EXPECT_EQ(stream_size(s), 0u);
    EXPECT_EQ(stream_tell(s), 0u);
    stream_free(s);
    EXPECT_EQ(file(), "");
}

namespace {
bool insert_text(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text)) == std::strlen(text);
}
bool refuse(Stream*, const void*) {
    return false;
}
} // namespace

TEST_P(ToolboxStream, DeleteAndInsert) {
    struct Case {
        std::string content;
        size_t position;
        size_t delete_size;
        const char* insert;
        std::string result;
        size_t new_position;
    } cases[] = {
        {"hello world", 6, 5, "there", "hello there", 11},
        {"hello world", 6, 100, "you", "hello you", 9},
        {"hello world", 0, 0, ">> ", ">> hello world", 3},
        {"hello world", 5, 6, nullptr, "hello", 5},
        {"abc", 3, 0, "def", "abcdef", 6},
        {std::string(3000, 'x'), 1000, 1500, "-", std::string(1000, 'x') + "-" + std::string(500, 'x'), 1001},
    };
    for(const auto& c : cases) {
        Stream* s = open(c.content);
        ASSERT_TRUE(stream_seek(s, int32_t(c.position), StreamOffsetFromStart));
        EXPECT_TRUE(stream_delete_and_insert(s, c.delete_size, c.insert ? insert_text : nullptr, c.insert)) << c.result;
        EXPECT_EQ(stream_tell(s), c.new_position) << c.result;
        stream_free(s);
        EXPECT_EQ(file(), c.result);
        EXPECT_FALSE(fs::exists(root_ / "ext" / ".scratch.pad")) << "scratch file left behind";
    }

    // A scratch name in use is not touched; a refusing callback changes nothing.
    std::ofstream(root_ / "ext" / ".scratch.pad") << "keep";
    Stream* s = open("unchanged");
    EXPECT_FALSE(stream_delete_and_insert(s, 3, refuse, nullptr));
    stream_free(s);
    EXPECT_EQ(file(), "unchanged");
    s = open("abc");
    ASSERT_TRUE(stream_seek(s, 1, StreamOffsetFromStart));
    EXPECT_TRUE(stream_delete_and_insert(s, 1, insert_text, "B"));
    stream_free(s);
    EXPECT_EQ(file(), "aBc");
    std::ifstream keep(root_ / "ext" / ".scratch.pad");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keep), std::istreambuf_iterator<char>()), "keep");
    EXPECT_FALSE(fs::exists(root_ / "ext" / ".scratch1.pad"));
}

TEST_P(ToolboxStream, CopyBetweenStreams) {
    Stream* from = open(std::string(1300, 'c'));
    Stream* to = file_stream_alloc(fake_storage_get());
    ASSERT_TRUE(file_stream_open(to, "/ext/copy.txt", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
    EXPECT_EQ(stream_copy(from, to, 1200), 1200u);
    EXPECT_EQ(stream_copy(from, to, 500), 100u) << "the source ends";
    EXPECT_EQ(stream_size(to), 1300u);
    stream_free(to);
    stream_free(from);
}

// Random reads, writes and seeks against a model of the file's bytes.
TEST_P(ToolboxStream, MatchesAModelUnderRandomOperations) {
    std::mt19937 rng(buffered() ? 21 : 22);
    std::string model(3000, '\0');
    for(auto& c : model) c = char('a' + rng() % 26);
    Stream* s = open(model);
    size_t pos = 0;
    for(int step = 0; step < 3000; step++) {
        switch(rng() % 7) {
        case 0:
        case 1: {
            size_t n = rng() % 1500;
            std::vector<uint8_t> buf(n + 1);
            size_t got = stream_read(s, buf.data(), n);
            size_t expect = std::min(n, model.size() - pos);
            ASSERT_EQ(got, expect) << "step " << step;
            ASSERT_EQ(std::string(buf.begin(), buf.begin() + long(got)), model.substr(pos, got)) << "step " << step;
            pos += got;
            break;
        }
        case 2: {
            size_t n = rng() % 1200;
            std::string data(n, char('A' + rng() % 26));
            ASSERT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>(data.c_str()), n), n) << "step " << step;
            if(pos + n > model.size()) model.resize(pos + n);
            model.replace(pos, n, data);
            pos += n;
            break;
        }
        case 3:
        case 4: {
            int type = int(rng() % 3);
            // Small moves stay inside the cache, large ones leave it.
            int32_t offset = rng() % 2 ? int32_t(rng() % 40) - 20 : int32_t(rng() % 4000) - 2000;
            int64_t base = type == StreamOffsetFromCurrent ? int64_t(pos) : type == StreamOffsetFromStart ? 0 : int64_t(model.size());
            int64_t target = base + offset;
            bool ok = stream_seek(s, offset, StreamOffset(type));
            bool inside = target >= 0 && target <= int64_t(model.size());
            ASSERT_EQ(ok, inside) << "step " << step << " type " << type << " offset " << offset;
            pos = target < 0 ? 0 : std::min<size_t>(size_t(target), model.size());
            break;
        }
        case 6:
            if(buffered()) {
                ASSERT_TRUE(buffered_file_stream_sync(s)) << "step " << step;
            }
            break;
        case 5:
            ASSERT_EQ(stream_tell(s), pos) << "step " << step;
            ASSERT_EQ(stream_size(s), model.size()) << "step " << step;
            ASSERT_EQ(stream_eof(s), pos == model.size()) << "step " << step;
            break;
        }
    }
    stream_free(s);
    EXPECT_TRUE(file() == model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolboxStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Buffered" : "File"; });

TEST(ToolboxStreamDeathTest, KindSpecificCallsCheckTheKind) {
    fake_storage = FakeStorageState{};
    Stream* f = file_stream_alloc(fake_storage_get());
    EXPECT_DEATH(buffered_file_stream_sync(f), "velk_check failed");
    EXPECT_DEATH(stream_seek(nullptr, 0, StreamOffsetFromStart), "velk_check failed");
    Stream* b = buffered_file_stream_alloc(fake_storage_get());
    EXPECT_DEATH(file_stream_close(b), "velk_check failed");
    stream_free(b);
    stream_free(f);
}
