// The front display service: frames from the GUI, brightness, blanking, sleep and the panel's
// power, one message at a time on the "FrontDisplaySrv" thread.
#include <applications/services/front_display/front_display_driver.h>
#include <applications/services/front_display/front_display_i.h>
#include <hal/velk_hal_front_display_scan.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <hal/velk_hal_display_power.h>

#include <string.h>

#define TAG "FrontDisplaySrv"
#define FRONT_DISPLAY_FADE_MS 16u
#define FRONT_DISPLAY_FADE_STEPS 12u
#define FRONT_DISPLAY_POWER_SETTLE_MS 50u
#define FRONT_DISPLAY_START_SETTLE_MS 5u

// Never blocks, as its callers run in interrupts or under another thread's lock. When the queue is
// full the event is kept as a bit in missed; the messages filling the queue ensure that the
// service soon runs and looks at it.
static void front_display_post_from_isr(FrontDisplaySrv* instance, FrontDisplayMessageType type, uint32_t missed) {
    FrontDisplayMessage message = {};
    message.type = type;
    if(velk_message_queue_put(instance->message_queue, &message, 0) != VelkStatusOk)
        __atomic_fetch_or(&instance->missed, missed, __ATOMIC_SEQ_CST);
}

static void front_display_on_power_pin(void* context) {
    FrontDisplaySrv* instance = (FrontDisplaySrv*)context;
    // The level is read at the time of the interrupt, so it can be out of date when the message is
    // handled; the On handler therefore reads the pin again.
    bool high = velk_hal_display_power_pin_read();
    front_display_post_from_isr(instance, high ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff,
                                FrontDisplayMissedPowerPin);
}

static void front_display_on_draw_end(void* context) {
    front_display_post_from_isr((FrontDisplaySrv*)context, FrontDisplayMessageTypeDrawEnd, FrontDisplayMissedDrawEnd);
}

// On the power thread, under its hub's lock: post, never wait.
static void front_display_on_power_event(const void* message, void* context) {
    const PowerEvent* event = (const PowerEvent*)message;
    if(event->type != PowerEventBatteryPresent) return;
    front_display_post_from_isr((FrontDisplaySrv*)context, FrontDisplayMessageTypeBatteryReady,
                                FrontDisplayMissedBatteryReady);
}

// The start of the panel uses this too, so a panel that powers up while blanked comes up at the
// fade's level and not at full brightness.
uint8_t front_display_get_brightness(const FrontDisplaySrv* instance) {
    velk_check(instance);
    return instance->is_blanked ? instance->brightness_current : instance->brightness_override;
}

// ---- Panel life cycle ---------------------------------------------------------------------------

static bool front_display_start(FrontDisplaySrv* instance) {
    if(!velk_hal_front_display_scan_init(front_display_driver_on_frame_boundary)) return false;
    // A driver that fails to initialise has already released what it took, so only the scan is
    // undone here.
    if(!front_display_driver_init(front_display_get_brightness(instance))) {
        velk_hal_front_display_scan_deinit();
        return false;
    }
    // Must follow the driver's init, which clears the whole driver state and would wipe a callback
    // set earlier.
    front_display_driver_set_update_callback(front_display_on_draw_end, instance);
    // The scan has to run before the driver starts: the driver's empty frames are sent on
    // scan-frame boundaries, and without those its start would time out.
    velk_hal_front_display_scan_start();
    if(!front_display_driver_start()) {
        velk_hal_front_display_scan_deinit();
        front_display_driver_deinit();
        return false;
    }
    // The last empty frame armed by the driver's start can still be on its way when that call
    // returns; the pause gives it time to go out before a real frame needs the interface.
    velk_delay_ms(FRONT_DISPLAY_START_SETTLE_MS);
    return true;
}

static void front_display_stop(void) {
    // The scan goes first, so that no frame boundary starts a transfer on a DMA channel the driver
    // has already given back.
    velk_hal_front_display_scan_deinit();
    front_display_driver_deinit();
}

