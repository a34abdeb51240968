// The I2C1 controller of the chip at register level, master mode: CR1, CR2 (address,
// direction, 10-bit addressing, byte count, RELOAD, AUTOEND, START, STOP), OAR1/OAR2, TIMINGR,
// ISR, ICR, RXDR, TXDR, and its kernel clock selection. Registers ignore writes and read 0 while
// its bus clock (APB1 group 1, bit 21) is off or held in reset.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipI2cRegCr1 = 0,
    ChipI2cRegCr2,
    ChipI2cRegOar1,
    ChipI2cRegOar2,
    ChipI2cRegTimingr,
    ChipI2cRegIsr, // read only, except TXE which a write of 1 sets (flushes TXDR)
    ChipI2cRegIcr, // write one to clear
    ChipI2cRegRxdr, // read takes the received byte
    ChipI2cRegTxdr,
} ChipI2cReg;

#define CHIP_I2C_CR1_PE (1u << 0)
#define CHIP_I2C_CR1_ANFOFF (1u << 12)
#define CHIP_I2C_CR1_DNF_SHIFT 8u
#define CHIP_I2C_CR1_NOSTRETCH (1u << 17)
#define CHIP_I2C_CR1_GCEN (1u << 19)

#define CHIP_I2C_CR2_SADD_MASK 0x3FFu
#define CHIP_I2C_CR2_RD_WRN (1u << 10)
#define CHIP_I2C_CR2_ADD10 (1u << 11)
#define CHIP_I2C_CR2_HEAD10R (1u << 12)
#define CHIP_I2C_CR2_START (1u << 13)
#define CHIP_I2C_CR2_STOP (1u << 14)
#define CHIP_I2C_CR2_NACK (1u << 15)
#define CHIP_I2C_CR2_NBYTES_SHIFT 16u
#define CHIP_I2C_CR2_NBYTES_MASK (0xFFu << 16)
#define CHIP_I2C_CR2_RELOAD (1u << 24)
#define CHIP_I2C_CR2_AUTOEND (1u << 25)

#define CHIP_I2C_OAR1_OA1EN (1u << 15)
#define CHIP_I2C_OAR2_OA2EN (1u << 15)

#define CHIP_I2C_ISR_TXE (1u << 0)
#define CHIP_I2C_ISR_TXIS (1u << 1)
#define CHIP_I2C_ISR_RXNE (1u << 2)
#define CHIP_I2C_ISR_NACKF (1u << 4)
#define CHIP_I2C_ISR_STOPF (1u << 5)
#define CHIP_I2C_ISR_TC (1u << 6)
#define CHIP_I2C_ISR_TCR (1u << 7)
#define CHIP_I2C_ISR_BERR (1u << 8)
#define CHIP_I2C_ISR_ARLO (1u << 9)
#define CHIP_I2C_ISR_OVR (1u << 10)
#define CHIP_I2C_ISR_BUSY (1u << 15)

#define CHIP_I2C_ICR_NACKCF (1u << 4)
#define CHIP_I2C_ICR_STOPCF (1u << 5)
#define CHIP_I2C_ICR_BERRCF (1u << 8)
#define CHIP_I2C_ICR_ARLOCF (1u << 9)
#define CHIP_I2C_ICR_OVRCF (1u << 10)

typedef enum {
    ChipI2cKernelClockPclk1 = 0, // the APB1 bus clock
    ChipI2cKernelClockSysclk = 1,
    ChipI2cKernelClockHsi16 = 2,
    ChipI2cKernelClockMsik = 3,
} ChipI2cKernelClock;

uint32_t chip_i2c1_read(ChipI2cReg reg);
void chip_i2c1_write(ChipI2cReg reg, uint32_t value);
void chip_i2c1_set_kernel_clock(ChipI2cKernelClock source);

#ifdef __cplusplus
}
#endif
