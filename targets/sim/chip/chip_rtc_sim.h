// The simulator's side of chip_rtc: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_rtc.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
// Backup register storage (CHIP_RTC_BACKUP_REGISTERS words, e.g. in a mapped file); NULL: own.
void chip_rtc_attach_backup(uint32_t* storage);
// The calendar as milliseconds since 2000-01-01 00:00:00, and the prescaler register, for
// persistence across runs.
uint64_t chip_rtc_get_calendar_ms(void);
void chip_rtc_set_calendar_ms(uint64_t ms);
void chip_rtc_reset(void);

#ifdef __cplusplus
}
#endif
