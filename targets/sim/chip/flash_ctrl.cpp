// The simulated flash controller.
#include <chip/chip_memory_sim.h>
#include <chip/flash_ctrl_sim.h>

#include <kernel/kernel_sim.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// An NSSR write clears these flags. While one is set, finish() withholds EOP and
// chip_flash_write_u64() refuses data.
constexpr uint32_t kErrorMask = CHIP_FLASH_NSSR_OPERR | CHIP_FLASH_NSSR_PROGERR | CHIP_FLASH_NSSR_WRPERR |
                                CHIP_FLASH_NSSR_PGAERR | CHIP_FLASH_NSSR_SIZERR | CHIP_FLASH_NSSR_PGSERR |
                                CHIP_FLASH_NSSR_OPTWERR;
// Longest virtual time one status read lets pass. stall() also steps by it under busy_stuck, where
// busy_until may already lie in the past and the unsigned difference would wrap.
constexpr uint64_t kPollQuantumNs = 50000;

enum class Op { None, Erase, Program, Option };

// All controller state. chip_flash_attach() replaces the whole object; chip_flash_reset() restores
// only the registers, so timing, faults, stats and program_ops survive it.
struct Flash {
    uint8_t* storage = nullptr;
    size_t size = 0;
    // BSY and WDW are not kept here: a status read derives them from op and pending.
    uint32_t sr = 0; // EOP and error flags
    uint32_t cr = CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK;
    int key_stage = 0, optkey_stage = 0;
    // Set by a wrong key; only a reset or a new attach clears them.
    bool key_stuck = false, optkey_stuck = false;
    // optr is the register, option_bytes the programmed value. OPTSTRT copies the first to the
    // second when the operation ends; OBL_LAUNCH and reset copy back.
    uint32_t optr = 0, option_bytes = 0;
    ChipFlashTiming timing = chip_flash_default_timing();
    ChipFlashFaults faults{};
    ChipFlashStats stats{};
    // Counts attempts, including those refused because the target was not erased. The fault
    // positions are compared with it.
    uint64_t program_ops = 0;
    // Data waiting for the rest of its quad-word or burst.
    uint32_t pending_address = 0;
    std::vector<uint8_t> pending;
    // The operation in progress.
    Op op = Op::None;
    uint64_t busy_until = 0;
    uint32_t op_address = 0;
    // A copy of the pending bytes, which reach the storage only when the operation ends.
    std::vector<uint8_t> op_data;
    bool op_fail = false, op_flip = false;
};

Flash g;

bool in_flash(uint32_t address, size_t size) {
    // The sum is 64-bit so that an address near the top of the 32-bit range cannot wrap into the
    // valid range. With size 0, no access of nonzero length passes.
    return address >= CHIP_FLASH_BASE && uint64_t(address) + size <= uint64_t(CHIP_FLASH_BASE) + g.size;
}

bool in_otp(uint32_t address, size_t size) {
    return address >= CHIP_OTP_BASE && uint64_t(address) + size <= uint64_t(CHIP_OTP_BASE) + CHIP_OTP_SIZE;
}

uint8_t* target_memory(uint32_t address, size_t size) {
    if(in_flash(address, size)) return g.storage + (address - CHIP_FLASH_BASE);
    if(in_otp(address, size)) return (uint8_t*)chip_memory_map(address, size);
    return nullptr;
}

// Applies the effect of the operation. No event is scheduled for this: update() calls it on a
// register access or data write, and memory keeps its old contents until then.
void finish() {
    switch(g.op) {
    case Op::Erase:
        std::memset(g.storage + (g.op_address - CHIP_FLASH_BASE), 0xFF, CHIP_FLASH_PAGE_SIZE);
        break;
    case Op::Program:
        if(g.op_fail) {
            g.sr |= CHIP_FLASH_NSSR_PROGERR;
        } else {
            uint8_t* dst = target_memory(g.op_address, g.op_data.size());
            std::memcpy(dst, g.op_data.data(), g.op_data.size());
            // No error flag accompanies the flipped bit, so only reading the data back reveals it.
            if(g.op_flip) dst[0] ^= 0x01;
        }
        break;
    case Op::Option:
        g.option_bytes = g.optr;
        break;
    case Op::None:
        break;
    }
    // EOP needs EOPIE and no error flag, so a PROGERR raised just above suppresses it.
    if(g.op != Op::None && (g.cr & CHIP_FLASH_NSCR_EOPIE) && !(g.sr & kErrorMask)) g.sr |= CHIP_FLASH_NSSR_EOP;
    g.op = Op::None;
}

