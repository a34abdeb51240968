// A single lithium cell: capacity, open-circuit voltage over the state of charge (the shape of a
// typical 4.2 V cell, 0-100 % in 21 points) and an internal resistance. Its charge follows the
// current the charger drives into it or the load draws from it, integrated over virtual time by
// the caller (the charger model).
#pragma once

#include <cstdint>
#include <string>

struct BatteryModelConfig {
    bool present = true;
    double charge_percent = 70; // at start
    double capacity_mah = 2000;
    double resistance_mohm = 100;
};

class BatteryModel {
public:
    explicit BatteryModel(const BatteryModelConfig& config);

    bool present() const { return config_.present; }
    // The cell put in or taken out (its charge stays what it was).
    void set_present(bool present) { config_.present = present; }
    double capacity_mah() const { return config_.capacity_mah; }
    double resistance_ohm() const { return config_.resistance_mohm / 1000.0; }
    double charge_percent() const { return charge_mah_ * 100.0 / config_.capacity_mah; }
    double start_percent() const { return config_.charge_percent; }
    // Open-circuit voltage at the present charge, mV.
    double ocv_mv() const;
    // Terminal voltage with `current_ma` flowing in (positive) or out (negative).
    double terminal_mv(double current_ma) const { return ocv_mv() + current_ma * resistance_ohm(); }
    // Moves `current_ma` for `seconds`; the charge stays within 0 ... capacity.
    void step(double seconds, double current_ma);
    // Charge moved in and out since the start, mAh.
    double charged_mah() const { return charged_mah_; }
    double discharged_mah() const { return discharged_mah_; }

    // The open-circuit voltage at a given percentage (the curve alone), mV.
    static double ocv_at(double percent);

private:
    BatteryModelConfig config_;
    double charge_mah_;
    double charged_mah_ = 0, discharged_mah_ = 0;
};

// "absent", "PERCENT" or "PERCENT,capacity=MAH" (the --battery option). False with a message.
bool battery_model_parse_option(const std::string& text, BatteryModelConfig& out, std::string& error);
