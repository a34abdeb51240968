// The power service's charger work: start-up, the periodic snapshot with the battery estimate,
// the interrupt line, charging control and the power switch. Every charger access holds the I2C
// bus for its whole exchange.
#include <applications/services/power/power_service/power_i.h>

#include <core/check.h>
#include <core/log.h>
#include <hal/velk_hal_i2c.h>
#include <lib/drivers/bq25798/bq25798.h>
#include <lib/toolbox/dsp.h>

#include <math.h>
#include <string.h>

// Keeps the power record in step with the charger and turns changes into events. Start-up
// configures the chip and takes a first status; after that the loop tick refreshes the snapshot,
// while the interrupt path reacts to supply changes between ticks. The tick releases the bus once
// its readings are in, then derives voltage, charge and battery state from them, and the charge
// limit takes the bus again if it has to switch charging. The limits kept in the record are what
// gets reported, and the input limit is also written again when a supply appears.
#define TAG "Power"
#define POWER_CHARGE_VOLTAGE_LIMIT_MV 4200
// Below this the filtered battery voltage is no reading yet: the raw value is taken.
#define POWER_VOLTAGE_FILTER_FLOOR_MV 2500.0f

#define I2C (&velk_hal_i2c_handle_1)

static bool power_phase_is_charging(uint8_t phase) {
    // The test relies on the numeric order of the phase values, with 5 left out by hand.
    return phase >= Bq25798ChargerStatusChargeStatTrickle && phase <= Bq25798ChargerStatusChargeStatTopOff &&
           phase != 5;
}

static void power_publish_battery_presence(Power* power, bool present, const char* present_text) {
    power->state.battery_ready = present;
    if(present) {
        power_publish_event(power, PowerEventBatteryPresent);
        VELK_LOG_I(TAG, "%s", present_text);
    } else {
        power_publish_event(power, PowerEventBatteryNotPresent);
        VELK_LOG_I(TAG, "Battery is not present");
    }
}

