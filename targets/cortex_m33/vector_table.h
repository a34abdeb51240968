// The image's vector table: this target's own entries over the hardware layer's table.
#pragma once

#include <port/chip/chip_cortex.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Placed at the start of the image; the processor's VTOR points at it.
extern ChipVector m33_vector_table[CHIP_EXCEPTIONS];

// Copies the hardware layer's handlers into the table and sets this target's own; the reset path
// calls it first.
void m33_vector_table_fill(void);

// 0 when `table` is the hardware layer's table the image was filled from, with the kernel's
// entries empty, and the placed table is still what the fill made of it; otherwise the first
// exception number where that does not hold.
uint32_t m33_vector_table_differs(const ChipVector* table);

#ifdef __cplusplus
}
#endif
