// The panel models of morvane-sim: attached to the chip, their pictures written with --frames,
// their figures added to the report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "targets/sim/host/sim_report.h"

// Called on the simulation's thread with each picture a panel shows (`front` for the front panel).
using SimPanelsListener = std::function<void(bool front, const std::vector<uint8_t>& picture)>;

// `frames_dir` empty: no pictures are written. False with `error` set when the directory
// cannot be made.
bool sim_panels_setup(const std::string& frames_dir, SimReport& report, std::string& error,
                      SimPanelsListener listener = nullptr);
