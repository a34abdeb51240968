/*
 * Displays a text that is either copied or borrowed from the caller, and fits it to its box by
 * wrapping, dots, clipping or scrolling. Each setter replaces the text or mode and then goes
 * through one change routine, which raises a version number, remeasures where it can and requests
 * a new layout only if the size may differ. Layout asks for the size through an event, and a size
 * change starts or stops the scroll animation, which moves an offset that drawing reads. Measuring
 * goes through a cache with a single entry, valid only for the same text version, font, spacing,
 * flag and width limit.
 */
#include <lib/lv_engine/widgets/lv_label.h>

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/font/lv_font.h>
#include <lib/lv_engine/lv_mem.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define MY_CLASS (&lv_label_class)

static void lv_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_label_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t lv_label_class = {
    &lv_obj_class,
    lv_label_constructor,
    lv_label_destructor,
    lv_label_event,
    NULL,
    "lv_label",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_label_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_label_t* label = (lv_label_t*)obj;
    label->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    // Goes through the normal setter, so the text is an owned copy from the start and can be freed
    // like any later one.
    lv_label_set_text(obj, "Text");
}

static void lv_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_label_t* label = (lv_label_t*)obj;
    // Static text belongs to the caller and must not be freed here.
    if(!label->static_txt) lv_free(label->text);
    label->text = NULL;
}

// True when the text decides the width: the style asks for content size and no layout has imposed
// a width. Wrapping at the current width would then be circular, so lv_label_wrap_width looks at
// the maximum width instead.
static bool lv_label_width_is_content(const lv_obj_t* obj) {
    return lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT && !obj->w_layout;
}

static uint32_t lv_label_flag(const lv_label_t* label) {
    if(label->long_mode == LV_LABEL_LONG_SCROLL || label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR)
        return LV_TEXT_FLAG_EXPAND;
    return LV_TEXT_FLAG_NONE;
}

// The width the text wraps at.
static int32_t lv_label_wrap_width(const lv_obj_t* obj) {
    const lv_label_t* label = (const lv_label_t*)obj;
    // Scrolling text breaks only at its own line breaks, however narrow the label is.
    if(lv_label_flag(label) & LV_TEXT_FLAG_EXPAND) return LV_COORD_MAX;
    if(!lv_label_width_is_content(obj)) return lv_obj_get_content_width(obj);
    int32_t mx = lv_obj_get_style_max_width(obj, LV_PART_MAIN);
    if(mx == LV_COORD_MAX || LV_COORD_IS_SPEC(mx)) {
        // A percentage refers to the parent's content width: 50 % of 200 is 100, and paddings of 5
        // on both sides leave 90 for the text.
        if(LV_COORD_IS_PCT(mx) && obj->parent) {
            int32_t pw = lv_obj_get_content_width(obj->parent) * LV_COORD_GET_PCT(mx) / 100;
            return LV_MAX(1, pw - lv_obj_get_style_pad_left(obj, LV_PART_MAIN) -
                                 lv_obj_get_style_pad_right(obj, LV_PART_MAIN));
        }
        return LV_COORD_MAX;
    }
    // The style's maximum covers the whole label, so padding and border come off: 120 with
    // paddings of 10 and a border of 2 leaves 120 - 20 - 4 = 96. The lower bound of 1 keeps the
    // width positive when they use up everything.
    return LV_MAX(1, mx - lv_obj_get_style_pad_left(obj, LV_PART_MAIN) -
                         lv_obj_get_style_pad_right(obj, LV_PART_MAIN) -
                         2 * lv_obj_get_style_border_width(obj, LV_PART_MAIN));
}

// Layout and drawing ask for the same size many times between text changes: the last result is
// kept with everything it depends on.
static void lv_label_text_size(const lv_obj_t* obj, int32_t max_w, lv_point_t* size) {
    // The const is cast away because the cache is updated even by callers that only read the
    // label.
    lv_label_t* label = (lv_label_t*)obj;
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    int32_t letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    uint32_t flag = lv_label_flag(label);
    if(label->size_cache.valid && label->size_cache.text_version == label->text_version &&
       label->size_cache.font == font && label->size_cache.letter_space == letter_space &&
       label->size_cache.line_space == line_space && label->size_cache.max_w == max_w &&
       label->size_cache.flag == flag) {
        *size = label->size_cache.size;
        return;
    }
    lv_text_get_size(size, label->text ? label->text : "", font, letter_space, line_space, max_w, flag);
    label->size_cache.text_version = label->text_version;
    label->size_cache.font = font;
    label->size_cache.letter_space = letter_space;
    label->size_cache.line_space = line_space;
    label->size_cache.max_w = max_w;
    label->size_cache.flag = flag;
    label->size_cache.size = *size;
    label->size_cache.valid = true;
}

