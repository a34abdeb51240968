// The USB core's bring-up on the simulated chip: every step, and each failing wait bounded by
// 10 ms with its own error line.
#include "hal_sim.h"

#include <chip/chip_rcc_bus_sim.h>
#include <chip/chip_usb_sim.h>
#include <hal/velk_hal_usb.h>

#include <gtest/gtest.h>

TEST(HalUsb, BringUpAndItsFailures) {
    struct Case {
        ChipUsbFault fault;
        const char* line; // the last line the bring-up logs
        double ms_min, ms_max; // how long velk_hal_usb_init took
    } cases[] = {
        {ChipUsbFaultNone, "[I][VelkHalUsb] \033[0mInit OK", 0.0, 0.2},
        {ChipUsbFaultEpodBooster, "[E][VelkHalUsb] \033[0mFailed to enable EPOD booster", 10.0, 10.1},
        {ChipUsbFaultUsbBooster, "[E][VelkHalUsb] \033[0mFailed to enable USBEPOD booster", 10.0, 10.1},
        {ChipUsbFaultBusyBeforeReset, "[E][VelkHalUsb] \033[0mAHB is not idle before core reset", 10.0, 10.1},
        {ChipUsbFaultResetStuck, "[E][VelkHalUsb] \033[0mFailed to reset USB core", 10.0, 10.1},
        {ChipUsbFaultBusyAfterReset, "[E][VelkHalUsb] \033[0mAHB is not idle after core reset", 10.0, 10.1},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            chip_usb_set_fault(c.fault);
            hal_sim_boot(
                [&] {
                    // The late init brought it up (its line is on the console); once more for the
                    // time it takes, without the log line's own time on the wire.
                    velk_delay_ms(20);
                    velk_log_set_level(VelkLogLevelNone);
                    uint64_t t0 = kern_time_ns();
                    velk_hal_usb_init();
                    double ms = double(kern_time_ns() - t0) / 1e6;
                    uint32_t clksel = 0;
                    bool phy = chip_syscfg_get_otghs_phy(&clksel);
                    sim_harness_print("\ntook %d phy %d/%u clocks %d visible %d sdis %d bvalid %x vbden %d\n",
                                      ms >= c.ms_min && ms <= c.ms_max, phy, clksel,
                                      chip_rcc_bus_is_running(ChipRccBusAhb2Grp1, (1u << 14) | (1u << 15)),
                                      chip_usb_is_visible_to_host(),
                                      (chip_usb_read(ChipUsbRegDctl) & CHIP_USB_DCTL_SDIS) != 0,
                                      chip_usb_read(ChipUsbRegGotgctl) &
                                          (CHIP_USB_GOTGCTL_BVALOEN | CHIP_USB_GOTGCTL_BVALOVAL),
                                      (chip_usb_read(ChipUsbRegGccfg) & CHIP_USB_GCCFG_VBDEN) != 0);
                });
        });
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.output.find(std::string(c.line) + "\r\n"), std::string::npos) << c.line << "\n" << r.output;
        EXPECT_EQ(r.output.find("[VelkHalUsb]"), r.output.rfind("[VelkHalUsb]")) << "one line\n" << r.output;
        // Soft-disconnected either way: after a completed bring-up by the driver, after a failed one
        // because the core never left its reset state.
        const char* state = c.fault == ChipUsbFaultNone ? "phy 1/3 clocks 1 visible 0 sdis 1 bvalid c0 vbden 0"
                                                        : "phy 1/3 clocks 1 visible 0 sdis 1 bvalid 0 vbden 1";
        EXPECT_NE(r.output.find(std::string("took 1 ") + state + "\n"), std::string::npos) << c.line << "\n"
                                                                                          << r.output;
    }
}
