/*
 * Forwards the system tick to the kernel once it has started.
 */
#include <hal/velk_hal_os.h>

#include <core/kernel.h>
#include <core/log.h>

void velk_hal_os_init(void) { VELK_LOG_I("VelkHalOs", "Init OK"); }

void velk_hal_os_tick(void) {
    if(velk_kernel_is_started()) velk_kernel_tick();
}
