// The object tree: creation through class chains, deletion, flags, states and events.
#include <lib/lv_engine/lv_obj.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_group.h>
#include <lib/lv_engine/lv_log.h>
#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_theme.h>
#include <string.h>

#define LV_DPI_DEF 130

static void lv_obj_event(const lv_obj_class_t* class_p, lv_event_t* e);
static void lv_obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// Root of every chain that ends here: its NULL base_class stops the recursive and looping walks
// over classes. The initializer is positional, so its order must follow the fields of struct
// _lv_obj_class_t.
const lv_obj_class_t lv_obj_class = {
    NULL,                 // base_class
    lv_obj_constructor,   // constructor_cb
    NULL,                 // destructor_cb
    lv_obj_event,         // event_cb
    NULL,                 // user_data
    "lv_obj",             // name
    LV_DPI_DEF,           // width_def
    LV_DPI_DEF,           // height_def
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_obj_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Runs before the constructors of derived classes, so those can still clear any of these defaults.
static void lv_obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SNAPPABLE |
                  LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                  LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_WITH_ARROW |
                  LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
    // Screens have no parent to pass gestures to, so only child objects get these two flags.
    if(obj->parent) obj->flags |= LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_GESTURE_BUBBLE;
}

// Base behaviour shared by the classes: paints background, border and outline, and reports how far
// the outline reaches outside the object. A derived handler gets this only if it calls
// lv_obj_event_base.
static void lv_obj_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_event_code_t code = lv_event_get_code(e);
    if(code == LV_EVENT_DRAW_MAIN) {
        // Most objects are transparent containers: nothing to draw, nothing more to look up.
        const uint64_t drawn = lv_style_prop_bit(LV_STYLE_BG_OPA) | lv_style_prop_bit(LV_STYLE_BORDER_WIDTH) |
                               lv_style_prop_bit(LV_STYLE_OUTLINE_WIDTH);
        // One mask test replaces three style lookups in the common case. The mask only says that a
        // property may be set, so the real values are still checked below.
        if(!lv_obj_style_may_have_any(obj, drawn)) return;
        if(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) == LV_OPA_TRANSP &&
           lv_obj_get_style_border_width(obj, LV_PART_MAIN) == 0 &&
           lv_obj_get_style_outline_width(obj, LV_PART_MAIN) == 0)
            return;
        // Cannot be NULL for want of a matching code, since LV_EVENT_DRAW_MAIN is one of the codes
        // for which the parameter is a layer.
        lv_layer_t* layer = lv_event_get_layer(e);
        lv_draw_rect_dsc_t dsc;
        lv_draw_rect_dsc_init(&dsc);
        lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
        lv_draw_rect(layer, &dsc, &obj->coords);
    } else if(code == LV_EVENT_REFR_EXT_DRAW_SIZE) {
        // The parameter points to a running maximum shared by the handlers, so it may be raised
        // but never lowered. An outline of width 2 with pad 3 needs 5: a stored 4 becomes 5, a
        // stored 8 stays.
        int32_t* s = (int32_t*)lv_event_get_param(e);
        int32_t w = lv_obj_get_style_outline_width(obj, LV_PART_MAIN);
        if(w > 0 && lv_obj_get_style_outline_opa(obj, LV_PART_MAIN) > 0) {
            int32_t ext = w + lv_obj_get_style_outline_pad(obj, LV_PART_MAIN);
            if(ext > *s) *s = ext;
        }
    }
}

// A class with instance_size 0 takes the size of its nearest base that states one.
static uint32_t lv_obj_class_instance_size(const lv_obj_class_t* c) {
    while(c && c->instance_size == 0) c = c->base_class;
    return c ? c->instance_size : sizeof(lv_obj_t);
}

