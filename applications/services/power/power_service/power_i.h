// The power service's record and request messages (service side and client functions).
#pragma once

#include <core/api_lock.h>
#include <applications/services/power/power_service/power.h>
#include <applications/services/power/power_service/power_bat_cal.h>
#include <applications/services/power/usb_pd/power_usb_pd.h>
#include <core/event_loop.h>
#include <core/message_queue.h>
#include <core/semaphore.h>
#include <core/thread.h>

#define POWER_QUEUE_SIZE 4
#define POWER_LOOP_TICK_MS 1000
#define POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA 500
#define POWER_CHARGE_CURRENT_LIMIT_DEFAULT_MA 1500
#define POWER_BAT_CAL_FACTORY_PATH "/bkp/recovery/resources/power/factory.bat_cal"

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeLimit = 6,
    PowerMessageTypeSetChargeCurrent = 7,
    PowerMessageTypePdGetInfo = 8,
    PowerMessageTypePdRequest = 9,
    PowerMessageTypeLoadBatCal = 10,
    PowerMessageTypeUsbPdUpdate = 11,
    PowerMessageTypeMax = PowerMessageTypeUsbPdUpdate,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    VelkApiLock lock; // may be NULL
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage; // mV
            uint32_t current; // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
        char* param_str_owned; // freed by the service
    };
} PowerMessage;

typedef struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
} PowerState;

typedef struct {
    int charge_limit; // percent; 100: no limit
} PowerSettings;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

// A PD update posted from the power thread itself, served on the loop's next pass.
typedef struct {
    bool pending;
    uint32_t voltage; // mV
    uint32_t current; // mA
} PowerPdUpdatePending;

struct Power {
    VelkEventLoop* event_loop;
    VelkMessageQueue* message_queue;
    VelkSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    VelkPubSub* event_pubsub;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit; // mA
    uint32_t charger_current_limit; // mA
    bool charger_enabled;
    PowerBatteryState battery_state;
    PowerBatCalibration* bat_cal;
    float charge_last; // percent; negative: no estimate yet
    PowerSettings settings;
    VelkThreadId thread_id; // the power thread, once it runs
    bool charger_read_failed; // the last periodic read failed (logged once per failure streak)
    PowerPdUpdatePending pd_update;
};

Power* power_alloc(void);
void power_run(Power* power);
// Serves one request on the power thread.
void power_process_message(Power* power, PowerMessage* message);
// Publishes one event on the hub.
void power_publish_event(Power* power, PowerEventType type);
// Client side: puts the message, waiting without limit (a failing put is fatal).
void power_send_message(Power* power, const PowerMessage* message);

const char* power_battery_state_to_string(PowerBatteryState state);
// The battery state machine for charge `charge` (percent).
void power_process_battery_state(Power* power, uint8_t charge, bool is_charging);

// Charger (power_charger.cpp); each call holds the I2C bus for its whole exchange.
void power_charger_start(Power* power);
void power_update_info(void* context);
void power_charger_interrupt(Power* power);
void power_set_charger_enable(Power* power, bool enable);
void power_limit_battery_charge(Power* power);
void power_charger_set_input_current_limit(Power* power, uint32_t current_ma);
void power_charger_set_charge_current_limit(Power* power, uint32_t current_ma);
void power_charger_power_switch(Power* power, uint8_t mode);
// A PD contract (or the CC-line current) to apply.
void power_usb_pd_update_process(Power* power, uint32_t voltage, uint32_t current);
