/*
 * Runs the UCPD1 controller for a Power Delivery sink: two GPDMA channels move the message bytes,
 * and the interrupt passes events to the owner's callbacks. All of it shares one static record,
 * which velk_hal_ucpd_init fills before it claims the interrupt. Init unmasks just the Type-C and
 * hard reset events and leaves the receive channel programmed but stopped. To exchange messages
 * the owner then selects a CC line, arms reception, enables the receiver and unmasks the message
 * interrupts.
 */
#include <hal/velk_hal_ucpd.h>

#include <core/check.h>
#include <core/kernel.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>
#include <port/chip/chip_gpdma.h>
#include <port/chip/chip_ucpd.h>

#define UCPD_IRQ_PD_MASK                                                                                       \
    (CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGDISC |             \
     CHIP_UCPD_SR_TXMSGABT)
#define UCPD_TYPEC_EVENTS (CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2)

// Only pointers are kept, so the receive buffer, the callback table and whatever the context
// points to must stay valid while the interrupt is in use.
static struct {
    uint32_t rx_dma_ch, tx_dma_ch;
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const VelkHalUcpdCallbacks* callbacks;
    void* context;
} ucpd;

// `clear` is applied before `set`, so a bit in both ends up set. The on/off functions below rely
// on this: they pass their bits in `clear` and repeat them in `set` only when the bits must become
// 1.
static void ucpd_modify(ChipUcpdReg reg, uint32_t clear, uint32_t set) {
    chip_ucpd1_write(reg, (chip_ucpd1_read(reg) & ~clear) | set);
}

// Stops and resets the channel, then programs one block of `size` bytes.
static void dma_arm(uint32_t ch, uintptr_t src, uintptr_t dst, uint32_t ctr1, uint32_t request, uint32_t size) {
    chip_gpdma_write(ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_RESET);
    chip_gpdma_write(ch, ChipGpdmaRegCtr1, ctr1);
    chip_gpdma_write(ch, ChipGpdmaRegCtr2, request);
    chip_gpdma_write(ch, ChipGpdmaRegCbr1, size);
    chip_gpdma_write(ch, ChipGpdmaRegCsar, src);
    chip_gpdma_write(ch, ChipGpdmaRegCdar, dst);
    chip_gpdma_write(ch, ChipGpdmaRegCllr, 0);
}

static void rx_dma_arm(void) {
    dma_arm(ucpd.rx_dma_ch, chip_ucpd1_rxdr_address(), (uintptr_t)ucpd.rx_buffer, CHIP_GPDMA_CTR1_DINC,
            CHIP_GPDMA_REQ_UCPD1_RX, ucpd.rx_size);
}

// Reprograms the whole block before enabling, so a message is written from the start of the buffer
// whatever the previous one left in the channel.
void velk_hal_ucpd_rx_arm(void) {
    rx_dma_arm();
    chip_gpdma_write(ucpd.rx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_EN);
}

void velk_hal_ucpd_rx_stop(void) { chip_gpdma_write(ucpd.rx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_RESET); }

// The DMA reads `data` while the message goes out, so the bytes must stay unchanged until tx_done.
// The channel is enabled before TXSEND so that it can serve the transmitter's first request.
void velk_hal_ucpd_transmit(const uint8_t* data, uint8_t size) {
    dma_arm(ucpd.tx_dma_ch, (uintptr_t)data, chip_ucpd1_txdr_address(), CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_UCPD1_TX,
            size);
    chip_gpdma_write(ucpd.tx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_EN);
    chip_ucpd1_write(ChipUcpdRegTxOrdset, CHIP_UCPD_ORDSET_SOP);
    chip_ucpd1_write(ChipUcpdRegTxPaysz, size);
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_TXMODE_MASK, CHIP_UCPD_CR_TXSEND);
}

void velk_hal_ucpd_send_hard_reset(void) { ucpd_modify(ChipUcpdRegCr, 0, CHIP_UCPD_CR_TXHRST); }

