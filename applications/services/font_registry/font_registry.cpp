/*
 * Hands out fonts by path from three sources in turn: a constant table of built-in fonts, a map of
 * fonts already loaded, and the font file itself. A load from the map or a file takes one
 * reference and an unload returns it; a font without references stays cached until eviction picks
 * it. Eviction runs after a new font is added and after a reference is returned. One mutex guards
 * the map, and startup must come first because it creates the map and publishes the record.
 */
#include <applications/services/font_registry/font_registry_i.h>
#include <applications/services/font_registry/font_registry_map.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <string.h>

#define TAG "FontRegistry"

// Fonts listed here have no reference count and are not destroyed. The default font must stay in
// the table, or unloading it after a failed load would stop the system.
const FontRegistryBaked font_registry_baked[] = {
    {"/ext/apps_assets/shared/fonts/lumo_regular_5.font", &lv_font_lumo_regular_5},
    {"/ext/apps_assets/shared/fonts/lumo_regular_9.font", &lv_font_lumo_regular_9},
    {"/ext/apps_assets/shared/fonts/lumo_regular_7.font", &lv_font_lumo_regular_7},
};
const size_t font_registry_baked_count = sizeof(font_registry_baked) / sizeof(font_registry_baked[0]);

static void font_registry_lock(FontRegistry* instance) {
    velk_check(velk_mutex_acquire(instance->mutex, VelkWaitForever) == VelkStatusOk);
}

static void font_registry_unlock(FontRegistry* instance) {
    velk_check(velk_mutex_release(instance->mutex) == VelkStatusOk);
}

static const lv_font_t* font_registry_find_baked_path(const char* path) {
    for(size_t i = 0; i < font_registry_baked_count; i++) {
        if(strcmp(font_registry_baked[i].simulated_path, path) == 0)
            return font_registry_baked[i].font;
    }
    return NULL;
}

static bool font_registry_is_baked_font(const lv_font_t* font) {
    for(size_t i = 0; i < font_registry_baked_count; i++) {
        if(font_registry_baked[i].font == font) return true;
    }
    return false;
}

// With the map at its limit, destroys the least recently used font nobody holds (at most one).
static void font_registry_evict(FontRegistry* instance) {
    FontRegistryLoadedFont* map = instance->loaded_fonts;
    size_t count = shlenu(map);
    // Eviction starts at 8 entries, not above 8: adding the eighth font can bring the map back to
    // 7. The caller holds the lock.
    if(count < FONT_REGISTRY_CACHE_LIMIT) return;
    ptrdiff_t victim = -1;
    for(size_t i = 0; i < count; i++) {
        // Held fonts are passed over, so the map grows past the limit while all are in use. Of two
        // idle fonts stamped 5 and 9, the one stamped 5 goes.
        if(map[i].value.references != 0) continue;
        if(victim < 0 || map[i].value.last_access < map[victim].value.last_access)
            victim = (ptrdiff_t)i;
    }
    if(victim < 0) return;
    VELK_LOG_T(TAG, "Font \"%s\": evicting from cache", map[victim].key);
    lv_binfont_destroy(map[victim].value.loaded_data);
    // shdel can reassign the map pointer and moves the last entry into the gap, so it is given the
    // field itself; map and victim are stale afterwards.
    velk_check(shdel(instance->loaded_fonts, map[victim].key));
}

void font_registry_startup(void) {
    FontRegistry* instance = (FontRegistry*)velk_malloc(sizeof(FontRegistry));
    instance->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    instance->mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    instance->loaded_fonts = NULL;
    // In this mode the map copies each key, so callers may reuse their path string after a load.
    sh_new_strdup(instance->loaded_fonts);
    instance->access_counter = 0;
    velk_record_create(RECORD_FONT_REGISTRY, instance);
}

const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path) {
    velk_check(instance);
    velk_check(font_path);

    font_registry_lock(instance);
    const lv_font_t* baked = font_registry_find_baked_path(font_path);
    if(baked) {
        VELK_LOG_T(TAG, "Font \"%s\": baked", font_path);
        font_registry_unlock(instance);
        return baked;
    }

    ptrdiff_t index = shgeti(instance->loaded_fonts, font_path);
    if(index >= 0) {
        FontRegistryLoadedFontValue* value = &instance->loaded_fonts[index].value;
        value->references++;
        value->last_access = ++instance->access_counter;
        VELK_LOG_T(TAG, "Font \"%s\": references=%lu (+1)", font_path, (unsigned long)value->references);
        lv_font_t* font = value->loaded_data;
        font_registry_unlock(instance);
        return font;
    }

    // The lock stays held while the file is read, so two threads asking for the same new path do
    // not both load it.
    lv_font_t* font = lv_binfont_create(font_path);
    if(!font) {
        VELK_LOG_W(TAG, "Font \"%s\" failed to load, using default", font_path);
        font_registry_unlock(instance);
        // Nothing is entered in the map, so the next load of this path tries the file again.
        return &lv_font_lumo_regular_5;
    }
    instance->access_counter++;
    VELK_LOG_T(TAG, "Font \"%s\": references=1 (newly loaded)", font_path);
    FontRegistryLoadedFontValue value = {font, 1, instance->access_counter, 0};
    shput(instance->loaded_fonts, font_path, value);
    // The new entry already counts one reference, so it cannot be the victim here.
    font_registry_evict(instance);
    font_registry_unlock(instance);

    // The size is informational, so the file is stat'ed without the lock. Meanwhile other loads
    // may have moved the entry (or, after unloads elsewhere, evicted it): it is looked up again.
    FileInfo info = {};
    size_t size = 0;
    if(storage_common_stat(instance->storage, font_path, &info) == FSE_OK) size = (size_t)info.size;
    font_registry_lock(instance);
    index = shgeti(instance->loaded_fonts, font_path);
    if(index >= 0 && instance->loaded_fonts[index].value.loaded_data == font)
        instance->loaded_fonts[index].value.estimated_memory_size = size;
    font_registry_unlock(instance);
    return font;
}

void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font) {
    velk_check(instance);
    velk_check(font);
    if(font_registry_is_baked_font(font)) return;

    font_registry_lock(instance);
    FontRegistryLoadedFont* map = instance->loaded_fonts;
    size_t count = shlenu(map);
    size_t i = 0;
    while(i < count && map[i].value.loaded_data != font) i++;
    if(i == count) velk_crash("Font provided to `unload` is not loaded in this FontRegistry");
    // A font nobody holds was returned once more than it was handed out; counting on would wrap
    // the count and keep a font in use evictable.
    velk_check(map[i].value.references > 0);
    map[i].value.references--;
    VELK_LOG_T(TAG, "Font \"%s\": references=%lu (-1)", map[i].key, (unsigned long)map[i].value.references);
    // With 8 or more entries, the font just released may be destroyed here; a caller that gave
    // back its last reference must not use the pointer again.
    font_registry_evict(instance);
    font_registry_unlock(instance);
}
