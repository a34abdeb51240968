// Style lookup on objects: local styles first, then added styles from the newest; among those
// whose state is within the object's state, the highest state wins. Text properties fall back
// to the parent's main part; the rest to the defaults.
#include <lib/lv_engine/font/lv_font.h>
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_obj.h>

// The union of the masks of the object's styles: which properties any of them can hold,
// recomputed when any style changed since.
static inline uint64_t lv_obj_style_mask(const lv_obj_t* obj) {
    // The cache is refreshed even for a const object, so const is cast away here and a plain
    // lookup can write to the object.
    lv_obj_t* o = (lv_obj_t*)obj;
    // The stored value is the generation plus one, so writing 0 to style_mask_gen forces a
    // recount: at generation 0 a fresh mask holds 1, and 0 still reads as stale.
    if(o->style_mask_gen != lv_style_generation + 1) {
        uint64_t mask = 0;
        for(uint32_t i = 0; i < o->style_cnt; i++) mask |= o->styles[i].style->mask;
        o->style_mask = mask;
        o->style_mask_gen = lv_style_generation + 1;
    }
    return o->style_mask;
}

// A true result is only a hint: the mask mixes all parts and states, so the style holding the
// property may not apply. False does prove that none of the object's styles has it.
static inline bool lv_obj_may_have_prop(const lv_obj_t* obj, lv_style_prop_t prop) {
    return (lv_obj_style_mask(obj) & lv_style_prop_bit(prop)) != 0;
}

bool lv_obj_style_may_have_any(const lv_obj_t* obj, uint64_t props) { return (lv_obj_style_mask(obj) & props) != 0; }

// One pass from the newest style: the highest state within the object's state wins; at equal
// states a local style beats an added one, and the newer of two alike wins.
static bool lv_obj_find_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop,
                             lv_style_value_t* out) {
    if(!lv_obj_may_have_prop(obj, prop)) return false;
    lv_state_t state = obj->state;
    // Starts below the default state 0, so a style for state 0 can still be taken and a negative
    // value at the end means nothing was found.
    int32_t best = -1;
    bool best_local = false;
    for(int32_t i = (int32_t)obj->style_cnt - 1; i >= 0; i--) {
        const lv_obj_style_t* s = &obj->styles[i];
        if(lv_obj_style_get_selector_part(s->selector) != part) continue;
        lv_state_t st = lv_obj_style_get_selector_state(s->selector);
        // Skips a style that needs a state bit the object lacks, or that ranks below the one held.
        // With object state 3, a style for state 4 is skipped (4 & ~3 is 4), while 1 and 2 both
        // qualify and 2 wins.
        if((st & ~state) != 0 || (int32_t)st < best) continue;
        // The walk goes from newest to oldest, so at an equal state the held value stays unless it
        // came from an added style and this one is local.
        if((int32_t)st == best && (best_local || !s->is_local)) continue;
        lv_style_value_t v;
        // A style without the property must not raise best, or it would hide a lower state that
        // does have it.
        if(!lv_style_get_prop(s->style, prop, &v)) continue;
        *out = v;
        best = st;
        best_local = s->is_local;
        // A qualifying state is a subset of the object's bits and so never exceeds it; a local
        // style at the full state cannot be beaten by older entries.
        if(st == state && best_local) return true;
    }
    return best >= 0;
}

