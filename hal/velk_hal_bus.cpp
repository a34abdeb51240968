#include <hal/velk_hal_bus.h>

#include <port/chip/chip_rcc_bus.h>
#include <core/check.h>
#include <core/critical.h>

typedef struct {
    ChipRccBusGroup group;
    uint32_t mask;
} VelkHalBusBit;

// Per id: its group and its enable bit in that group's registers.
static const VelkHalBusBit velk_hal_bus[VelkHalBusMAX] = {
    {ChipRccBusAhb1, 0}, // AHB1_GRP1
    {ChipRccBusAhb1, 1u << 0}, // GPDMA1
    {ChipRccBusAhb1, 1u << 1}, // CORDIC
    {ChipRccBusAhb1, 1u << 2}, // FMAC
    {ChipRccBusAhb1, 1u << 3}, // MDF1
    {ChipRccBusAhb1, 1u << 8}, // FLASH
    {ChipRccBusAhb1, 1u << 12}, // CRC
    {ChipRccBusAhb1, 1u << 16}, // TSC
    {ChipRccBusAhb1, 1u << 17}, // RAMCFG
    {ChipRccBusAhb1, 1u << 18}, // DMA2D
    {ChipRccBusAhb1, 1u << 24}, // GTZC1
    {ChipRccBusAhb1, 1u << 28}, // BKPSRAM
    {ChipRccBusAhb1, 1u << 29}, // ICACHE1
    {ChipRccBusAhb1, 1u << 30}, // DCACHE1
    {ChipRccBusAhb1, 1u << 31}, // SRAM1
    {ChipRccBusAhb2Grp1, 0}, // AHB2_GRP1
    {ChipRccBusAhb2Grp1, 1u << 0}, // GPIOA
    {ChipRccBusAhb2Grp1, 1u << 1}, // GPIOB
    {ChipRccBusAhb2Grp1, 1u << 2}, // GPIOC
    {ChipRccBusAhb2Grp1, 1u << 3}, // GPIOD
    {ChipRccBusAhb2Grp1, 1u << 4}, // GPIOE
    {ChipRccBusAhb2Grp1, 1u << 5}, // GPIOF
    {ChipRccBusAhb2Grp1, 1u << 6}, // GPIOG
    {ChipRccBusAhb2Grp1, 1u << 7}, // GPIOH
    {ChipRccBusAhb2Grp1, 1u << 8}, // GPIOI
    {ChipRccBusAhb2Grp1, 1u << 9}, // GPIOJ
    {ChipRccBusAhb2Grp1, 1u << 10}, // ADC12
    {ChipRccBusAhb2Grp1, 1u << 12}, // DCMI_PSSI
    {ChipRccBusAhb2Grp1, 1u << 14}, // OTG_HS
    {ChipRccBusAhb2Grp1, 1u << 14}, // USBHS
    {ChipRccBusAhb2Grp1, 1u << 15}, // USBPHY
    {ChipRccBusAhb2Grp1, 1u << 18}, // RNG
    {ChipRccBusAhb2Grp1, 0}, // PKA
    {ChipRccBusAhb2Grp1, 1u << 21}, // OCTOSPIM
    {ChipRccBusAhb2Grp1, 0}, // OTFDEC1
    {ChipRccBusAhb2Grp1, 1u << 27}, // SDMMC1
    {ChipRccBusAhb2Grp1, 1u << 28}, // SDMMC2
    {ChipRccBusAhb2Grp1, 1u << 30}, // SRAM2
    {ChipRccBusAhb2Grp1, 1u << 31}, // SRAM3
    {ChipRccBusAhb3, 0}, // AHB3_GRP1
    {ChipRccBusAhb3, 1u << 0}, // LPGPIO1
    {ChipRccBusAhb3, 1u << 2}, // PWR
    {ChipRccBusAhb3, 1u << 5}, // ADC4
    {ChipRccBusAhb3, 1u << 6}, // DAC1
    {ChipRccBusAhb3, 1u << 9}, // LPDMA1
    {ChipRccBusAhb3, 1u << 10}, // ADF1
    {ChipRccBusAhb3, 1u << 12}, // GTZC2
    {ChipRccBusAhb3, 1u << 31}, // SRAM4
    {ChipRccBusAhb2Grp2, 0}, // AHB2_GRP2
    {ChipRccBusAhb2Grp2, 1u << 0}, // FSMC
    {ChipRccBusAhb2Grp2, 1u << 4}, // OCTOSPI1
    {ChipRccBusAhb2Grp2, 1u << 8}, // OCTOSPI2
    {ChipRccBusAhb2Grp2, 1u << 12}, // HSPI1
    {ChipRccBusAhb2Grp2, 1u << 31}, // SRAM5
    {ChipRccBusApb1Grp1, 0xFFFFFFFFu}, // APB1_GRP1
    {ChipRccBusApb1Grp1, 1u << 0}, // TIM2
    {ChipRccBusApb1Grp1, 1u << 1}, // TIM3
    {ChipRccBusApb1Grp1, 1u << 2}, // TIM4
    {ChipRccBusApb1Grp1, 1u << 3}, // TIM5
    {ChipRccBusApb1Grp1, 1u << 4}, // TIM6
    {ChipRccBusApb1Grp1, 1u << 5}, // TIM7
    {ChipRccBusApb1Grp1, 1u << 11}, // WWDG
    {ChipRccBusApb1Grp1, 1u << 14}, // SPI2
    {ChipRccBusApb1Grp1, 1u << 17}, // USART2
    {ChipRccBusApb1Grp1, 1u << 18}, // USART3
    {ChipRccBusApb1Grp1, 1u << 19}, // UART4
    {ChipRccBusApb1Grp1, 1u << 20}, // UART5
    {ChipRccBusApb1Grp1, 1u << 21}, // I2C1
    {ChipRccBusApb1Grp1, 1u << 22}, // I2C2
    {ChipRccBusApb1Grp1, 1u << 24}, // CRS
    {ChipRccBusApb1Grp1, 1u << 25}, // USART6
    {ChipRccBusApb1Grp2, 0xFFFFFFFFu}, // APB1_GRP2
    {ChipRccBusApb1Grp2, 1u << 1}, // I2C4
    {ChipRccBusApb1Grp2, 1u << 5}, // LPTIM2
    {ChipRccBusApb1Grp2, 1u << 9}, // FDCAN1
    {ChipRccBusApb1Grp2, 1u << 23}, // UCPD1
    {ChipRccBusApb1Grp2, 1u << 6}, // I2C5
    {ChipRccBusApb1Grp2, 1u << 7}, // I2C6
    {ChipRccBusApb2, 0}, // APB2_GRP1
    {ChipRccBusApb2, 1u << 11}, // TIM1
    {ChipRccBusApb2, 1u << 12}, // SPI1
    {ChipRccBusApb2, 1u << 13}, // TIM8
    {ChipRccBusApb2, 1u << 14}, // USART1
    {ChipRccBusApb2, 1u << 16}, // TIM15
    {ChipRccBusApb2, 1u << 17}, // TIM16
    {ChipRccBusApb2, 1u << 18}, // TIM17
    {ChipRccBusApb2, 1u << 21}, // SAI1
    {ChipRccBusApb2, 1u << 22}, // SAI2
    {ChipRccBusApb3, 0xFFFFFFFFu}, // APB3_GRP1
    {ChipRccBusApb3, 1u << 1}, // SYSCFG
    {ChipRccBusApb3, 1u << 5}, // SPI3
    {ChipRccBusApb3, 1u << 6}, // LPUART1
    {ChipRccBusApb3, 1u << 7}, // I2C3
    {ChipRccBusApb3, 1u << 11}, // LPTIM1
    {ChipRccBusApb3, 1u << 12}, // LPTIM3
    {ChipRccBusApb3, 1u << 13}, // LPTIM4
    {ChipRccBusApb3, 1u << 14}, // OPAMP
    {ChipRccBusApb3, 1u << 15}, // COMP
    {ChipRccBusApb3, 1u << 20}, // VREF
    {ChipRccBusApb3, 1u << 21}, // RTCAPB
};

