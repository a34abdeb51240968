/*
 * Holds the board's pin map and sets pins up through read-modify-write of the port and
 * external-line registers. All the init variants end in one function, which checks its arguments,
 * then enters a critical section and either arms the pin's external line or disarms it and selects
 * a plain mode. Arming chooses the port and edges but leaves the interrupt mask alone, so
 * interrupts have to be enabled separately. Reading and writing a pin's level take no lock.
 */
#include <hal/velk_hal_gpio.h>

#include <port/chip/chip_exti.h>
#include <port/chip/chip_gpio.h>

#include <core/check.h>
#include <core/critical.h>

// Pins are stored as a one-bit mask, so GPIO_PIN(B, 12) holds 0x1000.
#define GPIO_PIN(port, n) {GpioPort##port, (uint16_t)(1u << (n))}

static_assert((int)GpioPortA == (int)ChipGpioPortA && (int)GpioPortJ == (int)ChipGpioPortJ &&
                  (int)GpioPortCount == (int)ChipGpioPortCount,
              "a pin's port is the chip's port number");

static ChipGpioPort gpio_port(const GpioPin* gpio) { return (ChipGpioPort)gpio->port; }

const GpioPin gpio_log_usart_tx = GPIO_PIN(C, 3), gpio_log_usart_rx = GPIO_PIN(C, 2);
const GpioPin gpio_usart1_tx = GPIO_PIN(B, 6), gpio_usart1_rx = GPIO_PIN(B, 7), gpio_usart1_rts = GPIO_PIN(B, 3),
              gpio_usart1_cts = GPIO_PIN(B, 4);
const GpioPin gpio_usart2_tx = GPIO_PIN(A, 2), gpio_usart2_rx = GPIO_PIN(A, 3);
const GpioPin gpio_917_rst = GPIO_PIN(A, 4);
const GpioPin gpio_917_swo = GPIO_PIN(C, 7);
const GpioPin gpio_bq25798_irq = GPIO_PIN(C, 6);
const GpioPin gpio_sd_card_d0 = GPIO_PIN(C, 8), gpio_sd_card_d1 = GPIO_PIN(C, 9), gpio_sd_card_d2 = GPIO_PIN(C, 10),
              gpio_sd_card_d3 = GPIO_PIN(C, 11);
const GpioPin gpio_sd_card_ck = GPIO_PIN(C, 12), gpio_sd_card_cmd = GPIO_PIN(D, 2);
const GpioPin gpio_usb_dm = GPIO_PIN(A, 11), gpio_usb_dp = GPIO_PIN(A, 12);
const GpioPin gpio_ucpd_cc1 = GPIO_PIN(A, 15), gpio_ucpd_cc2 = GPIO_PIN(B, 15);
const GpioPin gpio_back_display_spi_sdin = GPIO_PIN(A, 7), gpio_back_display_spi_sclk = GPIO_PIN(A, 5),
              gpio_back_display_cs = GPIO_PIN(A, 6);
const GpioPin gpio_back_display_dc = GPIO_PIN(C, 4), gpio_back_display_fr = GPIO_PIN(C, 5),
              gpio_back_display_vcc_en = GPIO_PIN(C, 0);
const GpioPin gpio_i2c_scl = GPIO_PIN(B, 8), gpio_i2c_sda = GPIO_PIN(B, 9);
const GpioPin gpio_front_display_power_en = GPIO_PIN(B, 12);
const GpioPin gpio_front_display_scan_sdi = GPIO_PIN(C, 1), gpio_front_display_scan_clk = GPIO_PIN(B, 13),
              gpio_front_display_scan_latch = GPIO_PIN(A, 1);
const GpioPin gpio_front_display_gclk = GPIO_PIN(B, 2);
const GpioPin gpio_front_display_sdi_ospi_d0 = GPIO_PIN(B, 1), gpio_front_display_le_ospi_d1 = GPIO_PIN(B, 0),
              gpio_front_display_dclk_ospi_clk = GPIO_PIN(B, 10);
