/*
 * Keeps a stack of scene ids whose top is the current scene, and turns navigation calls into exit
 * and enter callbacks. A change runs the old scene's exit callback while its id is still on top,
 * then alters the stack, then enters the new top. Scenes further down have already been exited and
 * get no callback until they come back to the top. Events go to the current scene alone. The
 * caller's context is handed to each callback, while per-scene data lives as long as the manager.
 */
#include <applications/services/gui/scene_manager/scene_manager.h>

#include <core/check.h>
#include <core/memmgr.h>

#include <string.h>

typedef struct {
    size_t size;
    size_t alloc;
    uint32_t* ptr;
} SceneIdStack;

// The scene table is borrowed, not copied, so it must outlive the manager. Both scenes and
// scene_data are indexed by scene id.
struct SceneManager {
    const SceneArray* scenes;
    SceneData** scene_data;
    uint32_t scene_count;
    SceneIdStack scene_id_stack;
    void* context;
};

// Grows to twice the larger of the capacity and 8: 16 ids first, then doubling.
static void scene_id_stack_push(SceneIdStack* stack, uint32_t id) {
    if(stack->size == stack->alloc) {
        size_t base = stack->alloc > 8 ? stack->alloc : 8;
        // Keeps the doubled size in bytes from overflowing size_t.
        velk_check(base <= SIZE_MAX / 2 / sizeof(uint32_t));
        size_t alloc = base * 2;
        uint32_t* ptr = (uint32_t*)velk_malloc(alloc * sizeof(uint32_t));
        velk_check(ptr);
        // Before the first push ptr is NULL, so there is nothing to copy. The old block is freed
        // only after its ids have moved.
        if(stack->size) memcpy(ptr, stack->ptr, stack->size * sizeof(uint32_t));
        velk_free(stack->ptr);
        stack->ptr = ptr;
        stack->alloc = alloc;
    }
    stack->ptr[stack->size++] = id;
}

static const Scene* scene_manager_current(const SceneManager* instance) {
    const SceneIdStack* stack = &instance->scene_id_stack;
    return stack->size ? instance->scenes[stack->ptr[stack->size - 1]] : NULL;
}

static void scene_manager_exit_current(SceneManager* instance) {
    const Scene* scene = scene_manager_current(instance);
    if(scene && scene->exit_callback) scene->exit_callback(instance->context);
}

static void scene_manager_enter_current(SceneManager* instance) {
    const Scene* scene = scene_manager_current(instance);
    if(scene && scene->enter_callback) scene->enter_callback(instance->context);
}

// No scene is entered here: the stack stays empty until the first call that pushes one. Each scene
// with a data size gets a zeroed block at once, the others NULL.
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    velk_check(scenes);
    velk_check(scene_count);
    SceneManager* instance = (SceneManager*)velk_malloc(sizeof(SceneManager));
    memset(instance, 0, sizeof(SceneManager));
    instance->scenes = scenes;
    instance->scene_count = scene_count;
    instance->context = context;
    instance->scene_data = (SceneData**)velk_malloc(scene_count * sizeof(SceneData*));
    for(uint32_t i = 0; i < scene_count; i++) {
        size_t size = scenes[i]->data_size;
        instance->scene_data[i] = NULL;
        if(size) {
            instance->scene_data[i] = velk_malloc(size);
            memset(instance->scene_data[i], 0, size);
        }
    }
    return instance;
}

void scene_manager_free(SceneManager* instance) {
    velk_check(instance);
    // Runs first, because the exit callback may still use its scene data. Only the top scene needs
    // it, as those below were exited when they were covered.
    scene_manager_exit_current(instance);
    velk_free(instance->scene_id_stack.ptr);
    for(uint32_t i = 0; i < instance->scene_count; i++) velk_free(instance->scene_data[i]);
    velk_free(instance->scene_data);
    velk_free(instance);
}

void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id) {
    scene_manager_next_scenes(instance, &scene_id, 1);
}

