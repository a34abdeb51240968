// The vector table and the dispatching handlers of the interrupt id table.
//
// Entries 0 and 1 (stack pointer, reset) have no meaning on this target; SVC and PendSV belong to
// the kernel port. The external-line handlers (GPIO) and TIM5 (front display scan) are
// weak aliases of Default_Handler until their modules define them.
#include <hal/velk_hal_interrupt.h>

#include <port/chip/chip_cortex.h>
#include <core/check.h>

#include <stddef.h>

static void interrupt_call(VelkHalInterruptId id) {
    VelkHalInterruptISRPair pair = velk_hal_interrupt.isr[id];
    velk_check(pair.isr);
    pair.isr(pair.context);
}

extern "C" {

// Unclaimed vectors spin forever; on this target that halts the system.
void Default_Handler(void) {
    chip_cpu_disable_irq();
    for(;;) chip_cpu_wait_for_interrupt();
}

void SDMMC1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdSdMmc1); }
void GPDMA1_Channel0_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel0); }
void GPDMA1_Channel1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel1); }
void GPDMA1_Channel2_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel2); }
void GPDMA1_Channel3_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel3); }
void GPDMA1_Channel4_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel4); }
void GPDMA1_Channel5_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel5); }
void GPDMA1_Channel6_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel6); }
void GPDMA1_Channel7_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel7); }
void GPDMA1_Channel8_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel8); }
void GPDMA1_Channel9_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel9); }
void GPDMA1_Channel10_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel10); }
void GPDMA1_Channel11_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel11); }
void GPDMA1_Channel12_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel12); }
void GPDMA1_Channel13_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel13); }
void GPDMA1_Channel14_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel14); }
void GPDMA1_Channel15_IRQHandler(void) { interrupt_call(VelkHalInterruptIdGPDMA1Channel15); }
void LPDMA1_Channel0_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPDMA1Channel0); }
void LPDMA1_Channel1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPDMA1Channel1); }
void LPDMA1_Channel2_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPDMA1Channel2); }
void LPDMA1_Channel3_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPDMA1Channel3); }
void DMA2D_IRQHandler(void) { interrupt_call(VelkHalInterruptIdDMA2D); }
void USART1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUsart1); }
void USART2_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUsart2); }
void USART3_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUsart3); }
void USART6_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUsart6); }
void UART4_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUart4); }
void UART5_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUart5); }
void RCC_IRQHandler(void) { interrupt_call(VelkHalInterruptIdRcc); }
void LPUART1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPUART1); }
void LPTIM1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPTIM1); }
void LPTIM2_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPTIM2); }
void LPTIM3_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPTIM3); }
void LPTIM4_IRQHandler(void) { interrupt_call(VelkHalInterruptIdLPTIM4); }
void UCPD1_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUCPD1); }
void OTG_HS_IRQHandler(void) { interrupt_call(VelkHalInterruptIdUSBHS); }

void EXTI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI8_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI9_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI11_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI12_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI13_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI14_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI15_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

} // extern "C"

