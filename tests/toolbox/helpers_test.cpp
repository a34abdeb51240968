// CRC-32, hex and integer parsing, bit queue, run-length decoding and filters.
#include <lib/toolbox/bit_queue.h>
#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/dsp.h>
#include <lib/toolbox/hex.h>
#include <lib/toolbox/rle_encode.h>
#include <lib/toolbox/strint.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Checks the small toolbox helpers against fixed tables, hand-worked values and, for the CRC,
// zlib. Many cases fill the output with a marker value first, so that a write on failure or past
// the end shows up. The cases share no state, and the random ones use a fixed seed, so a failure
// can be repeated. Broken preconditions of the kernel functions are expected to end the process
// and sit in a death test.
TEST(ToolboxCrc32, CheckValues) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
    EXPECT_EQ(crc32_calc_buffer(0x12345678, "", 0), 0x12345678u);
}

TEST(ToolboxCrc32, MatchesZlibForRandomBuffersAndSplits) {
    std::mt19937 rng(7);
    for(int round = 0; round < 200; round++) {
        size_t size = rng() % 5000;
        std::vector<uint8_t> data(size);
        for(auto& b : data) b = uint8_t(rng());
        uint32_t expected = uint32_t(crc32(0, data.data(), uInt(size)));
        ASSERT_EQ(crc32_calc_buffer(0, data.data(), size), expected) << "size " << size;
        // The split can be 0 or the full size, so an empty first or second part is covered as
        // well. Passing the first part's CRC as the start value must give the CRC of the whole
        // buffer.
        size_t split = size ? rng() % (size + 1) : 0;
        uint32_t part = crc32_calc_buffer(0, data.data(), split);
        ASSERT_EQ(crc32_calc_buffer(part, data.data() + split, size - split), expected)
            << "size " << size << " split " << split;
    }
}

TEST(ToolboxHex, Nibbles) {
    struct Case {
        char c;
        bool ok;
        // The refused characters sit right next to the accepted ranges: / and : around the digits,
        // @ before A, and G and g after F and f.
        uint8_t value;
    } cases[] = {{'0', true, 0}, {'9', true, 9}, {'a', true, 10}, {'F', true, 15}, {'f', true, 15},
                 {'g', false, 0}, {'G', false, 0}, {'/', false, 0}, {':', false, 0}, {'@', false, 0}, {' ', false, 0}};
    for(const auto& c : cases) {
        // The marker shows whether a refused character leaves the output alone.
        uint8_t nibble = 0xEE;
        EXPECT_EQ(hex_char_to_hex_nibble(c.c, &nibble), c.ok) << c.c;
        EXPECT_EQ(nibble, c.ok ? c.value : 0xEE) << c.c;
    }
    uint8_t v = 0x55;
    EXPECT_TRUE(hex_char_to_uint8('a', '7', &v));
    EXPECT_EQ(v, 0xA7);
    // The high digit is valid here, yet nothing may be stored until both digits are known to be
    // good.
    EXPECT_FALSE(hex_char_to_uint8('a', 'x', &v));
    EXPECT_EQ(v, 0xA7);
}

TEST(ToolboxHex, CharPairs) {
    // Conversion goes pair by pair and stops at the first bad or incomplete one. "0aF" gives 0A
    // and drops the lone F with a true result, while "7" has no full pair and gives false.
    // "01zz02" gives false but has already written 01, and never gets to 02.
    struct Case {
        const char* text;
        bool result;
        std::vector<uint8_t> bytes; // what is written before the stop
    } cases[] = {
        {"0aF", true, {0x0A}},
        {"zz", false, {}},
        {"", false, {}},
        {"7", false, {}},
        {"deadBEEF", true, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"01zz02", false, {0x01}},
    };
    for(const auto& c : cases) {
        uint8_t out[8];
        std::memset(out, 0xCC, sizeof(out));
        EXPECT_EQ(hex_chars_to_uint8(c.text, out), c.result) << c.text;
        for(size_t i = 0; i < c.bytes.size(); i++) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        // The longest case writes 4 of the 8 bytes, so this index stays inside the buffer.
        EXPECT_EQ(out[c.bytes.size()], 0xCC) << c.text << ": wrote past the converted pairs";
    }
}

