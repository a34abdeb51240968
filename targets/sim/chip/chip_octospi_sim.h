// The simulator's side of chip_octospi: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// A transfer is DLR + 1 bytes, written by the processor to DR or by a DMA channel on request line
// OCTOSPI1 with DR as destination. Each byte takes 8 / lines clocks of the interface clock (the
// AHB clock divided by PRESCALER + 1); a transfer queued behind another starts when it ends.
// BUSY is set from a transfer's first byte until its last has left; TCF then. A poll that finds
// BUSY set lets virtual time run to the end of the bytes on the wire. DLR, CCR and DCR2 writes
// are ignored while BUSY. Registers read 0 and ignore writes while the bus clock is off.
//
// Host side: each burst of bytes (one processor write or one DMA block) reaches the sink with its
// start and end on the wire.
#pragma once

#include <port/chip/chip_octospi.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Chip side --------------------------------------------------------------------------------
// A DMA block of `bytes` starts now: the time its bytes take, from now (UINT64_MAX while the
// interface makes no requests).
uint64_t chip_octospi_dma_duration_ns(uint32_t bytes);
void chip_octospi_dma_deliver(const uint8_t* data, uint32_t bytes, uint64_t start_ns);
void chip_octospi_dma_abort(void);

// ---- Host side --------------------------------------------------------------------------------
typedef void (*ChipOctospiSink)(void* context, const uint8_t* data, uint32_t bytes, uint32_t lines,
                                uint64_t start_ns, uint64_t end_ns);
void chip_octospi_set_sink(ChipOctospiSink sink, void* context);
uint32_t chip_octospi_clock_hz(void);
typedef struct {
    uint64_t bytes;
    uint64_t busy_ns;
} ChipOctospiCounters;
ChipOctospiCounters chip_octospi_counters(void);
// A dead interface (fault knob): nothing leaves it, BUSY never clears, DMA requests never come.
void chip_octospi_set_stalled(bool stalled);
void chip_octospi_reset(void);

#ifdef __cplusplus
}
#endif
