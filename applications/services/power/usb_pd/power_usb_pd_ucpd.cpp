// The sink's side of UCPD1 (through the hardware layer): transmissions, reception, and the
// interrupt's events posted to the sink's queue, received messages answered with GoodCRC.
#include <applications/services/power/usb_pd/power_usb_pd_ucpd.h>
#include <core/byte_order.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <hal/velk_hal_ucpd.h>

#define TAG "UsbPD"
// How long the set-up waits for the first Type-C event: without a cable none comes.
#define UCPD_TYPEC_WAIT_MS 100

void ucpd_rx_arm(PowerUsbPd* pd) { velk_hal_ucpd_rx_arm(); }

void ucpd_rx_stop(PowerUsbPd* pd) { velk_hal_ucpd_rx_stop(); }

void ucpd_transmit(PowerUsbPd* pd, const uint8_t* data, uint8_t size, uint8_t ord_set) {
    velk_check(ord_set == PdOrdSetSOP0);
    velk_hal_ucpd_transmit(data, size);
}

void ucpd_send_hard_reset(void) { velk_hal_ucpd_send_hard_reset(); }

void ucpd_rx_enable(bool on) { velk_hal_ucpd_rx_enable(on); }

void ucpd_select_line(uint8_t line) { velk_hal_ucpd_select_line(line); }

void ucpd_pd_interrupts(bool on) { velk_hal_ucpd_pd_interrupts(on); }

void ucpd_typec_detectors(bool on) { velk_hal_ucpd_typec_detectors(on); }

void ucpd_cc_levels(uint8_t* cc1, uint8_t* cc2) { velk_hal_ucpd_cc_levels(cc1, cc2); }

static void pd_post_from_isr(PowerUsbPd* pd, const PdMessage* message, bool* posted) {
    *posted = velk_message_queue_put(pd->message_queue, message, 0) == VelkStatusOk;
}

static void pd_send_goodcrc(PowerUsbPd* pd, uint8_t msg_id) {
    uint16_t header = PD_HEADER(PdMsgGoodCrc, 0, pd->src_rev_id, 0, msg_id, 0);
    le_put16(pd->goodcrc_buf, header);
    // Sent whatever the transmitter's state: the source waits only about a millisecond for it.
    velk_semaphore_acquire(pd->tx_idle_sem, 0);
    ucpd_transmit(pd, pd->goodcrc_buf, 2, PdOrdSetSOP0);
}

static void ucpd_on_typec(void* context, uint8_t cc1, uint8_t cc2) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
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

static void ucpd_on_tx_done(void* context) { velk_semaphore_release(((PowerUsbPd*)context)->tx_idle_sem); }

static void ucpd_on_rx_ordered_set(void* context, uint8_t ordered_set) {
    ((PowerUsbPd*)context)->rx_irq_ord_set = ordered_set;
}

static void ucpd_on_rx_done(void* context, bool error) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    bool posted = false;
    if(error) {
        PdMessage message;
        message.event = PdEventIdRxError;
        pd_post_from_isr(pd, &message, &posted);
        return;
    }
    pd->rx_msg.event = PdEventIdRxDone;
    pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
    pd_post_from_isr(pd, &pd->rx_msg, &posted);
    uint16_t header = le_get16(pd->rx_msg.rx_done.data);
    // A message that did not fit into the queue gets no GoodCRC: the source repeats it.
    if(posted && pd->rx_irq_ord_set == PdOrdSetSOP0 && pd_is_ack_required(pd, header))
        pd_send_goodcrc(pd, (uint8_t)PD_HEADER_MSG_ID(header));
}

static void ucpd_on_hard_reset(void* context) {
    PdMessage message;
    message.event = PdEventIdHrst;
    bool posted;
    pd_post_from_isr((PowerUsbPd*)context, &message, &posted);
}

static const VelkHalUcpdCallbacks ucpd_callbacks = {
    ucpd_on_typec, ucpd_on_tx_done, ucpd_on_rx_ordered_set, ucpd_on_rx_done, ucpd_on_hard_reset,
};

void ucpd_init(PowerUsbPd* pd) {
    velk_hal_ucpd_init(pd->rx_msg.rx_done.data, sizeof(pd->rx_msg.rx_done.data), UCPD_TYPEC_WAIT_MS, &ucpd_callbacks, pd);
    pd->rx_dma_ch = velk_hal_ucpd_rx_dma_channel();
    pd->tx_dma_ch = velk_hal_ucpd_tx_dma_channel();
}
