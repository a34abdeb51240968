/*
 * Runs the engine without hardware: each display renders straight into the `frame` of its
 * GfxTestDisplay, and the flush callback only records that it was called. A test starts the
 * engine, builds objects, moves time forward, and then reads the frame or hands it to the golden
 * comparison before stopping. The GfxTestDisplay objects have to stay in place until the stop,
 * since the engine holds pointers to them and to their frames.
 */
#include "tests/gfx/gfx_test_support.h"

#include "tools/morvane-asset/asset_fs.h"
#include "tools/morvane-asset/asset_png.h"

#include <cstdlib>

namespace {
// The pixel pointer is ignored because direct mode has already put the pixels into the frame.
// Reporting ready at once matters: the engine would otherwise wait for this flush.
void gfx_test_flush(lv_display_t* disp, const lv_area_t* area, uint8_t*) {
    auto* d = static_cast<GfxTestDisplay*>(lv_display_get_user_data(disp));
    d->flushes++;
    d->last_area = *area;
    lv_display_flush_ready(disp);
}
} // namespace

std::string gfx_test_source_dir() {
    const char* s = std::getenv("MORVANE_SOURCE_DIR");
    return s ? s : ".";
}

void gfx_test_display_create(GfxTestDisplay* d, int32_t w, int32_t h, lv_color_format_t cf) {
    // The buffer holds one whole screen, 72 × 16 × 3 = 3456 or 160 × 80 = 12800 bytes. Pixels the
    // engine has not drawn keep 0x5A.
    d->frame.assign((size_t)w * h * (lv_color_format_get_bpp(cf) / 8), 0x5A);
    d->disp = lv_display_create(w, h);
    lv_display_set_user_data(d->disp, d);
    lv_display_set_color_format(d->disp, cf);
    lv_display_set_buffers(d->disp, d->frame.data(), nullptr, (uint32_t)d->frame.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(d->disp, gfx_test_flush);
}

// Either pointer may be null to leave that display out.
void gfx_test_start(GfxTestDisplay* front, GfxTestDisplay* back) {
    lv_init();
    asset_fs_register();
    if(front) gfx_test_display_create(front, 72, 16, LV_COLOR_FORMAT_RGB888);
    if(back) gfx_test_display_create(back, 160, 80, LV_COLOR_FORMAT_L8);
    if(front) lv_display_set_default(front->disp);
}

void gfx_test_stop() { lv_deinit(); }

void gfx_test_run(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        lv_tick_inc(1);
        lv_timer_handler();
    }
}

std::string gfx_test_golden(const GfxTestDisplay& d, const std::string& name) {
    int32_t w = lv_display_get_horizontal_resolution(d.disp);
    int32_t h = lv_display_get_vertical_resolution(d.disp);
    bool grey = lv_display_get_color_format(d.disp) == LV_COLOR_FORMAT_L8;
    AssetImage img;
    img.width = (uint32_t)w;
    img.height = (uint32_t)h;
    img.channels = grey ? 1 : 3;
    img.pixels.resize((size_t)w * h * img.channels);
    for(size_t i = 0; i < (size_t)w * h; i++) {
        if(grey)
            img.pixels[i] = d.frame[i];
        else {
            // The engine stores RGB888 as blue, green, red, while the picture wants red first.
            img.pixels[3 * i] = d.frame[3 * i + 2];
            img.pixels[3 * i + 1] = d.frame[3 * i + 1];
            img.pixels[3 * i + 2] = d.frame[3 * i];
        }
    }
    std::string path = gfx_test_source_dir() + "/tests/gfx/golden/" + name + ".png";
    // In update mode nothing is compared; an empty result means the file was written.
    if(std::getenv("MORVANE_UPDATE_GOLDEN")) return asset_png_write(path, img) ? "" : "cannot write " + path;
    AssetImage gold;
    if(!asset_png_read(path, &gold)) return "missing golden file " + path;
    // The loop below indexes both pictures with the same width and height, so these have to match
    // first.
    if(gold.width != img.width || gold.height != img.height) return "size differs from " + path;
    for(uint32_t y = 0; y < img.height; y++) {
        for(uint32_t x = 0; x < img.width; x++) {
            const uint8_t* g = &gold.pixels[((size_t)y * img.width + x) * 4];
            const uint8_t* p = &img.pixels[((size_t)y * img.width + x) * img.channels];
            // The golden picture is read with four bytes per pixel. A grey pixel must match in all
            // three colours; alpha is not compared.
            bool same = grey ? (g[0] == p[0] && g[1] == p[0] && g[2] == p[0])
                             : (g[0] == p[0] && g[1] == p[1] && g[2] == p[2]);
            if(!same)
                return name + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs from the golden file";
        }
    }
    return "";
}
