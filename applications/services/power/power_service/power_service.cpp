// The power service thread "PowerSrv": its record, event hub and request loop, the charger
// supervision every second, the battery state and the reboot and power-off paths.
#include <applications/services/power/power_service/power_i.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/kernel.h>
#include <core/record.h>
#include <hal/velk_hal.h>
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_power.h>
#include <lib/drivers/bq25798/bq25798.h>

// Requests, USB PD messages, charger interrupts and the periodic update all reach one event loop,
// so their handlers run one after another and share the record without a lock. power_alloc builds
// the queues and the defaults and queues the calibration load; power_run then connects the
// interrupt, starts the charger and publishes the record before it enters the loop. A client's
// message carries pointers for the results and, if the client waits, a lock that is released once
// the request is served.
#define TAG "Power"

void power_publish_event(Power* power, PowerEventType type) {
    // The event lives on the stack, so a subscriber that needs it after its callback must copy it.
    PowerEvent event = {type};
    velk_pubsub_publish(power->event_pubsub, &event);
}

static void power_reboot_process(Power* power, PowerRebootMode mode) {
    velk_check((uint8_t)mode <= PowerRebootDfu917);
    // PowerRebootNormal917 resets only the 917 and this processor runs on, so no shutdown is
    // announced.
    if(mode != PowerRebootNormal917) power_publish_event(power, PowerEventShutdown);
    if(mode == PowerRebootHardware) {
        // The charger cycles the whole system's power; nothing may run after it.
        power_charger_power_switch(power, Bq25798PowerReset);
        velk_delay_ms(100);
        velk_crash("Should never happen");
    }
    // PowerRebootNormal matches this test and the system reset below. The 917 has to come first,
    // since nothing after the system reset would run.
    if(mode == PowerRebootNormal || mode == PowerRebootNormal917) velk_hal_power_reset_917(false);
    if(mode == PowerRebootDfu917) velk_hal_power_reset_917(true);
    if(mode == PowerRebootNormal || mode == PowerRebootNormalU5) velk_hal_cortex_system_reset();
    if(mode == PowerRebootDfuU5) {
        velk_hal_deinit_early();
        velk_hal_cortex_jump(VelkHalCortexJumpDFU);
    }
}

// Read on the power thread without a lock, so it has to be set before the loop starts serving load
// requests.
static PowerBatCalLoader power_bat_cal_loader = NULL;

void power_set_bat_cal_loader(PowerBatCalLoader loader) { power_bat_cal_loader = loader; }

static void power_load_bat_cal_process(Power* power, char* path) {
    // The old calibration is released only once a new one is in hand, so a failed load leaves the
    // charge estimate with a valid curve. The path belongs to this function and is freed either
    // way.
    PowerBatCalibration* cal = power_bat_cal_loader ? power_bat_cal_loader(path) : NULL;
    if(cal) {
        power_bat_cal_free(power->bat_cal);
        power->bat_cal = cal;
    }
    velk_free(path);
}

static void power_pd_log_capabilities(const PowerUsbPdCapability* caps) {
    VELK_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", (unsigned)caps->cap_number,
               caps->passive_mode_current / 1000.0);
    for(size_t i = 0; i < caps->cap_number; i++) {
        const PowerUsbPdCap* c = &caps->cap[i];
        if(c->is_fixed)
            VELK_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", (unsigned)c->pdo_id, c->voltage_max / 1000.0,
                       c->current_max / 1000.0);
        else
            VELK_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", (unsigned)c->pdo_id, c->voltage_min / 1000.0,
                       c->voltage_max / 1000.0, c->current_max / 1000.0);
    }
}

// A 5000 mV report with at least two capabilities leads to a request for 9000 mV once PD is
// started. The 9000 mV report that follows no longer matches the test, so the request is not
// repeated.
void power_usb_pd_update_process(Power* power, uint32_t voltage, uint32_t current) {
    VELK_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", voltage / 1000.0, current / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    power_pd_log_capabilities(&caps);
    PowerPdInfo* info = &power->pd_info;
    info->voltage_set = voltage;
    info->current_max = current;
    info->cc_line = caps.cc_line;
    info->cap_id = caps.cap_id_current;
    info->passive_mode_current = caps.passive_mode_current;
    info->cap_number = (uint8_t)caps.cap_number;
    // All slots are copied, not just the first `cap_number`, so a shorter list leaves nothing of
    // an earlier one behind. Readers must go by `cap_number`.
    for(size_t i = 0; i < POWER_PD_CAP_MAX; i++) {
        const PowerUsbPdCap* c = &caps.cap[i];
        PowerPdCapability cap = {c->voltage_min, c->voltage_max, c->current_max, c->pdo_id, c->is_fixed};
        info->cap[i] = cap;
    }
    // After the first 5 V contract the sink asks for 9 V; its report comes back here.
    if(voltage == 5000 && caps.cap_number > 1 && power->state.pd_initialized)
        power_usb_pd_request_power(power->usb_pd, 9000, 0);
    // Applied even when 9 V has just been requested, because the reported contract stays in force
    // until the next report.
    power_charger_set_input_current_limit(power, current);
}