// First half of creation: allocates the block and links it into the tree, but runs no constructor
// and sends no event. lv_obj_class_init_obj must follow before the object is used.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    uint32_t size = lv_obj_class_instance_size(class_p);
    // The base fields are written whatever the class says, so the block may not be smaller than
    // lv_obj_t.
    if(size < sizeof(lv_obj_t)) size = sizeof(lv_obj_t);
    lv_obj_t* obj = (lv_obj_t*)lv_malloc(size);
    obj->class_p = class_p;
    obj->parent = parent;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    if(!parent) {
        lv_display_t* disp = lv_display_get_default();
        LV_ASSERT_MSG(disp != NULL, "no display for a screen");
        // Only screens store the display; other objects find it by walking up to their screen.
        obj->disp = disp;
        // Both corners are inclusive, so a 320 pixel wide display gives x2 = 319.
        lv_area_set(&obj->coords, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
        lv_display_add_screen(disp, obj);
    } else {
        // The array grows by one slot per child and may move, so no pointer into it may be kept
        // across a creation.
        parent->children = (lv_obj_t**)lv_realloc(parent->children,
                                                  (parent->child_cnt + 1) * sizeof(lv_obj_t*));
        parent->children[parent->child_cnt++] = obj;
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        // With inclusive corners, x2 one below x1 is an empty area: a parent at x1 = 10 gives the
        // child 10 to 9, a width of 0, until layout sizes it.
        obj->coords.x2 = parent->coords.x1 - 1;
        obj->coords.y2 = parent->coords.y1 - 1;
    }
    return obj;
}

// Recurses to the root first, so each constructor finds the work of its base classes done.
static void lv_obj_construct(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    if(class_p->base_class) lv_obj_construct(class_p->base_class, obj);
    if(class_p->constructor_cb) class_p->constructor_cb(class_p, obj);
}

// Second half of creation. The theme is applied before the constructors, which therefore run with
// the theme's styles in place. The events come last, when the object is fully built: first to the
// object, then to its parent, then to the display.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    lv_theme_apply(obj);
    lv_obj_construct(obj->class_p, obj);
    lv_obj_refresh_ext_draw_size(obj);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_CREATE, NULL);
    lv_obj_t* parent = obj->parent;
    if(parent) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(parent, LV_EVENT_CHILD_CREATED, obj);
    }
    lv_display_t* disp = lv_obj_get_display(obj);
    if(disp) lv_display_send_event(disp, LV_EVENT_CREATE, obj);
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Reverse of construction: the most derived destructor runs first, while the state of its bases is
// still intact.
static void lv_obj_destruct(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    if(class_p->destructor_cb) class_p->destructor_cb(class_p, obj);
    if(class_p->base_class) lv_obj_destruct(class_p->base_class, obj);
}

// Takes the object out of its parent's array, or off its display if it is a screen. It leaves
// obj->parent as it was, so a caller that keeps the object must set the new parent itself.
static void lv_obj_detach(lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    if(parent) {
        for(uint32_t i = 0; i < parent->child_cnt; i++) {
            if(parent->children[i] == obj) {
                // Closes the gap by shifting, which keeps the siblings in order.
                for(uint32_t j = i + 1; j < parent->child_cnt; j++)
                    parent->children[j - 1] = parent->children[j];
                parent->child_cnt--;
                break;
            }
        }
        // An empty list is held as NULL, so the next child starts again from a NULL realloc.
        if(parent->child_cnt == 0) {
            lv_free(parent->children);
            parent->children = NULL;
        }
    } else if(obj->disp) {
        lv_display_remove_screen(obj->disp, obj);
    }
}