// Ends the operation in progress when its time has come.
void update() {
    if(g.op != Op::None && !g.faults.busy_stuck && kern_time_ns() >= g.busy_until) finish();
}

bool busy() {
    update();
    return g.op != Op::None;
}

// What the bus does with an access while BSY is set: it stalls until the operation ends.
void stall() {
    while(busy()) {
        uint64_t now = kern_time_ns();
        // The subtraction cannot go below zero, because busy() has just found busy_until still
        // ahead.
        kern_busy_wait_ns(g.faults.busy_stuck ? kPollQuantumNs : g.busy_until - now);
    }
}

void start(Op op, uint64_t duration, uint32_t address) {
    g.op = op;
    g.busy_until = kern_time_ns() + duration;
    g.op_address = address;
    // The full duration is counted up front, even if a reset later cuts the operation short.
    g.stats.busy_ns += duration;
}

void start_erase() {
    // Bank erase (MER1/MER2) is not modelled: nothing in this system uses it.
    if(!(g.cr & CHIP_FLASH_NSCR_PER) || (g.cr & CHIP_FLASH_NSCR_PG)) {
        g.sr |= CHIP_FLASH_NSSR_PGSERR;
        return;
    }
    uint32_t pages_per_bank = uint32_t(g.size / 2 / CHIP_FLASH_PAGE_SIZE);
    uint32_t pnb = (g.cr & CHIP_FLASH_NSCR_PNB_MASK) >> CHIP_FLASH_NSCR_PNB_SHIFT;
    if(pnb >= pages_per_bank) {
        g.sr |= CHIP_FLASH_NSSR_PGSERR;
        return;
    }
    // PNB counts within one bank and BKER picks the second. With 128 pages per bank, PNB 3 with
    // BKER set is page 131.
    uint32_t page = pnb + ((g.cr & CHIP_FLASH_NSCR_BKER) ? pages_per_bank : 0);
    g.stats.pages_erased++;
    g.stats.page_erase_ns += g.timing.page_erase_ns;
    start(Op::Erase, g.timing.page_erase_ns, CHIP_FLASH_BASE + page * CHIP_FLASH_PAGE_SIZE);
}

void write_cr(uint32_t value) {
    if(g.cr & CHIP_FLASH_NSCR_LOCK) return; // NSCR takes no write while locked
    // LOCK and OPTLOCK are only ever set by a write; the keys clear them.
    uint32_t keep = g.cr & (CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK);
    // The start bits act once and never read back. OPTLOCK, if set, is carried over, so writing 0
    // cannot clear it.
    uint32_t next = (value & ~(CHIP_FLASH_NSCR_STRT | CHIP_FLASH_NSCR_OPTSTRT | CHIP_FLASH_NSCR_OBL_LAUNCH)) | keep;
    if(!(value & CHIP_FLASH_NSCR_PG) && !g.pending.empty()) {
        // PG cleared with a quad-word half written: the data is lost.
        g.pending.clear();
        g.sr |= CHIP_FLASH_NSSR_PGSERR;
    }
    // Stored before STRT is handled, because start_erase() takes PER, PNB and BKER from g.cr. One
    // write can thus select a page and start its erase.
    g.cr = next;
    if(value & CHIP_FLASH_NSCR_STRT) start_erase();
    // Tests the lock as it was before this write, so setting OPTLOCK together with OPTSTRT still
    // starts the programming.
    if((value & CHIP_FLASH_NSCR_OPTSTRT) && !(keep & CHIP_FLASH_NSCR_OPTLOCK)) {
        start(Op::Option, g.timing.option_ns, 0);
    }
    if(value & CHIP_FLASH_NSCR_OBL_LAUNCH) {
        g.optr = g.option_bytes;
        g.stats.option_reloads++;
    }
    if(g.key_stuck) g.cr |= CHIP_FLASH_NSCR_LOCK;
}

