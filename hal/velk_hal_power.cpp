#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_power.h>

void velk_hal_power_reset(void) { velk_hal_cortex_system_reset(); }
