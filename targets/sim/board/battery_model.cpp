/*
 * Keeps one stored charge in mAh and derives the rest from it: the percentage is charge over
 * capacity, and the voltage is read off a fixed curve at that percentage. After construction
 * step() alone changes the charge, and it also keeps the two running totals. The option parser
 * fills the config from which a model is built.
 */
#include "board/battery_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Open-circuit voltage at 0, 5, ... 100 percent, mV.
constexpr double kOcv[21] = {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
                             3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173};

// The whole text must be one finite number: strtod has to stop at the terminator, so "70x" fails,
// and "inf" and "nan" are turned down.
bool parse_number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && std::isfinite(out);
}

} // namespace

BatteryModel::BatteryModel(const BatteryModelConfig& config)
    : config_(config), charge_mah_(config.capacity_mah * config.charge_percent / 100.0) {}

double BatteryModel::ocv_at(double percent) {
    double p = std::clamp(percent, 0.0, 100.0) / 5.0;
    // Stopping at 19 keeps i + 1 inside the table: 100 percent gives p = 20, i = 19 and the last
    // point, 4173. For 72 percent p is 14.4, so the result is 3924 + 0.4 * 50 = 3944.
    int i = std::min(int(p), 19);
    return kOcv[i] + (kOcv[i + 1] - kOcv[i]) * (p - i);
}

double BatteryModel::ocv_mv() const { return ocv_at(charge_percent()); }

void BatteryModel::step(double seconds, double current_ma) {
    double delta = current_ma * seconds / 3600.0;
    double before = charge_mah_;
    charge_mah_ = std::clamp(charge_mah_ + delta, 0.0, config_.capacity_mah);
    // The totals count what the clamp let through: 20 mAh driven into a 2000 mAh cell holding 1990
    // adds 10.
    double moved = charge_mah_ - before;
    if(moved > 0) charged_mah_ += moved;
    else discharged_mah_ -= moved;
}

bool battery_model_parse_option(const std::string& text, BatteryModelConfig& out, std::string& error) {
    if(text == "absent") {
        out.present = false;
        return true;
    }
    std::string charge = text, rest;
    if(size_t comma = text.find(','); comma != std::string::npos) {
        charge = text.substr(0, comma);
        rest = text.substr(comma + 1);
    }
    if(!charge.empty() && charge.back() == '%') charge.pop_back();
    double percent;
    if(!parse_number(charge, percent) || percent < 0 || percent > 100) {
        error = "expected absent or a charge from 0 to 100 percent, not '" + text + "'";
        return false;
    }
    out.present = true;
    out.charge_percent = percent;
    if(!rest.empty()) {
        double mah;
        if(rest.rfind("capacity=", 0) != 0 || !parse_number(rest.substr(9), mah) || mah < 10 || mah > 100000) {
            error = "expected capacity=MAH (10 to 100000) after the charge, not '" + rest + "'";
            return false;
        }
        out.capacity_mah = mah;
    }
    return true;
}