TEST(ToolboxStrint, Table) {
    // Base 0 takes the base from the prefix: "010" is octal 8, and "019" stops at the 9 with value
    // 1 and end 2. With a given base, a letter that is a digit of that base wins over the prefix.
    // In base 12, b is 11, so "0B12" is 11 * 144 + 12 + 2 = 1598; in base 11 it is no digit, so 0b
    // is skipped and "12" gives 13. The end offset counts leading blanks, sign and prefix, so "
    // 42" ends at 4.
    struct Case {
        const char* text;
        uint8_t base;
        StrintParseError error;
        uint32_t value;
        size_t end; // offset of the end pointer on success
    } cases[] = {
        {"  42", 0, StrintParseNoError, 42, 4},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0X1f", 0, StrintParseNoError, 31, 4},
        {"010", 0, StrintParseNoError, 8, 3},
        {"0", 0, StrintParseNoError, 0, 1},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        {"4294967296", 0, StrintParseOverflowError, 0, 0},
        {"99999999999", 10, StrintParseOverflowError, 0, 0},
        {"0x100000000", 0, StrintParseOverflowError, 0, 0},
        {"-1", 0, StrintParseSignError, 0, 0},
        {"+-1", 0, StrintParseSignError, 0, 0},
        {"--1", 0, StrintParseSignError, 0, 0},
        {"+7", 10, StrintParseNoError, 7, 2},
        {"abc", 10, StrintParseAbsentError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"   ", 0, StrintParseAbsentError, 0, 0},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"12ab", 10, StrintParseNoError, 12, 2},
        {"ff", 16, StrintParseNoError, 255, 2},
        {"0xff", 16, StrintParseNoError, 255, 4},
        {"\t\n\v\f\r 9", 10, StrintParseNoError, 9, 7},
        {"z", 36, StrintParseNoError, 35, 1},
        {"019", 0, StrintParseNoError, 1, 2},
        // A prefix is skipped whatever the base, unless its letter is a digit of that base.
        {"0b12", 16, StrintParseNoError, 0xB12, 4},
        {"0B12", 12, StrintParseNoError, 11 * 144 + 12 + 2, 4},
        {"0b12", 11, StrintParseNoError, 13, 4},
        {"0x12", 2, StrintParseNoError, 1, 3},
        {"0x12", 10, StrintParseNoError, 12, 4},
        {"0x12", 8, StrintParseNoError, 10, 4},
        {"0x1z", 36, StrintParseNoError, 33 * 36 * 36 + 36 + 35, 4},
        {"0x", 2, StrintParseAbsentError, 0, 0},
        {"0b101", 16, StrintParseNoError, 0xB101, 5},
        {"0b101", 2, StrintParseNoError, 5, 5},
        {"010", 10, StrintParseNoError, 10, 3},
        {"077", 8, StrintParseNoError, 63, 3},
    };
    for(const auto& c : cases) {
        // An arbitrary marker: on error the caller's value must stay as it was. The end pointer is
        // checked only after success.
        uint32_t value = 0xDEADBEEF;
        char* end = nullptr;
        StrintParseError error = strint_to_uint32(c.text, &end, &value, c.base);
        EXPECT_EQ(error, c.error) << "'" << c.text << "' base " << int(c.base);
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << "'" << c.text << "' base " << int(c.base);
            EXPECT_EQ(size_t(end - c.text), c.end) << "'" << c.text << "' base " << int(c.base);
        } else {
            EXPECT_EQ(value, 0xDEADBEEFu) << "'" << c.text << "': written on error";
        }
    }
    uint32_t v = 0;
    // The end pointer is optional.
    EXPECT_EQ(strint_to_uint32("123", nullptr, &v, 10), StrintParseNoError);
    EXPECT_EQ(v, 123u);
}

TEST(ToolboxBitQueue, ReadsMostSignificantFirst) {
    const uint8_t data[] = {0xAB, 0xCD};
    BitQ q;
    bit_queue_init(&q, data, 16);
    EXPECT_EQ(q.size_bytes, 2u);
    EXPECT_EQ(bit_queue_read(&q, 12), 0xABCu);
    EXPECT_FALSE(bit_queue_end(&q));
    // Only 4 of the 8 bits asked for are left. They come back as 0xD in the low bits, not shifted
    // up to 0xD0.
    EXPECT_EQ(bit_queue_read(&q, 8), 0xDu);
    EXPECT_TRUE(bit_queue_end(&q));
    // Reading an empty queue gives 0, so a caller has to ask bit_queue_end to tell that from real
    // zero bits.
    EXPECT_EQ(bit_queue_read(&q, 8), 0u);

    const uint8_t more[] = {0x80, 0x01, 0xFF, 0x00, 0x12};
    bit_queue_init(&q, more, 40);
    EXPECT_EQ(bit_queue_read(&q, 1), 1u);
    // These 22 bits are the last 7 of 0x80, all 8 of 0x01 and the first 7 of 0xFF: a one followed
    // by seven ones, which is 0xFF.
    EXPECT_EQ(bit_queue_read(&q, 22), 0xFFu);
    // The last bit of 0xFF, then 0x00 and 0x12, make 1 00000000 00010010 = 0x10012. With 1 + 22 +
    // 17 = 40 bits read, the queue is at its end.
    EXPECT_EQ(bit_queue_read(&q, 17), 0x10012u);
    EXPECT_TRUE(bit_queue_end(&q));
}

