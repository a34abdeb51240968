/*
 * Wraps an LVGL image in a widget and replaces its source in a fixed order. The constructor
 * creates the inner image, image_set_source swaps what it shows, and one release function serves
 * both the source change and the destructor.
 */
#include <applications/services/gui/modules/image.h>

#include <applications/services/gui/modules/widget_icons.h>
#include <core/check.h>
#include <core/memmgr.h>

struct Image {
    Widget base;
    lv_obj_t* image;
    // An owned in-memory image and its pixels; released on every source change.
    lv_image_dsc_t* raw_source_dsc;
    uint8_t* raw_source_buffer;
};

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t image_class = {
    &widget_class,
    image_constructor,
    image_destructor,
    NULL,
    NULL,
    "widget-image",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(Image),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Clearing both pointers keeps a later call, such as the destructor's after a source change, from
// freeing the same memory twice.
static void image_release_raw_source(Image* image) {
    velk_free(image->raw_source_dsc);
    velk_free(image->raw_source_buffer);
    image->raw_source_dsc = NULL;
    image->raw_source_buffer = NULL;
}

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    Image* image = (Image*)obj;
    image->raw_source_dsc = NULL;
    image->raw_source_buffer = NULL;
    image->image = lv_image_create(obj);
}

// LVGL deletes children before it runs this destructor, so the inner image no longer exists when
// the pixels are freed.
static void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    image_release_raw_source((Image*)obj);
}

Image* image_alloc(Widget* parent) {
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Image*)obj;
}

Widget* image_get_base(Image* image) {
    velk_check(image);
    return &image->base;
}

lv_obj_t* image_get_inner(Image* image) {
    velk_check(image);
    return image->image;
}

bool image_set_source(Image* image, const void* source) {
    velk_check(image);
    velk_check(source);
    // The inner image must let go of the old source before its memory is released, or it would
    // still point at freed pixels.
    lv_image_set_src(image->image, NULL);
    image_release_raw_source(image);
    lv_image_set_src(image->image, source);
    // Success is read back from the inner image: no source there means the new one was not
    // accepted, and the error icon takes its place.
    if(lv_image_get_src(image->image)) return true;
    lv_image_set_src(image->image, &I_load_error_9x9);
    return false;
}
