/*
 * Software drawing of rectangles, text and images straight into a layer's pixel buffer. Object
 * styles are first gathered into descriptors; the draw functions then cut their area to the
 * layer's clip area and work row by row. Uniform stretches go through span loops with shortcuts
 * for common pixel formats, while rounded edges, unusual blend modes and image pixels go through
 * one general pixel blend. The low-level pixel functions do no bounds check, so clipping must come
 * before them. Text measuring and text drawing share the same line breaker, which keeps measured
 * sizes and drawn lines in step. Glyphs are decoded into one static buffer, so two threads must
 * not draw text at the same time.
 */
#include <lib/lv_engine/draw/lv_draw.h>

#include <lib/lv_engine/font/lv_font.h>
#include <lib/lv_engine/lv_mem.h>
#include <string.h>

// The opacities start at full cover, but the zeroed widths keep border and outline from being
// drawn until a width is set.
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
    dsc->outline_opa = LV_OPA_COVER;
}

// The text pointer is zeroed, and lv_draw_label draws nothing until the caller sets it.
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->font = LV_FONT_DEFAULT;
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}

// Fills the descriptor from the object's styles for one part. The opacity inherited through the
// parents is mixed into background, border and outline. Fields of a border or outline without
// width are left as they were, so the descriptor should have been initialised before.
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc) {
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    dsc->radius = lv_obj_get_style_radius(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
    dsc->bg_opa = lv_opa_mix(lv_obj_get_style_bg_opa(obj, part), opa);
    dsc->bg_color = lv_obj_get_style_bg_color(obj, part);
    const lv_grad_dsc_t* grad = lv_obj_get_style_bg_grad(obj, part);
    // A complete gradient descriptor in the style wins over the separate gradient properties,
    // which are read only when it is missing or has no direction.
    if(grad && grad->dir != LV_GRAD_DIR_NONE) {
        dsc->bg_grad = *grad;
    } else {
        lv_grad_dir_t dir = lv_obj_get_style_bg_grad_dir(obj, part);
        dsc->bg_grad.dir = (uint8_t)dir;
        if(dir != LV_GRAD_DIR_NONE) {
            dsc->bg_grad.stops_count = 2;
            // The first stop takes the background colour, so `bg_color` has to be filled in before
            // this point. The stops' opacities leave out the object's own, which comes in through
            // `bg_opa` when lv_draw_grad_at mixes the two.
            dsc->bg_grad.stops[0].color = dsc->bg_color;
            dsc->bg_grad.stops[0].opa = lv_obj_get_style_bg_main_opa(obj, part);
            dsc->bg_grad.stops[0].frac = (uint8_t)lv_obj_get_style_bg_main_stop(obj, part);
            dsc->bg_grad.stops[1].color = lv_obj_get_style_bg_grad_color(obj, part);
            dsc->bg_grad.stops[1].opa = lv_obj_get_style_bg_grad_opa(obj, part);
            dsc->bg_grad.stops[1].frac = (uint8_t)lv_obj_get_style_bg_grad_stop(obj, part);
        }
    }
    dsc->border_width = lv_obj_get_style_border_width(obj, part);
    if(dsc->border_width) {
        dsc->border_color = lv_obj_get_style_border_color(obj, part);
        dsc->border_opa = lv_opa_mix(lv_obj_get_style_border_opa(obj, part), opa);
    }
    dsc->outline_width = lv_obj_get_style_outline_width(obj, part);
    if(dsc->outline_width) {
        dsc->outline_color = lv_obj_get_style_outline_color(obj, part);
        dsc->outline_opa = lv_opa_mix(lv_obj_get_style_outline_opa(obj, part), opa);
        dsc->outline_pad = lv_obj_get_style_outline_pad(obj, part);
    }
}

// Sets only what comes from styles. The text, its length, the flags and the offsets remain the
// caller's to set.
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc) {
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    dsc->opa = lv_opa_mix(lv_obj_get_style_text_opa(obj, part), opa);
    dsc->color = lv_obj_get_style_text_color(obj, part);
    dsc->font = lv_obj_get_style_text_font(obj, part);
    dsc->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    dsc->line_space = lv_obj_get_style_text_line_space(obj, part);
    dsc->align = lv_obj_get_style_text_align(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc) {
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    dsc->opa = lv_opa_mix(lv_obj_get_style_image_opa(obj, part), opa);
    dsc->recolor = lv_obj_get_style_image_recolor(obj, part);
    // This is the strength of the tint and not a transparency, so the object's opacity is not
    // mixed in.
    dsc->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

// Pixels

static inline uint8_t lv_draw_blend_channel(uint8_t src, uint8_t dst, lv_opa_t opa,
                                            lv_blend_mode_t mode) {
    // Blends one channel. The +127 before each division by 255 rounds to the nearest value instead
    // of down.
    switch(mode) {
    case LV_BLEND_MODE_ADDITIVE: {
        // Source 200 at opacity 128 adds 100; on a destination of 180 that makes 280, held at 255.
        // Without the limit the byte would wrap to 24.
        uint32_t v = dst + (src * (uint32_t)opa + 127) / 255;
        return (uint8_t)(v > 255 ? 255 : v);
    }
    case LV_BLEND_MODE_SUBTRACTIVE: {
        // The sum is signed so that it can fall below zero: 60 minus 100 gives -40, which is
        // stored as 0.
        int32_t v = (int32_t)dst - (int32_t)((src * (uint32_t)opa + 127) / 255);
        return (uint8_t)(v < 0 ? 0 : v);
    }
    case LV_BLEND_MODE_MULTIPLY: {
        // The product is worked out at full strength first and then mixed with the old value by
        // the opacity, so opacity 0 leaves the pixel alone. Source 128 on 200 gives 100.
        uint8_t m = (uint8_t)((src * (uint32_t)dst + 127) / 255);
        return lv_color_mix_channel(m, dst, opa);
    }
    default: return lv_color_mix_channel(src, dst, opa);
    }
}

static inline void lv_draw_px(lv_layer_t* layer, uint8_t* p, lv_color_t c, lv_opa_t opa,
                              lv_blend_mode_t mode) {
    // Blends one colour into the pixel at `p`, which must already lie inside the buffer. Colour
    // bytes are stored in the order blue, green, red.
    switch(layer->color_format) {
    case LV_COLOR_FORMAT_L8: p[0] = lv_draw_blend_channel(lv_color_luminance(c), p[0], opa, mode); break;
    case LV_COLOR_FORMAT_ARGB8888: {
        uint8_t da = p[3];
        // On an opaque destination the normal blend needs no weighting by alpha, and the alpha
        // stays 255. The other modes blend the channels in the same way but still let the alpha
        // grow.
        if(mode != LV_BLEND_MODE_NORMAL || da == 255) {
            p[0] = lv_draw_blend_channel(c.blue, p[0], opa, mode);
            p[1] = lv_draw_blend_channel(c.green, p[1], opa, mode);
            p[2] = lv_draw_blend_channel(c.red, p[2], opa, mode);
            if(mode == LV_BLEND_MODE_NORMAL) break;
            uint32_t a = opa + (da * (uint32_t)(255 - opa) + 127) / 255;
            p[3] = (uint8_t)a;
            break;
        }
        // Source over a translucent destination.
        uint32_t dw = (da * (uint32_t)(255 - opa) + 127) / 255;
        // The colours are not premultiplied, so each is weighted by its share of the new alpha.
        // Opacity 128 over alpha 128 gives dw = 64 and a = 192; blue 255 over 0 becomes (255 * 128
        // + 96) / 192 = 170.
        uint32_t a = opa + dw;
        // Both sides are fully transparent; going on would divide by zero.
        if(a == 0) break;
        p[0] = (uint8_t)((c.blue * (uint32_t)opa + p[0] * dw + a / 2) / a);
        p[1] = (uint8_t)((c.green * (uint32_t)opa + p[1] * dw + a / 2) / a);
        p[2] = (uint8_t)((c.red * (uint32_t)opa + p[2] * dw + a / 2) / a);
        p[3] = (uint8_t)a;
        break;
    }
    // Only three bytes are written, so the fourth byte of an XRGB8888 pixel keeps its value.
    default:
        p[0] = lv_draw_blend_channel(c.blue, p[0], opa, mode);
        p[1] = lv_draw_blend_channel(c.green, p[1], opa, mode);
        p[2] = lv_draw_blend_channel(c.red, p[2], opa, mode);
        break;
    }
}

// Whole bytes per pixel. A format below 8 bits would give 0, so layers need at least one byte per
// pixel.
static inline uint32_t lv_layer_px_size(const lv_layer_t* layer) {
    return lv_color_format_get_bpp(layer->color_format) / 8;
}

static inline uint8_t* lv_layer_px(lv_layer_t* layer, int32_t x, int32_t y) {
    // x and y are in the same coordinates as `buf_area`, which need not start at 0: with x1 = 100
    // and 3 bytes per pixel, x = 103 lies 9 bytes into the row. A position outside `buf_area`
    // gives a pointer outside the buffer.
    return layer->buf + (uint32_t)(y - layer->buf_area.y1) * layer->stride +
           (uint32_t)(x - layer->buf_area.x1) * lv_layer_px_size(layer);
}

// A horizontal span of one colour, x1..x2 already clipped.
static void lv_draw_span(lv_layer_t* layer, int32_t y, int32_t x1, int32_t x2, lv_color_t c,
                         lv_opa_t opa, lv_blend_mode_t mode) {
    if(x1 > x2 || opa == 0) return;
    uint8_t* p = lv_layer_px(layer, x1, y);
    int32_t n = x2 - x1 + 1;
    // An opaque normal span needs no reading of the old pixels, so it is simply stored. The fourth
    // byte becomes 255, which is right for ARGB8888 as the result is opaque.
    if(opa == LV_OPA_COVER && mode == LV_BLEND_MODE_NORMAL) {
        switch(layer->color_format) {
        case LV_COLOR_FORMAT_L8: memset(p, lv_color_luminance(c), (size_t)n); return;
        case LV_COLOR_FORMAT_RGB888:
            for(int32_t i = 0; i < n; i++, p += 3) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
            }
            return;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            for(int32_t i = 0; i < n; i++, p += 4) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
                p[3] = 255;
            }
            return;
        default: break;
        }
    }
    // The formats with four bytes are not handled here: they go on to lv_draw_px below, which also
    // keeps the alpha of ARGB8888 right.
    if(mode == LV_BLEND_MODE_NORMAL) {
        // Translucent: the colour's channels worked out once for the span.
        switch(layer->color_format) {
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = lv_color_luminance(c);
            for(int32_t i = 0; i < n; i++) p[i] = lv_color_mix_channel(l, p[i], opa);
            return;
        }
        case LV_COLOR_FORMAT_RGB888:
            for(int32_t i = 0; i < n; i++, p += 3) {
                p[0] = lv_color_mix_channel(c.blue, p[0], opa);
                p[1] = lv_color_mix_channel(c.green, p[1], opa);
                p[2] = lv_color_mix_channel(c.red, p[2], opa);
            }
            return;
        default: break;
        }
    }
    // The general way, for the other blend modes and for the formats without a loop of their own.
    uint32_t step = lv_layer_px_size(layer);
    for(int32_t i = 0; i < n; i++, p += step) lv_draw_px(layer, p, c, opa, mode);
}

