// Geometry: sizes in pixels, percentages of the parent's content or the content's own size;
// alignment; the flex layout; scrolling and invalidation.
//
// A layout pass works on one screen: sizes first (children before a content-sized parent),
// then placement by flex or alignment, then absolute coordinates (with scroll and
// translation), invalidating every object whose area changed. Size-changed and
// layout-changed events go out after the pass; handlers that change styles start another.
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_obj.h>

// Turns a style length into pixels. A percentage is taken of parent_len through a 64-bit product
// and truncated, so 50% of 201 gives 100. Callers pass -1 for a parent length that isn't known
// yet, and a percentage then gives 0, as does LV_SIZE_CONTENT, whose real size has to come from
// the content.
static int32_t lv_obj_resolve(int32_t v, int32_t parent_len) {
    if(LV_COORD_IS_PCT(v)) {
        if(parent_len <= 0) return 0;
        return (int32_t)((int64_t)parent_len * LV_COORD_GET_PCT(v) / 100);
    }
    if(v == LV_SIZE_CONTENT) return 0;
    return v;
}

// Applies the maximum first and the minimum second, so the minimum wins when they conflict: w 150
// with max 100 and min 120 becomes 100, then 120. LV_COORD_MAX and 0 stand for no limit, and the
// result is never negative.
static int32_t lv_obj_clamp_w(const lv_obj_t* obj, int32_t w, int32_t pcw) {
    int32_t mx = lv_obj_get_style_max_width(obj, LV_PART_MAIN);
    int32_t mn = lv_obj_get_style_min_width(obj, LV_PART_MAIN);
    if(mx != LV_COORD_MAX) w = LV_MIN(w, lv_obj_resolve(mx, pcw));
    if(mn != 0) w = LV_MAX(w, lv_obj_resolve(mn, pcw));
    return w < 0 ? 0 : w;
}

static int32_t lv_obj_clamp_h(const lv_obj_t* obj, int32_t h, int32_t pch) {
    int32_t mx = lv_obj_get_style_max_height(obj, LV_PART_MAIN);
    int32_t mn = lv_obj_get_style_min_height(obj, LV_PART_MAIN);
    if(mx != LV_COORD_MAX) h = LV_MIN(h, lv_obj_resolve(mx, pch));
    if(mn != 0) h = LV_MAX(h, lv_obj_resolve(mn, pch));
    return h < 0 ? 0 : h;
}

// The coords are inclusive at both ends: x1 10 and x2 19 make a width of 10. A width of 0 is
// stored as x2 = x1 - 1 and reads back as 0.
static inline int32_t lv_obj_w(const lv_obj_t* o) { return o->coords.x2 - o->coords.x1 + 1; }
static inline int32_t lv_obj_h(const lv_obj_t* o) { return o->coords.y2 - o->coords.y1 + 1; }
// Keeps x1 and moves only x2. During the size pass the position is still the old one;
// lv_obj_layout_abs sets the final one.
static inline void lv_obj_set_w_raw(lv_obj_t* o, int32_t w) { o->coords.x2 = o->coords.x1 + w - 1; }
static inline void lv_obj_set_h_raw(lv_obj_t* o, int32_t h) { o->coords.y2 = o->coords.y1 + h - 1; }

// These four insets count the border along with the padding, so the content area that children are
// placed in starts inside the border.
static int32_t lv_obj_pad_l(const lv_obj_t* o) {
    return lv_obj_get_style_pad_left(o, LV_PART_MAIN) + lv_obj_get_style_border_width(o, LV_PART_MAIN);
}
static int32_t lv_obj_pad_r(const lv_obj_t* o) {
    return lv_obj_get_style_pad_right(o, LV_PART_MAIN) + lv_obj_get_style_border_width(o, LV_PART_MAIN);
}
static int32_t lv_obj_pad_t(const lv_obj_t* o) {
    return lv_obj_get_style_pad_top(o, LV_PART_MAIN) + lv_obj_get_style_border_width(o, LV_PART_MAIN);
}
static int32_t lv_obj_pad_b(const lv_obj_t* o) {
    return lv_obj_get_style_pad_bottom(o, LV_PART_MAIN) + lv_obj_get_style_border_width(o, LV_PART_MAIN);
}

// Tells whether the parent's flex layout sets this object's position. When it is false for a
// visible child, lv_obj_place_aligned places it from its align, x and y styles instead. An object
// without a parent is never layout-positioned.
bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    if(lv_obj_has_flag_any(obj, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING))
        return false;
    const lv_obj_t* parent = obj->parent;
    return parent && lv_obj_get_style_layout(parent, LV_PART_MAIN) == LV_LAYOUT_FLEX;
}

// Asks the object's event handlers for the size of what it draws itself. The point stays 0,0 if
// none of them fills it in. The event is also sent in the middle of a layout pass, when the
// object's position is not final.
static lv_point_t lv_obj_self_size(lv_obj_t* obj) {
    lv_point_t p = {0, 0};
    lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p;
}

// True for alignments that measure x from the parent's left edge. Only for these does the x offset
// push the object's right edge outwards, so only these add it to the width of a content-sized
// parent.
static bool lv_align_is_left(lv_align_t a) {
    return a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_LEFT_MID ||
           a == LV_ALIGN_BOTTOM_LEFT;
}
static bool lv_align_is_top(lv_align_t a) {
    return a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_TOP_MID ||
           a == LV_ALIGN_TOP_RIGHT;
}

// Flex

typedef struct {
    bool row;
    bool wrap;
    bool rev;
    int32_t gap_main;
    int32_t gap_cross;
} lv_flex_t;

static void lv_flex_get(const lv_obj_t* obj, lv_flex_t* f) {
    uint32_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    // Row is simply the absence of the column bit, so a flow of 0 is a plain row.
    f->row = (flow & LV_FLEX_COLUMN) == 0;
    f->wrap = (flow & LV_FLEX_WRAP) != 0;
    f->rev = (flow & LV_FLEX_REVERSE) != 0;
    int32_t col = lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
    int32_t row = lv_obj_get_style_pad_row(obj, LV_PART_MAIN);
    // The column padding separates items standing side by side, so it is the main gap in a row and
    // the cross gap in a column.
    f->gap_main = f->row ? col : row;
    f->gap_cross = f->row ? row : col;
}

