/*
 * Simulates a USB Type-C Power Delivery port as a sink, joining the firmware's registers, the
 * GPDMA channels and a partner model driven by the host. An outgoing message is armed by TXSEND
 * and completes when the GPDMA transmit request delivers its block, which then goes to the
 * partner's callback. An incoming message is a timed event that, at its end, copies the bytes
 * straight into the buffer of the enabled receive channel. Both directions and the CC line changes
 * meet in one set of sticky flags, and code that changes the flags or the mask must then call
 * update_irq.
 */
#include "chip/chip_ucpd_sim.h"

#include "chip/chip_cortex_sim.h"
#include "chip/chip_gpdma_sim.h"
#include "chip/chip_rcc_bus_sim.h"
#include "kernel/kernel_sim.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Exception numbers count the 16 core entries before the first peripheral interrupt.
constexpr uint32_t kException = 16 + CHIP_UCPD_IRQN;
// Integer division cuts this to 3333 ns.
constexpr uint64_t kBitNs = 1000000000ull / 300000; // BMC at 300 kbit/s
// The flags that ICR can clear. The CC voltage states in SR are left out, as they are computed on
// each read.
constexpr uint32_t kStaticFlags = CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGABT |
                                  CHIP_UCPD_SR_HRSTDISC | CHIP_UCPD_SR_HRSTSENT | CHIP_UCPD_SR_TXUND |
                                  CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_RXHRSTDET | CHIP_UCPD_SR_RXOVR |
                                  CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_RXERR | CHIP_UCPD_SR_TYPECEVT1 |
                                  CHIP_UCPD_SR_TYPECEVT2;

enum class Tx { Idle, Armed, Discarded };

struct Ucpd {
    uint32_t cfg1 = 0, cfg2 = 0, cr = 0, imr = 0, flags = 0;
    uint32_t tx_ordset = 0, tx_paysz = 0, rx_ordset = 0, rx_paysz = 0;
    uint8_t cc[2] = {0, 0};
    uint8_t seen[2] = {0, 0}; // the voltage state at the line's last event
    Tx tx = Tx::Idle;
    uint64_t rx_busy_until = 0;
    // The interrupt and GPDMA hooks are installed; this outlives a reset.
    bool hooks = false;
    ChipUcpdCounters counters = {};
};

Ucpd g;
// The partner and the dead battery setting live outside g, so chip_ucpd1_reset leaves them alone.
ChipUcpdPartner g_partner = {};
bool g_dead_battery_disable = false;
uint32_t g_rxdr = 0, g_txdr = 0;

bool clocked() { return chip_rcc_bus_is_running(ChipRccBusApb1Grp2, 1u << 23); }
bool enabled() { return (g.cfg1 & CHIP_UCPD_CFG1_UCPDEN) != 0; }

// What the firmware sees on a CC line, as opposed to what the host put there: 0 unless the
// peripheral is enabled, in sink mode and has that line switched on.
uint8_t vstate(int line) {
    bool sink = (g.cr & CHIP_UCPD_CR_ANAMODE) != 0;
    bool on = (g.cr >> (CHIP_UCPD_CR_CCENABLE_SHIFT + line)) & 1u;
    return enabled() && sink && on ? g.cc[line] : 0;
}

void update_irq() {
    if(g.flags & g.imr) chip_nvic_set_pending(CHIP_UCPD_IRQN);
    else chip_nvic_clear_pending(CHIP_UCPD_IRQN);
}

// Pends the interrupt again while an unmasked flag is still set; withdrawing it is left to
// update_irq.
void level_hook(void*) {
    if(g.flags & g.imr) chip_nvic_set_pending(CHIP_UCPD_IRQN);
}

