// The sink's policy on the power thread: CC lines, capabilities, requests, keep-alive, hard resets.
#include <applications/services/power/usb_pd/power_usb_pd_ucpd.h>
#include <core/byte_order.h>

#include <applications/services/power/power_service/power.h>
#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>

#include <string.h>

// Negotiates power with a USB source from events taken off one queue. Public calls and the timer
// callbacks only post entries; power_usb_pd_msg_handler takes one per call and runs the step it
// stands for. A capability message is parsed into caps and followed by a posted 5 V request;
// Accept then records the chosen object, and PS_RDY reports voltage and current to the power
// service. Callers can read caps from outside the handler, so cap_mutex guards it, while
// tx_idle_sem is shared with the interrupt. Allocation comes first, then a single start.
#define TAG "UsbPD"
#define PD_QUEUE_SIZE 16
#define PD_CC_POLL_MS 500
#define PD_PPS_KEEP_ALIVE_MS 10000
#define PD_DEFAULT_VOLTAGE_MV 5000
// Upper limit put on the current of parsed capabilities, so a request with current 0 never asks
// for more than this.
#define PD_CURRENT_CAP_MA 3000
// A sender waits this long for the transmitter; then it takes it back (a lost interrupt must
// not stop the power thread).
#define PD_TX_WAIT_MS 100
#define PD_HARD_RESETS_BEFORE_FALLBACK 2

// The event byte is padded to 4, and the union's largest member, 1 + 32 bytes of rx_done, is
// rounded up to 36 for the alignment of its 32-bit members: 4 + 36 = 40.
static_assert(sizeof(PdMessage) == 40, "queue entries of 40 bytes");

// Waits as long as the queue is full, so entries posted from here are delayed rather than dropped.
// The interrupt posts separately, without waiting.
static void pd_post(PowerUsbPd* pd, const PdMessage* message) {
    velk_check(velk_message_queue_put(pd->message_queue, message, VelkWaitForever) == VelkStatusOk);
}

static void pd_cc_poll_timer_callback(void* context) {
    PdMessage message;
    message.event = PdEventIdCCPoll;
    pd_post((PowerUsbPd*)context, &message);
}

static void pd_keep_alive_timer_callback(void* context) {
    PdMessage message;
    message.event = PdEventIdPpsKeepAlive;
    pd_post((PowerUsbPd*)context, &message);
}

PowerUsbPd* power_usb_pd_alloc(VelkMessageQueue** pd_queue) {
    velk_check(pd_queue);
    PowerUsbPd* pd = (PowerUsbPd*)velk_malloc(sizeof(PowerUsbPd));
    pd->message_queue = velk_message_queue_alloc(PD_QUEUE_SIZE, sizeof(PdMessage));
    pd->cc_poll_timer = velk_timer_alloc(pd_cc_poll_timer_callback, VelkTimerTypePeriodic, pd);
    // One-shot: each programmable request starts it again, so the interval counts from the last
    // request.
    pd->pps_keep_alive_timer = velk_timer_alloc(pd_keep_alive_timer_callback, VelkTimerTypeOnce, pd);
    // Starts with its one token available, meaning the transmitter is idle. A sender takes the
    // token and the transmit-done interrupt gives it back.
    pd->tx_idle_sem = velk_semaphore_alloc(1, 1);
    pd->cap_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    pd->started = false;
    *pd_queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    velk_check(pd);
    PdMessage message;
    message.event = PdEventIdStart;
    pd_post(pd, &message);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    velk_check(pd);
    PdMessage message;
    message.event = PdEventIdRequest;
    message.request_power.voltage_mv = voltage_mv;
    message.request_power.current_ma = current_ma;
    pd_post(pd, &message);
}

// Copies the whole structure under the mutex, so the caller never sees a capability list that is
// half replaced by a new source message.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    velk_check(pd && caps);
    velk_check(velk_mutex_acquire(pd->cap_mutex, VelkWaitForever) == VelkStatusOk);
    *caps = pd->caps;
    velk_mutex_release(pd->cap_mutex);
}

static void pd_report(uint32_t voltage, uint32_t current) {
    Power* power = (Power*)velk_record_open(RECORD_POWER);
    power_on_usb_pd_update(power, voltage, current);
    velk_record_close(RECORD_POWER);
}