lv_style_value_t lv_obj_style_prop_get_default(const lv_obj_t* obj, lv_style_prop_t prop) {
    lv_style_value_t v;
    // Properties without a case below come back as NULL or 0.
    v.ptr = NULL;
    v.num = 0;
    switch(prop) {
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT:
        // Walks from the object's own class towards its bases; the first nonzero size wins, so a
        // class leaves 0 to take over its base's default.
        for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
            int32_t d = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            if(d != 0) {
                v.num = d;
                break;
            }
        }
        break;
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
    case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
    case LV_STYLE_BG_GRAD_STOP: v.num = 255; break;
    case LV_STYLE_BG_MAIN_OPA:
    case LV_STYLE_BG_GRAD_OPA:
    case LV_STYLE_BORDER_OPA:
    case LV_STYLE_OUTLINE_OPA:
    case LV_STYLE_IMAGE_OPA:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_OPA: v.num = LV_OPA_COVER; break;
    case LV_STYLE_TEXT_FONT: v.ptr = LV_FONT_DEFAULT; break;
    default: break;
    }
    return v;
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    const lv_obj_t* o = obj;
    bool inherited = lv_style_prop_is_inherited(prop);
    lv_style_value_t v;
    while(o) {
        if(lv_obj_find_prop(o, part, prop, &v)) return v;
        if(!inherited) break;
        o = o->parent;
        // Ancestors are asked for their main part, whichever part the search began with.
        part = LV_PART_MAIN;
    }
    // By now o may be NULL or an ancestor, so the default is asked for the original object.
    return lv_obj_style_prop_get_default(obj, prop);
}

// Only the part of the selector counts: the search uses the object's current state, and neither
// parents nor defaults are consulted.
bool lv_obj_has_style_prop(const lv_obj_t* obj, lv_style_selector_t selector, lv_style_prop_t prop) {
    lv_style_value_t v;
    return lv_obj_find_prop(obj, lv_obj_style_get_selector_part(selector), prop, &v);
}

// Starts with the opacity of the given part and mixes in the main part of each ancestor, stopping
// early once the result is 0.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part) {
    lv_opa_t opa = lv_obj_get_style_opa(obj, part);
    // An ancestor without any opacity style is fully opaque: mixing with 255 changes nothing.
    for(const lv_obj_t* p = obj->parent; p && opa; p = p->parent)
        if(lv_obj_may_have_prop(p, LV_STYLE_OPA)) opa = lv_opa_mix(opa, lv_obj_get_style_opa(p, LV_PART_MAIN));
    return opa;
}

// Inherited properties (the font) reach the whole subtree.
static void lv_obj_mark_subtree_layout(lv_obj_t* obj) {
    obj->layout_sub_dirty = true;
    obj->layout_self_dirty = true;
    for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_mark_subtree_layout(obj->children[i]);
}

// Part and property are ignored, so every change costs a redraw and a new layout of the whole
// subtree. The event goes last, when the layout marks are already set.
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    LV_UNUSED(part);
    LV_UNUSED(prop);
    lv_obj_invalidate(obj);
    lv_obj_mark_subtree_layout(obj);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_refresh_ext_draw_size(obj);
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, NULL);
}

// Only the pointer is kept, so the style must outlive its use here. The entry goes at the end,
// which lookup treats as newest, and adding the same style twice makes two entries. The array may
// move, so pointers into obj->styles do not survive this call.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    obj->styles = (lv_obj_style_t*)lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    obj->styles[obj->style_cnt].style = style;
    obj->styles[obj->style_cnt].selector = selector;
    obj->styles[obj->style_cnt].is_local = false;
    obj->style_cnt++;
    obj->style_mask_gen = 0;
    lv_obj_refresh_style(obj, lv_obj_style_get_selector_part(selector), LV_STYLE_PROP_INV);
}

// A NULL style, LV_PART_ANY and LV_STATE_ANY each act as wildcards. Otherwise the state must be
// equal, not merely contained as in lookup.
static bool lv_obj_style_matches(const lv_obj_style_t* s, const lv_style_t* style,
                                 lv_style_selector_t selector) {
    lv_part_t part = lv_obj_style_get_selector_part(selector);
    lv_state_t state = lv_obj_style_get_selector_state(selector);
    if(style && s->style != style) return false;
    if(part != LV_PART_ANY && lv_obj_style_get_selector_part(s->selector) != part) return false;
    if(state != LV_STATE_ANY && lv_obj_style_get_selector_state(s->selector) != state) return false;
    return true;
}