const GpioPin gpio_i2s_sck = GPIO_PIN(A, 8), gpio_i2s_fs = GPIO_PIN(A, 9), gpio_i2s_sd = GPIO_PIN(A, 10);
const GpioPin gpio_audio_en = GPIO_PIN(H, 3);

uint8_t velk_hal_gpio_get_pin_num(const GpioPin* gpio) {
    velk_check(gpio);
    for(uint8_t n = 0; n < 16; n++) {
        if(gpio->pin & (1u << n)) return n;
    }
    // Returned for an empty mask. With several bits set, the lowest one wins.
    return 16;
}

// Read and write are separate steps, so callers hold the critical section; otherwise a change to
// another pin of the same port could be lost.
static void gpio_modify(ChipGpioPort port, ChipGpioReg reg, uint32_t clear, uint32_t set) {
    chip_gpio_write(port, reg, (chip_gpio_read(port, reg) & ~clear) | set);
}

static ChipExtiReg gpio_exticr(uint32_t line) { return (ChipExtiReg)(ChipExtiRegExticr1 + line / 4); }

static void exti_modify(ChipExtiReg reg, uint32_t clear, uint32_t set) {
    chip_exti_write(reg, (chip_exti_read(reg) & ~clear) | set);
}

// Interrupt and event modes: an input whose external line is routed here with its edges chosen.
static void gpio_arm_line(ChipGpioPort port, uint32_t n, GpioMode mode) {
    gpio_modify(port, ChipGpioRegModer, 3u << (2 * n), CHIP_GPIO_MODE_INPUT << (2 * n));
    uint32_t shift = 8 * (n % 4);
    exti_modify(gpio_exticr(n), 0xFFu << shift, (uint32_t)port << shift);
    uint32_t bit = 1u << n;
    bool event = mode >= GpioModeEventRise;
    // Moves an event mode onto the interrupt mode with the same edges. This works only while both
    // groups keep the same order in the enum.
    GpioMode edges = event ? (GpioMode)(mode - (GpioModeEventRise - GpioModeInterruptRise)) : mode;
    bool rise = edges == GpioModeInterruptRise || edges == GpioModeInterruptRiseFall;
    bool fall = edges == GpioModeInterruptFall || edges == GpioModeInterruptRiseFall;
    // An edge that isn't wanted is cleared, so one chosen by an earlier setup doesn't survive.
    exti_modify(ChipExtiRegRtsr, bit, rise ? bit : 0);
    exti_modify(ChipExtiRegFtsr, bit, fall ? bit : 0);
    if(event) exti_modify(ChipExtiRegEmr, 0, bit);
}

// A pin leaving the interrupt modes stops feeding its line when the line is routed here and live.
static void gpio_disarm_line(ChipGpioPort port, uint32_t n) {
    uint32_t bit = 1u << n;
    uint32_t routed = (chip_exti_read(gpio_exticr(n)) >> (8 * (n % 4))) & 0xFFu;
    // A line is shared by the same pin number of every port, so setting up A12 must not disturb a
    // line routed to B12. A masked line is also left alone, which lets a pin be armed first and
    // then made an output with its edge detection kept.
    if(routed != (uint32_t)port || !(chip_exti_read(ChipExtiRegImr) & bit)) return;
    // Masked before the pending flags are cleared, so no interrupt comes through meanwhile and no
    // old edge fires when the line is next enabled.
    exti_modify(ChipExtiRegImr, bit, 0);
    chip_exti_write(ChipExtiRegRpr, bit);
    chip_exti_write(ChipExtiRegFpr, bit);
    exti_modify(ChipExtiRegRtsr, bit, 0);
    exti_modify(ChipExtiRegFtsr, bit, 0);
}

