// Fuzz entry point of the binary font loader: any input either fails to load or gives a font
// whose every glyph can be measured and drawn without reading outside the data.
#include <lib/lv_engine/lvgl.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    lv_font_t* font = lv_binfont_create_from_buffer(copy.data(), (uint32_t)copy.size());
    if(!font) return 0;
    std::vector<uint8_t> a8;
    for(uint32_t c = 0; c < 0x300; c++) {
        lv_font_glyph_dsc_t g;
        if(!lv_font_get_glyph_dsc(font, &g, c, c + 1)) continue;
        a8.assign((size_t)g.box_w * g.box_h + 1, 0);
        lv_font_get_glyph_bitmap(&g, a8.data());
    }
    lv_binfont_destroy(font);
    return 0;
}
