// The power service's entry: the service with its calibration files read through the storage
// service, which sits above it.
#include <applications/services/power/power_service/power_bat_cal.h>
#include <applications/services/power/power_service/power_i.h>

extern "C" int32_t power_srv_app(void* p) {
    (void)p;
    power_set_bat_cal_loader(power_load_bat_calibration);
    power_run(power_alloc());
    return 0;
}
