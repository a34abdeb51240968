// The simulator's side of chip_spi: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Timing: a frame leaves the shifter after its bits at the serial clock, the kernel clock (the
// APB clock, the reset choice of the kernel clock mux) divided by the prescaler 2^(MBR + 1). A
// frame written to TXDR starts when the one before it has left. TXP (room in the FIFO) and TXC
// (FIFO and shifter empty) follow that schedule: a poll that finds TXP clear, or reads the same
// status twice in a row, lets virtual time run to the next frame's end, so a polling driver
// always gets there and never at once.
// Registers of a peripheral whose bus clock is off or held in reset read 0 and ignore writes.
//
// Host side: every frame written to TXDR reaches the peripheral's sink with the time it starts
// and ends on the wire and the frame format in force.
#pragma once

#include <port/chip/chip_spi.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Chip side --------------------------------------------------------------------------------
// A DMA block written into TXDR, one frame per request, the requests spread evenly from start_ns
// to end_ns (each frame written at its request, on the wire after it).
void chip_spi_dma_deliver(ChipSpi spi, const uint8_t* data, uint32_t bytes, uint64_t start_ns, uint64_t end_ns);

// ---- Host side --------------------------------------------------------------------------------
typedef struct {
    uint32_t data;
    uint8_t bits; // frame size
    bool cpol, cpha, lsb_first;
    uint64_t start_ns, end_ns; // on the wire
} ChipSpiFrame;
typedef void (*ChipSpiSink)(void* context, const ChipSpiFrame* frame);
void chip_spi_set_sink(ChipSpi spi, ChipSpiSink sink, void* context);
// The serial clock the configuration gives now, in Hz.
uint32_t chip_spi_clock_hz(ChipSpi spi);
// Every peripheral back to its reset state; sinks stay.
void chip_spi_reset(void);

#ifdef __cplusplus
}
#endif
