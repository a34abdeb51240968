// Fuzz entry point: a JSON configuration record parsed from arbitrary text, read, written, printed.
#include <lib/toolbox/json_helper.h>

#include <cjson/cJSON.h>
#include <core/memmgr.h>

#include <cstring>
#include <initializer_list>

// Parses arbitrary bytes as a JSON configuration and then reads, writes and prints it. Whatever
// the text, parsing must not report an error and must leave an object as the root, so the later
// calls always have something to work on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_parse(config, reinterpret_cast<const char*>(data), size);
    if(status == JsonConfigStatusError || !cJSON_IsObject(config->root)) __builtin_trap();
    const bool yes = true;
    bool value = false;
    for(const char* key : {"firmware", "radio", "app", "resources"}) {
        JsonConfigStatus s = json_config_read_bool(config, key, &value, &yes);
        // The default passed in is true, so a missing key has to leave true in `value`.
        if(s == JsonConfigStatusMissing && !value) __builtin_trap();
    }
    json_config_write_bool(config, "radio", false);
    if(json_config_read_bool(config, "radio", &value, nullptr) != JsonConfigStatusOk || value) __builtin_trap();
    velk_free(json_config_print(config));
    json_config_free(config);
    return 0;
}