extern const ChipVector velk_hal_vector_table[CHIP_EXCEPTIONS];
const ChipVector velk_hal_vector_table[CHIP_EXCEPTIONS] = {
    NULL, // 0
    NULL, // 1
    NMI_Handler, // 2 NMI
    HardFault_Handler, // 3 HardFault
    MemManage_Handler, // 4 MemMgmt
    BusFault_Handler, // 5 BusFault
    UsageFault_Handler, // 6 UsageFault
    Default_Handler, // 7 SecureFault
    NULL, // 8
    NULL, // 9
    NULL, // 10
    NULL, // 11 SVC
    DebugMon_Handler, // 12 DebugMon
    NULL, // 13
    NULL, // 14 PendSV
    VelkSysTick_Handler, // 15 SysTick
    Default_Handler, // 16 WWDG
    Default_Handler, // 17 PVD_PVM
    Default_Handler, // 18 RTC
    Default_Handler, // 19 RTC_S
    TAMP_IRQHandler, // 20 TAMP
    Default_Handler, // 21 RAMCFG
    Default_Handler, // 22 FLASH
    Default_Handler, // 23 FLASH_S
    Default_Handler, // 24 GTZC
    RCC_IRQHandler, // 25 RCC
    Default_Handler, // 26 RCC_S
    EXTI0_IRQHandler, // 27 EXTI0
    EXTI1_IRQHandler, // 28 EXTI1
    EXTI2_IRQHandler, // 29 EXTI2
    EXTI3_IRQHandler, // 30 EXTI3
    EXTI4_IRQHandler, // 31 EXTI4
    EXTI5_IRQHandler, // 32 EXTI5
    EXTI6_IRQHandler, // 33 EXTI6
    EXTI7_IRQHandler, // 34 EXTI7
    EXTI8_IRQHandler, // 35 EXTI8
    EXTI9_IRQHandler, // 36 EXTI9
    EXTI10_IRQHandler, // 37 EXTI10
    EXTI11_IRQHandler, // 38 EXTI11
    EXTI12_IRQHandler, // 39 EXTI12
    EXTI13_IRQHandler, // 40 EXTI13
    EXTI14_IRQHandler, // 41 EXTI14
    EXTI15_IRQHandler, // 42 EXTI15
    Default_Handler, // 43 IWDG
    NULL, // 44
    GPDMA1_Channel0_IRQHandler, // 45 GPDMA1_Channel0
    GPDMA1_Channel1_IRQHandler, // 46 GPDMA1_Channel1
    GPDMA1_Channel2_IRQHandler, // 47 GPDMA1_Channel2
    GPDMA1_Channel3_IRQHandler, // 48 GPDMA1_Channel3
    GPDMA1_Channel4_IRQHandler, // 49 GPDMA1_Channel4
    GPDMA1_Channel5_IRQHandler, // 50 GPDMA1_Channel5
    GPDMA1_Channel6_IRQHandler, // 51 GPDMA1_Channel6
    GPDMA1_Channel7_IRQHandler, // 52 GPDMA1_Channel7
    Default_Handler, // 53 ADC1_2
    Default_Handler, // 54 DAC1
    Default_Handler, // 55 FDCAN1_IT0
    Default_Handler, // 56 FDCAN1_IT1
    Default_Handler, // 57 TIM1_BRK
    Default_Handler, // 58 TIM1_UP
    Default_Handler, // 59 TIM1_TRG_COM
    Default_Handler, // 60 TIM1_CC
    Default_Handler, // 61 TIM2
    Default_Handler, // 62 TIM3
    Default_Handler, // 63 TIM4
    TIM5_IRQHandler, // 64 TIM5
    Default_Handler, // 65 TIM6
    Default_Handler, // 66 TIM7
    Default_Handler, // 67 TIM8_BRK
    Default_Handler, // 68 TIM8_UP
    Default_Handler, // 69 TIM8_TRG_COM
    Default_Handler, // 70 TIM8_CC
    Default_Handler, // 71 I2C1_EV
    Default_Handler, // 72 I2C1_ER
    Default_Handler, // 73 I2C2_EV
    Default_Handler, // 74 I2C2_ER
    Default_Handler, // 75 SPI1
    Default_Handler, // 76 SPI2
    USART1_IRQHandler, // 77 USART1
    USART2_IRQHandler, // 78 USART2
    USART3_IRQHandler, // 79 USART3
    UART4_IRQHandler, // 80 UART4
    UART5_IRQHandler, // 81 UART5
    LPUART1_IRQHandler, // 82 LPUART1
    LPTIM1_IRQHandler, // 83 LPTIM1
    LPTIM2_IRQHandler, // 84 LPTIM2
    Default_Handler, // 85 TIM15
    Default_Handler, // 86 TIM16
    Default_Handler, // 87 TIM17
    Default_Handler, // 88 COMP
    OTG_HS_IRQHandler, // 89 OTG_HS
    Default_Handler, // 90 CRS
    Default_Handler, // 91 FMC
    Default_Handler, // 92 OCTOSPI1
    Default_Handler, // 93 PWR_S3WU
    SDMMC1_IRQHandler, // 94 SDMMC1
    Default_Handler, // 95 SDMMC2
    GPDMA1_Channel8_IRQHandler, // 96 GPDMA1_Channel8
    GPDMA1_Channel9_IRQHandler, // 97 GPDMA1_Channel9
    GPDMA1_Channel10_IRQHandler, // 98 GPDMA1_Channel10
    GPDMA1_Channel11_IRQHandler, // 99 GPDMA1_Channel11
    GPDMA1_Channel12_IRQHandler, // 100 GPDMA1_Channel12
    GPDMA1_Channel13_IRQHandler, // 101 GPDMA1_Channel13
    GPDMA1_Channel14_IRQHandler, // 102 GPDMA1_Channel14
    GPDMA1_Channel15_IRQHandler, // 103 GPDMA1_Channel15
    Default_Handler, // 104 I2C3_EV
    Default_Handler, // 105 I2C3_ER
    Default_Handler, // 106 SAI1
    Default_Handler, // 107 SAI2
    Default_Handler, // 108 TSC
    NULL, // 109
    Default_Handler, // 110 RNG
    FPU_IRQHandler, // 111 FPU
    Default_Handler, // 112 HASH
    NULL, // 113
    LPTIM3_IRQHandler, // 114 LPTIM3
    Default_Handler, // 115 SPI3
    Default_Handler, // 116 I2C4_ER
    Default_Handler, // 117 I2C4_EV
    Default_Handler, // 118 MDF1_FLT0
    Default_Handler, // 119 MDF1_FLT1
    Default_Handler, // 120 MDF1_FLT2
    Default_Handler, // 121 MDF1_FLT3
    UCPD1_IRQHandler, // 122 UCPD1
    Default_Handler, // 123 ICACHE
    NULL, // 124
    NULL, // 125
    LPTIM4_IRQHandler, // 126 LPTIM4
    Default_Handler, // 127 DCACHE1
    Default_Handler, // 128 ADF1
    Default_Handler, // 129 ADC4
    LPDMA1_Channel0_IRQHandler, // 130 LPDMA1_Channel0
    LPDMA1_Channel1_IRQHandler, // 131 LPDMA1_Channel1
    LPDMA1_Channel2_IRQHandler, // 132 LPDMA1_Channel2
    LPDMA1_Channel3_IRQHandler, // 133 LPDMA1_Channel3
    DMA2D_IRQHandler, // 134 DMA2D
    Default_Handler, // 135 DCMI_PSSI
    Default_Handler, // 136 OCTOSPI2
    Default_Handler, // 137 MDF1_FLT4
    Default_Handler, // 138 MDF1_FLT5
    Default_Handler, // 139 CORDIC
    Default_Handler, // 140 FMAC
    Default_Handler, // 141 LSECSSD
    USART6_IRQHandler, // 142 USART6
    Default_Handler, // 143 I2C5_ER
    Default_Handler, // 144 I2C5_EV
    Default_Handler, // 145 I2C6_ER
    Default_Handler, // 146 I2C6_EV
    Default_Handler, // 147 HSPI1
};