static bool bus_is_apb(ChipRccBusGroup group) {
    return group == ChipRccBusApb1Grp1 || group == ChipRccBusApb1Grp2 || group == ChipRccBusApb2 ||
           group == ChipRccBusApb3;
}

static const ChipRccBusGroup bus_apb_groups[] = {ChipRccBusApb1Grp1, ChipRccBusApb1Grp2, ChipRccBusApb2,
                                                 ChipRccBusApb3};

void velk_hal_bus_init_early(void) {
    for(ChipRccBusGroup group : bus_apb_groups) {
        chip_rcc_bus_write(group, ChipRccBusRegReset, 0xFFFFFFFFu);
        chip_rcc_bus_write(group, ChipRccBusRegEnable, 0);
    }
}

void velk_hal_bus_deinit_early(void) {
    for(ChipRccBusGroup group : bus_apb_groups) {
        chip_rcc_bus_write(group, ChipRccBusRegEnable, 0xFFFFFFFFu);
        chip_rcc_bus_write(group, ChipRccBusRegReset, 0);
    }
}

static void bus_set(ChipRccBusGroup group, ChipRccBusReg reg, uint32_t mask, bool on) {
    uint32_t value = chip_rcc_bus_read(group, reg);
    chip_rcc_bus_write(group, reg, on ? (value | mask) : (value & ~mask));
}

