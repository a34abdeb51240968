// The pool of general-purpose DMA channels. Channels 11 down to 0 are handed out, in that
// order; 12-15 are never handed out. Each channel raises its own interrupt id
// (VelkHalInterruptIdGPDMA1Channel<n>).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_GPDMA_CHANNELS 16u

typedef struct {
    bool allocated;
    uint32_t interrupt_id; // a VelkHalInterruptId
} VelkHalGpdmaChannel;

extern VelkHalGpdmaChannel velk_hal_gpdma_channel[VELK_HAL_GPDMA_CHANNELS];

// Clocks of GPDMA1 and LPDMA1 on / off.
void velk_hal_dma_init_early(void);
void velk_hal_dma_deinit_early(void);
// The highest free channel of 11-0, marked allocated with its registers reset and no interrupt
// callback. False when all twelve are taken: every caller must handle that.
bool velk_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel);
// Marks it free, resets its registers and removes its interrupt callback.
void velk_hal_dma_free_gpdma_channel(uint32_t gpdma_channel);
// Stops the system with "Invalid GPDMA channel" for 16 or more and "GPDMA channel is not
// allocated" for a free channel.
uint32_t velk_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel);

#ifdef __cplusplus
}
#endif
