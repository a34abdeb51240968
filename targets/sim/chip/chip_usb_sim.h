// The simulator's side of chip_usb: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Timing: each booster is ready CHIP_USB_BOOSTER_READY_NS after it is enabled (the USB booster
// only while the USB power switch is on and the EPOD booster ready); a core soft reset ends
// CHIP_USB_CORE_RESET_NS after CSRST is set, while the core's bus interface reports busy (AHBIDL
// clear) and only when the PHY runs from a ready reference clock. The host can make each step
// fail for good.
#pragma once

#include <port/chip/chip_usb.h>

#ifdef __cplusplus
extern "C" {
#endif

bool chip_pwr_get_usb_supply_valid(void);
bool chip_pwr_get_usb_power_switch(void);
bool chip_syscfg_get_otghs_phy(uint32_t* clksel);

// ---- Host side --------------------------------------------------------------------------------
typedef enum {
    ChipUsbFaultNone = 0,
    ChipUsbFaultEpodBooster, // never ready
    ChipUsbFaultUsbBooster, // never ready
    ChipUsbFaultBusyBeforeReset, // the bus interface never idles
    ChipUsbFaultResetStuck, // CSRST never clears
    ChipUsbFaultBusyAfterReset, // the reset ends, the bus interface stays busy
} ChipUsbFault;
void chip_usb_set_fault(ChipUsbFault fault);
// A host sees the device: powered, out of reset, not soft-disconnected.
bool chip_usb_is_visible_to_host(void);
void chip_usb_reset(void);

#ifdef __cplusplus
}
#endif
