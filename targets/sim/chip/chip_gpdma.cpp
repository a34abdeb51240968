// The simulated GPDMA1 controller.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_gpdma_sim.h>
#include <chip/chip_octospi_sim.h>
#include <chip/chip_spi_sim.h>
#include <chip/chip_tim_sim.h>

#include <kernel/kernel_sim.h>

#include <cstring>
#include <vector>

namespace {

// Runs DMA channels as timed blocks: enabling a channel asks the pacing peripheral how long the
// block takes and schedules an event for its end. All of the block's data moves at once in that
// event, which then sets the flags and either loads the next linked-list item or makes the channel
// idle. Disabling or resetting a channel cancels the event and tells the peripheral to stop. Each
// change of flags or enables is followed by an update of the channel's interrupt line, and a level
// hook pends the line again while an enabled flag stays set.
struct Channel {
    uint32_t ccr = 0, csr = CHIP_GPDMA_CSR_IDLEF, ctr1 = 0, ctr2 = 0, cbr1 = 0;
    // Host addresses, which may be wider than the chip's 32-bit registers, hence uintptr_t and the
    // uintptr_t register interface.
    uintptr_t sar = 0, dar = 0, llr = 0;
    bool busy = false; // a block is under way
    KernEventId event = 0;
    bool event_pending = false; // false while the block waits for requests that never come
    uint64_t block_end_ns = 0;
    uint64_t block_start_ns = 0;
};

struct Gpdma {
    Channel channels[CHIP_GPDMA_CHANNELS];
    // Indexed by request number. An entry without duration_ns counts as not attached.
    ChipGpdmaPeripheral requests[CHIP_GPDMA_CTR2_REQSEL_MASK + 1] = {};
    ChipGpdmaCounters counters = {};
    bool hooks_installed = false;
};

Gpdma g_dma;

constexpr uint32_t kInterruptFlags = CHIP_GPDMA_CSR_TCF | CHIP_GPDMA_CSR_HTF | CHIP_GPDMA_CSR_DTEF |
                                     CHIP_GPDMA_CSR_ULEF | CHIP_GPDMA_CSR_USEF | CHIP_GPDMA_CSR_SUSPF |
                                     CHIP_GPDMA_CSR_TOF;

// CSR flags and their enables in CCR sit at the same bit positions.
bool line_raised(const Channel& c) { return (c.csr & c.ccr & kInterruptFlags) != 0; }

void update_line(uint32_t n) {
    if(line_raised(g_dma.channels[n])) chip_nvic_set_pending(chip_gpdma_irqn(n));
    else chip_nvic_clear_pending(chip_gpdma_irqn(n));
}

void level_hook(void* context) {
    uint32_t n = uint32_t(uintptr_t(context));
    if(line_raised(g_dma.channels[n])) chip_nvic_set_pending(chip_gpdma_irqn(n));
}

void install_hooks() {
    if(g_dma.hooks_installed) return;
    g_dma.hooks_installed = true;
    for(uint32_t n = 0; n < CHIP_GPDMA_CHANNELS; n++)
        chip_set_level_hook(16 + chip_gpdma_irqn(n), level_hook, (void*)uintptr_t(n));
}

// The chip's own request lines: the peripheral that paces each.
uint64_t tim5_up_ns(void*, uint32_t bytes) { return chip_tim_update_requests_ns(ChipTim5, bytes); }
uint64_t octospi_ns(void*, uint32_t bytes) { return chip_octospi_dma_duration_ns(bytes); }
void octospi_abort(void*) { chip_octospi_dma_abort(); }
const ChipGpdmaPeripheral kTim5Up = {tim5_up_ns, nullptr, nullptr, nullptr};
// It has no deliver function because its data is recognised by the destination address, in
// deliver_to_register.
const ChipGpdmaPeripheral kOctospi = {octospi_ns, nullptr, octospi_abort, nullptr};

// An attached model takes precedence over the chip's own request lines. Null stands for a software
// request or for a request nobody serves; both run as unpaced blocks.
const ChipGpdmaPeripheral* peripheral_of(const Channel& c) {
    if(c.ctr2 & CHIP_GPDMA_CTR2_SWREQ) return nullptr;
    uint32_t request = c.ctr2 & CHIP_GPDMA_CTR2_REQSEL_MASK;
    const ChipGpdmaPeripheral& p = g_dma.requests[request];
    if(p.duration_ns) return &p;
    if(request == CHIP_GPDMA_REQ_TIM5_UP) return &kTim5Up;
    if(request == CHIP_GPDMA_REQ_OCTOSPI1) return &kOctospi;
    return nullptr;
}

// A block whose destination is a peripheral's data register goes to that peripheral.
bool deliver_to_register(uintptr_t dar, const uint8_t* data, uint32_t bytes, uint64_t start_ns) {
    if(dar == chip_octospi_dr_address()) {
        chip_octospi_dma_deliver(data, bytes, start_ns);
        return true;
    }
    for(uint32_t spi = 0; spi < ChipSpiCount; spi++)
        if(dar == chip_spi_txdr_address(ChipSpi(spi))) {
            chip_spi_dma_deliver(ChipSpi(spi), data, bytes, start_ns, kern_time_ns());
            return true;
        }
    return false;
}

void block_end(void* context);

// Loads the linked-list item CLLR points at.
void load_node(Channel& c) {
    // The item is copied out whole before the channel changes, because c.llr, the address it is
    // read from, is itself replaced by the item's link. A link of 0 ends the list.
    ChipGpdmaNode node;
    std::memcpy(&node, reinterpret_cast<const void*>(c.llr), sizeof node);
    c.ctr1 = node.ctr1;
    c.ctr2 = node.ctr2;
    c.cbr1 = node.cbr1;
    c.sar = node.sar;
    c.dar = node.dar;
    c.llr = node.llr;
}

void go_idle(uint32_t n) {
    Channel& c = g_dma.channels[n];
    c.busy = false;
    // Clearing EN makes the transfer registers writable again and lets the next write of EN count
    // as a fresh start.
    c.ccr &= ~CHIP_GPDMA_CCR_EN;
    c.csr |= CHIP_GPDMA_CSR_IDLEF;
}

// Starts the channel's current block, or the next item when the block is empty.
void start_block(uint32_t n) {
    Channel& c = g_dma.channels[n];
    // This is also how a list advances: block_end sets the byte count to 0 and calls start_block,
    // which then loads the next item.
    if((c.cbr1 & CHIP_GPDMA_CBR1_BNDT_MASK) == 0) {
        if(!c.llr) {
            go_idle(n);
            return;
        }
        load_node(c);
        if((c.cbr1 & CHIP_GPDMA_CBR1_BNDT_MASK) == 0) {
            // An item without bytes: a user setting error.
            c.csr |= CHIP_GPDMA_CSR_USEF;
            go_idle(n);
            update_line(n);
            return;
        }
    }
    uint32_t bytes = c.cbr1 & CHIP_GPDMA_CBR1_BNDT_MASK;
    const ChipGpdmaPeripheral* p = peripheral_of(c);
    // Without a peripheral the block takes no virtual time, but its end still goes through the
    // event.
    uint64_t duration = p ? p->duration_ns(p->context, bytes) : 0;
    c.busy = true;
    c.csr &= ~CHIP_GPDMA_CSR_IDLEF;
    c.block_start_ns = kern_time_ns();
    // A block whose requests never come stays busy with no event; only disabling or resetting the
    // channel ends it.
    c.event_pending = duration != CHIP_GPDMA_NEVER;
    if(c.event_pending) {
        c.block_end_ns = c.block_start_ns + duration;
        c.event = kern_event_schedule(c.block_end_ns, block_end, (void*)uintptr_t(n));
    }
}

void block_end(void* context) {
    uint32_t n = uint32_t(uintptr_t(context));
    Channel& c = g_dma.channels[n];
    if(!c.busy) return;
    c.event_pending = false;
    uint32_t bytes = c.cbr1 & CHIP_GPDMA_CBR1_BNDT_MASK;
    const ChipGpdmaPeripheral* p = peripheral_of(c);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(c.sar);
    std::vector<uint8_t> same;
    if(!(c.ctr1 & CHIP_GPDMA_CTR1_SINC)) {
        // A fixed source is expanded into a buffer, so that each kind of destination below can
        // take a plain run of bytes.
        same.assign(bytes, src[0]);
        src = same.data();
    }
    // The destination address is tried first, so a block aimed at a known data register goes there
    // even when its request has a deliver function of its own.
    if(deliver_to_register(c.dar, src, bytes, c.block_start_ns)) {
    } else if(p && p->deliver) {
        p->deliver(p->context, src, bytes, c.block_start_ns);
    } else if(!p && (c.ctr1 & CHIP_GPDMA_CTR1_DINC)) {
        // Only unpaced blocks with an incrementing destination are written to memory; memmove
        // allows the two ranges to overlap.
        std::memmove(reinterpret_cast<void*>(c.dar), src, bytes);
    }
    g_dma.counters.blocks++;
    g_dma.counters.bytes += bytes;
    // Has to be zero before start_block runs, or the same block would start again in place of the
    // next item.
    c.cbr1 &= ~CHIP_GPDMA_CBR1_BNDT_MASK;
    c.csr |= CHIP_GPDMA_CSR_TCF | CHIP_GPDMA_CSR_HTF;
    c.busy = false;
    if(c.llr) start_block(n);
    else go_idle(n);
    // Comes last, so that it also covers flags set while the next item was started.
    update_line(n);
}

// The data of an unfinished block is not moved, and its byte count keeps the value it started
// with. The peripheral is looked up through CTR2, so this must run before the channel's registers
// are cleared.
void abandon(uint32_t n) {
    Channel& c = g_dma.channels[n];
    if(!c.busy) return;
    if(c.event_pending) kern_event_cancel(c.event);
    c.event_pending = false;
    c.busy = false;
    const ChipGpdmaPeripheral* p = peripheral_of(c);
    if(p && p->abort) p->abort(p->context);
}

void write_ccr(uint32_t n, uint32_t value) {
    Channel& c = g_dma.channels[n];
    if(value & CHIP_GPDMA_CCR_RESET) {
        abandon(n);
        c = Channel{};
        update_line(n);
        return;
    }
    // Only a change of EN starts or stops the channel. Rewriting CCR with EN still set, for
    // example to alter interrupt enables, leaves the running block alone.
    bool was_enabled = c.ccr & CHIP_GPDMA_CCR_EN;
    c.ccr = value & ~CHIP_GPDMA_CCR_RESET;
    bool enabled = c.ccr & CHIP_GPDMA_CCR_EN;
    if(enabled && !was_enabled) {
        start_block(n);
    } else if(!enabled && was_enabled) {
        abandon(n);
        c.csr |= CHIP_GPDMA_CSR_IDLEF;
    }
    update_line(n);
}

} // namespace

