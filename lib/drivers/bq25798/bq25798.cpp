/*
 * Translates between the charger's register bytes and C values over I2C. Four thin wrappers add
 * the chip address and timeout, and the other functions are built on them. A register is either
 * built from a zeroed record and written whole, or passed through modify_reg when its remaining
 * bits must survive. Status, fault, flag and ADC readouts fetch a run of consecutive registers in
 * one transfer and then unpack it.
 */
#include <lib/drivers/bq25798/bq25798.h>
#include <core/byte_order.h>

#include <core/check.h>
#include <core/log.h>

#include <string.h>

#define TAG "bq25798"

// The status and fault readers copy raw bytes straight over these structs, so padding or an extra
// field would shift every later register.
static_assert(sizeof(Bq25798ChargerStatus) == 5, "status is registers 1B-1F");
static_assert(sizeof(Bq25798ChargerFault) == 2, "faults are registers 20-21");

// Copying with memcpy gives the register's byte without aliasing trouble. The bit-fields are laid
// out low bit first, so the first field lands in bit 0.
template <typename Reg> static uint8_t reg_byte(const Reg& reg) {
    static_assert(sizeof(Reg) == 1, "one register");
    uint8_t byte;
    memcpy(&byte, &reg, 1);
    return byte;
}

template <typename Reg> static Reg reg_of(uint8_t byte) {
    Reg reg;
    memcpy(&reg, &byte, 1);
    return reg;
}

bool bq25798_read_mem(VelkHalI2cBusHandle* handle, uint8_t mem_addr, uint8_t* data, size_t len) {
    velk_check(handle && data);
    return velk_hal_i2c_read_mem(handle, BQ25798_ADDRESS, mem_addr, data, len, BQ25798_TIMEOUT_MS);
}

