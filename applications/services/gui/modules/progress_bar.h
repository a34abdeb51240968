// Progress bar: a track (the widget) with a fill object as wide as the value in percent.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

extern const lv_obj_class_t progress_bar_class;
extern const lv_obj_class_t progress_bar_fill_class;

ProgressBar* progress_bar_alloc(Widget* parent);
Widget* progress_bar_get_base(ProgressBar* bar);
// The fill becomes `value` percent of the bar wide (not clamped) and as high as the bar.
void progress_bar_set_value(ProgressBar* bar, int32_t value);
lv_obj_t* progress_bar_get_fill(ProgressBar* bar);

#ifdef __cplusplus
}
#endif