// Deletes the children first, then runs the destructors along the class chain.
void lv_obj_destruct_tree(lv_obj_t* obj) {
    // Set before the event goes out, so a delete handler that calls lv_obj_delete on this object
    // returns at once instead of destroying it twice.
    obj->being_deleted = true;
    // Handlers see the object with its children, styles and group still in place. A parent hears
    // of its deletion before its children do.
    lv_obj_send_event(obj, LV_EVENT_DELETE, NULL);
    while(obj->child_cnt) lv_obj_destruct_tree(obj->children[0]);
    // The group and the animations hold the object's address, so both must let go of it before the
    // memory is freed.
    lv_group_remove_obj(obj);
    lv_anim_delete(obj, NULL);
    lv_obj_destruct(obj->class_p, obj);
    lv_obj_remove_style_all(obj);
    lv_event_remove_all(&obj->event_list);
    // Detaching also drives the loop over the children above: each child shortens its parent's
    // array here, and the next one moves to index 0.
    lv_obj_detach(obj);
    lv_free(obj);
}

// Public entry for deletion. Only the object named here reports to its parent; its descendants go
// through lv_obj_destruct_tree, which sends them a delete event but no child events.
void lv_obj_delete(lv_obj_t* obj) {
    if(!obj || obj->being_deleted) return;
    // Must come first, while the object still has its coordinates and its place on the screen.
    lv_obj_invalidate(obj);
    // Parent and display are read now, because obj is freed memory after the destruct call.
    lv_obj_t* parent = obj->parent;
    lv_display_t* disp = lv_obj_get_display(obj);
    lv_obj_destruct_tree(obj);
    if(disp) disp->layout_dirty = true;
    if(disp) disp->layout_all = true;
    // A parent that is itself going away is not told about its lost children. The event parameter
    // is NULL, as the child no longer exists.
    if(parent && !parent->being_deleted) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, NULL);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, NULL);
    }
}

// Takes the last child each time, so detaching has nothing to shift. Going through lv_obj_delete
// means the parent gets its child events for each one.
void lv_obj_clean(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    while(obj->child_cnt) lv_obj_delete(obj->children[obj->child_cnt - 1]);
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj ? obj->parent : NULL; }

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    const lv_obj_t* o = obj;
    while(o && o->parent) o = o->parent;
    return (lv_obj_t*)o;
}

// The display is found through the screen at the top of the tree, so the cost grows with the
// object's depth. NULL gives NULL.
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    lv_obj_t* scr = lv_obj_get_screen(obj);
    return scr ? scr->disp : NULL;
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    if(!obj) return NULL;
    // With 3 children, -1 becomes 2, the last one, while -4 becomes -1 and yields NULL below.
    if(idx < 0) idx += (int32_t)obj->child_cnt;
    if(idx < 0 || (uint32_t)idx >= obj->child_cnt) return NULL;
    return obj->children[idx];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) { return obj ? obj->child_cnt : 0; }

// Searches the parent's array, so the cost grows with the number of siblings. Gives -1 for NULL
// and for screens.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if(!obj || !obj->parent) return -1;
    for(uint32_t i = 0; i < obj->parent->child_cnt; i++)
        if(obj->parent->children[i] == obj) return (int32_t)i;
    return -1;
}

// Shifts the objects between the old and the new place by one and drops obj into the gap. Moving A
// to index 2 in A B C D gives B C A D. Screens and indexes out of range are ignored.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    lv_obj_t* p = obj->parent;
    if(!p) return;
    if(index < 0) index += (int32_t)p->child_cnt;
    if(index < 0 || (uint32_t)index >= p->child_cnt) return;
    int32_t cur = lv_obj_get_index(obj);
    while(cur < index) {
        p->children[cur] = p->children[cur + 1];
        cur++;
    }
    while(cur > index) {
        p->children[cur] = p->children[cur - 1];
        cur--;
    }
    p->children[index] = obj;
    lv_obj_mark_layout_as_dirty(p);
    lv_obj_invalidate(p);
}