void power_process_message(Power* power, PowerMessage* message) {
    velk_check(message->type <= PowerMessageTypeMax);
    switch(message->type) {
    case PowerMessageTypeOff:
        // Announced before the switch, while subscribers can still act on it.
        power_publish_event(power, PowerEventShutdown);
        power_charger_power_switch(power, Bq25798PowerOff);
        break;
    case PowerMessageTypeReboot: power_reboot_process(power, message->reboot_mode); break;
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
        power_set_charger_enable(power, *message->param_bool);
        break;
    case PowerMessageTypeSetChargeLimit: break;
    case PowerMessageTypeSetChargeCurrent:
        velk_check(message->param_int);
        power_charger_set_charge_current_limit(power, (uint32_t)*message->param_int);
        break;
    case PowerMessageTypePdGetInfo:
        velk_check(message->pd_info);
        *message->pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        velk_check(message->param_int);
        // Without a battery or before PD has started the request is dropped silently; a waiting
        // client is still released below.
        if(power->state.battery_ready && power->state.pd_initialized)
            power_usb_pd_request_power(power->usb_pd, (uint32_t)*message->param_int, 0);
        break;
    case PowerMessageTypeLoadBatCal: power_load_bat_cal_process(power, message->param_str_owned); break;
    case PowerMessageTypeUsbPdUpdate:
        power_usb_pd_update_process(power, message->pd_mode.voltage, message->pd_mode.current);
        break;
    }
    // Released last, after the results are written through the caller's pointers. A waiting caller
    // can therefore keep them on its own stack, but must not leave before this.
    if(message->lock) api_lock_unlock(message->lock);
}

static void power_message_callback(VelkEventLoopObject* object, void* context) {
    (void)object;
    Power* power = (Power*)context;
    PowerMessage message;
    // The loop calls this when a message is waiting and nothing else here takes from the queue, so
    // a get without waiting must succeed.
    velk_check(velk_message_queue_get(power->message_queue, &message, 0) == VelkStatusOk);
    power_process_message(power, &message);
}

// Interrupt context: only wakes the loop. Edges while one is pending collapse into one.
static void power_charger_irq(void* context) {
    velk_semaphore_release(((Power*)context)->gpio_semaphore);
}

static void power_interrupt_callback(VelkEventLoopObject* object, void* context) {
    (void)object;
    // The token is still in the semaphore at this point; power_charger_interrupt takes it.
    power_charger_interrupt((Power*)context);
}

Power* power_alloc(void) {
    Power* power = (Power*)velk_malloc(sizeof(Power));
    power->event_loop = velk_event_loop_alloc();
    power->gpio_semaphore = velk_semaphore_alloc(1, 0);
    power->message_queue = velk_message_queue_alloc(POWER_QUEUE_SIZE, sizeof(PowerMessage));
    power->input_current_limit = POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA;
    power->charger_current_limit = POWER_CHARGE_CURRENT_LIMIT_DEFAULT_MA;
    power->charger_enabled = true;
    power->state.battery_ready = false;
    power->info.is_charging = false;
    power->info.charge = 0;
    // Must be negative rather than 0: from 0, a discharging battery estimated at 60 percent would
    // count as a rise and the shown charge would stay at 0.
    power->charge_last = -1.0f;
    power->settings.charge_limit = 100;
    power->battery_state = PowerBatteryStateNormal;
    power->bat_cal = power_get_crude_calibration();
    velk_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, VelkEventLoopEventIn,
                                            power_message_callback, power);
    // The PD part hands out its own queue here, so its messages are also handled on the power
    // thread.
    VelkMessageQueue* pd_queue = NULL;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    velk_event_loop_subscribe_message_queue(power->event_loop, pd_queue, VelkEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    velk_event_loop_tick_set(power->event_loop, POWER_LOOP_TICK_MS, power_update_info, power);
    // Served first once the loop runs (after the record exists, so storage can be reached).
    PowerMessage load = {};
    // The lock stays null because nobody waits for this load. The path is duplicated because the
    // handler frees it.
    load.type = PowerMessageTypeLoadBatCal;
    load.param_str_owned = velk_strdup(POWER_BAT_CAL_FACTORY_PATH);
    // The queue is new and has four slots, so the put cannot find it full.
    velk_check(velk_message_queue_put(power->message_queue, &load, 0) == VelkStatusOk);
    // Has to exist before power_run, where the charger's start publishes battery presence.
    power->event_pubsub = velk_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    power->thread_id = velk_thread_get_current_id();
    VELK_LOG_I(TAG, "Configuring interrupt source");
    velk_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, VelkEventLoopEventIn,
                                        power_interrupt_callback, power);
    // Enabled only after the loop has subscribed to the semaphore. An edge that comes before the
    // loop runs stays there as a token and is served then.
    velk_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    velk_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_charger_irq, power);
    power_charger_start(power);
    // Created after the charger's start, so a client that opens the record finds the supply and
    // battery state already filled in.
    velk_record_create(RECORD_POWER, power);
    VELK_LOG_I(TAG, "Running event loop");
    velk_event_loop_run(power->event_loop);
}