void lv_draw_fill(lv_layer_t* layer, const lv_area_t* area, lv_color_t color, lv_opa_t opa) {
    lv_area_t a;
    // Nothing in common with the clip area means nothing to draw, and `a` must not be used then.
    if(!lv_area_intersect(&a, area, &layer->_clip_area)) return;
    for(int32_t y = a.y1; y <= a.y2; y++) lv_draw_span(layer, y, a.x1, a.x2, color, opa, LV_BLEND_MODE_NORMAL);
}

// Rounded rectangles

static int32_t lv_draw_clamp_radius(const lv_area_t* a, int32_t r) {
    // The radius is held to half the shorter side, so opposite corners cannot overlap: a 100 × 21
    // area asked for radius 50 gets 10. A huge radius therefore gives a pill shape. Negative
    // values, as from a border wider than the radius, become 0.
    int32_t w = lv_area_get_width(a), h = lv_area_get_height(a);
    int32_t m = LV_MIN(w, h) / 2;
    if(r > m) r = m;
    return r < 0 ? 0 : r;
}

// Coverage 0..16 of pixel (x, y) by the rectangle with rounded corners (4 × 4 samples).
static int32_t lv_draw_cov(const lv_area_t* a, int32_t r, int32_t x, int32_t y) {
    // Positions are counted in eighths of a pixel, which puts the four samples of an axis at the
    // odd offsets 1, 3, 5 and 7, with no fractions needed. The caller must pass a radius already
    // clamped.
    if(x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2) return 0;
    if(r == 0) return 16;
    int32_t cx8, cy8;
    // Picks the centre of the nearest corner's circle. A pixel outside the corner band in either
    // axis touches only straight edges and is covered in full.
    if(x < a->x1 + r)
        cx8 = (a->x1 + r) * 8;
    else if(x > a->x2 - r)
        cx8 = (a->x2 + 1 - r) * 8;
    else
        return 16;
    if(y < a->y1 + r)
        cy8 = (a->y1 + r) * 8;
    else if(y > a->y2 - r)
        cy8 = (a->y2 + 1 - r) * 8;
    else
        return 16;
    // 64 bits are needed because the square leaves the 32-bit range for radii above 5792.
    int64_t r2 = (int64_t)(8 * r) * (8 * r);
    // The samples' distances lie between the pixel's nearest and farthest sample: when both are
    // on one side of the circle, so are all 16.
    int64_t dx_lo = x * 8 + 1 - cx8, dx_hi = x * 8 + 7 - cx8;
    int64_t dy_lo = y * 8 + 1 - cy8, dy_hi = y * 8 + 7 - cy8;
    int64_t ax = LV_MAX(dx_lo < 0 ? -dx_lo : dx_lo, dx_hi < 0 ? -dx_hi : dx_hi);
    int64_t ay = LV_MAX(dy_lo < 0 ? -dy_lo : dy_lo, dy_hi < 0 ? -dy_hi : dy_hi);
    // Even the farthest sample lies inside the circle. These two shortcuts spare the 16 tests for
    // all but the pixels on the arc.
    if(ax * ax + ay * ay <= r2) return 16;
    // Distance of the nearest sample on each axis, 0 when the samples lie on both sides of the
    // centre.
    int64_t nx = dx_lo > 0 ? dx_lo : (dx_hi < 0 ? -dx_hi : 0);
    int64_t ny = dy_lo > 0 ? dy_lo : (dy_hi < 0 ? -dy_hi : 0);
    if(nx * nx + ny * ny > r2) return 0;
    int32_t n = 0;
    for(int32_t j = 0; j < 4; j++) {
        int64_t dy = y * 8 + 2 * j + 1 - cy8;
        for(int32_t i = 0; i < 4; i++) {
            int64_t dx = x * 8 + 2 * i + 1 - cx8;
            // For an area starting at (0, 0) with radius 4, the centre is at 32 and r2 is 1024. In
            // pixel (1, 1) the samples lie 23, 21, 19 and 17 away on each axis; only 23 with 23
            // (1058) falls outside, so the result is 15.
            if(dx * dx + dy * dy <= r2) n++;
        }
    }
    return n;
}

