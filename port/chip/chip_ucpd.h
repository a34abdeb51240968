// The UCPD1 controller of the chip (USB Type-C and Power Delivery), sink side, at
// register level: CFG1, CR, IMR, SR, ICR, TX_ORDSET, TX_PAYSZ, RX_ORDSET, RX_PAYSZ, and the
// transmit and receive data registers the DMA channels move bytes through (request lines
// UCPD1_TX and UCPD1_RX of GPDMA1). Registers read 0 and ignore writes while the bus clock (APB1
// group 2, bit 23) is off or held in reset; CFG1 takes writes only while UCPDEN is clear.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_UCPD_IRQN 106u

typedef enum {
    ChipUcpdRegCfg1 = 0,
    ChipUcpdRegCfg2,
    ChipUcpdRegCr,
    ChipUcpdRegImr,
    ChipUcpdRegSr, // read only
    ChipUcpdRegIcr, // write one to clear
    ChipUcpdRegTxOrdset,
    ChipUcpdRegTxPaysz,
    ChipUcpdRegTxdr,
    ChipUcpdRegRxOrdset, // read only
    ChipUcpdRegRxPaysz, // read only
    ChipUcpdRegRxdr, // read only
} ChipUcpdReg;

// CFG1
#define CHIP_UCPD_CFG1_HBITCLKDIV_SHIFT 0u
#define CHIP_UCPD_CFG1_IFRGAP_SHIFT 6u
#define CHIP_UCPD_CFG1_TRANSWIN_SHIFT 11u
#define CHIP_UCPD_CFG1_PSC_UCPDCLK_SHIFT 17u
#define CHIP_UCPD_CFG1_RXORDSETEN_SHIFT 20u // bit 0 SOP ... bit 3 hard reset, bit 4 cable reset
#define CHIP_UCPD_CFG1_TXDMAEN (1u << 29)
#define CHIP_UCPD_CFG1_RXDMAEN (1u << 30)
#define CHIP_UCPD_CFG1_UCPDEN (1u << 31)
#define CHIP_UCPD_RXORDSET_SOP (1u << 0)
#define CHIP_UCPD_RXORDSET_HARD_RESET (1u << 3)
// CR
#define CHIP_UCPD_CR_TXMODE_MASK 3u
#define CHIP_UCPD_CR_TXSEND (1u << 2)
#define CHIP_UCPD_CR_TXHRST (1u << 3)
#define CHIP_UCPD_CR_PHYRXEN (1u << 5)
#define CHIP_UCPD_CR_PHYCCSEL (1u << 6) // 0: CC1, 1: CC2
#define CHIP_UCPD_CR_ANASUBMODE_SHIFT 7u
#define CHIP_UCPD_CR_ANAMODE (1u << 9) // 1: sink
#define CHIP_UCPD_CR_CCENABLE_SHIFT 10u // 2 bits: CC1, CC2
#define CHIP_UCPD_CR_FRSRXEN (1u << 16)
#define CHIP_UCPD_CR_CC1TCDIS (1u << 20)
#define CHIP_UCPD_CR_CC2TCDIS (1u << 21)
// SR, IMR (same bits), ICR
#define CHIP_UCPD_SR_TXIS (1u << 0)
#define CHIP_UCPD_SR_TXMSGDISC (1u << 1)
#define CHIP_UCPD_SR_TXMSGSENT (1u << 2)
#define CHIP_UCPD_SR_TXMSGABT (1u << 3)
#define CHIP_UCPD_SR_HRSTDISC (1u << 4)
#define CHIP_UCPD_SR_HRSTSENT (1u << 5)
#define CHIP_UCPD_SR_TXUND (1u << 6)
#define CHIP_UCPD_SR_RXNE (1u << 8)
#define CHIP_UCPD_SR_RXORDDET (1u << 9)
#define CHIP_UCPD_SR_RXHRSTDET (1u << 10)
#define CHIP_UCPD_SR_RXOVR (1u << 11)
#define CHIP_UCPD_SR_RXMSGEND (1u << 12)
#define CHIP_UCPD_SR_RXERR (1u << 13)
#define CHIP_UCPD_SR_TYPECEVT1 (1u << 14)
#define CHIP_UCPD_SR_TYPECEVT2 (1u << 15)
#define CHIP_UCPD_SR_VSTATE_CC1_SHIFT 16u
#define CHIP_UCPD_SR_VSTATE_CC2_SHIFT 18u
// K-codes of the ordered sets.
#define CHIP_UCPD_SYNC1 0x18u
#define CHIP_UCPD_SYNC2 0x11u
#define CHIP_UCPD_RST1 0x07u
#define CHIP_UCPD_RST2 0x19u
#define CHIP_UCPD_ORDSET_SOP                                                                       \
    (CHIP_UCPD_SYNC1 | (CHIP_UCPD_SYNC1 << 5) | (CHIP_UCPD_SYNC1 << 10) | (CHIP_UCPD_SYNC2 << 15))
// RX_ORDSET codes.
#define CHIP_UCPD_RX_ORDSET_SOP 0u

uint32_t chip_ucpd1_read(ChipUcpdReg reg);
void chip_ucpd1_write(ChipUcpdReg reg, uint32_t value);
// The data registers' addresses for the DMA channels (CSAR of receive, CDAR of transmit).
uintptr_t chip_ucpd1_rxdr_address(void);
uintptr_t chip_ucpd1_txdr_address(void);
// The power controller's UCPD dead-battery disable bit (PWR UCPDR UCPD_DBDIS).
void chip_pwr_set_ucpd_dead_battery_disable(bool on);

#ifdef __cplusplus
}
#endif