// Length an item takes along the track, margins included. It reads the item's current coords, so
// the item must have been sized before.
static int32_t lv_flex_item_main(const lv_obj_t* c, const lv_flex_t* f) {
    if(f->row)
        return lv_obj_w(c) + lv_obj_get_style_margin_left(c, LV_PART_MAIN) +
               lv_obj_get_style_margin_right(c, LV_PART_MAIN);
    return lv_obj_h(c) + lv_obj_get_style_margin_top(c, LV_PART_MAIN) +
           lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
}

static int32_t lv_flex_item_cross(const lv_obj_t* c, const lv_flex_t* f) {
    if(f->row)
        return lv_obj_h(c) + lv_obj_get_style_margin_top(c, LV_PART_MAIN) +
               lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
    return lv_obj_w(c) + lv_obj_get_style_margin_left(c, LV_PART_MAIN) +
           lv_obj_get_style_margin_right(c, LV_PART_MAIN);
}

// Maps a position in flow order to a child. In reverse with 4 children, item 0 is children[3]. The
// index counts every child, also those the layout skips, and must be below child_cnt.
static lv_obj_t* lv_flex_item(const lv_obj_t* obj, const lv_flex_t* f, uint32_t i) {
    return obj->children[f->rev ? obj->child_cnt - 1 - i : i];
}

// Ends the track that starts at item `first`; gives its main and cross size and grow sum.
static uint32_t lv_flex_track_end(const lv_obj_t* obj, const lv_flex_t* f, uint32_t first,
                                  int32_t max_main, int32_t* main_size, int32_t* cross_size,
                                  uint32_t* grow_sum, uint32_t* item_cnt) {
    // The return value is the index after the last item of the track, where the next one starts.
    // With max_main 100, gap 10 and three items of 40, the sums run 40, 90, 140: the third breaks
    // the track, so the result is 2 past `first` with a main size of 90.
    int32_t m = 0, cr = 0;
    uint32_t g = 0, n = 0;
    uint32_t i = first;
    for(; i < obj->child_cnt; i++) {
        lv_obj_t* c = lv_flex_item(obj, f, i);
        // Skipped children are passed over inside the track without counting, so item_cnt can be
        // smaller than the index range. Callers that walk the range have to repeat this test.
        if(!lv_obj_is_layout_positioned(c)) continue;
        uint8_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        int32_t im = lv_flex_item_main(c, f);
        // A grow item enters with its margins only, because its size is decided later from the
        // space left. Its size therefore never causes a wrap, and the track breaks stay the same
        // after it has grown.
        if(grow) {
            im = f->row ? lv_obj_get_style_margin_left(c, LV_PART_MAIN) + lv_obj_get_style_margin_right(c, LV_PART_MAIN)
                        : lv_obj_get_style_margin_top(c, LV_PART_MAIN) + lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
        }
        int32_t add = (n ? f->gap_main : 0) + im;
        // The n > 0 test gives each track at least one item. An item wider than max_main gets a
        // track and overflows it, instead of producing empty tracks forever.
        if(f->wrap && n > 0 && (m + add > max_main || lv_obj_has_flag(c, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)))
            break;
        m += add;
        cr = LV_MAX(cr, lv_flex_item_cross(c, f));
        g += grow;
        n++;
    }
    *main_size = m;
    *cross_size = cr;
    *grow_sum = g;
    *item_cnt = n;
    return i;
}

// Adds the leading offset to *start_pos, which the caller must have initialised, and sets *gap to
// the extra space that goes on top of the style gap. With max_size 200, content 140 and 3 items,
// 60 is free: space-between gives gap 30, space-around gap 20 and start 10, space-evenly gap 15
// and start 15.
static void lv_flex_place_content(lv_flex_align_t place, int32_t max_size, int32_t content_size,
                                  uint32_t item_cnt, int32_t* start_pos, int32_t* gap) {
    // A single item has nothing to be spread against and is centred. This also keeps the divisors
    // below from being 0 when item_cnt is 0 or 1.
    if(item_cnt <= 1 && (place == LV_FLEX_ALIGN_SPACE_BETWEEN || place == LV_FLEX_ALIGN_SPACE_AROUND ||
                         place == LV_FLEX_ALIGN_SPACE_EVENLY))
        place = LV_FLEX_ALIGN_CENTER;
    // Negative when the content overflows: end and centre placement then move the start before the
    // content area. The count is cast to signed in the divisions so that such a value stays
    // negative.
    int32_t free_space = max_size - content_size;
    *gap = 0;
    switch(place) {
    case LV_FLEX_ALIGN_END: *start_pos += free_space; break;
    case LV_FLEX_ALIGN_CENTER: *start_pos += free_space / 2; break;
    case LV_FLEX_ALIGN_SPACE_BETWEEN: *gap = free_space / (int32_t)(item_cnt - 1); break;
    case LV_FLEX_ALIGN_SPACE_AROUND:
        *gap = free_space / (int32_t)item_cnt;
        *start_pos += *gap / 2;
        break;
    case LV_FLEX_ALIGN_SPACE_EVENLY:
        *gap = free_space / (int32_t)(item_cnt + 1);
        *start_pos += *gap;
        break;
    default: break;
    }
}

