// The simulator's side of chip_ucpd: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// - Type-C: with ANAMODE sink and CCENABLE, each line's voltage state (SR TYPEC_VSTATE_CCx, 0-3)
//   follows the Rp the partner puts on it; a change sets TYPECEVTx unless that line's detector is
//   disabled (CR CC1TCDIS/CC2TCDIS), in which case the event is taken when it is enabled again.
// - Transmit: TXSEND with TXMODE 0 sends TX_ORDSET and TX_PAYSZ bytes that the transmit DMA
//   channel feeds; the message takes its time on the wire (BMC at 300 kbit/s with 4b5b coding:
//   preamble, ordered set, payload and CRC, end of packet), then TXMSGSENT; a TXSEND while a
//   message is on the wire or the receiver is taking one discards it (TXMSGDISC). TXHRST sends a
//   hard reset (HRSTSENT). Messages go to the partner on the selected line (CR PHYCCSEL).
// - Receive: with PHYRXEN, a message from the partner on the selected line lands in the receive
//   DMA channel's buffer at its end: RXORDDET (RX_ORDSET), RX_PAYSZ, RXMSGEND; a hard reset sets
//   RXHRSTDET when CFG1 RXORDSETEN allows it. Nothing is received while PHYRXEN is clear or no
//   receive DMA channel is enabled.
// - The interrupt line (IRQ 106) is high while SR & IMR has a bit set.
#pragma once

#include <port/chip/chip_ucpd.h>

#ifdef __cplusplus
extern "C" {
#endif

// The partner at the far end of the cable.
typedef struct {
    // A message from the sink ends on the wire now (ordered set SOP; `data` header first).
    void (*receive)(void* context, const uint8_t* data, size_t size);
    // The sink sent a hard reset.
    void (*hard_reset)(void* context);
    void* context;
} ChipUcpdPartner;

bool chip_pwr_get_ucpd_dead_battery_disable(void);

// ---- Host side --------------------------------------------------------------------------------
void chip_ucpd1_attach_partner(const ChipUcpdPartner* partner);
// The partner's Rp level on each line (0 none, 1 default USB, 2 1.5 A, 3 3 A).
void chip_ucpd1_set_cc(uint8_t cc1, uint8_t cc2);
// How long a message of `size` bytes takes on the wire, ns.
uint64_t chip_ucpd1_message_ns(size_t size);
// The partner starts sending a message now; it reaches the sink after chip_ucpd1_message_ns.
// False when the line is busy (the sink is transmitting) or no line carries the partner.
bool chip_ucpd1_partner_send(const uint8_t* data, size_t size);
// The partner signals a hard reset.
void chip_ucpd1_partner_hard_reset(void);
typedef struct {
    uint64_t sent, received, discarded, hard_resets_sent, hard_resets_received;
} ChipUcpdCounters;
ChipUcpdCounters chip_ucpd1_counters(void);
void chip_ucpd1_reset(void);

#ifdef __cplusplus
}
#endif
