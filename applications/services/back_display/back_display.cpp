// The back display service: frames packed to 4 bits in a double buffer, written to the panel
// only on the controller's frame signal, so no write overlaps the refresh of the rows it changes.
#include <applications/services/back_display/back_display_i.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <core/thread.h>
#include <hal/velk_hal_gpio.h>

#include <string.h>

#define TAG "BackDisplaySrv"
#define BACK_DISPLAY_START_CONTRAST 25u

// Two pixels share a byte, the earlier one in the low nibble: 0x3C then 0xA7 give 0xA3. The low
// four bits of each value are lost, and src must hold 2 * packed bytes.
void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src, size_t packed) {
    for(size_t k = 0; k < packed; k++) dst[k] = (uint8_t)((src[2 * k + 1] & 0xF0u) | (src[2 * k] >> 4));
}

uint32_t back_display_get_width(void) { return BACK_DISPLAY_WIDTH; }
uint32_t back_display_get_height(void) { return BACK_DISPLAY_HEIGHT; }

// Packing under buffers_mutex keeps the service from swapping the buffers halfway through a frame.
// A second frame packed before the swap overwrites the first, which is then not shown.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    velk_check(instance);
    velk_check(data);
    velk_check(velk_mutex_acquire(instance->buffers_mutex, VelkWaitForever) == VelkStatusOk);
    buffer_l8_to_l4(instance->draw_buffer, data, SSD1320_FRAME_SIZE);
    velk_check(velk_mutex_release(instance->buffers_mutex) == VelkStatusOk);
    velk_event_loop_set_custom_event(instance->event_loop, BackDisplayEventDraw);
}

// Runs as the pin's interrupt callback, so it takes no mutex and leaves the panel write to the
// event loop.
static void back_display_on_frame_signal(void* context) {
    velk_check(context);
    BackDisplaySrv* instance = (BackDisplaySrv*)context;
    velk_event_loop_set_custom_event(instance->event_loop, BackDisplayEventTearing);
}

// Sends just the properties whose bits are set, reading them under property_mutex. Sleep is a
// count, not a flag: going from 2 holders to 1 keeps the panel asleep.
static void back_display_apply_properties(BackDisplaySrv* instance, uint32_t events) {
    velk_check(velk_mutex_acquire(instance->property_mutex, VelkWaitForever) == VelkStatusOk);
    if(events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(instance->sensor_contrast);
    if(events & BackDisplayEventUpdateGamma) {
        SSD1320GrayscaleTable table;
        memcpy(table.data, instance->gamma_table.data, sizeof table.data);
        ssd1320_set_grayscale_table(&table);
    }
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(instance->sleep_holders != 0);
    velk_check(velk_mutex_release(instance->property_mutex) == VelkStatusOk);
}

// One call can carry several bits. Draw is handled before Tearing, so a frame that arrives
// together with a signal can still go out on that signal.
static void back_display_event_callback(uint32_t events, void* context) {
    BackDisplaySrv* instance = (BackDisplaySrv*)context;
    if(events & BackDisplayEventDraw) {
        velk_check(velk_mutex_acquire(instance->buffers_mutex, VelkWaitForever) == VelkStatusOk);
        uint8_t* sent = instance->send_buffer;
        // Swapping pointers keeps the lock short. If the old send buffer was still dirty, its
        // frame is skipped in favour of the newer one.
        instance->send_buffer = instance->draw_buffer;
        instance->draw_buffer = sent;
        instance->dirty = true;
        velk_check(velk_mutex_release(instance->buffers_mutex) == VelkStatusOk);
    }
    // FR stays high through the panel's vertical blank: a frame signal taken after it fell (its
    // interrupt held back by a long masked stretch) is too late for a write that must stay ahead
    // of the refresh; the frame waits for the next signal.
    if((events & BackDisplayEventTearing) && instance->dirty && velk_hal_gpio_read(&gpio_back_display_fr)) {
        // No lock is needed here: after set-up only this callback changes send_buffer and dirty,
        // and clients pack into the other buffer.
        ssd1320_draw(instance->send_buffer);
        instance->dirty = false;
    }
    if(events & (BackDisplayEventUpdateContrast | BackDisplayEventUpdateGamma | BackDisplayEventUpdateSleep))
        back_display_apply_properties(instance, events);
}

static BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* instance = (BackDisplaySrv*)velk_calloc(1, sizeof(BackDisplaySrv));
    velk_check(instance);
    instance->event_loop = velk_event_loop_alloc();
    instance->buffers_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    instance->send_buffer = instance->data[0];
    instance->draw_buffer = instance->data[1];
    instance->dirty = false;
    instance->property_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    memcpy(instance->gamma_table.data, ssd1320_grayscale_table_default.data, sizeof instance->gamma_table.data);
    instance->sensor_contrast = BACK_DISPLAY_START_CONTRAST;
    velk_event_loop_set_custom_event_callback(instance->event_loop, back_display_event_callback, instance);

    ssd1320_init();
    ssd1320_set_contrast(instance->sensor_contrast);

    // The frame interrupt comes after the event callback and the panel's initialisation, because
    // its handler uses the loop and the event it raises can lead to a panel write.
    velk_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    velk_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_on_frame_signal, instance);

    velk_thread_set_current_priority(VelkThreadPriorityHigh);
    // Published last, so a client that opens the record finds the buffers and mutexes in place.
    velk_record_create(RECORD_BACK_DISPLAY, instance);
    return instance;
}

int32_t back_display_srv(void* arg) {
    (void)arg;
    BackDisplaySrv* instance = back_display_alloc();
    velk_event_loop_run(instance->event_loop);
    return 0;
}
