/*
 * Owns the displays and redraws their changed parts. Changes arrive as areas through
 * lv_display_invalidate_area, which clips them to the screen and keeps a short list. The refresh
 * timer calls lv_refr_now, which updates the layout, takes the list, draws the four layers into
 * the frame buffer for each area and passes the frame to the flush callback. Two flags order this:
 * `rendering` shuts out new areas during drawing, and `flushing` holds back the next refresh until
 * lv_display_flush_ready is called. A buffer and a flush callback must be set before anything is
 * drawn.
 */
#include <lib/lv_engine/lv_display.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/draw/lv_draw_sw.h>
#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_theme.h>
#include <string.h>

// Kept in order of creation; lv_display_delete makes the head the new default when the default
// goes.
static lv_display_t* lv_display_list;
static lv_display_t* lv_display_default;

// Makes the display with its refresh timer, a screen and three layers, then marks it all for
// drawing. Fields not set here, such as next, screen_cnt and inv_cnt, must come zeroed from
// lv_malloc.
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    lv_display_t* disp = (lv_display_t*)lv_malloc(sizeof(lv_display_t));
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->color_format = LV_COLOR_FORMAT_RGB888;
    disp->render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    lv_display_t** p = &lv_display_list;
    while(*p) p = &(*p)->next;
    *p = disp;
    disp->refr_timer = lv_timer_create(lv_display_refr_timer, LV_DEF_REFR_PERIOD, disp);
    // Objects without a parent become screens of the default display, so this one is made the
    // default while its layers are created. Afterwards an earlier default returns; the first
    // display stays the default.
    lv_display_t* saved = lv_display_default;
    lv_display_default = disp;
    disp->bottom_layer = lv_obj_create(NULL);
    disp->act_scr = lv_obj_create(NULL);
    disp->top_layer = lv_obj_create(NULL);
    disp->sys_layer = lv_obj_create(NULL);
    // The layers lie over or under the active screen and must not bring a background of their own;
    // the active screen keeps its styles.
    lv_obj_remove_style_all(disp->bottom_layer);
    lv_obj_remove_style_all(disp->top_layer);
    lv_obj_remove_style_all(disp->sys_layer);
    // Lets clicks that hit no object of an upper layer reach the screen below.
    lv_obj_remove_flag(disp->top_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(disp->sys_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_set_scrollbar_mode(disp->top_layer, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scrollbar_mode(disp->sys_layer, LV_SCROLLBAR_MODE_OFF);
    lv_display_default = saved ? saved : disp;
    lv_area_t all = {0, 0, hor_res - 1, ver_res - 1};
    lv_display_invalidate_area(disp, &all);
    return disp;
}

// Screens go first, from the end of the array; the loop ends only because deleting a screen takes
// it out through lv_display_remove_screen. The timer is deleted before the display it refers to is
// freed.
void lv_display_delete(lv_display_t* disp) {
    while(disp->screen_cnt) lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
    lv_free(disp->screens);
    lv_timer_delete(disp->refr_timer);
    lv_event_remove_all(&disp->event_list);
    for(lv_display_t** p = &lv_display_list; *p; p = &(*p)->next) {
        if(*p == disp) {
            *p = disp->next;
            break;
        }
    }
    // Has to follow the unlinking, so that the list head is another display, or NULL when none is
    // left.
    if(lv_display_default == disp) lv_display_default = lv_display_list;
    lv_free(disp);
}

void lv_display_set_default(lv_display_t* disp) { lv_display_default = disp; }
lv_display_t* lv_display_get_default(void) { return lv_display_default; }
// Start with NULL to get the first display; NULL comes back after the last.
lv_display_t* lv_display_get_next(lv_display_t* disp) { return disp ? disp->next : lv_display_list; }

void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr) {
    disp->screens = (lv_obj_t**)lv_realloc(disp->screens, (disp->screen_cnt + 1) * sizeof(lv_obj_t*));
    disp->screens[disp->screen_cnt++] = scr;
}

void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr) {
    for(uint32_t i = 0; i < disp->screen_cnt; i++) {
        if(disp->screens[i] == scr) {
            // Closes the gap and keeps the order of the remaining screens.
            for(uint32_t j = i + 1; j < disp->screen_cnt; j++) disp->screens[j - 1] = disp->screens[j];
            disp->screen_cnt--;
            break;
        }
    }
    // Clears every role the screen held, so that no refresh draws a deleted object; lv_refr_layers
    // skips NULL layers.
    if(disp->act_scr == scr) disp->act_scr = NULL;
    if(disp->bottom_layer == scr) disp->bottom_layer = NULL;
    if(disp->top_layer == scr) disp->top_layer = NULL;
    if(disp->sys_layer == scr) disp->sys_layer = NULL;
}