void check_typec() {
    static const uint32_t disable[2] = {CHIP_UCPD_CR_CC1TCDIS, CHIP_UCPD_CR_CC2TCDIS};
    static const uint32_t event[2] = {CHIP_UCPD_SR_TYPECEVT1, CHIP_UCPD_SR_TYPECEVT2};
    for(int line = 0; line < 2; line++) {
        // A disabled line keeps its old `seen`, so a change made meanwhile is reported once
        // detection is enabled. If CC1 goes from 0 to 2 with CC1TCDIS set, the CR write that
        // clears the bit raises TYPECEVT1.
        if(g.cr & disable[line]) continue;
        uint8_t now = vstate(line);
        if(now != g.seen[line]) {
            g.seen[line] = now;
            g.flags |= event[line];
        }
    }
    update_irq();
}

// The line the partner's Rp is on (0 CC1, 1 CC2), -1 without partner or with both lines up.
int partner_line() {
    if((g.cc[0] != 0) == (g.cc[1] != 0)) return -1;
    return g.cc[0] ? 0 : 1;
}

bool connected() {
    int line = partner_line();
    // The partner is reachable only if PHYCCSEL picks the line it is on; with CC2 up and PHYCCSEL
    // clear, messages are lost both ways.
    return line >= 0 && enabled() && line == ((g.cr & CHIP_UCPD_CR_PHYCCSEL) ? 1 : 0);
}

uint64_t tx_duration(void*, uint32_t bytes) { return chip_ucpd1_message_ns(bytes); }

void tx_deliver(void*, const uint8_t* data, uint32_t bytes, uint64_t) {
    // A block that ends without a TXSEND in force is dropped: no flag, no count, nothing for the
    // partner.
    if(g.tx != Tx::Armed) {
        g.tx = Tx::Idle;
        return;
    }
    // Idle before the partner is called, so that a reply sent from its receive callback isn't
    // refused by chip_ucpd1_partner_send.
    g.tx = Tx::Idle;
    g.counters.sent++;
    // Reports the end of transmission, not its arrival: it is set even with no partner connected.
    g.flags |= CHIP_UCPD_SR_TXMSGSENT;
    update_irq();
    if(connected() && g_partner.receive) g_partner.receive(g_partner.context, data, std::min<uint32_t>(bytes, g.tx_paysz));
}

void tx_abort(void*) {
    if(g.tx == Tx::Armed) {
        g.flags |= CHIP_UCPD_SR_TXMSGABT;
        update_irq();
    }
    g.tx = Tx::Idle;
}

// The receive channel's block ends only when the driver stops it: bytes arrive with messages.
uint64_t rx_duration(void*, uint32_t) { return 1000000000000000ull; }
void rx_deliver(void*, const uint8_t*, uint32_t, uint64_t) {}

// Runs from the first register write that finds the bus clock on, and does its work once.
void install() {
    if(g.hooks) return;
    g.hooks = true;
    chip_set_level_hook(kException, level_hook, nullptr);
    ChipGpdmaPeripheral tx = {tx_duration, tx_deliver, tx_abort, nullptr};
    chip_gpdma_attach_request(CHIP_GPDMA_REQ_UCPD1_TX, &tx);
    ChipGpdmaPeripheral rx = {rx_duration, rx_deliver, nullptr, nullptr};
    chip_gpdma_attach_request(CHIP_GPDMA_REQ_UCPD1_RX, &rx);
}

// The enabled receive channel's buffer and room, or null.
uint8_t* rx_buffer(uint32_t* room) {
    // Without RXDMAEN an incoming message has nowhere to go. Otherwise the first enabled channel
    // that serves the receive request wins, and its remaining byte count is the room.
    if(!(g.cfg1 & CHIP_UCPD_CFG1_RXDMAEN)) return nullptr;
    for(uint32_t ch = 0; ch < CHIP_GPDMA_CHANNELS; ch++) {
        if(!(chip_gpdma_read(ch, ChipGpdmaRegCcr) & CHIP_GPDMA_CCR_EN)) continue;
        if((chip_gpdma_read(ch, ChipGpdmaRegCtr2) & CHIP_GPDMA_CTR2_REQSEL_MASK) != CHIP_GPDMA_REQ_UCPD1_RX) continue;
        *room = uint32_t(chip_gpdma_read(ch, ChipGpdmaRegCbr1) & CHIP_GPDMA_CBR1_BNDT_MASK);
        return reinterpret_cast<uint8_t*>(chip_gpdma_read(ch, ChipGpdmaRegCdar));
    }
    return nullptr;
}