// Levels other than 1.5 A and 3 A, including no connection, give the 500 mA default.
static uint32_t pd_level_current(uint8_t level) {
    if(level == PdCClineLevel3000ma) return PdCClineCurrent3000ma;
    if(level == PdCClineLevel1500ma) return PdCClineCurrent1500ma;
    return PdCClineCurrentUsb500ma;
}

// Setting cap_number to 0 is what discards the previous source's list: the array entries remain
// but are no longer searched, so a request cannot match a capability from before the change.
static void pd_set_caps_line(PowerUsbPd* pd, uint8_t line, uint32_t current) {
    velk_check(velk_mutex_acquire(pd->cap_mutex, VelkWaitForever) == VelkStatusOk);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    velk_mutex_release(pd->cap_mutex);
}

static void pd_set_cap_id_current(PowerUsbPd* pd, uint8_t id) {
    velk_check(velk_mutex_acquire(pd->cap_mutex, VelkWaitForever) == VelkStatusOk);
    pd->caps.cap_id_current = id;
    velk_mutex_release(pd->cap_mutex);
}

// Prepares reception for a newly attached line or shuts it down when there is none, then publishes
// the Type-C current at 5 V. The receiver is only armed here; the callers enable it afterwards,
// which lets pd_reset_source send its hard reset first.
static void pd_cc_line_change(PowerUsbPd* pd, uint8_t line, uint8_t level) {
    uint32_t current = PdCClineCurrentUsb500ma;
    if(line) {
        ucpd_select_line(line);
        // A new connection numbers its messages from 0. Revision 3.0 is assumed until
        // pd_is_ack_required takes the real one from a header sent by the source.
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        ucpd_rx_arm(pd);
        ucpd_pd_interrupts(true);
        current = pd_level_current(level);
    } else {
        ucpd_rx_enable(false);
        ucpd_rx_stop(pd);
        ucpd_pd_interrupts(false);
    }
    pd_set_caps_line(pd, line, current);
    pd_report(PD_DEFAULT_VOLTAGE_MV, current);
}

// Exactly one line with a level attaches it; none or both are no attachment.
static void pd_line_of(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    *line = 0;
    *level = 0;
    if(cc1 && !cc2) {
        *line = 1;
        *level = cc1;
    } else if(cc2 && !cc1) {
        *line = 2;
        *level = cc2;
    }
}

static void pd_reset_source(PowerUsbPd* pd) {
    uint8_t cc1, cc2, line, level;
    ucpd_cc_levels(&cc1, &cc2);
    pd_line_of(cc1, cc2, &line, &level);
    // Must use the same encoding as the Type-C interrupt, which compares against it and posts only
    // changes. With CC1 at 0 and CC2 at 3 the state is 3, and an interrupt with those same levels
    // posts nothing.
    pd->cc_irq_last = (uint8_t)(cc1 * 4 + cc2);
    pd->cc_line = line;
    pd->cc_line_level = level;
    pd_cc_line_change(pd, line, level);
    if(line) {
        // The source starts over and sends its capabilities.
        ucpd_send_hard_reset();
        ucpd_rx_enable(true);
    }
}

// The levels are read before the detectors are switched off; from then on each poll event, every
// 500 ms, switches them on again.
static void pd_start(PowerUsbPd* pd) {
    velk_check(!pd->started);
    ucpd_init(pd);
    pd_reset_source(pd);
    ucpd_typec_detectors(false);
    velk_check(velk_timer_start(pd->cc_poll_timer, PD_CC_POLL_MS) == VelkStatusOk);
    pd->req_voltage = PD_DEFAULT_VOLTAGE_MV;
    pd->req_current = 0;
    pd->started = true;
}

static void pd_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line, level;
    pd_line_of(cc1, cc2, &line, &level);
    // An event that resolves to the line already attached ends here; otherwise it would reset the
    // message ID and discard the capabilities of a running contract.
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    VELK_LOG_D(TAG, "CC change line:%u level:%u", (unsigned)line, (unsigned)level);
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    pd->req_voltage = PD_DEFAULT_VOLTAGE_MV;
    pd->req_current = 0;
    pd_cc_line_change(pd, line, level);
    if(line) ucpd_rx_enable(true);
}

