// QR-code card: a text shown as a QR code of a given size in pixels. A text no symbol holds, or a
// size too small for the symbol's modules, shows no code (the engine logs the error).
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* qr_code;
} QRCode;

extern const lv_obj_class_t qr_code_class;

QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);
void qr_code_set_data(QRCode* qr_code, const char* data);
void qr_code_set_size(QRCode* qr_code, int32_t size);

#ifdef __cplusplus
}
#endif
