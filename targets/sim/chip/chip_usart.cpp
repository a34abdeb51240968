// The simulated USARTs.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_usart_sim.h>

#include <kernel/kernel_sim.h>

namespace {

// A FIFO of the port (never deeper than the hardware's).
struct UsartFifo {
    uint8_t bytes[CHIP_USART_FIFO_DEPTH] = {};
    // The write position is not stored: it is head + count modulo the depth, so head 6 with count
    // 3 puts the next byte at index 1.
    uint32_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    uint32_t size() const { return count; }
    uint8_t front() const { return bytes[head]; }
    // Does not check for a full FIFO: callers compare size() with depth() first, since a ninth
    // byte would overwrite the oldest and leave count above the array size.
    void push_back(uint8_t b) { bytes[(head + count++) % CHIP_USART_FIFO_DEPTH] = b; }
    void pop_front() {
        head = (head + 1) % CHIP_USART_FIFO_DEPTH;
        count--;
    }
    void clear() { head = count = 0; }
};

// Indexed by ChipUsartId. The kernel calls take exception numbers, so 16 is added where these are
// used.
const uint32_t kIrqn[ChipUsartCount] = {61, 62, 63, 64, 65, 126};
// CR1 fields the hardware only takes while UE is clear.
const uint32_t kCr1Locked = CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_OVER8 | CHIP_USART_CR1_PCE |
                            CHIP_USART_CR1_PS | CHIP_USART_CR1_FIFOEN;
// Indexed by the low four bits of PRESC; 11 to 15 all divide by 256. The steps are not all powers
// of two, so a shift cannot replace the table.
const uint32_t kPrescDiv[16] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};

struct Usart {
    uint32_t cr1 = 0, cr2 = 0, cr3 = 0, brr = 0, presc = 0;
    // Only conditions that stay set until cleared are kept here; isr_value() derives the FIFO and
    // transmitter bits on each call.
    uint32_t flags = 0; // PE, FE, NE, ORE, ABRE, ABRF
    // A detection is armed and waits for a byte; the first one received uses it up, whether or not
    // it gives a rate.
    bool abr_active = false;
    UsartFifo rx, tx;
    // The rate and frame time the registers and the clock tree give, cached until either changes.
    bool rates_valid = false;
    uint32_t rates_generation = 0;
    uint32_t baud = 0;
    uint64_t frame_ns = 0;
    // While set, shift_byte is on the wire and already out of tx, and tx_event is the pending
    // tx_done due at tx_end. While clear, tx_event must not be cancelled or relied on.
    bool shifting = false;
    uint8_t shift_byte = 0;
    uint64_t tx_end = 0;
    KernEventId tx_event = 0;
    ChipUsartTxSink sink = nullptr;
    void* sink_context = nullptr;
    ChipUsartTxSink monitor = nullptr;
    void* monitor_context = nullptr;
    bool hooked = false;
};

Usart g_usart[ChipUsartCount];

// What went over each port's lines, for the simulator's report (kept across port resets).
ChipUsartCounters g_counters[ChipUsartCount];

// Hands a finished byte to the counters, then the sink, then the monitor. The counter index comes
// from the address of u, so u must be the element of g_usart itself and not a copy.
void emit(Usart& u, uint8_t byte, uint32_t baud) {
    ChipUsartCounters& c = g_counters[&u - g_usart];
    c.tx_bytes++;
    if(baud) c.busy_ns += 10ull * 1000000000ull / baud;
    if(u.sink) u.sink(u.sink_context, byte, baud);
    if(u.monitor) u.monitor(u.monitor_context, byte, baud);
}

bool enabled(const Usart& u, uint32_t bit) { return (u.cr1 & CHIP_USART_CR1_UE) && (u.cr1 & bit); }
// With FIFOEN clear the same ring is used but holds one byte, so together with the shift register
// the transmitter can hold two.
uint32_t depth(const Usart& u) { return (u.cr1 & CHIP_USART_CR1_FIFOEN) ? CHIP_USART_FIFO_DEPTH : 1; }

uint32_t prescaled_clock(ChipUsartId id) {
    return chip_rcc_get_usart_clock_hz(id) / kPrescDiv[g_usart[id].presc & 0xF];
}