// The edges this cycle makes on the power line are latched while its interrupt is off; they are
// cleared before it comes back on, or they would come back as On and Off of their own (and a
// panel that fails to start would be power-cycled again and again).
static void front_display_power_reset(void) {
    velk_hal_display_power_pin_interrupt_disable();
    velk_hal_display_power_disable();
    velk_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    velk_hal_display_power_enable();
    velk_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    // The interrupt is already off at this point; this second call is for the edges latched during
    // the cycle.
    velk_hal_display_power_pin_interrupt_disable();
    velk_hal_display_power_pin_interrupt_enable();
}

// Call only with no send in progress, since the driver encodes into the buffer that the DMA reads.
// The encoding is finished when the driver call returns, so last_frame may change and the group
// marks may be cleared while the transfer is still running.
static void front_display_send(FrontDisplaySrv* instance) {
    instance->need_update = false;
    instance->send_in_progress = true;
    front_display_driver_send_frame_changes(instance->last_frame, instance->changed_groups);
    memset(instance->changed_groups, 0, sizeof instance->changed_groups);
}

// Copied through memcpy because the rows are plain bytes with no promise of 8-byte alignment.
static bool front_display_words_differ(const uint8_t* a, const uint8_t* b) {
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x != y;
}

// Copies the frame into last_frame and marks the groups of the pixels that changed: in each row
// that differs, the pixels from the first to the last differing 8-byte word (a few unchanged
// pixels between encode to what they were).
static void front_display_take_frame(FrontDisplaySrv* instance, const uint8_t* frame) {
    // A row is 72 * 3 = 216 bytes, or 27 words.
    const uint32_t row_bytes = FRONT_DISPLAY_WIDTH * 3, words = row_bytes / 8;
    static_assert(FRONT_DISPLAY_WIDTH * 3 % 8 == 0, "rows of whole 8-byte words");
    for(uint32_t y = 0; y < FRONT_DISPLAY_HEIGHT; y++) {
        uint8_t* old_row = instance->last_frame + y * row_bytes;
        const uint8_t* new_row = frame + y * row_bytes;
        if(memcmp(old_row, new_row, row_bytes) == 0) continue;
        // The memcmp above has proved that some word differs, so both searches stop inside the row
        // without a bounds check.
        uint32_t lo = 0, hi = words - 1;
        while(!front_display_words_differ(old_row + 8 * lo, new_row + 8 * lo)) lo++;
        while(!front_display_words_differ(old_row + 8 * hi, new_row + 8 * hi)) hi--;
        // Turns word numbers into pixels, widened to pixels that straddle a word's edge. With lo =
        // hi = 1 the bytes are 8 to 15, which gives pixels 2 to 5: pixel 2 owns bytes 6 to 8 and
        // pixel 5 owns bytes 15 to 17.
        for(uint32_t x = 8 * lo / 3; x <= (8 * hi + 7) / 3; x++) {
            uint32_t g = led_driver_pixel_group(y * FRONT_DISPLAY_WIDTH + x);
            // One bit per group: group 19 is bit 3 of byte 2. Bits are only added here, so changes
            // from several frames pile up until the next send clears them.
            instance->changed_groups[g / 8] |= (uint8_t)(1u << (g % 8));
        }
        memcpy(old_row, new_row, row_bytes);
    }
}

// ---- Message handlers ---------------------------------------------------------------------------

static void front_display_handle_draw(FrontDisplaySrv* instance, const uint8_t* frame) {
    velk_check(frame);
    // A dropped frame does not reach last_frame either, so unblanking shows the earlier picture
    // until the GUI draws again.
    if(instance->is_blanked) return;
    front_display_take_frame(instance, frame);
    // The frame is stored even when the panel is off or busy. Frames that arrive meanwhile merge
    // into last_frame, and only the newest picture is sent once the panel is free.
    if(!instance->enabled || instance->send_in_progress) instance->need_update = true;
    else front_display_send(instance);
}

