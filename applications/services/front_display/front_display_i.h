// The front display service's record and messages (shared with its tests).
#pragma once

#include <applications/services/front_display/front_display.h>
#include <applications/services/front_display/led_driver.h>
#include <applications/services/power/power_service/power.h>
#include <core/event_flag.h>
#include <core/event_loop.h>
#include <core/message_queue.h>
#include <core/pubsub.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_QUEUE_LENGTH 8u

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeSleep = 4,
    FrontDisplayMessageTypeOn = 5,
    FrontDisplayMessageTypeOff = 6,
    FrontDisplayMessageTypeBatteryReady = 7,
} FrontDisplayMessageType;

typedef struct {
    uint8_t val; // percent
} FrontDisplayBrightness;

typedef struct {
    VelkEventFlag* api_lock; // set (bit 0) when handled; may be null
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame;
        FrontDisplayBrightness brightness;
        bool value;
    } payload;
} FrontDisplayMessage;

// What an interrupt-side producer could not post because the queue was full; the service
// handles it after the message it is on, so nothing is lost and nothing stops.
typedef enum {
    FrontDisplayMissedPowerPin = 1u << 0,
    FrontDisplayMissedDrawEnd = 1u << 1,
    FrontDisplayMissedBatteryReady = 1u << 2,
} FrontDisplayMissed;

struct FrontDisplaySrv {
    Power* power;
    VelkEventLoop* event_loop;
    VelkEventLoopTimer* transition_timer; // blanking fade, 16 ms
    VelkMessageQueue* message_queue;
    VelkPubSubSubscription* power_subscription; // until the battery is present
    bool enabled; // panel powered and driver running
    bool send_in_progress;
    bool need_update; // last_frame must be (re)sent
    bool is_blanked;
    bool power_off_pending; // cut panel power after the next transfer
    volatile uint32_t missed; // FrontDisplayMissed bits
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    uint8_t changed_groups[LED_DRIVER_GROUPS / 8]; // of last_frame since it was last sent
    uint8_t brightness_override; // percent, 100 at start
    uint8_t brightness_current; // during a blanking fade
};

// Posts a message from any thread and waits for the service to handle it.
void front_display_request(FrontDisplaySrv* instance, FrontDisplayMessageType type, uint32_t value);

#ifdef __cplusplus
}
#endif