// The state an APB operation requires: `running` every bit clocked and out of reset, else every
// bit stopped and held in reset.
static void bus_check_state(ChipRccBusGroup group, uint32_t mask, bool running) {
    if(!bus_is_apb(group)) return;
    uint32_t enable = chip_rcc_bus_read(group, ChipRccBusRegEnable) & mask;
    uint32_t reset = chip_rcc_bus_read(group, ChipRccBusRegReset) & mask;
    if(running)
        velk_check(enable == mask && reset == 0);
    else
        velk_check(enable == 0 && reset == mask);
}

static const VelkHalBusBit* bus_bit(VelkHalBus bus) {
    velk_check((uint32_t)bus < VelkHalBusMAX);
    return &velk_hal_bus[bus];
}

void velk_hal_bus_enable(VelkHalBus bus) {
    const VelkHalBusBit* bit = bus_bit(bus);
    if(!bit->mask) return;
    __VelkCriticalInfo critical = __velk_critical_enter();
    bus_check_state(bit->group, bit->mask, false);
    bus_set(bit->group, ChipRccBusRegEnable, bit->mask, true);
    (void)chip_rcc_bus_read(bit->group, ChipRccBusRegEnable); // the clock is running after this read
    bus_set(bit->group, ChipRccBusRegReset, bit->mask, false);
    __velk_critical_exit(critical);
}

void velk_hal_bus_reset(VelkHalBus bus) {
    const VelkHalBusBit* bit = bus_bit(bus);
    if(!bit->mask) return;
    __VelkCriticalInfo critical = __velk_critical_enter();
    bus_check_state(bit->group, bit->mask, true);
    bus_set(bit->group, ChipRccBusRegReset, bit->mask, true);
    bus_set(bit->group, ChipRccBusRegReset, bit->mask, false);
    __velk_critical_exit(critical);
}

void velk_hal_bus_disable(VelkHalBus bus) {
    const VelkHalBusBit* bit = bus_bit(bus);
    if(!bit->mask) return;
    __VelkCriticalInfo critical = __velk_critical_enter();
    bus_check_state(bit->group, bit->mask, true);
    bus_set(bit->group, ChipRccBusRegReset, bit->mask, true);
    bus_set(bit->group, ChipRccBusRegEnable, bit->mask, false);
    __velk_critical_exit(critical);
}