// Takes the transmitter; bounded, so that a lost completion cannot stop the power thread.
static void pd_tx_take(PowerUsbPd* pd) {
    if(velk_semaphore_acquire(pd->tx_idle_sem, PD_TX_WAIT_MS) != VelkStatusOk)
        VELK_LOG_W(TAG, "Transmitter busy for %u ms, taking it back", (unsigned)PD_TX_WAIT_MS);
}

// Builds the message in tx_buf, header first and then the objects, in little-endian order. The
// transmitter is taken before the buffer is touched, because an earlier message may still be going
// out of it. A request with revision 3.0, message ID 3 and one object has header 0x1682, stored as
// 82 16, and a length of 6 bytes.
static void pd_send(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    pd_tx_take(pd);
    uint16_t header = PD_HEADER(type, 0, pd->src_rev_id, 0, pd->tx_msg_id, count);
    le_put16(pd->tx_buf, header);
    for(uint8_t i = 0; i < count; i++)
        for(uint8_t b = 0; b < 4; b++) pd->tx_buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    pd->tx_len = (uint8_t)(2 + 4 * count);
    pd->tx_ord_set = PdOrdSetSOP0;
    ucpd_transmit(pd, pd->tx_buf, pd->tx_len, pd->tx_ord_set);
}

static void pd_send_sink_caps(PowerUsbPd* pd) {
    const uint32_t usb_data = 1u << 26;
    // Fixed supply objects hold voltage in 50 mV units from bit 10 and current in 10 mA units from
    // bit 0: 5 V is 100, 9 V is 180, and 3 A is 300.
    uint32_t objects[2] = {usb_data | ((5000u / 50) << 10) | (3000u / 10), usb_data | ((9000u / 50) << 10) | (3000u / 10)};
    pd_send(pd, PdMsgSinkCaps, objects, 2);
}

static void pd_send_not_supported(PowerUsbPd* pd) {
    // The Not_Supported message exists only from revision 3.0 on, so older sources get Reject.
    pd_send(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject, NULL, 0);
}

static void pd_send_request_fixed(PowerUsbPd* pd, uint8_t pdo_id, uint32_t current) {
    // A fixed contract needs no periodic request. Clearing the flag as well lets the next PS_RDY
    // be reported as a new contract.
    velk_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
    // The object position starts at bit 28; bits 24 and 25 are the no-USB-suspend and
    // USB-communication flags. Operating and maximum current are the same value in 10 mA units, so
    // 3000 mA puts 300 in both fields.
    uint32_t rdo = ((uint32_t)pdo_id << 28) | (1u << 24) | (1u << 25) | ((current / 10) << 10) | (current / 10);
    pd_send(pd, PdMsgRequest, &rdo, 1);
}

static void pd_send_request_pps(PowerUsbPd* pd, uint8_t pdo_id, uint32_t voltage, uint32_t current) {
    // Programmable requests count voltage in 20 mV and current in 50 mA steps, rounded down: 9000
    // mV and 3000 mA become 450 and 60.
    uint32_t rdo = ((uint32_t)pdo_id << 28) | (1u << 24) | (1u << 25) | ((voltage / 20) << 9) | (current / 50);
    pd_send(pd, PdMsgRequest, &rdo, 1);
    velk_check(velk_timer_start(pd->pps_keep_alive_timer, PD_PPS_KEEP_ALIVE_MS) == VelkStatusOk);
}

// Picks the capability under the mutex, then sends without holding it (a sender may wait for
// the transmitter, and power_usb_pd_get_capabilities must not wait behind that).
static bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    velk_check(velk_mutex_acquire(pd->cap_mutex, VelkWaitForever) == VelkStatusOk);
    const PowerUsbPdCap* match = NULL;
    for(size_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap* c = &pd->caps.cap[i];
        // Fixed objects must match the voltage exactly. A requested current of 0 passes the
        // comparison for any object, and the loop runs on so that a later match replaces an
        // earlier one.
        if(c->is_fixed && c->voltage_max == voltage && c->current_max >= current) match = c;
    }
    if(!match) {
        for(size_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap* c = &pd->caps.cap[i];
            if(!c->is_fixed && c->voltage_min <= voltage && voltage <= c->voltage_max && c->current_max >= current)
                match = c;
        }
    }
    PowerUsbPdCap chosen;
    // Copied while the mutex is held, since match points into the shared list.
    if(match) chosen = *match;
    velk_mutex_release(pd->cap_mutex);
    // Without a match nothing is sent, and the stored voltage, current and capability ID keep
    // describing the previous request.
    if(!match) return false;
    if(current == 0) current = chosen.current_max;
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = chosen.pdo_id;
    if(chosen.is_fixed) {
        VELK_LOG_D(TAG, "Request fixed cap %u", (unsigned)chosen.pdo_id);
        pd_send_request_fixed(pd, chosen.pdo_id, current);
    } else {
        VELK_LOG_D(TAG, "Request PPS cap %u", (unsigned)chosen.pdo_id);
        pd_send_request_pps(pd, chosen.pdo_id, voltage, current);
    }
    return true;
}

