// Client functions of the power record: requests through the service's queue.
#include <applications/services/power/power_service/power_i.h>

#include <core/check.h>
#include <core/memmgr.h>

// Blocks for as long as the queue is full; a failed put stops at the check instead of reaching the
// caller.
void power_send_message(Power* power, const PowerMessage* message) {
    velk_check(power);
    velk_check(velk_message_queue_put(power->message_queue, message, VelkWaitForever) == VelkStatusOk);
}

// The wait ends when the service unlocks the lock, so results can be written straight into the
// caller's variables. Must not run on the power thread, which would wait for its own answer.
static void power_send_and_wait(Power* power, PowerMessage* message) {
    message->lock = api_lock_alloc_locked();
    power_send_message(power, message);
    api_lock_wait_unlock_and_free(message->lock);
}

VelkPubSub* power_get_pubsub(Power* power) {
    velk_check(power);
    return power->event_pubsub;
}

bool power_is_battery_ready(Power* power) {
    bool ready = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsBatteryReady;
    // Points into this stack frame, which stays valid because the call below waits for the answer.
    message.param_bool = &ready;
    power_send_and_wait(power, &message);
    return ready;
}

void power_get_info(Power* power, PowerInfo* info) {
    velk_check(info);
    PowerMessage message = {};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = info;
    power_send_and_wait(power, &message);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    power_send_and_wait(power, &message);
}

void power_off(Power* power) {
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    power_send_and_wait(power, &message);
}

void power_load_bat_cal(Power* power, const char* path) {
    velk_check(power);
    velk_check(path);
    PowerMessage message = {};
    message.type = PowerMessageTypeLoadBatCal;
    // Copied because this call returns without waiting and the caller's string may be gone by
    // then; the copy belongs to the message's receiver.
    message.param_str_owned = velk_strdup(path);
    power_send_message(power, &message);
}

static void power_pd_update_pending_callback(void* context) {
    Power* power = (Power*)context;
    // Cleared before processing, so an update raised during it schedules a new pass instead of
    // being lost.
    power->pd_update.pending = false;
    power_usb_pd_update_process(power, power->pd_update.voltage, power->pd_update.current);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    velk_check(power);
    if(velk_thread_get_current_id() == power->thread_id) {
        // From the power thread itself a full queue would wait on itself for ever: the update is
        // kept aside and served on the loop's next pass instead (a newer one replaces it).
        power->pd_update.voltage = voltage;
        power->pd_update.current = current;
        // One callback serves several updates: 9000 then 5000 before the next pass leads to a
        // single run with 5000.
        if(!power->pd_update.pending) {
            power->pd_update.pending = true;
            velk_event_loop_pend_callback(power->event_loop, power_pd_update_pending_callback, power);
        }
        return;
    }
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage;
    message.pd_mode.current = current;
    power_send_message(power, &message);
}
