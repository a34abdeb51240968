// The session selection: which parts of the package this run installs. Read from a small JSON
// file of four booleans; a key that is absent or not a boolean selects its part.
#pragma once

#include <core/base.h>
#include <lib/toolbox/json_helper.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_SESSION_CONFIG_PATH "/ext/.update_session.json"

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

// Fills all four fields from the session file, which is rewritten with every key when one was
// missing. True when the file was opened (or created) and any rewrite succeeded.
bool updater_session_config_load(UpdaterSessionConfig* config);
// True when the session file was removed or did not exist.
bool updater_session_config_delete(void);

// Fills `config` from an opened JSON configuration: all true after JsonConfigStatusError,
// otherwise each key read with the default true (added to the tree when missing).
void updater_session_config_read(UpdaterSessionConfig* config, JsonConfig* json, JsonConfigStatus open_status);

#ifdef __cplusplus
}
#endif
