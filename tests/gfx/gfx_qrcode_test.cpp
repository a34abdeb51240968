// The engine's QR-code object: modules drawn as whole pixels, centred on the light colour, as the
// encoder lays them out; a size too small for the symbol and a text no symbol holds draw nothing.
#include "tests/gfx/gfx_test_support.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <string>

namespace {

class GfxQrCode : public ::testing::Test {
public:
    GfxTestDisplay front, back;
    void SetUp() override { gfx_test_start(&front, &back); }
    void TearDown() override { gfx_test_stop(); }
    lv_obj_t* scr() { return lv_display_get_screen_active(back.disp); }
    uint8_t px(int x, int y) const { return back.frame.at((size_t)y * 160 + (size_t)x); }
};

// Every pixel of the object's square against the encoder's own symbol for the same text.
void expect_symbol(const GfxQrCode& t, uint8_t (GfxQrCode::*px)(int, int) const, const std::string& text, int size) {
    QRcode* code = QRcode_encodeData((int)text.size(), (const unsigned char*)text.data(), 0, QR_ECLEVEL_L);
    ASSERT_NE(code, nullptr);
    int scale = size / code->width;
    int margin = (size - scale * code->width) / 2;
    int wrong = 0;
    for(int y = 0; y < size; y++) {
        for(int x = 0; x < size; x++) {
            int mx = (x - margin) / scale, my = (y - margin) / scale;
            bool inside = x >= margin && y >= margin && mx < code->width && my < code->width;
            bool dark = inside && (code->data[my * code->width + mx] & 1);
            wrong += (t.*px)(x, y) != (dark ? 0x00 : 0xFF);
        }
    }
    EXPECT_EQ(wrong, 0) << text << " at " << size;
    QRcode_free(code);
}

} // namespace

TEST_F(GfxQrCode, ModulesAreWholePixelsCentredInTheSize) {
    lv_obj_t* qr = lv_qrcode_create(scr());
    const std::string texts[] = {"A", "https://morvane.example/setup?device=22", std::string("a\0b", 3)};
    for(const std::string& text : texts) {
        for(int size : {29, 44, 75}) {
            lv_qrcode_set_size(qr, size);
            ASSERT_EQ(lv_qrcode_update(qr, text.data(), (uint32_t)text.size()), LV_RESULT_OK);
            gfx_test_run(40);
            EXPECT_EQ(lv_obj_get_width(qr), size);
            expect_symbol(*this, &GfxQrCode::px, text, size);
            // Nothing beyond the square.
            EXPECT_EQ(px(size, 0), 0);
            EXPECT_EQ(px(0, size), 0);
        }
    }
    lv_obj_delete(qr);
}

TEST_F(GfxQrCode, TooSmallOrTooLongDrawsNothing) {
    lv_obj_t* qr = lv_qrcode_create(scr());
    lv_qrcode_set_size(qr, 20);
    ASSERT_EQ(lv_qrcode_update(qr, "A", 1), LV_RESULT_OK);
    EXPECT_EQ(lv_qrcode_get_module_count(qr), 21);
    EXPECT_EQ(lv_qrcode_get_scale(qr), 0);
    std::string big(2954, '7'); // one byte more than the largest symbol holds at this level
    for(int step = 0; step < 2; step++) {
        gfx_test_run(40);
        int lit = 0;
        for(int y = 0; y < 80; y++)
            for(int x = 0; x < 160; x++) lit += px(x, y) != 0;
        EXPECT_EQ(lit, 0) << step;
        lv_qrcode_set_size(qr, 150);
        EXPECT_EQ(lv_qrcode_update(qr, big.data(), (uint32_t)big.size()), LV_RESULT_INVALID);
        EXPECT_EQ(lv_qrcode_get_module_count(qr), 0);
    }
    EXPECT_EQ(lv_qrcode_update(qr, big.data(), 2953), LV_RESULT_OK);
    EXPECT_EQ(lv_qrcode_get_module_count(qr), 177);
    lv_obj_delete(qr);
}
