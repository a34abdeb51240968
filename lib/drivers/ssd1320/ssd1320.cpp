/*
 * Drives the back display by sending command and pixel bytes over SPI, with a GPIO line telling
 * the controller which kind they are. Bytes go out through ssd1320_send, whose callers hold the
 * bus around it. ssd1320_init must come first, since it configures the two pins the other calls
 * write; after that a frame is an address window followed by pixel data.
 */
#include <lib/drivers/ssd1320/ssd1320.h>

#include <core/check.h>
#include <core/kernel.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_spi.h>

#include <string.h>

#define SSD1320_SPI_TIMEOUT_MS 100u
#define SSD1320_TABLE_PAUSE 254u
#define SSD1320_TABLE_END 255u
#define SSD1320_TABLE_MAX_COUNT 15u
#define SSD1320_CLEAR_CHUNK 32u

// Count byte, then count + 1 command bytes.
const uint8_t display_init_table_ssd1320[66] = {
    0,  0xAE, // display off
    1,  0xD5, 0x22, // display clock divide ratio and oscillator frequency
    1,  0xA8, 0x4F, // multiplex ratio 80
    1,  0xD3, 0x78, // display offset 120
    1,  0xA2, 0x00, // display start line 0
    0,  0xA1, // segment re-map
    0,  0xC0, // COM scan direction
    1,  0xDA, 0x32, // segment pins hardware configuration
    1,  0x81, 0x27, // contrast (replaced right after start)
    1,  0xBC, 0x0C, // pre-charge voltage
    1,  0xD9, 0x62, // pre-charge period
    1,  0xDB, 0x30, // VCOMH deselect level
    1,  0xAD, 0x10, // IREF selection
    3,  0xD8, 0xD5, 0xF0, 0x21, // controller setting
    15, 0xBE, 0x02, 0x04, 0x07, 0x0A, 0x0E, 0x12, 0x16, 0x1B, 0x1F, 0x24, 0x29, 0x2F, 0x34, 0x3A, 0x3F, // grayscale
    1,  0x20, 0x00, // horizontal addressing
    0,  0xA4, // display follows memory
    0,  0xA6, // not inverted
    SSD1320_TABLE_END,
};

// Repeats the 15 levels of the table's 0xBE entry; change both together.
const SSD1320GrayscaleTable ssd1320_grayscale_table_default = {
    {0x02, 0x04, 0x07, 0x0A, 0x0E, 0x12, 0x16, 0x1B, 0x1F, 0x24, 0x29, 0x2F, 0x34, 0x3A, 0x3F}};

// Two commands, 0x21 for columns and 0x22 for rows, each with an inclusive start and end. Sent
// before each fill or frame so that the data starts at the window's origin.
static const uint8_t ssd1320_window[6] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

static VelkHalSpiBusHandle* ssd1320_spi(void) { return &velk_hal_spi_bus_handle_back_display; }

// The caller must already hold the bus, so that the data/command level stays right for the whole
// transfer.
static void ssd1320_send(const uint8_t* bytes, size_t size, bool data) {
    velk_hal_gpio_write(&gpio_back_display_dc, data);
    velk_hal_spi_bus_tx(ssd1320_spi(), bytes, size, SSD1320_SPI_TIMEOUT_MS);
}

static void ssd1320_command(const uint8_t* bytes, size_t size) {
    velk_hal_spi_acquire(ssd1320_spi());
    ssd1320_send(bytes, size, false);
    velk_hal_spi_release(ssd1320_spi());
}

static void ssd1320_pause(uint32_t milliseconds) { velk_delay_ms(milliseconds); }

void ssd1320_run_table(const uint8_t* table, size_t size, Ssd1320CommandSender send, Ssd1320Pause pause) {
    velk_check(table && send && pause);
    size_t i = 0;
    while(i < size) {
        uint8_t count = table[i];
        // The markers 254 and 255 are tested before the count limit, which would otherwise reject
        // them.
        if(count == SSD1320_TABLE_END) return;
        if(count == SSD1320_TABLE_PAUSE) {
            velk_check(i + 1 < size);
            pause(table[i + 1]);
            i += 2;
            continue;
        }
        velk_check(count <= SSD1320_TABLE_MAX_COUNT);
        // An entry takes count + 2 bytes in all: {1, 0xD5, 0x22} sends two bytes and moves i on by
        // 3. The check keeps the last of them inside the table.
        velk_check(i + 1 + (size_t)count + 1 <= size);
        send(&table[i + 1], (size_t)count + 1);
        i += (size_t)count + 2;
    }
}

static void ssd1320_clear(void) {
    static const uint8_t zeros[SSD1320_CLEAR_CHUNK] = {0};
    velk_hal_spi_acquire(ssd1320_spi());
    ssd1320_send(ssd1320_window, sizeof ssd1320_window, false);
    // 6400 / 32 is exactly 200 chunks; a chunk size that does not divide the frame would write
    // past its end.
    for(size_t done = 0; done < SSD1320_FRAME_SIZE; done += SSD1320_CLEAR_CHUNK)
        ssd1320_send(zeros, SSD1320_CLEAR_CHUNK, true);
    velk_hal_spi_release(ssd1320_spi());
}

void ssd1320_init(void) {
    // The level is set before the pin becomes an output, so the panel supply starts disabled.
    velk_hal_gpio_write(&gpio_back_display_vcc_en, false);
    velk_hal_gpio_init_simple(&gpio_back_display_vcc_en, GpioModeOutputPushPull);
    velk_hal_gpio_write(&gpio_back_display_dc, true);
    velk_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    velk_delay_ms(1);
    ssd1320_run_table(display_init_table_ssd1320, sizeof display_init_table_ssd1320, ssd1320_command,
                      ssd1320_pause);
    // Memory is cleared while the panel is still dark, so its power-up contents are not shown.
    ssd1320_clear();
    velk_hal_gpio_write(&gpio_back_display_vcc_en, true);
    velk_delay_ms(5);
    ssd1320_sleep_mode(false);
    velk_delay_ms(10);
}

void ssd1320_draw(const uint8_t* buf) {
    velk_check(buf);
    // One acquisition covers window and pixels, so no other bus user can come between them.
    velk_hal_spi_acquire(ssd1320_spi());
    ssd1320_send(ssd1320_window, sizeof ssd1320_window, false);
    ssd1320_send(buf, SSD1320_FRAME_SIZE, true);
    velk_hal_spi_release(ssd1320_spi());
}

// Lasts until ssd1320_init runs again, because the table sends its own 0x81 value.
void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t command[2] = {0x81, contrast};
    ssd1320_command(command, sizeof command);
}

void ssd1320_set_grayscale_table(const SSD1320GrayscaleTable* table) {
    velk_check(table);
    // The command byte plus 15 levels fill the 16 bytes and go out as one transfer.
    uint8_t command[16];
    command[0] = 0xBE;
    memcpy(&command[1], table->data, sizeof table->data);
    ssd1320_command(command, sizeof command);
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t command = sleep ? 0xAE : 0xAF;
    velk_hal_gpio_write(&gpio_back_display_vcc_en, !sleep);
    ssd1320_command(&command, 1);
}
