// Fuzz entry: the pointer file as the card holds it, then the load of whatever manifest path it
// names, over an in-memory card that holds one valid package. The path is the file's first 255
// bytes as they are (up to a NUL), and the load ends in a result whatever the path.
#include "tests/pack/pack_mem_files.h"

#include <lib/toolbox/update_lib/update_config.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PackMemFiles card;
    const std::string pointer(reinterpret_cast<const char*>(data), size);
    card.files[UPDATE_CONFIG_POINTER_PATH] = pointer;
    card.files["/ext/update/update.json"] =
        "{\"version\": 1, \"target\": 22, \"updater_stage\": \"s.bin\", \"updater_stage_crc32\": 0}";
    card.files["/ext/update/s.bin"] = "";

    VelkString* path = velk_string_alloc();
    const bool read = update_config_read_pointer_from(card.source(), path);
    if(card.is_open()) __builtin_trap();
    const std::string expected = pointer.substr(0, UPDATE_CONFIG_POINTER_MAX_SIZE).c_str();
    if(read != (size > 0)) __builtin_trap();
    if(read && expected != velk_string_get_cstr(path)) __builtin_trap();
    if(read && !velk_string_empty(path)) {
        UpdateManifest* manifest = updater_manifest_alloc();
        UpdateConfigValidation result = update_config_load_from(manifest, card.source(), velk_string_get_cstr(path), 22);
        if(card.is_open()) __builtin_trap();
        if(result == UpdateConfigValidationOK && expected != "/ext/update/update.json") __builtin_trap();
        updater_manifest_free(manifest);
    }
    velk_string_free(path);
    return 0;
}
