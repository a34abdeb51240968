// The simulator's side of chip_usart: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// A byte on the line takes its frame length (start + word + stop bits, 10 for 8N1) in bit-times of
// the port's actual rate, computed from the kernel clock, PRESC, BRR and OVER8 as the hardware
// does. Bytes arrive from a peer with the peer's rate; a receiver running at another rate
// samples the frame at its own bit-times, which garbles the byte (and may give a framing error).
#pragma once

#include <port/chip/chip_usart.h>

#ifdef __cplusplus
extern "C" {
#endif

// Interrupt line (IRQn) of a port.
uint32_t chip_usart_irqn(ChipUsartId id);

// ---- Host side --------------------------------------------------------------------------------
// The rate the port's registers give now (0 when the port has no clock or divisor).
uint32_t chip_usart_actual_baud(ChipUsartId id);
// Length of one frame in ns at the port's current configuration and rate.
uint64_t chip_usart_frame_ns(ChipUsartId id);
// Where transmitted bytes go: called when a byte's stop bit has been sent, with the port's rate.
typedef void (*ChipUsartTxSink)(void* context, uint8_t byte, uint32_t baud);
void chip_usart_set_tx_sink(ChipUsartId id, ChipUsartTxSink sink, void* context);
// A second listener on the transmit line, called after the sink (the simulator watches the
// console with it).
void chip_usart_set_tx_monitor(ChipUsartId id, ChipUsartTxSink monitor, void* context);
// Bytes sent and received on the port's lines and the time they took (10 bit-times each).
typedef struct {
    uint64_t tx_bytes;
    uint64_t rx_bytes;
    uint64_t busy_ns;
} ChipUsartCounters;
ChipUsartCounters chip_usart_counters(ChipUsartId id);
// A byte whose frame has just ended on the port's RX line, sent at `sender_baud` (8N1). A baud of
// 0 means "at the receiver's own rate" (a bridge without a line rate).
void chip_usart_line_receive(ChipUsartId id, uint8_t byte, uint32_t sender_baud);
// Delivers every byte still waiting in the port's transmitter to its sink at once (done for
// every port when the simulated system ends, and before a system reset).
void chip_usart_drain(ChipUsartId id);
// Port back to its reset state (registers, FIFOs, pending events).
void chip_usart_reset(ChipUsartId id);
// What a receiver at `receiver_baud` (8 data bits, 1 stop bit) makes of an 8N1 frame sent at
// `sender_baud`: it samples each bit in the middle of its own bit-times.
typedef struct {
    uint8_t byte;
    bool framing_error; // the stop bit sampled low
    bool noise_error; // the start bit sampled high
} ChipUartFrame;
ChipUartFrame chip_uart_frame_decode(uint8_t byte, uint32_t sender_baud, uint32_t receiver_baud);

#ifdef __cplusplus
}
#endif
