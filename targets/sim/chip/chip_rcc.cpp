// The simulated clock and power controllers.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_rcc_sim.h>

#include <kernel/kernel_sim.h>

namespace {

// Models the clock tree and power settings as plain stored state, from which clock rates are
// worked out on demand. Setters write through changed(), which bumps a generation number, and the
// system clock rate is recomputed only when that number has moved. The bus, USART and SAI1 rates
// build on that rate or on the oscillators and PLL1 directly. Fault injection alters the same
// state and raises interrupts, so later rate and ready queries reflect the failure.
struct Rcc {
    bool hse = false, lse = false, hsi16 = false, hsi48 = false, msik = false, pll1 = false;
    ChipRccRngClock rng = ChipRccRngClockHsi48;
    bool hse_failed = false, lse_failed = false, lse_alive = true;
    bool hse_css_flag = false, lse_css = false, lse_css_flag = false;
    ChipRccPllConfig pll{};
    ChipRccSysclk sysclk = ChipRccSysclkMsis;
    uint32_t ahb = 1, apb1 = 1, apb2 = 1, apb3 = 1;
    ChipRccUsartClock usart_clock[6] = {};
    ChipRccSai1Clock sai1 = ChipRccSai1ClockPll2P;
    ChipRccRtcClock rtc_clock = ChipRccRtcClockNone;
    bool rtc_on = false;
    bool pwr_clock = false;
    uint32_t vos = 4;
    bool dbp = false, bren = false;
    uint32_t latency = 0;
};

Rcc g_rcc;
// Counts the changes to the controllers: clock rates derived from them are cached against it.
uint32_t g_rcc_generation = 1;
// Starts different from g_rcc_generation, so the first query computes the rate instead of
// returning the initial 0.
uint32_t g_sysclk_generation = 0;
uint32_t g_sysclk_hz = 0;

// Every write to g_rcc has to go through here, or chip_rcc_get_sysclk_hz keeps returning a stale
// rate. The number lives outside Rcc, so a reset moves it forward rather than back.
Rcc& changed() {
    g_rcc_generation++;
    return g_rcc;
}

// A source that is off or has failed gives 0, which then carries through to the PLL outputs and to
// the ready flag.
uint32_t pll1_input_hz() {
    switch(g_rcc.pll.source) {
    case ChipRccPllSourceHse: return g_rcc.hse && !g_rcc.hse_failed ? CHIP_HSE_HZ : 0;
    case ChipRccPllSourceHsi16: return g_rcc.hsi16 ? CHIP_HSI16_HZ : 0;
    case ChipRccPllSourceMsis: return CHIP_MSIS_RESET_HZ;
    default: return 0;
    }
}

uint32_t pll1_r_hz() {
    if(!g_rcc.pll1 || !g_rcc.pll.m || !g_rcc.pll.r) return 0;
    // Divides by m first, then multiplies in 64 bits, since the product with n can exceed 32 bits.
    // With a 16 MHz input, m = 1, n = 10 and r = 1 the result is 160 MHz.
    return uint32_t(uint64_t(pll1_input_hz()) / g_rcc.pll.m * g_rcc.pll.n / g_rcc.pll.r);
}

} // namespace