// Natural content size of a flex container.
static void lv_flex_measure(const lv_obj_t* obj, int32_t cw, int32_t ch, int32_t* out_w, int32_t* out_h) {
    // Takes the largest track along the main axis and the sum of tracks and gaps along the cross
    // axis: tracks of 90x20 and 40x30 in a row flow with a cross gap of 5 measure 90x55. The
    // children must already have their sizes.
    lv_flex_t f;
    lv_flex_get(obj, &f);
    // A negative length marks an axis that is itself sized by its content. There is then no limit
    // to wrap at, and only LV_OBJ_FLAG_FLEX_IN_NEW_TRACK starts another track.
    int32_t max_main = f.row ? (cw >= 0 ? cw : LV_COORD_MAX) : (ch >= 0 ? ch : LV_COORD_MAX);
    int32_t total_main = 0, total_cross = 0;
    uint32_t tracks = 0;
    for(uint32_t i = 0; i < obj->child_cnt;) {
        int32_t m, cr;
        uint32_t g, n;
        uint32_t next = lv_flex_track_end(obj, &f, i, max_main, &m, &cr, &g, &n);
        if(n) {
            // Grow items count with their natural size when the container is content-sized.
            for(uint32_t k = i; k < next; k++) {
                lv_obj_t* c = lv_flex_item(obj, &f, k);
                if(lv_obj_is_layout_positioned(c) && lv_obj_get_style_flex_grow(c, LV_PART_MAIN))
                    m += f.row ? lv_obj_w(c) : lv_obj_h(c);
            }
            total_main = LV_MAX(total_main, m);
            total_cross += (tracks ? f.gap_cross : 0) + cr;
            tracks++;
        }
        if(next == i) next++;
        i = next;
    }
    *out_w = f.row ? total_main : total_cross;
    *out_h = f.row ? total_cross : total_main;
}

// Declared early because the two recurse into each other: placing a flex container lays out its
// grow items again, and laying out an object may place it as a flex container.
static void lv_obj_layout_core(lv_obj_t* obj, int32_t pcw, int32_t pch);

// Sets rel_x and rel_y of the positioned children, relative to the content area, and gives grow
// items their main size. It needs the container's final content size and sized children. The order
// matters: former grow items get their own size back before tracks are measured, and grow items
// are resized before anything on their track is positioned.
static void lv_flex_place(lv_obj_t* obj, int32_t cw, int32_t ch) {
    lv_flex_t f;
    lv_flex_get(obj, &f);
    lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(obj, LV_PART_MAIN);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(obj, LV_PART_MAIN);
    lv_flex_align_t track_place = lv_obj_get_style_flex_track_place(obj, LV_PART_MAIN);
    int32_t max_main = f.row ? cw : ch;
    int32_t max_cross = f.row ? ch : cw;
    // A content-sized container squeezes its tracks together.
    int32_t cross_style = f.row ? lv_obj_get_style_height(obj, LV_PART_MAIN) : lv_obj_get_style_width(obj, LV_PART_MAIN);
    bool cross_layout = f.row ? obj->h_layout : obj->w_layout;
    // Not done for a screen or when the parent's flex layout has set the cross size: there the
    // size doesn't come from the content, so space for distributing tracks can remain.
    if(cross_style == LV_SIZE_CONTENT && !cross_layout && obj->parent) track_place = LV_FLEX_ALIGN_START;

    // Clear the layout sizes of former grow items.
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        bool grows = lv_obj_is_layout_positioned(c) && lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        bool had = f.row ? c->w_layout : c->h_layout;
        // The item must return to its style size before the tracks are measured. The changed flag
        // no longer matches the cached inputs, so lv_obj_layout_core really runs for it.
        if(had && !grows) {
            if(f.row)
                c->w_layout = false;
            else
                c->h_layout = false;
            lv_obj_layout_core(c, cw, ch);
        }
    }

    int32_t total_cross = 0;
    uint32_t track_cnt = 0;
    int32_t cross_pos = 0, track_gap = 0;
    // Tracks placed at the start begin at 0 with no extra gap, so this additional walk to sum them
    // up is needed only for the other placements.
    if(track_place != LV_FLEX_ALIGN_START) {
        for(uint32_t i = 0; i < obj->child_cnt;) {
            int32_t m, cr;
            uint32_t g, n;
            uint32_t next = lv_flex_track_end(obj, &f, i, max_main, &m, &cr, &g, &n);
            if(n) {
                total_cross += (track_cnt ? f.gap_cross : 0) + cr;
                track_cnt++;
            }
            if(next == i) next++;
            i = next;
        }
        lv_flex_place_content(track_place, max_cross, total_cross, track_cnt, &cross_pos, &track_gap);
    }

    for(uint32_t i = 0; i < obj->child_cnt;) {
        int32_t m, cr;
        uint32_t g, n;
        uint32_t next = lv_flex_track_end(obj, &f, i, max_main, &m, &cr, &g, &n);
        if(n == 0) {
            if(next == i) next++;
            i = next;
            continue;
        }
        // Grow items share the free main space.
        if(g) {
            // m holds the fixed items, all margins and the gaps. When these already fill the
            // track, grow items get 0 before their min and max limits apply.
            int32_t free_space = LV_MAX(0, max_main - m);
            uint32_t acc = 0;
            int32_t given = 0;
            for(uint32_t k = i; k < next; k++) {
                lv_obj_t* c = lv_flex_item(obj, &f, k);
                if(!lv_obj_is_layout_positioned(c)) continue;
                uint8_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
                if(!grow) continue;
                acc += grow;
                // Rounds the running total, not each share, so no pixel is lost: 100 free pixels
                // over three items of grow 1 give totals 33, 66 and 100, hence sizes 33, 33 and
                // 34.
                int32_t upto = (int32_t)((int64_t)free_space * acc / g);
                int32_t size = upto - given;
                // Records the share before clamping. An item held back by its max or min size
                // doesn't change what the others get.
                given = upto;
                if(f.row) {
                    size = lv_obj_clamp_w(c, size, cw);
                    // Overrides the style width in lv_obj_layout_core_run from now on, until the
                    // loop at the top finds that the item no longer grows.
                    c->w_layout = true;
                    c->layout_w = size;
                } else {
                    size = lv_obj_clamp_h(c, size, ch);
                    c->h_layout = true;
                    c->layout_h = size;
                }
                // Lays out the item's own children in the new size. If the share equals that of
                // the last pass and nothing changed below, the cache ends this call at once.
                lv_obj_layout_core(c, cw, ch);
                m += size;
            }
        }
        int32_t main_pos = 0, item_gap = 0;
        // With grow items on the track the main placement is not used: items start at 0 with the
        // plain gap, even if max sizes leave some space over.
        if(!g) lv_flex_place_content(main_place, max_main, m, n, &main_pos, &item_gap);
        for(uint32_t k = i; k < next; k++) {
            lv_obj_t* c = lv_flex_item(obj, &f, k);
            if(!lv_obj_is_layout_positioned(c)) continue;
            int32_t ic = lv_flex_item_cross(c, &f);
            // The offset moves the item's margin box inside its track, whose size is that of the
            // largest item. In a track of 50, an item of 20 gets 15 when centred and 30 at the
            // end. Other placements leave it at the start.
            int32_t cross_ofs = 0;
            if(cross_place == LV_FLEX_ALIGN_CENTER)
                cross_ofs = (cr - ic) / 2;
            else if(cross_place == LV_FLEX_ALIGN_END)
                cross_ofs = cr - ic;
            int32_t ml = lv_obj_get_style_margin_left(c, LV_PART_MAIN);
            int32_t mt = lv_obj_get_style_margin_top(c, LV_PART_MAIN);
            if(f.row) {
                c->rel_x = main_pos + ml;
                c->rel_y = cross_pos + cross_ofs + mt;
            } else {
                c->rel_x = cross_pos + cross_ofs + ml;
                c->rel_y = main_pos + mt;
            }
            // Uses the size as it is now, after growing, so the next item follows the real edge.
            main_pos += lv_flex_item_main(c, &f) + f.gap_main + item_gap;
        }
        cross_pos += cr + f.gap_cross + track_gap;
        if(next == i) next++;
        i = next;
    }
    // Only noted here. The event waits for lv_obj_layout_events, when all coordinates are final.
    obj->layout_changed_pending = true;
}