// Owns a copy of the bytes while the message is on the wire; rx_end frees it.
struct RxMessage {
    std::vector<uint8_t> data;
};

void rx_end(void* context) {
    RxMessage* m = static_cast<RxMessage*>(context);
    uint32_t room = 0;
    // Connection, receiver and buffer are judged when the message ends, not when it starts. If one
    // is missing the message vanishes without a flag.
    uint8_t* buffer = connected() && (g.cr & CHIP_UCPD_CR_PHYRXEN) ? rx_buffer(&room) : nullptr;
    if(buffer) {
        g.counters.received++;
        size_t n = std::min<size_t>(m->data.size(), room);
        std::memcpy(buffer, m->data.data(), n);
        g.rx_ordset = CHIP_UCPD_RX_ORDSET_SOP;
        // The full size, even when the copy was cut short: 30 bytes into a room of 20 copies 20,
        // reports 30 and adds RXOVR and RXERR to RXMSGEND.
        g.rx_paysz = uint32_t(m->data.size());
        g.flags |= CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_RXMSGEND;
        if(n < m->data.size()) g.flags |= CHIP_UCPD_SR_RXOVR | CHIP_UCPD_SR_RXERR;
        update_irq();
    }
    // Outside the branch, so that a lost message is freed too.
    delete m;
}

void write_cr(uint32_t value) {
    uint32_t commands = value & (CHIP_UCPD_CR_TXSEND | CHIP_UCPD_CR_TXHRST);
    // The command bits act once and aren't stored, so they read back as 0.
    g.cr = value & ~commands;
    if(commands & CHIP_UCPD_CR_TXSEND) {
        // The line is half duplex: a send is discarded while another is armed or a partner message
        // is on the wire.
        bool busy = g.tx == Tx::Armed || kern_time_ns() < g.rx_busy_until || !enabled();
        if(busy) {
            g.counters.discarded++;
            g.flags |= CHIP_UCPD_SR_TXMSGDISC;
        } else {
            g.tx = Tx::Armed;
        }
    }
    if(commands & CHIP_UCPD_CR_TXHRST) {
        // 84 bits are the preamble (64) and the ordered set (20), without payload: 84 * 3333 =
        // 279972 ns. The connection is checked when they have passed.
        kern_event_schedule(
            kern_time_ns() + 84 * kBitNs,
            [](void*) {
                g.counters.hard_resets_sent++;
                g.flags |= CHIP_UCPD_SR_HRSTSENT;
                update_irq();
                if(connected() && g_partner.hard_reset) g_partner.hard_reset(g_partner.context);
            },
            nullptr);
    }
    // ANAMODE, CCENABLE and the TCDIS bits may all have changed what the lines show, so this
    // follows the store to g.cr.
    check_typec();
}

} // namespace

