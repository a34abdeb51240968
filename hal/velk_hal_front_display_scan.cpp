/*
 * Keeps the panel's line scan running in hardware and tells its client when a new image can start
 * without cutting into a scan frame. One static object is shared by the setup code and two
 * interrupt handlers. Arming sets a flag; the DMA handler trades it for a single timer compare
 * interrupt, and the timer handler either calls the client or arms again if it came too late.
 * Initialisation has to succeed before the start call, and turning the output on or off only
 * rewrites the table that the DMA keeps reading.
 */
#include <hal/velk_hal_front_display_scan.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_gpdma.h>
#include <port/chip/chip_spi.h>
#include <port/chip/chip_tim.h>
#include <core/check.h>
#include <core/log.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>

#include <string.h>

#define TAG "FrontDisplayScan"
#define SCAN_LINES 24u
#define SCAN_BLANK 0x20u
#define SCAN_PRESCALER 16u
// A line lasts 16 * 180 = 2880 timer clocks. A grayscale burst takes 10 * 2 * 138 = 2760, so with
// both timers fed at the same rate it ends 120 clocks before the next line triggers another. A
// change to one of these numbers has to keep the burst shorter than the line.
#define SCAN_TICKS_PER_LINE 180u
#define SCAN_LATCH_TICK 176u
// Ten ticks before the line ends, which is the time the frame-boundary callback has to get its
// transfer going.
#define SCAN_SYNC_TICK 170u
#define GCLK_PRESCALER 10u
#define GCLK_PERIOD 2u
#define GCLK_PULSES 138u
#define SCAN_TIM5_HW_PRIORITY 7u // the level of VelkHalInterruptPriorityHighest
#define GPIO_AF2_TIM5 ((GpioAltFn)2)
#define GPIO_AF3_TIM8 ((GpioAltFn)3)
#define GPIO_AF5_SPI2 ((GpioAltFn)5)

// The DMA reads both the node and the table while the scan runs, so this object has to stay at one
// address; it is static for the whole run.
typedef struct {
    ChipGpdmaNode node; // loops back on itself
    uint32_t dma_channel;
    bool dma_allocated;
    // Volatile because it is set from ordinary code and is read and changed in interrupt handlers.
    volatile bool sync_armed;
    VelkHalFrontDisplayScanCallback on_frame_boundary;
    uint8_t scan_order_table[SCAN_LINES];
} FrontDisplayScan;

static FrontDisplayScan front_display_scan;

// Code k is latched at the end of line k and selects the line that follows.
static const uint8_t scan_order[SCAN_LINES] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                                               0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                                               0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};

static void scan_pins(bool active) {
    if(active) {
        velk_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                              GPIO_AF5_SPI2);
        velk_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                              GPIO_AF5_SPI2);
        velk_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                              GPIO_AF2_TIM5);
        velk_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                              GPIO_AF3_TIM8);
    } else {
        // Inputs with pull-downs hold the lines low while nothing drives them.
        velk_hal_gpio_init(&gpio_front_display_scan_sdi, GpioModeInput, GpioPullDown, GpioSpeedLow);
        velk_hal_gpio_init(&gpio_front_display_scan_clk, GpioModeInput, GpioPullDown, GpioSpeedLow);
        velk_hal_gpio_init(&gpio_front_display_scan_latch, GpioModeInput, GpioPullDown, GpioSpeedLow);
        velk_hal_gpio_init(&gpio_front_display_gclk, GpioModeInput, GpioPullDown, GpioSpeedLow);
    }
}

// The list has written every line's code and waits for the next frame's first update: the scan
// is in its frame's last line. An interrupt taken late (after a long masked stretch) finds the
// list already into the next frame.
static bool scan_in_last_line(const FrontDisplayScan* s) {
    // The remaining count is reloaded to 24 when the list loops and drops to 23 at the next
    // frame's first request, so 24 means that request hasn't come yet.
    return ((uint32_t)chip_gpdma_read(s->dma_channel, ChipGpdmaRegCbr1) & CHIP_GPDMA_CBR1_BNDT_MASK) == SCAN_LINES;
}

// The end of a scan frame: the armed transfer gets the next frame-sync compare, once. Too late for
// this frame's compare, it waits for the next frame's end.
static void scan_dma_isr(void* context) {
    (void)context;
    FrontDisplayScan* s = &front_display_scan;
    uint32_t csr = (uint32_t)chip_gpdma_read(s->dma_channel, ChipGpdmaRegCsr);
    // Writes back only the flags just read, so one that rises in between stays set for another
    // interrupt.
    chip_gpdma_write(s->dma_channel, ChipGpdmaRegCfcr, csr & (CHIP_GPDMA_CSR_TCF | CHIP_GPDMA_CSR_HTF));
    // Past tick 170 the next compare would come one line later, inside the new frame. At tick 172,
    // for example, the flag stays armed and the following frame end is used.
    if((csr & CHIP_GPDMA_CSR_TCF) && s->sync_armed && scan_in_last_line(s) &&
       chip_tim_read(ChipTim5, ChipTimRegCnt) < SCAN_SYNC_TICK) {
        s->sync_armed = false;
        // The compare flag rises on every line, interrupt enabled or not, so a stale one would
        // fire at once. Writing 0 clears a timer flag and writing 1 leaves it, hence the inverted
        // mask.
        chip_tim_write(ChipTim5, ChipTimRegSr, ~CHIP_TIM_SR_CC1IF);
        // The OR keeps UDE set; without it the scan DMA would get no more requests.
        chip_tim_write(ChipTim5, ChipTimRegDier, chip_tim_read(ChipTim5, ChipTimRegDier) | CHIP_TIM_DIER_CC1IE);
    }
}

