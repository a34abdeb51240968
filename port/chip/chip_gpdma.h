// The general-purpose DMA controller GPDMA1 of the chip: 16 channels, each with its
// control, status, transfer, block, address and link registers, linked-list operation (a list
// may loop back on itself, which makes the channel circular) and one interrupt line per channel
// (channels 0-7: IRQ 29-36, 8-15: IRQ 80-87).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_GPDMA_CHANNELS 16u

typedef enum {
    ChipGpdmaRegCcr = 0,
    ChipGpdmaRegCsr, // read only
    ChipGpdmaRegCfcr, // write 1 to clear the matching CSR flag
    ChipGpdmaRegCtr1,
    ChipGpdmaRegCtr2,
    ChipGpdmaRegCbr1,
    ChipGpdmaRegCsar,
    ChipGpdmaRegCdar,
    ChipGpdmaRegCllr,
} ChipGpdmaReg;

// CCR
#define CHIP_GPDMA_CCR_EN (1u << 0)
#define CHIP_GPDMA_CCR_RESET (1u << 1) // write only: channel registers back to their defaults
#define CHIP_GPDMA_CCR_SUSP (1u << 2)
#define CHIP_GPDMA_CCR_TCIE (1u << 8)
#define CHIP_GPDMA_CCR_HTIE (1u << 9)
#define CHIP_GPDMA_CCR_DTEIE (1u << 10)
#define CHIP_GPDMA_CCR_ULEIE (1u << 11)
#define CHIP_GPDMA_CCR_USEIE (1u << 12)
#define CHIP_GPDMA_CCR_SUSPIE (1u << 13)
#define CHIP_GPDMA_CCR_TOIE (1u << 14)
// CSR (and CFCR)
#define CHIP_GPDMA_CSR_IDLEF (1u << 0)
#define CHIP_GPDMA_CSR_TCF (1u << 8)
#define CHIP_GPDMA_CSR_HTF (1u << 9)
#define CHIP_GPDMA_CSR_DTEF (1u << 10)
#define CHIP_GPDMA_CSR_ULEF (1u << 11)
#define CHIP_GPDMA_CSR_USEF (1u << 12)
#define CHIP_GPDMA_CSR_SUSPF (1u << 13)
#define CHIP_GPDMA_CSR_TOF (1u << 14)
// CTR1
#define CHIP_GPDMA_CTR1_SINC (1u << 3)
#define CHIP_GPDMA_CTR1_DINC (1u << 19)
// CTR2
#define CHIP_GPDMA_CTR2_REQSEL_MASK 0x7Fu
#define CHIP_GPDMA_CTR2_SWREQ (1u << 9)
// CBR1
#define CHIP_GPDMA_CBR1_BNDT_MASK 0xFFFFu

// Request lines (CTR2 REQSEL) of the peripherals this chip models.
#define CHIP_GPDMA_REQ_SPI1_TX 7u
#define CHIP_GPDMA_REQ_SPI2_TX 9u
#define CHIP_GPDMA_REQ_OCTOSPI1 40u
#define CHIP_GPDMA_REQ_TIM5_UP 83u
#define CHIP_GPDMA_REQ_SAI1_A 97u
#define CHIP_GPDMA_REQ_UCPD1_TX 105u
#define CHIP_GPDMA_REQ_UCPD1_RX 106u

typedef struct {
    uint32_t ctr1, ctr2, cbr1;
    uintptr_t sar, dar, llr;
} ChipGpdmaNode;

uintptr_t chip_gpdma_read(uint32_t channel, ChipGpdmaReg reg);
void chip_gpdma_write(uint32_t channel, ChipGpdmaReg reg, uintptr_t value);

// ---- Chip side: the peripherals behind the request lines --------------------------------------
// A duration for requests that never come (the pacing peripheral is stopped): the block waits.
#define CHIP_GPDMA_NEVER UINT64_MAX

#ifdef __cplusplus
}
#endif
