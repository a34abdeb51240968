// Pins: the board's pin table, pin configuration, and output/input levels.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GpioPortA = 0,
    GpioPortB,
    GpioPortC,
    GpioPortD,
    GpioPortE,
    GpioPortF,
    GpioPortG,
    GpioPortH,
    GpioPortI,
    GpioPortJ,
    GpioPortCount,
} GpioPort;

// A pin: its port and a mask with exactly one of bits 0-15 set.
typedef struct {
    GpioPort port;
    uint16_t pin;
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

typedef enum {
    GpioAltFn4I2C1 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn10USB_HS = 10,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFnUnused = 16,
} GpioAltFn;

// The board's pins.
extern const GpioPin gpio_log_usart_tx, gpio_log_usart_rx;
extern const GpioPin gpio_usart1_tx, gpio_usart1_rx, gpio_usart1_rts, gpio_usart1_cts;
extern const GpioPin gpio_usart2_tx, gpio_usart2_rx;
extern const GpioPin gpio_917_rst; // co-processor reset, low holds it in reset
extern const GpioPin gpio_917_swo; // co-processor boot select, low at reset starts its boot loader
extern const GpioPin gpio_bq25798_irq;
extern const GpioPin gpio_sd_card_d0, gpio_sd_card_d1, gpio_sd_card_d2, gpio_sd_card_d3;
extern const GpioPin gpio_sd_card_ck, gpio_sd_card_cmd;
extern const GpioPin gpio_usb_dm, gpio_usb_dp;
extern const GpioPin gpio_ucpd_cc1, gpio_ucpd_cc2;
extern const GpioPin gpio_back_display_spi_sdin, gpio_back_display_spi_sclk, gpio_back_display_cs;
extern const GpioPin gpio_back_display_dc, gpio_back_display_fr, gpio_back_display_vcc_en;
extern const GpioPin gpio_i2c_scl, gpio_i2c_sda;
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_front_display_scan_sdi, gpio_front_display_scan_clk, gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_sdi_ospi_d0, gpio_front_display_le_ospi_d1,
    gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_i2s_sck, gpio_i2s_fs, gpio_i2s_sd;
extern const GpioPin gpio_audio_en;

// Configures one pin. An invalid port or pin stops the system with "Invalid argument", an
// invalid pull with "Incorrect GpioPull". The interrupt and event modes make the pin an input,
// route external line <pin number> to its port and select the edges (the event modes also unmask
// the line's event output); the interrupt mask is left alone. The other modes first disarm the
// pin's external line when it is routed to this port and unmasked (masked, pending flags and
// edge selections cleared).
void velk_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// Without an alternate function; the alternate-function modes are refused.
void velk_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// No pull, low speed.
void velk_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// Index of the lowest set bit of the mask, 16 when none of bits 0-15 is set.
uint8_t velk_hal_gpio_get_pin_num(const GpioPin* gpio);

// ---- External-line interrupts -----------------------------------------------------------------
// Line n serves pin n of whichever port is routed to it: one callback per pin number across all
// ports. Callbacks run in interrupt context at hardware priority 10 and stay for the run.
typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

extern GpioInterrupt gpio_interrupt[16];

// GPIO ports A-J clocked; the sixteen external-line interrupts enabled at hardware priority 10.
void velk_hal_resources_init_early(void);
// GPIO ports A-J unclocked.
void velk_hal_resources_deinit_early(void);
// Stores the callback for the pin's number and unmasks its line (the pin must already be in an
// interrupt mode). A missing pin or callback, or a callback already stored for that pin number,
// stops the system.
void velk_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
// Unmasks the pin's line; an edge latched while it was masked is taken at once.
void velk_hal_gpio_enable_int_callback(const GpioPin* gpio);
// Masks the pin's line and clears its pending flags. The callback stays.
void velk_hal_gpio_disable_int_callback(const GpioPin* gpio);

// Output latch: one write of the bit set/reset register.
void velk_hal_gpio_write(const GpioPin* gpio, bool high);
// Input level: one read of the input data register.
bool velk_hal_gpio_read(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
