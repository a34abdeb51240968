// Title card: an icon image and a title, centred together in the card.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
} TitleCard;

extern const lv_obj_class_t title_card_class;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
Widget* title_card_get_base(TitleCard* card);
void title_card_set_title(TitleCard* card, const char* title);
void title_card_set_icon(TitleCard* card, const char* file_path);

#ifdef __cplusplus
}
#endif
