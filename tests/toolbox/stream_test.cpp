// File streams and buffered file streams on the storage service of the simulated device, over a
// card made by morvane-sd: lines, character searches, seek limits, writes, the scratch-file edit,
// copies, a random model check, and what a power cut leaves of writes still in the cache.
#include "tests/toolbox/support/toolbox_card.h"

#include <chip/chip_cortex_sim.h>
#include <lib/toolbox/stream/buffered_file_stream.h>
#include <lib/toolbox/stream/file_stream.h>
#include <lib/toolbox/stream/stream.h>
#include <lib/toolbox/stream/stream_i.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// A stream of the kind under test over `path` holding `content`.
Stream* open_stream(Storage* storage, bool buffered, const std::string& content, FS_AccessMode access = FSAM_READ_WRITE,
                    const char* path = "/ext/s.txt") {
    // The file has to exist before the open, since FSOM_OPEN_EXISTING does not create it. Writing
    // it on each call also gives every case fresh content, although most of them share one path.
    SIM_CHECK(toolbox_card_write(storage, path, content));
    Stream* s = buffered ? buffered_file_stream_alloc(storage) : file_stream_alloc(storage);
    bool ok = buffered ? buffered_file_stream_open(s, path, access, FSOM_OPEN_EXISTING)
                       : file_stream_open(s, path, access, FSOM_OPEN_EXISTING);
    SIM_CHECK(ok);
    return s;
}

// Returns the line as a std::string, so the VelkString is freed before the caller compares
// anything. The stream's own result goes to *got, and the text is returned even when that result
// is false.
std::string read_line(Stream* s, bool* got) {
    VelkString* line = velk_string_alloc();
    *got = stream_read_line(s, line);
    std::string out = velk_string_get_cstr(line);
    velk_string_free(line);
    return out;
}

// Fixture for tests that run once per stream kind: the parameter is false for the plain file
// stream and true for the buffered one. Each test instance has a card of its own, so no file
// carries over from one test to another.
class ToolboxStream : public ::testing::TestWithParam<bool> {
protected:
    bool buffered() const { return GetParam(); }
    // Runs `body(storage, buffered)` on the device.
    void run(void (*body)(Storage*, bool)) {
        // The body is a plain function pointer, so the lambdas passed in cannot capture. The
        // stream kind therefore reaches them as an argument, copied into a local first for the
        // device-side lambda.
        const bool b = buffered();
        card_.run([body, b](Storage* storage, SdCard*) { body(storage, b); });
    }
    ToolboxCard card_;
};

} // namespace

// A line keeps its '\n' but loses the '\r' before it. The last line "c" has no line end and still
// counts as read; only the call after it returns false, with empty text.
TEST_P(ToolboxStream, ReadLines) {
    run([](Storage* storage, bool buffered) {
        Stream* s = open_stream(storage, buffered, "a\r\nb\nc");
        bool got = false;
        TOOLBOX_CHECK_EQ(read_line(s, &got), "a\n");
        SIM_CHECK(got);
        TOOLBOX_CHECK_EQ(read_line(s, &got), "b\n");
        TOOLBOX_CHECK_EQ(read_line(s, &got), "c");
        SIM_CHECK(got);
        TOOLBOX_CHECK_EQ(read_line(s, &got), "");
        SIM_CHECK(!got);
        stream_free(s);

        // Lines longer than a read block, empty lines, a CR-only line.
        std::string long_line(100, 'L');
        s = open_stream(storage, buffered, long_line + "\n\n\r\nend\n");
        TOOLBOX_CHECK_EQ(read_line(s, &got), long_line + "\n");
        TOOLBOX_CHECK_EQ(read_line(s, &got), "\n");
        TOOLBOX_CHECK_EQ(read_line(s, &got), "\n");
        TOOLBOX_CHECK_EQ(read_line(s, &got), "end\n");
        // The 8 bytes after the long line are "\n", "\n", "\r\n" and "end\n" (1 + 1 + 2 + 4). The
        // position counts the '\r' that the returned text leaves out.
        TOOLBOX_CHECK_EQ(stream_tell(s), long_line.size() + 8);
        SIM_CHECK(stream_eof(s));
        stream_free(s);
    });
}

