/*
 * Models the I2C1 controller as a state machine that virtual time moves forward. Register accesses
 * start phases, each with an end time, and advance() completes a phase once that time has come,
 * calling the attached target and choosing what follows. Between timed phases the machine waits
 * for software to write TXDR, read RXDR or write CR2. All controller state is in g_i2c, while
 * attached targets live in separate tables that a reset leaves alone. No simulator event is
 * scheduled: progress is made only when ISR is read or a register is written.
 */
#include "chip/chip_i2c_sim.h"

#include "chip/chip_rcc_sim.h"
#include "chip/chip_rcc_bus_sim.h"
#include "kernel/kernel_sim.h"

#include <cstring>

namespace {

enum class Phase {
    Idle,
    Address, // start condition and address byte on the wire
    TxWait, // TXIS: waiting for the next byte in TXDR
    TxByte,
    RxByte,
    RxWait, // RXNE: waiting for RXDR to be read
    Paused, // TC or TCR: waiting for CR2
    Stop,
};

// Marks a phase that cannot end; advance() leaves such a phase alone.
constexpr uint64_t kForever = UINT64_MAX;

struct I2c {
    ChipI2cKernelClock kernel = ChipI2cKernelClockPclk1;
    uint32_t cr1 = 0, cr2 = 0, oar1 = 0, oar2 = 0, timingr = 0;
    // The ISR bits except BUSY, which the status read works out each time.
    uint32_t flags = CHIP_I2C_ISR_TXE;
    uint8_t rxdr = 0, txdr = 0;
    Phase phase = Phase::Idle;
    uint64_t phase_end = 0;
    // Data bytes left in the current NBYTES chunk, counted down as each byte finishes.
    uint32_t remaining = 0;
    bool read = false;
    bool busy = false;
    // Points into g_targets, and is set only from an acknowledged address until the stop, a
    // refused address or a disable.
    const ChipI2cTarget* target = nullptr;
    ChipI2cCounters counters = {};
};

I2c g_i2c;
ChipI2cTarget g_targets[128];
bool g_attached[128];

// While this gate is off, register reads return 0 and writes are dropped.
bool clocked() { return chip_rcc_bus_is_running(ChipRccBusApb1Grp1, 1u << 21); }

uint32_t kernel_clock_hz() {
    switch(g_i2c.kernel) {
    case ChipI2cKernelClockPclk1: return chip_rcc_get_pclk_hz();
    case ChipI2cKernelClockSysclk: return chip_rcc_get_sysclk_hz();
    case ChipI2cKernelClockHsi16: return CHIP_HSI16_HZ;
    case ChipI2cKernelClockMsik: return CHIP_MSIS_RESET_HZ;
    }
    return 0;
}

// Asks every attached target, not just the addressed one, since any device on the bus can hold SCL
// low.
bool target_holds_bus() {
    for(int a = 0; a < 128; a++) {
        if(g_attached[a] && g_targets[a].holds_bus && g_targets[a].holds_bus(g_targets[a].context)) return true;
    }
    return false;
}

// Starts a timed phase of that many SCL periods: 9 periods of 10000 ns end 90000 ns from now.
// Without a kernel clock, or with SCL held, the phase never ends. This is tested only here, so a
// phase begun in that state stays until the peripheral is disabled or reset.
void begin_phase(Phase phase, uint32_t periods) {
    g_i2c.phase = phase;
    uint64_t period = chip_i2c1_scl_period_ns();
    if(period == 0 || target_holds_bus()) {
        g_i2c.phase_end = kForever;
        return;
    }
    g_i2c.phase_end = kern_time_ns() + period * periods;
    g_i2c.counters.busy_ns += period * periods;
}

void begin_stop() { begin_phase(Phase::Stop, 1); }

// A read clocks its next byte at once; a write takes no bus time until software fills TXDR.
void next_byte() {
    if(g_i2c.read) {
        begin_phase(Phase::RxByte, 9);
    } else {
        g_i2c.flags |= CHIP_I2C_ISR_TXIS;
        g_i2c.phase = Phase::TxWait;
    }
}

// RELOAD is tested first, so it overrides AUTOEND. Either pause leaves the bus busy until CR2 is
// written.
void end_of_chunk() {
    if(g_i2c.cr2 & CHIP_I2C_CR2_RELOAD) {
        g_i2c.flags |= CHIP_I2C_ISR_TCR;
        g_i2c.phase = Phase::Paused;
    } else if(g_i2c.cr2 & CHIP_I2C_CR2_AUTOEND) {
        begin_stop();
    } else {
        g_i2c.flags |= CHIP_I2C_ISR_TC;
        g_i2c.phase = Phase::Paused;
    }
}

void nacked() {
    g_i2c.counters.nacks++;
    g_i2c.flags |= CHIP_I2C_ISR_NACKF;
    begin_stop();
}

void complete_phase() {
    I2c& s = g_i2c;
    switch(s.phase) {
    case Phase::Address: {
        uint32_t sadd = s.cr2 & CHIP_I2C_CR2_SADD_MASK;
        bool ten_bit = (s.cr2 & CHIP_I2C_CR2_ADD10) != 0;
        // A 7-bit address sits in SADD bits 7:1, so SADD 0xA0 selects target 0x50.
        uint8_t a7 = uint8_t((sadd >> 1) & 0x7F);
        s.target = (!ten_bit && g_attached[a7]) ? &g_targets[a7] : nullptr;
        if(!s.target || !s.target->start(s.target->context, s.read)) {
            // Forgetting a target that refused its address keeps the stop phase from calling its
            // stop callback. A target that refuses a data byte is kept, and does get that call.
            s.target = nullptr;
            nacked();
        } else if(s.remaining == 0) {
            // NBYTES of 0 moves no data, which lets a driver probe whether an address answers.
            end_of_chunk();
        } else {
            next_byte();
        }
        break;
    }
    case Phase::TxByte: {
        s.counters.bytes++;
        s.remaining--;
        s.flags |= CHIP_I2C_ISR_TXE;
        if(!s.target->write(s.target->context, s.txdr)) nacked();
        else if(s.remaining == 0) end_of_chunk();
        else next_byte();
        break;
    }
    case Phase::RxByte:
        s.counters.bytes++;
        s.remaining--;
        s.rxdr = s.target->read(s.target->context);
        s.flags |= CHIP_I2C_ISR_RXNE;
        // The next byte is not clocked until RXDR is read, so a slow reader loses nothing.
        s.phase = Phase::RxWait;
        break;
    case Phase::Stop:
        s.flags |= CHIP_I2C_ISR_STOPF;
        s.busy = false;
        s.phase = Phase::Idle;
        if(s.target && s.target->stop) s.target->stop(s.target->context);
        s.target = nullptr;
        break;
    default: break;
    }
}

bool timed(Phase p) { return p == Phase::Address || p == Phase::TxByte || p == Phase::RxByte || p == Phase::Stop; }

// A phase started on completion is timed from now and not from the previous phase's end, so a late
// call delays the rest of the transfer instead of catching up.
void advance() {
    while(timed(g_i2c.phase) && g_i2c.phase_end != kForever && kern_time_ns() >= g_i2c.phase_end) complete_phase();
}

void start_condition() {
    I2c& s = g_i2c;
    s.counters.transactions++;
    s.busy = true;
    s.read = (s.cr2 & CHIP_I2C_CR2_RD_WRN) != 0;
    s.remaining = (s.cr2 & CHIP_I2C_CR2_NBYTES_MASK) >> CHIP_I2C_CR2_NBYTES_SHIFT;
    s.flags &= ~(CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
    // One period for the start condition and nine for the address byte with its acknowledge.
    begin_phase(Phase::Address, 10);
}

void write_cr2(uint32_t value) {
    I2c& s = g_i2c;
    // START and STOP are requests and are not stored, so they read back as 0.
    s.cr2 = value & ~(CHIP_I2C_CR2_START | CHIP_I2C_CR2_STOP);
    if(!(s.cr1 & CHIP_I2C_CR1_PE)) return;
    if(value & CHIP_I2C_CR2_START) {
        // Accepted when idle, or as a repeated start while paused on TC. In other phases, the TCR
        // pause included, START is ignored.
        if(s.phase == Phase::Idle || (s.phase == Phase::Paused && (s.flags & CHIP_I2C_ISR_TC))) start_condition();
        return;
    }
    if(s.phase != Phase::Paused) return;
    if((value & CHIP_I2C_CR2_STOP) && (s.flags & CHIP_I2C_ISR_TC)) {
        s.flags &= ~CHIP_I2C_ISR_TC;
        begin_stop();
    } else if(s.flags & CHIP_I2C_ISR_TCR) {
        // Reload: the next chunk of NBYTES follows without a start condition.
        s.flags &= ~CHIP_I2C_ISR_TCR;
        // A 300-byte transfer can run as 255 bytes with RELOAD set, then a CR2 write with NBYTES
        // 45 and RELOAD clear.
        s.remaining = (s.cr2 & CHIP_I2C_CR2_NBYTES_MASK) >> CHIP_I2C_CR2_NBYTES_SHIFT;
        if(s.remaining == 0) end_of_chunk();
        else next_byte();
    }
}

// Drops the transfer without calling the target's stop callback; the configuration registers keep
// their values.
void disable() {
    I2c& s = g_i2c;
    // Clearing PE resets the state machine and the communication flags.
    s.flags = CHIP_I2C_ISR_TXE;
    s.phase = Phase::Idle;
    s.busy = false;
    s.target = nullptr;
}

} // namespace

uint32_t chip_i2c1_read(ChipI2cReg reg) {
    I2c& s = g_i2c;
    if(!clocked()) return 0;
    switch(reg) {
    case ChipI2cRegCr1: return s.cr1;
    case ChipI2cRegCr2: return s.cr2;
    case ChipI2cRegOar1: return s.oar1;
    case ChipI2cRegOar2: return s.oar2;
    case ChipI2cRegTimingr: return s.timingr;
    case ChipI2cRegIsr: {
        advance();
        if(timed(s.phase)) {
            // The firmware polls while a step is on the wire: let the step's time pass.
            uint64_t now = kern_time_ns();
            // Time must pass even on a stuck bus, or a driver polling against a timeout would
            // never reach it. With no SCL period to go by, each poll costs 1000 ns.
            if(s.phase_end == kForever) kern_busy_wait_ns(chip_i2c1_scl_period_ns() ? chip_i2c1_scl_period_ns() : 1000);
            else if(s.phase_end > now) kern_busy_wait_ns(s.phase_end - now);
            advance();
        }
        bool busy = s.busy || ((s.cr1 & CHIP_I2C_CR1_PE) && target_holds_bus());
        return s.flags | (busy ? CHIP_I2C_ISR_BUSY : 0);
    }
    case ChipI2cRegRxdr: {
        uint8_t byte = s.rxdr;
        // Only a read that answers RXNE moves the transfer on; at other times the last byte is
        // simply returned again.
        if(s.phase == Phase::RxWait) {
            s.flags &= ~CHIP_I2C_ISR_RXNE;
            if(s.remaining > 0) begin_phase(Phase::RxByte, 9);
            else end_of_chunk();
        }
        return byte;
    }
    default: return 0;
    }
}

void chip_i2c1_write(ChipI2cReg reg, uint32_t value) {
    I2c& s = g_i2c;
    if(!clocked()) return;
    // Finishes a phase whose time has passed, so that the write acts on the current state.
    advance();
    switch(reg) {
    case ChipI2cRegCr1:
        if((s.cr1 & CHIP_I2C_CR1_PE) && !(value & CHIP_I2C_CR1_PE)) disable();
        s.cr1 = value;
        break;
    case ChipI2cRegCr2: write_cr2(value); break;
    case ChipI2cRegOar1: s.oar1 = value; break;
    case ChipI2cRegOar2: s.oar2 = value; break;
    case ChipI2cRegTimingr:
        // Taken only while the peripheral is disabled.
        if(!(s.cr1 & CHIP_I2C_CR1_PE)) s.timingr = value;
        break;
    case ChipI2cRegIsr:
        if(value & CHIP_I2C_ISR_TXE) s.flags |= CHIP_I2C_ISR_TXE;
        break;
    case ChipI2cRegIcr:
        // TC, TCR, TXIS and RXNE are left out: they clear through CR2, TXDR and RXDR accesses.
        s.flags &= ~(value & (CHIP_I2C_ICR_NACKCF | CHIP_I2C_ICR_STOPCF | CHIP_I2C_ICR_BERRCF |
                              CHIP_I2C_ICR_ARLOCF | CHIP_I2C_ICR_OVRCF));
        break;
    case ChipI2cRegTxdr:
        s.txdr = uint8_t(value);
        s.flags &= ~CHIP_I2C_ISR_TXE;
        if(s.phase == Phase::TxWait) {
            s.flags &= ~CHIP_I2C_ISR_TXIS;
            begin_phase(Phase::TxByte, 9);
        }
        break;
    default: break;
    }
}

void chip_i2c1_set_kernel_clock(ChipI2cKernelClock source) { g_i2c.kernel = source; }
ChipI2cKernelClock chip_i2c1_get_kernel_clock(void) { return g_i2c.kernel; }

// Copies the structure, so the caller's may go away, but its context must stay valid. Change a
// target only while the bus is idle, because a running transfer points into this table.
void chip_i2c1_attach(uint8_t address7, const ChipI2cTarget* target) {
    address7 &= 0x7F;
    g_attached[address7] = target != nullptr;
    g_targets[address7] = target ? *target : ChipI2cTarget{};
}

ChipI2cCounters chip_i2c1_counters(void) { return g_i2c.counters; }

// With PRESC 1, SCLL 19, SCLH 15 and a 16 MHz clock: 2 x (20 + 16) = 72 clocks, or 4500 ns.
uint64_t chip_i2c1_scl_period_ns(void) {
    uint32_t hz = kernel_clock_hz();
    if(hz == 0) return 0;
    uint64_t presc = (g_i2c.timingr >> 28) & 0xF;
    uint64_t scll = g_i2c.timingr & 0xFF, sclh = (g_i2c.timingr >> 8) & 0xFF;
    return (presc + 1) * (scll + 1 + sclh + 1) * 1000000000ull / hz;
}

void chip_i2c1_reset(void) {
    ChipI2cCounters keep = {};
    g_i2c = I2c();
    g_i2c.counters = keep;
}
