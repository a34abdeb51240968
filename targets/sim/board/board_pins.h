// The board's wiring between the chip's GPIO pins and the device models: the co-processor's
// reset line on PA4 and its boot-select line on PC7.
#pragma once

#include <board/coproc_model.h>

// Connects the model to the pins and gives it their present levels. Null disconnects them.
void board_pins_attach_coproc(CoprocModel* model);
