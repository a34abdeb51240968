// The ".image" decoder: every colour format through the asset tool and back, and the decoder's
// handling of the header rules, legacy files, compression and damaged files.
#include "imgfiles_support.h"
#include <tests/support/test_host.h>

#include <lib/lvgl_addons/lv_bin_decoder.h>
#include <tools/host_core/host_core.h>
#include <tools/morvane-asset/asset_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Gives each test a fresh LVGL with the memory drive and this decoder registered. The files, the
// log text and the open count live outside LVGL and outlast lv_deinit, so SetUp empties the first
// two and no test sees another's leftovers.
class ImageDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        lv_init();
        imgfiles_memfs_register();
        decoder = lv_bin_decoder_init();
        imgfiles_memfs_files().clear();
        imgfiles_lv_log_take();
    }
    // The decoder is removed while LVGL is still up, as lv_deinit takes down what it is registered
    // with. The last check fails a test that left a file of the memory drive open.
    void TearDown() override {
        lv_bin_decoder_deinit(decoder);
        lv_deinit();
        EXPECT_EQ(imgfiles_memfs_open_count(), 0);
    }
    // Opens a file of the memory drive; the caller closes a successful open.
    bool open(const std::string& path, const std::vector<uint8_t>& bytes, lv_image_decoder_dsc_t* dsc,
              bool indexed = false) {
        // Replaces whatever an earlier open stored here, so one name can serve several contents.
        // The path has no drive letter and therefore goes to the default drive, which is the
        // memory drive.
        imgfiles_memfs_files()[path] = bytes;
        lv_image_decoder_args_t args{};
        args.use_indexed = indexed;
        return lv_image_decoder_open(dsc, path.c_str(), &args) == LV_RESULT_OK;
    }
    lv_image_decoder_t* decoder = nullptr;
};

// Builds the 12-byte file header: magic, format, then flags, width, height and stride as
// little-endian 16-bit values, and two zero bytes. A height of 300 (0x012C) is stored as 2C 01.
// Nothing is checked, so a test can describe an image that its bytes do not hold.
std::vector<uint8_t> header(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, uint16_t flags = 0) {
    return {0x19, cf, (uint8_t)flags, (uint8_t)(flags >> 8), (uint8_t)w, (uint8_t)(w >> 8),
            (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)stride, (uint8_t)(stride >> 8), 0, 0};
}

void append(std::vector<uint8_t>* v, const std::vector<uint8_t>& more) { v->insert(v->end(), more.begin(), more.end()); }

// 9 x 9, 1-bit indexed, stride 2: palette entry 0 transparent, entry 1 opaque magenta; a frame.
std::vector<uint8_t> i1_frame_9x9() {
    std::vector<uint8_t> f = header(LV_COLOR_FORMAT_I1, 9, 9, 2);
    append(&f, {0, 0, 0, 0, 0xFF, 0, 0xFF, 0xFF});
    for(int y = 0; y < 9; y++) {
        // The leftmost pixel is the top bit, and the ninth falls in the top bit of the second
        // byte: FF 80 sets the whole row, 80 80 only pixels 0 and 8.
        if(y == 0 || y == 8) append(&f, {0xFF, 0x80});
        else append(&f, {0x80, 0x80});
    }
    return f;
}

TEST_F(ImageDecoder, IndexedOneBitFileIsPaletteLookedUp) {
    std::vector<uint8_t> f = i1_frame_9x9();
    ASSERT_EQ(f.size(), 38u);
    lv_image_decoder_dsc_t dsc;
    ASSERT_TRUE(open("/ext/a/frame.image", f, &dsc));
    ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
    ASSERT_EQ(dsc.decoded->header.w, 9u);
    for(int y = 0; y < 9; y++) {
        for(int x = 0; x < 9; x++) {
            lv_color32_t c = lv_image_get_px(&dsc.decoded->header, dsc.decoded->data, x, y, lv_color_black());
            bool set = y == 0 || y == 8 || x == 0 || x == 8;
            EXPECT_EQ(c.alpha, set ? 0xFF : 0) << x << "," << y;
            if(set) {
                EXPECT_TRUE(c.red == 0xFF && c.green == 0 && c.blue == 0xFF);
            }
        }
    }
    lv_image_decoder_close(&dsc);
    // Asked for indexed output, the palette and indices are kept as stored.
    ASSERT_TRUE(open("/ext/a/frame.image", f, &dsc, true));
    EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_I1);
    // Skips the 12 header bytes; the 26 compared are 8 of palette and 18 of indices.
    EXPECT_EQ(0, memcmp(dsc.decoded->data, f.data() + 12, 26));
    lv_image_decoder_close(&dsc);
}

