/*
 * Brings up the USB high-speed core and parks it disconnected from the host. Clocks and pins come
 * first, then the supply and boosters, then the core reset, and last the device settings. A wait
 * that times out logs its own message and ends the sequence, leaving the earlier steps in place.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_usb.h>

#include <port/chip/chip_usb.h>
#include <core/log.h>
#include <lib/toolbox/timers.h>

#define TAG "VelkHalUsb"
#define USB_WAIT_US 10000u

static bool usb_epod_booster_ready(void* context) { return chip_pwr_is_epod_booster_ready(); }
static bool usb_booster_ready(void* context) { return chip_pwr_is_usb_booster_ready(); }
static bool usb_ahb_idle(void* context) { return (chip_usb_read(ChipUsbRegGrstctl) & CHIP_USB_GRSTCTL_AHBIDL) != 0; }
static bool usb_reset_done(void* context) { return (chip_usb_read(ChipUsbRegGrstctl) & CHIP_USB_GRSTCTL_CSRST) == 0; }

// Each call starts a fresh 10000 us timer, so the five waits of a full init add up to 50 ms at
// most.
static bool usb_wait(TimerConditionCallback condition, const char* failure) {
    if(precise_timer_wait_for(precise_timer_create(USB_WAIT_US), condition, NULL)) return true;
    VELK_LOG_E(TAG, "%s", failure);
    return false;
}

static void usb_modify(ChipUsbReg reg, uint32_t clear, uint32_t set) {
    chip_usb_write(reg, (chip_usb_read(reg) & ~clear) | set);
}

// The USB power switch and booster are turned on only once the EPOD booster reports ready.
static bool usb_power_up(void) {
    chip_pwr_set_usb_supply_valid(true);
    chip_pwr_set_epod_booster(true);
    if(!usb_wait(usb_epod_booster_ready, "Failed to enable EPOD booster")) return false;
    chip_pwr_set_usb_power_switch(true);
    chip_pwr_set_usb_booster(true);
    return usb_wait(usb_booster_ready, "Failed to enable USBEPOD booster");
}

// The core clears CSRST itself when the reset is done, so the bit is polled for 0. The bus must be
// idle both before the reset and before later register use.
static bool usb_core_reset(void) {
    if(!usb_wait(usb_ahb_idle, "AHB is not idle before core reset")) return false;
    usb_modify(ChipUsbRegGrstctl, 0, CHIP_USB_GRSTCTL_CSRST);
    if(!usb_wait(usb_reset_done, "Failed to reset USB core")) return false;
    return usb_wait(usb_ahb_idle, "AHB is not idle after core reset");
}

void velk_hal_usb_init(void) {
    velk_hal_bus_enable(VelkHalBusUSBPHY);
    velk_hal_bus_enable(VelkHalBusOTG_HS);

    // The PHY runs from HSE, and the 16 MHz selection below has to match that clock.
    chip_rcc_set_otghs_phy_clock(ChipRccOtgHsPhyClockHse);
    chip_syscfg_set_otghs_phy(true, CHIP_SYSCFG_OTGHSPHY_CLKSEL_16MHZ);
    velk_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB_HS);
    velk_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB_HS);

    if(!usb_power_up()) return;
    // Keeps the core from raising its interrupt: no handler is installed here, and the vector's
    // dispatcher checks for one.
    usb_modify(ChipUsbRegGahbcfg, CHIP_USB_GAHBCFG_GINTMSK, 0);
    if(!usb_core_reset()) return;

    // No VBUS sensing: the B-session is forced valid and the device stays soft-disconnected.
    usb_modify(ChipUsbRegGccfg, CHIP_USB_GCCFG_VBDEN, 0);
    usb_modify(ChipUsbRegGotgctl, 0, CHIP_USB_GOTGCTL_BVALOEN | CHIP_USB_GOTGCTL_BVALOVAL);
    usb_modify(ChipUsbRegDctl, 0, CHIP_USB_DCTL_SDIS);
    VELK_LOG_I(TAG, "Init OK");
}