// Called from the receive interrupt. Only messages from a source that is also the data host
// qualify, and their revision is stored for later replies, GoodCRC included. Control type 1 is
// GoodCRC itself and is left out, since acknowledging an acknowledgement would never end.
bool pd_is_ack_required(PowerUsbPd* pd, uint16_t header) {
    if(PD_HEADER_POWER_ROLE(header) != 1 || PD_HEADER_DATA_ROLE(header) != 1) return false;
    pd->src_rev_id = (uint8_t)PD_HEADER_REVISION(header);
    uint8_t type = (uint8_t)PD_HEADER_TYPE(header);
    if(PD_HEADER_OBJECTS(header) == 0) return type >= 2 && type <= 24;
    return (type >= 1 && type <= 12) || type == PdMsgVendor;
}

static uint32_t pd_cap_current(uint32_t field, uint32_t unit) {
    uint32_t ma = field * unit;
    return ma > PD_CURRENT_CAP_MA ? PD_CURRENT_CAP_MA : ma;
}

// Keeps fixed and programmable objects in a compact list. Object 0x0001912C, for example, has type
// 0, voltage field 100 and current field 300, giving 5000 mV and 3000 mA.
void pd_msg_parse_capabilities(PowerUsbPd* pd, const uint8_t* objects, unsigned n) {
    velk_check(velk_mutex_acquire(pd->cap_mutex, VelkWaitForever) == VelkStatusOk);
    size_t kept = 0;
    for(unsigned i = 0; i < n && kept < POWER_USB_PD_CAP_MAX; i++) {
        uint32_t pdo = (uint32_t)objects[4 * i] | (uint32_t)objects[4 * i + 1] << 8 |
                       (uint32_t)objects[4 * i + 2] << 16 | (uint32_t)objects[4 * i + 3] << 24;
        PowerUsbPdCap* c = &pd->caps.cap[kept];
        uint32_t type = pdo >> 30;
        if(type == 0) {
            c->voltage_min = c->voltage_max = ((pdo >> 10) & 0x3FFu) * 50;
            c->current_max = pd_cap_current(pdo & 0x3FFu, 10);
            c->is_fixed = true;
        } else if(type == 3 && ((pdo >> 28) & 3u) == 0) {
            c->voltage_min = ((pdo >> 8) & 0xFFu) * 100;
            c->voltage_max = ((pdo >> 17) & 0xFFu) * 100;
            c->current_max = pd_cap_current(pdo & 0x7Fu, 50);
            c->is_fixed = false;
        } else {
            continue; // battery, variable and other augmented objects keep their positions
        }
        // The ID is the position in the source's message, not the index in the list: fixed,
        // battery, fixed yields two entries with IDs 1 and 3. Requests must carry this position.
        c->pdo_id = (uint8_t)(i + 1);
        kept++;
    }
    pd->caps.cap_number = kept;
    velk_mutex_release(pd->cap_mutex);
}

static void pd_msg_parse_control(PowerUsbPd* pd, uint8_t type) {
    switch(type) {
    // The ID advances only once the source has acknowledged a message, and wraps from 7 to 0
    // because its field has three bits.
    case PdMsgGoodCrc: pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) & 7); break;
    case PdMsgAccept: pd_set_cap_id_current(pd, pd->req_cap_id); break;
    case PdMsgPsRdy:
        // This PS_RDY answers a keep-alive that repeated the running contract, so there is nothing
        // new to report.
        if(pd->pps_keep_alive) pd->pps_keep_alive = false;
        else pd_report(pd->req_voltage, pd->req_current);
        break;
    case PdMsgGetSinkCaps: pd_send_sink_caps(pd); break;
    default:
        pd_send_not_supported(pd);
        VELK_LOG_W(TAG, "Unsupported control msg %u", (unsigned)type);
        break;
    }
}

