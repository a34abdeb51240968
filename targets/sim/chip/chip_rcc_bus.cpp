// The simulated chip's peripheral clock-enable and reset registers.
#include <chip/chip_rcc_bus_sim.h>

namespace {

// Keeps an enable word and a reset word for each bus group and answers whether given peripherals
// can run. Register writes only store values; the running query combines both words.
struct Group {
    uint32_t enable = 0;
    uint32_t reset = 0;
};

Group g_groups[ChipRccBusGroupCount];

// The unsigned cast makes a negative group fail the same comparison.
bool valid(ChipRccBusGroup group) { return (uint32_t)group < ChipRccBusGroupCount; }

} // namespace

extern "C" {

uint32_t chip_rcc_bus_read(ChipRccBusGroup group, ChipRccBusReg reg) {
    if(!valid(group)) return 0;
    return reg == ChipRccBusRegEnable ? g_groups[group].enable : g_groups[group].reset;
}

void chip_rcc_bus_write(ChipRccBusGroup group, ChipRccBusReg reg, uint32_t value) {
    if(!valid(group)) return;
    (reg == ChipRccBusRegEnable ? g_groups[group].enable : g_groups[group].reset) = value;
}

bool chip_rcc_bus_is_running(ChipRccBusGroup group, uint32_t mask) {
    if(!valid(group)) return false;
    // All bits in the mask must pass: mask 0x11 with only 0x10 enabled gives false.
    return (g_groups[group].enable & mask) == mask && (g_groups[group].reset & mask) == 0;
}

void chip_rcc_bus_reset(void) {
    for(Group& g : g_groups) g = Group{};
}

} // extern "C"
