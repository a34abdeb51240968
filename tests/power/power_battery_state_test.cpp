// The battery state machine on its own: every threshold and its neighbour from each state, the
// charging override, and a charge walking down and up again through the gaps between the
// thresholds. The events it publishes are recorded in place of the hub.
#include <applications/services/power/power_service/power_i.h>

#include "tools/host_core/host_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<PowerEventType> g_events;

} // namespace

void power_publish_event(Power* power, PowerEventType type) {
    (void)power;
    g_events.push_back(type);
}

namespace {

constexpr PowerBatteryState N = PowerBatteryStateNormal, L = PowerBatteryStateLow, C = PowerBatteryStateCritical;

const PowerEventType kStart[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                 PowerEventBatteryCriticalStart};
const PowerEventType kStop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};

} // namespace

TEST(PowerBatteryState, EachThresholdAndItsNeighbourFromEachState) {
    struct Case {
        PowerBatteryState from;
        uint8_t charge;
        bool charging;
        PowerBatteryState to;
    } cases[] = {
        // Normal: Low from 11 down to 2, Critical at 1 and 0.
        {N, 100, false, N}, {N, 12, false, N}, {N, 11, false, L}, {N, 2, false, L}, {N, 1, false, C}, {N, 0, false, C},
        // Low: back to Normal only from 19, Critical at 1.
        {L, 11, false, L}, {L, 2, false, L}, {L, 1, false, C}, {L, 0, false, C}, {L, 18, false, L}, {L, 19, false, N},
        {L, 100, false, N},
        // Critical: Low from 9 to 18, Normal from 19.
        {C, 0, false, C}, {C, 1, false, C}, {C, 8, false, C}, {C, 9, false, L}, {C, 18, false, L}, {C, 19, false, N},
        {C, 100, false, N},
        // Charging: Normal whatever the charge.
        {N, 0, true, N}, {N, 11, true, N}, {L, 5, true, N}, {L, 1, true, N}, {C, 0, true, N}, {C, 9, true, N},
    };
    for(const Case& c : cases) {
        std::string label = std::string(power_battery_state_to_string(c.from)) + " " + std::to_string(c.charge) +
                            (c.charging ? " charging" : "");
        Power power = {};
        power.battery_state = c.from;
        g_events.clear();
        host_core_log_take();
        power_process_battery_state(&power, c.charge, c.charging);
        EXPECT_EQ(power.battery_state, c.to) << label;
        std::string log = host_core_log_take();
        if(c.to == c.from) {
            EXPECT_TRUE(g_events.empty()) << label;
            EXPECT_EQ(log, "") << label;
        } else {
            EXPECT_EQ(g_events, (std::vector<PowerEventType>{kStop[c.from], kStart[c.to]})) << label;
            std::string expected = std::string("[D][Power] Battery state transition: ") +
                                   power_battery_state_to_string(c.from) + " -> " + power_battery_state_to_string(c.to);
            EXPECT_EQ(log, expected + "\n") << label;
        }
    }
}

TEST(PowerBatteryState, ChargeWalkingDownAndUpChangesStateOnlyAtTheThresholds) {
    Power power = {};
    g_events.clear();
    std::vector<std::pair<int, PowerBatteryState>> changes;
    auto walk = [&](int from, int to) {
        for(int c = from; from > to ? c >= to : c <= to; c += from > to ? -1 : 1) {
            PowerBatteryState before = power.battery_state;
            power_process_battery_state(&power, uint8_t(c), false);
            if(power.battery_state != before) changes.push_back({c, power.battery_state});
        }
    };
    walk(30, 0);
    walk(0, 30);
    walk(30, 5); // down again: Low at 11, then no further change above 1
    walk(5, 30);
    std::vector<std::pair<int, PowerBatteryState>> expected = {{11, L}, {1, C}, {9, L}, {19, N}, {11, L}, {19, N}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(g_events.size(), 2 * changes.size());
}

TEST(PowerBatteryState, StateTexts) {
    EXPECT_STREQ(power_battery_state_to_string(N), "Normal");
    EXPECT_STREQ(power_battery_state_to_string(L), "Low");
    EXPECT_STREQ(power_battery_state_to_string(C), "Critical");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryState(3)), "Unknown");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryState(255)), "Unknown");
}
