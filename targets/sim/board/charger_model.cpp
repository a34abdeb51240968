/*
 * Simulates the charger chip as an I2C target on the kernel's virtual clock. Bus bytes, set_vbus()
 * and timed kernel events all act on one register array. Charging has no tick of its own: update()
 * integrates from last_ns_ to the present using the limits that held meanwhile, so code that
 * changes the supply or a register calls update() first. step() picks the charge phase and
 * currents, and refresh_status() copies them into the registers that the firmware reads. attach()
 * must run before the firmware can reach the model.
 */
#include "board/charger_model.h"

#include "chip/chip_gpio_sim.h"
#include "chip/chip_i2c_sim.h"
#include "kernel/kernel_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint8_t kRegVreg = 0x01, kRegIchg = 0x03, kRegIindpm = 0x06, kRegTermination = 0x09;
constexpr uint8_t kRegControl0 = 0x0F, kRegControl1 = 0x10, kRegControl2 = 0x11;
constexpr uint8_t kRegStatus0 = 0x1B, kRegFlag0 = 0x22, kRegMask0 = 0x28, kRegAdcControl = 0x2E;
constexpr uint8_t kRegIbus = 0x31, kRegPartInfo = 0x48;
constexpr uint64_t kIntPulseNs = 256000;
constexpr uint64_t kStormPeriodNs = 2000000;
constexpr double kEfficiency = 0.9;
constexpr size_t kReportedWrites = 1000;
constexpr double kPrechargeBelowMv = 3000, kPrechargeMa = 120, kRechargeBelowMv = 100;

// Watchdog periods of the WATCHDOG field, ms (0: off).
constexpr uint32_t kWatchdogMs[8] = {0, 500, 1000, 2000, 20000, 40000, 80000, 160000};

// A 16-bit register pair, high byte first; negative values in two's complement.
void put16(uint8_t* regs, uint8_t address, int32_t value) {
    // The clamp spans the signed and unsigned 16-bit ranges together, so both currents and
    // voltages fit. For example, -200 becomes 0xFF38, stored as 0xFF then 0x38.
    uint16_t v = uint16_t(std::clamp(value, -32768, 65535) & 0xFFFF);
    regs[address] = uint8_t(v >> 8);
    regs[address + 1] = uint8_t(v & 0xFF);
}

// The callbacks receive the model as an untyped context and cast it back, so the model must stay
// at the same address while attached.
ChipI2cTarget target_of(ChargerModel* model) {
    ChipI2cTarget t;
    t.start = [](void* c, bool read) { return static_cast<ChargerModel*>(c)->i2c_start(read); };
    t.write = [](void* c, uint8_t b) { return static_cast<ChargerModel*>(c)->i2c_write(b); };
    t.read = [](void* c) { return static_cast<ChargerModel*>(c)->i2c_read(); };
    t.stop = [](void* c) { static_cast<ChargerModel*>(c)->i2c_stop(); };
    t.holds_bus = [](void* c) { return static_cast<ChargerModel*>(c)->i2c_holds_bus(); };
    t.context = model;
    return t;
}

} // namespace

ChargerModel::ChargerModel(const ChargerModelConfig& config, BatteryModel* battery)
    : config_(config), battery_(battery) {
    reset_registers();
    // Integration starts here. Starting from zero would make the first update() charge the battery
    // for time before the model existed.
    last_ns_ = kern_time_ns();
}

ChargerModel::~ChargerModel() {
    chip_i2c1_attach(kAddress, nullptr);
}

void ChargerModel::attach() {
    ChipI2cTarget t = target_of(this);
    chip_i2c1_attach(kAddress, &t);
    chip_gpio_set_external_level(ChipGpioPortC, 6, ChipGpioLevelHigh);
    schedule_watchdog();
    // The fault is looked at once, at attach time, and the storm then keeps itself going.
    if(config_.fault == ChargerFault::IntStorm) schedule_storm();
}

