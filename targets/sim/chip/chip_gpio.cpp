// The simulated GPIO ports.
#include <chip/chip_exti_sim.h>
#include <chip/chip_gpio_sim.h>

namespace {

struct Listener {
    ChipGpioLineListener callback = nullptr;
    void* context = nullptr;
};

// The member initialisers are the reset state: chip_gpio_reset copies a fresh Port over the old
// one, so a new register needs its reset value here.
struct Port {
    uint32_t moder = 0xFFFFFFFFu; // every pin analog after reset
    uint32_t otyper = 0, ospeedr = 0, pupdr = 0, odr = 0, afrl = 0, afrh = 0;
    // Spelled out because ChipGpioLevelLow is 0: a zero-filled array would mean that the board
    // drives every pin low.
    ChipGpioLevel external[16] = {
        ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating,
        ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating,
        ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating,
        ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating, ChipGpioLevelFloating};
    Listener listeners[16];
};

Port g_ports[ChipGpioPortCount];

// For registers with two bits per pin, such as MODER and PUPDR: pin 5 sits in bits 11:10, so the
// register is shifted right by 10.
uint32_t field2(uint32_t reg, uint32_t pin) { return (reg >> (2 * pin)) & 3u; }

// Derives the level from MODER, OTYPER, ODR and PUPDR alone. What the board drives from outside is
// left out; idr_of adds it where it counts.
ChipGpioLevel level_of(const Port& p, uint32_t pin) {
    uint32_t mode = field2(p.moder, pin);
    uint32_t pull = field2(p.pupdr, pin);
    ChipGpioLevel pulled = pull == CHIP_GPIO_PULL_UP     ? ChipGpioLevelHigh
                           : pull == CHIP_GPIO_PULL_DOWN ? ChipGpioLevelLow
                                                         : ChipGpioLevelFloating;
    if(mode == CHIP_GPIO_MODE_OUTPUT) {
        bool high = (p.odr >> pin) & 1u;
        bool open_drain = (p.otyper >> pin) & 1u;
        if(!high) return ChipGpioLevelLow;
        // A high open-drain output only releases the line, so the pull decides, and without a pull
        // the line floats.
        return open_drain ? pulled : ChipGpioLevelHigh;
    }
    if(mode == CHIP_GPIO_MODE_INPUT) return pulled;
    return ChipGpioLevelFloating; // analog (pull disconnected) or owned by a peripheral
}

// Runs the listeners of the pins whose line level differs from `before`.
void notify(ChipGpioPort port, const ChipGpioLevel before[16]) {
    Port& p = g_ports[port];
    for(uint32_t pin = 0; pin < 16; pin++) {
        // Computed afresh for each pin, so it includes whatever an earlier listener in this loop
        // wrote to the port.
        ChipGpioLevel now = level_of(p, pin);
        if(now != before[pin] && p.listeners[pin].callback) p.listeners[pin].callback(p.listeners[pin].context, now);
    }
}

// The input data register: what each pin's input buffer sees.
uint32_t idr_of(const Port& p) {
    uint32_t idr = 0;
    for(uint32_t pin = 0; pin < 16; pin++) {
        uint32_t mode = field2(p.moder, pin);
        ChipGpioLevel own = level_of(p, pin);
        ChipGpioLevel level;
        if(mode == CHIP_GPIO_MODE_ANALOG) {
            level = ChipGpioLevelLow; // the input buffer is off
        } else if(own == ChipGpioLevelLow && mode == CHIP_GPIO_MODE_OUTPUT) {
            // An output driving low wins over an external high, whether push-pull or open-drain.
            level = ChipGpioLevelLow;
        } else if(mode == CHIP_GPIO_MODE_OUTPUT && !((p.otyper >> pin) & 1u)) {
            // A push-pull high reads back as high even when the board drives the pin low.
            level = own;
        } else {
            // An input, a released open-drain output or a peripheral's pin: the line follows
            // whatever drives it from outside, else the pin's own pull.
            level = p.external[pin] != ChipGpioLevelFloating ? p.external[pin] : own;
        }
        // A level still floating at this point reads as 0.
        if(level == ChipGpioLevelHigh) idr |= 1u << pin;
    }
    return idr;
}

// Tells the external-interrupt controller which input levels changed.
void report_input(ChipGpioPort port, uint32_t idr_before) {
    uint32_t idr = idr_of(g_ports[port]);
    // The XOR marks the changed pins: IDR going from 0x0011 to 0x0001 passes 0x0010 as the change
    // and 0x0001 as the new levels.
    if(idr != idr_before) chip_exti_input_changed(port, idr ^ idr_before, idr);
}

// The unsigned cast makes a negative port value fail the test too.
bool valid(ChipGpioPort port) { return (uint32_t)port < ChipGpioPortCount; }

} // namespace

