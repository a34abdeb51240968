// DfuSe files: header and suffix validation, CRC, and the page walk of the flash passes.
#include "tools/morvane-pack/pack_dfu.h"
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"

#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/update_lib/dfu_file.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds DfuSe files in memory with pack_dfu_write, damages or splices their bytes, and runs the
// firmware's header check, CRC check and page walk over them. Reader wraps a byte vector for the
// parsers, targets_of yields the target count, and walk feeds that count to the page walk, whose
// callbacks record into a Walk. The page callback has no context argument, so it finds its Walk
// through g_walk, which task_for must set before each walk. Edits that touch the file after
// sealing go through reseal where the CRC has to stay right.
const DfuValidationParams kParams = {0x0483, 0xDF11, 0xFFFF};

// The i >> 8 term keeps 256-byte runs from repeating: byte 8192 is 32 higher than byte 0, so
// swapped or doubled pages show up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for(size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

void set16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Recomputes the suffix CRC after an edit.
void reseal(std::vector<uint8_t>& f) {
    // The suffix stores the complement of what crc32_calc_buffer returns, low byte first, computed
    // over everything except the four CRC bytes themselves.
    uint32_t crc = ~crc32_calc_buffer(0, f.data(), f.size() - 4);
    for(int i = 0; i < 4; i++) f[f.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The reader works on the vector's own bytes, so the vector must outlive it. The deleted overload
// stops a temporary from binding to the const reference and leaving a dangling pointer.
struct Reader {
    UpdateMemoryReader state{};
    UpdateReader reader{};
    explicit Reader(std::vector<uint8_t>&&) = delete;
    explicit Reader(const std::vector<uint8_t>& f) { update_reader_init_memory(&reader, &state, f.data(), f.size()); }
};

// A result of 0 means the headers were refused; otherwise it is the number of targets.
uint8_t targets_of(const std::vector<uint8_t>& f) {
    Reader r(f);
    return dfu_file_validate_headers_reader(&r.reader, &kParams);
}

TEST(PackDfu, HeaderValidation) {
    // The device id must match exactly too: 0xFFFF in kParams does not act as a wildcard, since
    // the "device" case with 0x0200 is refused.
    const std::vector<uint8_t> good = pack_dfu_write({{0x08000000u, pattern(100, 1)}}, "Internal Flash");
    EXPECT_EQ(targets_of(good), 1);
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
    } cases[] = {
        {"signature", [](std::vector<uint8_t>& f) { f[0] = 'd'; }},
        {"bVersion 2", [](std::vector<uint8_t>& f) { f[5] = 2; }},
        {"byte appended", [](std::vector<uint8_t>& f) { f.push_back(0); }},
        {"image size", [](std::vector<uint8_t>& f) { f[6]++; }},
        {"no targets", [](std::vector<uint8_t>& f) { f[10] = 0; }},
        {"bcdDFU 0x0100", [](std::vector<uint8_t>& f) { set16(f, f.size() - 10, 0x0100); }},
        {"vendor", [](std::vector<uint8_t>& f) { set16(f, f.size() - 12, 0x1234); }},
        {"product", [](std::vector<uint8_t>& f) { set16(f, f.size() - 14, 0xDF12); }},
        {"device", [](std::vector<uint8_t>& f) { set16(f, f.size() - 16, 0x0200); }},
        {"bLength", [](std::vector<uint8_t>& f) { f[f.size() - 5] = 15; }},
        {"shorter than prefix and suffix", [](std::vector<uint8_t>& f) { f.resize(20); }},
    };
    for(const Case& c : cases) {
        // Each case edits a fresh copy, so a refusal comes from that one edit alone.
        std::vector<uint8_t> f = good;
        c.edit(f);
        EXPECT_EQ(targets_of(f), 0) << c.what;
    }

    // A tiny file whose image size field matches size - 16 after wrapping is still rejected.
    std::vector<uint8_t> tiny = {'D', 'f', 'u', 'S', 'e', 1, 0xFC, 0xFF, 0xFF, 0xFF, 1, 0};
    // The file has 12 bytes, and 12 - 16 wraps to 0xFFFFFFFC in 32 bits, which is exactly the size
    // stored at offset 6. Comparing sizes alone would let it through.
    EXPECT_EQ(targets_of(tiny), 0);
}

TEST(PackDfu, Crc) {
    std::vector<uint8_t> f = pack_dfu_write({{0x08000000u, pattern(1300, 3)}}, "x");
    {
        Reader r(f);
        std::vector<int> progress;
        auto cb = [](uint8_t p, void* c) { static_cast<std::vector<int>*>(c)->push_back(p); };
        EXPECT_TRUE(dfu_file_validate_crc_reader(&r.reader, cb, &progress));
        // 1300 + 293 + 16 bytes: callbacks after the first three full blocks only.
        EXPECT_EQ(progress, (std::vector<int>{31, 63, 95}));
    }
    // One flipped bit inside the payload, with the stored CRC left as it was, must make the check
    // fail.
    f[400] ^= 0x10;
    Reader r(f);
    EXPECT_FALSE(dfu_file_validate_crc_reader(&r.reader, nullptr, nullptr));
}

// What one page walk did: "page:length" per call, the progress values and a copy of each block.
// fail_at is the number of page calls that succeed before one fails; -1 means none fails.
struct Walk {
    std::vector<std::string> calls;
    std::vector<int> progress;
    std::vector<std::vector<uint8_t>> blocks;
    int fail_at = -1;
};
Walk* g_walk = nullptr;

bool record_page(uint8_t page, const uint8_t* block, uint16_t len) {
    g_walk->calls.push_back(std::to_string(page) + ":" + std::to_string(len));
    // The block is copied, so the comparison after the walk does not depend on the walker's
    // buffer.
    g_walk->blocks.emplace_back(block, block + len);
    return g_walk->fail_at < 0 || static_cast<int>(g_walk->calls.size()) <= g_walk->fail_at;
}

void record_progress(uint8_t p, void* context) {
    static_cast<Walk*>(context)->progress.push_back(p);
}

// The board's address check: base <= address < the free end of a 2 MiB flash.
bool in_flash(size_t address) {
    return address >= 0x08000000u && address < 0x08200000u;
}

// Both w and the flash geometry are held by address, so w must outlive the walk. With check false
// there is no address callback and no element is skipped for its address.
DfuUpdateTask task_for(Walk& w, bool check = true) {
    g_walk = &w;
    DfuUpdateTask t{};
    t.flash = &pack_host_flash_geometry;
    t.task_cb = record_page;
    t.progress_cb = record_progress;
    t.address_cb = check ? in_flash : nullptr;
    t.context = &w;
    return t;
}

bool walk(const std::vector<uint8_t>& f, Walk& w) {
    Reader r(f);
    DfuUpdateTask t = task_for(w);
    return dfu_file_process_targets_reader(&t, &r.reader, targets_of(f));
}

TEST(PackDfu, ElementPages) {
    const std::vector<uint8_t> data = pattern(20000, 9);
    Walk w;
    ASSERT_TRUE(walk(pack_dfu_write({{0x08000000u, data}}, "x"), w));
    // 20000 bytes make two full 8192-byte pages and a rest of 3616, which is passed on without
    // padding. Progress is rounded down: 8192 of 20000 is 40, 16384 is 81.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"0:8192", "1:8192", "2:3616"}));
    EXPECT_EQ(w.progress, (std::vector<int>{0, 40, 81, 100}));
    std::vector<uint8_t> joined;
    for(const auto& b : w.blocks) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, data);
}