extern "C" {

uint32_t chip_ucpd1_read(ChipUcpdReg reg) {
    if(!clocked()) return 0;
    switch(reg) {
    case ChipUcpdRegCfg1: return g.cfg1;
    case ChipUcpdRegCfg2: return g.cfg2;
    case ChipUcpdRegCr: return g.cr;
    case ChipUcpdRegImr: return g.imr;
    case ChipUcpdRegSr:
        return g.flags | (uint32_t(vstate(0)) << CHIP_UCPD_SR_VSTATE_CC1_SHIFT) |
               (uint32_t(vstate(1)) << CHIP_UCPD_SR_VSTATE_CC2_SHIFT);
    case ChipUcpdRegTxOrdset: return g.tx_ordset;
    case ChipUcpdRegTxPaysz: return g.tx_paysz;
    case ChipUcpdRegRxOrdset: return g.rx_ordset;
    case ChipUcpdRegRxPaysz: return g.rx_paysz;
    default: return 0;
    }
}

void chip_ucpd1_write(ChipUcpdReg reg, uint32_t value) {
    if(!clocked()) return;
    install();
    switch(reg) {
    case ChipUcpdRegCfg1:
        // Only UCPDEN and the DMA enables may change while the peripheral runs.
        if(enabled()) value = (g.cfg1 & ~(CHIP_UCPD_CFG1_UCPDEN | CHIP_UCPD_CFG1_TXDMAEN | CHIP_UCPD_CFG1_RXDMAEN)) |
                              (value & (CHIP_UCPD_CFG1_UCPDEN | CHIP_UCPD_CFG1_TXDMAEN | CHIP_UCPD_CFG1_RXDMAEN));
        g.cfg1 = value;
        // UCPDEN gates vstate, so enabling with a partner present, or disabling, counts as a CC
        // change.
        check_typec();
        break;
    case ChipUcpdRegCfg2: g.cfg2 = value; break;
    case ChipUcpdRegCr: write_cr(value); break;
    case ChipUcpdRegImr:
        g.imr = value;
        update_irq();
        break;
    case ChipUcpdRegIcr:
        g.flags &= ~(value & kStaticFlags);
        update_irq();
        break;
    case ChipUcpdRegTxOrdset: g.tx_ordset = value & 0xFFFFFu; break;
    case ChipUcpdRegTxPaysz: g.tx_paysz = value & 0x3FFu; break;
    default: break;
    }
}

// The two cells just provide addresses for the DMA set-up; message bytes don't pass through them.
uintptr_t chip_ucpd1_rxdr_address(void) { return reinterpret_cast<uintptr_t>(&g_rxdr); }
uintptr_t chip_ucpd1_txdr_address(void) { return reinterpret_cast<uintptr_t>(&g_txdr); }
void chip_pwr_set_ucpd_dead_battery_disable(bool on) { g_dead_battery_disable = on; }
bool chip_pwr_get_ucpd_dead_battery_disable(void) { return g_dead_battery_disable; }

// The struct is copied, so the caller's may go away, but its context must stay valid. Null
// detaches.
void chip_ucpd1_attach_partner(const ChipUcpdPartner* partner) { g_partner = partner ? *partner : ChipUcpdPartner{}; }

void chip_ucpd1_set_cc(uint8_t cc1, uint8_t cc2) {
    g.cc[0] = cc1 & 3;
    g.cc[1] = cc2 & 3;
    check_typec();
}

uint64_t chip_ucpd1_message_ns(size_t size) {
    // Preamble, ordered set, payload and CRC in 4b5b (10 bits a byte), end of packet.
    return (64 + 20 + (uint64_t(size) + 4) * 10 + 5) * kBitNs;
}

// Refused while a firmware message is armed. True means the message is on its way, not that it was
// received; rx_end decides that. The bytes are copied, so the caller may reuse its buffer at once.
bool chip_ucpd1_partner_send(const uint8_t* data, size_t size) {
    if(g.tx == Tx::Armed) return false;
    uint64_t now = kern_time_ns();
    uint64_t end = now + chip_ucpd1_message_ns(size);
    g.rx_busy_until = end;
    auto* m = new RxMessage{std::vector<uint8_t>(data, data + size)};
    kern_event_schedule(end, rx_end, m);
    return true;
}

void chip_ucpd1_partner_hard_reset(void) {
    kern_event_schedule(
        kern_time_ns() + 84 * kBitNs,
        [](void*) {
            // Judged on arrival: the port must be connected and have hard reset enabled among its
            // receive ordered sets.
            if(!connected() || !(g.cfg1 & (CHIP_UCPD_RXORDSET_HARD_RESET << CHIP_UCPD_CFG1_RXORDSETEN_SHIFT))) return;
            g.counters.hard_resets_received++;
            g.flags |= CHIP_UCPD_SR_RXHRSTDET;
            update_irq();
        },
        nullptr);
}

ChipUcpdCounters chip_ucpd1_counters(void) { return g.counters; }

void chip_ucpd1_reset(void) {
    bool hooks = g.hooks;
    g = Ucpd();
    // The hooks are still attached after a reset, so the mark is carried over and install won't
    // attach them twice.
    g.hooks = hooks;
}

} // extern "C"