// Alignment of an object that no layout places, within its parent's content area.
static void lv_obj_place_aligned(lv_obj_t* c, int32_t cw, int32_t ch) {
    // The x and y styles are offsets from the aligned position, and their percentages refer to the
    // content area. Halves are truncated separately: cw 101 and w 50 centre at 50 - 25 = 25. An
    // alignment not listed below, such as the LV_ALIGN_OUT ones, acts as top left.
    lv_align_t align = lv_obj_get_style_align(c, LV_PART_MAIN);
    int32_t x = lv_obj_resolve(lv_obj_get_style_x(c, LV_PART_MAIN), cw);
    int32_t y = lv_obj_resolve(lv_obj_get_style_y(c, LV_PART_MAIN), ch);
    int32_t w = lv_obj_w(c), h = lv_obj_h(c);
    switch(align) {
    case LV_ALIGN_TOP_MID: x += cw / 2 - w / 2; break;
    case LV_ALIGN_TOP_RIGHT: x += cw - w; break;
    case LV_ALIGN_LEFT_MID: y += ch / 2 - h / 2; break;
    case LV_ALIGN_BOTTOM_LEFT: y += ch - h; break;
    case LV_ALIGN_BOTTOM_MID:
        x += cw / 2 - w / 2;
        y += ch - h;
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        x += cw - w;
        y += ch - h;
        break;
    case LV_ALIGN_RIGHT_MID:
        x += cw - w;
        y += ch / 2 - h / 2;
        break;
    case LV_ALIGN_CENTER:
        x += cw / 2 - w / 2;
        y += ch / 2 - h / 2;
        break;
    default: break;
    }
    c->rel_x = x;
    c->rel_y = y;
}

static void lv_obj_layout_core_run(lv_obj_t* obj, int32_t pcw, int32_t pch);

// Lays out a subtree unless nothing in it changed and its inputs are the last pass's: its size
// and its children's positions are then what that pass left.
static void lv_obj_layout_core(lv_obj_t* obj, int32_t pcw, int32_t pch) {
    // The sizes set by a parent's flex layout count as inputs only while their flags are on; a
    // stale layout_w doesn't spoil the cache.
    bool same_inputs = obj->layout_cached && obj->layout_in_pcw == pcw && obj->layout_in_pch == pch &&
                       obj->layout_in_w_layout == obj->w_layout && obj->layout_in_h_layout == obj->h_layout &&
                       (!obj->w_layout || obj->layout_in_w == obj->layout_w) &&
                       (!obj->h_layout || obj->layout_in_h == obj->layout_h);
    // Tests only layout_sub_dirty, which is why lv_obj_mark_layout_as_dirty sets that flag on the
    // changed object too, not just on those above it.
    if(same_inputs && !obj->layout_sub_dirty) return;
    if(same_inputs && !obj->layout_self_dirty) {
        // Only something below changed: the children that changed are laid out again with the
        // inputs they had; while none of them changes its size, this object's own layout (its
        // size and where it places its children) stays what it was.
        obj->layout_sub_dirty = false;
        obj->layout_abs_dirty = true;
        bool resized = false;
        for(uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            if(lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN) || !c->layout_cached || !c->layout_sub_dirty) {
                // A visible child without a cached layout has no earlier inputs to reuse, so it
                // counts as resized and this object is laid out in full.
                if(!c->layout_cached && !lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) resized = true;
                continue;
            }
            int32_t w0 = lv_obj_w(c), h0 = lv_obj_h(c);
            lv_obj_layout_core(c, c->layout_in_pcw, c->layout_in_pch);
            if(lv_obj_w(c) != w0 || lv_obj_h(c) != h0) resized = true;
        }
        // Otherwise the full layout follows. Children just handled are cheap there as long as
        // their inputs stay the same, since their caches match.
        if(!resized) return;
    }
    // The marks are cleared before the run. A handler that marks the object again while the run
    // asks for self sizes thus keeps its mark for the next pass.
    obj->layout_sub_dirty = false;
    obj->layout_self_dirty = false;
    obj->layout_abs_dirty = true;
    lv_obj_layout_core_run(obj, pcw, pch);
    obj->layout_cached = true;
    obj->layout_in_pcw = pcw;
    obj->layout_in_pch = pch;
    obj->layout_in_w_layout = obj->w_layout;
    obj->layout_in_h_layout = obj->h_layout;
    obj->layout_in_w = obj->layout_w;
    obj->layout_in_h = obj->layout_h;
}

