// The simulated SPI peripherals.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rcc_bus_sim.h>
#include <chip/chip_spi_sim.h>

#include <kernel/kernel_sim.h>

#include <algorithm>
#include <iterator>

namespace {

struct Spi {
    uint32_t cr1 = 0, cfg1 = 0x00070007u, cfg2 = 0, sr_static = 0;
    uint64_t wire_free_ns = 0; // the last written frame has left the shifter then
    // The pending frames' end times, in order (frames leave in the order they were written).
    uint64_t frame_end_ns[32] = {}; // a ring (a power of two above the FIFO and the shifter)
    uint32_t head = 0, count = 0;
    // The serial clock and a frame's time on the wire, cached for the clock tree and CFG1.
    uint32_t clock_hz = 0, clock_generation = UINT32_MAX, clock_cfg1 = 0;
    uint64_t frame_time_ns = 0;
    uint32_t last_sr = 0; // what the last status read returned, UINT32_MAX after a TXDR write
    ChipSpiSink sink = nullptr;
    void* sink_context = nullptr;
    uint32_t txdr_cell = 0; // TXDR's address for DMA channels
};

struct BusBit {
    ChipRccBusGroup group;
    uint32_t mask;
};

constexpr BusBit kClock[ChipSpiCount] = {{ChipRccBusApb2, 1u << 12}, {ChipRccBusApb1Grp1, 1u << 14}};

Spi g_spi[ChipSpiCount];

bool valid(ChipSpi spi) { return (uint32_t)spi < ChipSpiCount; }
bool clocked(ChipSpi spi) { return chip_rcc_bus_is_running(kClock[spi].group, kClock[spi].mask); }

uint64_t frame_ns(const Spi& s, uint32_t hz) {
    uint32_t bits = (s.cfg1 & CHIP_SPI_CFG1_DSIZE_MASK) + 1;
    return hz ? (uint64_t(bits) * 1000000000ull + hz - 1) / hz : 0;
}

constexpr uint32_t kRingMask = 31;
static_assert(CHIP_SPI_FIFO_FRAMES + 1 <= kRingMask + 1, "the ring holds the FIFO and the shifter");

// Frames still in the FIFO or the shifter at `now` (the ones that have left are dropped).
uint32_t frames_pending(Spi& s, uint64_t now) {
    while(s.count && s.frame_end_ns[s.head] <= now) {
        s.head = (s.head + 1) & kRingMask;
        s.count--;
    }
    return s.count;
}

void push_frame(Spi& s, uint64_t end) {
    s.frame_end_ns[(s.head + s.count) & kRingMask] = end;
    s.count++;
}

void clear_frames(Spi& s) { s.head = s.count = 0; }

uint32_t spi_clock_hz(ChipSpi spi) {
    Spi& s = g_spi[spi];
    uint32_t generation = chip_rcc_generation();
    if(generation != s.clock_generation || s.cfg1 != s.clock_cfg1) {
        uint32_t mbr = (s.cfg1 & CHIP_SPI_CFG1_MBR_MASK) >> CHIP_SPI_CFG1_MBR_SHIFT;
        s.clock_hz = chip_rcc_get_pclk_hz() >> (mbr + 1);
        s.clock_generation = generation;
        s.clock_cfg1 = s.cfg1;
        s.frame_time_ns = frame_ns(s, s.clock_hz);
    }
    return s.clock_hz;
}

uint32_t status(ChipSpi spi, bool wait) {
    Spi& s = g_spi[spi];
    uint64_t now = kern_time_ns();
    uint32_t pending = frames_pending(s, now);
    uint32_t sr = s.sr_static;
    if(pending < CHIP_SPI_FIFO_FRAMES) sr |= CHIP_SPI_SR_TXP;
    if(pending == 0) sr |= CHIP_SPI_SR_TXC;
    // A driver waiting for room (TXP clear), or reading the same status again (waiting for the
    // end, TXC): let the wire time pass to the next frame's end.
    bool repeated = sr == s.last_sr;
    s.last_sr = sr;
    if(wait && (s.cr1 & CHIP_SPI_CR1_SPE) && pending && (!(sr & CHIP_SPI_SR_TXP) || repeated))
        kern_busy_wait_ns(s.frame_end_ns[s.head] - now);
    return sr;
}

void transmit(ChipSpi spi, uint32_t data, uint64_t now) {
    Spi& s = g_spi[spi];
    if(!(s.cr1 & CHIP_SPI_CR1_SPE)) return;
    if(frames_pending(s, now) >= CHIP_SPI_FIFO_FRAMES) {
        s.sr_static |= CHIP_SPI_SR_OVR; // written into a full FIFO: lost
        return;
    }
    spi_clock_hz(spi);
    ChipSpiFrame f;
    f.bits = uint8_t((s.cfg1 & CHIP_SPI_CFG1_DSIZE_MASK) + 1);
    f.data = data & (f.bits >= 32 ? 0xFFFFFFFFu : ((1u << f.bits) - 1));
    f.cpol = s.cfg2 & CHIP_SPI_CFG2_CPOL;
    f.cpha = s.cfg2 & CHIP_SPI_CFG2_CPHA;
    f.lsb_first = s.cfg2 & CHIP_SPI_CFG2_LSBFRST;
    f.start_ns = std::max(now, s.wire_free_ns);
    f.end_ns = f.start_ns + s.frame_time_ns;
    s.wire_free_ns = f.end_ns;
    push_frame(s, f.end_ns);
    s.last_sr = UINT32_MAX;
    if(s.sink) s.sink(s.sink_context, &f);
}

} // namespace

