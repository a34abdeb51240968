// Internal link between the in-memory and the file side of json_helper.
#pragma once

#include <lib/toolbox/json_helper.h>

// Set by json_config_open: writes a pending tree to inst->file_path.
extern JsonConfigStatus (*json_config_file_writer)(JsonConfig* inst);
