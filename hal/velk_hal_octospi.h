// OCTOSPI1 in indirect write mode over two data lines, fed by a GPDMA channel: the front display's
// LED driver link. One transfer at a time; its length is set while the interface is idle.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Interface clock = kernel clock / prescaler, data on two lines, enabled with DMA requests.
// (Clock and pins are the caller's.)
void velk_hal_octospi_dual_write_init(uint32_t prescaler);
void velk_hal_octospi_deinit(void);
bool velk_hal_octospi_is_busy(void);
// Waits, with a bound of `timeout_us` one-microsecond polls, until the interface has sent
// everything, then clears its transfer-complete flag. False when it never does.
bool velk_hal_octospi_wait_idle(uint32_t timeout_us);
// The next transfer's length in bytes (at least 1).
void velk_hal_octospi_set_length(uint32_t bytes);
// One byte on a transfer of its own, polled to its end (at most 100 status reads).
void velk_hal_octospi_send_byte(uint8_t byte);

// The channel's transfer of `bytes` from `data` into the interface, prepared but not started;
// `interrupt`: its completion raises the channel's interrupt.
void velk_hal_octospi_dma_prepare(uint32_t channel, const void* data, uint32_t bytes, bool interrupt);
void velk_hal_octospi_dma_start(uint32_t channel);
void velk_hal_octospi_dma_stop(uint32_t channel);
// In the channel's interrupt: clears its completion flags; true when the transfer completed.
bool velk_hal_octospi_dma_take_complete(uint32_t channel);

#ifdef __cplusplus
}
#endif
