// Interrupt ownership, dispatch and fault reports.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalInterruptIdSdMmc1 = 0,
    VelkHalInterruptIdGPDMA1Channel0 = 1,
    VelkHalInterruptIdGPDMA1Channel1,
    VelkHalInterruptIdGPDMA1Channel2,
    VelkHalInterruptIdGPDMA1Channel3,
    VelkHalInterruptIdGPDMA1Channel4,
    VelkHalInterruptIdGPDMA1Channel5,
    VelkHalInterruptIdGPDMA1Channel6,
    VelkHalInterruptIdGPDMA1Channel7,
    VelkHalInterruptIdGPDMA1Channel8 = 9,
    VelkHalInterruptIdGPDMA1Channel9,
    VelkHalInterruptIdGPDMA1Channel10,
    VelkHalInterruptIdGPDMA1Channel11,
    VelkHalInterruptIdGPDMA1Channel12,
    VelkHalInterruptIdGPDMA1Channel13,
    VelkHalInterruptIdGPDMA1Channel14,
    VelkHalInterruptIdGPDMA1Channel15,
    VelkHalInterruptIdLPDMA1Channel0 = 17,
    VelkHalInterruptIdLPDMA1Channel1,
    VelkHalInterruptIdLPDMA1Channel2,
    VelkHalInterruptIdLPDMA1Channel3,
    VelkHalInterruptIdDMA2D = 21,
    VelkHalInterruptIdGPU2D = 22, // no line on this chip: not to be claimed
    VelkHalInterruptIdGPU2DError = 23, // no line on this chip: not to be claimed
    VelkHalInterruptIdUsart1 = 24,
    VelkHalInterruptIdUsart2 = 25,
    VelkHalInterruptIdUsart3 = 26,
    VelkHalInterruptIdUsart6 = 27,
    VelkHalInterruptIdUart4 = 28,
    VelkHalInterruptIdUart5 = 29,
    VelkHalInterruptIdRcc = 30,
    VelkHalInterruptIdLPUART1 = 31,
    VelkHalInterruptIdLPTIM1 = 32,
    VelkHalInterruptIdLPTIM2 = 33,
    VelkHalInterruptIdLPTIM3 = 34,
    VelkHalInterruptIdLPTIM4 = 35,
    VelkHalInterruptIdUCPD1 = 36,
    VelkHalInterruptIdUSBHS = 37,
    VelkHalInterruptIdMax = 38,
} VelkHalInterruptId;

// Symbolic priority; programmed as hardware priority 10 - value (0 most urgent). The kernel masks
// hardware priorities 5-15, so a KamiSama handler must not call the kernel.
typedef enum : int8_t {
    VelkHalInterruptPriorityLowest = -3,
    VelkHalInterruptPriorityLower = -2,
    VelkHalInterruptPriorityLow = -1,
    VelkHalInterruptPriorityNormal = 0,
    VelkHalInterruptPriorityHigh = 1,
    VelkHalInterruptPriorityHigher = 2,
    VelkHalInterruptPriorityHighest = 3,
    VelkHalInterruptPriorityKamiSama = 6,
} VelkHalInterruptPriority;

typedef void (*VelkHalInterruptISR)(void* context);

typedef struct {
    VelkHalInterruptISR isr;
    void* context;
} VelkHalInterruptISRPair;

typedef struct {
    VelkHalInterruptISRPair isr[VelkHalInterruptIdMax];
} VelkHalInterrupt;

extern VelkHalInterrupt velk_hal_interrupt;

// Interrupt line (IRQn) of each id; -1 for the ids without a line.
extern const int16_t velk_hal_interrupt_irqn[VelkHalInterruptIdMax];

// Clock-security tamper line, PendSV and FPU priorities, separate fault exceptions. Logs "Init OK".
void velk_hal_interrupt_init(void);
// Install (isr non-NULL, slot must be empty) or remove (isr NULL) the callback of `index`.
void velk_hal_interrupt_set_isr_ex(VelkHalInterruptId index, VelkHalInterruptPriority priority,
                                   VelkHalInterruptISR isr, void* context);
// Priority Normal once the kernel runs, KamiSama before.
void velk_hal_interrupt_set_isr(VelkHalInterruptId index, VelkHalInterruptISR isr, void* context);
// Name of an exception number (interrupt line + 16), or NULL.
const char* velk_hal_interrupt_get_name(uint8_t exception_number);

// Entry points named by the vector table.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
// The system tick: passed on to the kernel once the scheduler has been started.
void VelkSysTick_Handler(void);
void TAMP_IRQHandler(void);
void FPU_IRQHandler(void);
void Default_Handler(void);

#ifdef __cplusplus
}
#endif
