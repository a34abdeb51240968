/*
 * Brings the audio block to a configured but stopped state and services the DMA channel that goes
 * with it. velk_hal_sai_init runs the steps in order: clocks and pins, amplifier, a confirmed stop
 * of the block, frame set-up, then the DMA channel. The stop comes first because the block's
 * configuration must not change while it is enabled. The global velk_hal_sai is shared by
 * initialisation and the interrupt handler, which gets it as its context, clears the channel's
 * flags and passes half and full transfer events to an optional callback.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_sai.h>

#include <port/chip/chip_gpdma.h>
#include <port/chip/chip_rcc.h>
#include <port/chip/chip_sai.h>
#include <core/check.h>
#include <core/log.h>

#define TAG "VelkHalSAI"
#define SAI_FRAME_RATE_HZ 44100u
#define SAI_MCLK_PER_FRAME 256u
#define SAI_MCKDIV_MAX 63u
// The disable poll reads the enable bit at most (core clock / 7000) x 4 times.
#define SAI_DISABLE_POLL_CYCLES 7000u
#define SAI_DISABLE_POLL_ROUNDS 4u

VelkHalSai velk_hal_sai = {NULL, NULL, 0, 0, 0, NULL};

// Works in tenths so that the last digit of t shows the fraction: 22,579,200 Hz gives t = 20 and
// divider 2, 32,000,000 Hz gives t = 28 and still 2, 33,000,000 Hz gives t = 29 and 3. The 64-bit
// product keeps kernel_hz x 10 from overflowing.
uint32_t velk_hal_sai_mck_divider(uint32_t kernel_hz) {
    uint32_t t = (uint32_t)((uint64_t)kernel_hz * 10u / (SAI_MCLK_PER_FRAME * SAI_FRAME_RATE_HZ));
    return t / 10u + (t % 10u > 8u ? 1u : 0u);
}

void velk_hal_sai_init_pins(VelkHalSaiPinDriver driver) {
    const GpioPin* pins[] = {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck};
    for(const GpioPin* pin : pins) {
        if(driver == VelkHalSaiPinDriverPeripheral)
            velk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1);
        else
            velk_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
    }
}

bool velk_hal_sai_disable(void) {
    chip_sai_write(ChipSaiRegAcr1, chip_sai_read(ChipSaiRegAcr1) & ~CHIP_SAI_ACR1_SAIEN);
    // At 160 MHz the bound is 22,857 x 4 = 91,428 reads. Polling is needed because the enable bit
    // stays set until the current frame has ended.
    uint32_t polls = velk_hal_clock_get_core_freq() / SAI_DISABLE_POLL_CYCLES * SAI_DISABLE_POLL_ROUNDS;
    for(uint32_t i = 0; i < polls; i++) {
        if(!(chip_sai_read(ChipSaiRegAcr1) & CHIP_SAI_ACR1_SAIEN)) return true;
    }
    return false;
}

void velk_hal_sai_isr(void* context) {
    VelkHalSai* sai = (VelkHalSai*)context;
    const uint32_t channel = sai->dma_channel;
    uint32_t csr = (uint32_t)chip_gpdma_read(channel, ChipGpdmaRegCsr);
    if(csr & CHIP_GPDMA_CSR_TCF) {
        // Cleared before the callback runs, so that an event raised during the callback sets the
        // flag again instead of being lost.
        chip_gpdma_write(channel, ChipGpdmaRegCfcr, CHIP_GPDMA_CSR_TCF);
        if(sai->callback) sai->callback(VelkHalSaiEventTransferComplete, sai->callback_context);
    }
    if(csr & CHIP_GPDMA_CSR_HTF) {
        chip_gpdma_write(channel, ChipGpdmaRegCfcr, CHIP_GPDMA_CSR_HTF);
        if(sai->callback) sai->callback(VelkHalSaiEventHalfTransfer, sai->callback_context);
    }
    static const struct {
        uint32_t flag;
        const char* message;
    } errors[] = {
        {CHIP_GPDMA_CSR_TOF, "SAI DMA trigger overrun"},
        {CHIP_GPDMA_CSR_USEF, "SAI DMA user setting error Hi"},
        {CHIP_GPDMA_CSR_ULEF, "SAI DMA user setting error Lo"},
        {CHIP_GPDMA_CSR_DTEF, "SAI DMA data transfer error"},
    };
    // DMA errors are fatal: the first one found in table order supplies the crash message.
    for(const auto& error : errors) {
        if(csr & error.flag) {
            chip_gpdma_write(channel, ChipGpdmaRegCfcr, error.flag);
            velk_crash(error.message);
        }
    }
}

void velk_hal_sai_init_dma(void) {
    velk_check(velk_hal_dma_allocate_gpdma_channel(&velk_hal_sai.dma_channel));
    const uint32_t channel = velk_hal_sai.dma_channel;
    chip_gpdma_write(channel, ChipGpdmaRegCcr,
                     chip_gpdma_read(channel, ChipGpdmaRegCcr) | CHIP_GPDMA_CCR_TCIE | CHIP_GPDMA_CCR_HTIE |
                         CHIP_GPDMA_CCR_DTEIE | CHIP_GPDMA_CCR_ULEIE | CHIP_GPDMA_CCR_USEIE | CHIP_GPDMA_CCR_TOIE);
    velk_hal_interrupt_set_isr_ex((VelkHalInterruptId)velk_hal_dma_get_gpdma_interrupt_id(channel),
                                  VelkHalInterruptPriorityNormal, velk_hal_sai_isr, &velk_hal_sai);
}

// Block A: master transmitter, free protocol, 16-bit data MSB first, outputs on the falling
// clock edge, asynchronous, mono, master clock 256 x frame rate (not output); FIFO threshold
// empty, no companding; 32-bit frames whose 16-bit active-low sync marks the channel side, one
// bit early; two 16-bit slots, both enabled; no PDM.
static void sai_configure_block_a(uint32_t divider) {
    // Replaces the whole register, which also clears the DMA request bit; velk_hal_sai_init
    // therefore sets that bit only after this function.
    chip_sai_write(ChipSaiRegAcr1, (0u << CHIP_SAI_ACR1_MODE_SHIFT) | (0u << CHIP_SAI_ACR1_PRTCFG_SHIFT) |
                                       (4u << CHIP_SAI_ACR1_DS_SHIFT) | CHIP_SAI_ACR1_CKSTR |
                                       (0u << CHIP_SAI_ACR1_SYNCEN_SHIFT) | CHIP_SAI_ACR1_MONO |
                                       (divider << CHIP_SAI_ACR1_MCKDIV_SHIFT));
    chip_sai_write(ChipSaiRegAcr2, (0u << CHIP_SAI_ACR2_FTH_SHIFT) | (0u << CHIP_SAI_ACR2_COMP_SHIFT));
    // Lengths are stored minus one: 31 is a 32-bit frame and 15 a 16-bit sync. The slot count
    // below follows the same rule, so 1 means two slots.
    chip_sai_write(ChipSaiRegAfrcr, (31u << CHIP_SAI_AFRCR_FRL_SHIFT) | (15u << CHIP_SAI_AFRCR_FSALL_SHIFT) |
                                        CHIP_SAI_AFRCR_FSDEF | CHIP_SAI_AFRCR_FSOFF);
    chip_sai_write(ChipSaiRegAslotr, (0u << CHIP_SAI_ASLOTR_FBOFF_SHIFT) | (1u << CHIP_SAI_ASLOTR_SLOTSZ_SHIFT) |
                                         (1u << CHIP_SAI_ASLOTR_NBSLOT_SHIFT) |
                                         (0xFFFFu << CHIP_SAI_ASLOTR_SLOTEN_SHIFT));
    chip_sai_write(ChipSaiRegPdmcr, 0);
}

bool velk_hal_sai_init(void) {
    chip_rcc_set_sai1_clock(ChipRccSai1ClockPll1P);
    velk_hal_bus_enable(VelkHalBusSAI1);
    velk_hal_sai_init_pins(VelkHalSaiPinDriverPeripheral);
    velk_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(velk_hal_sai.ns4168);

    if(!velk_hal_sai_disable()) {
        VELK_LOG_E(TAG, "velk_hal_sai_disable failed");
        return false;
    }

    chip_sai_write(ChipSaiRegGcr, 0);
    uint32_t kernel_hz = velk_hal_clock_get_freq(VelkHalClockHwSAI1);
    uint32_t divider = velk_hal_sai_mck_divider(kernel_hz);
    // The hardware takes a divider of 0 as 1.
    uint32_t frame_rate = kernel_hz / ((divider ? divider : 1u) * SAI_MCLK_PER_FRAME);
    VELK_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", (unsigned long)divider, (unsigned long)frame_rate);
    VELK_LOG_I(TAG, "error: %.2f%%",
               ((double)frame_rate - SAI_FRAME_RATE_HZ) / SAI_FRAME_RATE_HZ * 100.0);
    // Checked after logging, so that a rejected divider can still be read in the log. A larger
    // value would not fit the divider field.
    velk_check(divider <= SAI_MCKDIV_MAX);
    sai_configure_block_a(divider);

    velk_hal_sai_init_dma();
    chip_sai_write(ChipSaiRegAcr1, chip_sai_read(ChipSaiRegAcr1) | CHIP_SAI_ACR1_DMAEN);
    VELK_LOG_I(TAG, "velk_hal_sai_init done");
    return true;
}
