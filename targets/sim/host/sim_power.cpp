/*
 * Builds the cell, the charger and the USB-C supply from the command-line texts and links them in
 * a chain: the charger gets the battery, the supply gets the charger. One parser serves both entry
 * points, so sim_power_check applies the same rules as sim_power_setup. The models are kept in
 * file-wide pointers that the report functions read when called, so those functions need a
 * completed setup.
 */
#include "targets/sim/host/sim_power.h"

#include <board/battery_model.h>
#include <board/charger_model.h>
#include <board/pd_source_model.h>

#include <cstdio>

namespace {

BatteryModel* g_battery = nullptr;
ChargerModel* g_charger = nullptr;
PdSourceModel* g_source = nullptr;

std::string battery_json() {
    // Updates the charger before its figures are read, as the "charger" member also does, so
    // neither relies on the other having been reported first.
    g_charger->update();
    char buf[512];
    // An absent cell reports 0 for charge and voltage without asking the model for either.
    std::snprintf(buf, sizeof(buf),
                  "{\"present\": %s, \"capacity_mah\": %.0f, \"charge_percent_start\": %.2f, \"charge_percent\": %.2f, "
                  "\"voltage_mv\": %.0f, \"current_ma\": %.0f, \"charged_mah\": %.3f, \"discharged_mah\": %.3f}",
                  g_battery->present() ? "true" : "false", g_battery->capacity_mah(), g_battery->start_percent(),
                  g_battery->present() ? g_battery->charge_percent() : 0.0,
                  g_battery->present() ? g_battery->terminal_mv(g_charger->battery_current_ma()) : 0.0,
                  g_charger->battery_current_ma(), g_battery->charged_mah(), g_battery->discharged_mah());
    return buf;
}

struct SimPowerConfig {
    BatteryModelConfig battery;
    ChargerModelConfig charger;
    PdSourceConfig source;
};

// Stops at the first bad option and puts its name in front of the model's message. An empty fault
// text is skipped, which leaves the config's default.
bool parse(const SimOptions& o, SimPowerConfig& c, std::string& error) {
    if(!battery_model_parse_option(o.battery, c.battery, error)) {
        error = "--battery: " + error;
        return false;
    }
    if(!o.charger_fault.empty() && !charger_model_parse_fault(o.charger_fault, c.charger.fault, error)) {
        error = "--charger-fault: " + error;
        return false;
    }
    if(!pd_source_parse_usb(o.usb, c.source, error)) {
        error = "--usb: " + error;
        return false;
    }
    if(!o.pd_fault.empty() && !pd_source_parse_faults(o.pd_fault, c.source, error)) {
        error = "--pd-fault: " + error;
        return false;
    }
    return true;
}

} // namespace

bool sim_power_check(const SimOptions& o, std::string& error) {
    SimPowerConfig c;
    return parse(o, c, error);
}

bool sim_power_setup(const SimOptions& o, SimReport& report, std::function<void(int mode)> on_power_switch,
                     std::string& error) {
    SimPowerConfig c;
    // Parsed before any model is created, so a usage error leaves nothing attached.
    if(!parse(o, c, error)) return false;
    BatteryModelConfig& battery = c.battery;
    ChargerModelConfig& charger = c.charger;
    PdSourceConfig& source = c.source;
    g_battery = new BatteryModel(battery);
    g_charger = new ChargerModel(charger, g_battery);
    g_charger->on_power_switch = std::move(on_power_switch);
    g_charger->attach();
    g_source = new PdSourceModel(source, g_charger);
    g_source->start();
    report.models.push_back({"charger", [] {
        g_charger->update();
        return g_charger->report_json();
    }});
    report.models.push_back({"battery", [] { return battery_json(); }});
    report.models.push_back({"pd", [] { return g_source->report_json(); }});
    return true;
}
