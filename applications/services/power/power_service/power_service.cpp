// The power service thread "PowerSrv": its record, event hub and request loop. The charger,
// battery estimate and USB Power Delivery sink plug into the same loop.
#include <applications/services/power/power_service/power_i.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/kernel.h>
#include <core/record.h>
#include <hal/velk_hal_cortex.h>

#define TAG "Power"

void power_publish_event(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    velk_pubsub_publish(power->event_pubsub, &event);
}

static void power_reboot_process(Power* power, PowerRebootMode mode) {
    if(mode != PowerRebootNormal917) power_publish_event(power, PowerEventShutdown);
    switch(mode) {
    case PowerRebootHardware:
        // The charger's power switch cycles the whole system; nothing may run after it.
        velk_delay_ms(100);
        velk_crash("Should never happen");
        break;
    case PowerRebootNormal:
    case PowerRebootNormalU5:
    case PowerRebootDfuU5:
        velk_hal_cortex_system_reset();
        break;
    case PowerRebootNormal917:
    case PowerRebootDfu917:
        break;
    default:
        velk_crash("Invalid reboot mode");
    }
}

void power_process_message(Power* power, PowerMessage* message) {
    velk_check(message->type <= PowerMessageTypeMax);
    switch(message->type) {
    case PowerMessageTypeOff:
        power_publish_event(power, PowerEventShutdown);
        break;
    case PowerMessageTypeReboot:
        power_reboot_process(power, message->reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        velk_check(message->power_info);
        *message->power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        velk_check(message->param_bool);
        *message->param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        velk_check(message->param_bool);
        *message->param_bool = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        velk_check(message->param_bool);
        VELK_LOG_D(TAG, "Charger enable: %s", *message->param_bool ? "true" : "false");
        power->charger_enabled = *message->param_bool;
        break;
    case PowerMessageTypeSetChargeLimit:
        break;
    case PowerMessageTypeSetChargeCurrent:
        velk_check(message->param_int);
        power->charger_current_limit = (uint32_t)*message->param_int;
        break;
    case PowerMessageTypePdGetInfo:
        velk_check(message->pd_info);
        *message->pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        velk_check(message->param_int);
        break;
    case PowerMessageTypeLoadBatCal:
        // Until a calibration file is loaded the built-in calibration stays.
        velk_free(message->param_str_owned);
        break;
    case PowerMessageTypeUsbPdUpdate:
        VELK_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", message->pd_mode.voltage / 1000.0,
                   message->pd_mode.current / 1000.0);
        power->pd_info.voltage_set = message->pd_mode.voltage;
        power->pd_info.current_max = message->pd_mode.current;
        power->input_current_limit = message->pd_mode.current;
        break;
    }
    if(message->lock) api_lock_unlock(message->lock);
}

static void power_message_callback(VelkEventLoopObject* object, void* context) {
    Power* power = (Power*)context;
    PowerMessage message;
    velk_check(velk_message_queue_get(power->message_queue, &message, 0) == VelkStatusOk);
    power_process_message(power, &message);
}

Power* power_alloc(void) {
    Power* power = (Power*)velk_malloc(sizeof(Power));
    power->event_loop = velk_event_loop_alloc();
    power->gpio_semaphore = velk_semaphore_alloc(1, 0);
    power->message_queue = velk_message_queue_alloc(POWER_QUEUE_SIZE, sizeof(PowerMessage));
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->state.battery_ready = false;
    power->info.is_charging = false;
    power->info.charge = 0;
    power->charge_last = -1.0f;
    power->settings.charge_limit = 100;
    velk_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, VelkEventLoopEventIn,
                                            power_message_callback, power);
    // Served first once the loop runs (after the record exists, so storage can be reached).
    PowerMessage load = {};
    load.type = PowerMessageTypeLoadBatCal;
    load.param_str_owned = velk_strdup(POWER_BAT_CAL_FACTORY_PATH);
    velk_check(velk_message_queue_put(power->message_queue, &load, 0) == VelkStatusOk);
    power->event_pubsub = velk_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    // The battery check runs before the record exists; with no charger reading the status is zero.
    uint8_t status[5] = {};
    if(status[2] & 0x01) {
        power->state.battery_ready = true;
        power_publish_event(power, PowerEventBatteryPresent);
        VELK_LOG_I(TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        power_publish_event(power, PowerEventBatteryNotPresent);
        VELK_LOG_I(TAG, "Battery is not present");
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;

    velk_record_create(RECORD_POWER, power);
    VELK_LOG_I(TAG, "Running event loop");
    velk_event_loop_run(power->event_loop);
}

extern "C" int32_t power_srv_app(void* p) {
    (void)p;
    power_run(power_alloc());
    return 0;
}
