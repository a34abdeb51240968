// Animation player: plays an animation file (section "default", looping) into a canvas at the
// file's frame rate. The canvas is the animation's size, cut to the widget's when that is
// smaller; a file that cannot be opened shows the 9 × 9 load-error icon.
#pragma once

#include <applications/services/gui/modules/widget.h>
#include <lib/anim_file/anim_file.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;

typedef enum : uint8_t {
    AnimPlayerOptionNone = 0,
    AnimPlayerOptionIntermediateInternalBuffer = 1,
    AnimPlayerOptionMAX = 2,
} AnimPlayerOption;

typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

extern const lv_obj_class_t anim_player_class;

AnimPlayer* anim_player_alloc(Widget* parent);
// A player of a class derived from the player's (an instance of the player's size).
AnimPlayer* anim_player_alloc_of_class(const lv_obj_class_t* class_p, Widget* parent);
Widget* anim_player_get_base(AnimPlayer* player);
// True when a file is open. The path it already plays keeps playing untouched; NULL stops and
// releases the animation.
bool anim_player_set_source(AnimPlayer* player, const char* file_path);
bool anim_player_set_source_ex(AnimPlayer* player, const char* file_path, AnimPlayerOption option);
bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name);
bool anim_player_start(AnimPlayer* player);
bool anim_player_pause(AnimPlayer* player);
void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context);
// The canvas child and its size, and the frame timer (for tests and styling).
lv_obj_t* anim_player_get_canvas(AnimPlayer* player);
void anim_player_get_canvas_size(AnimPlayer* player, size_t* width, size_t* height);
lv_timer_t* anim_player_get_timer(AnimPlayer* player);

#ifdef __cplusplus
}
#endif
