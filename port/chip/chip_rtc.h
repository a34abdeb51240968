// The real-time clock of the chip: calendar registers in BCD, sub-second counter,
// prescalers, write protection, initialisation mode, shift register, and the 32 backup registers.
// The calendar runs while the RTC is enabled and clocked by a ready LSE.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipRtcRegTr = 0,
    ChipRtcRegDr,
    ChipRtcRegSsr,
    ChipRtcRegIcsr,
    ChipRtcRegPrer,
    ChipRtcRegWpr,
    ChipRtcRegCr,
    ChipRtcRegShiftr,
    ChipRtcRegTampCr1,
    ChipRtcRegTampCr2,
} ChipRtcReg;

#define CHIP_RTC_ICSR_SHPF (1u << 3)
#define CHIP_RTC_ICSR_INITS (1u << 4)
#define CHIP_RTC_ICSR_RSF (1u << 5)
#define CHIP_RTC_ICSR_INITF (1u << 6)
#define CHIP_RTC_ICSR_INIT (1u << 7)
#define CHIP_RTC_SHIFTR_ADD1S (1u << 31)
#define CHIP_RTC_BACKUP_REGISTERS 32u
// Shadow registers are resynchronised two RTC clock periods after RSF is cleared.
#define CHIP_RTC_RESYNC_NS 61035u

uint32_t chip_rtc_read(ChipRtcReg reg);
void chip_rtc_write(ChipRtcReg reg, uint32_t value);
uint32_t chip_rtc_read_backup(uint32_t index);
void chip_rtc_write_backup(uint32_t index, uint32_t value); // needs backup write access

#ifdef __cplusplus
}
#endif