extern "C" {

// The interrupt numbers come in two runs: channel 3 gives 32, channel 8 gives 80 and channel 10
// gives 82.
uint32_t chip_gpdma_irqn(uint32_t channel) { return channel < 8 ? 29 + channel : 80 + (channel - 8); }

uintptr_t chip_gpdma_read(uint32_t channel, ChipGpdmaReg reg) {
    if(channel >= CHIP_GPDMA_CHANNELS) return 0;
    const Channel& c = g_dma.channels[channel];
    switch(reg) {
    case ChipGpdmaRegCcr: return c.ccr;
    case ChipGpdmaRegCsr: return c.csr;
    case ChipGpdmaRegCtr1: return c.ctr1;
    case ChipGpdmaRegCtr2: return c.ctr2;
    case ChipGpdmaRegCbr1: {
        // A block under way counts down as its requests come (evenly spread over its duration).
        uint32_t bytes = c.cbr1 & CHIP_GPDMA_CBR1_BNDT_MASK;
        // With no end time to measure against, the stored count is returned as it is; this also
        // avoids dividing by a duration of 0.
        if(!c.busy || !c.event_pending || c.block_end_ns <= c.block_start_ns) return c.cbr1;
        uint64_t now = kern_time_ns();
        // Example: 100 bytes over 1000 ns, read after 250 ns, gives 25 done and a remaining count
        // of 75.
        uint64_t done = now >= c.block_end_ns ? bytes
                                              : uint64_t(bytes) * (now - c.block_start_ns) / (c.block_end_ns - c.block_start_ns);
        return (c.cbr1 & ~CHIP_GPDMA_CBR1_BNDT_MASK) | uint32_t(bytes - done);
    }
    case ChipGpdmaRegCsar: return c.sar;
    case ChipGpdmaRegCdar: return c.dar;
    case ChipGpdmaRegCllr: return c.llr;
    default: return 0;
    }
}

void chip_gpdma_write(uint32_t channel, ChipGpdmaReg reg, uintptr_t value) {
    if(channel >= CHIP_GPDMA_CHANNELS) return;
    install_hooks();
    Channel& c = g_dma.channels[channel];
    uint32_t v = uint32_t(value);
    switch(reg) {
    case ChipGpdmaRegCcr: write_ccr(channel, v); return;
    case ChipGpdmaRegCfcr:
        // Write-one-to-clear, limited to the interrupt flags, so the idle flag cannot be cleared
        // this way.
        c.csr &= ~(v & kInterruptFlags);
        update_line(channel);
        return;
    case ChipGpdmaRegCsr: return;
    default: break;
    }
    // The transfer registers are written while the channel is disabled; writes to a running
    // channel are ignored, as the chip ignores them.
    if(c.ccr & CHIP_GPDMA_CCR_EN) return;
    switch(reg) {
    case ChipGpdmaRegCtr1: c.ctr1 = v; break;
    case ChipGpdmaRegCtr2: c.ctr2 = v; break;
    case ChipGpdmaRegCbr1: c.cbr1 = v; break;
    case ChipGpdmaRegCsar: c.sar = value; break;
    case ChipGpdmaRegCdar: c.dar = value; break;
    case ChipGpdmaRegCllr: c.llr = value; break;
    default: break;
    }
}

void chip_gpdma_attach_request(uint32_t request, const ChipGpdmaPeripheral* peripheral) {
    if(request > CHIP_GPDMA_CTR2_REQSEL_MASK) return;
    // The structure is copied, so the caller's may go away, but what its context points at must
    // remain. Null detaches the model, and the chip's own request line, if there is one, serves
    // the request again.
    g_dma.requests[request] = peripheral ? *peripheral : ChipGpdmaPeripheral{};
}

ChipGpdmaCounters chip_gpdma_counters(void) { return g_dma.counters; }

void chip_gpdma_inject_error(uint32_t channel, uint32_t flags) {
    if(channel >= CHIP_GPDMA_CHANNELS) return;
    // The flag is set whether or not its interrupt is enabled; the line rises only if CCR has the
    // matching bit. A running block carries on.
    g_dma.channels[channel].csr |= flags & kInterruptFlags;
    update_line(channel);
}

void chip_gpdma_reset(void) {
    for(uint32_t n = 0; n < CHIP_GPDMA_CHANNELS; n++) {
        // Cancels the event first: it carries only the channel number, so a leftover one could end
        // a later block on the same channel. Attached request models are kept.
        abandon(n);
        g_dma.channels[n] = Channel{};
    }
    g_dma.counters = {};
}

} // extern "C"