// Drops the cached inputs of the whole subtree, hidden objects included, so that the next pass
// computes each visible object afresh.
static void lv_obj_layout_forget(lv_obj_t* obj) {
    obj->layout_cached = false;
    obj->layout_abs_dirty = true;
    for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_layout_forget(obj->children[i]);
}

// Does the work behind lv_obj_layout_core: own size where it is known, then the children, then the
// size from content, then the children's positions. It sets the object's size and its children's
// rel_x and rel_y, but not its own position, which is up to the parent.
static void lv_obj_layout_core_run(lv_obj_t* obj, int32_t pcw, int32_t pch) {
    bool is_scr = obj->parent == NULL;
    bool w_content = false, h_content = false;
    int32_t w = 0, h = 0;
    // A screen takes the display's resolution whatever its width and height styles say; without a
    // display it keeps the size it has.
    if(is_scr) {
        w = obj->disp ? obj->disp->hor_res : lv_obj_w(obj);
        h = obj->disp ? obj->disp->ver_res : lv_obj_h(obj);
    } else {
        int32_t sw = lv_obj_get_style_width(obj, LV_PART_MAIN);
        int32_t sh = lv_obj_get_style_height(obj, LV_PART_MAIN);
        // A size from the parent's flex layout goes before the style and isn't clamped here,
        // because lv_flex_place has clamped it already.
        if(obj->w_layout)
            w = obj->layout_w;
        else if(sw == LV_SIZE_CONTENT)
            w_content = true;
        else
            w = lv_obj_clamp_w(obj, lv_obj_resolve(sw, pcw), pcw);
        if(obj->h_layout)
            h = obj->layout_h;
        else if(sh == LV_SIZE_CONTENT)
            h_content = true;
        else
            h = lv_obj_clamp_h(obj, lv_obj_resolve(sh, pch), pch);
    }
    int32_t pl = lv_obj_pad_l(obj), pr = lv_obj_pad_r(obj);
    int32_t pt = lv_obj_pad_t(obj), pb = lv_obj_pad_b(obj);
    if(!w_content) lv_obj_set_w_raw(obj, w);
    if(!h_content) lv_obj_set_h_raw(obj, h);
    // -1 tells the children that this length depends on them. Their percentages of it resolve to 0
    // for now, so they don't add to the size they will be derived from.
    int32_t cw = w_content ? -1 : LV_MAX(0, w - pl - pr);
    int32_t ch = h_content ? -1 : LV_MAX(0, h - pt - pb);

    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) lv_obj_layout_core(c, cw, ch);
    }
    bool flex = lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX;

    if(w_content || h_content) {
        int32_t content_w = 0, content_h = 0;
        if(flex) {
            lv_flex_measure(obj, cw, ch, &content_w, &content_h);
        }
        for(uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            // Hidden and floating children don't stretch the parent. Those placed by flex are
            // already in the measured size.
            if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
            if(flex && lv_obj_is_layout_positioned(c)) continue;
            lv_align_t a = lv_obj_get_style_align(c, LV_PART_MAIN);
            int32_t ew = lv_obj_w(c), eh = lv_obj_h(c);
            // A left-aligned child of width 40 at x 10 with right margin 5 needs 55. A centred or
            // right-aligned one counts with its bare width.
            if(lv_align_is_left(a))
                ew += lv_obj_resolve(lv_obj_get_style_x(c, LV_PART_MAIN), cw) +
                      lv_obj_get_style_margin_right(c, LV_PART_MAIN);
            if(lv_align_is_top(a))
                eh += lv_obj_resolve(lv_obj_get_style_y(c, LV_PART_MAIN), ch) +
                      lv_obj_get_style_margin_bottom(c, LV_PART_MAIN);
            content_w = LV_MAX(content_w, ew);
            content_h = LV_MAX(content_h, eh);
        }
        if(w_content) {
            lv_point_t self = lv_obj_self_size(obj);
            // The larger of children and own drawing decides, then the insets are added before the
            // limits apply: content 55 with 8 on both sides gives 71. The content width is derived
            // again below since clamping may have changed it.
            w = lv_obj_clamp_w(obj, LV_MAX(content_w, self.x) + pl + pr, pcw);
            lv_obj_set_w_raw(obj, w);
            cw = LV_MAX(0, w - pl - pr);
        }
        if(h_content) {
            // Asked after the width has been stored, so a handler whose height depends on the
            // width, as with wrapped text, can read the final width.
            lv_point_t self = lv_obj_self_size(obj);
            h = lv_obj_clamp_h(obj, LV_MAX(content_h, self.y) + pt + pb, pch);
            lv_obj_set_h_raw(obj, h);
            ch = LV_MAX(0, h - pt - pb);
        }
        // Children sized in percent of a content-sized parent get their size now.
        for(uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            if(lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) continue;
            bool pw = w_content && LV_COORD_IS_PCT(lv_obj_get_style_width(c, LV_PART_MAIN));
            bool ph = h_content && LV_COORD_IS_PCT(lv_obj_get_style_height(c, LV_PART_MAIN));
            // The parent's own size is not measured again after this, which ends the circular
            // dependency between the two.
            if(pw || ph) lv_obj_layout_core(c, cw, ch);
        }
    }

    // Must come after all sizing above, because the placement reads both the final content size
    // and the children's sizes.
    if(flex && obj->child_cnt) lv_flex_place(obj, cw, ch);
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) continue;
        if(flex && lv_obj_is_layout_positioned(c)) continue;
        lv_obj_place_aligned(c, cw, ch);
    }
}