TEST_F(ImageDecoder, OnlyTheImageExtensionIsDecoded) {
    std::vector<uint8_t> f = i1_frame_9x9();
    lv_image_decoder_dsc_t dsc;
    EXPECT_FALSE(open("/ext/frame.bin", f, &dsc));
    // A file with another extension is turned down without a message, unlike a damaged one. The
    // same bytes open below under ".image", so the name alone makes the difference.
    EXPECT_EQ(imgfiles_lv_log_take(), "");
    ASSERT_TRUE(open("/ext/frame.image", f, &dsc));
    lv_image_decoder_close(&dsc);
}

TEST_F(ImageDecoder, LegacyHeaderTakesTheFirstByteAsFormat) {
    std::vector<uint8_t> f = header(0, 2, 1, 1);
    // Without 0x19 in front, the first byte is itself the format. The usual format byte stays 0,
    // so a decoder reading that one would not find I4.
    f[0] = LV_COLOR_FORMAT_I4;
    std::vector<uint8_t> palette(64, 0);
    // Entries are four bytes in the order blue, green, red, alpha, so entry 5 starts at byte 20
    // and its red is byte 22.
    palette[4 * 5 + 2] = 0xC0; // entry 5: red
    palette[4 * 5 + 3] = 0xFF;
    append(&f, palette);
    f.push_back(0x50); // pixel 0 = entry 5, pixel 1 = entry 0
    lv_image_decoder_dsc_t dsc;
    ASSERT_TRUE(open("/ext/legacy.image", f, &dsc));
    EXPECT_NE(imgfiles_lv_log_take().find("Legacy bin image detected: /ext/legacy.image"), std::string::npos);
    lv_color32_t c = lv_image_get_px(&dsc.decoded->header, dsc.decoded->data, 0, 0, lv_color_black());
    EXPECT_EQ(c.red, 0xC0);
    EXPECT_EQ(c.alpha, 0xFF);
    lv_image_decoder_close(&dsc);
}

// Alpha is scaled so that the largest value becomes 255: 1 bit by 255, 2 bits by 85, 4 bits by 17.
// 0x1B is 00 01 10 11 and gives 0, 85, 170, 255. The number of expected alphas is also the image
// width, so those pixels must fit in the single data byte.
TEST_F(ImageDecoder, AlphaOnlyValuesWidenTheirBitPattern) {
    struct Case {
        lv_color_format_t cf;
        uint8_t byte;
        std::vector<uint8_t> alphas;
    };
    const Case cases[] = {
        {LV_COLOR_FORMAT_A1, 0xA0, {255, 0, 255, 0}},
        {LV_COLOR_FORMAT_A2, 0x1B, {0, 85, 170, 255}},
        {LV_COLOR_FORMAT_A4, 0xA0, {0xAA, 0}},
        {LV_COLOR_FORMAT_A8, 0x7F, {0x7F}},
    };
    for(const Case& c : cases) {
        std::vector<uint8_t> f = header(c.cf, (uint16_t)c.alphas.size(), 1, 1);
        f.push_back(c.byte);
        lv_image_decoder_dsc_t dsc;
        ASSERT_TRUE(open("/ext/a.image", f, &dsc)) << c.cf;
        ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_A8);
        for(size_t i = 0; i < c.alphas.size(); i++) EXPECT_EQ(dsc.decoded->data[i], c.alphas[i]) << c.cf << " " << i;
        lv_image_decoder_close(&dsc);
    }
}

TEST_F(ImageDecoder, CompressedImagesNeverOpen) {
    for(uint32_t method : {1u, 2u, 7u}) {
        std::vector<uint8_t> f = header(LV_COLOR_FORMAT_ARGB8888, 1, 1, 4, LV_IMAGE_FLAGS_COMPRESSED);
        // Three little-endian 32-bit values follow the header: method, compressed size 3 and
        // decompressed size 4, one ARGB8888 pixel. The payload really is 3 bytes, so the size
        // check passes and the method is what fails.
        append(&f, {(uint8_t)method, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3});
        lv_image_decoder_dsc_t dsc;
        EXPECT_FALSE(open("/ext/c.image", f, &dsc));
        std::string log = imgfiles_lv_log_take();
        const char* what = method == 1 ? "RLE decompress is not enabled" :
                           method == 2 ? "LZ4 decompress is not enabled" : "Unknown compression method: 7";
        EXPECT_NE(log.find(what), std::string::npos) << log;
        EXPECT_NE(log.find("Decompress failed"), std::string::npos);
    }
    // A size that disagrees with the file is reported before any decompression.
    std::vector<uint8_t> f = header(LV_COLOR_FORMAT_ARGB8888, 1, 1, 4, LV_IMAGE_FLAGS_COMPRESSED);
    append(&f, {1, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3});
    lv_image_decoder_dsc_t dsc;
    EXPECT_FALSE(open("/ext/c.image", f, &dsc));
    EXPECT_NE(imgfiles_lv_log_take().find("Compressed size mismatch: 3 != 9"), std::string::npos);
}

