// The battery state machine: Normal, Low and Critical from the shown charge, with a gap between
// the thresholds down and up so that a charge hovering at one of them does not toggle the state.
#include <applications/services/power/power_service/power_i.h>

#include <core/log.h>

// Picks the next state from the current one, the charge and the charging flag, then publishes a
// Stop event for the old state and a Start event for the new one. An unchanged state publishes
// nothing, so repeated calls are harmless. The state value indexes the name and event tables, so
// their order must follow the enum.
#define TAG "Power"

static const char* const power_battery_state_names[] = {"Normal", "Low", "Critical"};

// Start and Stop events per state.
static const PowerEventType power_battery_state_start[] = {
    PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
static const PowerEventType power_battery_state_stop[] = {
    PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};

static_assert(sizeof(power_battery_state_names) / sizeof(power_battery_state_names[0]) == 3, "one name per state");

const char* power_battery_state_to_string(PowerBatteryState state) {
    return (uint8_t)state < 3 ? power_battery_state_names[state] : "Unknown";
}

static void power_battery_state_transition(Power* power, PowerBatteryState next) {
    if(next == power->battery_state) return;
    VELK_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_to_string(power->battery_state),
               power_battery_state_to_string(next));
    // Published before the assignment, while the field still selects the old state's event.
    power_publish_event(power, power_battery_state_stop[power->battery_state]);
    power->battery_state = next;
    power_publish_event(power, power_battery_state_start[next]);
}

static PowerBatteryState power_battery_next_state(PowerBatteryState state, uint8_t charge, bool is_charging) {
    // Charging overrides the level: even at 1 percent the state becomes Normal.
    if(is_charging) return PowerBatteryStateNormal;
    // Falling from Normal, 11 gives Low, which holds from 12 to 18 and ends at 19. Critical,
    // entered at 1, holds up to 8 and becomes Low at 9.
    switch(state) {
    case PowerBatteryStateNormal:
        if(charge <= 1) return PowerBatteryStateCritical;
        if(charge <= 11) return PowerBatteryStateLow;
        break;
    case PowerBatteryStateLow:
        if(charge >= 19) return PowerBatteryStateNormal;
        if(charge <= 1) return PowerBatteryStateCritical;
        break;
    case PowerBatteryStateCritical:
        if(charge >= 19) return PowerBatteryStateNormal;
        if(charge >= 9) return PowerBatteryStateLow;
        break;
    }
    return state;
}

void power_process_battery_state(Power* power, uint8_t charge, bool is_charging) {
    power_battery_state_transition(power, power_battery_next_state(power->battery_state, charge, is_charging));
}
