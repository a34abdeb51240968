// Image decoders: a list of decoders tried in turn for a source (a descriptor, a file path
// or a symbol); the built-in one draws descriptors straight from their memory. Decoded file
// images are kept in a small cache until dropped.
#pragma once

#include <lib/lv_engine/draw/lv_image_dsc.h>
#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_IMAGE_SRC_VARIABLE,
    LV_IMAGE_SRC_FILE,
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;

typedef struct _lv_image_decoder_t lv_image_decoder_t;
typedef struct _lv_image_decoder_dsc_t lv_image_decoder_dsc_t;

typedef struct {
    bool stride_auto;
    bool premultiply;
    bool no_cache;
    bool use_indexed;
    bool flush_cache;
} lv_image_decoder_args_t;

typedef lv_result_t (*lv_image_decoder_info_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc,
                                                 lv_image_header_t* header);
typedef lv_result_t (*lv_image_decoder_open_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc);
typedef void (*lv_image_decoder_close_f_t)(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);
typedef lv_result_t (*lv_image_decoder_get_area_cb_t)(lv_image_decoder_t* decoder,
                                                      lv_image_decoder_dsc_t* dsc,
                                                      const lv_area_t* full_area,
                                                      lv_area_t* decoded_area);

struct _lv_image_decoder_t {
    lv_image_decoder_info_f_t info_cb;
    lv_image_decoder_open_f_t open_cb;
    lv_image_decoder_get_area_cb_t get_area_cb;
    lv_image_decoder_close_f_t close_cb;
    const char* name;
    void* user_data;
    lv_image_decoder_t* next;
};

struct _lv_image_decoder_dsc_t {
    lv_image_decoder_t* decoder;
    lv_image_decoder_args_t args;
    const void* src;
    lv_image_src_t src_type;
    lv_image_header_t header;
    const lv_draw_buf_t* decoded;
    const char* error_msg;
    void* user_data;
};

lv_image_src_t lv_image_src_get_type(const void* src);
// The newest decoder is tried first.
lv_image_decoder_t* lv_image_decoder_create(void);
void lv_image_decoder_delete(lv_image_decoder_t* decoder);
void lv_image_decoder_set_info_cb(lv_image_decoder_t* decoder, lv_image_decoder_info_f_t info_cb);
void lv_image_decoder_set_open_cb(lv_image_decoder_t* decoder, lv_image_decoder_open_f_t open_cb);
void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* decoder, lv_image_decoder_get_area_cb_t cb);
void lv_image_decoder_set_close_cb(lv_image_decoder_t* decoder, lv_image_decoder_close_f_t close_cb);
lv_image_decoder_t* lv_image_decoder_get_next(lv_image_decoder_t* decoder);
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args);
void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc);
// Adjustments a decoded image may need before drawing (none are needed by this renderer).
lv_draw_buf_t* lv_image_decoder_post_process(lv_image_decoder_dsc_t* dsc, lv_draw_buf_t* decoded);
// Decoded file images are cached by path; dropping forgets one path (or all for NULL).
void lv_image_cache_drop(const void* src);
// The decoded pixels of a source, through the cache; NULL when no decoder can open it.
const lv_draw_buf_t* lv_image_cache_get(const void* src);

void lv_image_decoder_core_init(void);
void lv_image_decoder_core_deinit(void);

#ifdef __cplusplus
}
#endif
