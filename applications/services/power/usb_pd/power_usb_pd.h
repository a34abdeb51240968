// A small USB Power Delivery sink on UCPD1. It watches the CC lines, reads the current a plain
// Type-C source advertises, takes a PD source's capabilities, asks for 5 V and then for what the
// power service asks (fixed objects first, the last match wins, then programmable ones), keeps
// programmable contracts alive every 10 s, and gives up PD (passive mode) at the third hard reset
// since the last CC change. Every contract or CC current is reported to the power service with
// power_on_usb_pd_update.
//
// It runs on the power service's thread: its events arrive on its own queue, which the power
// service subscribes to its loop with power_usb_pd_msg_handler. The UCPD interrupt and two timers
// only post to that queue; the interrupt also acknowledges received messages with GoodCRC.
#pragma once

#include <core/base.h>
#include <core/event_loop.h>
#include <core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id; // 1-based position in the source's message
    bool is_fixed;
} PowerUsbPdCap;

typedef struct {
    uint32_t passive_mode_current; // mA, from the CC level
    size_t cap_number;
    uint8_t cc_line; // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id_current; // pdo_id of the accepted capability, 0 none
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef struct PowerUsbPd PowerUsbPd;

// Allocates the sink; its queue comes back through `pd_queue` for the caller to subscribe.
PowerUsbPd* power_usb_pd_alloc(VelkMessageQueue** pd_queue);
// Starts the sink once (a second start is a fatal check).
void power_usb_pd_start(PowerUsbPd* pd);
// Asks for a voltage; current 0 means the capability's maximum.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
// Event-loop callback of the sink's queue; the context is the sink.
void power_usb_pd_msg_handler(VelkEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