// The line ends sit at offsets 1 and 3. A search never looks at the byte it stands on, lands on
// the match itself and leaves the position alone when nothing is found, so going backward from 4
// gives 3, then 1, then a failure that stays at 1.
TEST_P(ToolboxStream, SeekToChar) {
    run([](Storage* storage, bool buffered) {
        Stream* s = open_stream(storage, buffered, "x\ny\nz");
        SIM_CHECK(stream_seek(s, 4, StreamOffsetFromStart));
        SIM_CHECK(stream_seek_to_char(s, '\n', StreamDirectionBackward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 3u);
        SIM_CHECK(stream_seek_to_char(s, '\n', StreamDirectionBackward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 1u);
        SIM_CHECK(!stream_seek_to_char(s, '\n', StreamDirectionBackward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 1u);
        // Standing on a '\n', a forward search finds the next one.
        SIM_CHECK(stream_seek_to_char(s, '\n', StreamDirectionForward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 3u);
        SIM_CHECK(!stream_seek_to_char(s, '\n', StreamDirectionForward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 3u);
        // A direction that is neither forward nor backward has to fail without moving the stream.
        SIM_CHECK(!stream_seek_to_char(s, 'x', StreamDirection(7)));
        TOOLBOX_CHECK_EQ(stream_tell(s), 3u);
        stream_free(s);

        // Across many blocks in both directions.
        std::string text = std::string(100, '.') + "#" + std::string(70, '.') + "#" + std::string(64, '.');
        s = open_stream(storage, buffered, text);
        // The marks are at 100 and 171 in 236 bytes. Going back from the end, the first is 65
        // bytes away and the second another 71, so a search has to carry its offset correctly from
        // one block to the next.
        SIM_CHECK(stream_seek(s, 0, StreamOffsetFromEnd));
        SIM_CHECK(stream_seek_to_char(s, '#', StreamDirectionBackward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 171u);
        SIM_CHECK(stream_seek_to_char(s, '#', StreamDirectionBackward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 100u);
        SIM_CHECK(stream_seek_to_char(s, '#', StreamDirectionForward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 171u);
        SIM_CHECK(!stream_seek_to_char(s, '#', StreamDirectionForward));
        TOOLBOX_CHECK_EQ(stream_tell(s), 171u);
        stream_free(s);
    });
}

// A seek outside the file returns false but still moves, to the nearer end: -1 stops at 0, and 11
// in a 10-byte file stops at 10. A caller that needs the old position after a failed seek has to
// save it beforehand.
TEST_P(ToolboxStream, SeekLimits) {
    run([](Storage* storage, bool buffered) {
        Stream* s = open_stream(storage, buffered, "0123456789");
        SIM_CHECK(!stream_seek(s, -1, StreamOffsetFromStart));
        TOOLBOX_CHECK_EQ(stream_tell(s), 0u);
        SIM_CHECK(!stream_seek(s, 11, StreamOffsetFromStart));
        TOOLBOX_CHECK_EQ(stream_tell(s), 10u);
        SIM_CHECK(stream_seek(s, -3, StreamOffsetFromEnd));
        TOOLBOX_CHECK_EQ(stream_tell(s), 7u);
        SIM_CHECK(!stream_seek(s, -8, StreamOffsetFromCurrent));
        TOOLBOX_CHECK_EQ(stream_tell(s), 0u);
        SIM_CHECK(!stream_seek(s, 0, StreamOffset(9)));
        TOOLBOX_CHECK_EQ(stream_tell(s), 0u);
        uint8_t b[4];
        SIM_CHECK(stream_seek(s, 5, StreamOffsetFromCurrent));
        // Reading real bytes shows that the data follows the reported position, which the
        // stream_tell checks alone would not prove.
        TOOLBOX_CHECK_EQ(stream_read(s, b, 2), 2u);
        TOOLBOX_CHECK_EQ(std::string(b, b + 2), "56");
        stream_free(s);
    });
}

TEST_P(ToolboxStream, WritesReadsAndClean) {
    run([](Storage* storage, bool buffered) {
        Stream* s = open_stream(storage, buffered, std::string(1500, 'a'));
        std::vector<uint8_t> buf(2000);
        // Asking for more than the file holds gives a short count, not an error.
        TOOLBOX_CHECK_EQ(stream_read(s, buf.data(), 2000), 1500u);
        SIM_CHECK(stream_seek(s, 10, StreamOffsetFromStart));
        // Overwriting inside the file moves the position from 10 to 13 and leaves the size at
        // 1500; only the later write at the end makes it grow.
        TOOLBOX_CHECK_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("XYZ"), 3), 3u);
        TOOLBOX_CHECK_EQ(stream_tell(s), 13u);
        TOOLBOX_CHECK_EQ(stream_size(s), 1500u);
        SIM_CHECK(stream_seek(s, 0, StreamOffsetFromEnd));
        TOOLBOX_CHECK_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("tail"), 4), 4u);
        TOOLBOX_CHECK_EQ(stream_tell(s), 1504u);
        TOOLBOX_CHECK_EQ(stream_size(s), 1504u); // pending writes count in the size
        SIM_CHECK(stream_eof(s));
        // The explicit close gives a result that can be checked, which the stream_free call here
        // does not. Both kinds are freed before the file is read back, so that no written bytes
        // are still pending.
        if(buffered) SIM_CHECK(buffered_file_stream_close(s));
        stream_free(s);
        std::string expected = std::string(1500, 'a');
        expected.replace(10, 3, "XYZ");
        expected += "tail";
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), expected);

        s = open_stream(storage, buffered, "something");
        stream_clean(s);
        TOOLBOX_CHECK_EQ(stream_size(s), 0u);
        TOOLBOX_CHECK_EQ(stream_tell(s), 0u);
        stream_free(s);
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), "");
        // Both fields start out nonzero, so a stat that filled in nothing could not pass. Cleaning
        // empties the file but leaves it on the card.
        FileInfo info = {1, 99};
        SIM_CHECK(storage_common_stat(storage, "/ext/s.txt", &info) == FSE_OK && info.size == 0);
    });
}

