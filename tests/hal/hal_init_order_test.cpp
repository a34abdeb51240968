// The boot's two hardware initialisation lists and the early teardown, called in their order:
// the lists' own source is built here against recording stand-ins of every module.
#include <hal/velk_hal.h>
#include <hal/velk_hal_i2c.h>
#include <hal/velk_hal_random.h>
#include <hal/velk_hal_sai.h>
#include <hal/velk_hal_sdmmc.h>
#include <hal/velk_hal_usb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> g_calls;
} // namespace

// `#name` turns the argument into text, so RECORD(velk_hal_os_init) defines a function of that
// name which pushes "velk_hal_os_init". It can only express functions without parameters or
// result.
#define RECORD(name) \
    void name(void) { g_calls.push_back(#name); }

extern "C" {
RECORD(velk_hal_cortex_init_early)
RECORD(velk_hal_mpu_init_early)
RECORD(velk_hal_clock_init_early)
RECORD(velk_hal_bus_init_early)
RECORD(velk_hal_dma_init_early)
RECORD(velk_hal_resources_init_early)
RECORD(velk_hal_os_init)
RECORD(velk_hal_spi_config_init_early)
RECORD(velk_hal_i2c_init_early)
RECORD(velk_hal_rtc_init_early)
RECORD(velk_hal_nvm_init_early)
RECORD(velk_hal_version_init)
RECORD(velk_hal_clock_init)
RECORD(velk_hal_serial_control_init)
RECORD(velk_hal_nvm_init)
RECORD(velk_hal_random_init)
RECORD(velk_hal_rtc_init)
RECORD(velk_hal_interrupt_init)
RECORD(velk_hal_flash_init)
RECORD(velk_hal_spi_config_init)
RECORD(velk_hal_i2c_init)
RECORD(velk_hal_usb_init)
RECORD(velk_hal_rtc_deinit_early)
RECORD(velk_hal_i2c_deinit_early)
RECORD(velk_hal_resources_deinit_early)
RECORD(velk_hal_dma_deinit_early)
RECORD(velk_hal_bus_deinit_early)
RECORD(velk_hal_clock_deinit_early)
void velk_hal_sdmmc_init(bool have_rtos) {
    // The flag becomes part of the recorded text, so the comparison also pins the argument: the
    // list has to pass false.
    g_calls.push_back(have_rtos ? "velk_hal_sdmmc_init(true)" : "velk_hal_sdmmc_init(false)");
}
bool velk_hal_sai_init(void) {
    g_calls.push_back("velk_hal_sai_init");
    return true;
}
}

TEST(HalInitLists, CallEveryModuleInOrder) {
    g_calls.clear();
    velk_hal_init_early();
    // Comparing whole vectors catches a missing, extra, repeated or swapped call alike, so a
    // deliberate change to a list has to be made here as well.
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "velk_hal_cortex_init_early", "velk_hal_mpu_init_early", "velk_hal_clock_init_early",
                           "velk_hal_bus_init_early", "velk_hal_dma_init_early", "velk_hal_resources_init_early",
                           "velk_hal_os_init", "velk_hal_spi_config_init_early", "velk_hal_i2c_init_early",
                           "velk_hal_rtc_init_early",
                           "velk_hal_nvm_init_early", "velk_hal_version_init"}));
    g_calls.clear();
    velk_hal_init();
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "velk_hal_clock_init", "velk_hal_serial_control_init", "velk_hal_nvm_init",
                           "velk_hal_sdmmc_init(false)", "velk_hal_random_init", "velk_hal_rtc_init",
                           "velk_hal_interrupt_init", "velk_hal_flash_init", "velk_hal_spi_config_init", "velk_hal_i2c_init",
                           "velk_hal_usb_init", "velk_hal_sai_init"}));
    g_calls.clear();
    velk_hal_deinit_early();
    // The teardown runs against the order of the early list: clock, bus, DMA, resources, I2C and
    // RTC came up in that order and go down from RTC back to clock. The other early modules have
    // no call here.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"velk_hal_rtc_deinit_early", "velk_hal_i2c_deinit_early", "velk_hal_resources_deinit_early",
                                                 "velk_hal_dma_deinit_early", "velk_hal_bus_deinit_early",
                                                 "velk_hal_clock_deinit_early"}));
}
