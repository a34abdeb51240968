// Fuzz entry point: a calibration file in memory, then estimates over it.
#include <applications/services/power/power_service/power_bat_cal.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PowerBatCalibration* cal = power_bat_cal_from_bytes("fuzz", data, size);
    if(!cal) return 0;
    static const int32_t currents[] = {-40000, -3000, -1, 0, 1, 2, 150, 3000, 40000};
    for(int32_t ma : currents) {
        uint8_t percent = power_get_battery_charge(cal, 3700, ma);
        if(percent > 100) __builtin_trap();
    }
    power_bat_cal_free(cal);
    return 0;
}
