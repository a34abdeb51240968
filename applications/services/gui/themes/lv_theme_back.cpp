// The back OLED's theme: light grey text that turns white on focus, inverted (black on white)
// focus for list items, on black; a dim white track with a white fill for progress bars.
#include <applications/services/gui/themes/lv_themes.h>

#include <applications/services/gui/themes/lv_theme_rules.h>

namespace {

// These values index theme->styles, so their order only fixes slots; which style wins on an object
// depends on the order of references in back_rules.
enum BackStyle : uint8_t {
    Screen,
    Normal,
    Focused,
    Disabled,
    Inverted,
    Transparent,
    Scrollbar,
    Menu,
    MenuItem,
    MenuIcon,
    MenuArrow,
    SubmenuItem,
    SubmenuCursor,
    VarItem,
    VarItemEditor,
    Dialog,
    DialogTextMain,
    DialogTextSub,
    DialogCursor,
    DialogOption,
    TitleCardLabel,
    TitleCardContainer,
    ProgressBar,
    ProgressBarFill,
    QrCodeCard,
    BackStyleCount,
};
// The styles above fill slots 0 to 24, exactly the 25 available, so adding one means raising
// MY_THEME_MAX_STYLES as well.
static_assert(BackStyleCount <= MY_THEME_MAX_STYLES, "back styles fit the theme record");

#define M LV_PART_MAIN
#define F MY_THEME_ON_FOCUS
#define E MY_THEME_ON_EDIT
#define D MY_THEME_WHEN_DISABLED

// Under the same part and state LVGL lets the style added later win, so order inside a row
// matters: dialog-text gets grey from Normal, then white from Focused, then its font from
// DialogTextMain. A style under a state such as F beats the plain one while that state is set, and
// properties it leaves out still come from the plain one. The count must match the references
// written after it.
const MyThemeClassRule back_rules[] = {
    {"widget-progress-bar", 1, {{ProgressBar, M}}},
    {"widget-progress-bar-fill", 1, {{ProgressBarFill, M}}},
    {"widget-menu", 1, {{Menu, M}}},
    {"menu-item", 3, {{Normal, M}, {Inverted, F}, {MenuItem, M}}},
    {"menu-icon", 2, {{MenuIcon, M}, {Inverted, F}}},
    {"menu-sublabel", 2, {{Transparent, M}, {Inverted, F}}},
    {"menu-arrow", 3, {{MenuArrow, M}, {Transparent, M}, {Inverted, F}}},
    {"widget-submenu", 1, {{Menu, M}}},
    {"submenu-item", 3, {{Normal, M}, {Inverted, F}, {SubmenuItem, M}}},
    {"submenu-cursor", 1, {{SubmenuCursor, M}}},
    {"widget-var-item-list", 1, {{Menu, M}}},
    {"var-item", 3, {{Normal, M}, {Inverted, F}, {VarItem, M}}},
    {"var-item-editor", 3, {{VarItem, M}, {VarItemEditor, M}, {Inverted, E}}},
    {"var-item-cursor", 1, {{SubmenuCursor, M}}},
    {"var-item-arrow", 3, {{Normal, D}, {MenuArrow, M}, {MenuArrow, D}}},
    {"widget-dialog", 1, {{Dialog, M}}},
    {"dialog-text", 3, {{Normal, M}, {Focused, M}, {DialogTextMain, M}}},
    {"dialog-text-sub", 2, {{Normal, M}, {DialogTextSub, M}}},
    {"dialog-option", 4, {{Normal, M}, {Inverted, F}, {SubmenuItem, M}, {DialogOption, M}}},
    {"dialog-cursor", 3, {{SubmenuCursor, M}, {Inverted, F}, {DialogCursor, F}}},
    {"title-card-label", 1, {{TitleCardLabel, M}}},
    {"title-card-container", 1, {{TitleCardContainer, M}}},
    {"widget-qr_code", 1, {{QrCodeCard, M}}},
};

#undef M
#undef F
#undef E
#undef D

// The four leading indices are positional and share one type, so a swap would still compile. They
// cover objects that are styled without a table row, such as screens and labels.
const MyThemeRules back_chain = {Screen, Normal, Focused, Scrollbar, back_rules,
                                 sizeof(back_rules) / sizeof(back_rules[0])};

// The cast holds because base is the first member of my_theme_t, so both have the same address.
void back_apply(lv_theme_t* th, lv_obj_t* obj) { my_theme_apply_rules((my_theme_t*)th, &back_chain, obj); }

void back_list_item(lv_style_t* s) {
    lv_style_set_pad_hor(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_radius(s, 4);
}

void back_styles_init(my_theme_t* theme) {
    lv_style_t* s = theme->styles;
    const lv_font_t* normal = theme->base.font_normal;
    // LVGL backgrounds are transparent by default, so the colour below would not show without this
    // opacity.
    lv_style_set_bg_opa(&s[Screen], LV_OPA_COVER);
    lv_style_set_bg_color(&s[Screen], lv_color_black());
    lv_style_set_text_opa(&s[Normal], LV_OPA_COVER);
    lv_style_set_text_color(&s[Normal], lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(&s[Normal], normal);
    lv_style_set_text_opa(&s[Focused], LV_OPA_COVER);
    lv_style_set_text_color(&s[Focused], lv_color_white());
    lv_style_set_text_opa(&s[Disabled], LV_OPA_COVER);
    lv_style_set_text_color(&s[Disabled], lv_color_hex(0x444444));
    lv_style_set_bg_opa(&s[Inverted], LV_OPA_COVER);
    lv_style_set_bg_color(&s[Inverted], lv_color_white());
    lv_style_set_text_opa(&s[Inverted], LV_OPA_COVER);
    lv_style_set_text_color(&s[Inverted], lv_color_black());
    // Inverted sets no recolour opacity; a focused menu-icon keeps the full one from MenuIcon's
    // plain state, which is what makes this black visible.
    lv_style_set_image_recolor(&s[Inverted], lv_color_black());
    // Opacity leaves the layout alone, so a sublabel or arrow that appears on focus does not move
    // its neighbours.
    lv_style_set_bg_opa(&s[Transparent], LV_OPA_TRANSP);
    lv_style_set_text_opa(&s[Transparent], LV_OPA_TRANSP);
    lv_style_set_width(&s[Scrollbar], 1);
    lv_style_set_pad_right(&s[Scrollbar], 1);
    lv_style_set_length(&s[Scrollbar], 5);
    lv_style_set_bg_opa(&s[Scrollbar], LV_OPA_COVER);
    lv_style_set_bg_color(&s[Scrollbar], lv_color_white());
    lv_style_set_outline_opa(&s[Scrollbar], LV_OPA_COVER);
    lv_style_set_outline_color(&s[Scrollbar], lv_color_hex(0x444444));
    lv_style_set_pad_left(&s[Menu], 2);
    lv_style_set_pad_top(&s[Menu], 2);
    lv_style_set_pad_row(&s[Menu], 2);
    // Wider than the left side to leave room for the scrollbar: 1 px of bar plus its 1 px inset
    // take 2 of the 6, so 4 px stay clear.
    lv_style_set_pad_right(&s[Menu], 6);
    back_list_item(&s[MenuItem]);
    lv_style_set_flex_cross_place(&s[MenuItem], LV_FLEX_ALIGN_CENTER);
    lv_style_set_margin_right(&s[MenuIcon], 6);
    lv_style_set_image_recolor(&s[MenuIcon], lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&s[MenuIcon], LV_OPA_COVER);
    lv_style_set_pad_left(&s[MenuArrow], 1);
    lv_style_set_text_font(&s[MenuArrow], normal);
    back_list_item(&s[SubmenuItem]);
    lv_style_set_pad_column(&s[SubmenuItem], 3);
    lv_style_set_width(&s[SubmenuCursor], 0);
    // Cancels the 3 px column gap of the row styles, so a cursor of zero width takes no room in
    // such a row: 0 - 3 + 3 = 0.
    lv_style_set_margin_right(&s[SubmenuCursor], -3);
    back_list_item(&s[VarItem]);
    lv_style_set_pad_column(&s[VarItem], 3);
    lv_style_set_pad_column(&s[VarItemEditor], 2);
    // The negative margins mirror the padding from back_list_item (3 at the sides, 2 above, 1
    // below). An editor inside a var-item thus spreads its inverted background over the row's
    // padding, while its own equal padding keeps the content in place. Change both sets of numbers
    // together.
    lv_style_set_margin_hor(&s[VarItemEditor], -3);
    lv_style_set_margin_top(&s[VarItemEditor], -2);
    lv_style_set_margin_bottom(&s[VarItemEditor], -1);
    lv_style_set_layout(&s[Dialog], LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s[Dialog], LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(&s[Dialog], LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s[Dialog], LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(&s[Dialog], LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&s[Dialog], 2);
    lv_style_set_pad_top(&s[Dialog], 2);
    lv_style_set_pad_right(&s[Dialog], 2);
    lv_style_set_pad_row(&s[Dialog], 2);
    // Takes the free height of the dialog's column, which pushes whatever follows the text to the
    // bottom.
    lv_style_set_flex_grow(&s[DialogTextMain], 1);
    lv_style_set_text_font(&s[DialogTextMain], my_theme_load_font(LV_THEME_FONT_REGULAR_7));
    lv_style_set_margin_bottom(&s[DialogTextMain], 2);
    lv_style_set_flex_grow(&s[DialogTextSub], 0);
    lv_style_set_max_width(&s[DialogTextSub], LV_PCT(60));
    lv_style_set_text_font(&s[DialogTextSub], my_theme_load_font(LV_THEME_FONT_REGULAR_7));
    // Applied on focus only: it undoes the zero width and the -3 margin of SubmenuCursor, so the
    // cursor opens up to its content.
    lv_style_set_width(&s[DialogCursor], LV_SIZE_CONTENT);
    lv_style_set_margin_right(&s[DialogCursor], 0);
    lv_style_set_pad_left(&s[DialogCursor], 3);
    lv_style_set_width(&s[DialogOption], LV_PCT(100));
    lv_style_set_text_color(&s[TitleCardLabel], lv_color_white());
    lv_style_set_text_font(&s[TitleCardLabel], my_theme_load_font(LV_THEME_FONT_REGULAR_14));
    lv_style_set_layout(&s[TitleCardContainer], LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s[TitleCardContainer], LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(&s[TitleCardContainer], LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(&s[TitleCardContainer], 6);
    // 51 of 255 is 20 %. No colour is set, so LVGL's default white background is dimmed to about
    // grey level 51 over black.
    lv_style_set_bg_opa(&s[ProgressBar], 51);
    lv_style_set_radius(&s[ProgressBar], 3);
    lv_style_set_bg_opa(&s[ProgressBarFill], LV_OPA_COVER);
    lv_style_set_bg_color(&s[ProgressBarFill], lv_color_white());
    lv_style_set_radius(&s[ProgressBarFill], 3);
    lv_style_set_radius(&s[QrCodeCard], 4);
    // Keeps a light margin around the code, which QR readers need to find its edges on the black
    // screen.
    lv_style_set_pad_all(&s[QrCodeCard], 4);
    lv_style_set_bg_opa(&s[QrCodeCard], LV_OPA_COVER);
    lv_style_set_bg_color(&s[QrCodeCard], lv_color_white());
}

} // namespace

// The styles are filled after my_theme_alloc because they read its loaded fonts and need
// initialised style records. Nothing here installs the theme on the display; that is left to the
// caller.
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp) {
    my_theme_t* theme = my_theme_alloc(disp, LV_THEME_FONT_REGULAR_5, LV_THEME_FONT_REGULAR_9,
                                       LV_THEME_FONT_BOLD_10, back_apply);
    back_styles_init(theme);
    return &theme->base;
}
