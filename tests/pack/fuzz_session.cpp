// Fuzz entry: the session file as the card holds it. Whatever its bytes, the selection is four
// booleans (a key that is absent or not a boolean selects its part), the rewritten text lists all
// four keys, and reading that text again gives the same selection. A file above the size limit
// is treated as unreadable: every part selected, nothing rewritten.
#include <lib/toolbox/json_helper.h>
#include <lib/toolbox/update_lib/update_session.h>

#include <core/memmgr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool same(const UpdaterSessionConfig& a, const UpdaterSessionConfig& b) {
    return a.do_update_u5_firmware == b.do_update_u5_firmware && a.do_update_917_firmware == b.do_update_917_firmware &&
           a.do_update_917_radio_stack == b.do_update_917_radio_stack && a.do_update_resources == b.do_update_resources;
}

const char* const kKeys[] = {"do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack",
                             "do_update_resources"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonConfig* json = json_config_alloc();
    const JsonConfigStatus status = size > JSON_CONFIG_MAX_FILE_SIZE
                                        ? JsonConfigStatusError
                                        : json_config_parse(json, reinterpret_cast<const char*>(data), size);
    // What each key holds before the read adds the missing ones.
    bool given[4] = {true, true, true, true};
    if(status != JsonConfigStatusError) {
        for(int i = 0; i < 4; i++) {
            bool v = true;
            if(json_config_read_bool(json, kKeys[i], &v, nullptr) == JsonConfigStatusOk) given[i] = v;
        }
    }
    UpdaterSessionConfig config;
    std::memset(&config, 0x5A, sizeof(config));
    updater_session_config_read(&config, json, status);
    const bool fields[4] = {config.do_update_u5_firmware, config.do_update_917_firmware,
                            config.do_update_917_radio_stack, config.do_update_resources};
    for(int i = 0; i < 4; i++) {
        if(fields[i] != given[i]) __builtin_trap();
    }
    if(status == JsonConfigStatusError) {
        if(json->root || json->write_pending) __builtin_trap();
    } else {
        char* text = json_config_print(json);
        JsonConfig* again = json_config_alloc();
        if(json_config_parse(again, text, std::strlen(text)) != JsonConfigStatusOk) __builtin_trap();
        for(const char* key : kKeys) {
            bool v;
            if(json_config_read_bool(again, key, &v, nullptr) != JsonConfigStatusOk) __builtin_trap();
        }
        UpdaterSessionConfig reread;
        updater_session_config_read(&reread, again, JsonConfigStatusOk);
        if(!same(config, reread)) __builtin_trap();
        velk_free(text);
        again->write_pending = false;
        json_config_free(again);
    }
    json->write_pending = false;
    json_config_free(json);
    return 0;
}
