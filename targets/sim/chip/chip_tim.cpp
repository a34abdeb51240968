// The simulated timers TIM5 and TIM8.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rcc_bus_sim.h>
#include <chip/chip_tim_sim.h>

#include <kernel/kernel_sim.h>

#include <algorithm>

namespace {

struct Tim {
    uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0;
    // Both timers start with a 16-bit ARR value, TIM5 included, although its ARR takes 32 bits
    // when written.
    uint32_t psc = 0, arr = 0xFFFFu, rcr = 0, ccr[4] = {}, bdtr = 0;
    uint64_t start_ns = 0; // count 0 of period 0
    // Left edge of the window that catch_up examines; moving it without setting the flags loses
    // the matches in between.
    uint64_t flags_seen_ns = 0; // matches up to this time are in `sr`
    KernEventId event = 0;
    bool event_pending = false;
};

struct BusBit {
    ChipRccBusGroup group;
    uint32_t mask;
};

constexpr BusBit kClock[ChipTimCount] = {{ChipRccBusApb1Grp1, 1u << 3}, {ChipRccBusApb2, 1u << 13}};
constexpr uint32_t kFlagMask = 0x1Fu; // UIF, CC1IF-CC4IF

Tim g_tim[ChipTimCount];

bool valid(ChipTim t) { return (uint32_t)t < ChipTimCount; }
bool clocked(ChipTim t) { return chip_rcc_bus_is_running(kClock[t].group, kClock[t].mask); }
bool counting(const Tim& t) { return t.cr1 & CHIP_TIM_CR1_CEN; }

// Picoseconds per counter tick.
uint64_t tick_ps(const Tim& t) {
    // Picoseconds keep the fraction that whole nanoseconds would lose. At 250 MHz, PSC 249 gives
    // 250 * 10^12 / 250000000 = 1000000 ps, a 1 us tick. A stopped clock gives 0, which callers
    // must check before dividing.
    uint64_t hz = chip_rcc_get_pclk_hz();
    return hz ? (uint64_t(t.psc) + 1) * 1000000000000ull / hz : 0;
}
uint64_t period_ps(const Tim& t) { return tick_ps(t) * (uint64_t(t.arr) + 1); }

// Offset within a period (ps) at which flag bit `flag` is set: the update at count 0, a compare at
// its CCR.
uint64_t flag_offset_ps(const Tim& t, uint32_t flag) {
    return flag == 0 ? 0 : tick_ps(t) * std::min<uint64_t>(t.ccr[flag - 1], t.arr + 1ull);
}

// The first time after `after` (ns) at which the flag is set; UINT64_MAX when never.
uint64_t next_match_ns(const Tim& t, uint32_t flag, uint64_t after) {
    // Strictly after `after`, so a match already handled is not found again. With a 1 us tick, ARR
    // 999 and CCR1 250, the period is 1 ms: from the start the first match is at 250 us (k = 0),
    // and from 250 us the next is at 1250 us (k = 1).
    uint64_t period = period_ps(t);
    if(!counting(t) || !period) return UINT64_MAX;
    // The counter wraps at ARR and never reaches a larger CCR.
    if(flag > 0 && t.ccr[flag - 1] > t.arr) return UINT64_MAX;
    uint64_t offset = flag_offset_ps(t, flag);
    uint64_t since = after >= t.start_ns ? (after - t.start_ns) * 1000 : 0;
    // The update flag's first match is the end of period 0.
    uint64_t k = since >= offset ? (since - offset) / period + 1 : 0;
    if(flag == 0 && k == 0) k = 1;
    return t.start_ns + (k * period + offset) / 1000;
}

// Sets the flags of every match since the last look.
void catch_up(Tim& t) {
    // Flags are sticky, so one test per flag is enough however many periods have passed: if the
    // first match since the last look is not in the future, the flag is due. Bit 0 is the update,
    // bits 1 to 4 the compares.
    uint64_t now = kern_time_ns();
    if(counting(t))
        for(uint32_t f = 0; f < 5; f++)
            if(next_match_ns(t, f, t.flags_seen_ns) <= now) t.sr |= 1u << f;
    t.flags_seen_ns = now;
}

// The pending state follows the flags as a level, so clearing SR or masking in DIER withdraws it.
// TIM8 raises no interrupt here; its flags can be polled.
void update_irq(ChipTim id) {
    if(id != ChipTim5) return;
    Tim& t = g_tim[id];
    if(t.sr & t.dier & kFlagMask) chip_nvic_set_pending(CHIP_TIM5_IRQN);
    else chip_nvic_clear_pending(CHIP_TIM5_IRQN);
}

void schedule(ChipTim id);

void on_match(void* context) {
    ChipTim id = ChipTim(uintptr_t(context));
    Tim& t = g_tim[id];
    // The event has fired, so its id is spent; clearing this first keeps schedule from cancelling
    // it.
    t.event_pending = false;
    catch_up(t);
    update_irq(id);
    schedule(id);
}

// One event at the next match of an enabled interrupt, none when no interrupt is enabled.
void schedule(ChipTim id) {
    Tim& t = g_tim[id];
    // The old event was computed from earlier register values, so it goes before a new one is
    // worked out.
    if(t.event_pending) {
        kern_event_cancel(t.event);
        t.event_pending = false;
    }
    uint32_t enabled = t.dier & kFlagMask;
    if(!enabled || !counting(t)) return;
    uint64_t now = kern_time_ns(), next = UINT64_MAX;
    for(uint32_t f = 0; f < 5; f++)
        if(enabled & (1u << f)) next = std::min(next, next_match_ns(t, f, now));
    if(next == UINT64_MAX) return;
    t.event = kern_event_schedule(next, on_match, (void*)uintptr_t(id));
    t.event_pending = true;
}

void restart(ChipTim id) {
    Tim& t = g_tim[id];
    // Moving the time origin is how the counter is zeroed. Callers run catch_up first, because
    // matches of the old run can't be found afterwards.
    t.start_ns = kern_time_ns();
    t.flags_seen_ns = t.start_ns;
}

} // namespace

