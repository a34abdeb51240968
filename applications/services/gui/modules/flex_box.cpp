/*
 * Creates a plain widget object and writes LVGL flex styles to it; the flow has to be set first,
 * because alignment and spacing check for the flex layout that setting a flow turns on.
 */
#include <applications/services/gui/modules/flex_box.h>

#include <core/check.h>

const lv_obj_class_t flex_box_class = {
    &widget_class,
    NULL,
    NULL,
    NULL,
    NULL,
    "widget-flex-box",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(FlexBox),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

FlexBox* flex_box_alloc(Widget* parent) {
    velk_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_box_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (FlexBox*)obj;
}

void flex_box_free(FlexBox* box) { widget_free(box); }

Widget* flex_box_get_base(FlexBox* box) {
    velk_check(box);
    return box;
}

static bool flex_box_is_flex(FlexBox* box) {
    return lv_obj_get_style_layout(&box->base, LV_PART_MAIN) == LV_LAYOUT_FLEX;
}

void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow) {
    velk_check(box);
    velk_check(flow < FlexBoxFlowMax);
    lv_obj_set_flex_flow(&box->base, flow == FlexBoxFlowColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
}

void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross) {
    velk_check(box);
    velk_check(main < FlexBoxAlignMax);
    velk_check(cross < FlexBoxAlignMax);
    velk_check(flex_box_is_flex(box));
    // The casts need the FlexBoxAlign values to equal LVGL's own start, end and center (0, 1 and
    // 2); reordering the enum would misplace the children.
    lv_obj_set_style_flex_main_place(&box->base, (lv_flex_align_t)main, LV_PART_MAIN);
    lv_obj_set_style_flex_cross_place(&box->base, (lv_flex_align_t)cross, LV_PART_MAIN);
}

void flex_box_set_spacing(FlexBox* box, int32_t spacing) {
    velk_check(box);
    velk_check(flex_box_is_flex(box));
    // Only the gap of the current flow is written: spacing 4 on a row box sets the column gap, and
    // a later switch to a column flow leaves the row gap as it was, so the spacing has to be set
    // again.
    if(lv_obj_get_style_flex_flow(&box->base, LV_PART_MAIN) & LV_FLEX_COLUMN)
        lv_obj_set_style_pad_row(&box->base, spacing, LV_PART_MAIN);
    else
        lv_obj_set_style_pad_column(&box->base, spacing, LV_PART_MAIN);
}