static void front_display_handle_draw_end(FrontDisplaySrv* instance) {
    instance->send_in_progress = false;
    // Sleep leaves the power on until a transfer ends, and it is cut here. The enabled flag stays
    // set for now: the falling edge on the power line posts the Off that stops the panel.
    if(instance->power_off_pending) {
        velk_hal_display_power_disable();
        instance->power_off_pending = false;
    }
}

// The level an On was posted for may be gone by the time it is handled (a bouncing line queues
// many): a panel whose line reads low now has no power to start on; the rising edge that ends
// the low level brings the next On.
static void front_display_handle_on(FrontDisplaySrv* instance) {
    // Battery-ready and a rising edge can both ask for the same start; the second request finds
    // the panel enabled and does nothing.
    if(instance->enabled || !velk_hal_display_power_pin_read()) return;
    front_display_power_reset();
    // The line went low again while its interrupt was off for the cycle: no power to start on.
    if(!velk_hal_display_power_pin_read()) return;
    // A failed start leaves enabled false, so a later On tries again from the power cycle.
    if(!front_display_start(instance)) {
        VELK_LOG_E(TAG, "Panel start failed: the panel stays off");
        return;
    }
    instance->enabled = true;
    // Brings back the last picture. No groups need marking, because a freshly initialised driver
    // holds no frame stream and encodes the whole frame.
    instance->need_update = true;
}

// A low level while the panel is already off (never started, or a second falling edge) has
// nothing to stop.
static void front_display_handle_off(FrontDisplaySrv* instance) {
    if(instance->enabled) front_display_stop();
    instance->enabled = false;
    // Stopping the driver drops a running transfer, whose completion may never be reported. If the
    // flag stayed set, nothing would be sent after the next On.
    instance->send_in_progress = false;
}

static void front_display_handle_battery_ready(FrontDisplaySrv* instance) {
    // The subscription is needed once only. It is ended here on the service thread and not in the
    // subscriber callback, which runs under the hub's lock; the null test covers a second battery
    // message.
    if(instance->power_subscription) {
        velk_pubsub_unsubscribe(power_get_pubsub(instance->power), instance->power_subscription);
        instance->power_subscription = NULL;
    }
    front_display_handle_on(instance);
}

static void front_display_handle_sleep(FrontDisplaySrv* instance, bool sleep) {
    if(!sleep) {
        // Waking only restores the power; the rising edge this makes on the line posts the On that
        // starts the panel.
        velk_hal_display_power_enable();
        instance->power_off_pending = false;
        return;
    }
    if(!instance->enabled) return;
    // Replaces the kept picture with black and marks every group as changed. After waking, the
    // panel stays black until a new frame is drawn.
    memset(instance->last_frame, 0, sizeof instance->last_frame);
    memset(instance->changed_groups, 0xFF, sizeof instance->changed_groups);
    instance->need_update = true;
    velk_hal_front_display_scan_output_enable(false);
    // The power is not cut here but at the next draw end, which the black frame requested above
    // will bring.
    instance->power_off_pending = true;
}

static void front_display_handle_set_blanked(FrontDisplaySrv* instance, bool blanked) {
    if(blanked == instance->is_blanked) return;
    instance->is_blanked = blanked;
    // A fade already under way is not restarted: the next tick sees the new is_blanked and turns
    // round from the current level, which avoids a jump in brightness.
    if(velk_event_loop_timer_is_running(instance->transition_timer)) return;
    instance->brightness_current = blanked ? instance->brightness_override : 0;
    velk_event_loop_timer_start(instance->transition_timer, FRONT_DISPLAY_FADE_MS);
}

static void front_display_after_message(FrontDisplaySrv* instance);

