// Hardware services the update task needs that the hardware layer may not provide yet. Weak, so
// that the hardware layer's own definitions take their place as soon as they exist.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <core/log.h>
#include <hal/velk_hal_version.h>

#define UPDATE_TASK_HW_TARGET 22

__attribute__((weak)) bool velk_hal_version_check_target_match(void) {
    return velk_hal_version_get_hw_target() == UPDATE_TASK_HW_TARGET;
}

__attribute__((weak)) void velk_hal_power_reset_917(bool to_dfu) {
    VELK_LOG_W("UpdExecTask", "Co-processor reset lines not available (to_dfu %d)", (int)to_dfu);
}