// The frame-sync compare near the end of the last line: the transfer starts before the next frame.
// Taken late (the next frame has begun), it waits for the next frame's end instead, so a frame
// never starts in the middle of a scan frame.
extern "C" void TIM5_IRQHandler(void) {
    FrontDisplayScan* s = &front_display_scan;
    if(!(chip_tim_read(ChipTim5, ChipTimRegSr) & CHIP_TIM_SR_CC1IF)) return;
    chip_tim_write(ChipTim5, ChipTimRegSr, ~CHIP_TIM_SR_CC1IF);
    // Switched off again at once, otherwise the compare would interrupt on every line.
    chip_tim_write(ChipTim5, ChipTimRegDier, chip_tim_read(ChipTim5, ChipTimRegDier) & ~CHIP_TIM_DIER_CC1IE);
    if(!scan_in_last_line(s)) {
        s->sync_armed = true;
        return;
    }
    s->on_frame_boundary();
}

static void scan_timers_init(void) {
    velk_hal_bus_enable(VelkHalBusTIM5);
    // The prescaler, reload and repetition registers count from zero, so each takes its value
    // minus one.
    chip_tim_write(ChipTim5, ChipTimRegPsc, SCAN_PRESCALER - 1);
    chip_tim_write(ChipTim5, ChipTimRegArr, SCAN_TICKS_PER_LINE - 1);
    chip_tim_write(ChipTim5, ChipTimRegCcr1, SCAN_SYNC_TICK);
    chip_tim_write(ChipTim5, ChipTimRegCcr2, SCAN_LATCH_TICK);
    // The 8-bit shift here and the 4-bit shift below select channel 2. In this PWM mode the latch
    // output is high for ticks 0-175, low for 176-179, and rises again as the next line begins.
    // Channel 1 has no output and serves only as the sync compare.
    chip_tim_write(ChipTim5, ChipTimRegCcmr1, CHIP_TIM_OCM_PWM1 << (CHIP_TIM_CCMR_OC1M_SHIFT + 8));
    chip_tim_write(ChipTim5, ChipTimRegCcer, CHIP_TIM_CCER_CC1E << 4);
    // Each update goes out as a trigger, which starts the grayscale burst, and also requests one
    // DMA byte through UDE.
    chip_tim_write(ChipTim5, ChipTimRegCr2, CHIP_TIM_CR2_MMS_UPDATE);
    chip_tim_write(ChipTim5, ChipTimRegDier, CHIP_TIM_DIER_UDE);

    velk_hal_bus_enable(VelkHalBusTIM8);
    chip_tim_write(ChipTim8, ChipTimRegPsc, GCLK_PRESCALER - 1);
    chip_tim_write(ChipTim8, ChipTimRegArr, GCLK_PERIOD - 1);
    // One-pulse mode stops the counter at its update event, and the repetition count puts that off
    // until 138 periods have passed.
    chip_tim_write(ChipTim8, ChipTimRegRcr, GCLK_PULSES - 1);
    chip_tim_write(ChipTim8, ChipTimRegCcr1, GCLK_PERIOD / 2);
    chip_tim_write(ChipTim8, ChipTimRegCcmr1, CHIP_TIM_OCM_PWM1 << CHIP_TIM_CCMR_OC1M_SHIFT);
    chip_tim_write(ChipTim8, ChipTimRegCcer, CHIP_TIM_CCER_CC1E);
    // TIM8 keeps its outputs off until MOE is set, whatever the channel enable says.
    chip_tim_write(ChipTim8, ChipTimRegBdtr, CHIP_TIM_BDTR_MOE);
    chip_tim_write(ChipTim8, ChipTimRegSmcr,
                   CHIP_TIM_SMCR_SMS_TRIGGER | (CHIP_TIM8_ITR_TIM5 << CHIP_TIM_SMCR_TS_SHIFT));
    chip_tim_write(ChipTim8, ChipTimRegCr1, CHIP_TIM_CR1_OPM);
}