// Each step is sent as soon as the panel is idle: a fade runs on its own, not only when some
// other message happens to arrive.
static void front_display_fade_tick(void* context) {
    FrontDisplaySrv* instance = (FrontDisplaySrv*)context;
    if((instance->is_blanked && instance->brightness_current == 0) ||
       (!instance->is_blanked && instance->brightness_current >= instance->brightness_override)) {
        velk_event_loop_timer_stop(instance->transition_timer);
        return;
    }
    // At 100 percent the step is 100 / 12 = 8, so a fade to dark runs 100, 92 and so on to 4, then
    // is clamped to 0: 13 ticks of 16 ms, about 208 ms. Below 12 percent the division gives 0, and
    // the minimum of 1 keeps the fade moving.
    int step = instance->brightness_override / FRONT_DISPLAY_FADE_STEPS;
    if(step < 1) step = 1;
    if(instance->is_blanked) step = -step;
    int next = instance->brightness_current + step;
    instance->brightness_current = (uint8_t)(next < 0 ? 0 : next > 100 ? 100 : next);
    front_display_driver_set_brightness(instance->brightness_current);
    // A new brightness shows only in newly encoded data, so the kept frame has to be sent again.
    // If a transfer is running, this step waits for its draw end.
    instance->need_update = true;
    front_display_after_message(instance);
}

// The gate for pending updates, passed after each message and each fade step. It lets one transfer
// run at a time, and need_update survives until the panel is on and idle.
static void front_display_after_message(FrontDisplaySrv* instance) {
    if(instance->enabled && !instance->send_in_progress && instance->need_update) front_display_send(instance);
}

// What the interrupt side could not post: handled as if it had been.
static void front_display_handle_missed(FrontDisplaySrv* instance) {
    // Reads and clears in one atomic step, so a bit set by an interrupt in between is not lost.
    uint32_t missed = __atomic_exchange_n(&instance->missed, 0, __ATOMIC_SEQ_CST);
    if(missed & FrontDisplayMissedDrawEnd) front_display_handle_draw_end(instance);
    if(missed & FrontDisplayMissedBatteryReady) front_display_handle_battery_ready(instance);
    if(missed & FrontDisplayMissedPowerPin) {
        // Several lost edges share one bit, so their order is unknown; the present level decides,
        // which is also the state the last edge left.
        if(velk_hal_display_power_pin_read()) front_display_handle_on(instance);
        else front_display_handle_off(instance);
    }
}

static void front_display_message_callback(VelkEventLoopObject* object, void* context) {
    (void)object;
    FrontDisplaySrv* instance = (FrontDisplaySrv*)context;
    FrontDisplayMessage message;
    // The loop calls this because a message is waiting, so an empty queue means broken state and
    // stops the system.
    if(velk_message_queue_get(instance->message_queue, &message, 0) != VelkStatusOk)
        velk_crash("FrontDisplaySrv: Failed to get message from queue");
    switch(message.type) {
    case FrontDisplayMessageTypeDraw: front_display_handle_draw(instance, message.payload.frame); break;
    case FrontDisplayMessageTypeDrawEnd: front_display_handle_draw_end(instance); break;
    case FrontDisplayMessageTypeBrightness:
        instance->brightness_override = message.payload.brightness.val;
        // While blanked this passes the fade's own level again, so a new setting does not light a
        // dark panel; it takes effect with the fade back in.
        front_display_driver_set_brightness(front_display_get_brightness(instance));
        instance->need_update = true;
        break;
    case FrontDisplayMessageTypeBlanking: front_display_handle_set_blanked(instance, message.payload.value); break;
    case FrontDisplayMessageTypeSleep: front_display_handle_sleep(instance, message.payload.value); break;
    case FrontDisplayMessageTypeOn: front_display_handle_on(instance); break;
    case FrontDisplayMessageTypeOff: front_display_handle_off(instance); break;
    case FrontDisplayMessageTypeBatteryReady: front_display_handle_battery_ready(instance); break;
    default: break;
    }
    // Only client messages carry a flag; those from interrupts leave it null. A drawn frame has
    // been copied by now, so the client may reuse its buffer without waiting for the transfer.
    if(message.api_lock) velk_event_flag_set(message.api_lock, 1);
    front_display_handle_missed(instance);
    front_display_after_message(instance);
}

