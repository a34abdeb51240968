/*
 * Provides a one-step low pass and the building and applying of small convolution kernels. A
 * caller fills a square float kernel, for instance with the subpixel function, and can test its
 * sum before use. Applying it converts the entries to 8.8 fixed point once, then computes each
 * destination pixel from a source window. Nothing is kept between calls, so the low pass's caller
 * carries the previous output.
 */
#include <lib/toolbox/dsp.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <string.h>

float dsp_low_pass(float input, float prev_output, float alpha) {
    // A larger alpha smooths more: with alpha 0.75, previous output 8 and input 4 the result is 7.
    return alpha * prev_output + (1.0f - alpha) * input;
}

static float dsp_absf(float v) {
    return v < 0.0f ? -v : v;
}

static int dsp_floorf(float v) {
    int i = (int)v;
    // The cast truncates towards zero, so -0.25 becomes 0 and needs the step down to -1.
    return ((float)i > v) ? i - 1 : i;
}

bool dsp_2d_kernel_is_normalized(size_t kernel_sz, float* kernel) {
    velk_check(kernel);
    float sum = 0.0f;
    for(size_t i = 0; i < kernel_sz * kernel_sz; i++) sum += kernel[i];
    return dsp_absf(sum - 1.0f) < 0.001f;
}

void dsp_2d_kernel_subpixel_translate(size_t kernel_sz, float* kernel, float x, float y) {
    velk_check(kernel_sz >= 3 && (kernel_sz % 2) == 1);
    velk_check(kernel);
    const float max_shift = (float)(kernel_sz - 1) + 0.001f;
    velk_check(dsp_absf(x) < max_shift && dsp_absf(y) < max_shift);

    const int c = (int)(kernel_sz / 2);
    const int dx = dsp_absf(x) > 0.001f ? -dsp_floorf(x) : 1;
    const int dy = dsp_absf(y) > 0.001f ? -dsp_floorf(y) : 1;
    const int n = (int)kernel_sz;
    // Offsets beyond the kernel would write outside it.
    velk_check(c + dx >= 0 && c + dx < n && c + dy >= 0 && c + dy < n);
#define K(row, col) kernel[(row) * n + (col)]
    memset(kernel, 0, sizeof(float) * kernel_sz * kernel_sz);
    const float ax = dsp_absf(x);
    const float ay = dsp_absf(y);
    K(c, c) = 1.0f;
    K(c, c + dx) = ax;
    K(c, c) *= (1.0f - ax);
    // The neighbouring row takes its share before the centre row is scaled by 1 - ay. For x =
    // -0.25 and y = -0.5 the centre row ends as 0.375, 0.125 and the next row the same, which sums
    // to 1.
    K(c + dy, c) = ay * K(c, c);
    K(c + dy, c + dx) = ay * K(c, c + dx);
    K(c, c) *= (1.0f - ay);
    K(c, c + dx) *= (1.0f - ay);
#undef K
}

uint32_t dsp_2d_kernel_iteration(
    const uint32_t* source,
    size_t stride,
    size_t kernel_sz,
    const int32_t* kernel) {
    int32_t sum[4] = {0, 0, 0, 0};
    for(size_t row = 0; row < kernel_sz; row++) {
        const uint32_t* line = source + row * stride;
        for(size_t col = 0; col < kernel_sz; col++) {
            const int32_t k = (int16_t)kernel[row * kernel_sz + col];
            const uint32_t pixel = line[col];
            for(int ch = 0; ch < 4; ch++) {
                sum[ch] += k * (int32_t)((pixel >> (8 * ch)) & 0xFF);
            }
        }
    }
    uint32_t out = 0;
    for(int ch = 0; ch < 4; ch++) {
        // Drops the 8 fraction bits without clamping, so each sum must lie in 0..65535. Taps of
        // 128 on 200 and 100 give 38400, hence 150.
        out |= (uint32_t)((sum[ch] >> 8) & 0xFF) << (8 * ch);
    }
    return out;
}

void dsp_2d_kernel_apply(
    size_t kernel_sz,
    const float* kernel,
    DspImageBuffer src,
    DspImageBuffer dst,
    int offs_x,
    int offs_y) {
    velk_check(kernel_sz != 0 && (kernel_sz % 2) == 1);
    velk_check(kernel);
    velk_check(src.width >= dst.width && src.height >= dst.height);
    velk_check(src.channels == 4 && dst.channels == 4);

    const size_t taps = kernel_sz * kernel_sz;
    int32_t* fixed = (int32_t*)velk_malloc(taps * sizeof(int32_t));
    for(size_t i = 0; i < taps; i++) fixed[i] = (int32_t)(kernel[i] * 256.0f);

    for(size_t y = 0; y < dst.height; y++) {
        memset(dst.first_pixel + y * dst.stride * 4, 0, dst.width * 4);
    }

    const long half = (long)(kernel_sz / 2);
    for(size_t y = 0; y < dst.height; y++) {
        const long sy = (long)y + offs_y;
        // Only the window's centre is tested; destination pixels whose centre lies outside the
        // source keep the zero written above.
        if(sy < 0 || sy >= (long)src.height) continue;
        uint32_t* out_row = (uint32_t*)(void*)(dst.first_pixel + y * dst.stride * 4);
        for(size_t x = 0; x < dst.width; x++) {
            const long sx = (long)x + offs_x;
            if(sx < 0 || sx >= (long)src.width) continue;
            const uint32_t* window = (const uint32_t*)(const void*)src.first_pixel +
                                     (sy - half) * (long)src.stride + (sx - half);
            out_row[x] = dsp_2d_kernel_iteration(window, src.stride, kernel_sz, fixed);
        }
    }
    velk_free(fixed);
}
