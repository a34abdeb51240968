// The sink's hardware side: UCPD1 set-up, its two DMA channels, transmissions and the interrupt.
#include <applications/services/power/usb_pd/power_usb_pd_ucpd.h>

#include <port/chip/chip_gpdma.h>
#include <port/chip/chip_ucpd.h>
#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>

#define TAG "UsbPD"
// How long the set-up waits for the first Type-C event: without a cable none comes.
#define UCPD_TYPEC_WAIT_MS 100

#define UCPD_IRQ_PD_MASK                                                                                       \
    (CHIP_UCPD_SR_RXORDDET | CHIP_UCPD_SR_RXMSGEND | CHIP_UCPD_SR_TXMSGSENT | CHIP_UCPD_SR_TXMSGDISC |             \
     CHIP_UCPD_SR_TXMSGABT)
#define UCPD_TYPEC_EVENTS (CHIP_UCPD_SR_TYPECEVT1 | CHIP_UCPD_SR_TYPECEVT2)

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

void ucpd_rx_arm(PowerUsbPd* pd) {
    dma_arm(pd->rx_dma_ch, chip_ucpd1_rxdr_address(), (uintptr_t)pd->rx_msg.rx_done.data, CHIP_GPDMA_CTR1_DINC,
            CHIP_GPDMA_REQ_UCPD1_RX, sizeof(pd->rx_msg.rx_done.data));
    chip_gpdma_write(pd->rx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_EN);
}

void ucpd_rx_stop(PowerUsbPd* pd) {
    chip_gpdma_write(pd->rx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_RESET);
}

void ucpd_transmit(PowerUsbPd* pd, const uint8_t* data, uint8_t size, uint8_t ord_set) {
    velk_check(ord_set == PdOrdSetSOP0);
    dma_arm(pd->tx_dma_ch, (uintptr_t)data, chip_ucpd1_txdr_address(), CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_UCPD1_TX,
            size);
    chip_gpdma_write(pd->tx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_EN);
    chip_ucpd1_write(ChipUcpdRegTxOrdset, CHIP_UCPD_ORDSET_SOP);
    chip_ucpd1_write(ChipUcpdRegTxPaysz, size);
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_TXMODE_MASK, CHIP_UCPD_CR_TXSEND);
}

void ucpd_send_hard_reset(void) {
    ucpd_modify(ChipUcpdRegCr, 0, CHIP_UCPD_CR_TXHRST);
}

void ucpd_rx_enable(bool on) {
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_PHYRXEN, on ? CHIP_UCPD_CR_PHYRXEN : 0);
}

void ucpd_select_line(uint8_t line) {
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_PHYCCSEL, line == 2 ? CHIP_UCPD_CR_PHYCCSEL : 0);
}

void ucpd_pd_interrupts(bool on) {
    ucpd_modify(ChipUcpdRegImr, UCPD_IRQ_PD_MASK, on ? UCPD_IRQ_PD_MASK : 0);
}

void ucpd_typec_detectors(bool on) {
    uint32_t bits = CHIP_UCPD_CR_CC1TCDIS | CHIP_UCPD_CR_CC2TCDIS;
    ucpd_modify(ChipUcpdRegCr, bits, on ? 0 : bits);
}

void ucpd_cc_levels(uint8_t* cc1, uint8_t* cc2) {
    uint32_t sr = chip_ucpd1_read(ChipUcpdRegSr);
    *cc1 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC1_SHIFT) & 3u);
    *cc2 = (uint8_t)((sr >> CHIP_UCPD_SR_VSTATE_CC2_SHIFT) & 3u);
}

static void ucpd_dma_init(PowerUsbPd* pd) {
    velk_check(velk_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch));
    velk_check(velk_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch));
    // Receive: from RXDR into rx_msg, bytes, destination incrementing, one block of 32.
    dma_arm(pd->rx_dma_ch, chip_ucpd1_rxdr_address(), (uintptr_t)pd->rx_msg.rx_done.data, CHIP_GPDMA_CTR1_DINC,
            CHIP_GPDMA_REQ_UCPD1_RX, sizeof(pd->rx_msg.rx_done.data));
    // Transmit: memory (set per message) to TXDR, bytes, source incrementing.
    dma_arm(pd->tx_dma_ch, 0, chip_ucpd1_txdr_address(), CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_UCPD1_TX, 0);
}

static void ucpd_irq_handler(void* context);

