// Power scenarios on the simulated board: the charger model with its cell on I2C1, a card image
// behind the SD/MMC host, the storage and power services started as the service table starts
// them, and a body on a "Test" thread once the "power" record exists. Events of the power hub
// are recorded with the virtual time and the shown charge.
#pragma once

#include <applications/services/power/power_service/power_i.h>
#include <board/charger_model.h>
#include <board/pd_source_model.h>
#include "tests/storage/storage_sim.h"

#include <functional>
#include <string>
#include <vector>

struct PowerSimSetup {
    BatteryModelConfig battery;
    ChargerModelConfig charger;
    uint32_t vbus_mv = 5000;
    uint32_t source_ma = 3000;
    bool debug_log = false;
    // With a PD source model on UCPD1 (which then decides VBUS) instead of a fixed supply.
    bool pd_source = false;
    PdSourceConfig pd;
};

struct PowerSimEvent {
    double t;
    PowerEventType type;
    uint8_t charge;
};

struct PowerSim {
    BatteryModel* battery = nullptr;
    ChargerModel* charger = nullptr;
    PdSourceModel* source = nullptr;
    Power* power = nullptr;
    std::vector<PowerSimEvent> events;
};

inline PowerSim g_power_sim;

inline void power_sim_record_event(const void* message, void* context) {
    (void)context;
    const PowerEvent* e = (const PowerEvent*)message;
    g_power_sim.events.push_back({double(kern_time_ns()) / 1e9, e->type, g_power_sim.power->info.charge});
}

// Child side: the recorded events as "event T TYPE CHARGE" lines of the output.
inline void power_sim_print_events() {
    for(const PowerSimEvent& e : g_power_sim.events) sim_harness_print("event %.3f %d %d\n", e.t, int(e.type), int(e.charge));
}

// Parent side: the events printed by power_sim_print_events.
inline std::vector<PowerSimEvent> power_sim_parse_events(const std::string& output) {
    std::vector<PowerSimEvent> v;
    size_t at = 0;
    while((at = output.find("event ", at)) != std::string::npos) {
        double t;
        int type, charge;
        if(std::sscanf(output.c_str() + at, "event %lf %d %d", &t, &type, &charge) == 3)
            v.push_back({t, PowerEventType(type), uint8_t(charge)});
        at += 6;
    }
    return v;
}

// Writes of the charger's registers as "RR=VV" strings, in order.
inline std::vector<std::string> power_sim_writes(size_t from = 0) {
    std::vector<std::string> v;
    const auto& w = g_power_sim.charger->writes();
    for(size_t i = from; i < w.size(); i++) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "%02X=%02X", w[i].reg, w[i].value);
        v.push_back(buf);
    }
    return v;
}

inline SimRunResult power_sim_run(const std::string& image, const PowerSimSetup& setup, std::function<void(Power*)> body,
                                  double wall_limit_s = 120) {
    return sim_run(
        [=] {
            storage_sim_attach_card(image);
            g_power_sim.battery = new BatteryModel(setup.battery);
            g_power_sim.charger = new ChargerModel(setup.charger, g_power_sim.battery);
            g_power_sim.charger->attach();
            if(setup.pd_source) {
                g_power_sim.source = new PdSourceModel(setup.pd, g_power_sim.charger);
                g_power_sim.source->start();
            } else {
                g_power_sim.charger->set_vbus(setup.vbus_mv, setup.source_ma);
            }
            static std::function<void(Power*)> s_body;
            static bool s_debug;
            s_body = body;
            s_debug = setup.debug_log;
            hal_sim_boot([] {
                sim_harness_capture_log();
                if(s_debug) velk_log_set_level(VelkLogLevelDebug);
                storage_sim_start_services();
                VelkThread* test = velk_thread_alloc_ex(
                    "Test", 8192,
                    [](void*) -> int32_t {
                        Power* power = (Power*)velk_record_open(RECORD_POWER);
                        g_power_sim.power = power;
                        velk_pubsub_subscribe(power_get_pubsub(power), power_sim_record_event, nullptr);
                        s_body(power);
                        kern_exit(0);
                        return 0;
                    },
                    nullptr);
                velk_thread_set_priority(test, VelkThreadPriorityLow);
                velk_thread_start(test);
                velk_thread_scrub();
            });
        },
        wall_limit_s);
}