void power_charger_start(Power* power) {
    VELK_LOG_I(TAG, "Initializing charger");
    velk_hal_i2c_acquire(I2C);
    power->state.charger_alive = bq25798_init(I2C);
    if(power->state.charger_alive) {
        VELK_LOG_I(TAG, "Charger is ready");
        bq25798_reset(I2C);
        bq25798_set_cfg(I2C);
    } else {
        VELK_LOG_E(TAG, "Charger is absent");
    }
    Bq25798ChargerStatus status;
    // Starts from zeros so that fields the read does not fill count as no supply and no battery.
    memset(&status, 0, sizeof(status));
    bq25798_get_charger_status(I2C, &status);
    power->state.usb_connected = status.vbus_present;
    // Published before anyone can subscribe; later clients ask power_is_battery_ready.
    power_publish_battery_presence(power, status.vbat_present_stat, "Battery is present");
    power->state.pd_initialized = false;
    // Zero lies below the filter floor, so the first tick takes its raw reading instead of
    // blending it with an old value.
    power->info.voltage_battery = 0;
    // Both limits are written after the reset and the base configuration, so these are the values
    // left in the chip.
    bq25798_set_charge_current_limit(I2C, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(I2C, POWER_CHARGE_VOLTAGE_LIMIT_MV);
    velk_hal_i2c_release(I2C);
}

// Reads the whole snapshot, stopping at the first failed transfer (a charger that does not
// answer one read will not answer the next either, and each failure costs a time-out).
static bool power_read_charger(Power* power, Bq25798ChargerStatus* status, Bq25798AdcValues* adc) {
    velk_hal_i2c_acquire(I2C);
    Bq25798ChargerFault fault;
    // The chain stops at the first failure, so the caller may use `status` and `adc` only when
    // this returns true.
    bool ok = bq25798_get_charger_status(I2C, status) && bq25798_get_charger_fault(I2C, &fault) &&
              bq25798_get_adc_values(I2C, adc);
    if(ok) {
        // The length is that of the debug field, so the driver's structure must be at least as
        // large as the field.
        memcpy(power->info.debug.charger_status, status, sizeof(power->info.debug.charger_status));
        memcpy(power->info.debug.charger_fault, &fault, sizeof(power->info.debug.charger_fault));
        // Read back from the chip, so the record follows its real state rather than the last
        // request.
        power->charger_enabled = bq25798_is_charge_enabled(I2C);
    }
    velk_hal_i2c_release(I2C);
    return ok;
}

static void power_update_charge(Power* power, const Bq25798AdcValues* adc) {
    // The lookup takes the raw voltage, not the filtered one in the snapshot; smoothing is applied
    // to the percentage instead.
    float c = (float)power_get_battery_charge(power->bat_cal, adc->bat_v, adc->bat_i);
    // The first estimate is taken as it is. Later, with 50 shown and a current of -200 mA, an
    // estimate of 53 is skipped and one of 48 is filtered in. Zero current counts as discharging.
    if(power->charge_last < 0) {
        power->charge_last = c;
    } else if(adc->bat_i <= 0 ? power->charge_last >= c : power->charge_last < c) {
        // The shown charge never rises while discharging and never falls while charging.
        power->charge_last = dsp_low_pass(c, power->charge_last, 0.95f);
    }
    // Rounded to whole percent, so the event and the limit check below run only when the shown
    // number changes: 49.6 and 50.3 both show 50.
    uint8_t charge = (uint8_t)roundf(power->charge_last);
    if(charge != power->info.charge) {
        // Stored before the limit check, which reads the charge from the record.
        power->info.charge = charge;
        power_publish_event(power, PowerEventChargeAmountUpdate);
        power_limit_battery_charge(power);
    }
}

void power_update_info(void* context) {
    Power* power = (Power*)context;
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    if(!power_read_charger(power, &status, &adc)) {
        // A glitch or a silent charger must not stop the device (it may be writing flash): the
        // last snapshot stays.
        if(!power->charger_read_failed) VELK_LOG_W(TAG, "Charger read failed, keeping the last values");
        power->charger_read_failed = true;
        return;
    }
    if(power->charger_read_failed) VELK_LOG_I(TAG, "Charger answers again");
    power->charger_read_failed = false;

    bool present = status.vbat_present_stat;
    if(present != power->state.battery_ready) power_publish_battery_presence(power, present, "Battery is ready");
    power->state.usb_connected = status.vbus_present;

    float raw_mv = (float)adc.bat_v;
    // With 0 stored, a reading of 3900 mV is taken unchanged; the next one finds 3900, above the
    // floor, and is filtered. A stored value that has sunk below 2500 mV makes the filter start
    // afresh in the same way.
    power->info.voltage_battery = power->info.voltage_battery < POWER_VOLTAGE_FILTER_FLOOR_MV
                                      ? raw_mv
                                      : dsp_low_pass(raw_mv, power->info.voltage_battery, 0.9f);
    bool charging = power_phase_is_charging(status.chg_stat);
    if(charging != power->info.is_charging) {
        power->info.is_charging = charging;
        power_publish_event(power, PowerEventChargingStateUpdate);
    }
    power_update_charge(power, &adc);

    power->info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    // Copied after the charge update, which may just have switched charging through the limit, so
    // the snapshot shows the new setting.
    power->info.charge_enabled = power->charger_enabled;
    power->info.charge_level_limit = (uint32_t)power->settings.charge_limit;
    // Power Delivery once the charger is in a main charging phase; started once, never stopped.
    uint8_t phase = status.chg_stat;
    bool main_phase = phase == Bq25798ChargerStatusChargeStatFast || phase == Bq25798ChargerStatusChargeStatTaper ||
                      phase == Bq25798ChargerStatusChargeStatTopOff ||
                      phase == Bq25798ChargerStatusChargeStatTermination;
    if(main_phase && !power->state.pd_initialized) {
        VELK_LOG_I(TAG, "Initializing USB PD");
        // Set before the start, so a contract reported from then on finds it true. The same flag
        // lets the service ask for another voltage and accept client PD requests.
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }
    // Runs last because it needs the charge and charging flag of this tick. A failed read returns
    // earlier and leaves the battery state as it was.
    power_process_battery_state(power, power->info.charge, power->info.is_charging);
}

// Each row is tested separately, so one interrupt can log several lines; a flag without a row
// shows only in the hexadecimal value.
static const struct {
    uint32_t flag;
    const char* text;
} power_charger_flag_texts[] = {
    {Bq25798ChargerFlagVbusPresent, "\tVbus present"},
    {Bq25798ChargerFlagAC1Present, "\tAC1 present"},
    {Bq25798ChargerFlagAC2Present, "\tAC2 present"},
    {Bq25798ChargerFlagPowerGood, "\tPower good"},
    {Bq25798ChargerFlagPoorSrc, "\tPoor source"},
    {Bq25798ChargerFlagWd, "\tWatchdog"},
    {Bq25798ChargerFlagVindpmVotg, "\tVindpm Votg"},
    {Bq25798ChargerFlagIindpmIotg, "\tIindpm Iotg"},
    {Bq25798ChargerFlagBC12Done, "\tBC1.2 done"},
    {Bq25798ChargerFlagVbatPresent, "\tVbat present"},
    {Bq25798ChargerFlagThermReg, "\tThermal regulation"},
    {Bq25798ChargerFlagVbusStatus, "\tVbus status"},
    {Bq25798ChargerFlagICOStatus, "\tICO status"},
    {Bq25798ChargerFlagChargeStatus, "\tCharge status"},
    {Bq25798ChargerFlagTopOffTmr, "\tTop off timer"},
    {Bq25798ChargerFlagPreChgTmr, "\tPre charge timer"},
    {Bq25798ChargerFlagTrickleChgTmr, "\tTrickle charge timer"},
    {Bq25798ChargerFlagFastChgTmr, "\tFast charge timer"},
    {Bq25798ChargerFlagVsysMinReg, "\tVsys min regulation"},
    {Bq25798ChargerFlagAdcDone, "\tADC done"},
    {Bq25798ChargerFlagDpDmDone, "\tDP DM done"},
    {Bq25798ChargerFlagTsHot, "\tThermal shutdown"},
    {Bq25798ChargerFlagTsWarm, "\tThermal warm"},
    {Bq25798ChargerFlagTsCool, "\tThermal cool"},
    {Bq25798ChargerFlagTsCold, "\tThermal cold"},
    {Bq25798ChargerFlagVbatOtgLow, "\tVbat OTG low"},
};

void power_charger_interrupt(Power* power) {
    // The loop calls this because the semaphore holds a token, so taking it without waiting must
    // succeed. It is taken before the flags are read: an edge that arrives during the exchange
    // puts a new token in and brings another pass.
    velk_check(velk_semaphore_acquire(power->gpio_semaphore, 0) == VelkStatusOk);
    velk_hal_i2c_acquire(I2C);
    uint32_t flags = 0;
    bq25798_get_charger_irq_flags(I2C, &flags);
    VELK_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for(size_t i = 0; i < sizeof(power_charger_flag_texts) / sizeof(power_charger_flag_texts[0]); i++) {
        if(flags & power_charger_flag_texts[i].flag) VELK_LOG_D(TAG, "%s", power_charger_flag_texts[i].text);
    }
    Bq25798ChargerStatus status;
    memset(&status, 0, sizeof(status));
    bool read = bq25798_get_charger_status(I2C, &status);
    // A failed read must not get in here, as the zeroed status would look like an unplugged supply
    // and reset the limit.
    if(read && (flags & Bq25798ChargerFlagVbusPresent)) {
        bool vbus = status.vbus_present;
        // A supply that went away took its contract with it: the next one starts from the
        // default limit until its own contract is reported.
        if(!vbus) power->input_current_limit = POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA;
        // After a 3000 mA contract, unplugging puts the record back to 500, and 500 is what is
        // written here when the next supply appears, unless another limit was stored in between.
        if(vbus) bq25798_set_input_current_limit(I2C, power->input_current_limit);
        if(vbus != power->state.usb_connected) power_publish_event(power, PowerEventUsbConnectionStateUpdate);
        power->state.usb_connected = vbus;
    }
    bq25798_adc_enable(I2C, true);
    velk_hal_i2c_release(I2C);
}

void power_set_charger_enable(Power* power, bool enable) {
    VELK_LOG_D(TAG, "Charger enable: %s", enable ? "true" : "false");
    // Holds until the next successful snapshot, which replaces it with the chip's own answer.
    power->charger_enabled = enable;
    velk_hal_i2c_acquire(I2C);
    bq25798_charge_enable(I2C, enable);
    velk_hal_i2c_release(I2C);
}

void power_limit_battery_charge(Power* power) {
    int limit = power->settings.charge_limit;
    // A limit of 100 means none, and at 10 or less the level for switching on again would be 0 or
    // below. With a limit of 80, charging stops at 80, nothing changes from 71 to 79, and it
    // resumes at 70.
    if(limit == 100 || limit <= 10) return;
    if(power->info.charge >= limit) {
        VELK_LOG_D(TAG, "Charge limit exceeded");
        power_set_charger_enable(power, false);
    } else if(power->info.charge <= limit - 10) {
        VELK_LOG_D(TAG, "Discharge limit exceeded");
        power_set_charger_enable(power, true);
    }
}

void power_charger_set_input_current_limit(Power* power, uint32_t current_ma) {
    // Kept as well as written, because the interrupt path writes it again when a supply appears.
    power->input_current_limit = current_ma;
    velk_hal_i2c_acquire(I2C);
    bq25798_set_input_current_limit(I2C, current_ma);
    velk_hal_i2c_release(I2C);
}

void power_charger_set_charge_current_limit(Power* power, uint32_t current_ma) {
    power->charger_current_limit = current_ma;
    velk_hal_i2c_acquire(I2C);
    bq25798_set_charge_current_limit(I2C, current_ma);
    velk_hal_i2c_release(I2C);
}

// `mode` carries a Bq25798PowerSwitch value as a plain byte, so power_i.h does not need the
// charger driver's header.
void power_charger_power_switch(Power* power, uint8_t mode) {
    (void)power;
    velk_hal_i2c_acquire(I2C);
    bq25798_power_switch(I2C, (Bq25798PowerSwitch)mode);
    velk_hal_i2c_release(I2C);
}
