// The version line every program prints for --version: the firmware version string and the
// source revision the build was made from.
#pragma once

#include <string>

// "morvane-sd r412 (RAM), source 1a2b3c4d (dev, built 2026-12-26), hardware target 22"
std::string cli_version_line(const char* program);