// Resets regs_ alone: the register pointer, charge phase, battery and counters carry on.
void ChargerModel::reset_registers() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    // Limits are held in units of 10 mV or 10 mA, which step() multiplies back: 420 gives 4200 mV.
    put16(regs_, kRegVreg, 420); // 4.2 V
    put16(regs_, kRegIchg, 100); // 1 A
    put16(regs_, kRegIindpm, 300); // 3 A
    regs_[kRegTermination] = 0x05; // ITERM 200 mA
    regs_[kRegControl0] = 0xA2; // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    regs_[kRegControl1] = 0x85; // VBUS_BACKUP 2, watchdog 40 s
    regs_[kRegControl2] = 0x40; // AUTO_INDET_EN
    regs_[0x14] = 0x16; // EN_EXTILIM, EN_IINDPM, IBAT_REG 2
    regs_[0x17] = 0x7A;
    regs_[0x18] = 0x54;
    regs_[kRegAdcControl] = 0x30;
    regs_[kRegPartInfo] = 0x19; // PN 3, DEV_REV 1
}

// Replaces the pending expiry with a new one, so at most one is outstanding. An event id of 0
// stands for none.
void ChargerModel::schedule_watchdog() {
    if(watchdog_event_) kern_event_cancel(watchdog_event_);
    watchdog_event_ = 0;
    // The low three bits select the period: the reset value 0x85 gives index 5, which is 40000 ms.
    uint32_t ms = kWatchdogMs[regs_[kRegControl1] & 7];
    if(!ms) return;
    watchdog_event_ = kern_event_schedule(
        kern_time_ns() + uint64_t(ms) * 1000000,
        [](void* c) {
            auto* m = static_cast<ChargerModel*>(c);
            // This event has already fired, so its id is dropped before schedule_watchdog() could
            // try to cancel it.
            m->watchdog_event_ = 0;
            // Charge up to the moment of expiry still counts under the old limits, so this comes
            // before they are replaced.
            m->update();
            // Expired: the charge limits fall back to their defaults.
            m->watchdog_expiries_++;
            put16(m->regs_, kRegVreg, 420);
            put16(m->regs_, kRegIchg, 100);
            m->regs_[kRegStatus0] |= 1u << 5;
            m->set_flag(5);
            // The watchdog rearms itself, so a host that stays silent gets one expiry per period.
            m->schedule_watchdog();
        },
        this);
}

void ChargerModel::schedule_storm() {
    kern_event_schedule(
        kern_time_ns() + kStormPeriodNs,
        [](void* c) {
            auto* m = static_cast<ChargerModel*>(c);
            // Sets the flag and pulses directly instead of through set_flag(), so the mask
            // register does not stop the storm.
            m->regs_[kRegFlag0] |= 1;
            m->pulse_int();
            m->schedule_storm();
        },
        this);
}

// Flags are numbered across consecutive registers, with mask registers laid out alike: bit 5 is in
// the first, bit 8 would be bit 0 of the second. A masked flag is still recorded; the mask holds
// back just the pulse.
void ChargerModel::set_flag(int bit) {
    regs_[kRegFlag0 + bit / 8] |= uint8_t(1u << (bit % 8));
    if(!(regs_[kRegMask0 + bit / 8] & (1u << (bit % 8)))) pulse_int();
}

void ChargerModel::pulse_int() {
    int_pulses_++;
    chip_gpio_set_external_level(ChipGpioPortC, 6, ChipGpioLevelLow);
    // The release touches only the pin, so the event needs no model as its context.
    kern_event_schedule(
        kern_time_ns() + kIntPulseNs,
        [](void*) { chip_gpio_set_external_level(ChipGpioPortC, 6, ChipGpioLevelHigh); }, nullptr);
}