// Absolute coordinates from the relative positions; invalidates what moved.
static void lv_obj_layout_abs(lv_obj_t* obj, int32_t ox, int32_t oy) {
    int32_t w = lv_obj_w(obj), h = lv_obj_h(obj);
    int32_t x = ox, y = oy;
    if(obj->parent) {
        // Percentages of the translation refer to the object's own size, unlike those of x: 50% on
        // a width of 80 shifts by 40. As it enters only here, translation moves the object and its
        // subtree without affecting siblings or the parent's size.
        x += obj->rel_x + lv_obj_resolve(lv_obj_get_style_translate_x(obj, LV_PART_MAIN), w);
        y += obj->rel_y + lv_obj_resolve(lv_obj_get_style_translate_y(obj, LV_PART_MAIN), h);
    }
    lv_area_t n = {x, y, x + w - 1, y + h - 1};
    obj->coords = n;
    // The comparison needs this separate copy of the last placed area, as the size pass may
    // already have overwritten x2 and y2 in coords.
    const lv_area_t* d = &obj->drawn_coords;
    bool moved = !obj->laid_out || d->x1 != n.x1 || d->y1 != n.y1 || d->x2 != n.x2 || d->y2 != n.y2;
    if(moved) {
        bool resized = !obj->laid_out || lv_area_get_width(d) != w || lv_area_get_height(d) != h;
        if(obj->laid_out) lv_obj_invalidate_area(obj, d);
        obj->drawn_coords = n;
        // Has to be set before the call below, since lv_obj_invalidate ignores an object with a
        // parent that was never laid out.
        obj->laid_out = true;
        lv_obj_invalidate(obj);
        if(resized) obj->size_changed_pending = true;
    }
    // Neither moved nor laid out again since the last placement: the subtree stays where it is.
    if(!moved && !obj->layout_abs_dirty) return;
    obj->layout_abs_dirty = false;
    // A positive scroll_x moves the children to the left. Scroll is applied only here, so rel_x
    // and rel_y don't depend on it.
    int32_t cx = x + lv_obj_pad_l(obj) - obj->scroll_x;
    int32_t cy = y + lv_obj_pad_t(obj) - obj->scroll_y;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(!lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) lv_obj_layout_abs(c, cx, cy);
    }
}

// Sends the pending events, children before their parent. Each flag is cleared before its event
// goes out, so a change made by the handler can set it again, and a nested pass doesn't repeat the
// event.
static void lv_obj_layout_events(lv_obj_t* obj) {
    for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_layout_events(obj->children[i]);
    if(obj->size_changed_pending) {
        obj->size_changed_pending = false;
        lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, NULL);
    }
    if(obj->layout_changed_pending) {
        obj->layout_changed_pending = false;
        lv_obj_send_event(obj, LV_EVENT_LAYOUT_CHANGED, NULL);
    }
}

void lv_obj_layout_screen(lv_obj_t* scr) {
    // A screen has no parent to take percentages of. The constant -1 also keeps its cached inputs
    // equal from pass to pass.
    lv_obj_layout_core(scr, -1, -1);
    lv_obj_layout_abs(scr, 0, 0);
    lv_obj_layout_events(scr);
}

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    // The object and the parent that places it are laid out again; above them, only what
    // their sizes change.
    obj->layout_self_dirty = true;
    if(obj->parent) obj->parent->layout_self_dirty = true;
    // The marks go all the way up because a pass starts at the screen and turns back at the first
    // object without them. layout_abs_dirty does the same for the step that computes absolute
    // coordinates.
    for(lv_obj_t* o = obj; o; o = o->parent) {
        o->layout_sub_dirty = true;
        o->layout_abs_dirty = true;
    }
    lv_display_t* disp = lv_obj_get_display(obj);
    // Without a display no pass is requested, but the marks stay on the objects.
    if(disp) disp->layout_dirty = true;
}

// Brings all screens of the object's display up to date, not just the object. Code that reads
// coords after a style change has to call it first. When nothing is dirty it costs next to
// nothing.
void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* disp = lv_obj_get_display(obj);
    if(!disp) return;
    // Event handlers may dirty the layout again, which takes another pass. The limit of 8 stops
    // handlers that keep changing things; layout_dirty then remains set for a later call.
    for(int pass = 0; pass < 8 && disp->layout_dirty; pass++) {
        // Cleared before the pass so that a mark made by a handler during it is seen by the loop
        // condition.
        disp->layout_dirty = false;
        if(disp->layout_all) {
            disp->layout_all = false;
            for(uint32_t i = 0; i < disp->screen_cnt; i++) lv_obj_layout_forget(disp->screens[i]);
        }
        for(uint32_t i = 0; i < disp->screen_cnt; i++) lv_obj_layout_screen(disp->screens[i]);
    }
}

// Setters

void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, LV_PART_MAIN); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, LV_PART_MAIN); }
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { lv_obj_set_style_width(obj, w, LV_PART_MAIN); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { lv_obj_set_style_height(obj, h, LV_PART_MAIN); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}
// Adds the current insets once, so a later change of padding or border alters the content width. w
// must be plain pixels: a percentage or LV_SIZE_CONTENT would lose its meaning in the addition.
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_width(obj, w + lv_obj_pad_l(obj) + lv_obj_pad_r(obj));
}
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_height(obj, h + lv_obj_pad_t(obj) + lv_obj_pad_b(obj));
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, LV_PART_MAIN); }
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, LV_PART_MAIN);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) {
    lv_obj_set_style_layout(obj, (uint16_t)layout, LV_PART_MAIN);
}

