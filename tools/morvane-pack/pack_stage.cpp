#include "tools/morvane-pack/pack_stage.h"

#include <set>
#include <sstream>

bool pack_stage_session_json(const std::string& only, bool only_given, std::string& json, std::string& error) {
    std::set<std::string> parts;
    if(only_given) {
        std::stringstream ss(only);
        std::string part;
        while(std::getline(ss, part, ',')) {
            if(part.empty()) continue;
            if(part != "firmware" && part != "radio" && part != "app" && part != "resources") {
                error = "unknown part for --only: " + part + " (firmware, radio, app, resources)";
                return false;
            }
            parts.insert(part);
        }
    }
    auto on = [&](const char* p) { return !only_given || parts.count(p) ? "true" : "false"; };
    json = std::string("{\n") + "  \"do_update_u5_firmware\": " + on("firmware") + ",\n" +
           "  \"do_update_917_firmware\": " + on("app") + ",\n" + "  \"do_update_917_radio_stack\": " + on("radio") +
           ",\n" + "  \"do_update_resources\": " + on("resources") + "\n}\n";
    return true;
}

bool pack_stage(const PackStageOptions& options, std::string& error) {
    std::string json;
    if(!pack_stage_session_json(options.only, options.only_given, json, error)) return false;
    error = "stage is not available yet: the card image library's host file API is not ready";
    return false;
}
