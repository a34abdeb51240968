// SSD1320 grey OLED controller on the back display's SPI handle, with its data/command line and
// panel supply enable. Every call is one or more transactions, each holding the bus for its
// bytes; commands go with data/command low, display memory with it high.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The panel memory this system writes: 80 rows of 80 bytes, two 4-bit pixels a byte.
#define SSD1320_FRAME_SIZE 6400u

typedef struct {
    uint8_t data[15]; // grayscale levels 1-15
} SSD1320GrayscaleTable;

// Panel off, initialisation table, memory cleared, supply on, display on.
void ssd1320_init(void);
// The address window (columns 0-79, rows 0-159) and SSD1320_FRAME_SIZE bytes of memory.
void ssd1320_draw(const uint8_t* buf);
void ssd1320_set_contrast(uint8_t contrast);
void ssd1320_set_grayscale_table(const SSD1320GrayscaleTable* table);
// Sleep: supply off, then display off. Wake: supply on, then display on.
void ssd1320_sleep_mode(bool sleep);

// Runs an initialisation table through `send` (count byte c, then c + 1 command bytes as one
// transaction; 254 pauses for the next byte's milliseconds; 255 ends it). A count above 15 or an
// entry running past `size` stops the system.
typedef void (*Ssd1320CommandSender)(const uint8_t* bytes, size_t size);
typedef void (*Ssd1320Pause)(uint32_t milliseconds);
void ssd1320_run_table(const uint8_t* table, size_t size, Ssd1320CommandSender send, Ssd1320Pause pause);

extern const uint8_t display_init_table_ssd1320[66];
// The grayscale levels the initialisation table sets.
extern const SSD1320GrayscaleTable ssd1320_grayscale_table_default;

#ifdef __cplusplus
}
#endif
