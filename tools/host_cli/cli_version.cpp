/*
 * Joins the program name with the macros of core/version_info.h; all but the name is fixed at
 * build time.
 */
#include "tools/host_cli/cli_version.h"

#include <core/version_info.h>

#include <string>

std::string cli_version_line(const char* program) {
    return std::string(program) + " " + MORVANE_VERSION_TEXT + ", source " + MORVANE_VERSION_GIT_HASH + " (" +
           MORVANE_VERSION_GIT_BRANCH + ", built " + MORVANE_VERSION_BUILD_DATE + "), hardware target " +
           std::to_string(MORVANE_VERSION_TARGET);
}
