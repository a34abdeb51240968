/*
 * Keeps an ordered list of objects of which at most one has the focus, and moves that focus as
 * members are added, removed or stepped through. Focus changes to another object go through one
 * helper, which updates states, sends the defocus and focus events and then calls the group's
 * callback. Each member points back to its group, so it belongs to one group at a time, and the
 * list and that pointer must change together.
 */
#include <lib/lv_engine/lv_group.h>

#include <lib/lv_engine/lv_mem.h>

lv_group_t* lv_group_create(void) {
    lv_group_t* g = (lv_group_t*)lv_malloc(sizeof(lv_group_t));
    g->wrap = true;
    return g;
}

void lv_group_delete(lv_group_t* group) {
    if(!group) return;
    if(group->focused) lv_obj_remove_state(group->focused, LV_STATE_FOCUSED | LV_STATE_EDITED);
    // The members outlive the group, so their back pointers are cleared before it is freed.
    for(uint32_t i = 0; i < group->obj_cnt; i++) group->objs[i]->group = NULL;
    lv_free(group->objs);
    lv_free(group);
}

static int32_t lv_group_index(const lv_group_t* g, const lv_obj_t* obj) {
    for(uint32_t i = 0; i < g->obj_cnt; i++)
        if(g->objs[i] == obj) return (int32_t)i;
    return -1;
}

static void lv_group_set_focus(lv_group_t* g, lv_obj_t* obj) {
    // Focusing the same object again sends no events and does not call the callback.
    if(g->focused == obj) return;
    lv_obj_t* old = g->focused;
    if(old) {
        // Cleared first, so handlers of the defocus event find no focused object in the group.
        g->focused = NULL;
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_EDITED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, g);
    }
    g->focused = obj;
    if(obj) {
        // Edit mode belongs to the group, so it carries over to the newly focused object.
        lv_obj_add_state(obj, g->editing ? (LV_STATE_FOCUSED | LV_STATE_EDITED) : LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, g);
        if(lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS)) lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
    }
    if(g->focus_cb) g->focus_cb(g);
}

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    if(!group || !obj) return;
    if(obj->group == group) return;
    if(obj->group) lv_group_remove_obj(obj);
    group->objs = (lv_obj_t**)lv_realloc(group->objs, (group->obj_cnt + 1) * sizeof(lv_obj_t*));
    group->objs[group->obj_cnt++] = obj;
    obj->group = group;
    // The first member takes the focus at once, even in a frozen group.
    if(group->obj_cnt == 1) lv_group_set_focus(group, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = obj->group;
    if(!g) return;
    int32_t idx = lv_group_index(g, obj);
    if(g->focused == obj) {
        // With the focus already cleared, the helper called below skips its defocus branch, so the
        // removed object gets no defocus event.
        g->focused = NULL;
        if(!obj->being_deleted) lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_EDITED);
        // The next member takes the focus, or the previous one at the end.
        lv_obj_t* next = NULL;
        if(idx >= 0 && (uint32_t)idx + 1 < g->obj_cnt)
            next = g->objs[idx + 1];
        else if(idx > 0)
            next = g->objs[idx - 1];
        obj->group = NULL;
        // The gap is closed before the focus moves, so event handlers see a list without the
        // removed object. Removing focused B from A, B, C focuses C; removing focused C focuses B.
        for(uint32_t i = (uint32_t)idx; i + 1 < g->obj_cnt; i++) g->objs[i] = g->objs[i + 1];
        g->obj_cnt--;
        if(next) lv_group_set_focus(g, next);
        return;
    }
    for(uint32_t i = (uint32_t)idx; i + 1 < g->obj_cnt; i++) g->objs[i] = g->objs[i + 1];
    g->obj_cnt--;
    obj->group = NULL;
}

void lv_group_remove_all_objs(lv_group_t* group) {
    while(group->obj_cnt) lv_group_remove_obj(group->objs[group->obj_cnt - 1]);
}

void lv_group_focus_obj(lv_obj_t* obj) {
    if(!obj || !obj->group || obj->group->frozen) return;
    lv_group_set_focus(obj->group, obj);
}

// Tries each member at most once, passing over hidden and disabled ones; if none qualifies, the
// focus stays put. Without a focused member, it starts at the first going forward or at the last
// going back.
static void lv_group_step(lv_group_t* g, int32_t dir) {
    if(!g || g->frozen || g->obj_cnt == 0) return;
    int32_t idx = g->focused ? lv_group_index(g, g->focused) : -1;
    int32_t n = (int32_t)g->obj_cnt;
    for(int32_t tries = 0; tries < n; tries++) {
        if(idx < 0)
            idx = dir > 0 ? 0 : n - 1;
        else {
            idx += dir;
            if(idx < 0 || idx >= n) {
                if(!g->wrap) return;
                // Adding n keeps the remainder from going negative: with 4 members, -1 becomes 3
                // and 4 becomes 0.
                idx = (idx + n) % n;
            }
        }
        lv_obj_t* o = g->objs[idx];
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN) || lv_obj_has_state(o, LV_STATE_DISABLED)) continue;
        lv_group_set_focus(g, o);
        return;
    }
}

void lv_group_focus_next(lv_group_t* group) { lv_group_step(group, 1); }
void lv_group_focus_prev(lv_group_t* group) { lv_group_step(group, -1); }
// Freezing blocks stepping and explicit focus requests, but removing the focused member still
// passes the focus on.
void lv_group_focus_freeze(lv_group_t* group, bool en) { group->frozen = en; }
lv_obj_t* lv_group_get_focused(const lv_group_t* group) { return group ? group->focused : NULL; }
void lv_group_set_wrap(lv_group_t* group, bool en) { group->wrap = en; }
bool lv_group_get_wrap(lv_group_t* group) { return group->wrap; }
void lv_group_set_editing(lv_group_t* group, bool edit) {
    group->editing = edit;
    if(group->focused) lv_obj_set_state(group->focused, LV_STATE_EDITED, edit);
}
bool lv_group_get_editing(const lv_group_t* group) { return group->editing; }
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb) { group->focus_cb = focus_cb; }
uint32_t lv_group_get_obj_count(lv_group_t* group) { return group->obj_cnt; }
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index) {
    return index < group->obj_cnt ? group->objs[index] : NULL;
}
void lv_group_set_user_data(lv_group_t* group, void* user_data) { group->user_data = user_data; }
void* lv_group_get_user_data(lv_group_t* group) { return group->user_data; }
