// Animated title card: an icon animation and a title side by side, over a wave background that
// plays once (added to what is below it) when asked to, lifting icon and title as it passes.
#pragma once

#include <applications/services/gui/modules/anim_player.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_TITLE_CARD_BACKGROUND "/ext/apps_assets/shared/animations/wave_invitation_72x16.anim"
#define ANIM_TITLE_CARD_OFFSET_COUNT 30

typedef struct {
    Widget base;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    lv_obj_t* title_label;
} AnimTitleCard;

extern const lv_obj_class_t anim_title_card_class;
// How far icon and title are lifted at each background frame (0 beyond the table).
extern const int8_t card_offset_animation[ANIM_TITLE_CARD_OFFSET_COUNT];

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
Widget* anim_title_card_get_base(AnimTitleCard* card);
void anim_title_card_set_title(AnimTitleCard* card, const char* title);
// Loads the icon animation and leaves it paused.
void anim_title_card_set_icon(AnimTitleCard* card, const char* file_path);
void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section);
void anim_title_card_run_background_anim(AnimTitleCard* card);
// Moves the title horizontally from `start` to `stop` pixels over `duration` ms.
void anim_title_card_run_title_anim(AnimTitleCard* card, int32_t start, int32_t stop, uint32_t duration);
// The background's frame callback (exposed for tests).
void anim_title_card_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

#ifdef __cplusplus
}
#endif
