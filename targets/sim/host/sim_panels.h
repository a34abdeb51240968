// The panel models of morvane-sim: attached to the chip, their pictures written with --frames,
// their figures added to the report.
#pragma once

#include <string>

#include "targets/sim/host/sim_report.h"

// `frames_dir` empty: no pictures are written. False with `error` set when the directory
// cannot be made.
bool sim_panels_setup(const std::string& frames_dir, SimReport& report, std::string& error);
