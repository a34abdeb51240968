// The SPI peripherals of the chip (SPI1, SPI2) in master mode, at register level:
// enable and start (CR1), frame size and baud-rate prescaler (CFG1), direction, master, clock
// polarity and phase, bit order and software slave select (CFG2), status (SR), flag clear (IFCR)
// and the transmit data register (TXDR) in front of a 16-byte FIFO.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipSpi1 = 0,
    ChipSpi2 = 1,
    ChipSpiCount,
} ChipSpi;

typedef enum {
    ChipSpiRegCr1 = 0,
    ChipSpiRegCfg1,
    ChipSpiRegCfg2,
    ChipSpiRegSr, // read only
    ChipSpiRegIfcr, // write 1 to clear
    ChipSpiRegTxdr, // write only
} ChipSpiReg;

#define CHIP_SPI_CR1_SPE (1u << 0)
#define CHIP_SPI_CR1_CSTART (1u << 9)
#define CHIP_SPI_CFG1_DSIZE_MASK 0x1Fu // bits per frame - 1
#define CHIP_SPI_CFG1_MBR_SHIFT 28 // prescaler 2^(MBR + 1)
#define CHIP_SPI_CFG1_MBR_MASK (7u << CHIP_SPI_CFG1_MBR_SHIFT)
#define CHIP_SPI_CFG2_COMM_SHIFT 17 // 0 full duplex, 1 simplex transmit, 2 simplex receive, 3 half duplex
#define CHIP_SPI_CFG2_COMM_MASK (3u << CHIP_SPI_CFG2_COMM_SHIFT)
#define CHIP_SPI_CFG2_MASTER (1u << 22)
#define CHIP_SPI_CFG2_LSBFRST (1u << 23)
#define CHIP_SPI_CFG2_CPHA (1u << 24)
#define CHIP_SPI_CFG2_CPOL (1u << 25)
#define CHIP_SPI_CFG2_SSM (1u << 26)
#define CHIP_SPI_SR_TXP (1u << 1)
#define CHIP_SPI_SR_EOT (1u << 3)
#define CHIP_SPI_SR_OVR (1u << 6)
#define CHIP_SPI_SR_TXC (1u << 12)
#define CHIP_SPI_IFCR_EOTC (1u << 3)
#define CHIP_SPI_IFCR_OVRC (1u << 6)
#define CHIP_SPI_FIFO_FRAMES 16u

uint32_t chip_spi_read(ChipSpi spi, ChipSpiReg reg);
void chip_spi_write(ChipSpi spi, ChipSpiReg reg, uint32_t value);
// TXDR's address, as a DMA channel's destination.
uintptr_t chip_spi_txdr_address(ChipSpi spi);

#ifdef __cplusplus
}
#endif
