// What the toolbox code under test logged (the log comes from the host core stand-in,
// tools/host_core).
#pragma once

#include "tools/host_core/host_core.h"
