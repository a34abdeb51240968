// The back display service's record and events (shared with its tests).
#pragma once

#include <applications/services/back_display/back_display.h>
#include <core/event_loop.h>
#include <core/mutex.h>
#include <lib/drivers/ssd1320/ssd1320.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BackDisplayEventDraw = 1, // a new frame was packed into the draw buffer
    BackDisplayEventTearing = 2, // the controller's frame signal rose
    BackDisplayEventUpdateContrast = 4,
    BackDisplayEventUpdateGamma = 8,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

typedef struct {
    uint8_t data[15];
} BackDisplayGammaTable;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

struct BackDisplaySrv {
    VelkEventLoop* event_loop;
    uint8_t data[2][SSD1320_FRAME_SIZE];
    VelkMutex* buffers_mutex; // guards which buffer is the draw buffer
    uint8_t* send_buffer; // written to the panel at the next frame signal
    uint8_t* draw_buffer; // packed into by the GUI
    bool dirty; // send_buffer holds a frame not yet written
    VelkMutex* property_mutex; // guards the three below
    BackDisplayGammaTable gamma_table;
    uint8_t sensor_contrast;
    size_t sleep_holders; // non-zero: sleep
};

// dst[k] = high nibble of src[2k + 1] << 4 | high nibble of src[2k], for `packed` bytes.
void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src, size_t packed);

#ifdef __cplusplus
}
#endif
