// The simulated serial audio interface.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_sai_sim.h>

#include <kernel/kernel_sim.h>

namespace {

struct Sai {
    // acr1 holds what was last written; while a stop is pending or the block is stuck, read_acr1
    // lays SAIEN over it, so read the register through that function.
    uint32_t gcr = 0, acr1 = 0, acr2 = 0, afrcr = 0, aslotr = 0, aim = 0, pdmcr = 0;
    bool stuck = false;
    bool stop_requested = false; // a stuck block was told to stop
    uint64_t stops_at = 0; // while non-zero, SAIEN still reads 1 until then
    uint32_t stopping_reads = 0;
};

Sai g_sai;

uint32_t kernel_hz() { return chip_rcc_get_sai1_clock_hz(); }

// Rounded up so that a stop never ends before its frame does: at 48000 Hz a frame is 20834 ns, not
// 20833. Without a kernel clock it is 0, and a stop then completes at once.
uint64_t frame_ns() {
    uint32_t rate = chip_sai_frame_rate_hz();
    return rate ? (1000000000ull + rate - 1) / rate : 0;
}

// Reading has side effects: while a stop is pending, each read is counted and moves virtual time
// on, which is what lets a driver polling SAIEN reach the end of the frame.
uint32_t read_acr1() {
    if(g_sai.stuck) return g_sai.acr1 | CHIP_SAI_ACR1_SAIEN;
    if(g_sai.stops_at) {
        if(kern_time_ns() < g_sai.stops_at) {
            g_sai.stopping_reads++;
            kern_busy_wait_ns(CHIP_SAI_READ_NS);
            return g_sai.acr1 | CHIP_SAI_ACR1_SAIEN;
        }
        g_sai.stops_at = 0;
    }
    return g_sai.acr1;
}

void write_acr1(uint32_t value) {
    bool was_on = (read_acr1() & CHIP_SAI_ACR1_SAIEN) != 0;
    bool stopping = was_on && !(value & CHIP_SAI_ACR1_SAIEN);
    // The configuration fields take writes only while the block is off; SAIEN and DMAEN always.
    const uint32_t live = CHIP_SAI_ACR1_SAIEN | CHIP_SAI_ACR1_DMAEN;
    if(was_on)
        g_sai.acr1 = (g_sai.acr1 & ~live) | (value & live);
    else
        g_sai.acr1 = value;
    // A stuck block gets no stop time, just a note that a stop was asked for, from which point
    // chip_sai_read counts the polls.
    if(stopping && g_sai.stuck) g_sai.stop_requested = true;
    else if(stopping) g_sai.stops_at = kern_time_ns() + frame_ns();
}

} // namespace

extern "C" {

uint32_t chip_sai_read(ChipSaiReg reg) {
    switch(reg) {
    case ChipSaiRegGcr: return g_sai.gcr;
    case ChipSaiRegAcr1:
        if(g_sai.stuck && g_sai.stop_requested) g_sai.stopping_reads++;
        return read_acr1();
    case ChipSaiRegAcr2: return g_sai.acr2;
    case ChipSaiRegAfrcr: return g_sai.afrcr;
    case ChipSaiRegAslotr: return g_sai.aslotr;
    case ChipSaiRegAim: return g_sai.aim;
    case ChipSaiRegAsr: return 0;
    case ChipSaiRegAclrfr: return 0;
    case ChipSaiRegPdmcr: return g_sai.pdmcr;
    }
    return 0;
}

void chip_sai_write(ChipSaiReg reg, uint32_t value) {
    switch(reg) {
    case ChipSaiRegGcr: g_sai.gcr = value; break;
    case ChipSaiRegAcr1: write_acr1(value); break;
    case ChipSaiRegAcr2: g_sai.acr2 = value; break;
    case ChipSaiRegAfrcr: g_sai.afrcr = value; break;
    case ChipSaiRegAslotr: g_sai.aslotr = value; break;
    case ChipSaiRegAim: g_sai.aim = value; break;
    case ChipSaiRegPdmcr: g_sai.pdmcr = value; break;
    default: break;
    }
}

uint32_t chip_sai_frame_rate_hz(void) {
    uint32_t k = kernel_hz();
    if(!k) return 0;
    uint32_t div = 1;
    if(!(g_sai.acr1 & CHIP_SAI_ACR1_NODIV)) {
        div = (g_sai.acr1 & CHIP_SAI_ACR1_MCKDIV_MASK) >> CHIP_SAI_ACR1_MCKDIV_SHIFT;
        if(div == 0) div = 1;
    }
    // With a 12.288 MHz kernel clock, MCKDIV 0 or 1 gives 48000 Hz and MCKDIV 2 gives 24000 Hz.
    return k / (div * 256u);
}

void chip_sai_inject_stuck(bool stuck) {
    g_sai.stuck = stuck;
    // The stored bit is set too, so write_acr1 sees a running block and the configuration fields
    // are locked.
    if(stuck) g_sai.acr1 |= CHIP_SAI_ACR1_SAIEN;
}
uint32_t chip_sai_stopping_reads(void) { return g_sai.stopping_reads; }
void chip_sai_reset(void) { g_sai = Sai{}; }

} // extern "C"