// Measures with no width limit. In the scrolling modes the layout uses the same limit, so both
// share the cache entry; in the other modes this call can replace the entry the layout made, and
// the next layout measures again.
int32_t lv_label_get_text_width(const lv_obj_t* obj) {
    lv_point_t size;
    lv_label_text_size(obj, LV_COORD_MAX, &size);
    return size.x;
}

// Animation callback, and together with the object also the key by which the running animation is
// found and deleted. It only asks for a redraw, since moving the text does not affect the layout.
static void lv_label_set_offset_x(void* var, int32_t v) {
    lv_label_t* label = (lv_label_t*)var;
    if(label->offset_x == v) return;
    label->offset_x = v;
    lv_obj_invalidate(&label->obj);
}

// Starts or stops the scroll animation after the text, mode or size changed.
static void lv_label_refr_anim(lv_obj_t* obj) {
    lv_label_t* label = (lv_label_t*)obj;
    label->anim_dirty = false;
    bool scroll = label->long_mode == LV_LABEL_LONG_SCROLL || label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    int32_t text_w = scroll ? lv_label_get_text_width(obj) : 0;
    int32_t cw = lv_obj_get_content_width(obj);
    // Text that fits needs no motion, so any leftover animation is removed and the text returns to
    // its resting place.
    if(!scroll || text_w <= cw) {
        lv_anim_delete(obj, lv_label_set_offset_x);
        lv_label_set_offset_x(obj, 0);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, lv_label_set_offset_x);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    const lv_anim_t* tmpl = lv_obj_get_style_anim(obj, LV_PART_MAIN);
    // The style's template supplies only the timing fields and is applied after the infinite
    // default, so its repeat count wins. Target, callback and range stay those of the label.
    if(tmpl) {
        a.act_time = tmpl->act_time;
        a.repeat_delay = tmpl->repeat_delay;
        a.repeat_cnt = tmpl->repeat_cnt;
    }
    int32_t end;
    if(label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
        // One cycle moves by the text plus the gap. With a text of 160 and a gap of 12 the end is
        // -172, where the second copy stands exactly where the first one started, so the jump back
        // to 0 is not visible.
        end = -(text_w + LV_LABEL_WAIT_CHAR_COUNT * lv_font_get_glyph_width(font, ' ', ' '));
    } else {
        // Stops when the right end of the text reaches the right edge: a content width of 100 and
        // a text of 160 give -60.
        end = cw - text_w;
    }
    lv_anim_set_values(&a, 0, end);
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    // Without a duration in the style the time follows from the distance, so long and short texts
    // move at the same speed.
    if(duration == 0) duration = lv_anim_speed_to_time(LV_LABEL_DEF_SCROLL_SPEED, 0, end);
    lv_anim_set_duration(&a, duration);
    // Only this mode travels back, in the same time, and waits at the far end as long as before a
    // repeat. The delay is read from the animation, so the template has to be applied earlier.
    // Circular mode restarts from 0 instead.
    if(label->long_mode == LV_LABEL_LONG_SCROLL) {
        lv_anim_set_playback_duration(&a, duration);
        lv_anim_set_playback_delay(&a, a.repeat_delay);
    }
    // Keep a running animation of the same shape going.
    lv_anim_t* running = lv_anim_get(obj, lv_label_set_offset_x);
    // On the way back the animation's target is 0, so that is the value to compare. Restarting
    // regardless would make the text jump to its start on each size event.
    if(running && running->end_value == (running->playback_now ? 0 : end) &&
       running->duration == duration)
        return;
    lv_label_set_offset_x(obj, 0);
    lv_anim_start(&a);
}

// The size the last layout gave the text, when the size cache still holds it for the current
// text and the parameters the layout uses now.
static bool lv_label_laid_out_size(const lv_obj_t* obj, lv_point_t* size) {
    const lv_label_t* label = (const lv_label_t*)obj;
    // A layout must have happened and the entry must belong to the current version; otherwise the
    // size says nothing about what is on screen.
    if(!obj->laid_out || !label->size_cache.valid || label->size_cache.text_version != label->text_version)
        return false;
    if(label->size_cache.font != lv_obj_get_style_text_font(obj, LV_PART_MAIN) ||
       label->size_cache.letter_space != lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN) ||
       label->size_cache.line_space != lv_obj_get_style_text_line_space(obj, LV_PART_MAIN) ||
       label->size_cache.flag != lv_label_flag(label) || label->size_cache.max_w != lv_label_wrap_width(obj))
        return false;
    *size = label->size_cache.size;
    return true;
}

