// The simulator's side of chip_ucpd: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_ucpd.h>

#ifdef __cplusplus
extern "C" {
#endif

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