// Aligns to another object once: the result is stored as a fixed top-left position and doesn't
// follow `base` when that moves later. Without a base the parent's content area is used. A
// parent's flex layout ignores the stored position.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs) {
    lv_obj_t* parent = obj->parent;
    if(!parent) return;
    if(!base) base = parent;
    // Both areas are read from coords below, so pending changes have to be applied first.
    lv_obj_update_layout(obj);
    int32_t w = lv_obj_w(obj), h = lv_obj_h(obj);
    lv_area_t b = base->coords;
    if(base == parent) lv_obj_get_content_coords(parent, &b);
    int32_t bw = lv_area_get_width(&b), bh = lv_area_get_height(&b);
    int32_t x = 0, y = 0;
    switch(align) {
    case LV_ALIGN_DEFAULT:
    case LV_ALIGN_TOP_LEFT: break;
    case LV_ALIGN_TOP_MID: x = bw / 2 - w / 2; break;
    case LV_ALIGN_TOP_RIGHT: x = bw - w; break;
    case LV_ALIGN_BOTTOM_LEFT: y = bh - h; break;
    case LV_ALIGN_BOTTOM_MID: x = bw / 2 - w / 2; y = bh - h; break;
    case LV_ALIGN_BOTTOM_RIGHT: x = bw - w; y = bh - h; break;
    case LV_ALIGN_LEFT_MID: y = bh / 2 - h / 2; break;
    case LV_ALIGN_RIGHT_MID: x = bw - w; y = bh / 2 - h / 2; break;
    case LV_ALIGN_CENTER: x = bw / 2 - w / 2; y = bh / 2 - h / 2; break;
    case LV_ALIGN_OUT_TOP_LEFT: y = -h; break;
    case LV_ALIGN_OUT_TOP_MID: x = bw / 2 - w / 2; y = -h; break;
    case LV_ALIGN_OUT_TOP_RIGHT: x = bw - w; y = -h; break;
    case LV_ALIGN_OUT_BOTTOM_LEFT: y = bh; break;
    case LV_ALIGN_OUT_BOTTOM_MID: x = bw / 2 - w / 2; y = bh; break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT: x = bw - w; y = bh; break;
    case LV_ALIGN_OUT_LEFT_TOP: x = -w; break;
    case LV_ALIGN_OUT_LEFT_MID: x = -w; y = bh / 2 - h / 2; break;
    case LV_ALIGN_OUT_LEFT_BOTTOM: x = -w; y = bh - h; break;
    case LV_ALIGN_OUT_RIGHT_TOP: x = bw; break;
    case LV_ALIGN_OUT_RIGHT_MID: x = bw; y = bh / 2 - h / 2; break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM: x = bw; y = bh - h; break;
    }
    // Up to here x and y are relative to the base; adding its corner makes them absolute.
    x += x_ofs + b.x1;
    y += y_ofs + b.y1;
    // Into the parent's content frame, before scroll.
    x -= parent->coords.x1 + lv_obj_pad_l(parent) - parent->scroll_x;
    y -= parent->coords.y1 + lv_obj_pad_t(parent) - parent->scroll_y;
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, LV_PART_MAIN);
    lv_obj_set_pos(obj, x, y);
}

// Getters

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }

// Absolute position of the parent's content origin with scroll applied, the same origin
// lv_obj_layout_abs gives the children. Thus lv_obj_get_x doesn't change when the parent scrolls,
// though it does include the object's translation.
static int32_t lv_obj_parent_origin_x(const lv_obj_t* obj) {
    const lv_obj_t* p = obj->parent;
    return p ? p->coords.x1 + lv_obj_pad_l(p) - p->scroll_x : 0;
}
static int32_t lv_obj_parent_origin_y(const lv_obj_t* obj) {
    const lv_obj_t* p = obj->parent;
    return p ? p->coords.y1 + lv_obj_pad_t(p) - p->scroll_y : 0;
}
int32_t lv_obj_get_x(const lv_obj_t* obj) { return obj->coords.x1 - lv_obj_parent_origin_x(obj); }
int32_t lv_obj_get_y(const lv_obj_t* obj) { return obj->coords.y1 - lv_obj_parent_origin_y(obj); }
// One past the last pixel, unlike the inclusive coords.x2: x 10 and width 20 give 30, while the
// last column is 29.
int32_t lv_obj_get_x2(const lv_obj_t* obj) { return lv_obj_get_x(obj) + lv_obj_w(obj); }
int32_t lv_obj_get_y2(const lv_obj_t* obj) { return lv_obj_get_y(obj) + lv_obj_h(obj); }
int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_obj_w(obj); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_obj_h(obj); }
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    return LV_MAX(0, lv_obj_w(obj) - lv_obj_pad_l(obj) - lv_obj_pad_r(obj));
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    return LV_MAX(0, lv_obj_h(obj) - lv_obj_pad_t(obj) - lv_obj_pad_b(obj));
}
// Not limited like lv_obj_get_content_width: if the insets exceed the size, x2 or y2 ends up
// before x1 or y1.
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    area->x1 = obj->coords.x1 + lv_obj_pad_l(obj);
    area->y1 = obj->coords.y1 + lv_obj_pad_t(obj);
    area->x2 = obj->coords.x2 - lv_obj_pad_r(obj);
    area->y2 = obj->coords.y2 - lv_obj_pad_b(obj);
}
// Sends an event on each call; nothing is cached. The cast is needed because the event takes a
// non-const object.
int32_t lv_obj_get_self_width(const lv_obj_t* obj) { return lv_obj_self_size((lv_obj_t*)obj).x; }
int32_t lv_obj_get_self_height(const lv_obj_t* obj) { return lv_obj_self_size((lv_obj_t*)obj).y; }
bool lv_obj_refresh_self_size(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    return true;
}

void lv_obj_refresh_ext_draw_size(lv_obj_t* obj) {
    int32_t s = 0;
    lv_obj_send_event(obj, LV_EVENT_REFR_EXT_DRAW_SIZE, &s);
    if(s != obj->ext_draw_size) {
        // Invalidated with both the old and the new margin: the first call covers what must be
        // erased when it shrinks, the second what must be drawn when it grows.
        lv_obj_invalidate(obj);
        obj->ext_draw_size = s;
        lv_obj_invalidate(obj);
    }
}

// Flex setters

void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, LV_PART_MAIN);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, LV_PART_MAIN);
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, LV_PART_MAIN);
    lv_obj_set_style_flex_cross_place(obj, cross_place, LV_PART_MAIN);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, LV_PART_MAIN);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, LV_PART_MAIN);
    // The parent is marked because it shares out the free space, so a new grow value also changes
    // the siblings.
    if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
}

// Scrolling

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    obj->scrollbar_mode = (uint8_t)mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return (lv_scrollbar_mode_t)obj->scrollbar_mode;
}
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->scroll_dir = (uint8_t)dir; }
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj) { return (lv_dir_t)obj->scroll_dir; }
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_x = (uint8_t)align; }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_y = (uint8_t)align; }
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj) { return (lv_scroll_snap_t)obj->scroll_snap_x; }
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) { return (lv_scroll_snap_t)obj->scroll_snap_y; }
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }
// The scroll offset is itself the distance hidden above the view, so no layout pass is needed,
// unlike for the bottom and right.
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) { return obj->scroll_x; }

