// Pin wiring of the simulated board.
#include "board_pins.h"

#include <chip/chip_gpio_sim.h>

namespace {

const ChipGpioPort kResetPort = ChipGpioPortA;
const uint32_t kResetPin = 4;
const ChipGpioPort kBootSelectPort = ChipGpioPortC;
const uint32_t kBootSelectPin = 7;

// Whatever is neither low nor high, such as an undriven pin, reaches the model as floating.
CoprocLineLevel line_level(ChipGpioLevel level) {
    switch(level) {
    case ChipGpioLevelLow: return CoprocLineLow;
    case ChipGpioLevelHigh: return CoprocLineHigh;
    default: return CoprocLineFloating;
    }
}

// The context is the model given at attach time, so the model must stay alive until a call with
// null has removed both listeners.
void on_reset(void* context, ChipGpioLevel level) {
    static_cast<CoprocModel*>(context)->set_reset_line(line_level(level));
}

void on_boot_select(void* context, ChipGpioLevel level) {
    static_cast<CoprocModel*>(context)->set_boot_select_line(line_level(level));
}

} // namespace

void board_pins_attach_coproc(CoprocModel* model) {
    if(!model) {
        chip_gpio_set_line_listener(kResetPort, kResetPin, nullptr, nullptr);
        chip_gpio_set_line_listener(kBootSelectPort, kBootSelectPin, nullptr, nullptr);
        return;
    }
    // The present levels are handed over by hand, boot-select first: by the time the model sees
    // the reset line, it already knows the boot-select level.
    model->set_boot_select_line(line_level(chip_gpio_line_level(kBootSelectPort, kBootSelectPin)));
    model->set_reset_line(line_level(chip_gpio_line_level(kResetPort, kResetPin)));
    chip_gpio_set_line_listener(kResetPort, kResetPin, on_reset, model);
    chip_gpio_set_line_listener(kBootSelectPort, kBootSelectPin, on_boot_select, model);
}