void ChargerModel::set_vbus(uint32_t mv, uint32_t source_limit_ma) {
    // Time up to now must be integrated with the old supply before the new one takes effect.
    update();
    bool before = vbus_mv_ > 3600;
    vbus_mv_ = mv;
    source_limit_ma_ = source_limit_ma;
    // Only crossing the 3600 mV threshold counts as a change of presence: 5000 to 9000 mV raises
    // no flag, 5000 to 0 does.
    if((mv > 3600) != before) {
        refresh_status();
        set_flag(0);
    }
}

// Chooses phase and currents from the present state, then moves that charge for the given time.
// Phase values are 0 not charging, 2 pre-charge, 3 constant current, 4 constant voltage and 7
// terminated. Zero seconds recomputes them without touching the cell's charge.
void ChargerModel::step(double seconds) {
    bool vbus = vbus_mv_ > 3600;
    bool battery = battery_->present();
    // Bit 2 overrides the enable bit: charging needs bit 5 set and bit 2 clear.
    bool en_chg = (regs_[kRegControl0] & (1u << 5)) && !(regs_[kRegControl0] & (1u << 2));
    double ichg = (reg16(kRegIchg) & 0x1FF) * 10.0;
    double vreg = (reg16(kRegVreg) & 0x7FF) * 10.0;
    double iin = std::min<double>((reg16(kRegIindpm) & 0x1FF) * 10.0, source_limit_ma_);
    double iterm = (regs_[kRegTermination] & 0x1F) * 40.0;
    bool en_term = (regs_[kRegControl0] & (1u << 1)) != 0;
    double load = config_.system_load_ma;
    int phase = 0;
    double ibat = 0;
    if(!battery) {
        phase = 0;
    } else if(!vbus) {
        ibat = -load;
    } else if(!en_chg) {
        // Disabling the charge forgets the termination, so enabling it again starts a new cycle
        // even above the recharge threshold.
        terminated_ = false;
    } else {
        if(terminated_ && battery_->ocv_mv() < vreg - kRechargeBelowMv) terminated_ = false;
        double vbat = battery_->ocv_mv();
        // Power balance in mV times mA: converted input power less the system's share, divided by
        // the cell voltage. With 5000 mV, 500 mA, a 3800 mV system at 200 mA and a 3700 mV cell:
        // (2250000 - 760000) / 3700, about 403 mA. The 2500 mV floor avoids dividing by zero for a
        // flat cell.
        double available = (vbus_mv_ * iin * kEfficiency - config_.system_mv * load) / std::max(vbat, 2500.0);
        // When the system load uses up the input power the result is negative; it becomes 0 here,
        // so the cell is not discharged while VBUS is present.
        double icc = std::clamp(std::min(ichg, available), 0.0, ichg);
        if(terminated_) {
            phase = 7;
        } else if(vbat < kPrechargeBelowMv) {
            phase = 2;
            ibat = std::min(icc, kPrechargeMa);
        } else if(battery_->terminal_mv(icc) < vreg) {
            phase = 3;
            ibat = icc;
        } else {
            phase = 4;
            // The current that lifts the cell exactly to the limit through its resistance: 4200 mV
            // against 4185 mV over 0.1 ohm gives 150 mA. That is below the default 200 mA
            // threshold, so the charge terminates.
            ibat = std::clamp((vreg - battery_->ocv_mv()) / battery_->resistance_ohm(), 0.0, icc);
            if(en_term && ibat < iterm) {
                terminated_ = true;
                phase = 7;
                ibat = 0;
            }
        }
    }
    if(phase != phase_) {
        phase_ = phase;
        regs_[kRegFlag0 + 1] |= 0x80; // charge status flag (masked by set_cfg)
    }
    ibat_ma_ = ibat;
    // Inverse of the power balance: cell power before conversion loss plus system power, over the
    // input voltage. VBUS presence guarantees a non-zero divisor.
    ibus_ma_ = vbus ? (std::max(ibat, 0.0) * battery_->terminal_mv(ibat) / kEfficiency + config_.system_mv * load) /
                          vbus_mv_
                    : 0;
    if(battery && seconds > 0) battery_->step(seconds, ibat);
}