extern "C" {

uint32_t chip_tim_read(ChipTim id, ChipTimReg reg) {
    if(!valid(id) || !clocked(id)) return 0;
    Tim& t = g_tim[id];
    switch(reg) {
    case ChipTimRegCr1: return t.cr1;
    case ChipTimRegCr2: return t.cr2;
    case ChipTimRegSmcr: return t.smcr;
    case ChipTimRegDier: return t.dier;
    case ChipTimRegSr:
        // With no interrupt enabled there is no event to set flags, so a polling driver relies on
        // this.
        catch_up(t);
        return t.sr;
    case ChipTimRegCcmr1: return t.ccmr1;
    case ChipTimRegCcmr2: return t.ccmr2;
    case ChipTimRegCcer: return t.ccer;
    case ChipTimRegCnt: {
        uint64_t tick = tick_ps(t);
        if(!counting(t) || !tick) return 0;
        // With a 1 us tick and ARR 999, 1250 us after the start reads 250.
        return uint32_t(((kern_time_ns() - t.start_ns) * 1000 / tick) % (uint64_t(t.arr) + 1));
    }
    case ChipTimRegPsc: return t.psc;
    case ChipTimRegArr: return t.arr;
    case ChipTimRegRcr: return t.rcr;
    case ChipTimRegCcr1:
    case ChipTimRegCcr2:
    case ChipTimRegCcr3:
    case ChipTimRegCcr4: return t.ccr[reg - ChipTimRegCcr1];
    case ChipTimRegBdtr: return t.bdtr;
    default: return 0;
    }
}

void chip_tim_write(ChipTim id, ChipTimReg reg, uint32_t value) {
    if(!valid(id) || !clocked(id)) return;
    Tim& t = g_tim[id];
    // Has to come before any register changes: past matches are worked out from the current PSC,
    // ARR, CCR and start time, and new values would rewrite that history.
    catch_up(t);
    switch(reg) {
    case ChipTimRegCr1: {
        bool was = counting(t);
        t.cr1 = value;
        // Just the off-to-on edge restarts the count; rewriting CR1 on a running timer keeps its
        // phase.
        if(counting(t) && !was) restart(id);
        break;
    }
    case ChipTimRegCr2: t.cr2 = value; break;
    case ChipTimRegSmcr: t.smcr = value; break;
    case ChipTimRegDier: t.dier = value; break;
    // Writing 0xFFFFFFFE clears UIF and leaves the rest; a written 1 can't set a flag.
    case ChipTimRegSr: t.sr &= value; break; // rc_w0
    case ChipTimRegEgr:
        if(value & CHIP_TIM_EGR_UG) restart(id);
        break;
    case ChipTimRegCcmr1: t.ccmr1 = value; break;
    case ChipTimRegCcmr2: t.ccmr2 = value; break;
    case ChipTimRegCcer: t.ccer = value; break;
    // The count is derived from start_ns, so there is no stored counter to write.
    case ChipTimRegCnt: break;
    case ChipTimRegPsc: t.psc = value & 0xFFFFu; break;
    case ChipTimRegArr: t.arr = id == ChipTim5 ? value : (value & 0xFFFFu); break;
    case ChipTimRegRcr: t.rcr = value & 0xFFFFu; break;
    case ChipTimRegCcr1:
    case ChipTimRegCcr2:
    case ChipTimRegCcr3:
    case ChipTimRegCcr4: t.ccr[reg - ChipTimRegCcr1] = value; break;
    case ChipTimRegBdtr: t.bdtr = value; break;
    default: break;
    }
    // Done after every write, since DIER, SR and the timing registers can each change the
    // interrupt level or the next match.
    update_irq(id);
    schedule(id);
}

uint64_t chip_tim_update_requests_ns(ChipTim id, uint32_t count) {
    if(!valid(id) || !count) return 0;
    const Tim& t = g_tim[id];
    uint64_t now = kern_time_ns();
    uint64_t first = next_match_ns(t, 0, now);
    if(first == UINT64_MAX) return UINT64_MAX;
    // Recovers the number of the period that ends at `first`. That time was cut to whole
    // nanoseconds, so half a period is added to round to the nearest number instead of down to the
    // one before. With a 1 ms period and now at 2.3 ms, k_first is 3; a count of 4 ends at 6 ms,
    // so 3.7 ms is returned.
    uint64_t k_first = ((first - t.start_ns) * 1000 + period_ps(t) / 2) / period_ps(t);
    return t.start_ns + ((k_first + count - 1) * period_ps(t)) / 1000 - now;
}

ChipTimState chip_tim_state(ChipTim id) {
    ChipTimState s = {};
    if(!valid(id)) return s;
    const Tim& t = g_tim[id];
    s.triggered = (t.smcr & CHIP_TIM_SMCR_SMS_MASK) == CHIP_TIM_SMCR_SMS_TRIGGER;
    bool master_running = false;
    // TIM8 counts as running without its own CEN when it waits on TIM5 and TIM5 is counting with
    // its update as trigger output.
    if(id == ChipTim8 && s.triggered &&
       ((t.smcr & CHIP_TIM_SMCR_TS_MASK) >> CHIP_TIM_SMCR_TS_SHIFT) == CHIP_TIM8_ITR_TIM5) {
        const Tim& m = g_tim[ChipTim5];
        master_running = counting(m) && (m.cr2 & (7u << CHIP_TIM_CR2_MMS_SHIFT)) == CHIP_TIM_CR2_MMS_UPDATE;
    }
    s.running = clocked(id) && (counting(t) || master_running);
    s.start_ns = t.start_ns;
    s.tick_ns_x1000 = tick_ps(t);
    s.psc = t.psc;
    s.arr = t.arr;
    s.rcr = t.rcr;
    for(int c = 0; c < 4; c++) {
        s.ccr[c] = t.ccr[c];
        // Each channel has four bits in CCER, so channel 3 (c = 2) is enabled by bit 8.
        bool enabled = t.ccer & (1u << (4 * c));
        s.output[c] = enabled && (id != ChipTim8 || (t.bdtr & CHIP_TIM_BDTR_MOE));
        // Each CCMR register serves two channels, 8 bits apart: c = 3 reads the upper half of
        // CCMR2.
        uint32_t ccmr = c < 2 ? t.ccmr1 : t.ccmr2;
        s.output_mode[c] = (ccmr >> (CHIP_TIM_CCMR_OC1M_SHIFT + 8 * (c % 2))) & 7u;
    }
    s.one_pulse = t.cr1 & CHIP_TIM_CR1_OPM;
    return s;
}

void chip_tim_reset(void) {
    for(uint32_t n = 0; n < ChipTimCount; n++) {
        // Cancel before the wipe, which loses the event id and would leave on_match to fire on a
        // reset timer.
        if(g_tim[n].event_pending) kern_event_cancel(g_tim[n].event);
        g_tim[n] = Tim{};
    }
}

} // extern "C"
