#include <hal/velk_hal_os.h>

#include <core/log.h>

void velk_hal_os_init(void) { VELK_LOG_I("VelkHalOs", "Init OK"); }