void velk_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    // The last test accepts exactly one bit: 0x1000 & 0x0FFF is 0, while 0x1800 & 0x17FF leaves
    // 0x1000 and crashes.
    if(!gpio || (uint32_t)gpio->port >= GpioPortCount || gpio->pin == 0 || (gpio->pin & (gpio->pin - 1u)))
        velk_crash("Invalid argument");
    if(mode > GpioModeEventRiseFall) velk_crash("Invalid argument");
    uint32_t n = velk_hal_gpio_get_pin_num(gpio);
    uint32_t pull_bits;
    // Resolved before the critical section, so a bad pull value stops the system with no register
    // changed.
    switch(pull) {
    case GpioPullNo: pull_bits = CHIP_GPIO_PULL_NONE; break;
    case GpioPullUp: pull_bits = CHIP_GPIO_PULL_UP; break;
    case GpioPullDown: pull_bits = CHIP_GPIO_PULL_DOWN; break;
    default: velk_crash("Incorrect GpioPull");
    }

    __VelkCriticalInfo critical = __velk_critical_enter();
    // A speed above the highest value leaves the pin's current speed as it is.
    if((uint32_t)speed <= GpioSpeedVeryHigh) gpio_modify(gpio_port(gpio), ChipGpioRegOspeedr, 3u << (2 * n), (uint32_t)speed << (2 * n));
    gpio_modify(gpio_port(gpio), ChipGpioRegPupdr, 3u << (2 * n), pull_bits << (2 * n));

    if(mode >= GpioModeInterruptRise) {
        gpio_arm_line(gpio_port(gpio), n, mode);
        __velk_critical_exit(critical);
        return;
    }
    gpio_disarm_line(gpio_port(gpio), n);

    bool alternate = mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
    if(alternate) {
        velk_check((uint32_t)alt_fn < 16);
        // Four bits a pin, with pins 0-7 in the low register and 8-15 in the high one; pin 13
        // lands in the high one at shift 4 * 5 = 20. Chosen before the mode switch so the pin
        // doesn't briefly carry its previous function.
        ChipGpioReg afr = n < 8 ? ChipGpioRegAfrl : ChipGpioRegAfrh;
        uint32_t shift = 4 * (n % 8);
        gpio_modify(gpio_port(gpio), afr, 0xFu << shift, (uint32_t)alt_fn << shift);
    }
    bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
    // Set before the pin becomes an output, so an open-drain line isn't driven high for a moment.
    if(mode != GpioModeInput && mode != GpioModeAnalog)
        gpio_modify(gpio_port(gpio), ChipGpioRegOtyper, 1u << n, open_drain ? (1u << n) : 0);
    uint32_t moder;
    switch(mode) {
    case GpioModeInput: moder = CHIP_GPIO_MODE_INPUT; break;
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain: moder = CHIP_GPIO_MODE_OUTPUT; break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain: moder = CHIP_GPIO_MODE_ALTERNATE; break;
    default: moder = CHIP_GPIO_MODE_ANALOG; break;
    }
    gpio_modify(gpio_port(gpio), ChipGpioRegModer, 3u << (2 * n), moder << (2 * n));
    __velk_critical_exit(critical);
}

void velk_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // Alternate modes need a function number, which this variant can't pass on.
    velk_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    velk_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void velk_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    velk_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void velk_hal_gpio_write(const GpioPin* gpio, bool high) {
    // The low half of this register sets pins and the high half resets them, while zero bits do
    // nothing. One store therefore changes just this pin: 0x1000 raises pin 12 and 0x10000000
    // lowers it.
    chip_gpio_write(gpio_port(gpio), ChipGpioRegBsrr, high ? (uint32_t)gpio->pin : (uint32_t)gpio->pin << 16);
}

bool velk_hal_gpio_read(const GpioPin* gpio) {
    // Reads the level on the pin itself, not the value last written, so an open-drain line held
    // low from outside reads false even when released.
    return (chip_gpio_read(gpio_port(gpio), ChipGpioRegIdr) & gpio->pin) != 0;
}
