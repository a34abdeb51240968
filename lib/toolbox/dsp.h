// Small filters: a first-order low pass and 2D convolution of 32-bit-per-pixel images.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// A view of a 4-byte-per-pixel image; `stride` is the row pitch in pixels.
typedef struct {
    uint8_t* first_pixel;
    size_t width;
    size_t stride;
    size_t height;
    size_t channels;
} DspImageBuffer;

float dsp_low_pass(float input, float prev_output, float alpha);

// The kernel_sz x kernel_sz entries sum to 1 (within 0.001).
bool dsp_2d_kernel_is_normalized(size_t kernel_sz, float* kernel);

// Fills a bilinear kernel that shifts an image by (x, y) of a pixel.
void dsp_2d_kernel_subpixel_translate(size_t kernel_sz, float* kernel, float x, float y);

// Convolves src into dst; dst pixel (x, y) reads the window centred on src (x + offs_x,
// y + offs_y). The window reaches kernel_sz / 2 pixels beyond the src view: src needs that margin.
void dsp_2d_kernel_apply(
    size_t kernel_sz,
    const float* kernel,
    DspImageBuffer src,
    DspImageBuffer dst,
    int offs_x,
    int offs_y);

// One output pixel from the window starting at `source` (kernel in 8.8 fixed point).
uint32_t dsp_2d_kernel_iteration(
    const uint32_t* source,
    size_t stride,
    size_t kernel_sz,
    const int32_t* kernel);

#ifdef __cplusplus
}
#endif
