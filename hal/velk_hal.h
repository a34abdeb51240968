// The hardware layer: every module, and the two initialisation lists of the boot sequence.
#pragma once

#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_display_power.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_flash.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_memory.h>
#include <hal/velk_hal_mpu.h>
#include <hal/velk_hal_nvm.h>
#include <hal/velk_hal_os.h>
#include <hal/velk_hal_power.h>
#include <hal/velk_hal_rtc.h>
#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>
#include <hal/velk_hal_spi.h>
#include <hal/velk_hal_version.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the core runtime the hardware layer's memory, stack guard, cycle counter and crash-routine
// functions (core/hooks.h): first thing at reset, before velk_init.
void velk_hal_install_core_hooks(void);

// Reset context, before the kernel runs: cortex, mpu, clock, bus clocks, dma, pins and external
// lines, os, spi, i2c, rtc, nvm, version.
void velk_hal_init_early(void);

// On the Init thread: clock, serial control (log output starts here), nvm, sdmmc, random, rtc,
// interrupt, flash, spi, i2c, usb, sai.
void velk_hal_init(void);

// Undoes the early state before the processor leaves this image for the built-in boot loader:
// rtc, i2c, resources, dma, bus, clock.
void velk_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
