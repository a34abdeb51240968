/*
 * Puts an icon and a title into one content-sized container and centres that container instead of
 * its parts. The constructor builds the children; the setters hand new content to them and can be
 * called in either order.
 */
#include <applications/services/gui/modules/title_card.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>

static void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t title_card_class = {
    &widget_class,
    title_card_constructor,
    NULL,
    NULL,
    NULL,
    "widget-title-card",
    LV_PCT(100),
    LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(TitleCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(title_card_container_class, &lv_obj_class, "title-card-container", LV_SIZE_CONTENT,
                        LV_SIZE_CONTENT);
static VIEW_NAMED_CLASS(title_card_label_class, &lv_label_class, "title-card-label", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

static void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    TitleCard* card = (TitleCard*)obj;
    lv_obj_t* container = view_create(&title_card_container_class, obj);
    // The alignment is kept as a style, so LVGL centres the container again when a new icon or
    // title changes its size.
    lv_obj_align(container, LV_ALIGN_CENTER, 0, 0);
    card->icon_image = lv_image_create(container);
    card->title_label = view_create(&title_card_label_class, container);
}

TitleCard* title_card_alloc(Widget* parent) {
    velk_check(parent);
    return (TitleCard*)view_create(&title_card_class, &parent->base);
}

void title_card_free(TitleCard* card) {
    velk_check(card);
    // The container, icon and title are children and go with the card.
    lv_obj_delete(&card->base.base);
}

Widget* title_card_get_base(TitleCard* card) {
    velk_check(card);
    return &card->base;
}

void title_card_set_title(TitleCard* card, const char* title) {
    velk_check(card);
    velk_check(title);
    // The label keeps its own copy, so the caller's string may be changed or freed afterwards.
    lv_label_set_text(card->title_label, title);
}

void title_card_set_icon(TitleCard* card, const char* file_path) {
    velk_check(card);
    velk_check(file_path);
    // LVGL tells a path from an image descriptor by the first byte, and keeps a copy of the path.
    lv_image_set_src(card->icon_image, file_path);
}