extern "C" {

void chip_rcc_hse_enable(bool on) { changed().hse = on; }
// An injected failure outlasts switching HSE off and on; chip_rcc_reset clears it.
bool chip_rcc_hse_is_ready(void) { return g_rcc.hse && !g_rcc.hse_failed; }
void chip_rcc_lse_enable(bool on) { changed().lse = on; }
// lse_alive matters only after an injected failure, where it lets the oscillator be flagged as
// failed and still count as ready.
bool chip_rcc_lse_is_ready(void) { return g_rcc.lse && (!g_rcc.lse_failed || g_rcc.lse_alive); }
void chip_rcc_hsi16_enable(bool on) { changed().hsi16 = on; }
bool chip_rcc_hsi16_is_ready(void) { return g_rcc.hsi16; }
void chip_rcc_hsi48_enable(bool on) { changed().hsi48 = on; }
bool chip_rcc_hsi48_is_ready(void) { return g_rcc.hsi48; }
void chip_rcc_set_rng_clock(ChipRccRngClock source) { changed().rng = source; }
ChipRccRngClock chip_rcc_get_rng_clock(void) { return g_rcc.rng; }
void chip_rcc_msik_enable(bool on) { changed().msik = on; }
bool chip_rcc_msik_is_ready(void) { return g_rcc.msik; }

void chip_rcc_pll1_configure(const ChipRccPllConfig* config) {
    // The configuration is frozen while PLL1 is on, so software has to disable the PLL before
    // changing it. A null pointer is ignored.
    if(config && !g_rcc.pll1) changed().pll = *config;
}
ChipRccPllConfig chip_rcc_pll1_get_config(void) { return g_rcc.pll; }
void chip_rcc_pll1_enable(bool on) { changed().pll1 = on; }
// Readiness follows the input at the time of the call, so losing the source drops it without any
// write to the PLL.
bool chip_rcc_pll1_is_ready(void) { return g_rcc.pll1 && pll1_input_hz() != 0; }

void chip_rcc_set_sysclk_source(ChipRccSysclk source) { changed().sysclk = source; }
ChipRccSysclk chip_rcc_get_sysclk_source(void) { return g_rcc.sysclk; }

static uint32_t sysclk_hz();

uint32_t chip_rcc_generation(void) { return g_rcc_generation; }

uint32_t chip_rcc_get_sysclk_hz(void) {
    // Any controller write invalidates the cache, even one that cannot affect this clock. That
    // costs one extra computation and never leaves an old value in place.
    if(g_sysclk_generation != g_rcc_generation) {
        g_sysclk_hz = sysclk_hz();
        g_sysclk_generation = g_rcc_generation;
    }
    return g_sysclk_hz;
}

// Selecting a source that is not running gives 0 Hz, with no fallback to another oscillator. Only
// chip_rcc_inject_hse_failure switches the source by itself.
static uint32_t sysclk_hz() {
    switch(g_rcc.sysclk) {
    case ChipRccSysclkHsi16: return g_rcc.hsi16 ? CHIP_HSI16_HZ : 0;
    case ChipRccSysclkHse: return chip_rcc_hse_is_ready() ? CHIP_HSE_HZ : 0;
    case ChipRccSysclkPll1: return pll1_r_hz();
    default: return CHIP_MSIS_RESET_HZ;
    }
}

void chip_rcc_set_bus_prescalers(uint32_t ahb, uint32_t apb1, uint32_t apb2, uint32_t apb3) {
    // Prescalers are plain divisors, not register codes. Zero is stored as 1, so the rate
    // functions can divide without checking.
    changed().ahb = ahb ? ahb : 1;
    changed().apb1 = apb1 ? apb1 : 1;
    changed().apb2 = apb2 ? apb2 : 1;
    changed().apb3 = apb3 ? apb3 : 1;
}
// This is the APB1 clock: 160 MHz with ahb = 2 and apb1 = 4 gives 20 MHz.
uint32_t chip_rcc_get_pclk_hz(void) { return chip_rcc_get_sysclk_hz() / g_rcc.ahb / g_rcc.apb1; }

void chip_rcc_set_usart_clock(uint32_t usart, ChipRccUsartClock source) {
    if(usart < 6) changed().usart_clock[usart] = source;
}
ChipRccUsartClock chip_rcc_get_usart_clock(uint32_t usart) {
    return usart < 6 ? g_rcc.usart_clock[usart] : ChipRccUsartClockPclk;
}
uint32_t chip_rcc_get_usart_clock_hz(uint32_t usart) {
    // Indexes run from 0 to 5; beyond that the rate is 0, while the source getter answers PCLK.
    if(usart >= 6) return 0;
    switch(g_rcc.usart_clock[usart]) {
    case ChipRccUsartClockSysclk: return chip_rcc_get_sysclk_hz();
    case ChipRccUsartClockHsi16: return g_rcc.hsi16 ? CHIP_HSI16_HZ : 0;
    case ChipRccUsartClockLse: return chip_rcc_lse_is_ready() ? CHIP_LSE_HZ : 0;
    // PCLK is the default case, so a USART left on it follows the bus prescalers.
    default: return chip_rcc_get_pclk_hz();
    }
}

void chip_rcc_set_sai1_clock(ChipRccSai1Clock source) { changed().sai1 = source; }
ChipRccSai1Clock chip_rcc_get_sai1_clock(void) { return g_rcc.sai1; }
uint32_t chip_rcc_get_pll1_p_hz(void) {
    if(!g_rcc.pll1 || !g_rcc.pll.m || !g_rcc.pll.p) return 0;
    // Same order of operations as the R output, with p as the last divisor.
    return uint32_t(uint64_t(pll1_input_hz()) / g_rcc.pll.m * g_rcc.pll.n / g_rcc.pll.p);
}
uint32_t chip_rcc_get_sai1_clock_hz(void) {
    switch(g_rcc.sai1) {
    case ChipRccSai1ClockPll1P: return chip_rcc_get_pll1_p_hz();
    case ChipRccSai1ClockHsi16: return g_rcc.hsi16 ? CHIP_HSI16_HZ : 0;
    default: return 0;
    }
}
uint32_t chip_rcc_get_hclk_hz(void) { return chip_rcc_get_sysclk_hz() / g_rcc.ahb; }
uint32_t chip_rcc_get_apb_hz(uint32_t apb) {
    // A bus number outside 1 to 3 gives a divisor of 0, which the next line turns into a rate of
    // 0.
    uint32_t div = apb == 1 ? g_rcc.apb1 : apb == 2 ? g_rcc.apb2 : apb == 3 ? g_rcc.apb3 : 0;
    return div ? chip_rcc_get_hclk_hz() / div : 0;
}

void chip_rcc_set_rtc_clock(ChipRccRtcClock source) {
    // Without backup write access the write is dropped and the generation does not move.
    // chip_rcc_rtc_enable follows the same rule.
    if(g_rcc.dbp) changed().rtc_clock = source;
}
ChipRccRtcClock chip_rcc_get_rtc_clock(void) { return g_rcc.rtc_clock; }
void chip_rcc_rtc_enable(bool on) {
    if(g_rcc.dbp) changed().rtc_on = on;
}
bool chip_rcc_rtc_is_enabled(void) { return g_rcc.rtc_on; }

bool chip_rcc_hse_css_failed(void) { return g_rcc.hse_css_flag; }
void chip_rcc_hse_css_clear(void) { changed().hse_css_flag = false; }
void chip_rcc_lse_css_enable(bool on) {
    changed().lse_css = on;
    // Turning monitoring off also drops a recorded failure; turning it on leaves the flag as it
    // is.
    if(!on) changed().lse_css_flag = false;
}
bool chip_rcc_lse_css_is_enabled(void) { return g_rcc.lse_css; }
bool chip_rcc_lse_css_failed(void) { return g_rcc.lse_css_flag; }

void chip_pwr_set_clock(bool on) { changed().pwr_clock = on; }
void chip_pwr_set_voltage_range(uint32_t range) {
    // Ranges outside 1 to 4 are ignored and the previous one stays.
    if(range >= 1 && range <= 4) changed().vos = range;
}
uint32_t chip_pwr_get_voltage_range(void) { return g_rcc.vos; }
// A new range takes effect at once, so firmware waiting for the regulator never loops.
bool chip_pwr_is_voltage_ready(void) { return true; }
void chip_pwr_set_backup_write_access(bool on) { changed().dbp = on; }
bool chip_pwr_get_backup_write_access(void) { return g_rcc.dbp; }
void chip_pwr_set_bkpsram_retention(bool on) { changed().bren = on; }
bool chip_pwr_get_bkpsram_retention(void) { return g_rcc.bren; }

void chip_flash_set_latency(uint32_t wait_states) { changed().latency = wait_states; }
uint32_t chip_flash_get_latency(void) { return g_rcc.latency; }

void chip_rcc_inject_hse_failure(void) {
    changed().hse_failed = true;
    changed().hse_css_flag = true;
    // Checked after the failure is recorded; the source has to move off HSE here, because its rate
    // now reads 0.
    if(g_rcc.sysclk == ChipRccSysclkPll1 || g_rcc.sysclk == ChipRccSysclkHse)
        changed().sysclk = ChipRccSysclkMsis; // the hardware falls back to the internal oscillator
    kern_irq_set_pending(CHIP_EXCEPTION_NMI);
}

void chip_rcc_inject_lse_failure(bool still_running) {
    changed().lse_failed = true;
    changed().lse_alive = still_running;
    // The flag and interrupt depend on monitoring being on at the moment of failure; otherwise
    // only the ready state can change.
    if(g_rcc.lse_css) {
        changed().lse_css_flag = true;
        chip_nvic_set_pending(4); // TAMP
    }
}

// A partial reset carries over the LSE and RTC settings and the LSE monitor enable. The rest takes
// its defaults, so backup write access is closed again and injected failures are gone.
void chip_rcc_reset(bool backup_domain_too) {
    Rcc fresh;
    if(!backup_domain_too) {
        fresh.lse = g_rcc.lse;
        fresh.rtc_clock = g_rcc.rtc_clock;
        fresh.rtc_on = g_rcc.rtc_on;
        fresh.lse_css = g_rcc.lse_css;
    }
    changed() = fresh;
}

uint32_t chip_rcc_get_bdcr(void) {
    // LSE on, RTC source 1 and RTC on pack to 0x8101.
    return (g_rcc.lse ? 1u : 0u) | (uint32_t(g_rcc.rtc_clock) << 8) | (g_rcc.rtc_on ? 1u << 15 : 0u);
}
// Restores saved state from the host, so it does not ask for backup write access as the firmware's
// setters do.
void chip_rcc_set_bdcr(uint32_t value) {
    changed().lse = value & 1u;
    changed().rtc_clock = ChipRccRtcClock((value >> 8) & 3u);
    changed().rtc_on = (value >> 15) & 1u;
}

} // extern "C"
