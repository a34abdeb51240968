/*
 * Keeps the calendar in the RTC and converts between its BCD registers, civil dates and Unix
 * seconds. Early init brings up backup access, the LSE clock and the register bus; the later init
 * sets the prescaler and, if the backup marker is absent, a starting date. A read waits for the
 * shadow registers to be in sync and then clears the sync flag, so the next read waits for a fresh
 * copy. A write unlocks the registers, passes through init mode and locks them again, all inside
 * one critical section.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_deadline.h>
#include <hal/velk_hal_rtc.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_rcc.h>
#include <port/chip/chip_rtc.h>
#include <core/check.h>
#include <core/critical.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/thread.h>

#define TAG "VelkHalRtc"
#define RTC_PREDIV_A 127u
#define RTC_PREDIV_S 255u
#define RTC_SYNC_TIMEOUT_US 1000000u

// One decimal digit per four bits: 59 becomes 0x59. Values up to 99 fit in a byte.
static uint32_t rtc_bcd(uint32_t v) { return ((v / 10u) << 4) | (v % 10u); }
static uint32_t rtc_unbcd(uint32_t v) { return (v >> 4) * 10u + (v & 0xFu); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static int64_t rtc_days_from_civil(int64_t y, uint32_t m, uint32_t d) {
    // January and February count with the year before, which puts the leap day last: January 2026
    // is month index 10 of 2025, with March as 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    uint32_t yoe = (uint32_t)(y - era * 400);
    // (153 * index + 2) / 5 is the number of days before a month: 31 for index 1 (April), 61 for
    // index 2 (May).
    uint32_t doy = (153u * (m > 2 ? m - 3 : m + 9) + 2u) / 5u + d - 1u;
    uint32_t doe = yoe * 365u + yoe / 4u - yoe / 100u + doy;
    // An era of 400 years has 146097 days; 719468 moves day zero from 0000-03-01 to 1970-01-01.
    return era * 146097 + (int64_t)doe - 719468;
}

static void rtc_civil_from_days(int64_t z, DateTimeMs* out) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    uint32_t doe = (uint32_t)(z - era * 146097);
    // Leap days are taken out before the division, so the last day of a leap year stays in its
    // year: day 1460 gives (1460 - 1) / 365 = 3, not 4.
    uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u;
    int64_t y = (int64_t)yoe + era * 400;
    uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);
    // Inverse of the month formula above: day 31 gives (155 + 2) / 153 = 1, which is April.
    uint32_t mp = (5u * doy + 2u) / 153u;
    uint32_t d = doy - (153u * mp + 2u) / 5u + 1u;
    uint32_t m = mp < 10 ? mp + 3 : mp - 9;
    out->year = (uint16_t)(y + (m <= 2));
    out->month = (uint8_t)m;
    out->day = (uint8_t)d;
}

static uint64_t rtc_to_seconds(const DateTimeMs* dt) {
    int64_t days = rtc_days_from_civil(dt->year, dt->month, dt->day);
    return (uint64_t)days * 86400u + dt->hour * 3600u + dt->minute * 60u + dt->second;
}

static void rtc_from_seconds(uint64_t seconds, DateTimeMs* dt) {
    int64_t days = (int64_t)(seconds / 86400u);
    uint32_t rem = (uint32_t)(seconds % 86400u);
    rtc_civil_from_days(days, dt);
    // Monday is 1 and Sunday 7: day 0 gives 3 % 7 + 1 = 4.
    dt->weekday = (uint8_t)((days + 3) % 7 + 1); // 1970-01-01 was a Thursday
    dt->hour = (uint8_t)(rem / 3600u);
    dt->minute = (uint8_t)(rem / 60u % 60u);
    dt->second = (uint8_t)(rem % 60u);
}

static bool rtc_in_isr(void) { return chip_cpu_get_ipsr() != 0; }

// The two keys must be written in this order to open the protected registers; a wrong key, such as
// the 0xFF used for locking, closes them.
static void rtc_unlock(void) {
    chip_rtc_write(ChipRtcRegWpr, 0xCA);
    chip_rtc_write(ChipRtcRegWpr, 0x53);
}

static void rtc_lock(void) { chip_rtc_write(ChipRtcRegWpr, 0xFF); }

static void rtc_enter_init(void) {
    chip_rtc_write(ChipRtcRegIcsr, chip_rtc_read(ChipRtcRegIcsr) | CHIP_RTC_ICSR_INIT);
    VelkHalDeadline deadline = velk_hal_deadline_start_us(RTC_SYNC_TIMEOUT_US);
    // Prescaler and calendar writes take effect only once the hardware confirms init mode; after
    // one second without that the system crashes.
    while(!(chip_rtc_read(ChipRtcRegIcsr) & CHIP_RTC_ICSR_INITF)) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash("RTC init timeout");
    }
}

static void rtc_exit_init(void) {
    chip_rtc_write(ChipRtcRegIcsr, chip_rtc_read(ChipRtcRegIcsr) & ~CHIP_RTC_ICSR_INIT);
}

void velk_hal_rtc_init_early(void) {
    chip_pwr_set_clock(true);
    chip_pwr_set_backup_write_access(true);
    if(!chip_rcc_lse_is_ready()) {
        chip_rcc_lse_enable(true);
        while(!chip_rcc_lse_is_ready()) {
        }
    }
    // The selection survives a system reset, and changing it normally takes a backup domain reset
    // that loses the calendar, so it is left alone when already right.
    if(chip_rcc_get_rtc_clock() != ChipRccRtcClockLse) chip_rcc_set_rtc_clock(ChipRccRtcClockLse);
    chip_rcc_rtc_enable(true);
    velk_hal_bus_enable(VelkHalBusRTCAPB);
}

void velk_hal_rtc_deinit_early(void) { velk_hal_bus_disable(VelkHalBusRTCAPB); }

void velk_hal_rtc_init(void) {
    __VelkCriticalInfo critical = __velk_critical_enter();
    rtc_unlock();
    rtc_enter_init();
    // 32768 Hz / (128 * 256) gives one tick per second, with 256 sub-second steps in each.
    chip_rtc_write(ChipRtcRegPrer, (RTC_PREDIV_A << 16) | RTC_PREDIV_S);
    rtc_exit_init();
    chip_rtc_write(ChipRtcRegCr, 0); // alarms and their interrupts off
    chip_rtc_write(ChipRtcRegTampCr1, 0);
    chip_rtc_write(ChipRtcRegTampCr2, 0);
    rtc_lock();
    __velk_critical_exit(critical);

    if(chip_rtc_read_backup(0) != VELK_HAL_RTC_MARKER) {
        chip_rtc_write_backup(0, VELK_HAL_RTC_MARKER);
        DateTimeMs start = {2026, 1, 1, 4, 0, 0, 0, 0}; // a Thursday
        velk_hal_rtc_set_datetime(&start);
    }
    VELK_LOG_I(TAG, "Init OK");
}

DateTimeMs velk_hal_rtc_get_datetime(void) {
    velk_check(!rtc_in_isr());
    VelkHalDeadline deadline = velk_hal_deadline_start_us(RTC_SYNC_TIMEOUT_US);
    while(!(chip_rtc_read(ChipRtcRegIcsr) & CHIP_RTC_ICSR_RSF)) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash("RTC sync timeout: RS flag not set in time");
        // Other threads may run during the wait, but only once the kernel is running; before that
        // the loop just polls.
        if(velk_kernel_is_running()) velk_thread_yield();
    }

    __VelkCriticalInfo critical = __velk_critical_enter();
    uint32_t prediv_s = chip_rtc_read(ChipRtcRegPrer) & 0x7FFFu;
    // The sub-seconds are read first and the date last: the first read freezes the shadow
    // registers until the date is read, so all three values belong to one moment.
    uint32_t ss = chip_rtc_read(ChipRtcRegSsr);
    uint32_t tr = chip_rtc_read(ChipRtcRegTr);
    uint32_t dr = chip_rtc_read(ChipRtcRegDr);
    chip_rtc_write(ChipRtcRegIcsr, chip_rtc_read(ChipRtcRegIcsr) & ~CHIP_RTC_ICSR_RSF);
    __velk_critical_exit(critical);

    DateTimeMs dt = {};
    dt.year = (uint16_t)(2000u + rtc_unbcd((dr >> 16) & 0xFFu));
    dt.month = (uint8_t)rtc_unbcd((dr >> 8) & 0x1Fu);
    dt.day = (uint8_t)rtc_unbcd(dr & 0x3Fu);
    dt.weekday = (uint8_t)((dr >> 13) & 0x7u);
    dt.hour = (uint8_t)rtc_unbcd((tr >> 16) & 0x3Fu);
    dt.minute = (uint8_t)rtc_unbcd((tr >> 8) & 0x7Fu);
    dt.second = (uint8_t)rtc_unbcd(tr & 0x7Fu);
    if(ss > prediv_s) {
        // A one-second correction is pending: the calendar is one second ahead.
        rtc_from_seconds(rtc_to_seconds(&dt) - 1u, &dt);
        // With prediv_s 255, ss 383 becomes 127, which is 500 ms into the second before.
        ss %= prediv_s + 1u;
    }
    // The sub-second counter runs down: with prediv_s 255, ss 255 gives 0 ms and ss 63 gives 192 *
    // 1000 / 256 = 750 ms.
    dt.milliseconds = (uint16_t)((prediv_s - ss) * 1000u / (prediv_s + 1u));
    return dt;
}

uint32_t velk_hal_rtc_get_timestamp(void) {
    DateTimeMs dt = velk_hal_rtc_get_datetime();
    // The calendar ends in 2099, and unsigned 32-bit seconds last until 2106, so the cast loses
    // nothing.
    return (uint32_t)rtc_to_seconds(&dt);
}

void velk_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    velk_check(!rtc_in_isr());
    velk_check(datetime);
    __VelkCriticalInfo critical = __velk_critical_enter();
    rtc_unlock();
    rtc_enter_init();
    uint32_t tr = (rtc_bcd(datetime->hour) << 16) | (rtc_bcd(datetime->minute) << 8) |
                  rtc_bcd(datetime->second);
    // Only two digits of the year are kept: 2026 is stored as 0x26, and reading adds 2000 back.
    uint32_t dr = (rtc_bcd((uint32_t)(datetime->year - 2000u) % 100u) << 16) |
                  ((uint32_t)(datetime->weekday & 7u) << 13) | (rtc_bcd(datetime->month) << 8) |
                  rtc_bcd(datetime->day);
    chip_rtc_write(ChipRtcRegTr, tr);
    chip_rtc_write(ChipRtcRegDr, dr);
    rtc_exit_init();
    VelkHalDeadline deadline = velk_hal_deadline_start_us(RTC_SYNC_TIMEOUT_US);
    // Unlike the read path, this wait does not yield, because the critical section is still held.
    while(!(chip_rtc_read(ChipRtcRegIcsr) & CHIP_RTC_ICSR_RSF)) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash("RTC sync timeout: RS flag not set in time");
    }
    uint32_t prediv_s = chip_rtc_read(ChipRtcRegPrer) & 0x7FFFu;
    if(datetime->milliseconds) {
        // Advance by one second, then hold back the part of it not yet due.
        uint32_t ahead = (uint32_t)datetime->milliseconds * (prediv_s + 1u) / 1000u;
        // For 250 ms with prediv_s 255, ahead is 64: one second is added and 256 - 64 = 192 steps
        // are held back, leaving a quarter of a second.
        chip_rtc_write(ChipRtcRegShiftr, CHIP_RTC_SHIFTR_ADD1S | ((prediv_s + 1u) - ahead));
    }
    rtc_lock();
    __velk_critical_exit(critical);
}