// Gives 0 when the port has no clock or no divisor; callers take that as "no rate" and do not
// divide by it. Without OVER8, 16 MHz and BRR 139 give 115107 baud.
uint32_t compute_baud(ChipUsartId id) {
    const Usart& u = g_usart[id];
    uint64_t clk = prescaled_clock(id);
    if(!clk || !u.brr) return 0;
    if(u.cr1 & CHIP_USART_CR1_OVER8) {
        // With OVER8 the low three bits of BRR hold the divisor's low nibble shifted right by one.
        // BRR 0x113 becomes 0x116 = 278, and 32 MHz / 278 is again 115107 baud.
        uint32_t div = (u.brr & 0xFFF0) | ((u.brr & 7) << 1);
        return div ? uint32_t(2 * clk / div) : 0;
    }
    return uint32_t(clk / u.brr);
}

// Counts in half bits because stop lengths of 0.5 and 1.5 exist. For 8N1 that is 2 * (1 + 8) + 2 =
// 20 halves; at 115200 baud, adding baud before the division rounds to the nearest, 86806 ns.
uint64_t compute_frame_ns(ChipUsartId id, uint32_t baud) {
    if(!baud) return 0;
    const Usart& u = g_usart[id];
    uint32_t m = ((u.cr1 & CHIP_USART_CR1_M1) ? 2 : 0) | ((u.cr1 & CHIP_USART_CR1_M0) ? 1 : 0);
    uint32_t word = m == 1 ? 9 : m == 2 ? 7 : 8;
    static const uint32_t stop_halves[4] = {2, 1, 4, 3};
    uint32_t halves = 2 * (1 + word) + stop_halves[(u.cr2 & CHIP_USART_CR2_STOP_MASK) >> CHIP_USART_CR2_STOP_SHIFT];
    return (uint64_t(halves) * 1000000000ull + baud) / (2ull * baud);
}

// Recomputes the cached rate only after a register write cleared rates_valid or the clock tree's
// generation moved on. Code that changes brr, presc, cr1 or cr2 directly must clear rates_valid
// itself.
const Usart& rates(ChipUsartId id) {
    Usart& u = g_usart[id];
    uint32_t generation = chip_rcc_generation();
    if(!u.rates_valid || u.rates_generation != generation) {
        u.baud = compute_baud(id);
        u.frame_ns = compute_frame_ns(id, u.baud);
        u.rates_generation = generation;
        u.rates_valid = true;
    }
    return u;
}

uint32_t isr_value(const Usart& u) {
    uint32_t v = u.flags;
    if(!u.rx.empty()) v |= CHIP_USART_ISR_RXFNE;
    if(u.tx.size() < depth(u)) v |= CHIP_USART_ISR_TXFNF;
    if(u.tx.empty()) v |= CHIP_USART_ISR_TXFE;
    // TC needs both an empty FIFO and an idle shift register, while TXFE is already set when the
    // last byte starts shifting.
    if(u.tx.empty() && !u.shifting) v |= CHIP_USART_ISR_TC;
    if(enabled(u, CHIP_USART_CR1_TE)) v |= CHIP_USART_ISR_TEACK;
    if(enabled(u, CHIP_USART_CR1_RE)) v |= CHIP_USART_ISR_REACK;
    return v;
}

// An overrun raises the line through RXNEIE as well as through EIE, so a handler that reads the
// data but leaves ORE set keeps the line high.
bool irq_level(const Usart& u) {
    uint32_t isr = isr_value(u);
    if((u.cr1 & CHIP_USART_CR1_RXNEIE) && (isr & (CHIP_USART_ISR_RXFNE | CHIP_USART_ISR_ORE))) return true;
    if((u.cr3 & CHIP_USART_CR3_EIE) &&
       (isr & (CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_ORE)))
        return true;
    if((u.cr1 & CHIP_USART_CR1_PEIE) && (isr & CHIP_USART_ISR_PE)) return true;
    if((u.cr1 & CHIP_USART_CR1_TXEIE) && (isr & CHIP_USART_ISR_TXFNF)) return true;
    if((u.cr1 & CHIP_USART_CR1_TCIE) && (isr & CHIP_USART_ISR_TC)) return true;
    return false;
}

// Makes the pending state follow the level in both directions: a cause that has gone away also
// withdraws an interrupt not yet taken. Call it after changes to flags, FIFOs or enable bits.
void update_irq(ChipUsartId id) {
    Usart& u = g_usart[id];
    uint32_t exc = 16 + kIrqn[id];
    bool level = (u.cr1 & CHIP_USART_CR1_UE) && irq_level(u);
    if(level) {
        if(!kern_irq_is_pending(exc)) kern_irq_set_pending(exc);
    } else if(kern_irq_is_pending(exc)) {
        kern_irq_clear_pending(exc);
    }
}

