// The serial audio interface SAI1 of the chip at register level: the global
// configuration register and block A (the only block this board wires).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipSaiRegGcr = 0,
    ChipSaiRegAcr1,
    ChipSaiRegAcr2,
    ChipSaiRegAfrcr,
    ChipSaiRegAslotr,
    ChipSaiRegAim,
    ChipSaiRegAsr, // read only
    ChipSaiRegAclrfr, // write 1 to clear
    ChipSaiRegPdmcr,
} ChipSaiReg;

// ACR1
#define CHIP_SAI_ACR1_MODE_SHIFT 0u // 0 master transmitter
#define CHIP_SAI_ACR1_PRTCFG_SHIFT 2u // 0 free protocol
#define CHIP_SAI_ACR1_DS_SHIFT 5u // 4: 16 bits
#define CHIP_SAI_ACR1_LSBFIRST (1u << 8)
#define CHIP_SAI_ACR1_CKSTR (1u << 9) // 1: the block's outputs change on the falling clock edge
#define CHIP_SAI_ACR1_SYNCEN_SHIFT 10u // 0 asynchronous
#define CHIP_SAI_ACR1_MONO (1u << 12)
#define CHIP_SAI_ACR1_OUTDRIV (1u << 13)
#define CHIP_SAI_ACR1_SAIEN (1u << 16)
#define CHIP_SAI_ACR1_DMAEN (1u << 17)
#define CHIP_SAI_ACR1_NODIV (1u << 19)
#define CHIP_SAI_ACR1_MCKDIV_SHIFT 20u // 6 bits
#define CHIP_SAI_ACR1_MCKDIV_MASK (0x3Fu << 20)
#define CHIP_SAI_ACR1_OSR (1u << 26)
#define CHIP_SAI_ACR1_MCKEN (1u << 27)
// ACR2
#define CHIP_SAI_ACR2_FTH_SHIFT 0u // 0: FIFO empty
#define CHIP_SAI_ACR2_COMP_SHIFT 14u // 0: no companding
// AFRCR
#define CHIP_SAI_AFRCR_FRL_SHIFT 0u // frame length - 1
#define CHIP_SAI_AFRCR_FSALL_SHIFT 8u // frame-sync active length - 1
#define CHIP_SAI_AFRCR_FSDEF (1u << 16) // frame sync marks the channel side
#define CHIP_SAI_AFRCR_FSPOL (1u << 17) // 0 active low
#define CHIP_SAI_AFRCR_FSOFF (1u << 18) // asserted one bit before the first bit of slot 0
// ASLOTR
#define CHIP_SAI_ASLOTR_FBOFF_SHIFT 0u
#define CHIP_SAI_ASLOTR_SLOTSZ_SHIFT 6u // 1: 16 bits
#define CHIP_SAI_ASLOTR_NBSLOT_SHIFT 8u // slots - 1
#define CHIP_SAI_ASLOTR_SLOTEN_SHIFT 16u
// PDMCR
#define CHIP_SAI_PDMCR_PDMEN (1u << 0)

// The duration of an APB register read, the time a poll of a stopping block lets pass.
#define CHIP_SAI_READ_NS 25u

uint32_t chip_sai_read(ChipSaiReg reg);
void chip_sai_write(ChipSaiReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
