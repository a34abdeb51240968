// The font registry: engine fonts by file path, loaded once, shared by reference count, kept in a
// small cache after their last user is gone. A few paths resolve to fonts built into the image.
// Published as the record "font_registry" by its startup hook.
#pragma once

#include <lib/lv_engine/font/lv_font.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"

typedef struct FontRegistry FontRegistry;

// Startup hook: creates the registry and publishes its record.
void font_registry_startup(void);

// Never NULL: a file that cannot be loaded gives the default font. Every load of a path that is
// not built in must be matched by one unload of the returned font.
const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path);
// Returns one reference; built-in fonts (the default one too) are ignored.
void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font);

#ifdef __cplusplus
}
#endif