// Does not touch the frame buffer: if that is too small for the new size, lv_refr_now draws
// nothing until a larger one is set.
void lv_display_set_resolution(lv_display_t* disp, int32_t hor_res, int32_t ver_res) {
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->layout_dirty = true;
    disp->layout_all = true;
    lv_area_t all = {0, 0, hor_res - 1, ver_res - 1};
    lv_display_invalidate_area(disp, &all);
}
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->ver_res : 0;
}
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
    disp->color_format = color_format;
}
lv_color_format_t lv_display_get_color_format(lv_display_t* disp) { return disp->color_format; }

// The buffer must hold a whole frame at the current resolution and format. It stays the caller's:
// lv_display_delete does not free it.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
    LV_UNUSED(buf2);
    disp->buf = (uint8_t*)buf1;
    disp->buf_size = buf_size;
    disp->render_mode = render_mode;
    lv_area_t all = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_display_invalidate_area(disp, &all);
}

void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) { disp->flush_cb = flush_cb; }
// Must be called once the flush callback's frame has been taken over; until then lv_refr_now
// returns at once.
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }
bool lv_display_flush_is_last(lv_display_t* disp) {
    LV_UNUSED(disp);
    // Each refresh makes a single flush call, so that call is also the last.
    return true;
}
void lv_display_set_driver_data(lv_display_t* disp, void* driver_data) { disp->driver_data = driver_data; }
void* lv_display_get_driver_data(lv_display_t* disp) { return disp->driver_data; }
void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th) {
    if(!disp) disp = lv_display_default;
    disp->theme = th;
    // A screen made before its theme gets it now, while it is still empty.
    if(disp->act_scr && disp->act_scr->child_cnt == 0) lv_theme_apply(disp->act_scr);
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->theme : NULL;
}

lv_event_dsc_t* lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb,
                                        lv_event_code_t filter, void* user_data) {
    return lv_event_add(&disp->event_list, event_cb, filter, user_data);
}

// Goes through the callback list twice, first with the final argument true and then with false;
// the result comes from the second pass.
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    lv_event_send(&disp->event_list, &e, true);
    return lv_event_send(&disp->event_list, &e, false);
}

lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return disp->refr_timer; }
// As in the layer getters below, NULL stands for the default display, and the result is NULL when
// there is no display.
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->act_scr : NULL;
}
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->top_layer : NULL;
}
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->sys_layer : NULL;
}
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    return disp ? disp->bottom_layer : NULL;
}
lv_obj_t* lv_screen_active(void) { return lv_display_get_screen_active(NULL); }
lv_obj_t* lv_layer_top(void) { return lv_display_get_layer_top(NULL); }
lv_obj_t* lv_layer_sys(void) { return lv_display_get_layer_sys(NULL); }
lv_obj_t* lv_layer_bottom(void) { return lv_display_get_layer_bottom(NULL); }

// Switches at once and redraws the whole display. The previous screen is not deleted and can be
// loaded again.
void lv_screen_load(lv_obj_t* scr) {
    lv_display_t* disp = lv_obj_get_display(scr);
    if(!disp) return;
    disp->act_scr = scr;
    disp->layout_dirty = true;
    disp->layout_all = true;
    lv_area_t all = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_display_invalidate_area(disp, &all);
}

bool lv_display_is_invalidation_enabled(lv_display_t* disp) { return !disp->rendering; }

