/*
 * Keeps a style as a growing array of entries, one per property, beside a bit mask that lets
 * lookups reject absent properties without a scan. Adding or removing an entry brings the mask up
 * to date and moves on the generation counter shared by every style. The two constant tables are
 * generated from the header's property list, so a property id is also its table index. A style
 * must be initialised before its first use, and resetting it frees the array.
 */
#include <lib/lv_engine/lv_style.h>

#include <lib/lv_engine/lv_mem.h>

// The leading 0 fills the slot of LV_STYLE_PROP_INV; without it every flag would sit one index too
// low.
const uint8_t lv_style_inherited[LV_STYLE_PROP_COUNT] = {
    0,
#define LV_STYLE_INH_X(ID, name, type, kind, inh) inh,
    LV_STYLE_PROP_LIST(LV_STYLE_INH_X)
#undef LV_STYLE_INH_X
};

uint32_t lv_style_generation;

enum { LV_STYLE_KIND_NUM, LV_STYLE_KIND_COLOR, LV_STYLE_KIND_PTR };
static const uint8_t lv_style_kind[LV_STYLE_PROP_COUNT] = {
    LV_STYLE_KIND_NUM,
#define LV_STYLE_KIND_X(ID, name, type, kind, inh) LV_STYLE_KIND_##kind,
    LV_STYLE_PROP_LIST(LV_STYLE_KIND_X)
#undef LV_STYLE_KIND_X
};

bool lv_style_value_equal(lv_style_prop_t prop, lv_style_value_t a, lv_style_value_t b) {
    uint8_t kind = prop < LV_STYLE_PROP_COUNT ? lv_style_kind[prop] : (uint8_t)LV_STYLE_KIND_NUM;
    switch(kind) {
    // A colour fills only three bytes of the union, so comparing num would also read a byte the
    // colour never set.
    case LV_STYLE_KIND_COLOR:
        return a.color.red == b.color.red && a.color.green == b.color.green && a.color.blue == b.color.blue;
    case LV_STYLE_KIND_PTR: return a.ptr == b.ptr;
    default: return a.num == b.num;
    }
}


// Drops the entries pointer without freeing it, so a style that already holds entries needs
// lv_style_reset instead.
void lv_style_init(lv_style_t* style) {
    style->entries = NULL;
    style->count = 0;
    style->mask = 0;
}

void lv_style_reset(lv_style_t* style) {
    lv_free(style->entries);
    style->entries = NULL;
    style->count = 0;
    style->mask = 0;
    lv_style_generation++;
}

static void lv_style_update_mask(lv_style_t* style) {
    style->mask = 0;
    for(uint16_t i = 0; i < style->count; i++) style->mask |= lv_style_prop_bit(style->entries[i].prop);
    lv_style_generation++;
}

void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    // Grows by one entry per new property; the array may move, so pointers into it do not survive
    // this call.
    style->entries = (lv_style_entry_t*)lv_realloc(style->entries,
                                                   (style->count + 1) * sizeof(lv_style_entry_t));
    style->entries[style->count].prop = prop;
    style->entries[style->count].value = value;
    style->count++;
    lv_style_update_mask(style);
}

bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    // On a miss *value stays untouched, so a caller may preload a default.
    if(!(style->mask & lv_style_prop_bit(prop))) return false;
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            // Closes the gap and keeps the order: removing index 0 of three moves 1 to 0 and 2 to
            // 1.
            for(uint16_t j = i + 1; j < style->count; j++) style->entries[j - 1] = style->entries[j];
            style->count--;
            // The last removal frees the array; the reset also clears the mask and counts the
            // change.
            if(style->count == 0)
                lv_style_reset(style);
            else
                lv_style_update_mask(style);
            return true;
        }
    }
    return false;
}

bool lv_style_is_empty(const lv_style_t* style) { return style->count == 0; }
