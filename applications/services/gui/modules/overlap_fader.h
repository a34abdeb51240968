// Overlap fader: a black gradient overlay placed against a target object, from transparent far
// from the target to black where it touches it, covering what the layout put there.
#pragma once

#include <applications/services/gui/modules/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverlapFader OverlapFader;

typedef enum : uint8_t {
    OverlapFaderSideLeft = 0,
    OverlapFaderSideRight = 1,
    OverlapFaderSideTop = 2,
    OverlapFaderSideBottom = 3,
    OverlapFaderSidesCount = 4,
} OverlapFaderSide;

extern const lv_obj_class_t overlap_fader_class;

OverlapFader* overlap_fader_alloc(Widget* parent);
Widget* overlap_fader_get_base(OverlapFader* fader);
// Places the fader outside `side` of the target; it follows the target once more when the
// target's nearest ancestor with a layout lays it out next.
void overlap_fader_align_to(OverlapFader* fader, Widget* target, OverlapFaderSide side);
// Aligns to the target again (after the target's size changed).
void overlap_fader_realign(OverlapFader* fader);

#ifdef __cplusplus
}
#endif
