/*
 * Encodes bytes into a QR symbol and paints it as filled squares. An update stores one byte per
 * module along with the module count, and drawing derives the pixels per module from that count
 * and the widget's size each time, so changing the size or colours needs no new encoding. The
 * module array and the count are set and cleared together: a count of 0 gives a scale of 0, and
 * drawing stops before it touches the array.
 */
#include <lib/lv_engine/widgets/lv_qrcode.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/lv_log.h>
#include <lib/lv_engine/lv_mem.h>

#include <errno.h>
#include <qrencode.h>
#include <string.h>

#define MY_CLASS (&lv_qrcode_class)

static void lv_qrcode_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_qrcode_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_qrcode_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t lv_qrcode_class = {
    &lv_obj_class,
    lv_qrcode_constructor,
    lv_qrcode_destructor,
    lv_qrcode_event,
    NULL,
    "lv_qrcode",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_qrcode_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_qrcode_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    qr->modules = NULL;
    qr->width = 0;
    // A starting size, so the widget has an extent before the caller sets one.
    qr->size = 100;
    qr->dark_color = lv_color_black();
    qr->light_color = lv_color_white();
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_CLICKABLE);
}

static void lv_qrcode_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    lv_free(qr->modules);
    qr->modules = NULL;
}

int32_t lv_qrcode_get_module_count(const lv_obj_t* obj) { return ((const lv_qrcode_t*)obj)->width; }

int32_t lv_qrcode_get_scale(const lv_obj_t* obj) {
    const lv_qrcode_t* qr = (const lv_qrcode_t*)obj;
    // Rounded down to whole pixels: size 100 with 29 modules gives 3. Without a symbol the result
    // is 0, which also avoids dividing by zero.
    return qr->width > 0 ? qr->size / qr->width : 0;
}

// A symbol that cannot be drawn at whole pixels per module is reported once per change.
static void lv_qrcode_check_fit(const lv_obj_t* obj) {
    const lv_qrcode_t* qr = (const lv_qrcode_t*)obj;
    if(qr->modules && lv_qrcode_get_scale(obj) == 0)
        LV_LOG_ERROR("QR code of %d modules does not fit in %d pixels", (int)qr->width, (int)qr->size);
}

void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    if(size < 0) size = 0;
    // An unchanged size returns early, so repeated calls do not log the same fitting error again.
    if(qr->size == size) return;
    qr->size = size;
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
    lv_qrcode_check_fit(obj);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    ((lv_qrcode_t*)obj)->dark_color = color;
    lv_obj_invalidate(obj);
}

void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    ((lv_qrcode_t*)obj)->light_color = color;
    lv_obj_invalidate(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    // The old symbol goes first, so a failed update leaves the widget blank instead of showing
    // outdated content. The widget's size does not depend on the data, so a redraw is enough and
    // no layout is requested.
    lv_free(qr->modules);
    qr->modules = NULL;
    qr->width = 0;
    lv_obj_invalidate(obj);
    // The encoder takes the length as an int, so larger values must be refused before the cast.
    if(data_len == 0 || data_len > INT32_MAX) {
        LV_LOG_ERROR("QR code: no data or too much (%u bytes)", (unsigned)data_len);
        return LV_RESULT_INVALID;
    }
    // Cleared so that ERANGE afterwards can only come from this encoding and not from an earlier
    // call.
    errno = 0;
    QRcode* code = QRcode_encodeData((int)data_len, (const unsigned char*)data, 0, QR_ECLEVEL_L);
    if(!code) {
        if(errno == ERANGE)
            LV_LOG_ERROR("QR code: %u bytes are more than a symbol holds", (unsigned)data_len);
        else
            LV_LOG_ERROR("QR code: encoding %u bytes failed", (unsigned)data_len);
        return LV_RESULT_INVALID;
    }
    size_t count = (size_t)code->width * (size_t)code->width;
    qr->modules = (uint8_t*)lv_malloc(count);
    // In the library's module bytes only the lowest bit tells dark from light; the others describe
    // the module's role and are masked off.
    for(size_t i = 0; i < count; i++) qr->modules[i] = code->data[i] & 1u;
    qr->width = code->width;
    // The modules have been copied, so the library's object can be released here.
    QRcode_free(code);
    lv_qrcode_check_fit(obj);
    return LV_RESULT_OK;
}

// The light square, then the dark modules scale × scale each, the code centred in the square.
static void lv_qrcode_draw(lv_obj_t* obj, lv_layer_t* layer) {
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    int32_t scale = lv_qrcode_get_scale(obj);
    if(scale == 0) return;
    lv_area_t area;
    lv_obj_get_content_coords(obj, &area);
    // The square starts at the content area's top left corner and uses the set size, even if the
    // content area is larger. Ends are inclusive, hence the - 1.
    area.x2 = area.x1 + qr->size - 1;
    area.y2 = area.y1 + qr->size - 1;
    lv_draw_fill(layer, &area, qr->light_color, LV_OPA_COVER);
    // Splits the pixels left over by rounding: size 100 and 29 modules at scale 3 use 87, so the
    // margin is 13 / 2 = 6 and the odd pixel falls to the right and bottom.
    int32_t margin = (qr->size - scale * qr->width) / 2;
    for(int32_t y = 0; y < qr->width; y++) {
        for(int32_t x = 0; x < qr->width; x++) {
            // Light modules are skipped because the background fill has already painted them.
            if(!qr->modules[(size_t)y * (size_t)qr->width + (size_t)x]) continue;
            lv_area_t m;
            m.x1 = area.x1 + margin + x * scale;
            m.y1 = area.y1 + margin + y * scale;
            m.x2 = m.x1 + scale - 1;
            m.y2 = m.y1 + scale - 1;
            lv_draw_fill(layer, &m, qr->dark_color, LV_OPA_COVER);
        }
    }
}

static void lv_qrcode_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // If the base handler does not report success, the object is not touched any further.
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_qrcode_t* qr = (lv_qrcode_t*)obj;
    switch(lv_event_get_code(e)) {
    case LV_EVENT_GET_SELF_SIZE: {
        lv_point_t* p = (lv_point_t*)lv_event_get_param(e);
        // The set size is requested even when nothing is encoded, so the layout does not move when
        // a symbol appears.
        p->x = LV_MAX(p->x, qr->size);
        p->y = LV_MAX(p->y, qr->size);
        break;
    }
    case LV_EVENT_DRAW_MAIN: lv_qrcode_draw(obj, lv_event_get_layer(e)); break;
    default: break;
    }
}