// Unlocks on KEY1 followed by KEY2. Any other value, KEY1 twice, or a key written while already
// unlocked locks NSCR until reset; later keys are then ignored and not counted.
void write_key(uint32_t value) {
    if(g.key_stuck) return;
    bool locked = g.cr & CHIP_FLASH_NSCR_LOCK;
    if(locked && g.key_stage == 0 && value == CHIP_FLASH_KEY1) {
        g.key_stage = 1;
    } else if(locked && g.key_stage == 1 && value == CHIP_FLASH_KEY2) {
        g.key_stage = 0;
        g.cr &= ~CHIP_FLASH_NSCR_LOCK;
    } else {
        g.key_stuck = true;
        g.cr |= CHIP_FLASH_NSCR_LOCK;
        g.stats.key_faults++;
    }
}

void write_optkey(uint32_t value) {
    // While NSCR is locked, option keys are dropped without counting as a fault.
    if(g.optkey_stuck || (g.cr & CHIP_FLASH_NSCR_LOCK)) return;
    bool locked = g.cr & CHIP_FLASH_NSCR_OPTLOCK;
    if(locked && g.optkey_stage == 0 && value == CHIP_FLASH_OPTKEY1) {
        g.optkey_stage = 1;
    } else if(locked && g.optkey_stage == 1 && value == CHIP_FLASH_OPTKEY2) {
        g.optkey_stage = 0;
        g.cr &= ~CHIP_FLASH_NSCR_OPTLOCK;
    } else {
        g.optkey_stuck = true;
        g.cr |= CHIP_FLASH_NSCR_OPTLOCK;
        g.stats.key_faults++;
    }
}

// Runs once pending holds a full unit, whose addresses chip_flash_write_u64() has already checked.
void start_program() {
    size_t n = g.pending.size();
    uint8_t* dst = target_memory(g.pending_address, n);
    bool erased = std::all_of(dst, dst + n, [](uint8_t b) { return b == 0xFF; });
    g.program_ops++;
    uint64_t duration = n == CHIP_FLASH_BURST ? g.timing.burst_ns : g.timing.quad_word_ns;
    g.op_data = g.pending;
    // program_ops was incremented first and so is at least 1, which is why a fault position of 0
    // never matches.
    g.op_fail = g.program_ops == g.faults.program_error_at;
    g.op_flip = g.program_ops == g.faults.bit_flip_at;
    g.pending.clear();
    // Every target byte must read 0xFF. Otherwise PROGERR appears at once, and no operation or
    // busy time follows.
    if(!erased) {
        g.sr |= CHIP_FLASH_NSSR_PROGERR;
        return;
    }
    g.stats.quad_words_programmed += n / CHIP_FLASH_QUAD_WORD;
    if(n == CHIP_FLASH_BURST) g.stats.bursts_programmed++;
    g.stats.quad_word_program_ns += duration;
    start(Op::Program, duration, g.pending_address);
}

} // namespace

