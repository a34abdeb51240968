// Image decoder "BIN": ".image" files (the engine's 12-byte image header and body) read whole
// through the engine's file system, and built-in image descriptors whose format needs expanding.
#pragma once

#include <lib/lv_engine/draw/lv_image_decoder.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the decoder with the engine (after lv_init); it is tried before the built-in one.
lv_image_decoder_t* lv_bin_decoder_init(void);
void lv_bin_decoder_deinit(lv_image_decoder_t* decoder);

#ifdef __cplusplus
}
#endif
