// Peripheral clocks: one id per peripheral's bit in the clock-enable and reset registers of its
// bus group, and the enable, reset and disable operations on them.
//
// The APB peripherals follow a strict life cycle: velk_hal_bus_init_early puts every one of them
// in reset with its clock off, and then enable -> (reset) -> disable -> enable. An APB operation
// in the wrong state (enabling a running peripheral, resetting or disabling a stopped one) stops
// the system. AHB peripherals are not checked; the group ids, PKA and OTFDEC1 have no bits.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalBusAHB1_GRP1 = 0,
    VelkHalBusGPDMA1 = 1,
    VelkHalBusCORDIC = 2,
    VelkHalBusFMAC = 3,
    VelkHalBusMDF1 = 4,
    VelkHalBusFLASH = 5,
    VelkHalBusCRC = 6,
    VelkHalBusTSC = 7,
    VelkHalBusRAMCFG = 8,
    VelkHalBusDMA2D = 9,
    VelkHalBusGTZC1 = 10,
    VelkHalBusBKPSRAM = 11,
    VelkHalBusICACHE1 = 12,
    VelkHalBusDCACHE1 = 13,
    VelkHalBusSRAM1 = 14,
    VelkHalBusAHB2_GRP1 = 15,
    VelkHalBusGPIOA = 16,
    VelkHalBusGPIOB = 17,
    VelkHalBusGPIOC = 18,
    VelkHalBusGPIOD = 19,
    VelkHalBusGPIOE = 20,
    VelkHalBusGPIOF = 21,
    VelkHalBusGPIOG = 22,
    VelkHalBusGPIOH = 23,
    VelkHalBusGPIOI = 24,
    VelkHalBusGPIOJ = 25,
    VelkHalBusADC12 = 26,
    VelkHalBusDCMI_PSSI = 27,
    VelkHalBusOTG_HS = 28,
    VelkHalBusUSBHS = 29,
    VelkHalBusUSBPHY = 30,
    VelkHalBusRNG = 31,
    VelkHalBusPKA = 32,
    VelkHalBusOCTOSPIM = 33,
    VelkHalBusOTFDEC1 = 34,
    VelkHalBusSDMMC1 = 35,
    VelkHalBusSDMMC2 = 36,
    VelkHalBusSRAM2 = 37,
    VelkHalBusSRAM3 = 38,
    VelkHalBusAHB3_GRP1 = 39,
    VelkHalBusLPGPIO1 = 40,
    VelkHalBusPWR = 41,
    VelkHalBusADC4 = 42,
    VelkHalBusDAC1 = 43,
    VelkHalBusLPDMA1 = 44,
    VelkHalBusADF1 = 45,
    VelkHalBusGTZC2 = 46,
    VelkHalBusSRAM4 = 47,
    VelkHalBusAHB2_GRP2 = 48,
    VelkHalBusFSMC = 49,
    VelkHalBusOCTOSPI1 = 50,
    VelkHalBusOCTOSPI2 = 51,
    VelkHalBusHSPI1 = 52,
    VelkHalBusSRAM5 = 53,
    VelkHalBusAPB1_GRP1 = 54,
    VelkHalBusTIM2 = 55,
    VelkHalBusTIM3 = 56,
    VelkHalBusTIM4 = 57,
    VelkHalBusTIM5 = 58,
    VelkHalBusTIM6 = 59,
    VelkHalBusTIM7 = 60,
    VelkHalBusWWDG = 61,
    VelkHalBusSPI2 = 62,
    VelkHalBusUSART2 = 63,
    VelkHalBusUSART3 = 64,
    VelkHalBusUART4 = 65,
    VelkHalBusUART5 = 66,
    VelkHalBusI2C1 = 67,
    VelkHalBusI2C2 = 68,
    VelkHalBusCRS = 69,
    VelkHalBusUSART6 = 70,
    VelkHalBusAPB1_GRP2 = 71,
    VelkHalBusI2C4 = 72,
    VelkHalBusLPTIM2 = 73,
    VelkHalBusFDCAN1 = 74,
    VelkHalBusUCPD1 = 75,
    VelkHalBusI2C5 = 76,
    VelkHalBusI2C6 = 77,
    VelkHalBusAPB2_GRP1 = 78,
    VelkHalBusTIM1 = 79,
    VelkHalBusSPI1 = 80,
    VelkHalBusTIM8 = 81,
    VelkHalBusUSART1 = 82,
    VelkHalBusTIM15 = 83,
    VelkHalBusTIM16 = 84,
    VelkHalBusTIM17 = 85,
    VelkHalBusSAI1 = 86,
    VelkHalBusSAI2 = 87,
    VelkHalBusAPB3_GRP1 = 88,
    VelkHalBusSYSCFG = 89,
    VelkHalBusSPI3 = 90,
    VelkHalBusLPUART1 = 91,
    VelkHalBusI2C3 = 92,
    VelkHalBusLPTIM1 = 93,
    VelkHalBusLPTIM3 = 94,
    VelkHalBusLPTIM4 = 95,
    VelkHalBusOPAMP = 96,
    VelkHalBusCOMP = 97,
    VelkHalBusVREF = 98,
    VelkHalBusRTCAPB = 99,
    VelkHalBusMAX = 100,
} VelkHalBus;

// Every APB peripheral in reset with its clock off.
void velk_hal_bus_init_early(void);
// Every APB clock on and every APB reset released.
void velk_hal_bus_deinit_early(void);
void velk_hal_bus_enable(VelkHalBus bus);
void velk_hal_bus_reset(VelkHalBus bus);
void velk_hal_bus_disable(VelkHalBus bus);

#ifdef __cplusplus
}
#endif
