// Rectangles in pixel coordinates (both corners inclusive).
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// The +1 follows from inclusive corners: x1 0 and x2 9 span 10 pixels.
static inline int32_t lv_area_get_width(const lv_area_t* a) { return a->x2 - a->x1 + 1; }
static inline int32_t lv_area_get_height(const lv_area_t* a) { return a->y2 - a->y1 + 1; }
uint32_t lv_area_get_size(const lv_area_t* area);
// Intersection into `result`; false when the areas do not overlap.
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b);
// True also when both areas are equal, as shared edges count as inside.
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer, int32_t radius);
bool lv_area_is_point_on(const lv_area_t* area, const lv_point_t* p, int32_t radius);
void lv_area_move(lv_area_t* area, int32_t dx, int32_t dy);
void lv_area_increase(lv_area_t* area, int32_t w_extra, int32_t h_extra);
// Equal corners are a valid single pixel. An empty area has x2 below x1, and its width and height
// are then not usable as sizes.
static inline bool lv_area_is_valid(const lv_area_t* a) { return a->x1 <= a->x2 && a->y1 <= a->y2; }

#ifdef __cplusplus
}
#endif
