// Fuzz entry point: any bytes as a ".image" file through the decoder's info, open and close.
#include "imgfiles_support.h"

#include <lib/lvgl_addons/lv_bin_decoder.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lv_image_decoder_t* decoder = [] {
        lv_init();
        imgfiles_memfs_register();
        return lv_bin_decoder_init();
    }();
    (void)decoder;
    imgfiles_memfs_files()["/f.image"] = std::vector<uint8_t>(data, data + size);
    lv_image_header_t header;
    lv_image_decoder_get_info("/f.image", &header);
    for(bool indexed : {false, true}) {
        lv_image_decoder_args_t args{};
        args.use_indexed = indexed;
        lv_image_decoder_dsc_t dsc;
        if(lv_image_decoder_open(&dsc, "/f.image", &args) == LV_RESULT_OK) {
            // Every pixel of the result must be readable.
            const lv_draw_buf_t* b = dsc.decoded;
            uint32_t sum = 0;
            for(uint32_t y = 0; y < b->header.h; y++)
                for(uint32_t x = 0; x < b->header.w; x++)
                    sum += lv_image_get_px(&b->header, b->data, (int32_t)x, (int32_t)y, lv_color_white()).alpha;
            (void)sum;
            lv_image_decoder_close(&dsc);
        }
    }
    imgfiles_lv_log_take();
    if(imgfiles_memfs_open_count() != 0) __builtin_trap();
    return 0;
}
