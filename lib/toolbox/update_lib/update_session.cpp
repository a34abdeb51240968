/*
 * Turns an opened JSON configuration into the four part selections, falling back to a full update
 * when it could not be opened.
 */
#include <lib/toolbox/update_lib/update_session.h>

#include <core/check.h>

void updater_session_config_read(UpdaterSessionConfig* config, JsonConfig* json, JsonConfigStatus open_status) {
    velk_check(config);
    velk_check(json);
    if(open_status == JsonConfigStatusError) {
        config->do_update_u5_firmware = true;
        config->do_update_917_firmware = true;
        config->do_update_917_radio_stack = true;
        config->do_update_resources = true;
        // Leaves before any key is read, so nothing is added to the tree after a failed open.
        return;
    }
    // One default shared by all four reads, passed by address.
    const bool selected = true;
    json_config_read_bool(json, "do_update_u5_firmware", &config->do_update_u5_firmware, &selected);
    json_config_read_bool(json, "do_update_917_firmware", &config->do_update_917_firmware, &selected);
    json_config_read_bool(json, "do_update_917_radio_stack", &config->do_update_917_radio_stack, &selected);
    json_config_read_bool(json, "do_update_resources", &config->do_update_resources, &selected);
}