static void scan_port_init(void) {
    velk_hal_bus_enable(VelkHalBusSPI2);
    chip_spi_write(ChipSpi2, ChipSpiRegCfg1, 7); // 8-bit frames, prescaler 2
    chip_spi_write(ChipSpi2, ChipSpiRegCfg2, CHIP_SPI_CFG2_MASTER | (1u << CHIP_SPI_CFG2_COMM_SHIFT) | CHIP_SPI_CFG2_SSM);
    // The configuration is written first because it can't be changed once SPE is set, and CSTART
    // takes effect only with SPE already on. The port then waits for bytes from the DMA.
    chip_spi_write(ChipSpi2, ChipSpiRegCr1, CHIP_SPI_CR1_SPE);
    chip_spi_write(ChipSpi2, ChipSpiRegCr1, CHIP_SPI_CR1_SPE | CHIP_SPI_CR1_CSTART);
}

static bool scan_dma_init(void) {
    FrontDisplayScan* s = &front_display_scan;
    if(!velk_hal_dma_allocate_gpdma_channel(&s->dma_channel)) {
        VELK_LOG_E(TAG, "No free DMA channel");
        return false;
    }
    s->dma_allocated = true;
    s->node.ctr1 = CHIP_GPDMA_CTR1_SINC;
    s->node.ctr2 = CHIP_GPDMA_REQ_TIM5_UP;
    s->node.cbr1 = SCAN_LINES;
    s->node.sar = (uintptr_t)s->scan_order_table;
    s->node.dar = chip_spi_txdr_address(ChipSpi2);
    s->node.llr = (uintptr_t)&s->node;
    // With a zero count the channel has nothing of its own to move, so once enabled it loads the
    // node first and runs from that.
    chip_gpdma_write(s->dma_channel, ChipGpdmaRegCbr1, 0);
    chip_gpdma_write(s->dma_channel, ChipGpdmaRegCllr, (uintptr_t)&s->node);
    velk_hal_interrupt_set_isr_ex((VelkHalInterruptId)velk_hal_dma_get_gpdma_interrupt_id(s->dma_channel),
                                  VelkHalInterruptPriorityHighest, scan_dma_isr, s);
    return true;
}

bool velk_hal_front_display_scan_init(VelkHalFrontDisplayScanCallback on_frame_boundary) {
    velk_check(on_frame_boundary);
    FrontDisplayScan* s = &front_display_scan;
    // Call this only when no scan is set up: the wipe also forgets a DMA channel that is still
    // held.
    memset(s, 0, sizeof *s);
    s->on_frame_boundary = on_frame_boundary;
    memset(s->scan_order_table, SCAN_BLANK, sizeof s->scan_order_table);
    // Nothing but the state object has been touched at this point, so a failure needs no undoing.
    if(!scan_dma_init()) return false;
    scan_pins(true);
    scan_timers_init();
    scan_port_init();
    // Sharing one level with the scan DMA interrupt keeps the two handlers from interrupting each
    // other while they change the armed flag and the interrupt enables.
    chip_nvic_set_priority(CHIP_TIM5_IRQN, SCAN_TIM5_HW_PRIORITY);
    chip_nvic_clear_pending(CHIP_TIM5_IRQN);
    chip_nvic_enable_irq(CHIP_TIM5_IRQN);
    return true;
}

void velk_hal_front_display_scan_start(void) {
    FrontDisplayScan* s = &front_display_scan;
    // The timer first: the list's first request is its first update.
    chip_tim_write(ChipTim5, ChipTimRegCr1, CHIP_TIM_CR1_CEN);
    chip_gpdma_write(s->dma_channel, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_TCIE | CHIP_GPDMA_CCR_EN);
}

void velk_hal_front_display_scan_deinit(void) {
    FrontDisplayScan* s = &front_display_scan;
    // Makes a call after a failed initialisation, or a second call, do nothing.
    if(!s->dma_allocated) return;
    // The order matters: interrupts stop first, then the timers that feed requests, then the DMA
    // channel. The bus clocks go last of these, since the register writes before them need a
    // running clock.
    chip_nvic_disable_irq(CHIP_TIM5_IRQN);
    chip_tim_write(ChipTim5, ChipTimRegCr1, 0);
    chip_tim_write(ChipTim5, ChipTimRegDier, 0);
    chip_tim_write(ChipTim8, ChipTimRegCr1, 0);
    chip_tim_write(ChipTim8, ChipTimRegSmcr, 0);
    chip_spi_write(ChipSpi2, ChipSpiRegCr1, 0);
    velk_hal_dma_free_gpdma_channel(s->dma_channel);
    s->dma_allocated = false;
    velk_hal_bus_disable(VelkHalBusTIM5);
    velk_hal_bus_disable(VelkHalBusTIM8);
    velk_hal_bus_disable(VelkHalBusSPI2);
    chip_nvic_clear_pending(CHIP_TIM5_IRQN);
    scan_pins(false);
}

void velk_hal_front_display_scan_output_enable(bool enable) {
    FrontDisplayScan* s = &front_display_scan;
    if(enable) memcpy(s->scan_order_table, scan_order, sizeof scan_order);
    else memset(s->scan_order_table, SCAN_BLANK, sizeof s->scan_order_table);
}

// Calls made before the boundary merge into one callback, since this is a flag and not a count.
void velk_hal_front_display_scan_data_sync_enable(void) { front_display_scan.sync_armed = true; }
