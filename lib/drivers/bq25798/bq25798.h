// Driver of the BQ25798 battery charger on the I2C bus: register reads and writes as the chip
// defines them. It keeps no state; the caller holds the bus (velk_hal_i2c_acquire) around every
// call. A null handle or output pointer is a fatal check; bool results say whether the I2C
// transfers succeeded.
#pragma once

#include <core/base.h>
#include <hal/velk_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6 // 0x6B in 7-bit form
#define BQ25798_TIMEOUT_MS 50

#define BQ25798_REG_CHARGE_VOLTAGE_LIMIT 0x01
#define BQ25798_REG_CHARGE_CURRENT_LIMIT 0x03
#define BQ25798_REG_INPUT_CURRENT_LIMIT 0x06
#define BQ25798_REG_TERMINATION_CONTROL 0x09
#define BQ25798_REG_CHARGER_CONTROL_0 0x0F
#define BQ25798_REG_CHARGER_CONTROL_1 0x10
#define BQ25798_REG_CHARGER_CONTROL_2 0x11
#define BQ25798_REG_CHARGER_CONTROL_3 0x12
#define BQ25798_REG_CHARGER_CONTROL_5 0x14
#define BQ25798_REG_NTC_CONTROL_0 0x17
#define BQ25798_REG_NTC_CONTROL_1 0x18
#define BQ25798_REG_CHARGER_STATUS_0 0x1B
#define BQ25798_REG_FAULT_STATUS_0 0x20
#define BQ25798_REG_CHARGER_FLAG_0 0x22
#define BQ25798_REG_CHARGER_MASK_0 0x28
#define BQ25798_REG_ADC_CONTROL 0x2E
#define BQ25798_REG_IBUS_ADC 0x31
#define BQ25798_REG_VBAT_ADC 0x3B
#define BQ25798_REG_PART_INFORMATION 0x48

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

// The charge phase.
typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Registers 1B-1F, low bit first.
typedef struct {
    uint8_t vbus_present : 1, ac1_present : 1, ac2_present : 1, power_good : 1, reserved0 : 1, wd : 1,
        vindpm_votg : 1, iindpm_iotg : 1;
    uint8_t bc1_2_done_stat : 1, vbus_stat : 4, chg_stat : 3;
    uint8_t vbat_present_stat : 1, dpdm_stat : 1, treg_stat : 1, reserved1 : 3, ico_stat : 2;
    uint8_t reserved2 : 1, prechg_timer_stat : 1, trichg_timer_stat : 1, chg_timer_stat : 1, vsys_stat : 1,
        adc_done_stat : 1, acrb1_stat : 1, acrb2_stat : 1;
    uint8_t ts_hot_stat : 1, ts_warm_stat : 1, ts_cool_stat : 1, ts_cold_stat : 1, vbat_otg_low_stat : 1,
        reserved3 : 3;
} Bq25798ChargerStatus;

// Registers 20-21, low bit first.
typedef struct {
    uint8_t vac1_ovp : 1, vac2_ovp : 1, conv_ocp : 1, ibat_ocp : 1, ibus_ocp : 1, vbat_ovp : 1, vbus_ovp : 1,
        ibat_reg : 1;
    uint8_t reserved0 : 2, therm_shut : 1, reserved1 : 1, otg_uvp : 1, otg_ovp : 1, vsys_ovp : 1, vsys_short : 1;
} Bq25798ChargerFault;

// The interrupt flag word: register 22 in bits 0-7 ... register 25 in bits 24-31.
typedef enum : uint32_t {
    Bq25798ChargerFlagVbusPresent = 1u << 0,
    Bq25798ChargerFlagAC1Present = 1u << 1,
    Bq25798ChargerFlagAC2Present = 1u << 2,
    Bq25798ChargerFlagPowerGood = 1u << 3,
    Bq25798ChargerFlagPoorSrc = 1u << 4,
    Bq25798ChargerFlagWd = 1u << 5,
    Bq25798ChargerFlagVindpmVotg = 1u << 6,
    Bq25798ChargerFlagIindpmIotg = 1u << 7,
    Bq25798ChargerFlagBC12Done = 1u << 8,
    Bq25798ChargerFlagVbatPresent = 1u << 9,
    Bq25798ChargerFlagThermReg = 1u << 10,
    Bq25798ChargerFlagVbusStatus = 1u << 12,
    Bq25798ChargerFlagICOStatus = 1u << 14,
    Bq25798ChargerFlagChargeStatus = 1u << 15,
    Bq25798ChargerFlagTopOffTmr = 1u << 16,
    Bq25798ChargerFlagPreChgTmr = 1u << 17,
    Bq25798ChargerFlagTrickleChgTmr = 1u << 18,
    Bq25798ChargerFlagFastChgTmr = 1u << 19,
    Bq25798ChargerFlagVsysMinReg = 1u << 20,
    Bq25798ChargerFlagAdcDone = 1u << 21,
    Bq25798ChargerFlagDpDmDone = 1u << 22,
    Bq25798ChargerFlagTsHot = 1u << 24,
    Bq25798ChargerFlagTsWarm = 1u << 25,
    Bq25798ChargerFlagTsCool = 1u << 26,
    Bq25798ChargerFlagTsCold = 1u << 27,
    Bq25798ChargerFlagVbatOtgLow = 1u << 28,
} Bq25798ChargerFlag;