// The power service's shutdown makes storage sync every file open for writing, then the device
// is off: what a buffered stream still holds in its cache is not on the card, unless synced.
TEST_P(ToolboxStream, APowerCutKeepsWhatLeftTheCache) {
    for(bool sync : {false, true}) {
        // Only the buffered kind has a sync call, so the plain file stream skips the second pass.
        if(sync && !buffered()) continue;
        // The body cannot capture the loop variable, so a static carries the choice to it; it must
        // be set before run().
        static bool s_sync;
        s_sync = sync;
        // Each pass starts from a newly made card, so the file left by the previous power cut
        // cannot affect the result.
        ASSERT_EQ(card_.sd("create " + card_.image() + " --size 320M --force"), 0);
        run([](Storage* storage, bool buffered) {
            Stream* s = open_stream(storage, buffered, "0123456789");
            SIM_CHECK(stream_seek(s, 0, StreamOffsetFromEnd));
            TOOLBOX_CHECK_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("tail"), 4), 4u);
            if(s_sync) SIM_CHECK(buffered_file_stream_sync(s));
            // The stream is still open when the power goes. Freeing it first would write out its
            // cache and hide the difference this test looks for.
            power_off((Power*)velk_record_open(RECORD_POWER));
        });
        EXPECT_TRUE(card_.logged('I', "StorageProcessing", "Storage shutdown done")) << card_.log();
        // Only the buffered stream without a sync loses the four new bytes. The plain stream's
        // write and the synced one are both on the card.
        EXPECT_EQ(card_.cat("/ext/s.txt"), buffered() && !sync ? "0123456789" : "0123456789tail") << "sync " << sync;
    }
}

namespace {
// Write callback for the edit: the context is a C string, and a short write is reported as a
// failure.
bool insert_text(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text)) == std::strlen(text);
}
bool refuse(Stream*, const void*) {
    return false;
}
} // namespace

TEST_P(ToolboxStream, DeleteAndInsert) {
    run([](Storage* storage, bool buffered) {
        // A delete size that runs past the end is cut to what is left: 100 at position 6 of "hello
        // world" removes 5 bytes. The position ends up just after the inserted text, so 6 plus
        // "there" gives 11, and a pure delete stays where it was.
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
            Stream* s = open_stream(storage, buffered, c.content);
            SIM_CHECK(stream_seek(s, int32_t(c.position), StreamOffsetFromStart));
            // A null text goes with a null callback, which makes the edit a plain delete;
            // insert_text would otherwise call strlen on a null pointer.
            SIM_CHECK(stream_delete_and_insert(s, c.delete_size, c.insert ? insert_text : nullptr, c.insert));
            TOOLBOX_CHECK_EQ(stream_tell(s), c.new_position);
            stream_free(s);
            TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), c.result);
            TOOLBOX_CHECK_EQ(storage_common_stat(storage, "/ext/.scratch.pad", nullptr), FSE_NOT_EXIST);
        }

        // A scratch name in use is not touched; a refusing callback changes nothing.
        SIM_CHECK(toolbox_card_write(storage, "/ext/.scratch.pad", "keep"));
        Stream* s = open_stream(storage, buffered, "unchanged");
        SIM_CHECK(!stream_delete_and_insert(s, 3, refuse, nullptr));
        stream_free(s);
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), "unchanged");
        // With the first scratch name taken, this is the next one to look for. It must be gone
        // after a refused edit as well as after a successful one.
        TOOLBOX_CHECK_EQ(storage_common_stat(storage, "/ext/.scratch1.pad", nullptr), FSE_NOT_EXIST);
        s = open_stream(storage, buffered, "abc");
        SIM_CHECK(stream_seek(s, 1, StreamOffsetFromStart));
        SIM_CHECK(stream_delete_and_insert(s, 1, insert_text, "B"));
        stream_free(s);
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), "aBc");
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/.scratch.pad"), "keep");
        TOOLBOX_CHECK_EQ(storage_common_stat(storage, "/ext/.scratch1.pad", nullptr), FSE_NOT_EXIST);
    });
}