void velk_hal_ucpd_rx_enable(bool on) { ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_PHYRXEN, on ? CHIP_UCPD_CR_PHYRXEN : 0); }

// Any value other than 2 selects CC1.
void velk_hal_ucpd_select_line(uint8_t line) {
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_PHYCCSEL, line == 2 ? CHIP_UCPD_CR_PHYCCSEL : 0);
}

void velk_hal_ucpd_pd_interrupts(bool on) { ucpd_modify(ChipUcpdRegImr, UCPD_IRQ_PD_MASK, on ? UCPD_IRQ_PD_MASK : 0); }

// The register bits disable the detectors, so the sense is inverted: on clears both bits, off sets
// them.
void velk_hal_ucpd_typec_detectors(bool on) {
    uint32_t bits = CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS;
    ucpd_modify(ChipUcpdRegCr, bits, on ? 0 : bits);
}

void velk_hal_ucpd_cc_levels(uint8_t* cc1, uint8_t* cc2) {
    uint32_t sr = chip_ucpd1_read(ChipUcpdRegSr);
    *cc1 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC1_SHIFT) & 3u);
    *cc2 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC2_SHIFT) & 3u);
}

uint32_t velk_hal_ucpd_rx_dma_channel(void) { return ucpd.rx_dma_ch; }
uint32_t velk_hal_ucpd_tx_dma_channel(void) { return ucpd.tx_dma_ch; }

static void ucpd_dma_init(void) {
    velk_check(velk_hal_dma_allocate_gpdma_channel(&ucpd.rx_dma_ch));
    velk_check(velk_hal_dma_allocate_gpdma_channel(&ucpd.tx_dma_ch));
    // Receive: from RXDR into the buffer, bytes, destination incrementing, one block.
    rx_dma_arm();
    // Transmit: memory (set per message) to TXDR, bytes, source incrementing.
    dma_arm(ucpd.tx_dma_ch, 0, chip_ucpd1_txdr_address(), CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_UCPD1_TX, 0);
}

// The event is acknowledged before the levels are read, so a change in between raises the flag
// again instead of being lost. The detectors stay off until the owner calls
// velk_hal_ucpd_typec_detectors(true).
static void ucpd_irq_typec(void) {
    chip_ucpd1_write(ChipUcpdRegIcr, UCPD_TYPEC_EVENTS);
    uint8_t cc1, cc2;
    velk_hal_ucpd_cc_levels(&cc1, &cc2);
    velk_hal_ucpd_typec_detectors(false);
    ucpd.callbacks->typec(ucpd.context, cc1, cc2);
}

static void ucpd_irq_received(uint32_t sr) {
    chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXMSGEND);
    // Stopping the channel keeps the buffer still during rx_done. The re-arm afterwards starts at
    // its first byte again, so the owner must use or copy the message before returning.
    velk_hal_ucpd_rx_stop();
    if(sr & CHIP_UCPD_SR_RXOVR) chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXOVR);
    bool error = (sr & CHIP_UCPD_SR_RXERR) != 0;
    if(error) chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXERR);
    ucpd.callbacks->rx_done(ucpd.context, error);
    velk_hal_ucpd_rx_arm();
}

static void ucpd_irq_handler(void* context) {
    (void)context;
    uint32_t sr = chip_ucpd1_read(ChipUcpdRegSr) & chip_ucpd1_read(ChipUcpdRegImr);
    if(sr & UCPD_TYPEC_EVENTS) ucpd_irq_typec();
    if(sr & CHIP_UCPD_SR_TXMSGSENT) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_TXMSGSENT);
        ucpd.callbacks->tx_done(ucpd.context);
    }
    if(sr & CHIP_UCPD_SR_RXORDDET) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXORDDET);
        ucpd.callbacks->rx_ordered_set(ucpd.context, (uint8_t)(chip_ucpd1_read(ChipUcpdRegRxOrdset) & 7u));
    }
    // The status is read again without the mask: RXERR and RXOVR are not among the unmasked
    // events, so `sr` cannot show them.
    if(sr & CHIP_UCPD_SR_RXMSGEND) ucpd_irq_received(chip_ucpd1_read(ChipUcpdRegSr));
    if(sr & CHIP_UCPD_SR_RXHRSTDET) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXHRSTDET);
        ucpd.callbacks->hard_reset(ucpd.context);
    }
    if(sr & (CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXMSGABT)) {
        // A transmission the hardware dropped frees the transmitter too, or senders wait for ever.
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXMSGABT);
        ucpd.callbacks->tx_done(ucpd.context);
    }
}