TEST(ToolboxBitQueue, StopsAtSizeInsideAByte) {
    const uint8_t data[] = {0xFF};
    BitQ q;
    bit_queue_init(&q, data, 5);
    // 5 bits round up to one byte, but the three low bits of that byte are never handed out: the
    // read gives the top five, 11111 = 0x1F.
    EXPECT_EQ(q.size_bytes, 1u);
    EXPECT_EQ(bit_queue_read(&q, 8), 0x1Fu);
    EXPECT_TRUE(bit_queue_end(&q));
}

TEST(ToolboxRle, Decompress) {
    // A header byte with the top bit clear repeats the next block that many times; with it set,
    // the low 7 bits count blocks to copy as they are. So 03 41 gives AAA and 82 42 43 gives BC.
    // With blocks of 2, 02 a b gives abab. A destination of exactly 5 bytes is enough for AAABC, 4
    // is a failure, and a count of 0 produces nothing and so fits even into no room.
    struct Case {
        std::vector<uint8_t> src;
        size_t blk_size;
        size_t dest_len;
        bool ok;
        std::string out;
    } cases[] = {
        {{0x03, 0x41, 0x82, 0x42, 0x43}, 1, 16, true, "AAABC"},
        {{0x03, 0x41, 0x82, 0x42, 0x43}, 1, 5, true, "AAABC"},
        {{0x03, 0x41, 0x82, 0x42, 0x43}, 1, 4, false, ""},
        {{}, 1, 4, true, ""},
        {{0x02, 'a', 'b', 0x81, 'c', 'd'}, 2, 16, true, "ababcd"},
        {{0x00, 'x'}, 1, 0, true, ""},
        // Packets running past the end of the source.
        {{0x85, 'a', 'b'}, 1, 16, false, ""},
        {{0x03}, 1, 16, false, ""},
        {{0x02, 'a'}, 2, 16, false, ""},
        {{0x81, 'a', 'b', 0x81, 'c'}, 2, 16, false, ""},
    };
    for(size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        // The 8 spare bytes keep the marker check below inside the vector, even when dest_len is
        // 0.
        std::vector<uint8_t> dest(c.dest_len + 8, 0xEE);
        size_t len = 12345;
        bool ok = rle_decompress(c.src.data(), c.src.size(), dest.data(), c.dest_len, c.blk_size, &len);
        EXPECT_EQ(ok, c.ok) << "case " << i;
        if(ok) {
            EXPECT_EQ(std::string(dest.begin(), dest.begin() + long(len)), c.out) << "case " << i;
        }
        // Checked for failed cases too: running out of room must be noticed before the write.
        EXPECT_EQ(dest[c.dest_len], 0xEE) << "case " << i << ": wrote past dest_len";
    }
}