// Moves the object with its whole subtree to the end of another parent's list. Screens stay as
// they are, since they hang on a display instead of a parent.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    if(!obj->parent || !parent || obj->parent == parent) return;
    // Done before detaching, so the place the object leaves is redrawn.
    lv_obj_invalidate(obj);
    lv_obj_t* old = obj->parent;
    lv_obj_detach(obj);
    // The old link was still needed by lv_obj_detach, so it is replaced only now.
    obj->parent = parent;
    parent->children = (lv_obj_t**)lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t*));
    parent->children[parent->child_cnt++] = obj;
    lv_obj_mark_layout_as_dirty(obj);
    // Both sides need layout: the new parent is reached through obj, the old one has to close the
    // gap.
    lv_obj_mark_layout_as_dirty(old);
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }

bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj && obj->class_p == class_p;
}

bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if(!obj) return false;
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if(c == class_p) return true;
    return false;
}

// Depth-first search that compares addresses and never reads through obj, so it can be asked about
// a pointer whose object is gone.
static bool lv_obj_tree_contains(const lv_obj_t* root, const lv_obj_t* obj) {
    if(root == obj) return true;
    for(uint32_t i = 0; i < root->child_cnt; i++)
        if(lv_obj_tree_contains(root->children[i], obj)) return true;
    return false;
}

// Walks every object of every display's screens until it finds a match, which makes it costly in
// large trees. NULL is never found.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    for(lv_display_t* d = lv_display_get_next(NULL); d; d = lv_display_get_next(d))
        for(uint32_t i = 0; i < d->screen_cnt; i++)
            if(lv_obj_tree_contains(d->screens[i], obj)) return true;
    return false;
}

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }
void* lv_obj_get_user_data(const lv_obj_t* obj) { return obj->user_data; }
lv_group_t* lv_obj_get_group(const lv_obj_t* obj) { return obj->group; }

// Flags that change whether or how the parent places the object; other flags need no new layout.
#define LV_OBJ_FLAGS_OF_LAYOUT (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    lv_obj_flag_t old = obj->flags;
    // The area is invalidated while the object still counts as visible; once the flag is set it
    // would be too late.
    if(f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    obj->flags |= f;
    // The exclusive or leaves just the bits that really changed, so adding a flag the object
    // already has costs no layout.
    if((old ^ obj->flags) & LV_OBJ_FLAGS_OF_LAYOUT) {
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_invalidate(obj->parent);
    }
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    lv_obj_flag_t old = obj->flags;
    obj->flags &= ~f;
    if((old ^ obj->flags) & LV_OBJ_FLAGS_OF_LAYOUT) {
        lv_obj_mark_layout_as_dirty(obj);
        // Here the redraw follows the change, the reverse of hiding: the object has to count as
        // visible again first.
        lv_obj_invalidate(obj);
        if(obj->parent) lv_obj_invalidate(obj->parent);
    }
}

void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if(v)
        lv_obj_add_flag(obj, f);
    else
        lv_obj_remove_flag(obj, f);
}

// Asks for all bits of f: with LV_OBJ_FLAG_SCROLL_CHAIN both directions must be set, whereas the
// _any variant accepts either.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) != 0; }

// Styles are selected by state, so a changed state can change any property of any part. Comparing
// with the old value avoids that refresh when nothing changed.
static void lv_obj_state_changed(lv_obj_t* obj, lv_state_t old) {
    if(old == obj->state) return;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_INV);
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    lv_state_t old = obj->state;
    obj->state |= state;
    lv_obj_state_changed(obj, old);
}

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    lv_state_t old = obj->state;
    // The complement is computed as an int, hence the cast back to 16 bits.
    obj->state &= (lv_state_t)~state;
    lv_obj_state_changed(obj, old);
}

void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
    if(v)
        lv_obj_add_state(obj, state);
    else
        lv_obj_remove_state(obj, state);
}

lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }
// True if any of the given bits is set, unlike lv_obj_has_flag. LV_STATE_DEFAULT is 0 and so
// always gives false.
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) != 0; }

// Event lists