// How a shape is coloured. The pointers are borrowed and must live as long as the drawing call.
// `span` is the full area before clipping, so redrawing a small part gives the same gradient
// colours as drawing the whole.
typedef struct {
    const lv_grad_dsc_t* grad; // NULL: plain colour
    lv_color_t color;
    lv_opa_t opa;
    const lv_area_t* span; // the area the gradient stretches over
} lv_draw_paint_t;

static void lv_draw_grad_at(const lv_draw_paint_t* paint, int32_t pos, int32_t len, lv_color_t* c,
                            lv_opa_t* o) {
    // Colour and opacity of the gradient at pixel `pos` of `len`. Only the first two stops are
    // used, and the paint's opacity is mixed in at the end. At least one stop must exist.
    const lv_grad_dsc_t* g = paint->grad;
    if(g->stops_count < 2) {
        *c = g->stops[0].color;
        *o = lv_opa_mix(g->stops[0].opa, paint->opa);
        return;
    }
    // Maps the position to 0..255 with rounding, the first pixel to 0 and the last to 255:
    // position 50 of 101 gives (12750 + 50) / 100 = 128. A length of 1 would divide by zero and
    // takes 0.
    int32_t t = len > 1 ? (pos * 255 + (len - 1) / 2) / (len - 1) : 0;
    const lv_grad_stop_t* s0 = &g->stops[0];
    const lv_grad_stop_t* s1 = &g->stops[1];
    lv_opa_t opa;
    // Before the first stop and after the second the colour stays flat. These two tests also
    // ensure that `d` below is greater than 0, even when both stops sit at the same place.
    if(t <= s0->frac) {
        *c = s0->color;
        opa = s0->opa;
    } else if(t >= s1->frac) {
        *c = s1->color;
        opa = s1->opa;
    } else {
        int32_t d = s1->frac - s0->frac;
        // Share of the second stop, 0..255. With stops at 64 and 192 and t = 128 it is (64 * 255 +
        // 64) / 128 = 128, about half.
        uint8_t mix = (uint8_t)(((t - s0->frac) * 255 + d / 2) / d);
        *c = lv_color_mix(s1->color, s0->color, mix);
        opa = lv_color_mix_channel(s1->opa, s0->opa, mix);
    }
    *o = lv_opa_mix(opa, paint->opa);
}

static inline void lv_draw_paint_px(lv_layer_t* layer, const lv_draw_paint_t* paint, int32_t x,
                                    int32_t y, int32_t cov, lv_blend_mode_t mode) {
    // Works out the colour anew for each pixel. lv_draw_shape needs this only for horizontal
    // gradients too wide for its column table.
    lv_color_t c = paint->color;
    lv_opa_t o = paint->opa;
    if(paint->grad) {
        if(paint->grad->dir == LV_GRAD_DIR_HOR)
            lv_draw_grad_at(paint, x - paint->span->x1, lv_area_get_width(paint->span), &c, &o);
        else
            lv_draw_grad_at(paint, y - paint->span->y1, lv_area_get_height(paint->span), &c, &o);
    }
    // Partial coverage becomes opacity: 255 at coverage 8 of 16 gives (2040 + 8) / 16 = 128.
    if(cov < 16) o = (lv_opa_t)((o * (uint32_t)cov + 8) / 16);
    if(o) lv_draw_px(layer, lv_layer_px(layer, x, y), c, o, mode);
}

