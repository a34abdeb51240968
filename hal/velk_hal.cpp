/*
 * Fixes the order in which the hardware modules are brought up and taken down. The early list
 * prepares what the second list builds on, and the teardown visits its modules in the reverse of
 * their early order.
 */
#include <hal/velk_hal.h>
#include <hal/velk_hal_i2c.h>
#include <hal/velk_hal_random.h>
#include <hal/velk_hal_sai.h>
#include <hal/velk_hal_sdmmc.h>
#include <hal/velk_hal_usb.h>

void velk_hal_init_early(void) {
    velk_hal_cortex_init_early();
    velk_hal_mpu_init_early();
    velk_hal_clock_init_early();
    // Puts every APB peripheral in reset with its clock off, so it has to come before any module
    // that enables one.
    velk_hal_bus_init_early();
    velk_hal_dma_init_early();
    velk_hal_resources_init_early();
    velk_hal_os_init();
    velk_hal_spi_config_init_early();
    velk_hal_i2c_init_early();
    velk_hal_rtc_init_early();
    velk_hal_nvm_init_early();
    velk_hal_version_init();
}

void velk_hal_init(void) {
    // Comes first so that the modules below start on the final clock tree.
    velk_hal_clock_init();
    velk_hal_serial_control_init();
    velk_hal_nvm_init();
    velk_hal_sdmmc_init(false); // transfers complete by polling
    velk_hal_random_init();
    velk_hal_rtc_init();
    velk_hal_interrupt_init();
    velk_hal_flash_init();
    velk_hal_spi_config_init();
    velk_hal_i2c_init();
    velk_hal_usb_init();
    velk_hal_sai_init();
}

void velk_hal_deinit_early(void) {
    velk_hal_rtc_deinit_early();
    velk_hal_i2c_deinit_early();
    velk_hal_resources_deinit_early();
    velk_hal_dma_deinit_early();
    velk_hal_bus_deinit_early();
    velk_hal_clock_deinit_early();
}