void ChargerModel::update() {
    uint64_t now = kern_time_ns();
    while(last_ns_ < now) {
        // Slices of at most one second let phase and current follow the cell as it fills: 2.5 s
        // runs as 1, 1 and 0.5 s.
        uint64_t dt = std::min<uint64_t>(now - last_ns_, 1000000000ull);
        step(double(dt) / 1e9);
        last_ns_ += dt;
    }
    // The last slice chose its phase before moving the charge, so a zero-length step brings phase
    // and currents in line with the cell as it is now.
    if(last_ns_ == now) step(0);
    refresh_status();
}

void ChargerModel::refresh_status() {
    bool vbus = vbus_mv_ > 3600;
    bool battery = battery_->present();
    // The watchdog bit is carried over because nothing here could derive it again; the other bits
    // are rebuilt.
    uint8_t s0 = regs_[kRegStatus0] & (1u << 5);
    if(vbus) s0 |= 0x0B; // VBUS present, AC1 present, power good
    regs_[kRegStatus0] = s0;
    // The phase sits in bits 5 to 7: constant current with VBUS present gives 0x17 | 0x60 = 0x77.
    regs_[kRegStatus0 + 1] = uint8_t((vbus ? 1 : 0) | (vbus ? 11u << 1 : 0) | (phase_ << 5));
    regs_[kRegStatus0 + 2] = battery ? 1 : 0;
    bool adc = (regs_[kRegAdcControl] & 0x80) != 0;
    regs_[kRegStatus0 + 3] = adc ? 0x20 : 0;
    regs_[kRegStatus0 + 4] = 0;
    if(!adc) {
        std::fill(regs_ + kRegIbus, regs_ + 0x43, 0);
        return;
    }
    double vbat = battery ? battery_->terminal_mv(ibat_ma_) : 0;
    put16(regs_, 0x31, int32_t(std::lround(ibus_ma_)));
    put16(regs_, 0x33, int32_t(std::lround(ibat_ma_)));
    put16(regs_, 0x35, int32_t(vbus_mv_));
    put16(regs_, 0x37, int32_t(vbus_mv_));
    put16(regs_, 0x39, 0);
    put16(regs_, 0x3B, int32_t(std::lround(vbat)));
    put16(regs_, 0x3D, int32_t(vbus || battery ? config_.system_mv : 0));
    put16(regs_, 0x3F, 512); // thermistor at 50 % of the reference
    put16(regs_, 0x41, phase_ == 3 ? 70 : 60); // 35 or 30 degrees C
}

bool ChargerModel::i2c_start(bool read) {
    if(config_.fault == ChargerFault::Nack) {
        nacks_++;
        return false;
    }
    // After a write start the next byte is the register pointer. A read start leaves the pointer
    // where the previous transfer put it.
    first_byte_ = !read;
    if(read) {
        // Values are refreshed once per read transfer and not per byte, so the high and low bytes
        // of a pair belong together.
        update();
        reads_++;
    }
    return true;
}

bool ChargerModel::i2c_write(uint8_t byte) {
    if(first_byte_) {
        pointer_ = byte;
        first_byte_ = false;
        return pointer_ < kRegisters;
    }
    if(pointer_ >= kRegisters) return false;
    // The time before this write must be charged under the old register value.
    update();
    uint8_t address = pointer_++;
    writes_.push_back({kern_time_ns(), address, byte});
    regs_[address] = byte;
    on_register_written(address);
    return true;
}

uint8_t ChargerModel::i2c_read() {
    // Past the end of the map a read gives 0xFF and the pointer stays put.
    if(pointer_ >= kRegisters) return 0xFF;
    uint8_t address = pointer_++;
    uint8_t value = regs_[address];
    // Flags clear when read.
    if(address >= kRegFlag0 && address < kRegFlag0 + 4) regs_[address] = 0;
    return value;
}

