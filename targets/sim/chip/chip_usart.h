// The USARTs of the simulated chip at register level: control, baud-rate divisor and prescaler,
// status flags, 8-byte FIFOs, receive/error interrupts and automatic baud detection. BRR, PRESC,
// CR2 and the frame fields of CR1 take writes only while the port is disabled (UE clear).
//
// A byte on the line takes its frame length (start + word + stop bits, 10 for 8N1) in bit-times of
// the port's actual rate, computed from the kernel clock, PRESC, BRR and OVER8 as the hardware
// does. Bytes arrive from a peer with the peer's rate; a receiver running at another rate
// samples the frame at its own bit-times, which garbles the byte (and may give a framing error).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipUsart1 = 0,
    ChipUsart2 = 1,
    ChipUsart3 = 2,
    ChipUart4 = 3,
    ChipUart5 = 4,
    ChipUsart6 = 5,
    ChipUsartCount = 6,
} ChipUsartId;

typedef enum {
    ChipUsartRegCr1 = 0,
    ChipUsartRegCr2,
    ChipUsartRegCr3,
    ChipUsartRegBrr,
    ChipUsartRegRqr, // write only
    ChipUsartRegIsr, // read only
    ChipUsartRegIcr, // write one to clear
    ChipUsartRegRdr, // read pops the receive FIFO
    ChipUsartRegTdr, // write pushes the transmit FIFO
    ChipUsartRegPresc,
} ChipUsartReg;

// CR1
#define CHIP_USART_CR1_UE (1u << 0)
#define CHIP_USART_CR1_RE (1u << 2)
#define CHIP_USART_CR1_TE (1u << 3)
#define CHIP_USART_CR1_IDLEIE (1u << 4)
#define CHIP_USART_CR1_RXNEIE (1u << 5)
#define CHIP_USART_CR1_TCIE (1u << 6)
#define CHIP_USART_CR1_TXEIE (1u << 7)
#define CHIP_USART_CR1_PEIE (1u << 8)
#define CHIP_USART_CR1_PS (1u << 9)
#define CHIP_USART_CR1_PCE (1u << 10)
#define CHIP_USART_CR1_M0 (1u << 12)
#define CHIP_USART_CR1_OVER8 (1u << 15)
#define CHIP_USART_CR1_M1 (1u << 28)
#define CHIP_USART_CR1_FIFOEN (1u << 29)
// CR2
#define CHIP_USART_CR2_STOP_SHIFT 12u // 0: 1 bit, 1: 0.5, 2: 2, 3: 1.5
#define CHIP_USART_CR2_STOP_MASK (3u << 12)
#define CHIP_USART_CR2_ABREN (1u << 20)
#define CHIP_USART_CR2_ABRMODE_SHIFT 21u
#define CHIP_USART_CR2_ABRMODE_MASK (3u << 21)
// CR3
#define CHIP_USART_CR3_EIE (1u << 0)
#define CHIP_USART_CR3_RTSE (1u << 8)
#define CHIP_USART_CR3_CTSE (1u << 9)
#define CHIP_USART_CR3_TXFTCFG_SHIFT 29u
#define CHIP_USART_CR3_RXFTCFG_SHIFT 25u
// RQR
#define CHIP_USART_RQR_ABRRQ (1u << 0)
#define CHIP_USART_RQR_RXFRQ (1u << 3)
#define CHIP_USART_RQR_TXFRQ (1u << 4)
// ISR
#define CHIP_USART_ISR_PE (1u << 0)
#define CHIP_USART_ISR_FE (1u << 1)
#define CHIP_USART_ISR_NE (1u << 2)
#define CHIP_USART_ISR_ORE (1u << 3)
#define CHIP_USART_ISR_IDLE (1u << 4)
#define CHIP_USART_ISR_RXFNE (1u << 5) // receive FIFO not empty (RXNE)
#define CHIP_USART_ISR_TC (1u << 6)
#define CHIP_USART_ISR_TXFNF (1u << 7) // transmit FIFO not full (TXE)
#define CHIP_USART_ISR_ABRE (1u << 14)
#define CHIP_USART_ISR_ABRF (1u << 15)
#define CHIP_USART_ISR_BUSY (1u << 16)
#define CHIP_USART_ISR_TEACK (1u << 21)
#define CHIP_USART_ISR_REACK (1u << 22)
#define CHIP_USART_ISR_TXFE (1u << 23)
// ICR
#define CHIP_USART_ICR_PECF (1u << 0)
#define CHIP_USART_ICR_FECF (1u << 1)
#define CHIP_USART_ICR_NECF (1u << 2)
#define CHIP_USART_ICR_ORECF (1u << 3)
#define CHIP_USART_ICR_IDLECF (1u << 4)
#define CHIP_USART_ICR_TCCF (1u << 6)

#define CHIP_USART_FIFO_DEPTH 8u

// Interrupt line (IRQn) of a port.
uint32_t chip_usart_irqn(ChipUsartId id);

uint32_t chip_usart_read(ChipUsartId id, ChipUsartReg reg);
void chip_usart_write(ChipUsartId id, ChipUsartReg reg, uint32_t value);
// A status poll: true when any bit of `isr_bits` is set. A poll that finds TXFNF, TXFE or TC
// clear lets virtual time pass until the transmitter changes state; in interrupt context or with
// interrupts masked (the crash routine) the byte being shifted out completes at once instead.
// A poll that finds ABRF clear during a detection lets 10 us pass.
bool chip_usart_poll(ChipUsartId id, uint32_t isr_bits);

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
