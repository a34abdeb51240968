// The simulator's side of chip_octospi: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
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