void ChargerModel::i2c_stop() {}

void ChargerModel::on_register_written(uint8_t address) {
    if(address == kRegTermination && (regs_[address] & 0x40)) {
        // The defaults have bit 6 clear, so the reset request also erases itself.
        reset_registers();
        schedule_watchdog();
        return;
    }
    // Any write to this register restarts the countdown, with or without bit 3. Writing 0x8D
    // stores 0x85 and starts a fresh 40 s.
    if(address == kRegControl1) {
        // WD_RST restarts the watchdog and clears itself; a new period applies at once.
        regs_[address] &= ~0x08u;
        schedule_watchdog();
    }
    if(address == kRegControl2) {
        int mode = (regs_[address] >> 1) & 3;
        // Acts on a change of mode only: repeating the latched mode does not schedule a second
        // event.
        if(mode != 0 && mode != power_switch_) {
            power_switch_ = mode;
            // Nanoseconds: 10 us or 10 s. Even the short delay goes through an event, so the
            // handler runs outside the I2C write that asked for it.
            uint64_t delay = (regs_[address] & 1) ? 10000 : 10000000000ull;
            kern_event_schedule(
                kern_time_ns() + delay,
                [](void* c) {
                    auto* m = static_cast<ChargerModel*>(c);
                    if(m->on_power_switch) m->on_power_switch(m->power_switch_);
                },
                this);
        }
    }
}

std::string ChargerModel::report_json() const {
    // Indexed by the enum value, so the order must match ChargerFault. The next table likewise
    // follows the modes 0 to 3.
    const char* faults[] = {"none", "nack", "stuck", "int-storm"};
    const char* switches[] = {"none", "shutdown", "off", "power-cycle"};
    std::string j = "{\"fault\": \"" + std::string(faults[int(config_.fault)]) + "\", \"vbus_mv\": " +
                    std::to_string(vbus_mv_) + ", \"charge_phase\": " + std::to_string(phase_) +
                    ", \"input_current_limit_ma\": " + std::to_string((reg16(kRegIindpm) & 0x1FF) * 10) +
                    ", \"charge_current_limit_ma\": " + std::to_string((reg16(kRegIchg) & 0x1FF) * 10) +
                    ", \"charge_voltage_limit_mv\": " + std::to_string((reg16(kRegVreg) & 0x7FF) * 10) +
                    ", \"charge_enabled\": " + ((regs_[kRegControl0] & 0x20) ? "true" : "false") +
                    ", \"reads\": " + std::to_string(reads_) + ", \"nacks\": " + std::to_string(nacks_) +
                    ", \"interrupt_pulses\": " + std::to_string(int_pulses_) +
                    ", \"watchdog_expiries\": " + std::to_string(watchdog_expiries_) + ", \"power_switch\": \"" +
                    switches[power_switch_] + "\", \"registers_written\": [";
    char buf[64];
    // An interrupt storm writes thousands of times: the report keeps the first writes and the count.
    size_t shown = std::min<size_t>(writes_.size(), kReportedWrites);
    for(size_t i = 0; i < shown; i++) {
        std::snprintf(buf, sizeof(buf), "%s{\"t\": %.6f, \"reg\": \"0x%02X\", \"value\": \"0x%02X\"}", i ? ", " : "",
                      double(writes_[i].time_ns) / 1e9, writes_[i].reg, writes_[i].value);
        j += buf;
    }
    return j + "], \"register_writes\": " + std::to_string(writes_.size()) + "}";
}

// On unknown text, out keeps its old value and error holds the message.
bool charger_model_parse_fault(const std::string& text, ChargerFault& out, std::string& error) {
    if(text == "nack") out = ChargerFault::Nack;
    else if(text == "stuck") out = ChargerFault::Stuck;
    else if(text == "int-storm") out = ChargerFault::IntStorm;
    else {
        error = "expected nack, stuck or int-storm, not '" + text + "'";
        return false;
    }
    return true;
}