TEST_F(ImageDecoder, DamagedFilesFailWithTheirWarning) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    std::vector<uint8_t> short_palette = header(LV_COLOR_FORMAT_I4, 4, 4, 2);
    // I4 needs 16 palette entries of 4 bytes, 64 in all; 40 are left after the header.
    short_palette.resize(12 + 40);
    std::vector<uint8_t> short_rgb = header(LV_COLOR_FORMAT_RGB888, 4, 4, 12);
    short_rgb.resize(12 + 47);
    std::vector<uint8_t> short_indices = header(LV_COLOR_FORMAT_I8, 4, 4, 4);
    // The 1024-byte palette of 256 entries is whole, so reading gets as far as the indices, where
    // 15 of 16 bytes are present.
    short_indices.resize(12 + 1024 + 15);
    // A stride below the width would make every row read past its bytes.
    std::vector<uint8_t> narrow = header(LV_COLOR_FORMAT_ARGB8888, 4, 2, 8);
    // Both rows of the stated 8 bytes are present, so the file is not short: it must fail because
    // 4 pixels of 4 bytes need a stride of 16.
    narrow.resize(12 + 16);
    // A huge image claimed by a tiny file is refused before anything is allocated for it.
    std::vector<uint8_t> huge = header(LV_COLOR_FORMAT_RGB888, 21845, 0xFFFF, 0xFFFF);
    // 21845 pixels of 3 bytes make 65535, exactly the stride, so the stride check does not refuse
    // it first. The claimed 65535 x 65535 = 4294836225 bytes just fit in 32 bits, while 28 are
    // present.
    huge.resize(40);
    std::vector<uint8_t> unknown = header(0, 1, 1, 1);
    unknown[0] = 0x19;
    std::vector<uint8_t> bad_cf = header(0x30, 1, 1, 1);
    bad_cf.push_back(0);
    const Case cases[] = {
        {"header", {0x19, 0x10, 0, 0, 1}, "Read file header failed: 0 with len: 5, expected: 12"},
        {"palette", short_palette, "Read palette failed: 0, with len: 40, expected: 64"},
        {"indices", short_indices, "Read indexed image failed"},
        {"rgb", short_rgb, "Read rgb file failed: 0, with len: 47, expected: 48"},
        {"stride", narrow, "Stride 8 is too small for 4 pixels of color format 16"},
        {"huge", huge, "Read rgb file failed"},
        {"unknown", unknown, "Image color format is unknown"},
        {"format", bad_cf, "Error color format: 48"},
    };
    for(const Case& c : cases) {
        lv_image_decoder_dsc_t dsc;
        EXPECT_FALSE(open(std::string("/ext/") + c.name + ".image", c.bytes, &dsc)) << c.name;
        std::string log = imgfiles_lv_log_take();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        // After a failed open the caller has nothing to close, so the decoder must have closed the
        // file itself. Checking in the loop ties a leftover handle to its case.
        EXPECT_EQ(imgfiles_memfs_open_count(), 0) << c.name;
    }
}