bool bq25798_read_reg_8(VelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data) {
    velk_check(handle && data);
    return velk_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg, data, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_8(VelkHalI2cBusHandle* handle, uint8_t reg, uint8_t data) {
    velk_check(handle);
    return velk_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, data, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_16(VelkHalI2cBusHandle* handle, uint8_t reg, uint16_t data) {
    velk_check(handle);
    return velk_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, data, BQ25798_TIMEOUT_MS);
}

// PN sits in bits 3-5: a byte of 0x19 gives PN 3 and DEV_REV 1. A failed read is decoded as 0, so
// the log line still has defined values.
bool bq25798_init(VelkHalI2cBusHandle* handle) {
    uint8_t byte = 0;
    bool ok = bq25798_read_reg_8(handle, BQ25798_REG_PART_INFORMATION, &byte);
    Bq25798Reg48PartInformation info = reg_of<Bq25798Reg48PartInformation>(ok ? byte : 0);
    VELK_LOG_I(TAG, "ret: %u pn: %u rev: %u", ok ? 1u : 0u, (unsigned)info.PN, (unsigned)info.DEV_REV);
    return ok && info.PN == 3;
}

// No read is needed first: the record starts at zero and only bit 6 is set, so the byte sent is
// 0x40.
bool bq25798_reset(VelkHalI2cBusHandle* handle) {
    Bq25798Reg09TerminationControl reg = {};
    reg.REG_RST = 1;
    return bq25798_write_reg_8(handle, BQ25798_REG_TERMINATION_CONTROL, reg_byte(reg));
}

// Read-modify-write: `modify` changes the register record; nothing is written when the read
// fails, because writing a guess would clear bits the chip needs.
template <typename Reg, typename Modify> static bool modify_reg(VelkHalI2cBusHandle* handle, uint8_t address, Modify modify) {
    uint8_t byte;
    if(!bq25798_read_reg_8(handle, address, &byte)) return false;
    Reg reg = reg_of<Reg>(byte);
    modify(reg);
    return bq25798_write_reg_8(handle, address, reg_byte(reg));
}

bool bq25798_set_cfg(VelkHalI2cBusHandle* handle) {
    velk_check(handle);
    modify_reg<Bq25798Reg10ChargerControl1>(handle, BQ25798_REG_CHARGER_CONTROL_1, [](Bq25798Reg10ChargerControl1& r) {
        r.WD_RST = 1;
        r.WATCHDOG = 0;
    });
    // Only VBUS presence raises the interrupt line.
    bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0, 0xFE);
    // A set mask bit silences its source. The masks follow the bit order of the flag registers, so
    // 0xFE above leaves just bit 0 open and these three close the rest.
    bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0 + 1, 0xFF);
    bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0 + 2, 0xFF);
    bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0 + 3, 0xFF);
    // 0x80 is ADC_EN alone, the same byte bq25798_adc_enable(handle, true) writes.
    bq25798_write_reg_8(handle, BQ25798_REG_ADC_CONTROL, 0x80);
    // Written whole, so HVDCP_EN, AUTO_INDET_EN and FORCE_INDET are cleared and SDRV_CTRL goes
    // back to idle.
    bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, 0x00);
    modify_reg<Bq25798Reg12ChargerControl3>(handle, BQ25798_REG_CHARGER_CONTROL_3,
                                            [](Bq25798Reg12ChargerControl3& r) { r.PFM_FWD_DIS = 1; });
    modify_reg<Bq25798Reg14ChargerControl5>(handle, BQ25798_REG_CHARGER_CONTROL_5, [](Bq25798Reg14ChargerControl5& r) {
        r.EN_EXTILIM = 0;
        r.EN_IBAT = 1;
        r.SFET_PRESENT = 1;
    });
    // Built from zero, so unnamed fields are written as 0. The byte is 3 << 5 | 2 << 3 | 1 << 1 =
    // 0x72.
    Bq25798Reg17NtcControl0 ntc0 = {};
    ntc0.JEITA_VSET = 3;
    ntc0.JEITA_ISETH = 2;
    ntc0.JEITA_ISETC = 1;
    bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_0, reg_byte(ntc0));
    // TS_WARM in bits 4-5 and BHOT in bits 2-3 make 0x34; the zero assignments just spell out the
    // choice.
    Bq25798Reg18NtcControl1 ntc1 = {};
    ntc1.TS_COOL = 0;
    ntc1.TS_WARM = 3;
    ntc1.BHOT = 1;
    ntc1.BCOLD = 0;
    ntc1.TS_IGNORE = 0;
    bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_1, reg_byte(ntc1));
    bq25798_set_input_current_limit(handle, 500);
    return true;
}

// Writes the whole register, 0x80 or 0x00, so the averaging, sample and rate fields return to 0 on
// each call.
void bq25798_adc_enable(VelkHalI2cBusHandle* handle, bool enabled) {
    Bq25798Reg2EADCControl reg = {};
    reg.ADC_EN = enabled ? 1 : 0;
    bq25798_write_reg_8(handle, BQ25798_REG_ADC_CONTROL, reg_byte(reg));
}

// Reads into a local buffer first, so a failed transfer leaves *status as it was.
bool bq25798_get_charger_status(VelkHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    velk_check(status);
    uint8_t raw[5];
    if(!bq25798_read_mem(handle, BQ25798_REG_CHARGER_STATUS_0, raw, sizeof(raw))) return false;
    memcpy(status, raw, sizeof(raw));
    return true;
}

bool bq25798_get_charger_fault(VelkHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    velk_check(fault);
    uint8_t raw[2];
    if(!bq25798_read_mem(handle, BQ25798_REG_FAULT_STATUS_0, raw, sizeof(raw))) return false;
    memcpy(fault, raw, sizeof(raw));
    return true;
}

// Little-endian assembly puts the first register in the low byte, matching Bq25798ChargerFlag: raw
// bytes 01 00 00 01 give 0x01000001, VbusPresent and TsHot.
bool bq25798_get_charger_irq_flags(VelkHalI2cBusHandle* handle, uint32_t* flags) {
    velk_check(flags);
    uint8_t raw[4];
    if(!bq25798_read_mem(handle, BQ25798_REG_CHARGER_FLAG_0, raw, sizeof(raw))) return false;
    *flags = le_get32(raw);
    return true;
}