typedef struct {
    uint16_t bat_v; // mV
    int16_t bat_i; // mA, positive while charging
    uint16_t usb_v; // mV
    uint16_t usb_i; // mA
    uint16_t sys_v; // mV
    float temp_bat_pct; // TS pin, percent of the reference
    float temp_charger; // degrees C
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2, // ship mode
    Bq25798PowerReset = 3, // full system power cycle
} Bq25798PowerSwitch;

// Register records the driver builds, low bit first.
typedef struct {
    uint8_t ITERM : 5, STOP_WD_CHG : 1, REG_RST : 1, reserved : 1;
} Bq25798Reg09TerminationControl;
typedef struct {
    uint8_t EN_BACKUP : 1, EN_TERM : 1, EN_HIZ : 1, FORCE_ICO : 1, EN_ICO : 1, EN_CHG : 1, FORCE_IBATDIS : 1,
        EN_AUTO_IBATDIS : 1;
} Bq25798Reg0FChargerControl0;
typedef struct {
    uint8_t WATCHDOG : 3, WD_RST : 1, VAC_OVP : 2, VBUS_BACKUP : 2;
} Bq25798Reg10ChargerControl1;
typedef struct {
    uint8_t SDRV_DLY : 1, SDRV_CTRL : 2, HVDCP_EN : 1, EN_9V : 1, EN_12V : 1, AUTO_INDET_EN : 1, FORCE_INDET : 1;
} Bq25798Reg11ChargerControl2;
typedef struct {
    uint8_t DIS_FWD_OOA : 1, DIS_OTG_OOA : 1, DIS_LDO : 1, WKUP_DLY : 1, PFM_FWD_DIS : 1, PFM_OTG_DIS : 1,
        EN_OTG : 1, DIS_ACDRV : 1;
} Bq25798Reg12ChargerControl3;
typedef struct {
    uint8_t EN_BATOC : 1, EN_EXTILIM : 1, EN_IINDPM : 1, IBAT_REG : 2, EN_IBAT : 1, reserved : 1, SFET_PRESENT : 1;
} Bq25798Reg14ChargerControl5;
typedef struct {
    uint8_t reserved : 1, JEITA_ISETC : 2, JEITA_ISETH : 2, JEITA_VSET : 3;
} Bq25798Reg17NtcControl0;
typedef struct {
    uint8_t TS_IGNORE : 1, BCOLD : 1, BHOT : 2, TS_WARM : 2, TS_COOL : 2;
} Bq25798Reg18NtcControl1;
typedef struct {
    uint8_t reserved : 2, ADC_AVG_INIT : 1, ADC_AVG : 1, ADC_SAMPLE : 2, ADC_RATE : 1, ADC_EN : 1;
} Bq25798Reg2EADCControl;
typedef struct {
    uint8_t DEV_REV : 3, PN : 3, reserved : 2;
} Bq25798Reg48PartInformation;

bool bq25798_read_mem(VelkHalI2cBusHandle* handle, uint8_t mem_addr, uint8_t* data, size_t len);
bool bq25798_read_reg_8(VelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data);
bool bq25798_write_reg_8(VelkHalI2cBusHandle* handle, uint8_t reg, uint8_t data);
bool bq25798_write_reg_16(VelkHalI2cBusHandle* handle, uint8_t reg, uint16_t data);

// Reads the part information; true only if the read succeeded and the part number is 3.
bool bq25798_init(VelkHalI2cBusHandle* handle);
// Every register back to its default.
bool bq25798_reset(VelkHalI2cBusHandle* handle);
// The configuration sequence (watchdog off, only the VBUS interrupt, ADC on, no adapter handshake,
// JEITA and thermistor settings, 500 mA input limit). Always true.
bool bq25798_set_cfg(VelkHalI2cBusHandle* handle);
void bq25798_adc_enable(VelkHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(VelkHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(VelkHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
bool bq25798_get_charger_irq_flags(VelkHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(VelkHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Limits above 3300 mA, 5000 mA and 4200 mV are fatal checks.
bool bq25798_set_input_current_limit(VelkHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_current_limit(VelkHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_voltage_limit(VelkHalI2cBusHandle* handle, uint32_t value_mv);
// Read-modify-write of register 0F. A failed read writes nothing (the other bits are unknown).
bool bq25798_charge_enable(VelkHalI2cBusHandle* handle, bool enabled);
bool bq25798_is_charge_enabled(VelkHalI2cBusHandle* handle);
// Acts at once (SDRV_DLY). A mode above 3 is a fatal check. A failed read writes nothing.
void bq25798_power_switch(VelkHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
