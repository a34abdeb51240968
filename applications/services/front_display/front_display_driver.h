// The LED driver layer of the front display: it encodes frames for the driver chips and sends
// them by DMA over the dual-line interface (OCTOSPI1), each transfer starting at the scan's next
// frame boundary. One instance, used by the service thread and its interrupts.
#pragma once

#include <applications/services/front_display/led_driver.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*FrontDisplayCallback)(void* context);

typedef struct {
    uint8_t spi_buf[LED_DRIVER_FRAME_BYTES]; // encoded frame or command stream
    uint16_t gamma_lut[256];
    LedDriverWord word_lut[256]; // gamma_lut's values encoded as data words
    uint16_t index_lut[LED_DRIVER_PIXELS];
    uint32_t dma_channel;
    bool dma_allocated;
    volatile uint32_t refresh_count; // completed frame transfers since init, up to 11
    volatile uint32_t vsync_count; // VSYNC commands sent since init, up to 10
    bool stream_is_frame; // spi_buf holds the last frame sent, encoded with the current gamma
    FrontDisplayCallback load_done_callback; // a frame transfer completed
    void* callback_context;
} FrontDisplayDriver;

// Tables, interface, DMA channel and the chips' configuration, then an empty frame. False (with
// an error logged and everything released) when no DMA channel is free or the interface does not
// finish a transfer in time.
bool front_display_driver_init(uint8_t initial_brightness);
void front_display_driver_deinit(void);
// Empty frames until the tenth completion (the scan output goes on with the next one). False when
// the transfers stop completing.
bool front_display_driver_start(void);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Applies from the next frame sent.
void front_display_driver_set_brightness(uint8_t brightness);
// Encodes the frame and arms its transfer for the next scan-frame boundary.
void front_display_driver_send_frame(const uint8_t* frame);
// As front_display_driver_send_frame, for a frame that differs from the last one sent only in the
// groups marked in `changed` (see led_driver_encode_groups): only those are encoded again, unless
// the stream no longer holds that last frame (after the start, a register write or a brightness
// change), when the whole frame is.
void front_display_driver_send_frame_changes(const uint8_t* frame, const uint8_t changed[LED_DRIVER_GROUPS / 8]);

// The scan's frame-boundary interrupt: VSYNC (the first ten times), then the armed transfer.
void front_display_driver_on_frame_boundary(void);
const FrontDisplayDriver* front_display_driver_get(void);

#ifdef __cplusplus
}
#endif