static void lv_label_changed(lv_obj_t* obj) {
    lv_label_t* label = (lv_label_t*)obj;
    lv_point_t before;
    // Has to run before the version is raised: the new text is already in place, but the cache
    // still counts as valid and holds the old text's size.
    bool known = lv_label_laid_out_size(obj, &before);
    label->text_version++;
    label->anim_dirty = true;
    lv_obj_invalidate(obj);
    if(known) {
        // A new text of the size the old one had (a percentage going from 41 to 42) leaves
        // the label's size, hence every position the layout computes, as they are.
        lv_point_t after;
        // Measures with the old width limit, which was just confirmed to be the one the layout
        // uses, so the two sizes are comparable.
        lv_label_text_size(obj, label->size_cache.max_w, &after);
        if(after.x == before.x && after.y == before.y) return;
    }
    lv_obj_mark_layout_as_dirty(obj);
    // A size change re-evaluates the animation; force one evaluation after the next layout.
    obj->size_changed_pending = true;
}

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    // NULL means the current text is to be evaluated again, or an empty one if there is none. A
    // static text is then copied and becomes owned.
    if(!text) text = label->text ? label->text : "";
    // The caller may have edited the owned buffer in place; copying it would be pointless, but its
    // size still has to be checked.
    if(text == label->text && !label->static_txt) {
        lv_label_changed(obj);
        return;
    }
    // Copied before the old text is freed, because the argument may point into it.
    char* copy = lv_strdup(text);
    if(!label->static_txt) lv_free(label->text);
    label->text = copy;
    label->static_txt = false;
    lv_label_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only counts, and it uses up its argument list, hence the copy. For "%d%%"
    // with 41 it returns 3, and 4 bytes are allocated to include the terminator.
    int n = vsnprintf(NULL, 0, fmt, copy);
    va_end(copy);
    char* buf = (char*)lv_malloc((size_t)(n < 0 ? 0 : n) + 1);
    if(n > 0) vsnprintf(buf, (size_t)n + 1, fmt, args);
    va_end(args);
    lv_label_t* label = (lv_label_t*)obj;
    // Freed only after formatting, so the label's old text may itself be one of the arguments.
    if(!label->static_txt) lv_free(label->text);
    label->text = buf;
    label->static_txt = false;
    lv_label_changed(obj);
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    // Only an owned text is released; an earlier static one stays with its caller.
    if(!label->static_txt) lv_free(label->text);
    label->text = (char*)(text ? text : "");
    label->static_txt = true;
    lv_label_changed(obj);
}

char* lv_label_get_text(const lv_obj_t* obj) { return ((const lv_label_t*)obj)->text; }

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    lv_label_t* label = (lv_label_t*)obj;
    if(label->long_mode == long_mode) return;
    label->long_mode = long_mode;
    // Drawing applies the offsets in every mode, so a shift left over from scrolling would
    // displace wrapped or dotted text.
    label->offset_x = 0;
    label->offset_y = 0;
    lv_anim_delete(obj, lv_label_set_offset_x);
    lv_label_changed(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return ((const lv_label_t*)obj)->long_mode;
}

// The text with its last visible line cut to end in dots, or NULL when everything fits.
static char* lv_label_dot_text(lv_obj_t* obj, const lv_draw_label_dsc_t* dsc, int32_t cw, int32_t ch) {
    lv_label_t* label = (lv_label_t*)obj;
    const char* txt = label->text;
    uint32_t len = (uint32_t)strlen(txt);
    int32_t lh = lv_font_get_line_height(dsc->font);
    // Line spacing lies only between lines, so one spacing is added to the height: height 50, line
    // height 16 and spacing 2 give 52 / 18 = 2 lines. At least one line is assumed, so a label
    // that is too low still gets its dots.
    int32_t lines_fit = (ch + dsc->line_space) / (lh + dsc->line_space);
    if(lines_fit < 1) lines_fit = 1;
    uint32_t pos = 0;
    uint32_t last_start = 0;
    for(int32_t l = 0; l < lines_fit; l++) {
        if(pos >= len) return NULL;
        last_start = pos;
        pos += lv_text_get_next_line(txt + pos, len - pos, dsc->font, dsc->letter_space, cw, dsc->flag);
    }
    // The visible lines have consumed the whole text, so nothing is cut and the original can be
    // drawn.
    if(pos >= len) return NULL;
    int32_t dot_w = lv_text_get_width("...", 3, dsc->font, dsc->letter_space) + dsc->letter_space;
    // Longest prefix of the last visible line that leaves room for the dots.
    uint32_t keep = last_start;
    uint32_t i = last_start;
    while(i < pos) {
        uint32_t j = i;
        uint32_t letter = lv_text_encoded_next(txt, &j);
        // A line break inside the kept part would push the dots onto the next line.
        if(letter == '\n' || letter == '\r') break;
        if(lv_text_get_width(txt + last_start, j - last_start, dsc->font, dsc->letter_space) + dot_w > cw)
            break;
        i = j;
        keep = j;
    }
    // Three dots and the terminator make the 4 extra bytes. If not even one letter fits beside the
    // dots, the last line consists of dots alone. The caller frees the result.
    char* out = (char*)lv_malloc(keep + 4);
    memcpy(out, txt, keep);
    memcpy(out + keep, "...", 4);
    return out;
}

