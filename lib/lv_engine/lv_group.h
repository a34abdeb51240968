// Focus groups: an ordered set of objects of which one holds the focused state.
#pragma once

#include <lib/lv_engine/lv_obj.h>

#ifdef __cplusplus
extern "C" {
#endif

// The callback gets just the group, so it reads the focused object with lv_group_get_focused and
// keeps any context of its own in user_data.
typedef void (*lv_group_focus_cb_t)(lv_group_t* group);

// Membership is recorded on both sides: the group lists its objects, and each object points back
// through its own group field. That is why removing or focusing takes only the object.
struct _lv_group_t {
    // Array of obj_cnt object pointers. The group refers to the objects but does not own them, as
    // they are freed through the object tree.
    lv_obj_t** objs;
    uint32_t obj_cnt;
    lv_obj_t* focused;
    lv_group_focus_cb_t focus_cb;
    void* user_data;
    bool wrap;
    bool editing;
    bool frozen;
};

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
// The first object added is focused at once.
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
// lv_obj_destruct_tree calls this for each object it destroys, grouped or not, so an object
// without a group must be accepted.
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_focus_freeze(lv_group_t* group, bool en);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);
void lv_group_set_user_data(lv_group_t* group, void* user_data);
void* lv_group_get_user_data(lv_group_t* group);

#ifdef __cplusplus
}
#endif
