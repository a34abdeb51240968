// Scene manager: an application's screens as a fixed table of scenes (enter, exit and event
// handlers and a block of per-scene data) and a stack of scene ids whose top is the current
// scene. Every transition runs the old scene's exit handler, changes the stack, then runs the
// new scene's enter handler. Takes no lock: the caller serialises all calls.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; // zero-filled at alloc, kept between visits; 0 for none
} Scene;

typedef const Scene* const SceneArray;
typedef void SceneData;
typedef struct SceneManager SceneManager;

#define SCENE_MANAGER_NO_SCENE UINT32_MAX

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
// Exits the current scene, if any, and releases everything.
void scene_manager_free(SceneManager* instance);
void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id);
// Pushes all ids; only the last one is entered.
void scene_manager_next_scenes(SceneManager* instance, const uint32_t* scene_ids, size_t scene_ids_count);
// False (and nothing called) when no scene is current.
bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id);
bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event);
// Offers a back event; when the scene does not consume it, goes to the previous scene.
bool scene_manager_handle_back_event(SceneManager* instance);
void scene_manager_handle_tick_event(SceneManager* instance);
// False at the bottom of the stack (the last scene stays).
bool scene_manager_previous_scene(SceneManager* instance);
bool scene_manager_has_previous_scene(const SceneManager* instance, uint32_t scene_id);
// Unwinds the stack down to `scene_id`; false (nothing changed) when it is not below the top.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id);
// SCENE_MANAGER_NO_SCENE when the stack is empty.
uint32_t scene_manager_get_current_scene_id(const SceneManager* instance);
// Only for the current scene.
SceneData* scene_manager_get_scene_data(const SceneManager* instance, uint32_t scene_id);
size_t scene_manager_get_stack_size(const SceneManager* instance);
size_t scene_manager_get_stack_capacity(const SceneManager* instance);

#ifdef __cplusplus
}
#endif
