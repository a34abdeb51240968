/*
 * Sends data out of OCTOSPI1, either one byte written by the CPU or a block fed by a GPDMA
 * channel. For a block, the caller waits for idle, sets the length, prepares the channel and
 * starts it, then collects the completion in the channel's interrupt. Nothing here takes a lock,
 * so keeping transfers apart is up to the caller.
 */
#include <hal/velk_hal_octospi.h>

#include <core/kernel.h>
#include <port/chip/chip_gpdma.h>
#include <port/chip/chip_octospi.h>

void velk_hal_octospi_dual_write_init(uint32_t prescaler) {
    // The register holds the divider minus one: a prescaler of 4 is written as 3, and 0 would wrap
    // around.
    chip_octospi_write(ChipOctospiRegDcr2, prescaler - 1);
    chip_octospi_write(ChipOctospiRegCcr, 2u << CHIP_OCTOSPI_CCR_DMODE_SHIFT); // dual lines
    chip_octospi_write(ChipOctospiRegCr, CHIP_OCTOSPI_CR_EN | CHIP_OCTOSPI_CR_DMAEN); // indirect write
}

void velk_hal_octospi_deinit(void) { chip_octospi_write(ChipOctospiRegCr, 0); }

bool velk_hal_octospi_is_busy(void) { return (chip_octospi_read(ChipOctospiRegSr) & CHIP_OCTOSPI_SR_BUSY) != 0; }

bool velk_hal_octospi_wait_idle(uint32_t timeout_us) {
    for(uint32_t waited = 0; velk_hal_octospi_is_busy(); waited++) {
        if(waited >= timeout_us) return false;
        velk_delay_us(1);
    }
    chip_octospi_write(ChipOctospiRegFcr, CHIP_OCTOSPI_FCR_CTCF);
    return true;
}

void velk_hal_octospi_set_length(uint32_t bytes) { chip_octospi_write(ChipOctospiRegDlr, bytes - 1); }

void velk_hal_octospi_send_byte(uint8_t byte) {
    // A register value of 0 means one byte. It replaces any length set earlier, so a block
    // transfer needs its length set again.
    chip_octospi_write(ChipOctospiRegDlr, 0);
    chip_octospi_write(ChipOctospiRegDr, byte);
    for(uint32_t polls = 0; velk_hal_octospi_is_busy() && polls < 100; polls++) {
    }
    chip_octospi_write(ChipOctospiRegFcr, CHIP_OCTOSPI_FCR_CTCF);
}

void velk_hal_octospi_dma_prepare(uint32_t channel, const void* data, uint32_t bytes, bool interrupt) {
    chip_gpdma_write(channel, ChipGpdmaRegCcr, 0);
    chip_gpdma_write(channel, ChipGpdmaRegCfcr, CHIP_GPDMA_CSR_TCF | CHIP_GPDMA_CSR_HTF);
    // Only the source address advances; the destination stays on the interface's data register.
    chip_gpdma_write(channel, ChipGpdmaRegCtr1, CHIP_GPDMA_CTR1_SINC);
    chip_gpdma_write(channel, ChipGpdmaRegCtr2, CHIP_GPDMA_REQ_OCTOSPI1);
    chip_gpdma_write(channel, ChipGpdmaRegCbr1, bytes);
    chip_gpdma_write(channel, ChipGpdmaRegCsar, (uintptr_t)data);
    chip_gpdma_write(channel, ChipGpdmaRegCdar, chip_octospi_dr_address());
    // No linked item follows, so the channel ends after this one block.
    chip_gpdma_write(channel, ChipGpdmaRegCllr, 0);
    chip_gpdma_write(channel, ChipGpdmaRegCcr, interrupt ? CHIP_GPDMA_CCR_TCIE : 0);
}

void velk_hal_octospi_dma_start(uint32_t channel) {
    // Reading first keeps the interrupt enable chosen when the channel was prepared.
    uint32_t ccr = (uint32_t)chip_gpdma_read(channel, ChipGpdmaRegCcr);
    chip_gpdma_write(channel, ChipGpdmaRegCcr, ccr | CHIP_GPDMA_CCR_EN);
}

void velk_hal_octospi_dma_stop(uint32_t channel) { chip_gpdma_write(channel, ChipGpdmaRegCcr, 0); }

bool velk_hal_octospi_dma_take_complete(uint32_t channel) {
    uint32_t csr = (uint32_t)chip_gpdma_read(channel, ChipGpdmaRegCsr);
    // Only flags seen in this read are cleared, so one that rises in between stays pending for the
    // next call.
    chip_gpdma_write(channel, ChipGpdmaRegCfcr, csr & (CHIP_GPDMA_CSR_TCF | CHIP_GPDMA_CSR_HTF));
    return (csr & CHIP_GPDMA_CSR_TCF) != 0;
}
