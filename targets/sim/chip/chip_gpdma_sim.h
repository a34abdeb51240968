// The simulator's side of chip_gpdma: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Address registers and link fields are host-pointer wide. A linked-list item (ChipGpdmaNode)
// holds the register values the channel loads when it moves on to it: CTR1, CTR2, CBR1, CSAR,
// CDAR and CLLR, all of them (as with every update bit of CLLR set).
//
// Timing: a block whose request line (CTR2 REQSEL) belongs to a peripheral takes the time that
// peripheral says its bytes need (TIM5_UP: one byte per update of TIM5; OCTOSPI1: the bytes' time
// on its data lines); the bytes reach the destination when the block ends: a peripheral's data
// register (OCTOSPI1 DR, SPI TXDR, by the addresses those peripherals give), else the request's
// attached peripheral, else memory. A software-requested block (CTR2 SWREQ, memory to memory) takes no time. At the end of
// each block the transfer-complete flag (and the half-transfer flag) is set, then the channel
// loads the next item when CLLR is not 0, or goes idle (EN cleared, IDLEF set). So a channel
// costs one simulator event per block, however many bytes the block carries. While a block runs,
// CBR1's byte count goes down as its requests come (spread evenly over the block's time). Disabling a channel
// (EN cleared, or RESET) abandons its block: the peripheral receives none of its bytes.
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
