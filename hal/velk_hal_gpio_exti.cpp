// External-line interrupts: the callback table by pin number and the EXTI0-15 entry points.
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_gpio.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_exti.h>
#include <core/check.h>
#include <core/critical.h>

#define GPIO_EXTI_HW_PRIORITY 10u

// One slot per pin number, not per port. The table starts zeroed, and a NULL callback marks a slot
// as free.
GpioInterrupt gpio_interrupt[16];

static const VelkHalBus gpio_port_clocks[] = {VelkHalBusGPIOA, VelkHalBusGPIOB, VelkHalBusGPIOC, VelkHalBusGPIOD,
                                              VelkHalBusGPIOE, VelkHalBusGPIOF, VelkHalBusGPIOG, VelkHalBusGPIOH,
                                              VelkHalBusGPIOI, VelkHalBusGPIOJ};

void velk_hal_resources_init_early(void) {
    for(VelkHalBus bus : gpio_port_clocks) velk_hal_bus_enable(bus);
    // The loop adds the line number to the EXTI0 interrupt number, so it relies on the sixteen
    // interrupts being numbered consecutively. Priority is set before enabling, so none can be
    // taken at another level.
    for(uint32_t line = 0; line < CHIP_EXTI_LINES; line++) {
        chip_nvic_set_priority(CHIP_EXTI0_IRQN + line, GPIO_EXTI_HW_PRIORITY);
        chip_nvic_enable_irq(CHIP_EXTI0_IRQN + line);
    }
}

void velk_hal_resources_deinit_early(void) {
    // Only the port clocks are turned off; interrupt enables, line masks and stored callbacks are
    // left as they are.
    for(VelkHalBus bus : gpio_port_clocks) velk_hal_bus_disable(bus);
}

static void gpio_set_mask(uint32_t line, bool unmasked) {
    uint32_t bit = 1u << line;
    uint32_t imr = chip_exti_read(ChipExtiRegImr);
    chip_exti_write(ChipExtiRegImr, unmasked ? (imr | bit) : (imr & ~bit));
}

// An empty pin mask yields 16, which the check stops before it can index past the 16-entry table.
static uint32_t gpio_line_of(const GpioPin* gpio) {
    velk_check(gpio);
    uint32_t line = velk_hal_gpio_get_pin_num(gpio);
    velk_check(line < 16);
    return line;
}

void velk_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
    velk_check(cb);
    uint32_t line = gpio_line_of(gpio);
    __VelkCriticalInfo critical = __velk_critical_enter();
    velk_check(gpio_interrupt[line].callback == NULL);
    // Callback and context are both in place before the line is unmasked, because an edge that is
    // already latched fires as soon as it may.
    gpio_interrupt[line].callback = cb;
    gpio_interrupt[line].context = ctx;
    gpio_set_mask(line, true);
    __velk_critical_exit(critical);
}

void velk_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    uint32_t line = gpio_line_of(gpio);
    __VelkCriticalInfo critical = __velk_critical_enter();
    gpio_set_mask(line, true);
    __velk_critical_exit(critical);
}

void velk_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    uint32_t line = gpio_line_of(gpio);
    __VelkCriticalInfo critical = __velk_critical_enter();
    // Masking comes before the flags are cleared, so an edge landing between the steps is
    // discarded and not delivered. The flag registers clear where a one is written, so the single
    // bit leaves other lines' pending edges alone.
    gpio_set_mask(line, false);
    chip_exti_write(ChipExtiRegRpr, 1u << line);
    chip_exti_write(ChipExtiRegFpr, 1u << line);
    __velk_critical_exit(critical);
}

// Rising edge first, then falling: a line with both flags pending gets two calls.
static void gpio_exti_dispatch(uint32_t line) {
    uint32_t bit = 1u << line;
    // The slot is copied once, so both edge calls use the same callback and context. With an empty
    // slot the flags are still cleared; a flag left up would re-enter the handler endlessly.
    GpioInterrupt entry = gpio_interrupt[line];
    if(chip_exti_read(ChipExtiRegRpr) & bit) {
        if(entry.callback) entry.callback(entry.context);
        chip_exti_write(ChipExtiRegRpr, bit);
    }
    if(chip_exti_read(ChipExtiRegFpr) & bit) {
        if(entry.callback) entry.callback(entry.context);
        chip_exti_write(ChipExtiRegFpr, bit);
    }
}

extern "C" {
// C linkage keeps these names unmangled, so a vector table can refer to them by name.
void EXTI0_IRQHandler(void) { gpio_exti_dispatch(0); }
void EXTI1_IRQHandler(void) { gpio_exti_dispatch(1); }
void EXTI2_IRQHandler(void) { gpio_exti_dispatch(2); }
void EXTI3_IRQHandler(void) { gpio_exti_dispatch(3); }
void EXTI4_IRQHandler(void) { gpio_exti_dispatch(4); }
void EXTI5_IRQHandler(void) { gpio_exti_dispatch(5); }
void EXTI6_IRQHandler(void) { gpio_exti_dispatch(6); }
void EXTI7_IRQHandler(void) { gpio_exti_dispatch(7); }
void EXTI8_IRQHandler(void) { gpio_exti_dispatch(8); }
void EXTI9_IRQHandler(void) { gpio_exti_dispatch(9); }
void EXTI10_IRQHandler(void) { gpio_exti_dispatch(10); }
void EXTI11_IRQHandler(void) { gpio_exti_dispatch(11); }
void EXTI12_IRQHandler(void) { gpio_exti_dispatch(12); }
void EXTI13_IRQHandler(void) { gpio_exti_dispatch(13); }
void EXTI14_IRQHandler(void) { gpio_exti_dispatch(14); }
void EXTI15_IRQHandler(void) { gpio_exti_dispatch(15); }
}