extern "C" {

uint32_t chip_gpio_read(ChipGpioPort port, ChipGpioReg reg) {
    if(!valid(port)) return 0;
    const Port& p = g_ports[port];
    switch(reg) {
    case ChipGpioRegModer: return p.moder;
    case ChipGpioRegOtyper: return p.otyper;
    case ChipGpioRegOspeedr: return p.ospeedr;
    case ChipGpioRegPupdr: return p.pupdr;
    case ChipGpioRegOdr: return p.odr;
    case ChipGpioRegAfrl: return p.afrl;
    case ChipGpioRegAfrh: return p.afrh;
    case ChipGpioRegIdr: return idr_of(p);
    default: return 0;
    }
}

// Levels are computed and not stored, so a change can only be found by comparison: both snapshots
// must be taken before the register is touched.
void chip_gpio_write(ChipGpioPort port, ChipGpioReg reg, uint32_t value) {
    if(!valid(port)) return;
    Port& p = g_ports[port];
    ChipGpioLevel before[16];
    for(uint32_t pin = 0; pin < 16; pin++) before[pin] = level_of(p, pin);
    uint32_t idr_before = idr_of(p);
    switch(reg) {
    case ChipGpioRegModer: p.moder = value; break;
    case ChipGpioRegOtyper: p.otyper = value & 0xFFFFu; break;
    case ChipGpioRegOspeedr: p.ospeedr = value; break;
    case ChipGpioRegPupdr: p.pupdr = value; break;
    case ChipGpioRegOdr: p.odr = value & 0xFFFFu; break;
    // Resets are applied before sets, so set wins when a pin has both bits: with ODR 0x0002,
    // writing 0x00030001 clears pins 0 and 1, then sets pin 0, giving 0x0001.
    case ChipGpioRegBsrr: p.odr = (p.odr & ~(value >> 16)) | (value & 0xFFFFu); break;
    case ChipGpioRegAfrl: p.afrl = value; break;
    case ChipGpioRegAfrh: p.afrh = value; break;
    // A write to IDR or an unknown register changes nothing, so nobody is told.
    default: return;
    }
    report_input(port, idr_before);
    notify(port, before);
}

ChipGpioLevel chip_gpio_line_level(ChipGpioPort port, uint32_t pin) {
    if(!valid(port) || pin > 15) return ChipGpioLevelFloating;
    return level_of(g_ports[port], pin);
}

// Replaces the pin's earlier listener; a null callback removes it. The new listener is not called
// with the present level, only on the next change.
void chip_gpio_set_line_listener(ChipGpioPort port, uint32_t pin, ChipGpioLineListener listener, void* context) {
    if(!valid(port) || pin > 15) return;
    g_ports[port].listeners[pin] = Listener{listener, context};
}

// Can change IDR but not the pin's own line level, so only the external-interrupt controller is
// told and no line listener runs.
void chip_gpio_set_external_level(ChipGpioPort port, uint32_t pin, ChipGpioLevel level) {
    if(!valid(port) || pin > 15) return;
    uint32_t idr_before = idr_of(g_ports[port]);
    g_ports[port].external[pin] = level;
    report_input(port, idr_before);
}

// Board-driven levels return to floating along with the registers. Listeners are carried over
// before the copy, then hear of each line that the reset changed.
void chip_gpio_reset(void) {
    for(uint32_t port = 0; port < ChipGpioPortCount; port++) {
        Port& p = g_ports[port];
        ChipGpioLevel before[16];
        for(uint32_t pin = 0; pin < 16; pin++) before[pin] = level_of(p, pin);
        Port fresh;
        for(uint32_t pin = 0; pin < 16; pin++) fresh.listeners[pin] = p.listeners[pin];
        p = fresh;
        notify(ChipGpioPort(port), before);
    }
}

} // extern "C"
