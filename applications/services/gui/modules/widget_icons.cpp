#include <applications/services/gui/modules/widget_icons.h>

#include <stddef.h>

const uint8_t widget_load_error_9x9_data[WIDGET_LOAD_ERROR_DATA_SIZE] = {
    // Palette (blue, green, red, alpha): transparent, opaque magenta.
    0x00, 0x00, 0x00, 0x00,
    0xFF, 0x00, 0xFF, 0xFF,
    // Rows, most significant bit first, 9 of 16 bits used.
    0xFF, 0x80, // #########
    0x80, 0x80, // #.......#
    0xA2, 0x80, // #.#...#.#
    0x94, 0x80, // #..#.#..#
    0x88, 0x80, // #...#...#
    0x94, 0x80, // #..#.#..#
    0xA2, 0x80, // #.#...#.#
    0x80, 0x80, // #.......#
    0xFF, 0x80, // #########
};

const lv_image_dsc_t I_load_error_9x9 = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, WIDGET_LOAD_ERROR_SIZE, WIDGET_LOAD_ERROR_SIZE, 2, 0},
    WIDGET_LOAD_ERROR_DATA_SIZE,
    widget_load_error_9x9_data,
    NULL,
};
