#include <applications/services/front_display/front_display_driver.h>
#include <hal/velk_hal_front_display_scan.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_octospi.h>

#include <string.h>

#define TAG "FrontDisplayDriver"
#define DRIVER_OCTOSPI_PRESCALER 8u // 160 MHz / 8: a 20 MHz data clock
#define DRIVER_VSYNC_SENDS 10u
#define DRIVER_START_FRAMES 10u
// Bounds of the waits on the interface: far above what the bytes take (2.8 ms a frame), so only
// a dead interface or DMA reaches them.
#define DRIVER_IDLE_TIMEOUT_US 10000u
#define DRIVER_FRAME_TIMEOUT_MS 50u
#define DRIVER_START_ATTEMPTS 100u
#define DRIVER_START_PERIOD_MS 5u
#define GPIO_AF10_OCTOSPI1 ((GpioAltFn)10)

static FrontDisplayDriver front_display_driver;

const FrontDisplayDriver* front_display_driver_get(void) { return &front_display_driver; }

static void driver_pins(bool active) {
    const GpioPin* pins[3] = {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1,
                              &gpio_front_display_dclk_ospi_clk};
    for(const GpioPin* pin : pins) {
        if(active)
            velk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, GPIO_AF10_OCTOSPI1);
        else
            velk_hal_gpio_init(pin, GpioModeInput, GpioPullDown, GpioSpeedLow);
    }
}

// Waits, with a bound, until the interface has sent everything. False when it never does.
static bool driver_wait_idle(uint32_t timeout_us) { return velk_hal_octospi_wait_idle(timeout_us); }

// The next transfer's length; written only while the interface is idle.
static void driver_set_length(uint32_t bytes) { velk_hal_octospi_set_length(bytes); }

static void driver_dma_prepare(uint32_t bytes, bool interrupt) {
    FrontDisplayDriver* d = &front_display_driver;
    velk_hal_octospi_dma_prepare(d->dma_channel, d->spi_buf, bytes, interrupt);
}

static void driver_dma_start(void) { velk_hal_octospi_dma_start(front_display_driver.dma_channel); }

// Completion of a frame transfer: the first ten are only counted, the eleventh switches the scan
// output on, the later ones report the frame done.
static void driver_dma_isr(void* context) {
    FrontDisplayDriver* d = (FrontDisplayDriver*)context;
    if(!velk_hal_octospi_dma_take_complete(d->dma_channel)) return;
    if(d->refresh_count <= DRIVER_START_FRAMES - 1) {
        d->refresh_count = d->refresh_count + 1;
    } else if(d->refresh_count == DRIVER_START_FRAMES) {
        velk_hal_front_display_scan_output_enable(true);
        d->refresh_count = d->refresh_count + 1;
    } else if(d->load_done_callback) {
        d->load_done_callback(d->callback_context);
    }
}

// A register write: sent at once, waiting until the interface is idle.
static bool driver_write_reg(LedDriverCommand command, uint16_t first, uint16_t second, uint16_t third) {
    FrontDisplayDriver* d = &front_display_driver;
    d->stream_is_frame = false;
    led_driver_encode_reg(d->spi_buf, command, first, second, third);
    driver_set_length(LED_DRIVER_REG_BYTES);
    driver_dma_prepare(LED_DRIVER_REG_BYTES, false);
    driver_dma_start();
    return driver_wait_idle(DRIVER_IDLE_TIMEOUT_US);
}

static bool driver_configure(void) {
    return driver_write_reg(LedDriverCmdWriteCfg1, LED_DRIVER_CFG1, LED_DRIVER_CFG1, LED_DRIVER_CFG1) &&
           driver_write_reg(LedDriverCmdWriteCfg2, LED_DRIVER_CFG2_RED, LED_DRIVER_CFG2_GREEN, LED_DRIVER_CFG2_BLUE) &&
           driver_write_reg(LedDriverCmdWriteCfg3, LED_DRIVER_CFG3, LED_DRIVER_CFG3, LED_DRIVER_CFG3) &&
           driver_write_reg(LedDriverCmdWriteCfg4, LED_DRIVER_CFG4, LED_DRIVER_CFG4, LED_DRIVER_CFG4) &&
           driver_write_reg(LedDriverCmdEnOp, 0, 0, 0);
}

static void driver_encode_empty(void) {
    FrontDisplayDriver* d = &front_display_driver;
    static const uint8_t black[LED_DRIVER_PIXELS * 3] = {0};
    d->stream_is_frame = false;
    led_driver_encode_buffer(d->spi_buf, black, d->word_lut, d->index_lut);
}

