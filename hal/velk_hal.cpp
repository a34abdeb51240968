#include <hal/velk_hal.h>
#include <hal/velk_hal_sdmmc.h>

void velk_hal_init_early(void) {
    velk_hal_cortex_init_early();
    velk_hal_mpu_init_early();
    velk_hal_clock_init_early();
    velk_hal_bus_init_early();
    velk_hal_dma_init_early();
    velk_hal_resources_init_early();
    velk_hal_os_init();
    velk_hal_spi_config_init_early();
    velk_hal_rtc_init_early();
    velk_hal_nvm_init_early();
    velk_hal_version_init();
}

void velk_hal_init(void) {
    velk_hal_clock_init();
    velk_hal_serial_control_init();
    velk_hal_nvm_init();
    velk_hal_sdmmc_init(true);
    velk_hal_rtc_init();
    velk_hal_interrupt_init();
    velk_hal_spi_config_init();
    velk_hal_flash_init();
}
