/*
 * Derives a gradient and a position for a floating object from the side of the target it sits on,
 * then keeps the position right through one layout pass. Aligning in LVGL is a single calculation,
 * so overlap_fader_align_to places the fader at once and also listens on the target's nearest
 * ancestor with a layout. The first layout event removes the listener and aligns again. Later size
 * changes need overlap_fader_realign, which requires an earlier overlap_fader_align_to.
 */
#include <applications/services/gui/modules/overlap_fader.h>

#include <core/check.h>

struct OverlapFader {
    Widget base;
    lv_obj_t* target;
    // Object that carries the pending layout listener, NULL when none is registered.
    lv_obj_t* layout_parent;
    // Lives in the fader because the LVGL style keeps a pointer to it, not a copy.
    lv_grad_dsc_t gradient_dscriptor;
    lv_align_t alignment;
};

typedef struct {
    lv_align_t alignment;
    lv_grad_dir_t direction;
    lv_opa_t start_opa;
    lv_opa_t end_opa;
} OverlapFaderSideParams;

// Indexed by OverlapFaderSide, so the rows keep the enum's order. The first opacity belongs to the
// left or top edge: a fader left of the target ends opaque at its right edge, one right of it
// starts opaque at its left.
static const OverlapFaderSideParams overlap_fader_sides[OverlapFaderSidesCount] = {
    {LV_ALIGN_OUT_LEFT_MID, LV_GRAD_DIR_HOR, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_RIGHT_MID, LV_GRAD_DIR_HOR, LV_OPA_COVER, LV_OPA_TRANSP},
    {LV_ALIGN_OUT_TOP_MID, LV_GRAD_DIR_VER, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_BOTTOM_MID, LV_GRAD_DIR_VER, LV_OPA_COVER, LV_OPA_TRANSP},
};

static void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void overlap_fader_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t overlap_fader_class = {
    &widget_class,
    overlap_fader_constructor,
    overlap_fader_destructor,
    NULL,
    NULL,
    "overlap-fader",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(OverlapFader),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void overlap_fader_on_layout_changed(lv_event_t* e);

static void overlap_fader_detach(OverlapFader* fader) {
    if(!fader->layout_parent) return;
    // Matching on the fader as well as the callback leaves other faders' listeners on the same
    // object in place.
    lv_obj_remove_event_cb_with_user_data(fader->layout_parent, overlap_fader_on_layout_changed, fader);
    fader->layout_parent = NULL;
}

static void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    OverlapFader* fader = (OverlapFader*)obj;
    fader->target = NULL;
    fader->layout_parent = NULL;
    fader->alignment = LV_ALIGN_OUT_LEFT_MID;
    // Floating keeps the parent's layout and scrolling from moving the fader.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_FLOATING);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
}

static void overlap_fader_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    // A listener left behind would be called with a freed fader.
    overlap_fader_detach((OverlapFader*)obj);
}

// Once: the layout has placed the target, follow it.
static void overlap_fader_on_layout_changed(lv_event_t* e) {
    OverlapFader* fader = (OverlapFader*)lv_event_get_user_data(e);
    // Detached before aligning, since aligning can itself run a layout and send this event again.
    overlap_fader_detach(fader);
    overlap_fader_realign(fader);
}

static lv_obj_t* overlap_fader_layout_ancestor(lv_obj_t* obj) {
    for(lv_obj_t* p = lv_obj_get_parent(obj); p; p = lv_obj_get_parent(p))
        if(lv_obj_get_style_layout(p, LV_PART_MAIN) != LV_LAYOUT_NONE) return p;
    return NULL;
}

OverlapFader* overlap_fader_alloc(Widget* parent) {
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&overlap_fader_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (OverlapFader*)obj;
}

Widget* overlap_fader_get_base(OverlapFader* fader) {
    velk_check(fader);
    return &fader->base;
}

void overlap_fader_align_to(OverlapFader* fader, Widget* target, OverlapFaderSide side) {
    velk_check(fader);
    velk_check(target);
    velk_check(side < OverlapFaderSidesCount);
    // A second call may name another target, so the old listener goes first.
    overlap_fader_detach(fader);
    fader->target = &target->base;
    const OverlapFaderSideParams* params = &overlap_fader_sides[side];
    fader->alignment = params->alignment;
    lv_grad_dsc_t* grad = &fader->gradient_dscriptor;
    grad->stops_count = 2;
    grad->dir = (uint8_t)params->direction;
    grad->stops[0].color = lv_color_black();
    grad->stops[0].opa = params->start_opa;
    grad->stops[0].frac = 0;
    grad->stops[1].color = lv_color_black();
    grad->stops[1].opa = params->end_opa;
    grad->stops[1].frac = 255;
    lv_obj_set_style_bg_grad(&fader->base.base, grad, LV_PART_MAIN);
    lv_obj_align_to(&fader->base.base, fader->target, fader->alignment, 0, 0);
    fader->layout_parent = overlap_fader_layout_ancestor(fader->target);
    if(fader->layout_parent)
        lv_obj_add_event_cb(fader->layout_parent, overlap_fader_on_layout_changed, LV_EVENT_LAYOUT_CHANGED, fader);
}

void overlap_fader_realign(OverlapFader* fader) {
    velk_check(fader);
    velk_check(fader->target);
    lv_obj_align_to(&fader->base.base, fader->target, fader->alignment, 0, 0);
}