TEST(PackDfu, ElementCases) {
    // An address off a page start fails the whole walk, while an element outside the flash is only
    // skipped. The range check covers the last byte: 8192 bytes at 0x081FE000 end at 0x081FFFFF
    // and fit, 8193 reach 0x08200000 and do not.
    struct Case {
        const char* what;
        std::vector<PackDfuElement> elements;
        bool ok;
        std::vector<std::string> calls;
    } cases[] = {
        {"unaligned fails the walk", {{0x08000100u, pattern(10, 1)}, {0x08004000u, pattern(10, 1)}}, false, {}},
        {"empty element", {{0x08002000u, {}}}, true, {}},
        // The last byte of the flash is in range: an element filling the flash to its end is written.
        {"ends at the free end", {{0x081FE000u, pattern(8192, 1)}}, true, {"255:8192"}},
        {"beyond the end is skipped, the walk goes on",
            {{0x081FE000u, pattern(8193, 1)}, {0x08000000u, pattern(5, 2)}}, true, {"0:5"}},
        {"below the flash is skipped", {{0x06000000u, pattern(5, 1)}, {0x08002000u, pattern(5, 2)}}, true, {"1:5"}},
        {"elements in file order", {{0x08004000u, pattern(3, 1)}, {0x08000000u, pattern(4, 2)}}, true, {"2:3", "0:4"}},
    };
    // Drops what earlier tests logged, so the search below sees only this loop's messages.
    host_core_log_take();
    for(const Case& c : cases) {
        Walk w;
        EXPECT_EQ(walk(pack_dfu_write(c.elements, "x"), w), c.ok) << c.what;
        EXPECT_EQ(w.calls, c.calls) << c.what;
    }
    std::string log = host_core_log_take();
    EXPECT_NE(log.find("[W][DfuFile] Update task address callback failed for element at 0x06000000, size 5, skipping\n"),
              std::string::npos);
}