static void lv_label_draw(lv_obj_t* obj, lv_layer_t* layer) {
    lv_label_t* label = (lv_label_t*)obj;
    if(!label->text) return;
    lv_area_t txt;
    lv_obj_get_content_coords(obj, &txt);
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &dsc);
    dsc.flag = lv_label_flag(label);
    dsc.text = label->text;
    dsc.ofs_x = label->offset_x;
    dsc.ofs_y = label->offset_y;
    lv_area_t clip;
    if(!lv_area_intersect(&clip, &txt, &layer->_clip_area)) return;
    if(dsc.flag & LV_TEXT_FLAG_EXPAND) {
        // Scrolling text is drawn from the left edge, not aligned.
        int32_t tw = lv_label_get_text_width(obj);
        // Only overflowing text is forced to the left; one that fits keeps the alignment from its
        // style.
        if(tw > lv_area_get_width(&txt)) dsc.align = LV_TEXT_ALIGN_LEFT;
        lv_area_t wide = txt;
        // The area is widened to the whole text so it is not cut at the label's edge: 10 to 109
        // with a text of 160 becomes 10 to 169. The clip area set below limits what is seen.
        wide.x2 = LV_MAX(txt.x2, txt.x1 + tw - 1);
        lv_area_t saved = layer->_clip_area;
        layer->_clip_area = clip;
        lv_area_t at = wide;
        lv_draw_label(layer, &dsc, &at);
        if(label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR && tw > lv_area_get_width(&txt)) {
            int32_t gap = LV_LABEL_WAIT_CHAR_COUNT * lv_font_get_glyph_width(dsc.font, ' ', ' ');
            // The second copy follows one text and one gap behind, filling the space the first
            // leaves as it moves out.
            dsc.ofs_x += tw + gap;
            lv_draw_label(layer, &dsc, &at);
        }
        // The layer is shared with other drawing, so its clip area has to be put back on this path
        // too.
        layer->_clip_area = saved;
        return;
    }
    char* dots = NULL;
    if(label->long_mode == LV_LABEL_LONG_DOT)
        dots = lv_label_dot_text(obj, &dsc, lv_area_get_width(&txt), lv_area_get_height(&txt));
    if(dots) dsc.text = dots;
    // The text stays within the label's content area.
    lv_area_t saved = layer->_clip_area;
    layer->_clip_area = clip;
    lv_draw_label(layer, &dsc, &txt);
    layer->_clip_area = saved;
    // The shortened text lives only for this call, so lv_draw_label must be done with it when it
    // returns.
    lv_free(dots);
}

static void lv_label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_obj_event_base(MY_CLASS, e);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_label_t* label = (lv_label_t*)obj;
    switch(lv_event_get_code(e)) {
    case LV_EVENT_GET_SELF_SIZE: {
        lv_point_t* p = (lv_point_t*)lv_event_get_param(e);
        lv_point_t size;
        // Measured at the wrap width, which fills the cache entry that lv_label_changed later
        // compares a new text with.
        lv_label_text_size(obj, lv_label_wrap_width(obj), &size);
        p->x = LV_MAX(p->x, size.x);
        p->y = LV_MAX(p->y, size.y);
        break;
    }
    case LV_EVENT_SIZE_CHANGED: lv_label_refr_anim(obj); break;
    // A style can change the font, spacing or animation timing while the label's box stays the
    // same, so the size event that updates the scrolling is requested explicitly.
    case LV_EVENT_STYLE_CHANGED: label->anim_dirty = true; obj->size_changed_pending = true; break;
    case LV_EVENT_DRAW_MAIN: lv_label_draw(obj, lv_event_get_layer(e)); break;
    default: break;
    }
}