// Areas are kept apart so that small changes far from each other redraw only themselves; an area
// that overlaps or touches a kept one is joined with it when the join covers little more than the
// two, and when the list is full everything is joined into one.
static bool lv_display_join_is_cheap(const lv_area_t* a, const lv_area_t* b) {
    lv_area_t j;
    lv_area_join(&j, a, b);
    // Overlap counts twice in the sum, which leaves some slack. Two 10x10 areas side by side join
    // (200 <= 200); with 40 pixels between them they stay apart (600 > 200).
    return lv_area_get_size(&j) <= lv_area_get_size(a) + lv_area_get_size(b);
}

void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
    // Drawing must not cause another redraw, so areas reported meanwhile are dropped.
    if(disp->rendering) return;
    lv_area_t scr = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_area_t a;
    // Besides skipping what is off screen, this keeps the areas inside the frame buffer;
    // lv_refr_layers clears memory by them without a further check.
    if(!lv_area_intersect(&a, area, &scr)) return;
    // Join with kept areas while that is cheap; the joined area may then swallow others.
    for(bool joined = true; joined;) {
        joined = false;
        for(uint32_t i = 0; i < disp->inv_cnt; i++) {
            if(!lv_display_join_is_cheap(&disp->inv_areas[i], &a)) continue;
            lv_area_join(&a, &a, &disp->inv_areas[i]);
            // The last entry fills the gap, so the list has no order. The scan then restarts with
            // the larger area; it must end, since each join shortens the list.
            disp->inv_areas[i] = disp->inv_areas[--disp->inv_cnt];
            joined = true;
            break;
        }
    }
    // Nothing was cheap to join and no slot is free, so all areas collapse into one and the count
    // restarts from it.
    if(disp->inv_cnt == LV_INV_BUF_SIZE) {
        for(uint32_t i = 0; i < disp->inv_cnt; i++) lv_area_join(&a, &a, &disp->inv_areas[i]);
        disp->inv_cnt = 0;
    }
    disp->inv_areas[disp->inv_cnt++] = a;
}

static void lv_refr_obj_post(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t* obj_clip) {
    bool phases = obj->event_list.cnt > 0;
    // Set again because drawing the children has changed the layer's clip.
    layer->_clip_area = *obj_clip;
    if(phases) lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
    if(phases) lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
}

// Draws an object and its subtree: the main phase, then the children in order, then the post phase
// on top of them. `clip` is what the ancestors leave visible.
static void lv_refr_obj(lv_layer_t* layer, lv_obj_t* obj, const lv_area_t* clip) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    lv_area_t area = obj->coords;
    // Effects may reach beyond the coordinates by ext_draw_size, so visibility is judged on the
    // enlarged area.
    lv_area_increase(&area, obj->ext_draw_size, obj->ext_draw_size);
    lv_area_t obj_clip;
    bool visible = lv_area_intersect(&obj_clip, clip, &area);
    bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    // An object outside the clip can still have visible children when overflow is allowed, so it
    // is not skipped then.
    if(!visible && !overflow) return;
    // No class of the engine draws in the begin and end phases: they go only to objects with
    // event callbacks of their own.
    bool phases = obj->event_list.cnt > 0;
    if(visible) {
        layer->_clip_area = obj_clip;
        if(phases) lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
        if(phases) lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);
    }
    lv_area_t child_clip;
    // Children are cut at the object's own coordinates, not at the enlarged area; with overflow
    // allowed they get the clip this object was given. child_clip is used just when `any` is true.
    bool any = overflow ? (child_clip = *clip, true) : lv_area_intersect(&child_clip, clip, &obj->coords);
    if(any)
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_refr_obj(layer, obj->children[i], &child_clip);
    if(visible) lv_refr_obj_post(layer, obj, &obj_clip);
}