// Distance the content still reaches below the content area; negative if there is room left. With
// y2 99 and an inset of 10 the area ends at 89, so a child ending at 149 gives 60.
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    int32_t child_res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        child_res = LV_MAX(child_res, c->coords.y2 + lv_obj_get_style_margin_bottom(c, LV_PART_MAIN));
    }
    // Without a counted child the value stays LV_COORD_MIN, so the object's own drawing decides
    // below.
    if(child_res != LV_COORD_MIN) child_res -= obj->coords.y2 - lv_obj_pad_b(obj);
    // The self size knows nothing of scrolling, so the offset is subtracted here; the children's
    // coords already contain it. Self height 300, content height 100 and scroll 50 leave 150.
    int32_t self_h = lv_obj_get_self_height(obj) - lv_obj_get_content_height(obj) - obj->scroll_y;
    return LV_MAX(child_res, self_h);
}

int32_t lv_obj_get_scroll_right(lv_obj_t* obj) {
    lv_obj_update_layout(obj);
    int32_t child_res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        child_res = LV_MAX(child_res, c->coords.x2 + lv_obj_get_style_margin_right(c, LV_PART_MAIN));
    }
    if(child_res != LV_COORD_MIN) child_res -= obj->coords.x2 - lv_obj_pad_r(obj);
    int32_t self_w = lv_obj_get_self_width(obj) - lv_obj_get_content_width(obj) - obj->scroll_x;
    return LV_MAX(child_res, self_w);
}

// Moves the content by dx and dy, so positive values lower the scroll offsets. There is no limit
// here; lv_obj_scroll_by_bounded adds one.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0) return;
    if(anim_en == LV_ANIM_ON) {
        // Scrolls always jump; the handlers still see the animation they may adjust.
        lv_anim_t a;
        lv_anim_init(&a);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a);
    }
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    // The object itself doesn't move, so without this mark the next pass would not go down to its
    // children and they would keep their old coords.
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, NULL);
    if(anim_en == LV_ANIM_ON) lv_obj_send_event(obj, LV_EVENT_SCROLL_END, NULL);
}

// Cuts the movement to what is left in each direction: dy -50 with 30 left below becomes -30. A
// negative remainder counts as 0, so content that already fits isn't pulled along.
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0) return;
    if(dy < 0) dy = LV_MAX(dy, -LV_MAX(0, lv_obj_get_scroll_bottom(obj)));
    if(dy > 0) dy = LV_MIN(dy, LV_MAX(0, lv_obj_get_scroll_top(obj)));
    if(dx < 0) dx = LV_MAX(dx, -LV_MAX(0, lv_obj_get_scroll_right(obj)));
    if(dx > 0) dx = LV_MIN(dx, LV_MAX(0, lv_obj_get_scroll_left(obj)));
    lv_obj_scroll_by(obj, dx, dy, anim_en);
}

void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    // The difference is current minus target because lv_obj_scroll_by subtracts it: from 20 to 50
    // it is -30, and 20 + 30 = 50. The target is not limited to the content.
    lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim_en);
}
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, 0, obj->scroll_y - y, anim_en);
}

// Gives the delta for lv_obj_scroll_by that brings lo..hi into the view. A snap mode fixes one
// reference point; without one it moves as little as possible, and not at all when the range is
// visible.
static int32_t lv_obj_scroll_into(int32_t lo, int32_t hi, int32_t view_lo, int32_t view_hi,
                                  lv_scroll_snap_t snap) {
    switch(snap) {
    case LV_SCROLL_SNAP_START: return view_lo - lo;
    case LV_SCROLL_SNAP_END: return view_hi - hi;
    case LV_SCROLL_SNAP_CENTER: return (view_lo + view_hi) / 2 - (lo + hi) / 2;
    default:
        if(lo < view_lo) return view_lo - lo;
        // An item longer than the view stops with its start at the view's start. For 50..249 in a
        // view of 0..99 the larger of -150 and -50 is taken, so its beginning stays visible.
        if(hi > view_hi) return LV_MAX(view_hi - hi, view_lo - lo);
        return 0;
    }
}

// Scrolls only the direct parent, and only along the axes its scroll_dir allows.
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_t* parent = obj->parent;
    if(!parent || !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) return;
    lv_obj_update_layout(obj);
    lv_area_t view;
    lv_obj_get_content_coords(parent, &view);
    int32_t dy = 0, dx = 0;
    if(parent->scroll_dir & LV_DIR_VER)
        dy = lv_obj_scroll_into(obj->coords.y1, obj->coords.y2, view.y1, view.y2,
                                (lv_scroll_snap_t)parent->scroll_snap_y);
    if(parent->scroll_dir & LV_DIR_HOR)
        dx = lv_obj_scroll_into(obj->coords.x1, obj->coords.x2, view.x1, view.x2,
                                (lv_scroll_snap_t)parent->scroll_snap_x);
    lv_obj_scroll_by(parent, dx, dy, anim_en);
    // Applies the scroll at once, so callers, among them the recursive version, see the new
    // coords.
    lv_obj_update_layout(obj);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    // Works from the inside out. At each level it is the ancestor itself that is brought into its
    // parent's view, not the original object.
    for(lv_obj_t* o = obj; o && o->parent; o = o->parent) lv_obj_scroll_to_view(o, anim_en);
}

// Invalidation

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    lv_display_t* disp = lv_obj_get_display(obj);
    // An object that was never placed has nothing on the display yet. Screens are exempt because
    // they have no parent to place them.
    if(!disp || (!obj->laid_out && obj->parent)) return;
    lv_display_invalidate_area(disp, area);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    if(!obj->laid_out && obj->parent) return;
    lv_area_t a = obj->coords;
    // Widened by the extra draw size so that what the object draws outside its coords is redrawn
    // too.
    lv_area_increase(&a, obj->ext_draw_size, obj->ext_draw_size);
    lv_obj_invalidate_area(obj, &a);
}