TEST(PackDfu, TwoTargetsAndFailures) {
    // A second target made by splicing the first file's target into it.
    std::vector<uint8_t> a = pack_dfu_write({{0x08000000u, pattern(9000, 1)}}, "a");
    std::vector<uint8_t> b = pack_dfu_write({{0x08010000u, pattern(10, 2)}}, "b");
    std::vector<uint8_t> f(a.begin(), a.end() - 16);
    // The second target goes in without its file's 11-byte prefix and 16-byte suffix. The target
    // count at offset 10 and the image size at offset 6, which counts everything but the suffix,
    // then have to be brought in line.
    f.insert(f.end(), b.begin() + 11, b.end() - 16);
    f.insert(f.end(), a.end() - 16, a.end());
    f[10] = 2;
    uint32_t image = static_cast<uint32_t>(f.size() - 16);
    std::memcpy(&f[6], &image, 4);
    reseal(f);
    ASSERT_EQ(targets_of(f), 2);
    Walk w;
    EXPECT_TRUE(walk(f, w));
    EXPECT_EQ(w.calls, (std::vector<std::string>{"0:8192", "1:808", "8:10"}));

    // A failing page task stops the walk at that element.
    Walk stop;
    // The first page succeeds and the second fails, so two calls are recorded and the second
    // target's page 8 is not reached.
    stop.fail_at = 1;
    EXPECT_FALSE(walk(f, stop));
    EXPECT_EQ(stop.calls.size(), 2u);

    // Claimed element count beyond the file, and an element reaching into the suffix.
    std::vector<uint8_t> more = pack_dfu_write({{0x08000000u, pattern(10, 1)}}, "x");
    // Offset 270 of the target prefix, after the 11-byte file prefix, is the low byte of the
    // element count.
    more[11 + 270] = 2;
    reseal(more);
    Walk w2;
    EXPECT_FALSE(walk(more, w2));
    std::vector<uint8_t> into_suffix = pack_dfu_write({{0x08000000u, pattern(10, 1)}}, "x");
    // This is the low byte of the element's size, raised from 10 to 20. The 10 extra bytes still
    // lie within the file, inside the 16-byte suffix, so a check against the end of the file alone
    // would miss it.
    into_suffix[11 + 274 + 4] = 20;
    reseal(into_suffix);
    Walk w3;
    EXPECT_FALSE(walk(into_suffix, w3));
    EXPECT_TRUE(w3.calls.empty());
}

TEST(PackDfu, PagesPastTheEightBitIndexAreRefused) {
    // With 4 MiB of flash, page 256 exists but cannot be named by the page tasks' 8-bit index:
    // the element fails instead of programming page 0.
    pack_host_flash_set_size(4u * 1024u * 1024u);
    Walk w;
    // The element fills page 255 and puts 100 bytes into page 256, which would become 0 in eight
    // bits. The address check is left out because in_flash would skip the element.
    const std::vector<uint8_t> f = pack_dfu_write({{0x081FE000u, pattern(8192 + 100, 1)}}, "x");
    Reader r(f);
    DfuUpdateTask t = task_for(w, false);
    EXPECT_FALSE(dfu_file_process_targets_reader(&t, &r.reader, 1));
    EXPECT_EQ(w.calls, (std::vector<std::string>{"255:8192"}));
    // The geometry is shared by the whole program, so the size is put back for the tests that
    // follow.
    pack_host_flash_set_size(2u * 1024u * 1024u);
    host_core_log_take();
}

} // namespace
