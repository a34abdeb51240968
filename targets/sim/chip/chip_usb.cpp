// The simulated USB high-speed core and its supply.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_usb_sim.h>

#include <kernel/kernel_sim.h>

namespace {

constexpr uint64_t kNever = ~uint64_t(0);

// The defaults are the reset state. Those of gotgctl, gahbcfg, gccfg and dctl are repeated in
// advance_reset() and must stay the same there.
struct Usb {
    uint32_t gotgctl = 0, gahbcfg = 0, gccfg = CHIP_USB_GCCFG_VBDEN, dctl = CHIP_USB_DCTL_SDIS;
    bool usv = false, epod = false, usbpwr = false, usbboost = false;
    // Set when the booster is switched on; readiness is worked out from the clock at each query,
    // so no event is scheduled.
    uint64_t epod_ready_at = kNever, usbboost_ready_at = kNever;
    ChipRccOtgHsPhyClock phy_clock = ChipRccOtgHsPhyClockHse;
    bool phy = false;
    uint32_t clksel = 0;
    uint64_t reset_ends_at = 0; // 0: no reset running
    bool reset_done = false; // at least one soft reset completed
    ChipUsbFault fault = ChipUsbFaultNone;
};

Usb g_usb;

uint64_t now() { return kern_time_ns(); }

bool epod_ready() { return g_usb.fault != ChipUsbFaultEpodBooster && g_usb.epod && now() >= g_usb.epod_ready_at; }

// Depends on the whole supply chain at the time of asking: switching off the power switch or the
// EPOD booster ends readiness at once, though usbboost stays set.
bool usbboost_ready() {
    return g_usb.fault != ChipUsbFaultUsbBooster && g_usb.usbboost && g_usb.usbpwr && epod_ready() &&
           now() >= g_usb.usbboost_ready_at;
}

bool phy_clocked() {
    return g_usb.phy && g_usb.phy_clock == ChipRccOtgHsPhyClockHse && chip_rcc_hse_is_ready() &&
           g_usb.clksel == CHIP_SYSCFG_OTGHSPHY_CLKSEL_16MHZ;
}

// Brings a running soft reset to its end when its time has come.
void advance_reset() {
    // Without a PHY clock the reset stays running. Its end time does not move, so once the clock
    // is there a read after that time completes it.
    if(!g_usb.reset_ends_at || g_usb.fault == ChipUsbFaultResetStuck || !phy_clocked()) return;
    if(now() < g_usb.reset_ends_at) return;
    g_usb.reset_ends_at = 0;
    g_usb.reset_done = true;
    // The core's registers return to their reset values.
    g_usb.gotgctl = 0;
    g_usb.gahbcfg = 0;
    g_usb.gccfg = CHIP_USB_GCCFG_VBDEN;
    g_usb.dctl = CHIP_USB_DCTL_SDIS;
}

// The only place that completes a reset, so software must poll GRSTCTL after setting CSRST. Until
// such a read, the old register values and reset_done stand.
uint32_t grstctl() {
    advance_reset();
    uint32_t v = 0;
    if(g_usb.reset_ends_at) v |= CHIP_USB_GRSTCTL_CSRST;
    bool busy = g_usb.reset_ends_at || g_usb.fault == ChipUsbFaultBusyBeforeReset ||
                (g_usb.fault == ChipUsbFaultBusyAfterReset && g_usb.reset_done);
    if(!busy) v |= CHIP_USB_GRSTCTL_AHBIDL;
    return v;
}

} // namespace

extern "C" {

uint32_t chip_usb_read(ChipUsbReg reg) {
    switch(reg) {
    case ChipUsbRegGotgctl: return g_usb.gotgctl;
    case ChipUsbRegGahbcfg: return g_usb.gahbcfg;
    case ChipUsbRegGrstctl: return grstctl();
    case ChipUsbRegGccfg: return g_usb.gccfg;
    case ChipUsbRegDctl: return g_usb.dctl;
    }
    return 0;
}

// Values written to the other registers during a reset are lost when it completes, so configure
// the core after CSRST reads clear.
void chip_usb_write(ChipUsbReg reg, uint32_t value) {
    switch(reg) {
    case ChipUsbRegGotgctl: g_usb.gotgctl = value; break;
    case ChipUsbRegGahbcfg: g_usb.gahbcfg = value; break;
    case ChipUsbRegGrstctl:
        // A second CSRST while one is running does not extend it. Other GRSTCTL bits are ignored.
        if((value & CHIP_USB_GRSTCTL_CSRST) && !g_usb.reset_ends_at) g_usb.reset_ends_at = now() + CHIP_USB_CORE_RESET_NS;
        break;
    case ChipUsbRegGccfg: g_usb.gccfg = value; break;
    case ChipUsbRegDctl: g_usb.dctl = value; break;
    }
}

void chip_pwr_set_usb_supply_valid(bool on) { g_usb.usv = on; }
bool chip_pwr_get_usb_supply_valid(void) { return g_usb.usv; }
void chip_pwr_set_epod_booster(bool on) {
    // Only the change from off to on starts the wait; switching on again does not restart it.
    if(on && !g_usb.epod) g_usb.epod_ready_at = now() + CHIP_USB_BOOSTER_READY_NS;
    g_usb.epod = on;
}
bool chip_pwr_is_epod_booster_ready(void) { return epod_ready(); }
void chip_pwr_set_usb_power_switch(bool on) { g_usb.usbpwr = on; }
bool chip_pwr_get_usb_power_switch(void) { return g_usb.usbpwr; }
void chip_pwr_set_usb_booster(bool on) {
    // This wait runs from the switch-on even if the EPOD booster is not ready yet;
    // usbboost_ready() needs both.
    if(on && !g_usb.usbboost) g_usb.usbboost_ready_at = now() + CHIP_USB_BOOSTER_READY_NS;
    g_usb.usbboost = on;
}
bool chip_pwr_is_usb_booster_ready(void) { return usbboost_ready(); }

void chip_rcc_set_otghs_phy_clock(ChipRccOtgHsPhyClock source) { g_usb.phy_clock = source; }
void chip_syscfg_set_otghs_phy(bool enabled, uint32_t clksel) {
    g_usb.phy = enabled;
    g_usb.clksel = clksel;
}
bool chip_syscfg_get_otghs_phy(uint32_t* clksel) {
    if(clksel) *clksel = g_usb.clksel;
    return g_usb.phy;
}

void chip_usb_set_fault(ChipUsbFault fault) { g_usb.fault = fault; }
// The end result of the bring-up: supply, boosters, PHY clock, a completed reset and then SDIS
// cleared. The reset sets SDIS, so clearing it earlier has no lasting effect.
bool chip_usb_is_visible_to_host(void) {
    return g_usb.usv && usbboost_ready() && phy_clocked() && g_usb.reset_done && !(g_usb.dctl & CHIP_USB_DCTL_SDIS);
}
// Also removes an injected fault, so tests set theirs after this call.
void chip_usb_reset(void) { g_usb = Usb{}; }

} // extern "C"
