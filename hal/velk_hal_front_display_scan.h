// The scan layer of the front display: TIM5 steps the 24 scan lines (180 ticks a line), a
// circular DMA list writes one scan-select code a line into the shift register's serial port
// (SPI2), TIM5 channel 2 latches it, and TIM8 gives the driver chips their grayscale clock in
// bursts triggered by each line. The scan DMA's completion marks the end of a scan frame; when a
// transfer is armed it enables TIM5's frame-sync compare interrupt once, whose handler calls the
// frame-boundary callback (in interrupt context) when the scan is in its frame's last line.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VelkHalFrontDisplayScanCallback)(void);

// Timers, serial port, DMA list and pins, scan output blank. False (everything released, an error
// logged) when no DMA channel is free.
bool velk_hal_front_display_scan_init(VelkHalFrontDisplayScanCallback on_frame_boundary);
void velk_hal_front_display_scan_deinit(void);
void velk_hal_front_display_scan_start(void);
// The scan order (true) or every line off (false), from the next scan frame.
void velk_hal_front_display_scan_output_enable(bool enable);
// Lets the next frame-boundary interrupt start the armed transfer.
void velk_hal_front_display_scan_data_sync_enable(void);

#ifdef __cplusplus
}
#endif
