// Real-time clock and its backup registers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_RTC_MARKER 4337u

typedef struct {
    uint16_t year; // 2000-2099
    uint8_t month; // 1-12
    uint8_t day; // 1-31
    uint8_t weekday; // 1 Monday - 7 Sunday
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint16_t milliseconds;
} DateTimeMs;

// The low-speed crystal drives the clock; register access enabled.
void velk_hal_rtc_init_early(void);
// Early teardown before leaving this image: the clock's register access off (the clock runs on).
void velk_hal_rtc_deinit_early(void);
// Prescalers 127/255; without the 4337 marker in backup register 0 the clock starts at
// 2026-01-01 00:00:00.000. Logs "Init OK" (tag "VelkHalRtc").
void velk_hal_rtc_init(void);
// Not from interrupts.
DateTimeMs velk_hal_rtc_get_datetime(void);
// Seconds since 1970-01-01 (UTC).
uint32_t velk_hal_rtc_get_timestamp(void);
void velk_hal_rtc_set_datetime(const DateTimeMs* datetime);

#ifdef __cplusplus
}
#endif