extern "C" {

ChipFlashTiming chip_flash_default_timing(void) {
    ChipFlashTiming t;
    t.page_erase_ns = 1500000;
    t.quad_word_ns = 118000;
    t.burst_ns = 338000;
    t.option_ns = 10000000;
    return t;
}

uint32_t chip_flash_read(ChipFlashReg reg) {
    switch(reg) {
    case ChipFlashRegNssr: {
        if(busy()) {
            uint64_t now = kern_time_ns();
            uint64_t left = g.faults.busy_stuck ? kPollQuantumNs : g.busy_until - now;
            // Waits no longer than the operation needs. Back-to-back reads during a 118 us
            // quad-word return after 50, 100 and 118 us, the third with BSY clear.
            kern_busy_wait_ns(std::min(left, kPollQuantumNs));
        }
        uint32_t v = g.sr;
        if(busy()) v |= CHIP_FLASH_NSSR_BSY;
        if(!g.pending.empty()) v |= CHIP_FLASH_NSSR_WDW;
        return v;
    }
    case ChipFlashRegNscr:
        update();
        return g.cr;
    case ChipFlashRegOptr:
        return g.optr;
    default:
        return 0;
    }
}

void chip_flash_write(ChipFlashReg reg, uint32_t value) {
    switch(reg) {
    case ChipFlashRegNskeyr:
        write_key(value);
        break;
    case ChipFlashRegOptkeyr:
        write_optkey(value);
        break;
    case ChipFlashRegNssr:
        // Must come before the clear: an operation whose time is up sets its flags now, and they
        // would otherwise appear after the caller had cleared them.
        update();
        g.sr &= ~(value & (kErrorMask | CHIP_FLASH_NSSR_EOP));
        g.pending.clear();
        break;
    case ChipFlashRegNscr:
        // Waiting first keeps write_cr() from replacing an operation that is still running.
        stall();
        write_cr(value);
        break;
    case ChipFlashRegOptr:
        stall();
        if(!(g.cr & (CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK))) g.optr = value;
        break;
    }
}

void chip_flash_write_u64(uint32_t address, uint64_t value) {
    stall();
    if(!(g.cr & CHIP_FLASH_NSCR_PG) || (g.cr & (CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_LOCK))) {
        g.sr |= CHIP_FLASH_NSSR_PGSERR;
        g.pending.clear();
        return;
    }
    if(g.sr & kErrorMask) {
        // The controller takes no new data while an error flag is set.
        g.sr |= CHIP_FLASH_NSSR_PGSERR;
        g.pending.clear();
        return;
    }
    size_t unit = (g.cr & CHIP_FLASH_NSCR_BWR) ? CHIP_FLASH_BURST : CHIP_FLASH_QUAD_WORD;
    bool otp = in_otp(address, 8);
    // OTP takes quad-words only; a burst there is an alignment error.
    if((!in_flash(address, 8) && !otp) || (otp && unit == CHIP_FLASH_BURST)) {
        g.sr |= CHIP_FLASH_NSSR_PGAERR;
        g.pending.clear();
        return;
    }
    if(g.pending.empty()) {
        // The first write fixes the start and must be aligned to the whole unit. Each later one
        // must continue exactly where the last ended, so a quad-word at offset 0x20 takes 0x20,
        // then 0x28.
        if(address % unit) {
            g.sr |= CHIP_FLASH_NSSR_PGAERR;
            return;
        }
        g.pending_address = address;
    } else if(address != g.pending_address + g.pending.size()) {
        g.sr |= CHIP_FLASH_NSSR_PGAERR;
        g.pending.clear();
        return;
    }
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    g.pending.insert(g.pending.end(), bytes, bytes + 8);
    if(g.pending.size() == unit) start_program();
}

// Points straight into the attached storage, so later erases and programming show through it. OTP
// addresses give null.
const volatile uint8_t* chip_flash_map(uint32_t address, size_t size) {
    if(!g.storage || !in_flash(address, size)) return nullptr;
    return g.storage + (address - CHIP_FLASH_BASE);
}

void chip_flash_icache_invalidate(void) { g.stats.icache_invalidations++; }

void chip_flash_attach(uint8_t* storage, size_t size) {
    // Timing and option bytes also return to their defaults, so set them after attaching.
    g = Flash{};
    g.storage = storage;
    g.size = storage ? size : 0;
}

size_t chip_flash_size(void) { return g.size; }
void chip_flash_set_timing(const ChipFlashTiming* timing) { g.timing = *timing; }
void chip_flash_set_faults(const ChipFlashFaults* faults) { g.faults = *faults; }
ChipFlashStats chip_flash_stats(void) { return g.stats; }

void chip_flash_set_option_bytes(uint32_t optr) {
    g.option_bytes = optr;
    g.optr = optr;
}

uint32_t chip_flash_option_bytes(void) { return g.option_bytes; }

// An operation in progress is dropped without finish(): its page or data stays unwritten, and an
// OPTR value not yet programmed is lost.
void chip_flash_reset(void) {
    g.sr = 0;
    g.cr = CHIP_FLASH_NSCR_LOCK | CHIP_FLASH_NSCR_OPTLOCK;
    g.key_stage = g.optkey_stage = 0;
    g.key_stuck = g.optkey_stuck = false;
    g.optr = g.option_bytes;
    g.pending.clear();
    g.op = Op::None;
}

} // extern "C"