// ---- Clients ------------------------------------------------------------------------------------

static void front_display_post_and_wait(FrontDisplaySrv* instance, FrontDisplayMessage* message) {
    message->api_lock = velk_event_flag_alloc();
    velk_check(velk_message_queue_put(instance->message_queue, message, VelkWaitForever) == VelkStatusOk);
    velk_event_flag_wait(message->api_lock, 1, VelkFlagWaitAny, VelkWaitForever);
    velk_event_flag_free(message->api_lock);
}

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    velk_check(instance);
    velk_check(frame_buffer);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    // Only the pointer travels through the queue; it stays valid because this call does not return
    // before the service has handled the message.
    message.payload.frame = frame_buffer;
    front_display_post_and_wait(instance, &message);
}

// Not for Draw, which needs a frame pointer. Brightness takes value as a percentage from 0 to 100;
// for other types any non-zero value means true.
void front_display_request(FrontDisplaySrv* instance, FrontDisplayMessageType type, uint32_t value) {
    velk_check(instance);
    FrontDisplayMessage message = {};
    message.type = type;
    if(type == FrontDisplayMessageTypeBrightness) message.payload.brightness.val = (uint8_t)value;
    else message.payload.value = value != 0;
    front_display_post_and_wait(instance, &message);
}

// ---- Service ------------------------------------------------------------------------------------

static FrontDisplaySrv* front_display_alloc(void) {
    // Zeroed memory is the starting state: panel off, not blanked, nothing pending and a black
    // last_frame.
    FrontDisplaySrv* instance = (FrontDisplaySrv*)velk_calloc(1, sizeof(FrontDisplaySrv));
    velk_check(instance);
    instance->brightness_override = 100;
    instance->event_loop = velk_event_loop_alloc();
    instance->transition_timer = velk_event_loop_timer_alloc(instance->event_loop, front_display_fade_tick,
                                                             VelkEventLoopTimerTypePeriodic, instance);
    instance->message_queue = velk_message_queue_alloc(FRONT_DISPLAY_QUEUE_LENGTH, sizeof(FrontDisplayMessage));
    velk_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue, VelkEventLoopEventIn,
                                            front_display_message_callback, instance);

    instance->power = (Power*)velk_record_open(RECORD_POWER);
    velk_hal_display_power_pin_init();
    velk_hal_display_power_enable();
    // Attached after the queue exists, because the callback posts into it.
    velk_hal_display_power_pin_attach_callback(front_display_on_power_pin, instance);
    velk_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);

    // Subscribes before asking whether the battery is ready, so a battery that appears between the
    // two steps is not missed. If it is reported both ways, the extra message finds the panel
    // enabled and has no effect.
    instance->power_subscription =
        velk_pubsub_subscribe(power_get_pubsub(instance->power), front_display_on_power_event, instance);
    if(power_is_battery_ready(instance->power)) {
        if(front_display_start(instance)) instance->enabled = true;
        else VELK_LOG_E(TAG, "Panel start failed: the panel stays off");
        velk_pubsub_unsubscribe(power_get_pubsub(instance->power), instance->power_subscription);
        instance->power_subscription = NULL;
    }
    // Published even when the panel is off or failed to start: frames are still accepted and kept
    // for a later On. Clients that post before the loop runs wait until it does.
    velk_record_create(RECORD_FRONT_DISPLAY, instance);
    return instance;
}

int32_t front_display_srv(void* p) {
    (void)p;
    FrontDisplaySrv* instance = front_display_alloc();
    VELK_LOG_I(TAG, "Front Display Service started");
    velk_event_loop_run(instance->event_loop);
    return 0;
}