static void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* data) {
    uint16_t header = le_get16(data);
    // Tested again here because the interrupt posts a message before checking its roles.
    if(PD_HEADER_POWER_ROLE(header) != 1 || PD_HEADER_DATA_ROLE(header) != 1) return;
    uint8_t type = (uint8_t)PD_HEADER_TYPE(header);
    unsigned n = PD_HEADER_OBJECTS(header);
    if(PD_HEADER_EXTENDED(header)) {
        pd_send_not_supported(pd);
        VELK_LOG_W(TAG, "Unsupported ext msg %u", (unsigned)type);
    } else if(n > 0 && type == PdMsgSourceCaps) {
        pd_msg_parse_capabilities(pd, &data[2], n);
        PdMessage request;
        request.event = PdEventIdRequest;
        request.request_power.voltage_mv = PD_DEFAULT_VOLTAGE_MV;
        request.request_power.current_ma = 0;
        // Posted rather than sent directly, so the first request after new capabilities goes
        // through the same handler path as one from the power service. It asks for 5 V at the
        // maximum current the source offers there.
        pd_post(pd, &request);
    } else if(n > 0) {
        pd_send_not_supported(pd);
        VELK_LOG_W(TAG, "Unsupported data msg %u", (unsigned)type);
    } else {
        pd_msg_parse_control(pd, type);
    }
}

// Passive mode: the PD receiver off, the line and its Type-C current kept.
static void pd_fallback(PowerUsbPd* pd) {
    ucpd_rx_enable(false);
    ucpd_rx_stop(pd);
    ucpd_pd_interrupts(false);
    uint32_t current = pd_level_current(pd->cc_line_level);
    pd_set_caps_line(pd, pd->cc_line, current);
    pd_report(PD_DEFAULT_VOLTAGE_MV, current);
}

// A hard reset ends the contract and returns the supply to 5 V, so the stored request, the
// keep-alive and the accepted capability are all cleared.
static void pd_hard_reset_received(PowerUsbPd* pd) {
    pd->req_voltage = PD_DEFAULT_VOLTAGE_MV;
    pd->req_current = 0;
    pd->pps_keep_alive = false;
    velk_timer_stop(pd->pps_keep_alive_timer);
    pd_set_cap_id_current(pd, 0);
    VELK_LOG_W(TAG, "HRST");
    // The first two resets count to 1 and 2 and leave PD running; the third makes 3 > 2 and falls
    // back.
    if(++pd->hrst_count > PD_HARD_RESETS_BEFORE_FALLBACK) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        VELK_LOG_W(TAG, "Fallback to passive mode");
    }
}

void power_usb_pd_msg_handler(VelkEventLoopObject* object, void* context) {
    (void)object;
    PowerUsbPd* pd = (PowerUsbPd*)context;
    velk_check(pd);
    PdMessage m;
    // Takes exactly one entry without waiting. The event loop must call this only when the queue
    // holds one, because an empty queue fails the check.
    velk_check(velk_message_queue_get(pd->message_queue, &m, 0) == VelkStatusOk);
    switch(m.event) {
    case PdEventIdCCState: pd_cc_state(pd, m.cc_state.cc1, m.cc_state.cc2); break;
    case PdEventIdRxDone:
        // With no line attached, a message still queued from before the detach is dropped.
        if(!pd->cc_line) break;
        if(m.rx_done.ord_set_type != PdOrdSetSOP0) VELK_LOG_W(TAG, "Unknown Ordered Set type %u", (unsigned)m.rx_done.ord_set_type);
        else pd_msg_parse_sop0(pd, m.rx_done.data);
        break;
    case PdEventIdRxError: VELK_LOG_W(TAG, "Rx error"); break;
    case PdEventIdHrst: pd_hard_reset_received(pd); break;
    case PdEventIdCCPoll: ucpd_typec_detectors(true); break;
    case PdEventIdStart: pd_start(pd); break;
    case PdEventIdRequest: pd_send_request(pd, m.request_power.voltage_mv, m.request_power.current_ma); break;
    case PdEventIdPpsKeepAlive:
        // Set before the request so that the PS_RDY it leads to is recognised as a renewal.
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    }
}