// The handler calls the table's entries without a null test, so each of them must be set.
void velk_hal_ucpd_init(uint8_t* rx_buffer, uint32_t rx_size, uint32_t typec_wait_ms,
                        const VelkHalUcpdCallbacks* callbacks, void* context) {
    velk_check(callbacks && rx_buffer);
    ucpd.rx_buffer = rx_buffer;
    ucpd.rx_size = rx_size;
    ucpd.callbacks = callbacks;
    ucpd.context = context;
    velk_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    velk_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    velk_hal_bus_enable(VelkHalBusUCPD1);
    // Written whole, which leaves UCPDEN clear while the clock settings and accepted ordered sets
    // go in. The steps below enable the controller and then its DMA requests.
    chip_ucpd1_write(ChipUcpdRegCfg1, (1u << CHIP_UCPD_CFG1_PSC_UCPDCLK_SHIFT) | (9u << CHIP_UCPD_CFG1_TRANSWIN_SHIFT) |
                                          (14u << CHIP_UCPD_CFG1_IFRGAP_SHIFT) |
                                          (13u << CHIP_UCPD_CFG1_HBITCLKDIV_SHIFT));
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_FRSRXEN, 0);
    ucpd_dma_init();
    chip_ucpd1_write(ChipUcpdRegImr, UCPD_TYPEC_EVENTS | CHIP_UCPD_SR_RXHRSTDET);
    // 0x1FF clears all nine ordered set enables, so only SOP and hard reset remain accepted.
    ucpd_modify(ChipUcpdRegCfg1, 0x1FFu << CHIP_UCPD_CFG1_RXORDSETEN_SHIFT,
                (CHIP_UCPD_RXORDSET_SOP | CHIP_UCPD_RXORDSET_HARD_RESET) << CHIP_UCPD_CFG1_RXORDSETEN_SHIFT);
    chip_pwr_set_ucpd_dead_battery_disable(true);
    ucpd_modify(ChipUcpdRegCfg1, 0, CHIP_UCPD_CFG1_UCPDEN);
    ucpd_modify(ChipUcpdRegCr, 0,
                (3u << CHIP_UCPD_CR_CCENABLE_SHIFT) | (1u << CHIP_UCPD_CR_ANASUBMODE_SHIFT) | CHIP_UCPD_CR_ANAMODE);
    ucpd_modify(ChipUcpdRegCfg1, 0, CHIP_UCPD_CFG1_RXDMAEN | CHIP_UCPD_CFG1_TXDMAEN);
    // The first Type-C event shows the lines have settled. Without a cable it never comes: the
    // wait is bounded and the interrupt takes any later attach.
    uint32_t start = velk_get_tick();
    // Unsigned subtraction survives a tick wrap: with start 0xFFFFFFFE and a current tick of 3,
    // the elapsed time is 5. A limit of 0 skips the wait.
    while(!(chip_ucpd1_read(ChipUcpdRegSr) & UCPD_TYPEC_EVENTS) && velk_get_tick() - start < typec_wait_ms)
        velk_delay_tick(1);
    // Dropping the flags means a cable seen during the wait gives no typec callback; its levels
    // can be read with velk_hal_ucpd_cc_levels.
    chip_ucpd1_write(ChipUcpdRegIcr, UCPD_TYPEC_EVENTS);
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUCPD1, VelkHalInterruptPriorityHighest, ucpd_irq_handler, NULL);
}