// Compacts the array in place and keeps the order, which lookup depends on: removing B from A, B,
// C moves C to index 1 and leaves n at 2.
static bool lv_obj_remove_styles(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    bool any = false;
    uint32_t n = 0;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        lv_obj_style_t* s = &obj->styles[i];
        if(lv_obj_style_matches(s, style, selector)) {
            // Local styles were allocated by lv_obj_set_local_style_prop and belong to the object,
            // so they are freed here; added ones stay with their owner.
            if(s->is_local) {
                lv_style_reset((lv_style_t*)s->style);
                lv_free((void*)s->style);
            }
            any = true;
            continue;
        }
        obj->styles[n++] = *s;
    }
    obj->style_cnt = n;
    obj->style_mask_gen = 0;
    if(n == 0) {
        lv_free(obj->styles);
        obj->styles = NULL;
    }
    return any;
}

bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    bool any = lv_obj_remove_styles(obj, style, selector);
    // An object being deleted gets no redraw, layout or style event.
    if(any && !obj->being_deleted) lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
    return any;
}

void lv_obj_remove_style_all(lv_obj_t* obj) {
    if(obj->style_cnt == 0) return;
    // The NULL style and both wildcards match every entry, so local values are lost too.
    lv_obj_remove_style(obj, NULL, LV_PART_ANY | LV_STATE_ANY);
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    lv_style_t* local = NULL;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        // The whole selector must be equal, so each part and state pair has its own local style,
        // created on first use.
        if(obj->styles[i].is_local && obj->styles[i].selector == selector) {
            local = (lv_style_t*)obj->styles[i].style;
            break;
        }
    }
    if(!local) {
        local = (lv_style_t*)lv_malloc(sizeof(lv_style_t));
        lv_style_init(local);
        obj->styles = (lv_obj_style_t*)lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
        obj->styles[obj->style_cnt].style = local;
        obj->styles[obj->style_cnt].selector = selector;
        obj->styles[obj->style_cnt].is_local = true;
        obj->style_cnt++;
        obj->style_mask_gen = 0;
    }
    // The same value again changes nothing: no redraw, no new layout.
    lv_style_value_t old;
    if(lv_style_get_prop(local, prop, &old) && lv_style_value_equal(prop, old, value)) return;
    lv_style_set_prop(local, prop, value);
    lv_obj_refresh_style(obj, lv_obj_style_get_selector_part(selector), prop);
}

// A local style left without properties stays in the list for later use. Returning at the first
// match is enough, since the setter keeps one local style per selector.
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_selector_t selector) {
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        if(obj->styles[i].is_local && obj->styles[i].selector == selector) {
            bool removed = lv_style_remove_prop((lv_style_t*)obj->styles[i].style, prop);
            if(removed) lv_obj_refresh_style(obj, lv_obj_style_get_selector_part(selector), prop);
            return removed;
        }
    }
    return false;
}

static void lv_obj_invalidate_tree_styles(lv_obj_t* obj) {
    for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_invalidate_tree_styles(obj->children[i]);
    lv_obj_refresh_ext_draw_size(obj);
}

// The users of the style are not searched for: every screen of every display is refreshed as if it
// used it. Unlike lv_obj_refresh_style, this sends no LV_EVENT_STYLE_CHANGED itself.
void lv_obj_report_style_change(lv_style_t* style) {
    LV_UNUSED(style);
    for(lv_display_t* d = lv_display_get_next(NULL); d; d = lv_display_get_next(d)) {
        for(uint32_t i = 0; i < d->screen_cnt; i++) lv_obj_invalidate_tree_styles(d->screens[i]);
        d->layout_dirty = true;
        d->layout_all = true;
        // Area corners are inclusive, hence the minus one: a width of 800 covers x from 0 to 799.
        lv_area_t all = {0, 0, d->hor_res - 1, d->ver_res - 1};
        lv_display_invalidate_area(d, &all);
    }
}