// Pixels x1..x2 of row y, each in its own colour and opacity (c[0] and o[0] for x1). Opaque
// pixels of the normal blend are stored as they are; the rest blend as lv_draw_px does.
static void lv_draw_cols(lv_layer_t* layer, int32_t y, int32_t x1, int32_t x2, const lv_color_t* c,
                         const lv_opa_t* o, lv_blend_mode_t mode) {
    // The range must be clipped and not empty, and both arrays must hold an entry for each of its
    // columns.
    uint8_t* p = lv_layer_px(layer, x1, y);
    int32_t n = x2 - x1 + 1;
    if(mode == LV_BLEND_MODE_NORMAL && layer->color_format == LV_COLOR_FORMAT_RGB888) {
        for(int32_t i = 0; i < n; i++, p += 3) {
            if(o[i] == LV_OPA_COVER) {
                p[0] = c[i].blue;
                p[1] = c[i].green;
                p[2] = c[i].red;
            } else if(o[i]) {
                p[0] = lv_color_mix_channel(c[i].blue, p[0], o[i]);
                p[1] = lv_color_mix_channel(c[i].green, p[1], o[i]);
                p[2] = lv_color_mix_channel(c[i].red, p[2], o[i]);
            }
        }
        return;
    }
    if(mode == LV_BLEND_MODE_NORMAL && layer->color_format == LV_COLOR_FORMAT_L8) {
        for(int32_t i = 0; i < n; i++) {
            if(o[i] == LV_OPA_COVER)
                p[i] = lv_color_luminance(c[i]);
            else if(o[i])
                p[i] = lv_color_mix_channel(lv_color_luminance(c[i]), p[i], o[i]);
        }
        return;
    }
    // Four-byte formats and the other blend modes. Pixels with opacity 0 are skipped, as in the
    // loops above.
    uint32_t step = lv_layer_px_size(layer);
    for(int32_t i = 0; i < n; i++, p += step)
        if(o[i]) lv_draw_px(layer, p, c[i], o[i], mode);
}

