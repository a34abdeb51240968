// Image: a widget showing an image source (a file path or a built-in image descriptor); a source
// that cannot be read shows the 9 × 9 load-error icon.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

extern const lv_obj_class_t image_class;

Image* image_alloc(Widget* parent);
Widget* image_get_base(Image* image);
// `source` is a file path or a built-in image descriptor. False (and the load-error icon shown)
// when it cannot be read.
bool image_set_source(Image* image, const void* source);
// The inner engine image.
lv_obj_t* image_get_inner(Image* image);

#ifdef __cplusplus
}
#endif
