// The sink's hardware side (UCPD1 and its DMA channels); the interrupt handler posts to the
// sink's queue and answers received messages with GoodCRC.
#pragma once

#include <applications/services/power/usb_pd/power_usb_pd_i.h>

// Pins, clock, configuration, DMA channels, interrupts; waits a bounded time for the lines.
void ucpd_init(PowerUsbPd* pd);
void ucpd_transmit(PowerUsbPd* pd, const uint8_t* data, uint8_t size, uint8_t ord_set);
void ucpd_send_hard_reset(void);
void ucpd_rx_enable(bool on);
void ucpd_rx_arm(PowerUsbPd* pd);
void ucpd_rx_stop(PowerUsbPd* pd);
void ucpd_select_line(uint8_t line);
void ucpd_pd_interrupts(bool on);
void ucpd_typec_detectors(bool on);
void ucpd_cc_levels(uint8_t* cc1, uint8_t* cc2);