// Fills `outer` minus `inner` (when not NULL), both with rounded corners.
static void lv_draw_shape(lv_layer_t* layer, const lv_area_t* outer, int32_t r_out,
                          const lv_area_t* inner, int32_t r_in, const lv_draw_paint_t* paint,
                          lv_blend_mode_t mode) {
    lv_area_t a;
    // `a` is the visible part only. Radii, edges and gradients below are still taken from the
    // unclipped areas, so a partial redraw matches a full one.
    if(!lv_area_intersect(&a, outer, &layer->_clip_area)) return;
    r_out = lv_draw_clamp_radius(outer, r_out);
    if(inner) r_in = lv_draw_clamp_radius(inner, r_in);
    if(r_out == 0 && !inner && !paint->grad) {
        // A plain rectangle of one colour: one span per row.
        for(int32_t y = a.y1; y <= a.y2; y++) lv_draw_span(layer, y, a.x1, a.x2, paint->color, paint->opa, mode);
        return;
    }
    bool hor = paint->grad && paint->grad->dir == LV_GRAD_DIR_HOR;
    // A horizontal gradient depends on the column only: its colours are worked out once per
    // column of the clipped area instead of once per pixel (when the area is narrow enough).
    enum { LV_DRAW_GRAD_COLS = 256 };
    lv_color_t col_c[LV_DRAW_GRAD_COLS];
    lv_opa_t col_o[LV_DRAW_GRAD_COLS];
    // The limit keeps the two tables at a fixed size on the stack. A wider area is still drawn,
    // one pixel at a time through lv_draw_paint_px.
    bool cols = hor && a.x2 - a.x1 + 1 <= LV_DRAW_GRAD_COLS;
    if(cols) {
        int32_t span_w = lv_area_get_width(paint->span);
        for(int32_t x = a.x1; x <= a.x2; x++)
            lv_draw_grad_at(paint, x - paint->span->x1, span_w, &col_c[x - a.x1], &col_o[x - a.x1]);
    }
    for(int32_t y = a.y1; y <= a.y2; y++) {
        // Columns of this row that are fully inside `outer`.
        bool corner_row = y < outer->y1 + r_out || y > outer->y2 - r_out;
        // In a row that crosses the rounded corners, only the columns between the corner bands are
        // sure to be covered in full; the rest need lv_draw_cov.
        int32_t full_x1 = corner_row ? outer->x1 + r_out : outer->x1;
        int32_t full_x2 = corner_row ? outer->x2 - r_out : outer->x2;
        // Columns of this row fully inside `inner` (skipped).
        int32_t hole_x1 = 1, hole_x2 = 0;
        // Outside the rows of `inner` the hole keeps its start values 1 and 0, an empty range that
        // no x can match.
        if(inner && y >= inner->y1 && y <= inner->y2) {
            bool icorner = y < inner->y1 + r_in || y > inner->y2 - r_in;
            // In the corner rows of `inner` the hole is narrower, because pixels near its arc may
            // be partly covered and must be worked out singly.
            hole_x1 = icorner ? inner->x1 + r_in : inner->x1;
            hole_x2 = icorner ? inner->x2 - r_in : inner->x2;
        }
        lv_color_t row_c = paint->color;
        lv_opa_t row_o = paint->opa;
        if(paint->grad && !hor)
            lv_draw_grad_at(paint, y - paint->span->y1, lv_area_get_height(paint->span), &row_c, &row_o);
        // No step in the header: each branch moves x on itself, by a whole run or by one pixel. A
        // new branch has to do the same or the loop hangs.
        for(int32_t x = a.x1; x <= a.x2;) {
            // For a border of 2 on columns 0..99, a middle row is a span over 0..1, a jump from 2
            // to 98 and a span over 98..99.
            if(x >= hole_x1 && x <= hole_x2) {
                x = hole_x2 + 1;
                continue;
            }
            bool in_full = x >= full_x1 && x <= full_x2;
            bool inner_row = inner && y >= inner->y1 && y <= inner->y2;
            // Within one row the colour is constant unless the gradient is horizontal, so one span
            // will do. Columns between the left and right edge of `inner` are kept out, because
            // its arc may cut them.
            if(in_full && !hor && (!inner_row || x < inner->x1 || x > inner->x2)) {
                // Longest run fully covered by `outer` and untouched by `inner`.
                int32_t end = LV_MIN(a.x2, full_x2);
                // Left of `inner` the run must stop just before it. To the right of it nothing
                // more is in the way.
                if(inner_row && x < inner->x1) end = LV_MIN(end, inner->x1 - 1);
                lv_draw_span(layer, y, x, end, row_c, row_o, mode);
                x = end + 1;
                continue;
            }
            if(in_full && cols && (!inner_row || x < inner->x1 || x > inner->x2)) {
                // Runs of columns of one colour, fully covered, as spans.
                int32_t end = LV_MIN(a.x2, full_x2);
                if(inner_row && x < inner->x1) end = LV_MIN(end, inner->x1 - 1);
                lv_draw_cols(layer, y, x, end, col_c + (x - a.x1), col_o + (x - a.x1), mode);
                x = end + 1;
                continue;
            }
            int32_t cov = lv_draw_cov(outer, r_out, x, y);
            // The ring's share of the pixel is what `outer` covers less what `inner` covers: 16
            // and 6 leave 10. Where the two cover the same, nothing is drawn.
            if(inner) cov -= lv_draw_cov(inner, r_in, x, y);
            if(cov > 0) {
                // The colour comes from the column table, from the gradient itself when the area
                // is too wide for the table, or from the row's colour worked out above.
                if(cols) {
                    lv_opa_t o = col_o[x - a.x1];
                    if(cov < 16) o = (lv_opa_t)((o * (uint32_t)cov + 8) / 16);
                    if(o) lv_draw_px(layer, lv_layer_px(layer, x, y), col_c[x - a.x1], o, mode);
                } else if(hor)
                    lv_draw_paint_px(layer, paint, x, y, cov, mode);
                else {
                    lv_opa_t o = cov < 16 ? (lv_opa_t)((row_o * (uint32_t)cov + 8) / 16) : row_o;
                    if(o) lv_draw_px(layer, lv_layer_px(layer, x, y), row_c, o, mode);
                }
            }
            x++;
        }
    }
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    // Paints from back to front: background, then the border on top of it inside `coords`, then
    // the outline outside.
    if(!lv_area_is_valid(coords)) return;
    if(dsc->bg_opa > LV_OPA_0) {
        lv_draw_paint_t paint = {NULL, dsc->bg_color, dsc->bg_opa, coords};
        // A gradient with a direction but no stops falls back to the plain colour, since
        // lv_draw_grad_at reads the first stop unchecked.
        if(dsc->bg_grad.dir != LV_GRAD_DIR_NONE && dsc->bg_grad.stops_count > 0) paint.grad = &dsc->bg_grad;
        lv_draw_shape(layer, coords, dsc->radius, NULL, 0, &paint, dsc->blend_mode);
    }
    if(dsc->border_width > 0 && dsc->border_opa > LV_OPA_0) {
        lv_area_t in = *coords;
        // A negative increase shrinks the area, so the border lies inside `coords`.
        lv_area_increase(&in, -dsc->border_width, -dsc->border_width);
        int32_t r = lv_draw_clamp_radius(coords, dsc->radius);
        lv_draw_paint_t paint = {NULL, dsc->border_color, dsc->border_opa, coords};
        // A border thicker than half the box leaves no inner area, and the whole shape is then
        // filled. The inner radius is smaller by the border's width, which keeps both arcs on one
        // centre: 12 with a border of 2 gives 10. Below zero it is clamped to a square corner.
        lv_draw_shape(layer, coords, r, lv_area_is_valid(&in) ? &in : NULL, r - dsc->border_width,
                      &paint, dsc->blend_mode);
    }
    if(dsc->outline_width > 0 && dsc->outline_opa > LV_OPA_0) {
        // The outline surrounds the box at a distance of `outline_pad`. With padding 2 and width 3
        // it reaches 5 pixels past `coords`, so the clip area must include those pixels for it to
        // show.
        lv_area_t in = *coords;
        lv_area_increase(&in, dsc->outline_pad, dsc->outline_pad);
        lv_area_t out = in;
        lv_area_increase(&out, dsc->outline_width, dsc->outline_width);
        int32_t r = lv_draw_clamp_radius(coords, dsc->radius);
        // The radii grow with the distance to keep an even gap: 8 becomes 10 inside and 13
        // outside. A square box keeps a square outline.
        int32_t r_in = r ? r + dsc->outline_pad : 0;
        int32_t r_out = r ? r_in + dsc->outline_width : 0;
        lv_draw_paint_t paint = {NULL, dsc->outline_color, dsc->outline_opa, &out};
        lv_draw_shape(layer, &out, r_out, &in, r_in, &paint, dsc->blend_mode);
    }
}

// Text

