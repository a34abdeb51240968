// The front matrix's theme: grey text that turns white on focus, on black; a dark track with a
// green gradient fill for progress bars.
#include <applications/services/gui/themes/lv_themes.h>

#include <applications/services/gui/themes/lv_theme_rules.h>

namespace {

enum FrontStyle : uint8_t {
    Screen,
    Normal,
    Focused,
    Disabled,
    Transparent,
    TransparentAll,
    Scrollbar,
    MenuItem,
    MenuIcon,
    MenuIconAnimated,
    MenuSublabel,
    MenuArrow,
    Submenu,
    SubmenuItem,
    SubmenuCursor,
    Dialog,
    DialogText,
    VarItem,
    VarItemEditor,
    MarginRight,
    TitleCard,
    TitleCardContainer,
    ProgressBar,
    ProgressBarFill,
    FrontStyleCount,
};
// The front theme uses slots 0 to 23, which leaves one of the 25 free.
static_assert(FrontStyleCount <= MY_THEME_MAX_STYLES, "front styles fit the theme record");

#define M LV_PART_MAIN
#define F MY_THEME_ON_FOCUS
#define E MY_THEME_ON_EDIT
#define D MY_THEME_WHEN_DISABLED

// Hidden parts pair a transparent style for the plain state with a visible one under focus.
// var-item-cursor shows how states rank: it is transparent at rest, white when focused, and grey
// while edited, because LVGL ranks the edited state above the focused one even when both are set.
// submenu-item names no Normal style, so its grey and its font are inherited from the Normal on
// widget-submenu. The empty widget-menu row adds nothing, just as a class without a row would get
// nothing.
const MyThemeClassRule front_rules[] = {
    {"widget-progress-bar", 1, {{ProgressBar, M}}},
    {"widget-progress-bar-fill", 1, {{ProgressBarFill, M}}},
    {"widget-menu", 0, {}},
    {"menu-item", 3, {{Normal, M}, {MenuItem, M}, {Focused, F}}},
    {"menu-icon", 4, {{MenuIcon, F}, {Transparent, M}, {MarginRight, M}, {MarginRight, F}}},
    {"menu-icon-animated", 4, {{MenuIconAnimated, F}, {TransparentAll, M}, {MarginRight, M}, {MarginRight, F}}},
    {"menu-sublabel", 3, {{MenuSublabel, M}, {Transparent, M}, {Focused, F}}},
    {"menu-arrow", 3, {{MenuArrow, M}, {Transparent, M}, {Focused, F}}},
    {"widget-submenu", 2, {{Normal, M}, {Submenu, M}}},
    {"submenu-item", 2, {{SubmenuItem, M}, {Focused, F}}},
    {"submenu-cursor", 3, {{Transparent, M}, {Focused, F}, {SubmenuCursor, M}}},
    {"widget-var-item-list", 1, {{Normal, M}}},
    {"var-item", 3, {{VarItem, M}, {Normal, M}, {Focused, F}}},
    {"var-item-editor", 3, {{Normal, M}, {Focused, E}, {VarItemEditor, M}}},
    {"var-item-cursor", 4, {{Transparent, M}, {Normal, E}, {Focused, F}, {SubmenuCursor, M}}},
    {"var-item-arrow", 1, {{Normal, D}}},
    {"widget-dialog", 2, {{Normal, M}, {Dialog, M}}},
    {"dialog-text", 2, {{Focused, M}, {DialogText, M}}},
    {"dialog-text-sub", 2, {{Normal, M}, {DialogText, M}}},
    {"dialog-option", 2, {{Normal, M}, {Focused, F}}},
    {"dialog-cursor", 3, {{Transparent, M}, {Focused, F}, {SubmenuCursor, M}}},
    {"widget-anim-title-card", 1, {{TitleCard, M}}},
    {"widget-title-card", 2, {{TitleCard, M}, {Focused, M}}},
    {"title-card-container", 1, {{TitleCardContainer, M}}},
};

#undef M
#undef F
#undef E
#undef D

// The leading indices follow the field order of MyThemeRules: screen, normal, focused, scrollbar.
// The row count is computed, so a new row needs no change here.
const MyThemeRules front_chain = {Screen, Normal, Focused, Scrollbar, front_rules,
                                  sizeof(front_rules) / sizeof(front_rules[0])};

void front_apply(lv_theme_t* th, lv_obj_t* obj) { my_theme_apply_rules((my_theme_t*)th, &front_chain, obj); }

void front_styles_init(my_theme_t* theme) {
    lv_style_t* s = theme->styles;
    const lv_font_t* normal = theme->base.font_normal;
    lv_style_set_bg_opa(&s[Screen], LV_OPA_COVER);
    lv_style_set_bg_color(&s[Screen], lv_color_black());
    lv_style_set_text_opa(&s[Normal], LV_OPA_COVER);
    lv_style_set_text_color(&s[Normal], lv_color_hex(0x666666));
    lv_style_set_text_font(&s[Normal], normal);
    lv_style_set_text_opa(&s[Focused], LV_OPA_COVER);
    lv_style_set_text_color(&s[Focused], lv_color_white());
    lv_style_set_text_opa(&s[Disabled], 127);
    lv_style_set_image_opa(&s[Disabled], 127);
    lv_style_set_bg_opa(&s[Transparent], LV_OPA_TRANSP);
    lv_style_set_text_opa(&s[Transparent], LV_OPA_TRANSP);
    // Needed for menu-icon, which draws an image: the text and background opacities above would
    // leave it visible. MenuIcon restores this property on focus.
    lv_style_set_image_opa(&s[Transparent], LV_OPA_TRANSP);
    // The general opacity also applies to children, so an animated icon is hidden whatever it
    // draws; MenuIconAnimated brings it back on focus.
    lv_style_set_opa(&s[TransparentAll], LV_OPA_TRANSP);
    lv_style_set_width(&s[Scrollbar], 1);
    lv_style_set_length(&s[Scrollbar], 3);
    lv_style_set_bg_opa(&s[Scrollbar], LV_OPA_COVER);
    lv_style_set_bg_color(&s[Scrollbar], lv_color_white());
    lv_style_set_outline_opa(&s[Scrollbar], 51);
    lv_style_set_outline_color(&s[Scrollbar], lv_color_white());
    lv_style_set_margin_top(&s[MenuItem], -1);
    lv_style_set_image_opa(&s[MenuIcon], LV_OPA_COVER);
    lv_style_set_opa(&s[MenuIconAnimated], LV_OPA_COVER);
    lv_style_set_max_width(&s[MenuSublabel], 26);
    lv_style_set_pad_hor(&s[MenuArrow], 1);
    lv_style_set_text_font(&s[MenuArrow], normal);
    // Works against the -2 top margin of SubmenuItem: in a column the rows end up 1 - 2 = -1 px
    // apart, so neighbouring boxes overlap by one pixel line.
    lv_style_set_pad_row(&s[Submenu], 1);
    lv_style_set_pad_right(&s[Submenu], 2);
    lv_style_set_margin_top(&s[SubmenuItem], -2);
    lv_style_set_pad_hor(&s[SubmenuCursor], 1);
    // The submenu-cursor row has no Normal reference and Focused carries no font, so the cursor
    // glyph gets its font here.
    lv_style_set_text_font(&s[SubmenuCursor], normal);
    lv_style_set_layout(&s[Dialog], LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s[Dialog], LV_FLEX_FLOW_ROW);
    // Sends the first and last child to opposite ends of the row, with the spare width between
    // them.
    lv_style_set_flex_main_place(&s[Dialog], LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(&s[Dialog], LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(&s[Dialog], LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_ver(&s[DialogText], 0);
    lv_style_set_width(&s[DialogText], LV_PCT(100));
    lv_style_set_text_line_space(&s[DialogText], -2);
    lv_style_set_max_height(&s[DialogText], LV_PCT(100));
    lv_style_set_margin_top(&s[VarItem], -2);
    lv_style_set_text_line_space(&s[VarItem], -2);
    lv_style_set_pad_column(&s[VarItemEditor], 1);
    lv_style_set_pad_bottom(&s[VarItemEditor], 1);
    lv_style_set_pad_right(&s[VarItemEditor], 1);
    lv_style_set_margin_right(&s[MarginRight], 2);
    lv_style_set_pad_column(&s[TitleCard], 2);
    // In widget-title-card Focused is added after this style, but it sets only text colour and
    // opacity, so the large font stays.
    lv_style_set_text_font(&s[TitleCard], theme->base.font_large);
    lv_style_set_layout(&s[TitleCardContainer], LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s[TitleCardContainer], LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(&s[TitleCardContainer], LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(&s[TitleCardContainer], 2);
    lv_style_set_bg_opa(&s[ProgressBar], LV_OPA_COVER);
    lv_style_set_bg_color(&s[ProgressBar], lv_color_hex(0x333333));
    lv_style_set_bg_opa(&s[ProgressBarFill], LV_OPA_COVER);
    lv_style_set_bg_color(&s[ProgressBarFill], lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&s[ProgressBarFill], lv_color_hex(0x16A34A));
    // Without a direction LVGL would paint the plain start colour. The gradient spans the fill
    // object's own box, so a short fill also runs from the dark green at its left edge to the
    // bright green at its right edge.
    lv_style_set_bg_grad_dir(&s[ProgressBarFill], LV_GRAD_DIR_HOR);
}

} // namespace

// Small and normal are the same 5 px font here, so only the large one, at 7, differs in size. The
// fonts must be loaded before front_styles_init, which copies their pointers into the styles.
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp) {
    my_theme_t* theme = my_theme_alloc(disp, LV_THEME_FONT_REGULAR_5, LV_THEME_FONT_REGULAR_5,
                                       LV_THEME_FONT_REGULAR_7, front_apply);
    front_styles_init(theme);
    return &theme->base;
}
