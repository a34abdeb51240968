// The general-purpose and advanced timers of the chip that the board uses: TIM5 (32-bit,
// APB1) and TIM8 (advanced, with repetition counter, APB2), up-counting, at register level.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipTim5 = 0,
    ChipTim8 = 1,
    ChipTimCount,
} ChipTim;

typedef enum {
    ChipTimRegCr1 = 0,
    ChipTimRegCr2,
    ChipTimRegSmcr,
    ChipTimRegDier,
    ChipTimRegSr,
    ChipTimRegEgr,
    ChipTimRegCcmr1,
    ChipTimRegCcmr2,
    ChipTimRegCcer,
    ChipTimRegCnt,
    ChipTimRegPsc,
    ChipTimRegArr,
    ChipTimRegRcr,
    ChipTimRegCcr1,
    ChipTimRegCcr2,
    ChipTimRegCcr3,
    ChipTimRegCcr4,
    ChipTimRegBdtr,
} ChipTimReg;

#define CHIP_TIM_CR1_CEN (1u << 0)
#define CHIP_TIM_CR1_OPM (1u << 3)
#define CHIP_TIM_CR2_MMS_SHIFT 4
#define CHIP_TIM_CR2_MMS_UPDATE (2u << CHIP_TIM_CR2_MMS_SHIFT)
#define CHIP_TIM_SMCR_SMS_MASK 7u
#define CHIP_TIM_SMCR_SMS_TRIGGER 6u
#define CHIP_TIM_SMCR_TS_SHIFT 4 // ITR number 0-7
#define CHIP_TIM_SMCR_TS_MASK (7u << CHIP_TIM_SMCR_TS_SHIFT)
#define CHIP_TIM_DIER_UIE (1u << 0)
#define CHIP_TIM_DIER_CC1IE (1u << 1) // CC2IE .. CC4IE follow
#define CHIP_TIM_DIER_UDE (1u << 8)
#define CHIP_TIM_SR_UIF (1u << 0)
#define CHIP_TIM_SR_CC1IF (1u << 1) // CC2IF .. CC4IF follow
#define CHIP_TIM_EGR_UG (1u << 0)
#define CHIP_TIM_CCMR_OC1M_SHIFT 4 // OC2M at 12 (CCMR1), OC3M/OC4M likewise in CCMR2
#define CHIP_TIM_OCM_PWM1 6u
#define CHIP_TIM_CCER_CC1E (1u << 0) // CC2E at 4, CC3E at 8, CC4E at 12
#define CHIP_TIM_BDTR_MOE (1u << 15)
#define CHIP_TIM5_IRQN 48u
// Internal trigger of TIM8 that carries TIM5's TRGO.
#define CHIP_TIM8_ITR_TIM5 4u

uint32_t chip_tim_read(ChipTim tim, ChipTimReg reg);
void chip_tim_write(ChipTim tim, ChipTimReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
