// The OCTOSPI1 interface of the chip in indirect write mode with a data phase only,
// as a plain serial stream on 1, 2, 4 or 8 data lines (CCR DMODE), at register level: enable and
// DMA enable (CR), clock prescaler (DCR2), data mode (CCR), data length (DLR), data register (DR),
// status (SR) and flag clear (FCR).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipOctospiRegCr = 0,
    ChipOctospiRegDcr2,
    ChipOctospiRegCcr,
    ChipOctospiRegDlr,
    ChipOctospiRegDr, // write only
    ChipOctospiRegSr, // read only
    ChipOctospiRegFcr, // write 1 to clear
} ChipOctospiReg;

#define CHIP_OCTOSPI_CR_EN (1u << 0)
#define CHIP_OCTOSPI_CR_DMAEN (1u << 2)
#define CHIP_OCTOSPI_CR_FMODE_MASK (3u << 28) // 0: indirect write
#define CHIP_OCTOSPI_DCR2_PRESCALER_MASK 0xFFu
#define CHIP_OCTOSPI_CCR_DMODE_SHIFT 24 // 0 none, 1 single, 2 dual, 3 quad, 4 octal
#define CHIP_OCTOSPI_CCR_DMODE_MASK (7u << CHIP_OCTOSPI_CCR_DMODE_SHIFT)
#define CHIP_OCTOSPI_SR_TCF (1u << 1)
#define CHIP_OCTOSPI_SR_FTF (1u << 2)
#define CHIP_OCTOSPI_SR_BUSY (1u << 5)
#define CHIP_OCTOSPI_FCR_CTCF (1u << 1)

uint32_t chip_octospi_read(ChipOctospiReg reg);
void chip_octospi_write(ChipOctospiReg reg, uint32_t value);
// The data register's address, as a DMA channel's destination.
uintptr_t chip_octospi_dr_address(void);

#ifdef __cplusplus
}
#endif