lv_event_dsc_t* lv_event_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter,
                             void* user_data) {
    // Each descriptor is a block of its own, so the returned pointer stays valid when the array
    // moves.
    lv_event_dsc_t* dsc = (lv_event_dsc_t*)lv_malloc(sizeof(lv_event_dsc_t));
    dsc->cb = cb;
    dsc->filter = filter;
    dsc->user_data = user_data;
    list->dsc = (lv_event_dsc_t**)lv_realloc(list->dsc, (list->cnt + 1) * sizeof(lv_event_dsc_t*));
    // A send in progress reads cnt and dsc afresh at each step, so a callback added by a handler
    // can already be reached in the same walk.
    list->dsc[list->cnt++] = dsc;
    return dsc;
}

// Frees the descriptors marked as removed and closes the gaps, but only when no send is walking
// the list, as shifting entries would make the walk skip some. With the second of three removed,
// the third moves to index 1 and cnt becomes 2.
static void lv_event_compact(lv_event_list_t* list) {
    if(list->sending || !list->has_removed) return;
    uint32_t n = 0;
    for(uint32_t i = 0; i < list->cnt; i++) {
        if(list->dsc[i]->cb)
            list->dsc[n++] = list->dsc[i];
        else
            lv_free(list->dsc[i]);
    }
    list->cnt = n;
    list->has_removed = false;
    if(n == 0) {
        lv_free(list->dsc);
        list->dsc = NULL;
    }
}

// Shared removal. With `which` it matches that one descriptor, otherwise the callback and, if
// match_ud is set, its user data. The `count` pointer also picks the mode: with it every match
// goes, without it only the first.
static bool lv_event_remove_where(lv_event_list_t* list, lv_event_cb_t cb, bool match_ud,
                                  void* user_data, lv_event_dsc_t* which, uint32_t* count) {
    bool any = false;
    for(uint32_t i = 0; i < list->cnt; i++) {
        lv_event_dsc_t* d = list->dsc[i];
        if(!d->cb) continue;
        bool hit = which ? d == which : (d->cb == cb && (!match_ud || d->user_data == user_data));
        if(!hit) continue;
        // A NULL callback marks the entry as removed. Sends skip it from now on, and
        // lv_event_compact frees it once the list is idle.
        d->cb = NULL;
        list->has_removed = true;
        any = true;
        if(count) (*count)++;
        if(!count) break;
    }
    lv_event_compact(list);
    return any;
}

// Frees live and marked descriptors alike and leaves an empty list to which lv_event_add can add
// again.
void lv_event_remove_all(lv_event_list_t* list) {
    for(uint32_t i = 0; i < list->cnt; i++) lv_free(list->dsc[i]);
    lv_free(list->dsc);
    list->dsc = NULL;
    list->cnt = 0;
    list->has_removed = false;
}

// Calls the matching callbacks of one kind in the order they were added. Objects call it twice,
// before the class handler with preprocess true and after it with false.
lv_result_t lv_event_send(lv_event_list_t* list, lv_event_t* e, bool preprocess) {
    if(list->cnt == 0) return LV_RESULT_OK; // nothing to call, nothing to compact
    // Counts nested sends, so that only the outermost one compacts the list.
    list->sending++;
    for(uint32_t i = 0; i < list->cnt; i++) {
        lv_event_dsc_t* d = list->dsc[i];
        if(!d->cb) continue;
        bool is_pre = (d->filter & LV_EVENT_PREPROCESS) != 0;
        if(is_pre != preprocess) continue;
        // A filter of LV_EVENT_CLICKED (7) with the preprocess bit is 0x8007: it runs in the
        // preprocess pass only and is compared as 7. LV_EVENT_ALL is 0 and matches every code.
        uint32_t f = d->filter & ~LV_EVENT_PREPROCESS;
        if(f != LV_EVENT_ALL && f != (uint32_t)e->code) continue;
        // Each descriptor has its own user data, so it is swapped in just before its callback.
        e->user_data = d->user_data;
        d->cb(e);
        // Stopping still returns LV_RESULT_OK, so the caller has to look at the flag itself.
        if(e->stop_processing) break;
    }
    list->sending--;
    lv_event_compact(list);
    return LV_RESULT_OK;
}

lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data) {
    return lv_event_add(&obj->event_list, event_cb, filter, user_data);
}

// Removes the first registration of this callback; one added twice needs two calls.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    return lv_event_remove_where(&obj->event_list, event_cb, false, NULL, NULL, NULL);
}

uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data) {
    uint32_t n = 0;
    lv_event_remove_where(&obj->event_list, event_cb, true, user_data, NULL, &n);
    return n;
}

// A NULL descriptor removes nothing: the search then looks for a NULL callback, and such entries
// are skipped.
bool lv_obj_remove_event_dsc(lv_obj_t* obj, lv_event_dsc_t* dsc) {
    return lv_event_remove_where(&obj->event_list, NULL, false, NULL, dsc, NULL);
}

uint32_t lv_obj_get_event_count(const lv_obj_t* obj) {
    uint32_t n = 0;
    // Entries removed during a send stay in the array until it ends, so cnt alone could be too
    // high.
    for(uint32_t i = 0; i < obj->event_list.cnt; i++)
        if(obj->event_list.dsc[i]->cb) n++;
    return n;
}

// Lets a class handler pass an event down to its base. With class_p NULL it starts at the object's
// own class, which is how sending reaches the first handler; otherwise it starts one class below
// class_p. Classes without a handler are skipped, and the end of the chain is not an error.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    const lv_obj_class_t* base;
    if(class_p)
        base = class_p->base_class;
    else
        base = ((lv_obj_t*)e->current_target)->class_p;
    while(base && !base->event_cb) base = base->base_class;
    if(!base) return LV_RESULT_OK;
    e->prev_class = base;
    base->event_cb(base, e);
    return LV_RESULT_OK;
}

// Order for one object: preprocess callbacks, class handler, then ordinary callbacks. A preprocess
// callback that stops processing therefore also keeps the class handler from running.
static lv_result_t lv_obj_event_send_core(lv_event_t* e) {
    lv_obj_t* obj = (lv_obj_t*)e->current_target;
    lv_result_t res = lv_event_send(&obj->event_list, e, true);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_obj_event_base(NULL, e);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_event_send(&obj->event_list, e, false);
    if(res == LV_RESULT_OK && !e->stop_bubbling && obj->parent &&
       (obj->flags & LV_OBJ_FLAG_EVENT_BUBBLE)) {
        // The same event moves up with only current_target changed, so handlers on the parent can
        // still find the object where it began.
        e->current_target = obj->parent;
        res = lv_obj_event_send_core(e);
    }
    return res;
}

// The event lives on this stack frame, so handlers may not keep its pointer after they return. All
// handlers have run by the time this returns.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    if(!obj) return LV_RESULT_INVALID;
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    return lv_obj_event_send_core(&e);
}

lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return (lv_obj_t*)e->original_target; }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return (lv_obj_t*)e->current_target; }
void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
// Strips the preprocess bit, so callers can compare with the plain codes.
lv_event_code_t lv_event_get_code(lv_event_t* e) {
    return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS);
}
void* lv_event_get_param(lv_event_t* e) { return e->param; }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = true; }
void lv_event_stop_processing(lv_event_t* e) { e->stop_processing = true; }

// The parameter has a different type for each event, so it is given out as a layer only for the
// codes that carry one.
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    switch(e->code) {
    case LV_EVENT_DRAW_MAIN_BEGIN:
    case LV_EVENT_DRAW_MAIN:
    case LV_EVENT_DRAW_MAIN_END:
    case LV_EVENT_DRAW_POST_BEGIN:
    case LV_EVENT_DRAW_POST:
    case LV_EVENT_DRAW_POST_END: return (lv_layer_t*)e->param;
    default: return NULL;
    }
}
