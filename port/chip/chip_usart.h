// The USARTs of the chip at register level: control, baud-rate divisor and prescaler,
// status flags, 8-byte FIFOs, receive/error interrupts and automatic baud detection. BRR, PRESC,
// CR2 and the frame fields of CR1 take writes only while the port is disabled (UE clear).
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

uint32_t chip_usart_read(ChipUsartId id, ChipUsartReg reg);
void chip_usart_write(ChipUsartId id, ChipUsartReg reg, uint32_t value);
// A status poll: true when any bit of `isr_bits` is set. A poll that finds TXFNF, TXFE or TC
// clear lets virtual time pass until the transmitter changes state; in interrupt context or with
// interrupts masked (the crash routine) the byte being shifted out completes at once instead.
// A poll that finds ABRF clear during a detection lets 10 us pass.
bool chip_usart_poll(ChipUsartId id, uint32_t isr_bits);

#ifdef __cplusplus
}
#endif
