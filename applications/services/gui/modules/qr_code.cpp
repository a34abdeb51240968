/*
 * Wraps LVGL's QR-code object in a widget that sizes itself to its content. The constructor
 * creates the code object as a child, and the setters pass text and size on to it. The symbol is
 * drawn at the size in force when the text is set, so set the size first.
 */
#include <applications/services/gui/modules/qr_code.h>

#include <applications/services/gui/modules/view_common.h>
#include <core/check.h>

#include <string.h>

static void qr_code_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t qr_code_class = {
    &widget_class,
    qr_code_constructor,
    NULL,
    NULL,
    NULL,
    "widget-qr_code",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(QRCode),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static VIEW_NAMED_CLASS(qr_code_qr_class, &lv_qrcode_class, "qr_code-qr", LV_SIZE_CONTENT, LV_SIZE_CONTENT);

static void qr_code_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    ((QRCode*)obj)->qr_code = view_create(&qr_code_qr_class, obj);
}

QRCode* qr_code_alloc(Widget* parent) {
    velk_check(parent);
    return (QRCode*)view_create(&qr_code_class, &parent->base);
}

void qr_code_free(QRCode* qr_code) {
    velk_check(qr_code);
    // Deletes the code object too. A card whose parent was deleted is already gone and must not be
    // freed again.
    lv_obj_delete(&qr_code->base.base);
}

Widget* qr_code_get_base(QRCode* qr_code) {
    velk_check(qr_code);
    return &qr_code->base;
}

void qr_code_set_data(QRCode* qr_code, const char* data) {
    velk_check(qr_code);
    velk_check(data);
    // The length is in bytes and leaves out the terminating zero.
    lv_qrcode_update(qr_code->qr_code, data, (uint32_t)strlen(data));
}

void qr_code_set_size(QRCode* qr_code, int32_t size) {
    velk_check(qr_code);
    lv_qrcode_set_size(qr_code->qr_code, size);
}
