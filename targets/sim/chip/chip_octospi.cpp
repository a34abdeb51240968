// The simulated OCTOSPI1 interface.
#include <chip/chip_octospi_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rcc_bus_sim.h>

#include <kernel/kernel_sim.h>

#include <algorithm>

namespace {

// Times bytes on a simulated serial interface in virtual time and hands each burst to a host sink.
// A DR write or a DMA block goes through queue, which places it behind the bytes already on the
// wire, and then through consumed, which counts the transfer down and schedules TCF. Both paths
// share one global state. For DMA the duration call must come before the deliver call, because
// deliver reuses the start and end that it stored.
struct Octospi {
    uint32_t cr = 0, dcr2 = 0, ccr = 0, dlr = 0;
    uint32_t remaining = 0; // bytes still to come in the current transfer
    uint64_t wire_free_ns = 0; // the last queued byte has left then
    uint64_t dma_start_ns = 0, dma_end_ns = 0;
    bool tcf_pending = false;
    uint64_t tcf_ns = 0;
    uint32_t dr_cell = 0; // the data register's address for DMA channels
    ChipOctospiSink sink = nullptr;
    void* sink_context = nullptr;
    ChipOctospiCounters counters = {};
    bool stalled = false;
};

Octospi g_o;

bool clocked() { return chip_rcc_bus_is_running(ChipRccBusAhb2Grp2, 1u << 4); }

// DMODE 3 gives 4 lines, for example. A result of 0 makes DR writes have no effect and keeps DMA
// from making requests.
uint32_t lines() {
    switch((g_o.ccr & CHIP_OCTOSPI_CCR_DMODE_MASK) >> CHIP_OCTOSPI_CCR_DMODE_SHIFT) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
    }
}

// Rounds up, so a burst never ends early: one byte on 4 lines is 2 clocks, which at 160 MHz is
// 12.5 ns and returns 13. The early return for no clock or no lines also prevents a division by
// zero.
uint64_t bytes_ns(uint32_t bytes) {
    uint64_t hz = chip_octospi_clock_hz();
    uint32_t l = lines();
    if(!hz || !l) return 0;
    return (uint64_t(bytes) * (8 / l) * 1000000000ull + hz - 1) / hz;
}

// Bytes still owed keep the interface busy even when the wire is idle between two bursts.
bool busy(uint64_t now) { return g_o.stalled || now < g_o.wire_free_ns || g_o.remaining > 0; }

// Queues `bytes` on the wire: start and end times.
void queue(uint32_t bytes, uint64_t* start, uint64_t* end) {
    uint64_t now = kern_time_ns();
    // The first burst of a transfer latches its length, so DLR = 3 expects 4 bytes; later bursts
    // find the count above 0 and leave it.
    if(g_o.remaining == 0) g_o.remaining = g_o.dlr + 1;
    *start = std::max(now, g_o.wire_free_ns);
    *end = *start + bytes_ns(bytes);
    g_o.wire_free_ns = *end;
}

void consumed(uint32_t bytes, uint64_t start, uint64_t end) {
    g_o.counters.bytes += bytes;
    g_o.counters.busy_ns += end - start;
    // Clamped at 0, because a block larger than the rest of the transfer would wrap the unsigned
    // count.
    g_o.remaining = bytes >= g_o.remaining ? 0 : g_o.remaining - bytes;
    if(g_o.remaining == 0) {
        g_o.tcf_pending = true;
        // The flag is dated to the end on the wire, so status reads hide it until virtual time
        // gets there.
        g_o.tcf_ns = end;
    }
}

} // namespace

