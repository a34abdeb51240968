/*
 * Shows a picture from a descriptor in memory or from a file path. Setting a source asks the
 * decoder for the header first, and only a readable source is stored together with its size. That
 * size then answers the layout's question for the content size, and the draw event passes the
 * stored source on to the drawing code. Replacing the source and deleting the widget share one
 * release step.
 */
#include <lib/lv_engine/widgets/lv_image.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/lv_mem.h>
#include <string.h>

#define MY_CLASS (&lv_image_class)

static void lv_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_image_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t lv_image_class = {
    &lv_obj_class,
    lv_image_constructor,
    lv_image_destructor,
    lv_image_event,
    NULL,
    "lv_image",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_image_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_image_t* img = (lv_image_t*)obj;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

static void lv_image_free_src(lv_image_t* img) {
    if(img->src_type == LV_IMAGE_SRC_FILE || img->src_type == LV_IMAGE_SRC_SYMBOL) {
        // The path text is what the cache is asked to drop, so this has to come before the string
        // is freed.
        lv_image_cache_drop(img->src);
        lv_free((void*)img->src);
    }
    img->src = NULL;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->w = img->h = 0;
}

static void lv_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_image_free_src((lv_image_t*)obj);
}

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = (lv_image_t*)obj;
    // Marks the area the old picture covers; the second call, after the size update, covers the
    // new one.
    lv_obj_invalidate(obj);
    lv_image_header_t header;
    bool ok = src && lv_image_decoder_get_info(src, &header) == LV_RESULT_OK;
    // The old path may be the argument itself: copy before freeing.
    lv_image_src_t type = lv_image_src_get_type(src);
    const void* keep = NULL;
    // A descriptor is only referenced and has to outlive its use here, while a path or symbol text
    // is copied and later freed by lv_image_free_src.
    if(ok) keep = (type == LV_IMAGE_SRC_VARIABLE) ? src : lv_strdup((const char*)src);
    lv_image_free_src(img);
    if(ok) {
        img->src = keep;
        img->src_type = type;
        img->w = header.w;
        img->h = header.h;
        img->cf = (lv_color_format_t)header.cf;
    }
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

const void* lv_image_get_src(lv_obj_t* obj) { return ((lv_image_t*)obj)->src; }

static void lv_image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_event_base(MY_CLASS, e);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_image_t* img = (lv_image_t*)obj;
    switch(lv_event_get_code(e)) {
    case LV_EVENT_GET_SELF_SIZE: {
        lv_point_t* p = (lv_point_t*)lv_event_get_param(e);
        // The maximum keeps any larger size the base class has reported; without a source, w and h
        // are 0 and add nothing.
        p->x = LV_MAX(p->x, img->w);
        p->y = LV_MAX(p->y, img->h);
        break;
    }
    case LV_EVENT_DRAW_MAIN: {
        if(!img->src || img->src_type == LV_IMAGE_SRC_SYMBOL) break;
        lv_draw_image_dsc_t dsc;
        lv_draw_image_dsc_init(&dsc);
        lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
        dsc.src = img->src;
        lv_area_t area;
        lv_obj_get_content_coords(obj, &area);
        lv_draw_image(lv_event_get_layer(e), &dsc, &area);
        break;
    }
    default: break;
    }
}
