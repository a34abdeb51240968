/*
 * Styles an object through the theme of its display and answers queries for theme fonts and
 * colours. Applying first strips the object's styles, then runs the theme chain once for each
 * class the object should be themed as, base class first. Queries fall back to fixed defaults when
 * there is no theme.
 */
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_theme.h>
#include <lib/lv_engine/font/lv_font.h>

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* disp = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return lv_display_get_theme(disp);
}

static void lv_theme_apply_chain(lv_theme_t* th, lv_obj_t* obj) {
    // Parents run first, so a child theme's callback works on top of what they added. A loop in
    // the parent links would recurse without end.
    if(th->parent) lv_theme_apply_chain(th->parent, obj);
    if(th->apply_cb) th->apply_cb(th, obj);
}

static void lv_theme_apply_as(lv_theme_t* th, lv_obj_t* obj) {
    const lv_obj_class_t* original = obj->class_p;
    if(original->base_class && original->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        // The callback receives only the object, so class_p is swapped for the pass and restored
        // afterwards. With inheritable class C over plain class B, the chain runs as B, then as C.
        obj->class_p = original->base_class;
        lv_theme_apply_as(th, obj);
        obj->class_p = original;
    }
    lv_theme_apply_chain(th, obj);
}

void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // Returning before the removal keeps the existing styles when the display has no theme.
    if(!th) return;
    lv_obj_remove_style_all(obj);
    lv_theme_apply_as(th, obj);
}

void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) { new_theme->parent = parent; }
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }

const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // A theme that leaves this font NULL gets the same default as a missing theme.
    return th && th->font_small ? th->font_small : LV_FONT_DEFAULT;
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_normal ? th->font_normal : LV_FONT_DEFAULT;
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_large ? th->font_large : LV_FONT_DEFAULT;
}
lv_color_t lv_theme_get_color_primary(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // Colours have no unset value, so black is returned only when there is no theme.
    return th ? th->color_primary : lv_color_black();
}
lv_color_t lv_theme_get_color_secondary(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->color_secondary : lv_color_black();
}