// The empty frame at init goes out at once (the scan does not run yet), its completion counted.
static bool driver_send_empty_now(void) {
    FrontDisplayDriver* d = &front_display_driver;
    driver_encode_empty();
    uint32_t before = d->refresh_count;
    driver_set_length(LED_DRIVER_FRAME_BYTES);
    driver_dma_prepare(LED_DRIVER_FRAME_BYTES, true);
    driver_dma_start();
    for(uint32_t waited = 0; d->refresh_count == before; waited++) {
        if(waited >= DRIVER_FRAME_TIMEOUT_MS) return false;
        velk_delay_ms(1);
    }
    return driver_wait_idle(DRIVER_IDLE_TIMEOUT_US);
}

static void driver_release(void) {
    FrontDisplayDriver* d = &front_display_driver;
    if(d->dma_allocated) {
        velk_hal_octospi_dma_stop(d->dma_channel);
        velk_hal_dma_free_gpdma_channel(d->dma_channel);
        d->dma_allocated = false;
        velk_hal_octospi_deinit();
        velk_hal_bus_disable(VelkHalBusOCTOSPI1);
        driver_pins(false);
    }
}

bool front_display_driver_init(uint8_t initial_brightness) {
    FrontDisplayDriver* d = &front_display_driver;
    memset(d, 0, sizeof *d);
    front_display_index_lut_generate(d->index_lut);
    front_display_gamma_lut_generate(d->gamma_lut, initial_brightness);
    led_driver_word_lut_generate(d->word_lut, d->gamma_lut);
    if(!velk_hal_dma_allocate_gpdma_channel(&d->dma_channel)) {
        VELK_LOG_E(TAG, "No free DMA channel");
        return false;
    }
    d->dma_allocated = true;
    velk_hal_interrupt_set_isr_ex((VelkHalInterruptId)velk_hal_dma_get_gpdma_interrupt_id(d->dma_channel),
                                  VelkHalInterruptPriorityHighest, driver_dma_isr, d);
    velk_hal_bus_enable(VelkHalBusOCTOSPI1);
    driver_pins(true);
    velk_hal_octospi_dual_write_init(DRIVER_OCTOSPI_PRESCALER);
    if(!driver_configure() || !driver_send_empty_now()) {
        VELK_LOG_E(TAG, "The panel interface does not complete its transfers");
        driver_release();
        return false;
    }
    return true;
}

void front_display_driver_deinit(void) { driver_release(); }

bool front_display_driver_start(void) {
    FrontDisplayDriver* d = &front_display_driver;
    driver_encode_empty();
    for(uint32_t attempt = 0; d->refresh_count < DRIVER_START_FRAMES; attempt++) {
        if(attempt >= DRIVER_START_ATTEMPTS) {
            VELK_LOG_E(TAG, "The panel interface does not complete its transfers");
            return false;
        }
        velk_delay_ms(DRIVER_START_PERIOD_MS);
        front_display_driver_send_frame(NULL);
    }
    return true;
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    front_display_driver.callback_context = context;
    front_display_driver.load_done_callback = callback;
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(front_display_driver.gamma_lut, brightness);
    led_driver_word_lut_generate(front_display_driver.word_lut, front_display_driver.gamma_lut);
    front_display_driver.stream_is_frame = false; // every word's value changes
}

static void driver_arm_frame(void);

// `frame` null: the buffer already holds the stream (the empty frames of the start).
void front_display_driver_send_frame(const uint8_t* frame) {
    FrontDisplayDriver* d = &front_display_driver;
    if(frame) {
        led_driver_encode_buffer(d->spi_buf, frame, d->word_lut, d->index_lut);
        d->stream_is_frame = true;
    }
    driver_arm_frame();
}

void front_display_driver_send_frame_changes(const uint8_t* frame, const uint8_t changed[LED_DRIVER_GROUPS / 8]) {
    FrontDisplayDriver* d = &front_display_driver;
    if(!d->stream_is_frame) {
        front_display_driver_send_frame(frame);
        return;
    }
    led_driver_encode_groups(d->spi_buf, frame, d->word_lut, d->index_lut, changed);
    driver_arm_frame();
}

static void driver_arm_frame(void) {
    if(velk_hal_octospi_is_busy()) {
        // Sends follow the last transfer's completion, so only an interface that stopped
        // completing is still busy here: the panel keeps what it shows, nothing waits on it.
        VELK_LOG_W(TAG, "Interface busy, frame dropped");
        return;
    }
    driver_set_length(LED_DRIVER_FRAME_BYTES);
    driver_dma_prepare(LED_DRIVER_FRAME_BYTES, true);
    velk_hal_front_display_scan_data_sync_enable();
}

void front_display_driver_on_frame_boundary(void) {
    FrontDisplayDriver* d = &front_display_driver;
    if(d->vsync_count < DRIVER_VSYNC_SENDS) {
        // One byte on its own transfer, then the frame's length back for the DMA.
        velk_hal_octospi_send_byte(LED_DRIVER_VSYNC_BYTE);
        driver_set_length(LED_DRIVER_FRAME_BYTES);
        d->vsync_count = d->vsync_count + 1;
    }
    driver_dma_start();
}