extern "C" {

uint32_t chip_octospi_clock_hz(void) {
    // The added one makes a prescaler of 0 mean undivided; 1 halves the clock.
    return chip_rcc_get_sysclk_hz() / ((g_o.dcr2 & CHIP_OCTOSPI_DCR2_PRESCALER_MASK) + 1);
}

uint32_t chip_octospi_read(ChipOctospiReg reg) {
    if(!clocked()) return 0;
    switch(reg) {
    case ChipOctospiRegCr: return g_o.cr;
    case ChipOctospiRegDcr2: return g_o.dcr2;
    case ChipOctospiRegCcr: return g_o.ccr;
    case ChipOctospiRegDlr: return g_o.dlr;
    case ChipOctospiRegSr: {
        uint64_t now = kern_time_ns();
        uint32_t sr = CHIP_OCTOSPI_SR_FTF;
        // BUSY is judged before the wait, so the poll that waits still reports it and a later one
        // can find it clear.
        if(busy(now)) {
            sr |= CHIP_OCTOSPI_SR_BUSY;
            // A poll: the bytes on the wire take their time (a DMA block still to come does not).
            if(now < g_o.wire_free_ns) kern_busy_wait_ns(g_o.wire_free_ns - now);
        }
        if(g_o.tcf_pending && now >= g_o.tcf_ns) sr |= CHIP_OCTOSPI_SR_TCF;
        return sr;
    }
    default: return 0;
    }
}

void chip_octospi_write(ChipOctospiReg reg, uint32_t value) {
    if(!clocked()) return;
    bool is_busy = busy(kern_time_ns());
    switch(reg) {
    case ChipOctospiRegCr:
        // Turning EN off abandons the transfer. The minimum pulls a future wire end back to now
        // but leaves one already past alone.
        if(!(value & CHIP_OCTOSPI_CR_EN)) {
            g_o.remaining = 0;
            g_o.wire_free_ns = std::min(g_o.wire_free_ns, kern_time_ns());
        }
        g_o.cr = value;
        break;
    case ChipOctospiRegDcr2:
        if(!is_busy) g_o.dcr2 = value;
        break;
    case ChipOctospiRegCcr:
        if(!is_busy) g_o.ccr = value;
        break;
    case ChipOctospiRegDlr:
        if(!is_busy) g_o.dlr = value;
        break;
    case ChipOctospiRegFcr:
        if(value & CHIP_OCTOSPI_FCR_CTCF) g_o.tcf_pending = false;
        break;
    case ChipOctospiRegDr: {
        if(!(g_o.cr & CHIP_OCTOSPI_CR_EN) || !lines() || g_o.stalled) break;
        uint8_t byte = uint8_t(value);
        uint64_t start, end;
        queue(1, &start, &end);
        // The sink gets the address of a local, valid only during the call.
        if(g_o.sink) g_o.sink(g_o.sink_context, &byte, 1, lines(), start, end);
        consumed(1, start, end);
        break;
    }
    default: break;
    }
}

uintptr_t chip_octospi_dr_address(void) { return uintptr_t(&g_o.dr_cell); }

uint64_t chip_octospi_dma_duration_ns(uint32_t bytes) {
    if(!clocked() || !(g_o.cr & CHIP_OCTOSPI_CR_EN) || !(g_o.cr & CHIP_OCTOSPI_CR_DMAEN) || !lines() || g_o.stalled)
        return UINT64_MAX; // no requests
    queue(bytes, &g_o.dma_start_ns, &g_o.dma_end_ns);
    // Counted from now, so it includes the wait for bytes queued earlier.
    return g_o.dma_end_ns - kern_time_ns();
}

// The last argument is ignored in favour of the stored start, which may lie later if the block had
// to queue.
void chip_octospi_dma_deliver(const uint8_t* data, uint32_t bytes, uint64_t) {
    if(g_o.sink) g_o.sink(g_o.sink_context, data, bytes, lines(), g_o.dma_start_ns, g_o.dma_end_ns);
    consumed(bytes, g_o.dma_start_ns, g_o.dma_end_ns);
}

void chip_octospi_dma_abort(void) {
    g_o.remaining = 0;
    g_o.wire_free_ns = std::min(g_o.wire_free_ns, kern_time_ns());
}

void chip_octospi_set_sink(ChipOctospiSink sink, void* context) {
    g_o.sink = sink;
    g_o.sink_context = context;
}

ChipOctospiCounters chip_octospi_counters(void) { return g_o.counters; }

void chip_octospi_set_stalled(bool stalled) { g_o.stalled = stalled; }

// The attached sink survives; counters, registers and the stall knob do not.
void chip_octospi_reset(void) {
    ChipOctospiSink sink = g_o.sink;
    void* context = g_o.sink_context;
    g_o = Octospi{};
    g_o.sink = sink;
    g_o.sink_context = context;
}

} // extern "C"