TEST_P(ToolboxStream, CopyBetweenStreams) {
    run([](Storage* storage, bool buffered) {
        const std::string data = toolbox_card_pattern(1300, 3);
        Stream* from = open_stream(storage, buffered, data);
        // The target is a plain file stream in both runs; only the source changes kind.
        Stream* to = file_stream_alloc(storage);
        SIM_CHECK(file_stream_open(to, "/ext/copy.txt", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        // Each copy goes on from where both streams stand, so the second call finds 1300 - 1200 =
        // 100 bytes left although it asks for 500.
        TOOLBOX_CHECK_EQ(stream_copy(from, to, 1200), 1200u);
        TOOLBOX_CHECK_EQ(stream_copy(from, to, 500), 100u); // the source ends
        TOOLBOX_CHECK_EQ(stream_size(to), 1300u);
        stream_free(to);
        stream_free(from);
        TOOLBOX_CHECK_EQ(toolbox_card_read(storage, "/ext/copy.txt"), data);
    });
}

// A memory stream for the copy's edge cases: reads from `data`, accepts at most `room` bytes.
struct LimitedStream {
    // Has to stay the first member: the callbacks get a Stream pointer and cast it back to the
    // whole struct.
    Stream base;
    std::string data;
    size_t read_at = 0;
    size_t room = 0;
    std::string written;
};

size_t limited_read(Stream* s, uint8_t* out, size_t size) {
    auto* m = reinterpret_cast<LimitedStream*>(s);
    // read_at never passes the end of data, so the subtraction cannot wrap, and at the end the
    // count is 0.
    size_t n = std::min(size, m->data.size() - m->read_at);
    std::memcpy(out, m->data.data() + m->read_at, n);
    m->read_at += n;
    return n;
}

size_t limited_write(Stream* s, const uint8_t* in, size_t size) {
    auto* m = reinterpret_cast<LimitedStream*>(s);
    // No more than the free room is ever appended, so this difference cannot wrap either. A count
    // below size tells the copy that the target is full.
    size_t n = std::min(size, m->room - m->written.size());
    m->written.append(reinterpret_cast<const char*>(in), n);
    return n;
}

// Just the write and read entries are filled in. Any other operation on a LimitedStream would go
// through a null pointer, so these streams are fit for stream_copy and little else.
const StreamVTable limited_vtable = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     limited_write, limited_read, nullptr};

TEST_P(ToolboxStream, CopyCountsEveryByteThatReachedTheTarget) {
    // The kind plays no part when both ends are memory streams, so one of the two runs is enough.
    if(buffered()) GTEST_SKIP() << "memory streams only";
    run([](Storage*, bool) {
        struct Case {
            size_t source, room, asked, copied;
        } cases[] = {
            {1300, 5000, 1300, 1300}, // a last block of 276 bytes
            {1300, 5000, 1500, 1300}, // the source ends in the third block
            {1300, 700, 1300, 700},   // the target takes 188 bytes of the second block
            {1300, 5000, 0, 0},
            {0, 5000, 100, 0},
        };
        for(const Case& c : cases) {
            LimitedStream from{{&limited_vtable}, toolbox_card_pattern(c.source, 5), 0, 0, ""};
            LimitedStream to{{&limited_vtable}, "", 0, c.room, ""};
            // The count is the smallest of source, room and asked. Bytes read from the source but
            // refused by the target must not be counted, as in the row with room for 700.
            TOOLBOX_CHECK_EQ(stream_copy(&from.base, &to.base, c.asked), c.copied);
            TOOLBOX_CHECK_EQ(to.written, from.data.substr(0, c.copied));
        }
    });
}

// Random reads, writes and seeks against a model of the file's bytes.
TEST_P(ToolboxStream, MatchesAModelUnderRandomOperations) {
    run([](Storage* storage, bool buffered) {
        // Fixed seeds make a failure repeat at the same step, and each kind gets a sequence of its
        // own.
        std::mt19937 rng(buffered ? 21 : 22);
        std::string model(3000, '\0');
        for(auto& c : model) c = char('a' + rng() % 26);
        Stream* s = open_stream(storage, buffered, model);
        size_t pos = 0;
        // Set by STEP_EQ on a mismatch and ends the loop after that step, because once stream and
        // model have drifted apart later comparisons mean nothing.
        bool failed = false;
#define STEP_EQ(a, b)             \
    if(!((a) == (b))) {           \
        TOOLBOX_CHECK_EQ((a), (b)); \
        failed = true;            \
    }
        for(int step = 0; step < 3000 && !failed; step++) {
            switch(rng() % 7) {
            case 0:
            case 1: {
                size_t n = rng() % 1500;
                // One spare byte keeps the buffer non-empty when n is 0.
                std::vector<uint8_t> buf(n + 1);
                size_t got = stream_read(s, buf.data(), n);
                STEP_EQ(got, std::min(n, model.size() - pos));
                STEP_EQ(std::string(buf.begin(), buf.begin() + long(got)), model.substr(pos, got));
                pos += got;
                break;
            }
            case 2: {
                size_t n = rng() % 1200;
                std::string data(n, char('A' + rng() % 26));
                STEP_EQ(stream_write(s, reinterpret_cast<const uint8_t*>(data.c_str()), n), n);
                // Writing across the end extends the file: at position 2900, 300 bytes take a
                // 3000-byte model to 3200.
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
                int64_t base = type == StreamOffsetFromCurrent ? int64_t(pos)
                               : type == StreamOffsetFromStart ? 0
                                                               : int64_t(model.size());
                int64_t target = base + offset;
                bool ok = stream_seek(s, offset, StreamOffset(type));
                STEP_EQ(ok, target >= 0 && target <= int64_t(model.size()));
                // Follows the stream's rule for seeks out of range: from position 5 an offset of
                // -20 fails and leaves both at 0.
                pos = target < 0 ? 0 : std::min<size_t>(size_t(target), model.size());
                break;
            }
            case 6:
                if(buffered) STEP_EQ(buffered_file_stream_sync(s), true);
                break;
            case 5:
                STEP_EQ(stream_tell(s), pos);
                STEP_EQ(stream_size(s), model.size());
                // Standing at the end is enough for end of file; no failed read has to come first.
                STEP_EQ(stream_eof(s), pos == model.size());
                break;
            }
            if(failed) sim_harness_print("failed at step %d\n", step);
        }
#undef STEP_EQ
        // No sync or close comes before this, so freeing the stream has to write out whatever is
        // still cached before the file is compared.
        stream_free(s);
        SIM_CHECK_EQ(toolbox_card_read(storage, "/ext/s.txt"), model);
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolboxStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Buffered" : "File"; });

// Each misuse has to stop the device. The exit code, the crash line in the output and the absence
// of "returned" together show that the call hit the check and did not come back.
TEST(ToolboxStreamDeathTest, KindSpecificCallsCheckTheKind) {
    struct Case {
        const char* name;
        void (*body)(Storage*);
    } cases[] = {
        {"buffered sync of a file stream", [](Storage* st) { buffered_file_stream_sync(file_stream_alloc(st)); }},
        {"null stream", [](Storage*) { stream_seek(nullptr, 0, StreamOffsetFromStart); }},
        {"file close of a buffered stream", [](Storage* st) { file_stream_close(buffered_file_stream_alloc(st)); }},
    };
    ToolboxCard card;
    for(const auto& c : cases) {
        // A failed check ends the whole run, so every case gets a run of its own over the same
        // card image.
        SimRunResult r = storage_sim_run(card.image(), [&](Storage* storage, SdCard*) {
            c.body(storage);
            sim_harness_print("returned\n");
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find("[CRASH][Test] velk_check failed"), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("returned"), std::string::npos) << c.name;
    }
}