// The ADC registers hold the high byte first. Two transfers skip the registers between 0x37 and
// 0x3A. If the second fails, usb_i, bat_i and usb_v are already updated while the other fields
// keep their old contents, so use the values only on true.
bool bq25798_get_adc_values(VelkHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    velk_check(values);
    uint8_t first[6];
    if(!bq25798_read_mem(handle, BQ25798_REG_IBUS_ADC, first, sizeof(first))) return false;
    values->usb_i = be_get16(&first[0]);
    values->bat_i = (int16_t)be_get16(&first[2]);
    values->usb_v = be_get16(&first[4]);
    uint8_t second[8];
    if(!bq25798_read_mem(handle, BQ25798_REG_VBAT_ADC, second, sizeof(second))) return false;
    values->bat_v = be_get16(&second[0]);
    values->sys_v = be_get16(&second[2]);
    // One count is about 0.0977 percent, so a raw 512 reads as 50 percent.
    values->temp_bat_pct = (float)be_get16(&second[4]) * 0.0976563f;
    // The signed cast must come before the float conversion: 0xFFF6 is -10, hence -5 degrees,
    // where an unsigned reading would give 32763.
    values->temp_charger = (float)(int16_t)be_get16(&second[6]) * 0.5f;
    return true;
}

// The register counts in 10 mA steps and the division rounds down: 500 becomes 50, and so does
// 509.
bool bq25798_set_input_current_limit(VelkHalI2cBusHandle* handle, uint32_t value_ma) {
    velk_check(value_ma <= 3300);
    bq25798_write_reg_16(handle, BQ25798_REG_INPUT_CURRENT_LIMIT, (uint16_t)(value_ma / 10));
    return true;
}

// Also 10 mA steps. The largest accepted value gives 500, which fits the 9-bit mask, so the mask
// drops nothing.
bool bq25798_set_charge_current_limit(VelkHalI2cBusHandle* handle, uint32_t value_ma) {
    velk_check(value_ma <= 5000);
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_CURRENT_LIMIT, (uint16_t)((value_ma / 10) & 0x1FF));
}

// 10 mV steps: 4200 becomes 420, well inside the 11-bit mask.
bool bq25798_set_charge_voltage_limit(VelkHalI2cBusHandle* handle, uint32_t value_mv) {
    velk_check(value_mv <= 4200);
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_VOLTAGE_LIMIT, (uint16_t)((value_mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(VelkHalI2cBusHandle* handle, bool enabled) {
    return modify_reg<Bq25798Reg0FChargerControl0>(handle, BQ25798_REG_CHARGER_CONTROL_0,
                                                   [enabled](Bq25798Reg0FChargerControl0& r) { r.EN_CHG = enabled; });
}

// The read result is not passed on and byte starts at 0, so false alone does not prove that
// charging is off.
bool bq25798_is_charge_enabled(VelkHalI2cBusHandle* handle) {
    uint8_t byte = 0;
    bq25798_read_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_0, &byte);
    return reg_of<Bq25798Reg0FChargerControl0>(byte).EN_CHG != 0;
}

void bq25798_power_switch(VelkHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    // SDRV_CTRL has two bits, so an unchecked 4 would be cut to 0, idle. The unsigned cast also
    // catches negative values.
    velk_check((uint32_t)mode <= Bq25798PowerReset);
    modify_reg<Bq25798Reg11ChargerControl2>(handle, BQ25798_REG_CHARGER_CONTROL_2,
                                            [mode](Bq25798Reg11ChargerControl2& r) {
                                                r.SDRV_DLY = 1;
                                                // With SDRV_DLY in bit 0 and this field in bits 1-2,
                                                // Bq25798PowerOff makes the low three bits 101.
                                                r.SDRV_CTRL = (uint8_t)mode;
                                            });
}