// Whether the object's own background hides everything drawn before it inside `area` (which
// lies inside its coordinates): opaque, of the normal blend, every gradient stop opaque, the
// area clear of the rounded corners, and no event callback of its own that could draw instead.
// Every class draws its content after its base's background, so nothing of it shows through.
static bool lv_refr_obj_covers(lv_obj_t* obj, const lv_area_t* area) {
    if(obj->event_list.cnt > 0) return false;
    // Cheap test first, so that most of the work below is spared for objects that are not opaque.
    if(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) != LV_OPA_COVER) return false;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
    if(dsc.bg_opa != LV_OPA_COVER || dsc.blend_mode != LV_BLEND_MODE_NORMAL) return false;
    if(dsc.bg_grad.dir != LV_GRAD_DIR_NONE)
        for(uint32_t i = 0; i < dsc.bg_grad.stops_count; i++)
            if(dsc.bg_grad.stops[i].opa != LV_OPA_COVER) return false;
    const lv_area_t* c = &obj->coords;
    // The radius is held to half the shorter side: a 100x40 object with radius 200 gets 20.
    int32_t r = LV_MIN(dsc.radius, LV_MIN(lv_area_get_width(c), lv_area_get_height(c)) / 2);
    if(r <= 0) return true;
    // Corners touch just the outer r columns and rows together, so avoiding either is enough. For
    // that 100x40 object at the origin, an area within columns 20 to 79 is clear of them.
    return (area->x1 >= c->x1 + r && area->x2 <= c->x2 - r) || (area->y1 >= c->y1 + r && area->y2 <= c->y2 - r);
}

// The last object in drawing order, within the subtree of `obj`, that hides all drawn before it
// inside `area`; NULL when none does. Only objects whose coordinates hold the area are searched,
// so no ancestor clips what the found object draws there.
static lv_obj_t* lv_refr_find_cover(lv_obj_t* obj, const lv_area_t* area) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN) || !lv_area_is_in(area, &obj->coords, 0)) return NULL;
    // Later children lie on top, so the search goes backwards, and the object itself comes last
    // because its background is beneath all its children.
    for(uint32_t i = obj->child_cnt; i-- > 0;) {
        lv_obj_t* found = lv_refr_find_cover(obj->children[i], area);
        if(found) return found;
    }
    return lv_refr_obj_covers(obj, area) ? obj : NULL;
}

// Draws `cover` and all that follows it in drawing order: its later siblings and those of each
// ancestor, and each ancestor's post phase. What comes before it is hidden under it.
static void lv_refr_from_cover(lv_layer_t* layer, lv_obj_t* cover, const lv_area_t* area) {
    lv_refr_obj(layer, cover, area);
    // Climbs to the screen, finishing each ancestor on the way. Their main phases are left out,
    // since they lie under the cover.
    for(lv_obj_t* child = cover; child->parent; child = child->parent) {
        lv_obj_t* parent = child->parent;
        uint32_t i = 0;
        while(i < parent->child_cnt && parent->children[i] != child) i++;
        // Starts after the child already drawn. Passing `area` unclipped is right, because
        // lv_refr_find_cover has checked that it lies within every ancestor's coordinates.
        for(i++; i < parent->child_cnt; i++) lv_refr_obj(layer, parent->children[i], area);
        lv_area_t obj_clip = parent->coords;
        lv_area_increase(&obj_clip, parent->ext_draw_size, parent->ext_draw_size);
        // Gives the post phase the same clip that lv_refr_obj would have used.
        lv_area_intersect(&obj_clip, area, &obj_clip);
        lv_refr_obj_post(layer, parent, &obj_clip);
    }
}

// Arguments of lv_refr_layers packed behind one pointer. It owns nothing: the layer and the areas
// are locals of lv_refr_now.
typedef struct {
    lv_display_t* disp;
    lv_layer_t* layer;
    const lv_area_t* areas;
    uint32_t area_cnt;
    uint32_t bpp;
} lv_refr_job_t;