void ucpd_init(PowerUsbPd* pd) {
    velk_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    velk_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    velk_hal_bus_enable(VelkHalBusUCPD1);
    chip_ucpd1_write(ChipUcpdRegCfg1, (1u << CHIP_UCPD_CFG1_PSC_UCPDCLK_SHIFT) | (9u << CHIP_UCPD_CFG1_TRANSWIN_SHIFT) |
                                          (14u << CHIP_UCPD_CFG1_IFRGAP_SHIFT) |
                                          (13u << CHIP_UCPD_CFG1_HBITCLKDIV_SHIFT));
    ucpd_modify(ChipUcpdRegCr, CHIP_UCPD_CR_FRSRXEN, 0);
    ucpd_dma_init(pd);
    chip_ucpd1_write(ChipUcpdRegImr, UCPD_TYPEC_EVENTS | CHIP_UCPD_SR_RXHRSTDET);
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
    while(!(chip_ucpd1_read(ChipUcpdRegSr) & UCPD_TYPEC_EVENTS) && velk_get_tick() - start < UCPD_TYPEC_WAIT_MS)
        velk_delay_tick(1);
    chip_ucpd1_write(ChipUcpdRegIcr, UCPD_TYPEC_EVENTS);
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUCPD1, VelkHalInterruptPriorityHighest, ucpd_irq_handler, pd);
}

static void pd_post_from_isr(PowerUsbPd* pd, const PdMessage* message, bool* posted) {
    *posted = velk_message_queue_put(pd->message_queue, message, 0) == VelkStatusOk;
}

static void pd_send_goodcrc(PowerUsbPd* pd, uint8_t msg_id) {
    uint16_t header = PD_HEADER(PdMsgGoodCrc, 0, pd->src_rev_id, 0, msg_id, 0);
    pd->goodcrc_buf[0] = (uint8_t)(header & 0xFF);
    pd->goodcrc_buf[1] = (uint8_t)(header >> 8);
    // Sent whatever the transmitter's state: the source waits only about a millisecond for it.
    velk_semaphore_acquire(pd->tx_idle_sem, 0);
    ucpd_transmit(pd, pd->goodcrc_buf, 2, PdOrdSetSOP0);
}

static void ucpd_irq_typec(PowerUsbPd* pd) {
    chip_ucpd1_write(ChipUcpdRegIcr, UCPD_TYPEC_EVENTS);
    uint8_t cc1, cc2;
    ucpd_cc_levels(&cc1, &cc2);
    ucpd_typec_detectors(false);
    uint8_t state = (uint8_t)(cc1 * 4 + cc2);
    if(state == pd->cc_irq_last) return;
    pd->cc_irq_last = state;
    PdMessage message;
    message.event = PdEventIdCCState;
    message.cc_state.cc1 = cc1;
    message.cc_state.cc2 = cc2;
    bool posted;
    pd_post_from_isr(pd, &message, &posted);
}

static void ucpd_irq_received(PowerUsbPd* pd, uint32_t sr) {
    chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXMSGEND);
    ucpd_rx_stop(pd);
    if(sr & CHIP_UCPD_SR_RXOVR) chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXOVR);
    bool posted = false;
    if(sr & CHIP_UCPD_SR_RXERR) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXERR);
        PdMessage error;
        error.event = PdEventIdRxError;
        pd_post_from_isr(pd, &error, &posted);
    } else {
        pd->rx_msg.event = PdEventIdRxDone;
        pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
        pd_post_from_isr(pd, &pd->rx_msg, &posted);
        uint16_t header = (uint16_t)(pd->rx_msg.rx_done.data[0] | pd->rx_msg.rx_done.data[1] << 8);
        // A message that did not fit into the queue gets no GoodCRC: the source repeats it.
        if(posted && pd->rx_irq_ord_set == PdOrdSetSOP0 && pd_is_ack_required(pd, header))
            pd_send_goodcrc(pd, (uint8_t)PD_HEADER_MSG_ID(header));
    }
    ucpd_rx_arm(pd);
}

static void ucpd_irq_handler(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    uint32_t sr = chip_ucpd1_read(ChipUcpdRegSr) & chip_ucpd1_read(ChipUcpdRegImr);
    if(sr & UCPD_TYPEC_EVENTS) ucpd_irq_typec(pd);
    if(sr & CHIP_UCPD_SR_TXMSGSENT) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_TXMSGSENT);
        velk_semaphore_release(pd->tx_idle_sem);
    }
    if(sr & CHIP_UCPD_SR_RXORDDET) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXORDDET);
        pd->rx_irq_ord_set = (uint8_t)(chip_ucpd1_read(ChipUcpdRegRxOrdset) & 7u);
    }
    if(sr & CHIP_UCPD_SR_RXMSGEND) ucpd_irq_received(pd, chip_ucpd1_read(ChipUcpdRegSr));
    if(sr & CHIP_UCPD_SR_RXHRSTDET) {
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_RXHRSTDET);
        PdMessage message;
        message.event = PdEventIdHrst;
        bool posted;
        pd_post_from_isr(pd, &message, &posted);
    }
    if(sr & (CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXMSGABT)) {
        // A transmission the hardware dropped frees the transmitter too, or senders wait for ever.
        chip_ucpd1_write(ChipUcpdRegIcr, CHIP_UCPD_SR_TXMSGDISC | CHIP_UCPD_SR_TXMSGABT);
        velk_semaphore_release(pd->tx_idle_sem);
    }
}
