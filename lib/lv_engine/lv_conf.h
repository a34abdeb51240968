// Build options of the graphics engine.
#pragma once

// Period of each display's refresh timer, in milliseconds.
#define LV_DEF_REFR_PERIOD 16
// Drive that paths without an "X:" prefix go to.
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
// Most file-system drivers that can be registered.
#define LV_FS_MAX_DRIVERS 4
// Most stops of a gradient.
#define LV_GRADIENT_MAX_STOPS 2
// Number of space characters between the ends of a circularly scrolling text.
#define LV_LABEL_WAIT_CHAR_COUNT 3
// Scroll speed of labels without an animation duration style, in pixels per second.
#define LV_LABEL_DEF_SCROLL_SPEED 20
// Longest log line.
#define LV_LOG_BUFFER_SIZE 256
// Most separate invalidated areas a display keeps before it joins them all.
#define LV_INV_BUF_SIZE 8