TEST(ToolboxDsp, LowPassAndKernelNormalisation) {
    // The old value moves towards the new one by the given share: 10 + 0.25 * (0 - 10) = 7.5. A
    // share of 1 takes the new value whole.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.25f), 7.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 20.0f, 1.0f), 20.0f);
    float k3[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(dsp_2d_kernel_is_normalized(3, k3));
    // The weights now add up to 1.01, which is already too far from 1.
    k3[0] = 0.01f;
    EXPECT_FALSE(dsp_2d_kernel_is_normalized(3, k3));
}

TEST(ToolboxDsp, SubpixelTranslateWeights) {
    struct Case {
        float x, y;
    } cases[] = {{-0.25f, -0.5f}, {0.0f, 0.0f}, {-0.75f, 0.0f}, {0.0f, -0.1f}};
    for(const auto& c : cases) {
        float k[9];
        // Filled with 9 so that a weight the function forgets to write spoils the sums below.
        std::fill(std::begin(k), std::end(k), 9.0f);
        dsp_2d_kernel_subpixel_translate(3, k, c.x, c.y);
        float ax = std::fabs(c.x), ay = std::fabs(c.y);
        // The shift is spread over the centre, its right and lower neighbours and the pixel
        // diagonally between them, by overlap. For (-0.25, -0.5) that is 0.375, 0.125, 0.375 and
        // 0.125, which add up to 1, so brightness is kept.
        EXPECT_NEAR(k[4], (1 - ax) * (1 - ay), 1e-6) << c.x << "," << c.y;
        EXPECT_NEAR(k[5], ax * (1 - ay), 1e-6);
        EXPECT_NEAR(k[7], (1 - ax) * ay, 1e-6);
        EXPECT_NEAR(k[8], ax * ay, 1e-6);
        EXPECT_EQ(k[0] + k[1] + k[2] + k[3] + k[6], 0.0f);
        EXPECT_TRUE(dsp_2d_kernel_is_normalized(3, k));
    }
}

TEST(ToolboxDspDeathTest, KernelShapeAndRange) {
    float k[9];
    // A kernel with a side of 2 has no centre cell.
    EXPECT_DEATH(dsp_2d_kernel_subpixel_translate(2, k, 0, 0), "velk_check failed");
    EXPECT_DEATH(dsp_2d_kernel_subpixel_translate(3, nullptr, 0, 0), "velk_check failed");
    EXPECT_DEATH(dsp_2d_kernel_subpixel_translate(3, k, -2.5f, 0), "velk_check failed");
    // Allowed by the range check, but the offset would land outside a 3 x 3 kernel.
    EXPECT_DEATH(dsp_2d_kernel_subpixel_translate(3, k, -1.5f, 0), "velk_check failed");
}

TEST(ToolboxDsp, KernelApplyShiftsAndKeepsBorders) {
    // A 4 x 3 destination over a source view with a one-pixel margin on every side.
    const size_t sw = 6, sh = 5;
    std::vector<uint32_t> src(sw * sh);
    // The factor is at most 7, so the largest byte is 4 * 7 = 28 and no byte carries into the
    // next.
    for(size_t i = 0; i < src.size(); i++) src[i] = 0x01020304u * uint32_t(i % 7 + 1);
    // The view starts at the second pixel of the second row and shows 4 of the 6 pixels in each of
    // 3 rows. The kernel can therefore reach one pixel past the view and still read real memory.
    DspImageBuffer s{reinterpret_cast<uint8_t*>(&src[sw + 1]), 4, sw, 3, 4};
    std::vector<uint32_t> dst(5 * 3, 0xFFFFFFFFu);
    // Rows are 5 pixels apart but only 4 are drawn, which leaves one marker pixel at the end of
    // each row.
    DspImageBuffer d{reinterpret_cast<uint8_t*>(dst.data()), 4, 5, 3, 4};

    // Identity kernel: each byte comes out scaled by 256 / 256.
    float identity[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    dsp_2d_kernel_apply(3, identity, s, d, 0, 0);
    for(size_t y = 0; y < 3; y++)
        for(size_t x = 0; x < 4; x++) EXPECT_EQ(dst[y * 5 + x], src[(y + 1) * sw + x + 1]) << x << "," << y;
    EXPECT_EQ(dst[4], 0xFFFFFFFFu) << "pixels beyond the width are not touched";

    // Right neighbour kernel with an offset: dst(x) = src(x + 2), out of range pixels are 0.
    float right[9] = {0, 0, 0, 0, 0, 1, 0, 0, 0};
    dsp_2d_kernel_apply(3, right, s, d, 1, 0);
    for(size_t y = 0; y < 3; y++) {
        for(size_t x = 0; x < 4; x++) {
            // The range check applies to the kernel's centre, x + 1, not to the pixel its weight
            // points at. For x = 2 the centre is 3, still inside, and the value comes from the
            // margin at x + 2 = 4. For x = 3 the centre is 4, outside the width, so the result is
            // 0. The index adds 3 because the view itself starts one pixel in.
            uint32_t expected = x + 1 < 4 ? src[(y + 1) * sw + x + 3] : 0;
            EXPECT_EQ(dst[y * 5 + x], expected) << x << "," << y;
        }
    }
}

TEST(ToolboxDsp, KernelIterationPerChannel) {
    const uint32_t px[4] = {0x10203040u, 0x01010101u, 0x80808080u, 0x00000000u};
    // Half of pixel 0 plus a quarter of pixel 2, per byte, in 8.8 fixed point.
    const int32_t kernel[4] = {128, 0, 64, 0};
    // For the top byte, (0x10 * 128 + 0x80 * 64) / 256 = 40 = 0x28; the other bytes give 0x30,
    // 0x38 and 0x40 the same way. Pixel 1 has weight 0 and must leave no trace.
    uint32_t out = dsp_2d_kernel_iteration(px, 2, 2, kernel);
    EXPECT_EQ(out, 0x28303840u);
}
