// The battery charger on I2C1 at 0x6B: the register map of the BQ25798 as far as the firmware
// touches it, with the battery model behind it.
//
// - Registers: defaults after power-on and after REG_RST (register 09 bit 6); the register pointer
//   set by the first byte of a write and advanced by every data byte; 16-bit values high byte
//   first. Every data byte written is logged with its time (the report lists the first 1000).
// - Charging: with VBUS present, charging enabled (register 0F EN_CHG) and a battery, the cell is
//   charged at the charge current limit (register 03), bounded by what the input current limit
//   (register 06) and the source can give after the system load, pre-charge below 3.0 V, constant
//   voltage at the charge voltage limit (register 01) with a tapering current, termination below
//   the termination current (register 09 ITERM) when EN_TERM is set, recharge 100 mV below the
//   limit. Without VBUS the system load discharges the cell. The charge phase in register 1C and
//   the ADC registers 31-42 (zero while register 2E ADC_EN is clear) follow.
// - Watchdog: register 10 WATCHDOG (default 40 s) returns the charge limits to their defaults when
//   it is not reset (WD_RST) in time.
// - Interrupts: a change of VBUS presence sets its flag (register 22 bit 0, flags clear on read) and,
//   unless masked (register 28 bit 0), pulls the INT line (PC6) low for 256 us.
// - Power switch (register 11 SDRV_CTRL): shutdown, ship mode (off) or a full system power cycle,
//   at once with SDRV_DLY set, else after 10 s; the board's handler decides what that ends.
// Faults: `nack` (the chip never acknowledges), `stuck` (it holds SCL low: every transfer times out),
// `int-storm` (the INT line pulses every 2 ms with the VBUS flag set).
#pragma once

#include "board/battery_model.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class ChargerFault { None, Nack, Stuck, IntStorm };

struct ChargerModelConfig {
    ChargerFault fault = ChargerFault::None;
    double system_load_ma = 200; // drawn by the board (from VBUS when present, else from the cell)
    double system_mv = 3800;
};

struct ChargerRegWrite {
    uint64_t time_ns;
    uint8_t reg;
    uint8_t value;
};

class ChargerModel {
public:
    static constexpr uint8_t kAddress = 0x6B;
    static constexpr int kRegisters = 0x49;

    ChargerModel(const ChargerModelConfig& config, BatteryModel* battery);
    ~ChargerModel();

    // Attaches the chip to I2C1 and its INT line to PC6 (idle high: open drain with pull-up).
    void attach();
    // The supply on VBUS: voltage (0: none) and the current the source allows.
    void set_vbus(uint32_t mv, uint32_t source_limit_ma);
    uint32_t vbus_mv() const { return vbus_mv_; }
    // Changes the fault while running (tests: a charger that stops or starts answering).
    void set_fault(ChargerFault fault) { config_.fault = fault; }

    // Called when the power switch acts: 1 shutdown, 2 off (ship mode), 3 power cycle.
    std::function<void(int mode)> on_power_switch;

    // Runs the charge model up to now.
    void update();
    uint8_t reg(uint8_t address) const { return regs_[address]; }
    uint16_t reg16(uint8_t address) const { return uint16_t(regs_[address] << 8 | regs_[address + 1]); }
    int charge_phase() const { return phase_; }
    double battery_current_ma() const { return ibat_ma_; }
    double input_current_ma() const { return ibus_ma_; }
    const std::vector<ChargerRegWrite>& writes() const { return writes_; }
    uint64_t interrupt_pulses() const { return int_pulses_; }
    std::string report_json() const;

    // I2C target side (called by the chip).
    bool i2c_start(bool read);
    bool i2c_write(uint8_t byte);
    uint8_t i2c_read();
    void i2c_stop();
    bool i2c_holds_bus() const { return config_.fault == ChargerFault::Stuck; }

private:
    void reset_registers();
    void on_register_written(uint8_t address);
    void refresh_status();
    void step(double seconds);
    void set_flag(int bit);
    void pulse_int();
    void schedule_watchdog();
    void schedule_storm();

    ChargerModelConfig config_;
    BatteryModel* battery_;
    uint8_t regs_[kRegisters] = {};
    uint8_t pointer_ = 0;
    bool first_byte_ = false;
    uint32_t vbus_mv_ = 0, source_limit_ma_ = 0;
    bool vbus_seen_ = false;
    int phase_ = 0;
    bool terminated_ = false;
    double ibat_ma_ = 0, ibus_ma_ = 0;
    uint64_t last_ns_ = 0;
    uint64_t watchdog_event_ = 0;
    uint64_t watchdog_generation_ = 0;
    uint64_t watchdog_expiries_ = 0;
    uint64_t int_pulses_ = 0;
    uint64_t reads_ = 0, nacks_ = 0;
    int power_switch_ = 0;
    std::vector<ChargerRegWrite> writes_;
};

// `--charger-fault` values: "nack", "stuck", "int-storm". False with a message.
bool charger_model_parse_fault(const std::string& text, ChargerFault& out, std::string& error);