// Only the last id is entered. From a stack of 0, the ids 1 and 2 give 0, 1, 2 with scene 2
// entered; scene 1 is entered for the first time when the user goes back to it.
void scene_manager_next_scenes(SceneManager* instance, const uint32_t* scene_ids, size_t scene_ids_count) {
    velk_check(instance);
    velk_check(scene_ids);
    velk_check(scene_ids_count);
    scene_manager_exit_current(instance);
    for(size_t i = 0; i < scene_ids_count; i++) {
        velk_check(scene_ids[i] < instance->scene_count);
        scene_id_stack_push(&instance->scene_id_stack, scene_ids[i]);
    }
    scene_manager_enter_current(instance);
}

// The depth stays the same, so going back leads to the scene below the replaced one. An empty
// stack has nothing to replace and gives false.
bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id) {
    velk_check(instance);
    velk_check(scene_id < instance->scene_count);
    SceneIdStack* stack = &instance->scene_id_stack;
    if(!stack->size) return false;
    scene_manager_exit_current(instance);
    stack->ptr[stack->size - 1] = scene_id;
    scene_manager_enter_current(instance);
    return true;
}

static bool scene_manager_send(SceneManager* instance, SceneManagerEventType type, uint32_t code) {
    const Scene* scene = scene_manager_current(instance);
    if(!scene || !scene->event_callback) return false;
    // The event lives on this call's stack, so a callback must not keep the pointer.
    SceneManagerEvent event = {type, code};
    return scene->event_callback(&event, instance->context);
}

bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event) {
    velk_check(instance);
    return scene_manager_send(instance, SceneManagerEventTypeCustom, custom_event);
}

// The current scene is asked first and can hold the user by returning true. False means that
// nothing consumed the event and no scene lies below, so the caller can decide what Back does.
bool scene_manager_handle_back_event(SceneManager* instance) {
    velk_check(instance);
    if(scene_manager_send(instance, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(instance);
}

void scene_manager_handle_tick_event(SceneManager* instance) {
    velk_check(instance);
    scene_manager_send(instance, SceneManagerEventTypeTick, 0);
}

bool scene_manager_previous_scene(SceneManager* instance) {
    velk_check(instance);
    SceneIdStack* stack = &instance->scene_id_stack;
    // The bottom scene is not popped, so a stack that has been filled once does not become empty
    // again.
    if(stack->size < 2) return false;
    scene_manager_exit_current(instance);
    stack->size--;
    scene_manager_enter_current(instance);
    return true;
}

bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id) {
    velk_check(instance);
    const SceneIdStack* stack = &instance->scene_id_stack;
    // Leaves out the top, the current scene. Written as i + 1 < size because size - 1 would wrap
    // round on an empty stack.
    for(size_t i = 0; i + 1 < stack->size; i++)
        if(stack->ptr[i] == scene_id) return true;
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id) {
    velk_check(instance);
    SceneIdStack* stack = &instance->scene_id_stack;
    // Here i is the number of ids to keep, and the search starts just below the top. In 0, 1, 2, 1
    // a search for 1 goes from i = 3 to i = 2, finds the earlier 1 and leaves 0, 1. Reaching 0
    // means no match, and the stack is left untouched.
    size_t i = stack->size > 0 ? stack->size - 1 : 0;
    while(i > 0 && stack->ptr[i - 1] != scene_id) i--;
    if(i == 0) return false;
    scene_manager_exit_current(instance);
    stack->size = i;
    scene_manager_enter_current(instance);
    return true;
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* instance) {
    velk_check(instance);
    const SceneIdStack* stack = &instance->scene_id_stack;
    return stack->size ? stack->ptr[stack->size - 1] : SCENE_MANAGER_NO_SCENE;
}

SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id) {
    velk_check(instance);
    // Data can be fetched for the current scene only, which includes its own enter and exit
    // callbacks. The block is not cleared between visits, and is shared if the id is on the stack
    // twice.
    velk_check(scene_manager_get_current_scene_id(instance) == scene_id);
    return instance->scene_data[scene_id];
}

size_t scene_manager_get_stack_size(const SceneManager* instance) {
    velk_check(instance);
    return instance->scene_id_stack.size;
}

// Zero before the first push, then 16, 32 and so on; popping scenes does not shrink it.
size_t scene_manager_get_stack_capacity(const SceneManager* instance) {
    velk_check(instance);
    return instance->scene_id_stack.alloc;
}
