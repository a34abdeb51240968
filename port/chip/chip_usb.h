// The USB high-speed core of the chip at register level, with what powers it: the power
// controller's USB supply and its two boosters, the PHY's clock and enable (system configuration
// controller and clock controller).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipUsbRegGotgctl = 0,
    ChipUsbRegGahbcfg,
    ChipUsbRegGrstctl,
    ChipUsbRegGccfg,
    ChipUsbRegDctl,
} ChipUsbReg;

#define CHIP_USB_GOTGCTL_BVALOEN (1u << 6)
#define CHIP_USB_GOTGCTL_BVALOVAL (1u << 7)
#define CHIP_USB_GAHBCFG_GINTMSK (1u << 0)
#define CHIP_USB_GRSTCTL_CSRST (1u << 0)
#define CHIP_USB_GRSTCTL_AHBIDL (1u << 31)
#define CHIP_USB_GCCFG_VBDEN (1u << 21)
#define CHIP_USB_DCTL_SDIS (1u << 1)

#define CHIP_USB_BOOSTER_READY_NS 30000u
#define CHIP_USB_CORE_RESET_NS 5000u

uint32_t chip_usb_read(ChipUsbReg reg);
void chip_usb_write(ChipUsbReg reg, uint32_t value);

// Power controller: USB supply valid (SVMCR USV), EPOD booster (VOSR BOOSTEN, BOOSTRDY), USB
// power switch (VOSR USBPWREN), USB booster (VOSR USBBOOSTEN, USBBOOSTRDY).
void chip_pwr_set_usb_supply_valid(bool on);
void chip_pwr_set_epod_booster(bool on);
bool chip_pwr_is_epod_booster_ready(void);
void chip_pwr_set_usb_power_switch(bool on);
void chip_pwr_set_usb_booster(bool on);
bool chip_pwr_is_usb_booster_ready(void);

// The PHY: its reference clock source (clock controller OTGHSSEL) and, in the system
// configuration controller, its enable and the reference frequency setting.
typedef enum {
    ChipRccOtgHsPhyClockHse = 0,
    ChipRccOtgHsPhyClockPll1P = 1,
    ChipRccOtgHsPhyClockHseDiv2 = 2,
    ChipRccOtgHsPhyClockPll1PDiv2 = 3,
} ChipRccOtgHsPhyClock;
#define CHIP_SYSCFG_OTGHSPHY_CLKSEL_16MHZ 3u
void chip_rcc_set_otghs_phy_clock(ChipRccOtgHsPhyClock source);
void chip_syscfg_set_otghs_phy(bool enabled, uint32_t clksel);

#ifdef __cplusplus
}
#endif
