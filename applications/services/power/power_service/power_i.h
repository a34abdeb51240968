// The power service's record and request messages (service side and client functions).
#pragma once

#include <core/api_lock.h>
#include <applications/services/power/power_service/power.h>
#include <core/event_loop.h>
#include <core/message_queue.h>
#include <core/semaphore.h>

#define POWER_QUEUE_SIZE 4
#define POWER_LOOP_TICK_MS 1000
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

struct Power {
    VelkEventLoop* event_loop;
    VelkMessageQueue* message_queue;
    VelkSemaphore* gpio_semaphore;
    void* usb_pd;
    VelkPubSub* event_pubsub;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit; // mA
    uint32_t charger_current_limit; // mA
    bool charger_enabled;
    uint8_t battery_state;
    float charge_last; // percent; negative: no estimate yet
    PowerSettings settings;
};

Power* power_alloc(void);
void power_run(Power* power);
// Serves one request on the power thread.
void power_process_message(Power* power, PowerMessage* message);
// Publishes one event on the hub.
void power_publish_event(Power* power, PowerEventType type);
// Client side: puts the message, waiting without limit (a failing put is fatal).
void power_send_message(Power* power, const PowerMessage* message);
