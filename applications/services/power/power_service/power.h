// The power service's record "power": its event hub and its requests.
#pragma once

#include <core/base.h>
#include <core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
    PowerEventShutdown = 11, // before a power-off or a reboot
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0, // full power cycle through the charger
    PowerRebootNormal = 1, // co-processor and microcontroller
    PowerRebootNormalU5 = 2, // microcontroller only
    PowerRebootNormal917 = 3, // co-processor only
    PowerRebootDfuU5 = 4, // microcontroller into its built-in boot loader
    PowerRebootDfu917 = 5, // co-processor into its boot loader
} PowerRebootMode;

// Raw charger registers of the last snapshot.
typedef struct {
    uint8_t charger_status[5];
    uint8_t charger_fault[2];
} PowerInfoDebug;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge; // percent
    int32_t current_battery; // mA, positive while charging
    uint32_t current_usb; // mA
    float voltage_battery; // mV
    float voltage_usb; // mV
    float temperature_charger; // degrees C
    float temperature_battery; // thermistor input, percent of the reference
    uint32_t charge_ilim_usb; // mA
    uint32_t charge_ilim_battery; // mA
    uint32_t charge_level_limit; // percent
    PowerInfoDebug debug;
} PowerInfo;

#define POWER_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id;
    bool is_fixed;
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line; // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id; // 1-based position of the accepted capability, 0 none
    uint32_t voltage_set; // mV
    uint32_t current_max; // mA
    uint32_t passive_mode_current; // mA
    PowerPdCapability cap[POWER_PD_CAP_MAX];
} PowerPdInfo;

// Service entry: never returns.
int32_t power_srv_app(void* p);

VelkPubSub* power_get_pubsub(Power* power);
// Waits for the service's answer.
bool power_is_battery_ready(Power* power);
void power_get_info(Power* power, PowerInfo* info);
// Publishes PowerEventShutdown, then resets as `mode` asks. Returns only for the co-processor modes.
void power_reboot(Power* power, PowerRebootMode mode);
// Publishes PowerEventShutdown, then switches the system off.
void power_off(Power* power);
// Queued without waiting.
void power_load_bat_cal(Power* power, const char* path);
void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current);

#ifdef __cplusplus
}
#endif
