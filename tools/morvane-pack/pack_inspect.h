// What a user asks of a finished package: `list` (what it holds: sizes, CRCs, DfuSe elements,
// the resource tree) and `verify` (the checks the device makes, with its warnings).
#pragma once

#include <cstdint>
#include <string>

// The listing as text; false with `error` set when DIR is not a package.
bool pack_list(const std::string& dir, std::string& out, std::string& error);

// The device's checks for a device of hardware target `target`: false with `error` set on the
// first check that fails. `out` gets a line per check passed and a "warning: " line for what the
// device accepts with a warning (an element outside its flash is skipped).
bool pack_verify_report(const std::string& dir, uint8_t target, std::string& out, std::string& error);
