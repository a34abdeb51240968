// UCPD1, the USB Type-C and Power Delivery controller, as a sink: its set-up, its two DMA
// channels (messages received into one buffer, transmissions from the caller's bytes), and its
// interrupt, which clears what it handles and reports each event to the owner's callbacks in
// interrupt context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // The Type-C detectors saw a change; the levels of CC1 and CC2 (0-3). The detectors are
    // switched off before this is called.
    void (*typec)(void* context, uint8_t cc1, uint8_t cc2);
    // The transmitter is free again: a message was sent, or the hardware dropped it.
    void (*tx_done)(void* context);
    // The ordered set (0-7) that starts the message being received.
    void (*rx_ordered_set)(void* context, uint8_t ordered_set);
    // A received message ended (in the receive buffer unless `error`); reception is re-armed
    // after this returns.
    void (*rx_done)(void* context, bool error);
    // A hard reset was received.
    void (*hard_reset)(void* context);
} VelkHalUcpdCallbacks;

// Pins, clock, configuration, DMA channels (two must be free), interrupt; waits at most
// `typec_wait_ms` for the first Type-C event (without a cable none comes).
void velk_hal_ucpd_init(uint8_t* rx_buffer, uint32_t rx_size, uint32_t typec_wait_ms,
                        const VelkHalUcpdCallbacks* callbacks, void* context);
// Sends `size` bytes with the SOP ordered set; the transmitter must be free.
void velk_hal_ucpd_transmit(const uint8_t* data, uint8_t size);
void velk_hal_ucpd_send_hard_reset(void);
void velk_hal_ucpd_rx_enable(bool on);
void velk_hal_ucpd_rx_arm(void);
void velk_hal_ucpd_rx_stop(void);
// 1: CC1, 2: CC2.
void velk_hal_ucpd_select_line(uint8_t line);
void velk_hal_ucpd_pd_interrupts(bool on);
void velk_hal_ucpd_typec_detectors(bool on);
void velk_hal_ucpd_cc_levels(uint8_t* cc1, uint8_t* cc2);
uint32_t velk_hal_ucpd_rx_dma_channel(void);
uint32_t velk_hal_ucpd_tx_dma_channel(void);

#ifdef __cplusplus
}
#endif