// Draws the display's four layers into each invalidated area (on the drawing thread), starting
// from black: nothing below the layers shows through.
static void lv_refr_layers(void* context) {
    lv_refr_job_t* job = (lv_refr_job_t*)context;
    lv_display_t* disp = job->disp;
    // From bottom to top. An entry is NULL when its screen has been deleted.
    lv_obj_t* layers[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for(uint32_t a = 0; a < job->area_cnt; a++) {
        const lv_area_t* area = &job->areas[a];
        uint32_t row_bytes = (uint32_t)lv_area_get_width(area) * job->bpp / 8;
        for(int32_t y = area->y1; y <= area->y2; y++)
            memset(disp->buf + (uint32_t)y * job->layer->stride + (uint32_t)area->x1 * job->bpp / 8, 0, row_bytes);
        job->layer->_clip_area = *area;
        // Drawing starts at the topmost object that hides everything below it in the area.
        uint32_t first = 0;
        lv_obj_t* cover = NULL;
        // Searches from the top layer down and stops at the first cover found.
        for(uint32_t i = 4; i-- > 0 && !cover;) {
            if(layers[i]) cover = lv_refr_find_cover(layers[i], area);
            if(cover) first = i;
        }
        if(cover) lv_refr_from_cover(job->layer, cover, area);
        // Layers below the cover's are skipped: a cover in the active screen gives first = 1, so
        // layers 2 and 3 follow. Without a cover all four are drawn.
        for(uint32_t i = cover ? first + 1 : 0; i < 4; i++)
            if(layers[i]) lv_refr_obj(job->layer, layers[i], area);
    }
}

// Runs one refresh, drawing and flush included; NULL means the default display. When it returns
// early, the areas collected so far stay listed for a later call.
void lv_refr_now(lv_display_t* disp) {
    if(!disp) disp = lv_display_default;
    if(!disp || disp->flushing) return;
    // Comes before the check of the list, because a layout update can move objects and so add
    // areas.
    if(disp->act_scr) lv_obj_update_layout(disp->act_scr);
    else if(disp->screen_cnt) lv_obj_update_layout(disp->screens[0]);
    if(!disp->inv_cnt || !disp->buf || !disp->flush_cb) return;
    uint32_t bpp = lv_color_format_get_bpp(disp->color_format);
    uint32_t stride = (uint32_t)disp->hor_res * bpp / 8;
    // Refuses formats of unknown size and buffers that cannot hold the frame. 800 pixels at 24
    // bits make a stride of 2400 bytes.
    if(bpp == 0 || stride * (uint32_t)disp->ver_res > disp->buf_size) return;
    // Sent before the list is copied, so areas that a handler invalidates here are still drawn in
    // this pass.
    lv_display_send_event(disp, LV_EVENT_REFR_START, NULL);
    lv_area_t areas[LV_INV_BUF_SIZE];
    uint32_t area_cnt = disp->inv_cnt;
    memcpy(areas, disp->inv_areas, area_cnt * sizeof(lv_area_t));
    disp->inv_cnt = 0;
    lv_area_t all = areas[0];
    // The union is for the flush callback; drawing goes area by area, so what lies between them is
    // not redrawn.
    for(uint32_t i = 1; i < area_cnt; i++) lv_area_join(&all, &all, &areas[i]);
    lv_layer_t layer;
    layer.buf = disp->buf;
    layer.color_format = disp->color_format;
    layer.stride = stride;
    lv_area_set(&layer.buf_area, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
    layer._clip_area = all;
    disp->rendering = true;
    lv_refr_job_t job = {disp, &layer, areas, area_cnt, bpp};
    // The job, the layer and the areas are on this stack, so the drawing has to be finished when
    // this call returns.
    lv_draw_sw_run(lv_refr_layers, &job);
    disp->rendering = false;
    // Must be set before the callback, which may call lv_display_flush_ready before it returns;
    // set afterwards, the flag would stay up and block all further refreshes.
    disp->flushing = true;
    // Direct mode: the whole frame is handed over; the area tells what changed.
    disp->flush_cb(disp, &all, disp->buf);
    // Tells that the callback has returned; the transfer itself may still be under way while
    // `flushing` is set.
    lv_display_send_event(disp, LV_EVENT_REFR_READY, NULL);
}

// The timer carries its display as user data, set in lv_display_create.
void lv_display_refr_timer(lv_timer_t* timer) { lv_refr_now((lv_display_t*)lv_timer_get_user_data(timer)); }