uint32_t lv_text_encoded_size(const char* txt) {
    // Judges by the first byte alone, without looking at the bytes after it. A stray continuation
    // byte counts as 1, so a caller stepping by this size still moves on.
    uint8_t c = (uint8_t)txt[0];
    if(c < 0x80) return 1;
    if((c & 0xE0) == 0xC0) return 2;
    if((c & 0xF0) == 0xE0) return 3;
    if((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// Decodes the UTF-8 letter at byte `*i` and moves `*i` past it; with a null `i` it reads the first
// letter. At the terminator it returns 0 and still steps one byte, so callers must test for the
// end first.
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i) {
    uint32_t k = i ? *i : 0;
    const uint8_t* s = (const uint8_t*)txt + k;
    uint32_t c = s[0];
    uint32_t n = 1;
    if(c >= 0x80) {
        uint32_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        // Payload bits of the first byte; each further byte adds six. E2 82 AC gives 2, then 2 *
        // 64 + 2 = 130, then 130 * 64 + 44 = 8364, the euro sign.
        uint32_t v = need == 2 ? (c & 0x1F) : need == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = need > 1;
        for(uint32_t j = 1; ok && j < need; j++) {
            // The terminator fails this test as well, so a sequence cut off by the end of the
            // string is not read past it.
            if((s[j] & 0xC0) != 0x80)
                ok = false;
            else
                v = (v << 6) | (s[j] & 0x3F);
        }
        // A broken sequence counts as one byte.
        if(ok) {
            c = v;
            n = need;
        }
    }
    if(i) *i = k + n;
    return c;
}

static int32_t lv_text_letter_width(const lv_font_t* font, uint32_t letter, uint32_t next) {
    // Line breaks take no width, whatever glyph the font may have for them.
    if(letter == '\n' || letter == '\r') return 0;
    return lv_font_get_glyph_width(font, letter, next);
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space) {
    int32_t w = 0;
    uint32_t i = 0;
    bool any = false;
    while(i < length && txt[i]) {
        uint32_t letter = lv_text_encoded_next(txt, &i);
        uint32_t j = i;
        // The following letter is passed along so that the font can adjust the width to the pair;
        // the look-ahead uses `j` and leaves `i` in place.
        uint32_t next = (i < length && txt[i]) ? lv_text_encoded_next(txt, &j) : 0;
        int32_t lw = lv_text_letter_width(font, letter, next);
        // Letters without width add no spacing either, but a space counts even if its glyph is
        // empty.
        if(lw > 0 || letter == ' ') {
            w += lw + letter_space;
            any = true;
        }
    }
    // Spacing belongs between letters, so the one after the last is taken back: widths 5, 6 and 7
    // with spacing 2 make 22. Negative spacing could push the sum below zero, hence the limit.
    if(any) w -= letter_space;
    return w > 0 ? w : 0;
}

uint32_t lv_text_get_next_line(const char* txt, uint32_t len, const lv_font_t* font,
                               int32_t letter_space, int32_t max_width, uint32_t flag) {
    // Returns how many bytes the next line takes, including its line break or trailing space, so
    // that the caller can simply add it to its position. The result is 0 only at the end of the
    // text.
    if(flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    uint32_t i = 0;
    int32_t w = 0;
    uint32_t last_break = 0; // bytes up to and including the last space
    while(i < len && txt[i]) {
        uint32_t start = i;
        uint32_t letter = lv_text_encoded_next(txt, &i);
        if(letter == '\n') return i;
        if(letter == '\r') {
            // A carriage return followed by a line feed is one break; taken separately they would
            // add an empty line.
            if(i < len && txt[i] == '\n') i++;
            return i;
        }
        uint32_t j = i;
        uint32_t next = (i < len && txt[i]) ? lv_text_encoded_next(txt, &j) : 0;
        int32_t lw = lv_text_letter_width(font, letter, next);
        int32_t add = (start ? letter_space : 0) + lw;
        // A space does not cause a wrap, so it may hang over the right edge. The first letter is
        // accepted whatever its width, so each call makes progress even when `max_width` is
        // narrower than one letter.
        if(letter != ' ' && start > 0 && w + add > max_width) {
            // With letters and space 10 wide and a limit of 40, "ab cd" reaches 50 at the "d" and
            // returns 3: "ab " stays and "cd" starts the next line. Without a break point the word
            // is split before the letter that does not fit.
            if(last_break) return last_break;
            return start;
        }
        w += add;
        // The break falls after the space or hyphen, so both stay on the line they end.
        if(letter == ' ' || letter == '-') last_break = i;
    }
    return i;
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width, uint32_t flag) {
    size_res->x = 0;
    size_res->y = 0;
    // Without a text or font the size stays 0 × 0, whereas an empty string still measures one line
    // high.
    if(!text || !font) return;
    int32_t lh = lv_font_get_line_height(font);
    uint32_t len = (uint32_t)strlen(text);
    uint32_t pos = 0;
    int32_t lines = 0;
    while(true) {
        uint32_t n = lv_text_get_next_line(text + pos, len - pos, font, letter_space, max_width, flag);
        // The break characters belong to the line's byte count but not to its visible part.
        uint32_t vis = n;
        while(vis > 0 && (text[pos + vis - 1] == '\n' || text[pos + vis - 1] == '\r')) vis--;
        int32_t w = lv_text_get_width(text + pos, vis, font, letter_space);
        size_res->x = LV_MAX(size_res->x, w);
        lines++;
        pos += n;
        if(n == 0 || pos >= len) {
            // A text ending in a line break has an empty last line.
            if(n > 0 && pos >= len && (text[len - 1] == '\n')) lines++;
            break;
        }
    }
    // Spacing lies only between lines: three lines of 20 with spacing 4 give 68.
    size_res->y = lines * lh + (lines - 1) * line_space;
}

// Glyphs: decoded to 8-bit coverage in a scratch buffer shared by all drawing.
static uint8_t* lv_draw_glyph_buf;
// Bytes allocated for the glyph buffer. It only grows, so after the largest glyph has been drawn
// no further allocation is needed.
static uint32_t lv_draw_glyph_buf_size;

static void lv_draw_glyph(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, int32_t pen_x,
                          int32_t line_y, const lv_font_glyph_dsc_t* g) {
    // Glyphs without a box, such as a space, only move the pen.
    if(g->box_w == 0 || g->box_h == 0) return;
    const lv_font_t* f = g->resolved_font;
    int32_t gx = pen_x + g->ofs_x;
    int32_t gy = line_y + (f->line_height - f->base_line) - g->box_h - g->ofs_y;
    lv_area_t box = {gx, gy, gx + g->box_w - 1, gy + g->box_h - 1};
    lv_area_t vis;
    if(!lv_area_intersect(&vis, &box, &layer->_clip_area)) return;
    // The whole glyph is decoded even if only part of it is visible, because the rows below are
    // indexed from the full box.
    uint32_t n = (uint32_t)g->box_w * g->box_h;
    if(n > lv_draw_glyph_buf_size) {
        lv_draw_glyph_buf = (uint8_t*)lv_realloc(lv_draw_glyph_buf, n);
        lv_draw_glyph_buf_size = n;
    }
    const uint8_t* a8 = lv_font_get_glyph_bitmap(g, lv_draw_glyph_buf);
    if(!a8) return;
    uint32_t step = lv_layer_px_size(layer);
    // Settled once per glyph, so the inner loop does not go through the format and mode switches
    // for the commonest case.
    bool rgb = layer->color_format == LV_COLOR_FORMAT_RGB888 && dsc->blend_mode == LV_BLEND_MODE_NORMAL;
    lv_color_t c = dsc->color;
    for(int32_t y = vis.y1; y <= vis.y2; y++) {
        const uint8_t* row = a8 + (uint32_t)(y - gy) * g->box_w;
        uint8_t* p = lv_layer_px(layer, vis.x1, y);
        for(int32_t x = vis.x1; x <= vis.x2; x++, p += step) {
            uint8_t cov = row[x - gx];
            if(!cov) continue;
            // The glyph's coverage serves as opacity, scaled down by the label's own when that is
            // not full.
            lv_opa_t o = dsc->opa == LV_OPA_COVER ? cov : lv_opa_mix(cov, dsc->opa);
            if(rgb) {
                // The normal blend on colour pixels, as lv_draw_px does it.
                p[0] = lv_color_mix_channel(c.blue, p[0], o);
                p[1] = lv_color_mix_channel(c.green, p[1], o);
                p[2] = lv_color_mix_channel(c.red, p[2], o);
            } else {
                lv_draw_px(layer, p, c, o, dsc->blend_mode);
            }
        }
    }
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    // Draws the text line by line, moving `pos` by bytes and `y` by line height plus spacing.
    if(!dsc->text || !dsc->font || dsc->opa == LV_OPA_TRANSP) return;
    // `coords` places and wraps the text; only the layer's clip area limits the glyphs.
    lv_area_t clip = layer->_clip_area;
    const char* txt = dsc->text;
    // A length of 0 means up to the terminator; any other value allows a part of a longer string
    // to be drawn.
    uint32_t len = dsc->text_length ? dsc->text_length : (uint32_t)strlen(txt);
    int32_t max_w = lv_area_get_width(coords);
    int32_t lh = lv_font_get_line_height(dsc->font);
    int32_t y = coords->y1 + dsc->ofs_y;
    uint32_t pos = 0;
    while(pos < len) {
        uint32_t n = lv_text_get_next_line(txt + pos, len - pos, dsc->font, dsc->letter_space, max_w, dsc->flag);
        // Reached when a terminator comes before the given length ends; without this the loop
        // would not advance.
        if(n == 0) break;
        // Lines run downwards, so once one starts below the clip area the rest is skipped.
        if(y > clip.y2) break;
        // A line above the clip area is not drawn, but it still had to be measured to find where
        // the next one starts.
        if(y + lh > clip.y1) {
            uint32_t vis = n;
            while(vis > 0 && (txt[pos + vis - 1] == '\n' || txt[pos + vis - 1] == '\r')) vis--;
            int32_t x = coords->x1 + dsc->ofs_x;
            if(dsc->align == LV_TEXT_ALIGN_CENTER || dsc->align == LV_TEXT_ALIGN_RIGHT) {
                uint32_t trimmed = vis;
                while(trimmed > 0 && txt[pos + trimmed - 1] == ' ') trimmed--;
                int32_t lw = lv_text_get_width(txt + pos, trimmed, dsc->font, dsc->letter_space);
                // In a width of 100, a line of 60 moves 20 to the right when centred and 40 when
                // right-aligned.
                x += dsc->align == LV_TEXT_ALIGN_CENTER ? (max_w - lw) / 2 : max_w - lw;
            }
            uint32_t i = 0;
            while(i < vis) {
                uint32_t letter = lv_text_encoded_next(txt + pos, &i);
                uint32_t j = i;
                uint32_t next = i < vis ? lv_text_encoded_next(txt + pos, &j) : 0;
                // One look-up serves the letter's width and its drawing.
                lv_font_glyph_dsc_t g;
                bool found = lv_font_get_glyph_dsc(dsc->font, &g, letter, next);
                int32_t lw = letter == '\n' || letter == '\r' ? 0 : g.adv_w;
                // The pen has passed the right edge, so the rest of the line is given up.
                if(x > clip.x2) break;
                // A glyph's box may reach further right than its advance width. The 16 pixels of
                // margin keep such a glyph when its pen cell ends just left of the clip area;
                // lv_draw_glyph then clips exactly.
                if(found && x + lw + 16 >= clip.x1) lv_draw_glyph(layer, dsc, x, y, &g);
                x += lw + dsc->letter_space;
            }
        }
        y += lh + dsc->line_space;
        pos += n;
    }
}

// Images

uint32_t lv_image_palette_size(lv_color_format_t cf) {
    // Number of palette entries, each 4 bytes, stored in front of the pixel rows. 0 means that the
    // rows start at once.
    switch(cf) {
    case LV_COLOR_FORMAT_I1: return 2;
    case LV_COLOR_FORMAT_I2: return 4;
    case LV_COLOR_FORMAT_I4: return 16;
    case LV_COLOR_FORMAT_I8: return 256;
    default: return 0;
    }
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    lv_draw_buf_t* b = (lv_draw_buf_t*)lv_malloc(sizeof(lv_draw_buf_t));
    // A stride of 0 asks for the format's usual one for this width.
    if(stride == 0) stride = lv_color_format_get_stride(cf, w);
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = cf;
    b->header.w = w;
    b->header.h = h;
    b->header.stride = stride;
    b->header.flags = LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    // Rows plus palette: an I4 image with stride 5 and height 10 takes 50 + 16 * 4 = 114 bytes.
    b->data_size = stride * h + lv_image_palette_size(cf) * 4;
    // An empty image still gets one byte, so the allocation is not asked for size 0.
    b->unaligned_data = lv_malloc(b->data_size ? b->data_size : 1);
    b->data = (uint8_t*)b->unaligned_data;
    return b;
}

void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf) {
    if(!draw_buf) return;
    // `unaligned_data` is the pointer that came from the allocator, so it is the one to free, and
    // it must go before the structure that holds it.
    lv_free(draw_buf->unaligned_data);
    lv_free(draw_buf);
}

static uint32_t lv_image_bits(const uint8_t* row, int32_t x, uint32_t bpp) {
    // Pixels are packed from the highest bit down. With 2 bits per pixel, x = 5 starts at bit 10,
    // which is byte 1 with shift 4. At 8 bits the shift is 0 and the whole byte is returned.
    uint32_t bit = (uint32_t)x * bpp;
    uint8_t byte = row[bit >> 3];
    uint32_t shift = 8 - bpp - (bit & 7);
    return (byte >> shift) & ((1u << bpp) - 1);
}

lv_color32_t lv_image_get_px(const lv_image_header_t* header, const uint8_t* data, int32_t x,
                             int32_t y, lv_color_t a8_color) {
    // Reads one pixel of any supported format as colour with alpha. x and y are not checked, so
    // they must lie within the header's size.
    lv_color_format_t cf = (lv_color_format_t)header->cf;
    uint32_t stride = header->stride ? header->stride : lv_color_format_get_stride(cf, header->w);
    lv_color32_t c = {0, 0, 0, 0};
    uint32_t pal = lv_image_palette_size(cf);
    const uint8_t* row = data + pal * 4 + (uint32_t)y * stride;
    switch(cf) {
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8: {
        // The row holds an index; the colour itself, with its alpha, comes from the palette at the
        // start of the data.
        uint32_t idx = lv_image_bits(row, x, lv_color_format_get_bpp(cf));
        const uint8_t* e = data + idx * 4;
        c.blue = e[0];
        c.green = e[1];
        c.red = e[2];
        c.alpha = e[3];
        break;
    }
    case LV_COLOR_FORMAT_A1:
    case LV_COLOR_FORMAT_A2:
    case LV_COLOR_FORMAT_A4:
    case LV_COLOR_FORMAT_A8: {
        uint32_t bpp = lv_color_format_get_bpp(cf);
        uint32_t v = lv_image_bits(row, x, bpp);
        // Alpha-only formats hold no colour, so the caller's is used.
        c.blue = a8_color.blue;
        c.green = a8_color.green;
        c.red = a8_color.red;
        // Stretches the value to 0..255 so that the highest one is fully opaque: in 4 bits, 8
        // gives 136 and 15 gives 255.
        c.alpha = (uint8_t)(bpp == 8 ? v : v * 255 / ((1u << bpp) - 1));
        break;
    }
    case LV_COLOR_FORMAT_L8:
        c.blue = c.green = c.red = row[x];
        c.alpha = 255;
        break;
    case LV_COLOR_FORMAT_RGB888:
        c.blue = row[3 * x];
        c.green = row[3 * x + 1];
        c.red = row[3 * x + 2];
        c.alpha = 255;
        break;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
        c.blue = row[4 * x];
        c.green = row[4 * x + 1];
        c.red = row[4 * x + 2];
        c.alpha = cf == LV_COLOR_FORMAT_ARGB8888 ? row[4 * x + 3] : 255;
        break;
    case LV_COLOR_FORMAT_RGB565:
    case LV_COLOR_FORMAT_RGB565A8:
    case LV_COLOR_FORMAT_ARGB8565: {
        uint32_t psz = cf == LV_COLOR_FORMAT_ARGB8565 ? 3 : 2;
        // Put together from single bytes, low byte first, so neither alignment nor the host's byte
        // order matters.
        uint16_t v = (uint16_t)(row[psz * x] | (row[psz * x + 1] << 8));
        // Scaled by 255 / 31 and not shifted, so that 31 becomes 255 and white stays white.
        c.red = (uint8_t)(((v >> 11) & 0x1F) * 255 / 31);
        c.green = (uint8_t)(((v >> 5) & 0x3F) * 255 / 63);
        c.blue = (uint8_t)((v & 0x1F) * 255 / 31);
        c.alpha = 255;
        if(cf == LV_COLOR_FORMAT_ARGB8565) c.alpha = row[3 * x + 2];
        // The alpha values form a plane of their own after all the colour rows, with one byte per
        // pixel and thus half the stride. With stride 20 and height 4, pixel (3, 2) has its alpha
        // at 80 + 2 * 10 + 3 = 103.
        if(cf == LV_COLOR_FORMAT_RGB565A8)
            c.alpha = data[stride * header->h + (uint32_t)y * (stride / 2) + (uint32_t)x];
        break;
    }
    // An unsupported format stays at alpha 0, which lv_draw_image_buf skips, so nothing is drawn.
    default: break;
    }
    return c;
}

void lv_draw_image_buf(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc,
                       const lv_image_header_t* header, const uint8_t* data,
                       const lv_area_t* coords) {
    if(!data || dsc->opa == LV_OPA_TRANSP) return;
    // The image is placed at the top left of `coords` in its own size. A larger `coords` leaves
    // the rest untouched, and a smaller one cuts the image off.
    lv_area_t img = {coords->x1, coords->y1, coords->x1 + (int32_t)header->w - 1,
                     coords->y1 + (int32_t)header->h - 1};
    lv_area_t a;
    if(!lv_area_intersect(&a, &img, coords)) return;
    if(!lv_area_intersect(&a, &a, &layer->_clip_area)) return;
    uint32_t step = lv_layer_px_size(layer);
    // These images already take `recolor` as their colour in lv_image_get_px, so the tint step
    // below would have nothing to add.
    bool alpha_only = lv_color_format_is_alpha_only((lv_color_format_t)header->cf);
    for(int32_t y = a.y1; y <= a.y2; y++) {
        uint8_t* p = lv_layer_px(layer, a.x1, y);
        for(int32_t x = a.x1; x <= a.x2; x++, p += step) {
            lv_color32_t px = lv_image_get_px(header, data, x - img.x1, y - img.y1, dsc->recolor);
            if(px.alpha == 0) continue;
            lv_color_t c = {px.blue, px.green, px.red};
            // The tint changes only the colour. The pixel's alpha is kept, so the image's outline
            // stays the same.
            if(dsc->recolor_opa && !alpha_only) c = lv_color_mix(dsc->recolor, c, dsc->recolor_opa);
            lv_opa_t o = dsc->opa == LV_OPA_COVER ? px.alpha : lv_opa_mix(px.alpha, dsc->opa);
            if(o) lv_draw_px(layer, p, c, o, dsc->blend_mode);
        }
    }
}

#include <lib/lv_engine/draw/lv_image_decoder.h>

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    // Memory images are drawn from their own data, files from the buffer the image cache returns.
    // Any other kind of source draws nothing.
    if(!dsc->src) return;
    lv_image_src_t type = lv_image_src_get_type(dsc->src);
    if(type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
        // The pixel reader addresses rows directly, which compressed data does not allow, so such
        // an image is left out.
        if(img->header.flags & LV_IMAGE_FLAGS_COMPRESSED) return;
        lv_draw_image_buf(layer, dsc, &img->header, img->data, coords);
    } else if(type == LV_IMAGE_SRC_FILE) {
        const lv_draw_buf_t* b = lv_image_cache_get(dsc->src);
        // The cache may have no picture for the file, and nothing is drawn then. The buffer is
        // only borrowed and is not freed here.
        if(b) lv_draw_image_buf(layer, dsc, &b->header, b->data, coords);
    }
}
