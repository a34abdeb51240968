// The simulated external-interrupt controller.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_exti_sim.h>

namespace {

// Latches pin edges into rising and falling pending flags and drives one interrupt line per EXTI
// line from the flags that are unmasked. GPIO changes and register writes both alter the flags or
// the mask and then recompute the lines concerned. A level hook per line checks again after the
// handler has run, so a flag left set interrupts again. The hooks are installed on the first
// register write or latched edge.
struct Exti {
    uint32_t rtsr = 0, ftsr = 0, rpr = 0, fpr = 0, imr = 0, emr = 0;
    uint32_t exticr[4] = {};
    bool hooks_installed = false;
};

Exti g_exti;

uint32_t routed_port(uint32_t line) { return (g_exti.exticr[line / 4] >> (8 * (line % 4))) & 0xFFu; }

// The interrupt line of `line` follows its unmasked pending flags.
void update_line(uint32_t line) {
    bool raised = ((g_exti.rpr | g_exti.fpr) & g_exti.imr & (1u << line)) != 0;
    if(raised) chip_nvic_set_pending(CHIP_EXTI0_IRQN + line);
    else chip_nvic_clear_pending(CHIP_EXTI0_IRQN + line);
}

void update_lines(uint32_t lines) {
    for(uint32_t line = 0; line < CHIP_EXTI_LINES; line++)
        if(lines & (1u << line)) update_line(line);
}

// After a handler ran: a flag it left set raises the line again.
void level_hook(void* context) {
    uint32_t line = uint32_t(uintptr_t(context));
    if((g_exti.rpr | g_exti.fpr) & g_exti.imr & (1u << line)) chip_nvic_set_pending(CHIP_EXTI0_IRQN + line);
}

void install_hooks() {
    if(g_exti.hooks_installed) return;
    g_exti.hooks_installed = true;
    for(uint32_t line = 0; line < CHIP_EXTI_LINES; line++)
        chip_set_level_hook(16 + CHIP_EXTI0_IRQN + line, level_hook, (void*)uintptr_t(line));
}

} // namespace

extern "C" {

uint32_t chip_exti_read(ChipExtiReg reg) {
    switch(reg) {
    case ChipExtiRegRtsr: return g_exti.rtsr;
    case ChipExtiRegFtsr: return g_exti.ftsr;
    case ChipExtiRegRpr: return g_exti.rpr;
    case ChipExtiRegFpr: return g_exti.fpr;
    case ChipExtiRegImr: return g_exti.imr;
    case ChipExtiRegEmr: return g_exti.emr;
    case ChipExtiRegExticr1:
    case ChipExtiRegExticr2:
    case ChipExtiRegExticr3:
    case ChipExtiRegExticr4: return g_exti.exticr[reg - ChipExtiRegExticr1];
    default: return 0;
    }
}

void chip_exti_write(ChipExtiReg reg, uint32_t value) {
    install_hooks();
    // The line registers have a bit per line; EXTICR1-4 hold four 8-bit port fields each.
    if(reg < ChipExtiRegExticr1) value &= 0xFFFFu;
    switch(reg) {
    case ChipExtiRegRtsr: g_exti.rtsr = value; break;
    case ChipExtiRegFtsr: g_exti.ftsr = value; break;
    case ChipExtiRegSwier:
        // A software trigger is recorded as a rising edge whatever RTSR selects, and a masked line
        // keeps it pending.
        g_exti.rpr |= value;
        update_lines(value);
        break;
    case ChipExtiRegRpr:
        g_exti.rpr &= ~value;
        update_lines(value);
        break;
    case ChipExtiRegFpr:
        g_exti.fpr &= ~value;
        update_lines(value);
        break;
    case ChipExtiRegImr: {
        // Only lines whose mask bit flips are recomputed. Unmasking a line with a flag set raises
        // its interrupt here; masking it withdraws the pending bit.
        uint32_t changed = g_exti.imr ^ value;
        g_exti.imr = value;
        update_lines(changed);
        break;
    }
    case ChipExtiRegEmr: g_exti.emr = value; break;
    case ChipExtiRegExticr1:
    case ChipExtiRegExticr2:
    case ChipExtiRegExticr3:
    case ChipExtiRegExticr4: g_exti.exticr[reg - ChipExtiRegExticr1] = value; break;
    default: break;
    }
}

void chip_exti_input_changed(ChipGpioPort port, uint32_t changed, uint32_t idr) {
    uint32_t raised = 0;
    for(uint32_t line = 0; line < CHIP_EXTI_LINES; line++) {
        uint32_t bit = 1u << line;
        if(!(changed & bit) || routed_port(line) != uint32_t(port)) continue;
        bool high = (idr & bit) != 0;
        if(high && (g_exti.rtsr & bit)) g_exti.rpr |= bit;
        else if(!high && (g_exti.ftsr & bit)) g_exti.fpr |= bit;
        else continue;
        raised |= bit;
    }
    if(raised) {
        install_hooks();
        update_lines(raised);
    }
}

void chip_exti_reset(void) {
    // This also clears hooks_installed, so the next write or latched edge attaches the hooks
    // again.
    g_exti = Exti{};
}

} // extern "C"
