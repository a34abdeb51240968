/*
 * Lays out an icon player and a title label in a centred row and adds a second player that draws a
 * wave over both. The constructor loads this background and leaves it paused and hidden; running
 * it makes it visible, and its frame callback then shifts icon and title and hides it again at the
 * last frame. The title can slide sideways at the same time, because that uses the x translation
 * while the wave uses y.
 */
#include <applications/services/gui/modules/anim_title_card.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>
#include <core/log.h>

#define TAG "AnimTitleCard"
// The background plays this section of its file once.
#define ANIM_TITLE_CARD_BACKGROUND_SECTION "default"

static void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// No destructor is needed: label and players are child objects, which LVGL deletes with the card.
const lv_obj_class_t anim_title_card_class = {
    &widget_class,
    anim_title_card_constructor,
    NULL,
    NULL,
    NULL,
    "widget-anim-title-card",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(AnimTitleCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(anim_title_card_label_class, &lv_label_class, "anim-title-card-label", LV_SIZE_CONTENT,
                        LV_SIZE_CONTENT);

// Indexed by background frame: the lift peaks at 2 pixels in frames 6 and 7, is 0 from frame 12 to
// 23 and 1 from frame 24 to 29.
const int8_t card_offset_animation[ANIM_TITLE_CARD_OFFSET_COUNT] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
};

static void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    AnimTitleCard* card = (AnimTitleCard*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_anim = anim_player_alloc(&card->base);
    card->title_label = view_create(&anim_title_card_label_class, obj);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
    // Created last so that it is drawn above icon and title, to which the additive blend adds its
    // colours. Ignoring the layout keeps it from taking a place in the row.
    card->background_anim = anim_player_alloc(&card->base);
    lv_obj_t* background = &anim_player_get_base(card->background_anim)->base;
    lv_obj_add_flag(background, LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_HIDDEN);
    lv_obj_set_style_blend_mode(background, LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    // The canvas draws the frames: it blends them as its player does.
    lv_obj_set_style_blend_mode(anim_player_get_canvas(card->background_anim), LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    anim_player_set_frame_callback(card->background_anim, anim_title_card_frame, card);
    // Setting the source also starts it looping, so it is paused again before the timer gets to
    // run.
    if(anim_player_set_source(card->background_anim, ANIM_TITLE_CARD_BACKGROUND))
        anim_player_pause(card->background_anim);
}

// The table says how far the wave lifts icon and title: upwards, so the translation is negative.
void anim_title_card_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    velk_check(player);
    velk_check(context);
    velk_check(info);
    AnimTitleCard* card = (AnimTitleCard*)context;
    // A failed frame leaves the offsets of the frame before in place.
    if(info->flags & AnimFileFrameFlagError) return;
    // Frame 6 gives a lift of 2 and so a translation of -2; frame 30 is past the table and gives
    // 0.
    int32_t lift = info->index < ANIM_TITLE_CARD_OFFSET_COUNT ? card_offset_animation[info->index] : 0;
    lv_obj_set_style_translate_y(card->title_label, -lift, LV_PART_MAIN);
    lv_obj_set_style_translate_y(&anim_player_get_base(card->icon_anim)->base, -lift, LV_PART_MAIN);
    if(info->flags & AnimFileFrameFlagFinished) {
        lv_obj_add_flag(&anim_player_get_base(player)->base, LV_OBJ_FLAG_HIDDEN);
        anim_player_pause(player);
    }
}

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    velk_check(parent);
    return (AnimTitleCard*)view_create(&anim_title_card_class, &parent->base);
}

// The players go with the card, and their destructors release their files, buffers and timers.
void anim_title_card_free(AnimTitleCard* card) {
    velk_check(card);
    lv_obj_delete(&card->base.base);
}

Widget* anim_title_card_get_base(AnimTitleCard* card) {
    velk_check(card);
    return &card->base;
}

void anim_title_card_set_title(AnimTitleCard* card, const char* title) {
    velk_check(card);
    velk_check(title);
    lv_label_set_text(card->title_label, title);
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* file_path) {
    velk_check(card);
    velk_check(file_path);
    anim_player_set_source(card->icon_anim, file_path);
    // Has to follow the source change, because opening a new file starts its looping section.
    anim_player_pause(card->icon_anim);
}

void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section) {
    velk_check(card);
    velk_check(section);
    // The section is chosen before the start, which makes the next frame due at once. This also
    // fails while no icon file is open.
    if(!anim_player_set_section(card->icon_anim, AnimFilePlayFlagNone, section)) {
        VELK_LOG_E(TAG, "Icon section %s cannot be played", section);
        return;
    }
    anim_player_start(card->icon_anim);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
    velk_check(card);
    // The frame callback hid the player at the end of the previous run, so each run has to show it
    // again.
    lv_obj_remove_flag(&anim_player_get_base(card->background_anim)->base, LV_OBJ_FLAG_HIDDEN);
    if(!anim_player_set_section(card->background_anim, AnimFilePlayFlagNone, ANIM_TITLE_CARD_BACKGROUND_SECTION)) {
        VELK_LOG_E(TAG, "Background %s cannot be played", ANIM_TITLE_CARD_BACKGROUND);
        return;
    }
    anim_player_start(card->background_anim);
}

static void anim_title_card_translate_x(void* var, int32_t value) {
    lv_obj_set_style_translate_x((lv_obj_t*)var, value, LV_PART_MAIN);
}

void anim_title_card_run_title_anim(AnimTitleCard* card, int32_t start, int32_t stop, uint32_t duration) {
    velk_check(card);
    // lv_anim_start copies this descriptor, so it may live on the stack. Values 72 to 0 over 300
    // ms bring the title in from 72 pixels to the right, passing 36 at 150 ms.
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, card->title_label);
    lv_anim_set_exec_cb(&a, anim_title_card_translate_x);
    lv_anim_set_values(&a, start, stop);
    lv_anim_set_duration(&a, duration);
    lv_anim_start(&a);
}
