// The simulated real-time clock.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rtc_sim.h>

#include <kernel/kernel_sim.h>

namespace {

// Simulates a calendar clock by storing one calendar value with the virtual time it belongs to,
// and deriving the current time from the two. Reads turn that time into BCD registers; writes pass
// the key and backup access checks first. Setting the time means entering init mode, which copies
// the calendar into pending registers, changing those, and leaving init mode, which joins them
// into a new base. Clock state comes from the RCC model.
constexpr uint64_t kSecondNs = 1000000000ull;

struct Rtc {
    // Reads as A = 127 and S = 255, and 128 * 256 = 32768, so the calendar runs at real speed.
    uint32_t prer = 0x007F00FF;
    int wpr_state = 0; // 0 locked, 1 first key seen, 2 unlocked
    bool init = false;
    // Belongs together with base_ns: changing one without the other shifts the calendar.
    uint64_t cal_ns = 0; // calendar at base_ns, ns since 2000-01-01
    uint64_t base_ns = 0;
    uint32_t pending_tr = 0, pending_dr = 0x00002101;
    uint64_t rsf_at = 0;
    uint32_t cr = 0, tamp_cr1 = 0, tamp_cr2 = 0;
};

Rtc g_rtc;
uint32_t g_backup_own[CHIP_RTC_BACKUP_REGISTERS];
// Points at either the built-in array or host storage, and lies outside Rtc so that a reset keeps
// both the attachment and the contents.
uint32_t* g_backup = g_backup_own;

uint32_t prediv_s() { return g_rtc.prer & 0x7FFF; }
uint32_t prediv_a() { return (g_rtc.prer >> 16) & 0x7F; }

bool running() {
    return !g_rtc.init && chip_rcc_rtc_is_enabled() && chip_rcc_get_rtc_clock() == ChipRccRtcClockLse &&
           chip_rcc_lse_is_ready();
}

// Calendar ns since 2000 now. The calendar advances 32768 / ((A+1)(S+1)) seconds per second.
uint64_t now_cal_ns() {
    // Init mode freezes the calendar here, which is why entering it calls rebase first.
    if(!running()) return g_rtc.cal_ns;
    uint64_t elapsed = kern_time_ns() - g_rtc.base_ns;
    uint64_t div = uint64_t(prediv_a() + 1) * (prediv_s() + 1);
    // The 64-bit product would overflow after about 6.5 days of elapsed time, so longer spans take
    // the 128-bit path.
    if(elapsed <= UINT64_MAX / 32768) return g_rtc.cal_ns + elapsed * 32768 / div;
    return g_rtc.cal_ns + uint64_t((unsigned __int128)elapsed * 32768 / div);
}

// Folds the elapsed time into the base without changing what the calendar shows, so a later change
// applies from now on.
void rebase() {
    g_rtc.cal_ns = now_cal_ns();
    g_rtc.base_ns = kern_time_ns();
}

// 59 becomes 0x59; unbcd reverses it.
uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }
uint32_t unbcd(uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }

bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
uint32_t days_in_month(uint32_t y, uint32_t m) {
    static const uint8_t d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects a month from 1 to 12, since it indexes the table with m - 1.
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// For 90061 seconds there is 1 whole day and 3661 seconds left: TR is 0x010101, and DR is 0xE102
// for weekday 7, month 1, day 2.
void split(uint64_t cal_ns, uint32_t* tr, uint32_t* dr) {
    uint64_t secs = cal_ns / kSecondNs;
    // The registers change once a second, and are read much more often (every file stamp).
    static uint64_t last_secs = UINT64_MAX;
    static uint32_t last_tr = 0, last_dr = 0;
    // The result depends on the second count alone, so setting or resetting the clock need not
    // clear this cache.
    if(secs == last_secs) {
        *tr = last_tr;
        *dr = last_dr;
        return;
    }
    uint64_t days = secs / 86400;
    uint32_t rem = uint32_t(secs % 86400);
    uint32_t weekday = uint32_t((days + 5) % 7) + 1; // 2000-01-01 was a Saturday (6)
    uint32_t year = 2000;
    while(days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
    // The days left after the year loop are an offset within the year; the month loop reduces them
    // to a zero-based day.
    uint32_t month = 1;
    while(days >= days_in_month(year, month)) days -= days_in_month(year, month++);
    *tr = (bcd(rem / 3600) << 16) | (bcd(rem / 60 % 60) << 8) | bcd(rem % 60);
    *dr = (bcd((year - 2000) % 100) << 16) | (weekday << 13) | (bcd(month) << 8) | bcd(uint32_t(days) + 1);
    last_secs = secs;
    last_tr = *tr;
    last_dr = *dr;
}

// The weekday bits are ignored, as split derives the weekday from the date. A day past the month's
// end runs on: 30 February 2001 becomes 2 March.
uint64_t join(uint32_t tr, uint32_t dr) {
    uint32_t year = 2000 + unbcd((dr >> 16) & 0xFF), month = unbcd((dr >> 8) & 0x1F), day = unbcd(dr & 0x3F);
    // Keeps the table index in days_in_month within bounds.
    if(month < 1 || month > 12) month = 1;
    // Day 0 would wrap in the unsigned day - 1 below.
    if(day < 1) day = 1;
    uint64_t days = 0;
    for(uint32_t y = 2000; y < year; y++) days += leap(y) ? 366 : 365;
    for(uint32_t m = 1; m < month; m++) days += days_in_month(year, m);
    days += day - 1;
    uint64_t secs = days * 86400 + unbcd((tr >> 16) & 0x3F) * 3600ull + unbcd((tr >> 8) & 0x7F) * 60ull +
                    unbcd(tr & 0x7F);
    return secs * kSecondNs;
}

// Two separate locks: the WPR key sequence here and backup write access in the power controller.
bool unlocked() { return g_rtc.wpr_state == 2 && chip_pwr_get_backup_write_access(); }

} // namespace

extern "C" {

uint32_t chip_rtc_read(ChipRtcReg reg) {
    uint32_t tr, dr;
    switch(reg) {
    case ChipRtcRegTr: split(now_cal_ns(), &tr, &dr); return tr;
    case ChipRtcRegDr: split(now_cal_ns(), &tr, &dr); return dr;
    case ChipRtcRegSsr: {
        uint64_t frac = now_cal_ns() % kSecondNs;
        // The sub-second register counts down: with S = 255, a quarter second is 64 steps and
        // reads 191.
        uint32_t steps = uint32_t(frac * (prediv_s() + 1) / kSecondNs);
        return prediv_s() - steps;
    }
    case ChipRtcRegIcsr: {
        uint32_t v = 0;
        if(g_rtc.init) v |= CHIP_RTC_ICSR_INIT | CHIP_RTC_ICSR_INITF;
        if(!g_rtc.init && kern_time_ns() >= g_rtc.rsf_at) v |= CHIP_RTC_ICSR_RSF;
        // 366 days, because 2000 is a leap year.
        if(now_cal_ns() >= 366ull * 86400 * kSecondNs) v |= CHIP_RTC_ICSR_INITS; // year above 2000
        return v;
    }
    case ChipRtcRegPrer: return g_rtc.prer;
    case ChipRtcRegCr: return g_rtc.cr;
    case ChipRtcRegTampCr1: return g_rtc.tamp_cr1;
    case ChipRtcRegTampCr2: return g_rtc.tamp_cr2;
    default: return 0;
    }
}

void chip_rtc_write(ChipRtcReg reg, uint32_t value) {
    if(reg == ChipRtcRegWpr) {
        value &= 0xFF;
        // The keys must arrive back to back. Any other byte locks again, and so does a repeated
        // first key until the second follows.
        g_rtc.wpr_state = value == 0xCA ? 1 : (value == 0x53 && g_rtc.wpr_state == 1) ? 2 : 0;
        return;
    }
    // RSF is cleared by writing 0 to it without unlocking.
    if(reg == ChipRtcRegIcsr && !(value & CHIP_RTC_ICSR_RSF) && !g_rtc.init)
        g_rtc.rsf_at = kern_time_ns() + CHIP_RTC_RESYNC_NS;
    if(!unlocked()) return;
    switch(reg) {
    case ChipRtcRegIcsr:
        if((value & CHIP_RTC_ICSR_INIT) && !g_rtc.init) {
            // Has to come before init is set, since after that now_cal_ns no longer counts the
            // elapsed time.
            rebase();
            // Preloading lets firmware write only TR or only DR and keep the other half.
            split(g_rtc.cal_ns, &g_rtc.pending_tr, &g_rtc.pending_dr);
            g_rtc.init = true;
        } else if(!(value & CHIP_RTC_ICSR_INIT) && g_rtc.init) {
            g_rtc.init = false;
            // The pending registers hold whole seconds, so the clock restarts at the beginning of
            // a second.
            g_rtc.cal_ns = join(g_rtc.pending_tr, g_rtc.pending_dr);
            g_rtc.base_ns = kern_time_ns();
            g_rtc.rsf_at = kern_time_ns() + CHIP_RTC_RESYNC_NS;
        }
        break;
    case ChipRtcRegTr:
        if(g_rtc.init) g_rtc.pending_tr = value & 0x007F7F7F;
        break;
    case ChipRtcRegDr:
        if(g_rtc.init) g_rtc.pending_dr = value & 0x00FFFF3F;
        break;
    case ChipRtcRegPrer:
        // Limited to init mode, whose exit sets a new base, so the new divider never applies to
        // time already elapsed.
        if(g_rtc.init) g_rtc.prer = value & 0x007F7FFF;
        break;
    case ChipRtcRegShiftr: {
        rebase();
        uint64_t sub = uint64_t(value & 0x7FFF) * kSecondNs / (prediv_s() + 1);
        // The second is added before the fraction is taken off, so the clamp at 0 sees the net
        // result. With S = 255, ADD1S and a fraction of 64 move the clock forward by 0.75 s.
        if(value & CHIP_RTC_SHIFTR_ADD1S) g_rtc.cal_ns += kSecondNs;
        g_rtc.cal_ns = g_rtc.cal_ns > sub ? g_rtc.cal_ns - sub : 0;
        g_rtc.rsf_at = kern_time_ns() + CHIP_RTC_RESYNC_NS;
        break;
    }
    case ChipRtcRegCr: g_rtc.cr = value; break;
    case ChipRtcRegTampCr1: g_rtc.tamp_cr1 = value; break;
    case ChipRtcRegTampCr2: g_rtc.tamp_cr2 = value; break;
    default: break;
    }
}

uint32_t chip_rtc_read_backup(uint32_t index) {
    return index < CHIP_RTC_BACKUP_REGISTERS ? g_backup[index] : 0;
}

void chip_rtc_write_backup(uint32_t index, uint32_t value) {
    // Needs backup write access but not the WPR keys.
    if(index < CHIP_RTC_BACKUP_REGISTERS && chip_pwr_get_backup_write_access()) g_backup[index] = value;
}

// The storage is used in place and must hold CHIP_RTC_BACKUP_REGISTERS words for as long as it is
// attached. Nothing is copied when switching.
void chip_rtc_attach_backup(uint32_t* storage) { g_backup = storage ? storage : g_backup_own; }

uint64_t chip_rtc_get_calendar_ms(void) { return now_cal_ns() / 1000000ull; }

// Host access that bypasses both locks; base_ns moves along so that counting resumes from the
// given time.
void chip_rtc_set_calendar_ms(uint64_t ms) {
    g_rtc.cal_ns = ms * 1000000ull;
    g_rtc.base_ns = kern_time_ns();
}

void chip_rtc_reset(void) { g_rtc = Rtc{}; }

} // extern "C"
