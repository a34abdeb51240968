// Log lines the toolbox code printed since the last call, as "[L][tag] text\n" lines.
#pragma once

#include <string>

std::string toolbox_test_log_take();
