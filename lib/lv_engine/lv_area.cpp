/*
 * Computes intersections, joins, hit tests and shifts of rectangles whose corners both belong to
 * the area.
 */
#include <lib/lv_engine/lv_area.h>

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    area->x1 = x1;
    area->y1 = y1;
    area->x2 = x2;
    area->y2 = y2;
}

uint32_t lv_area_get_size(const lv_area_t* area) {
    // Without this check an inverted area would give a meaningless product. (0,0) to (9,4) gives
    // 10 * 5 = 50.
    if(!lv_area_is_valid(area)) return 0;
    return (uint32_t)lv_area_get_width(area) * (uint32_t)lv_area_get_height(area);
}

bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
    // Built in a local first, so `result` may be one of the inputs. It is written even without an
    // overlap, and then holds an inverted area.
    lv_area_t r;
    r.x1 = LV_MAX(a->x1, b->x1);
    r.y1 = LV_MAX(a->y1, b->y1);
    r.x2 = LV_MIN(a->x2, b->x2);
    r.y2 = LV_MIN(a->y2, b->y2);
    *result = r;
    return lv_area_is_valid(&r);
}

// Gives the smallest rectangle around both inputs, gaps included; `result` may be either of them.
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t r;
    r.x1 = LV_MIN(a->x1, b->x1);
    r.y1 = LV_MIN(a->y1, b->y1);
    r.x2 = LV_MAX(a->x2, b->x2);
    r.y2 = LV_MAX(a->y2, b->y2);
    *result = r;
}

bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer, int32_t radius) {
    // Corners are treated as square whatever radius is passed.
    LV_UNUSED(radius);
    return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 &&
           inner->y2 <= outer->y2;
}

bool lv_area_is_point_on(const lv_area_t* area, const lv_point_t* p, int32_t radius) {
    LV_UNUSED(radius);
    return p->x >= area->x1 && p->x <= area->x2 && p->y >= area->y1 && p->y <= area->y2;
}

void lv_area_move(lv_area_t* area, int32_t dx, int32_t dy) {
    area->x1 += dx;
    area->x2 += dx;
    area->y1 += dy;
    area->y2 += dy;
}

// Grows each side, so the width rises by twice w_extra; negative values shrink and can invert the
// area.
void lv_area_increase(lv_area_t* area, int32_t w_extra, int32_t h_extra) {
    area->x1 -= w_extra;
    area->x2 += w_extra;
    area->y1 -= h_extra;
    area->y2 += h_extra;
}
