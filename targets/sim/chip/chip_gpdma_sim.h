// The simulator's side of chip_gpdma: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_gpdma.h>

#ifdef __cplusplus
extern "C" {
#endif

// The interrupt line (IRQn) of a channel.
uint32_t chip_gpdma_irqn(uint32_t channel);

// ---- Chip side: the peripherals behind the request lines --------------------------------------
typedef struct {
    // Virtual nanoseconds the peripheral needs for `bytes` more bytes, starting now, or
    // CHIP_GPDMA_NEVER.
    uint64_t (*duration_ns)(void* context, uint32_t bytes);
    // The block's bytes, at its end (started at start_ns); may be null.
    void (*deliver)(void* context, const uint8_t* data, uint32_t bytes, uint64_t start_ns);
    // The block was abandoned before its end.
    void (*abort)(void* context);
    void* context;
} ChipGpdmaPeripheral;
void chip_gpdma_attach_request(uint32_t request, const ChipGpdmaPeripheral* peripheral);

// ---- Host side --------------------------------------------------------------------------------
typedef struct {
    uint64_t blocks; // blocks completed on every channel
    uint64_t bytes;
} ChipGpdmaCounters;
ChipGpdmaCounters chip_gpdma_counters(void);
// Sets status flags of a channel (errors the model does not raise itself: trigger overrun,
// update-link and data-transfer errors) and raises its line when their interrupts are enabled.
void chip_gpdma_inject_error(uint32_t channel, uint32_t flags);
// Every channel back to its reset state; attached peripherals stay.
void chip_gpdma_reset(void);

#ifdef __cplusplus
}
#endif
