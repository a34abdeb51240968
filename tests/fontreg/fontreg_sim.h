// Scenarios of the file-system driver and the font registry on the simulated board: a card made
// by morvane-sd with font files made by morvane-asset, the storage service running, the engine
// initialised with the storage driver, and (optionally) the registry created by its hook.
#pragma once

#include "tests/storage/storage_sim.h"

#include <applications/services/font_registry/font_registry_i.h>
#include <applications/services/font_registry/font_registry_map.h>
#include <core/log.h>
#include <lib/lv_engine/lv_init.h>
#include <lib/lvgl_addons/lv_fs_storage.h>

#include <string>

// The body runs with the engine and its storage driver set up and the log at trace level.
inline SimRunResult fontreg_sim_run(const std::string& image, std::function<void(Storage*)> body) {
    return storage_sim_run(image, [=](Storage* storage, SdCard*) {
        velk_log_set_level(VelkLogLevelTrace);
        lv_init();
        lv_storage_driver_init();
        body(storage);
    });
}

// The registry as the startup hook publishes it.
inline FontRegistry* fontreg_sim_registry() {
    font_registry_startup();
    return (FontRegistry*)velk_record_open(RECORD_FONT_REGISTRY);
}

// The map entry of a path, or NULL.
inline FontRegistryLoadedFontValue* fontreg_entry(FontRegistry* registry, const char* path) {
    ptrdiff_t i = shgeti(registry->loaded_fonts, path);
    return i < 0 ? nullptr : &registry->loaded_fonts[i].value;
}

inline size_t fontreg_count(FontRegistry* registry) { return shlenu(registry->loaded_fonts); }

// The texts of the registry's log lines, in order.
inline std::vector<std::string> fontreg_log_texts(const std::string& output) {
    std::vector<std::string> texts;
    const std::string tag = "[FontRegistry] ";
    size_t pos = 0;
    while((pos = output.find(tag, pos)) != std::string::npos) {
        size_t start = pos + tag.size();
        if(output.compare(start, 4, "\033[0m") == 0) start += 4;
        size_t end = output.find("\r\n", start);
        texts.push_back(output.substr(start, end - start));
        pos = end;
    }
    return texts;
}