void level_hook(void* context) { update_irq(ChipUsartId(reinterpret_cast<uintptr_t>(context))); }

void drain_all_at_exit(int, void*) {
    for(uint32_t id = 0; id < ChipUsartCount; id++) chip_usart_drain(ChipUsartId(id));
}

// Runs on each register write but registers things once: the exit handler for all ports together,
// the level hook per port.
void hook(ChipUsartId id) {
    static bool exit_hook = false;
    if(!exit_hook) {
        // Whatever ends the simulated system, the bytes in the transmitters still reach their
        // sinks (the end of a crash report before a halt).
        exit_hook = true;
        kern_at_exit(drain_all_at_exit, nullptr);
    }
    if(g_usart[id].hooked) return;
    g_usart[id].hooked = true;
    chip_set_level_hook(16 + kIrqn[id], level_hook, reinterpret_cast<void*>(uintptr_t(id)));
}

void start_tx(ChipUsartId id);

// Runs when the stop bit of shift_byte has been sent, as a scheduled event or directly from
// chip_usart_poll().
void tx_done(void* context) {
    ChipUsartId id = ChipUsartId(reinterpret_cast<uintptr_t>(context));
    Usart& u = g_usart[id];
    // The port is marked idle before the sink runs, so a sink that writes TDR can start the next
    // byte; the start_tx() below then finds the transmitter busy and returns.
    u.shifting = false;
    uint8_t byte = u.shift_byte;
    u.tx_event = 0;
    uint32_t baud = chip_usart_actual_baud(id);
    emit(u, byte, baud);
    start_tx(id);
    // Comes after start_tx() so that the level reflects the FIFO after the next byte has left it.
    update_irq(id);
}

// Moves the next byte from the FIFO to the shift register, if the port is idle and enabled. May be
// called at any time; it does nothing when there is nothing to start.
void start_tx(ChipUsartId id) {
    Usart& u = g_usart[id];
    if(u.shifting || u.tx.empty() || !enabled(u, CHIP_USART_CR1_TE)) return;
    uint64_t frame = chip_usart_frame_ns(id);
    // Without a rate the byte stays queued until a later call finds one.
    if(!frame) return;
    uint8_t byte = u.tx.front();
    u.tx.pop_front();
    u.shifting = true;
    u.tx_end = kern_time_ns() + frame;
    u.shift_byte = byte;
    u.tx_event = kern_event_schedule(u.tx_end, tx_done, reinterpret_cast<void*>(uintptr_t(id)));
}

// Drops the byte on the wire and the queued ones; none of them reaches the sink.
void stop_tx(Usart& u) {
    if(u.shifting) kern_event_cancel(u.tx_event);
    u.shifting = false;
    u.tx_event = 0;
    u.tx.clear();
}

// Automatic baud detection on a received byte. Returns the measured rate, 0 on a detection error.
uint32_t detect_rate(ChipUsartId id, uint8_t byte, uint32_t sender) {
    Usart& u = g_usart[id];
    uint32_t mode = (u.cr2 & CHIP_USART_CR2_ABRMODE_MASK) >> CHIP_USART_CR2_ABRMODE_SHIFT;
    uint32_t measured = 0;
    switch(mode) {
    case 0: { // length of the start bit: every low bit up to the first high one counts
        // The start bit counts as one, then each low data bit from the LSB up. Byte 0x30 has four
        // low bits first, so run is 5 and a sender at 115200 measures as 23040; an odd byte
        // measures the true rate.
        uint32_t run = 1;
        for(int bit = 0; bit < 8 && !((byte >> bit) & 1); bit++) run++;
        measured = sender / run;
        break;
    }
    case 1: // falling edge to falling edge: needs the pattern 10xx after the start bit
        measured = ((byte & 3) == 1) ? sender : 0;
        break;
    case 2: measured = byte == 0x7F ? sender : 0; break;
    default: measured = byte == 0x55 ? sender : 0; break;
    }
    if(!measured) return 0;
    uint64_t clk = prescaled_clock(id);
    bool over8 = u.cr1 & CHIP_USART_CR1_OVER8;
    // Rounded to the nearest divisor: 16 MHz at 115200 gives 139, or 278 with OVER8. Below 16 or
    // above 16 bits the detection fails and BRR stays as it was.
    uint64_t div = ((over8 ? 2 * clk : clk) + measured / 2) / measured;
    if(div < 16 || div > 0xFFFF) return 0;
    // The reverse of the OVER8 decoding in compute_baud(): 278 = 0x116 is stored as 0x113. This
    // sets BRR while UE is set, which a register write cannot do.
    u.brr = over8 ? uint32_t((div & 0xFFF0) | ((div & 0xF) >> 1)) : uint32_t(div);
    u.rates_valid = false;
    return measured;
}

