// The sink's record, its queue entries and the PD message layouts it uses.
#pragma once

#include <applications/services/power/usb_pd/power_usb_pd.h>

#include <core/mutex.h>
#include <core/semaphore.h>
#include <core/timer.h>

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

#define PdCClineCurrentUsb500ma 500u
#define PdCClineCurrent1500ma 1500u
#define PdCClineCurrent3000ma 3000u

typedef enum : uint8_t {
    PdOrdSetSOP0 = 0,
    PdOrdSetSOP1 = 1,
    PdOrdSetSOP2 = 2,
    PdOrdSetSOP1Dbg = 3,
    PdOrdSetSOP2Dbg = 4,
    PdOrdSetCableRst = 5,
    PdOrdSetSOPext1 = 6,
    PdOrdSetSOPext2 = 7,
} PdOrdSet;

typedef enum : uint8_t {
    PdRevision10 = 0,
    PdRevision20 = 1,
    PdRevision30 = 2,
    PdRevisionReserved = 3,
} PdRevision;

typedef enum : uint8_t {
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCaps = 7,
    PdMsgGetSinkCaps = 8,
    PdMsgNotSupported = 16,
    PdMsgGetRevision = 24,
    PdMsgControlMax = 25,
} PdControlMsg;

typedef enum : uint8_t {
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgSinkCaps = 4,
    PdMsgRevision = 12,
    PdMsgDataMax = 13,
    PdMsgVendor = 15,
} PdDataMsg;

// The 16-bit message header.
#define PD_HEADER(type, data_role, revision, power_role, msg_id, nb_objects)                                       \
    (uint16_t)((type) | ((data_role) << 5) | ((revision) << 6) | ((power_role) << 8) | ((msg_id) << 9) |            \
               ((nb_objects) << 12))
#define PD_HEADER_TYPE(h) ((h) & 0x1Fu)
#define PD_HEADER_DATA_ROLE(h) (((h) >> 5) & 1u)
#define PD_HEADER_REVISION(h) (((h) >> 6) & 3u)
#define PD_HEADER_POWER_ROLE(h) (((h) >> 8) & 1u)
#define PD_HEADER_MSG_ID(h) (((h) >> 9) & 7u)
#define PD_HEADER_OBJECTS(h) (((h) >> 12) & 7u)
#define PD_HEADER_EXTENDED(h) (((h) >> 15) & 1u)

typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1, cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[32]; // the received message, header first
        } rx_done;
        struct {
            uint32_t voltage_mv, current_ma;
        } request_power;
    };
} PdMessage;

struct PowerUsbPd {
    VelkMessageQueue* message_queue;
    VelkTimer* cc_poll_timer;
    VelkTimer* pps_keep_alive_timer;
    VelkSemaphore* tx_idle_sem;
    VelkMutex* cap_mutex;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage, req_current;
    uint32_t rx_dma_ch, tx_dma_ch; // the controller's DMA channels (the hardware layer's)
    uint8_t cc_line, cc_line_level;
    volatile uint8_t cc_irq_last;
    PdMessage rx_msg;
    volatile uint8_t rx_irq_ord_set;
    uint8_t tx_buf[32];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    // GoodCRC is built here by the interrupt, never in tx_buf, which a thread may be filling.
    uint8_t goodcrc_buf[2];
    uint8_t tx_msg_id;
    volatile uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
};

// Whether a received message needs GoodCRC (and the source's revision taken from it).
bool pd_is_ack_required(PowerUsbPd* pd, uint16_t header);
// Parses n source capability objects into caps (under cap_mutex).
void pd_msg_parse_capabilities(PowerUsbPd* pd, const uint8_t* objects, unsigned n);
