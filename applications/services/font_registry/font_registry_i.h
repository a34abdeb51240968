// The registry's state, shared by its modules (and read by its tests).
#pragma once

#include <applications/services/font_registry/font_registry.h>
#include <applications/services/storage/storage.h>
#include <core/mutex.h>

#define FONT_REGISTRY_CACHE_LIMIT 8u

typedef struct {
    lv_font_t* loaded_data;
    size_t references;
    size_t last_access; // access_counter at the last load or hit
    size_t estimated_memory_size; // size of the font file; informational
} FontRegistryLoadedFontValue;

// One entry of the map; `key` is the map's own copy of the path.
typedef struct {
    char* key;
    FontRegistryLoadedFontValue value;
} FontRegistryLoadedFont;

typedef struct {
    const char* simulated_path;
    const lv_font_t* font;
} FontRegistryBaked;

struct FontRegistry {
    Storage* storage;
    VelkMutex* mutex; // guards loaded_fonts and access_counter
    FontRegistryLoadedFont* loaded_fonts; // string-keyed hash map (font_registry_map.h)
    size_t access_counter;
};

extern const FontRegistryBaked font_registry_baked[];
extern const size_t font_registry_baked_count;