// Whether a receiver at `receiver` samples every bit k of a frame from a sender at `sender` in
// the sender's bit k (close rates): then it reads the byte as sent, without errors. The answer
// for the last pair asked is kept per host thread.
bool frame_sampling_exact(uint32_t sender, uint32_t receiver) {
    // Callers must rule out zero rates first: the pair 0, 0 would match these initial values, and
    // a zero receiver would divide by zero.
    thread_local uint32_t last_sender = 0, last_receiver = 0;
    thread_local bool last_exact = false;
    if(sender == last_sender && receiver == last_receiver) return last_exact;
    bool exact = true;
    // Receiver bit k is sampled at its middle, (2k + 1) / 2 receiver bit-times, converted here to
    // sender bits. For 115200 into 100000, k = 3 gives 806400 / 200000 = 4, not 3, so the rates
    // are too far apart.
    for(uint64_t k = 0; k <= 9 && exact; k++) exact = ((2 * k + 1) * sender) / (2ull * receiver) == k;
    last_sender = sender;
    last_receiver = receiver;
    last_exact = exact;
    return exact;
}

} // namespace

extern "C" {

uint32_t chip_usart_irqn(ChipUsartId id) { return id < ChipUsartCount ? kIrqn[id] : 0; }

uint32_t chip_usart_actual_baud(ChipUsartId id) {
    if(id >= ChipUsartCount) return 0;
    return rates(id).baud;
}

uint64_t chip_usart_frame_ns(ChipUsartId id) {
    if(id >= ChipUsartCount) return 0;
    return rates(id).frame_ns;
}

uint32_t chip_usart_read(ChipUsartId id, ChipUsartReg reg) {
    if(id >= ChipUsartCount) return 0;
    Usart& u = g_usart[id];
    switch(reg) {
    case ChipUsartRegCr1: return u.cr1;
    case ChipUsartRegCr2: return u.cr2;
    case ChipUsartRegCr3: return u.cr3;
    case ChipUsartRegBrr: return u.brr;
    case ChipUsartRegPresc: return u.presc;
    case ChipUsartRegIsr: return isr_value(u);
    case ChipUsartRegRdr: {
        if(u.rx.empty()) return 0;
        uint8_t byte = u.rx.front();
        u.rx.pop_front();
        // Taking the last byte out can drop the receive level, so the pending interrupt is
        // evaluated again.
        update_irq(id);
        return byte;
    }
    default: return 0;
    }
}

void chip_usart_write(ChipUsartId id, ChipUsartReg reg, uint32_t value) {
    if(id >= ChipUsartCount) return;
    Usart& u = g_usart[id];
    hook(id);
    if(reg == ChipUsartRegCr1 || reg == ChipUsartRegCr2 || reg == ChipUsartRegBrr || reg == ChipUsartRegPresc)
        u.rates_valid = false;
    switch(reg) {
    case ChipUsartRegCr1: {
        bool was_on = u.cr1 & CHIP_USART_CR1_UE;
        // Applies only when UE was set and stays set. A write that sets or clears UE takes the new
        // frame and FIFO bits along with it.
        if(was_on && (value & CHIP_USART_CR1_UE)) value = (value & ~kCr1Locked) | (u.cr1 & kCr1Locked);
        u.cr1 = value;
        if(!(value & CHIP_USART_CR1_UE)) {
            if(was_on) {
                // Turning the port off loses unsent and unread bytes, the error flags and an armed
                // detection.
                stop_tx(u);
                u.rx.clear();
                u.flags = 0;
                u.abr_active = false;
            }
        } else if(!(value & CHIP_USART_CR1_TE)) {
            stop_tx(u);
        } else {
            start_tx(id);
        }
        break;
    }
    case ChipUsartRegCr2:
        if(u.cr1 & CHIP_USART_CR1_UE) break;
        // Only the change of ABREN from 0 to 1 arms a detection; with ABREN already set, RQR ABRRQ
        // arms it again.
        if((value & CHIP_USART_CR2_ABREN) && !(u.cr2 & CHIP_USART_CR2_ABREN)) {
            u.flags &= ~(CHIP_USART_ISR_ABRF | CHIP_USART_ISR_ABRE);
            u.abr_active = true;
        }
        if(!(value & CHIP_USART_CR2_ABREN)) u.abr_active = false;
        u.cr2 = value;
        break;
    case ChipUsartRegCr3: u.cr3 = value; break;
    case ChipUsartRegBrr:
        if(!(u.cr1 & CHIP_USART_CR1_UE)) u.brr = value & 0xFFFF;
        break;
    case ChipUsartRegPresc:
        if(!(u.cr1 & CHIP_USART_CR1_UE)) u.presc = value & 0xF;
        break;
    case ChipUsartRegRqr:
        if(value & CHIP_USART_RQR_ABRRQ) {
            u.flags &= ~(CHIP_USART_ISR_ABRF | CHIP_USART_ISR_ABRE);
            u.abr_active = (u.cr2 & CHIP_USART_CR2_ABREN) != 0;
        }
        if(value & CHIP_USART_RQR_RXFRQ) u.rx.clear();
        if(value & CHIP_USART_RQR_TXFRQ) u.tx.clear(); // the byte being shifted out still goes
        break;
    case ChipUsartRegIcr: {
        uint32_t clear = 0;
        if(value & CHIP_USART_ICR_PECF) clear |= CHIP_USART_ISR_PE;
        if(value & CHIP_USART_ICR_FECF) clear |= CHIP_USART_ISR_FE;
        if(value & CHIP_USART_ICR_NECF) clear |= CHIP_USART_ISR_NE;
        if(value & CHIP_USART_ICR_ORECF) clear |= CHIP_USART_ISR_ORE;
        u.flags &= ~clear;
        break;
    }
    case ChipUsartRegTdr:
        // A byte written while the transmitter is off or full is dropped without a flag, so
        // callers check TXFNF first.
        if(enabled(u, CHIP_USART_CR1_TE) && u.tx.size() < depth(u)) {
            u.tx.push_back(uint8_t(value));
            start_tx(id);
        }
        break;
    default: break;
    }
    update_irq(id);
}

// Each pass either finds a wanted bit, completes or waits for one byte, or gives up. Returning
// false when nothing is in progress keeps a caller from hanging on a bit that cannot change.
bool chip_usart_poll(ChipUsartId id, uint32_t isr_bits) {
    if(id >= ChipUsartCount) return false;
    Usart& u = g_usart[id];
    const uint32_t tx_bits = CHIP_USART_ISR_TXFNF | CHIP_USART_ISR_TXFE | CHIP_USART_ISR_TC;
    for(;;) {
        uint32_t isr = isr_value(u);
        if(isr & isr_bits) return true;
        if((isr_bits & tx_bits) && u.shifting) {
            if(kern_in_isr() || kern_interrupts_masked()) {
                // Nothing else may run now (a crash report is being written): the byte in the
                // shift register completes at once instead of letting virtual time pass.
                kern_event_cancel(u.tx_event);
                tx_done(reinterpret_cast<void*>(uintptr_t(id)));
                // tx_done() may have loaded the next byte, so a poll for TC repeats this until the
                // whole FIFO is out, while one for TXFNF needs a single pass.
                continue;
            }
            uint64_t now = kern_time_ns();
            // Waits at least 1 ns, so virtual time moves on even when the byte's end is already
            // due.
            kern_busy_wait_ns(u.tx_end > now ? u.tx_end - now : 1);
            continue;
        }
        if((isr_bits & CHIP_USART_ISR_ABRF) && u.abr_active) {
            // One short wait per call, so the caller's own loop decides when to stop waiting for a
            // detection.
            kern_busy_wait_ns(10000);
            return (isr_value(u) & isr_bits) != 0;
        }
        return false;
    }
}

void chip_usart_set_tx_monitor(ChipUsartId id, ChipUsartTxSink monitor, void* context) {
    if(id >= ChipUsartCount) return;
    g_usart[id].monitor = monitor;
    g_usart[id].monitor_context = context;
}

void chip_usart_set_tx_sink(ChipUsartId id, ChipUsartTxSink sink, void* context) {
    if(id >= ChipUsartCount) return;
    g_usart[id].sink = sink;
    g_usart[id].sink_context = context;
}

void chip_usart_line_receive(ChipUsartId id, uint8_t byte, uint32_t sender_baud) {
    if(id >= ChipUsartCount) return;
    Usart& u = g_usart[id];
    if(!enabled(u, CHIP_USART_CR1_RE)) return;
    uint32_t rate = chip_usart_actual_baud(id);
    if(!sender_baud) sender_baud = rate;
    g_counters[id].rx_bytes++;
    if(sender_baud) g_counters[id].busy_ns += 10ull * 1000000000ull / sender_baud;
    if(u.abr_active) {
        // The armed state is used up before the attempt. ABRF is set on failure too, with ABRE
        // beside it, and the byte is then discarded.
        u.abr_active = false;
        u.flags |= CHIP_USART_ISR_ABRF;
        if(!detect_rate(id, byte, sender_baud)) {
            u.flags |= CHIP_USART_ISR_ABRE;
            update_irq(id);
            return;
        }
        // detect_rate() has changed BRR, so the byte that served for detection is decoded at the
        // new rate and also lands in the FIFO.
        rate = chip_usart_actual_baud(id);
    }
    if(!rate || !sender_baud) return;
    ChipUartFrame frame = chip_uart_frame_decode(byte, sender_baud, rate);
    // On overrun the new byte is lost and the queued ones stay. A byte with a framing or noise
    // error is still queued, with the flag set.
    if(u.rx.size() >= depth(u)) {
        u.flags |= CHIP_USART_ISR_ORE;
    } else {
        u.rx.push_back(frame.byte);
        if(frame.framing_error) u.flags |= CHIP_USART_ISR_FE;
        if(frame.noise_error) u.flags |= CHIP_USART_ISR_NE;
    }
    update_irq(id);
}

// Takes no virtual time and does not look at TE or the rate: bytes held back for lack of a rate go
// out too, with a baud of 0.
void chip_usart_drain(ChipUsartId id) {
    if(id >= ChipUsartCount) return;
    Usart& u = g_usart[id];
    uint32_t baud = chip_usart_actual_baud(id);
    if(u.shifting) {
        kern_event_cancel(u.tx_event);
        u.shifting = false;
        emit(u, u.shift_byte, baud);
    }
    while(!u.tx.empty()) {
        uint8_t byte = u.tx.front();
        u.tx.pop_front();
        emit(u, byte, baud);
    }
}

void chip_usart_reset(ChipUsartId id) {
    if(id >= ChipUsartCount) return;
    Usart& u = g_usart[id];
    // Must come before the state is cleared, or the pending tx_done would later run on the fresh
    // port and emit a byte that was never written.
    stop_tx(u);
    Usart kept = u;
    u = Usart{};
    u.sink = kept.sink;
    u.sink_context = kept.sink_context;
    u.monitor = kept.monitor;
    u.monitor_context = kept.monitor_context;
    // The level hook stays registered, so the mark must survive or the next write would register
    // it again.
    u.hooked = kept.hooked;
}

ChipUartFrame chip_uart_frame_decode(uint8_t byte, uint32_t sender_baud, uint32_t receiver_baud) {
    ChipUartFrame out{};
    if(!sender_baud || !receiver_baud) return out;
    if(frame_sampling_exact(sender_baud, receiver_baud)) {
        out.byte = byte;
        return out;
    }
    // Line level in sender bit k: 0 start, 1-8 data (LSB first), 9 stop, then idle high.
    auto line = [&](uint64_t k) -> int {
        if(k == 0) return 0;
        if(k <= 8) return (byte >> (k - 1)) & 1;
        return 1;
    };
    // Maps receiver bit k to the sender bit on the line at that moment. For 115200 into 100000 the
    // samples fall in sender bits 0, 1, 2, 4, 5, 6, 7, 8, 9 and 10, so 0x55 reads as 0xA9 without
    // a framing error.
    auto sample = [&](uint64_t k) { return line(((2 * k + 1) * sender_baud) / (2ull * receiver_baud)); };
    // Happens only when the sender is at least twice as fast: the middle of the receiver's start
    // bit then lies in a data bit or later.
    out.noise_error = sample(0) != 0;
    for(uint64_t k = 1; k <= 8; k++) out.byte |= uint8_t(sample(k) << (k - 1));
    out.framing_error = sample(9) == 0;
    return out;
}

} // extern "C"

ChipUsartCounters chip_usart_counters(ChipUsartId id) {
    return id < ChipUsartCount ? g_counters[id] : ChipUsartCounters{};
}
