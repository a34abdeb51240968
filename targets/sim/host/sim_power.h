// The power side of the simulated board for morvane-sim: the cell, the charger on I2C1 and the
// supply on the USB-C port behind UCPD1, set up from the command line, with their report members.
#pragma once

#include "targets/sim/host/sim_options.h"
#include "targets/sim/host/sim_report.h"

#include <functional>
#include <string>

// Checks the power options without attaching anything. False with a usage message.
bool sim_power_check(const SimOptions& options, std::string& error);

// Attaches the models and adds "charger", "battery" and "pd" to the report. `on_power_switch` runs when
// the charger's power switch acts (1 shutdown, 2 off, 3 power cycle). False with a usage message.
bool sim_power_setup(const SimOptions& options, SimReport& report, std::function<void(int mode)> on_power_switch,
                     std::string& error);