TEST_F(ImageDecoder, BuiltInImages) {
    // A 1-bit indexed descriptor is expanded; an ARGB8888 one is drawn from its own memory.
    static const uint8_t i1[] = {0, 0, 0, 0, 0x10, 0x20, 0x30, 0xFF, 0x40};
    lv_image_dsc_t d{};
    d.header.magic = 0x19;
    d.header.cf = LV_COLOR_FORMAT_I1;
    d.header.w = 3;
    d.header.h = 1;
    d.header.stride = 1;
    d.data = i1;
    d.data_size = sizeof(i1);
    lv_image_decoder_dsc_t dsc;
    ASSERT_EQ(lv_image_decoder_open(&dsc, &d, nullptr), LV_RESULT_OK);
    ASSERT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
    // The index byte 0x40 is 01000000, so the three pixels take entries 0, 1 and 0, each written
    // as its four palette bytes in stored order.
    const uint8_t expect[] = {0, 0, 0, 0, 0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(dsc.decoded->data, expect, sizeof(expect)));
    lv_image_decoder_close(&dsc);

    static const uint8_t argb[] = {1, 2, 3, 4};
    d.header.cf = LV_COLOR_FORMAT_ARGB8888;
    d.header.w = 1;
    d.header.stride = 4;
    d.data = argb;
    d.data_size = 4;
    ASSERT_EQ(lv_image_decoder_open(&dsc, &d, nullptr), LV_RESULT_OK);
    // Compares addresses, not bytes: the result points into the caller's array, which must
    // therefore outlive the open image.
    EXPECT_EQ(dsc.decoded->data, argb);
    lv_image_decoder_close(&dsc);
}

// PNG -> morvane-asset image -> morvane-asset decode -> PNG, in every format.
std::string asset_tool() {
    return test_host::bin("morvane-asset");
}

// A pixel's colour number k is its index times 7 plus its row, modulo colours, and the channels
// depend on k alone, so there are at most that many colours. With width 13, 2 colours and alpha,
// pixel 0 has k = 0 and is (0, 255, 3, 255); pixel 1 has k = 7 % 2 = 1 and is (37, 244, 8, 242).
// Larger k wrap in the 8-bit casts. Both w and colours must be non-zero for a picture with pixels.
AssetImage test_picture(uint32_t w, uint32_t h, uint32_t colours, bool alpha) {
    AssetImage img;
    img.width = w;
    img.height = h;
    img.channels = 4;
    for(uint32_t i = 0; i < w * h; i++) {
        uint32_t k = (i * 7 + i / w) % colours;
        img.pixels.insert(img.pixels.end(), {(uint8_t)(k * 37), (uint8_t)(255 - k * 11), (uint8_t)(k * 5 + 3),
                                             (uint8_t)(alpha ? 255 - k * 13 : 255)});
    }
    return img;
}

TEST(ImageRoundTrip, EveryFormatThroughTheTool) {
    struct Case {
        const char* format;
        uint32_t colours;
        bool alpha;
    };
    // The colour counts stay within each palette: 2, 4, 16 and 256 entries. The rgb888 format
    // stores no alpha, so its picture must be opaque to come back unchanged.
    const Case cases[] = {{"i1", 2, true},  {"i2", 4, true},       {"i4", 16, true},
                          {"i8", 200, true}, {"a8", 256, true},    {"rgb888", 1000, false},
                          {"argb8888", 1000, true}};
    // The process id keeps test processes running at the same time out of each other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("imgfiles_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for(const Case& c : cases) {
        // Odd widths make rows end inside a byte for the packed formats.
        AssetImage in = test_picture(13, 7, c.colours, c.alpha);
        std::string png = (dir / "in.png").string(), image = (dir / (std::string(c.format) + ".image")).string();
        std::string outpng = (dir / "out.png").string();
        ASSERT_TRUE(asset_png_write(png, in));
        // Decoding runs only if encoding succeeded, so a status of 0 covers both steps.
        std::string cmd = asset_tool() + " image " + png + " " + image + " --format " + c.format +
                          " && " + asset_tool() + " decode " + image + " " + outpng;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        AssetImage out;
        ASSERT_TRUE(asset_png_read(outpng, &out));
        ASSERT_EQ(out.width, in.width);
        ASSERT_EQ(out.height, in.height);
        AssetImage expect = in;
        if(std::string(c.format) == "a8") {
            // Alpha only: the decoder gives white with the picture's alpha.
            for(size_t i = 0; i < expect.pixels.size(); i += 4) expect.pixels[i] = expect.pixels[i + 1] = expect.pixels[i + 2] = 255;
        }
        EXPECT_EQ(out.pixels, expect.pixels) << c.format;
    }
    // Too many colours for the palette is refused, leaving no output behind.
    ASSERT_TRUE(asset_png_write((dir / "in.png").string(), test_picture(5, 5, 3, false)));
    // Three colours do not fit the two palette entries of i1.
    std::string cmd = asset_tool() + " image " + (dir / "in.png").string() + " " + (dir / "x.image").string() + " --format i1 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.image"));
    std::filesystem::remove_all(dir);
}

} // namespace