extern "C" {

uint32_t chip_spi_read(ChipSpi spi, ChipSpiReg reg) {
    if(!valid(spi) || !clocked(spi)) return 0;
    const Spi& s = g_spi[spi];
    switch(reg) {
    case ChipSpiRegCr1: return s.cr1;
    case ChipSpiRegCfg1: return s.cfg1;
    case ChipSpiRegCfg2: return s.cfg2;
    case ChipSpiRegSr: return status(spi, true); // what it was; a poll lets the wire time pass
    default: return 0;
    }
}

void chip_spi_write(ChipSpi spi, ChipSpiReg reg, uint32_t value) {
    if(!valid(spi) || !clocked(spi)) return;
    Spi& s = g_spi[spi];
    switch(reg) {
    case ChipSpiRegCr1:
        if(!(value & CHIP_SPI_CR1_SPE)) {
            // Disabling flushes the FIFO; frames on the wire are cut.
            clear_frames(s);
            s.wire_free_ns = 0;
        }
        s.cr1 = value;
        break;
    case ChipSpiRegCfg1:
        if(!(s.cr1 & CHIP_SPI_CR1_SPE)) s.cfg1 = value;
        break;
    case ChipSpiRegCfg2:
        if(!(s.cr1 & CHIP_SPI_CR1_SPE)) s.cfg2 = value;
        break;
    case ChipSpiRegIfcr: s.sr_static &= ~(value & (CHIP_SPI_SR_OVR | CHIP_SPI_SR_EOT)); break;
    case ChipSpiRegTxdr: transmit(spi, value, kern_time_ns()); break;
    default: break;
    }
}

uintptr_t chip_spi_txdr_address(ChipSpi spi) { return valid(spi) ? uintptr_t(&g_spi[spi].txdr_cell) : 0; }

void chip_spi_dma_deliver(ChipSpi spi, const uint8_t* data, uint32_t bytes, uint64_t start_ns, uint64_t end_ns) {
    if(!valid(spi) || !clocked(spi) || !bytes) return;
    Spi& s = g_spi[spi];
    if(!(s.cr1 & CHIP_SPI_CR1_SPE)) return;
    // Frames written one per request: each starts at its request (or when the one before has
    // left), so the FIFO never holds more than one; one clock computation for the block.
    ChipSpiFrame f;
    f.bits = uint8_t((s.cfg1 & CHIP_SPI_CFG1_DSIZE_MASK) + 1);
    f.cpol = s.cfg2 & CHIP_SPI_CFG2_CPOL;
    f.cpha = s.cfg2 & CHIP_SPI_CFG2_CPHA;
    f.lsb_first = s.cfg2 & CHIP_SPI_CFG2_LSBFRST;
    spi_clock_hz(spi);
    uint64_t frame = s.frame_time_ns;
    uint32_t mask = f.bits >= 32 ? 0xFFFFFFFFu : ((1u << f.bits) - 1);
    for(uint32_t i = 0; i < bytes; i++) {
        uint64_t request = start_ns + (end_ns - start_ns) * (i + 1) / bytes;
        f.data = data[i] & mask;
        f.start_ns = std::max(request, s.wire_free_ns);
        f.end_ns = f.start_ns + frame;
        s.wire_free_ns = f.end_ns;
        if(s.sink) s.sink(s.sink_context, &f);
    }
    clear_frames(s);
    push_frame(s, s.wire_free_ns);
}

void chip_spi_set_sink(ChipSpi spi, ChipSpiSink sink, void* context) {
    if(!valid(spi)) return;
    g_spi[spi].sink = sink;
    g_spi[spi].sink_context = context;
}

uint32_t chip_spi_clock_hz(ChipSpi spi) {
    if(!valid(spi)) return 0;
    uint32_t mbr = (g_spi[spi].cfg1 & CHIP_SPI_CFG1_MBR_MASK) >> CHIP_SPI_CFG1_MBR_SHIFT;
    return chip_rcc_get_pclk_hz() >> (mbr + 1);
}

void chip_spi_reset(void) {
    for(Spi& s : g_spi) {
        ChipSpiSink sink = s.sink;
        void* context = s.sink_context;
        s = Spi{};
        s.sink = sink;
        s.sink_context = context;
    }
}

} // extern "C"
