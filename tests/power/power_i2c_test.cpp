// The I2C bus on the I2C1 stand-in, and the charger driver against a plain register file and
// against the charger model.
#include <board/charger_model.h>
#include <chip/chip_i2c_sim.h>
#include <hal/velk_hal_i2c.h>
#include <lib/drivers/bq25798/bq25798.h>
#include <tests/hal/hal_sim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A target that records what reaches it: "S" / "Sr" starts (write / read), "wXX" bytes, "P" stops.
// Reads give `base + n` for the n-th byte read. NACKs can be asked for per event.
struct TraceTarget {
    std::string trace;
    bool nack_address = false;
    int nack_byte = -1; // index of the written byte that is not acknowledged
    bool nack_read = false;
    int written = 0;
    uint8_t next = 0;
    std::vector<uint8_t> regs = std::vector<uint8_t>(256);
    uint8_t pointer = 0;
    bool first = false;

    static TraceTarget& of(void* c) { return *static_cast<TraceTarget*>(c); }
    void attach(uint8_t address) {
        ChipI2cTarget t;
        t.start = [](void* c, bool read) {
            TraceTarget& s = of(c);
            s.trace += read ? "Sr " : "S ";
            s.first = !read;
            return !s.nack_address && !(read && s.nack_read);
        };
        t.write = [](void* c, uint8_t b) {
            TraceTarget& s = of(c);
            char buf[8];
            std::snprintf(buf, sizeof(buf), "w%02X ", b);
            s.trace += buf;
            if(s.first) s.pointer = b;
            else s.regs[s.pointer++] = b;
            s.first = false;
            return s.written++ != s.nack_byte;
        };
        t.read = [](void* c) {
            TraceTarget& s = of(c);
            return s.regs[s.pointer++];
        };
        t.stop = [](void* c) { of(c).trace += "P "; };
        t.holds_bus = nullptr;
        t.context = this;
        chip_i2c1_attach(address, &t);
    }
};

TraceTarget* g_target;

void with_bus(std::function<void()> body) {
    static std::function<void()> s_body;
    s_body = std::move(body);
    hal_sim_boot([] {
        velk_hal_i2c_acquire(&velk_hal_i2c_handle_1);
        s_body();
        velk_hal_i2c_release(&velk_hal_i2c_handle_1);
    });
}

} // namespace

TEST(HalI2c, LongWriteRunsInReloadChunksWithinOneDeadline) {
    SimRunResult r = sim_run([] {
        g_target = new TraceTarget;
        g_target->attach(0x50);
        with_bus([] {
            std::vector<uint8_t> data(300);
            for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
            uint64_t t0 = kern_time_ns();
            SIM_CHECK(velk_hal_i2c_tx(&velk_hal_i2c_handle_1, 0xA0, data.data(), data.size(), 50));
            uint64_t took = kern_time_ns() - t0;
            // 10 periods for start and address, 9 per byte, 1 for the stop; SCL period 2262 ns at
            // 160 MHz with the bus's timing word (about 442 kHz).
            uint64_t period = chip_i2c1_scl_period_ns();
            SIM_CHECK_EQ(period, 2262);
            SIM_CHECK(took >= period * (10 + 300 * 9 + 1) && took < period * (10 + 300 * 9 + 1) + 50000);
            std::string expect = "S ";
            for(int i = 0; i < 300; i++) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "w%02X ", i & 0xFF);
                expect += buf;
            }
            SIM_CHECK_EQ(g_target->trace, expect + "P ");
            ChipI2cCounters c = chip_i2c1_counters();
            SIM_CHECK(c.transactions == 1 && c.bytes == 300 && c.nacks == 0);
            // A 600-byte read comes back whole through chunks of 255, 255 and 90.
            for(int i = 0; i < 600 && i < 256; i++) g_target->regs[i] = uint8_t(255 - i);
            std::vector<uint8_t> in(600);
            g_target->pointer = 0;
            g_target->trace.clear();
            SIM_CHECK(velk_hal_i2c_rx_ext(&velk_hal_i2c_handle_1, 0xA0, false, in.data(), in.size(),
                                          VelkHalI2cBeginStart, VelkHalI2cEndStop, 50));
            bool same = true;
            for(int i = 0; i < 600; i++) same = same && in[i] == uint8_t(255 - (i & 0xFF));
            SIM_CHECK(same);
            SIM_CHECK_EQ(g_target->trace, "Sr P ");
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(HalI2c, NotAcknowledgedTransfersFail) {
    SimRunResult r = sim_run([] {
        g_target = new TraceTarget;
        g_target->attach(0x6B);
        with_bus([] {
            VelkHalI2cBusHandle* h = &velk_hal_i2c_handle_1;
            uint8_t reg = 0x48, byte = 0;
            // The register byte's write is refused: no read follows.
            g_target->nack_address = true;
            SIM_CHECK(!velk_hal_i2c_trx(h, 0xD6, &reg, 1, &byte, 1, 50));
            SIM_CHECK_EQ(g_target->trace, "S ");
            // Nobody at the address, also for a zero-length probe.
            SIM_CHECK(!velk_hal_i2c_tx(h, 0xA2, &reg, 1, 50));
            SIM_CHECK(!velk_hal_i2c_tx(h, 0xA2, &reg, 0, 50));
            // A zero-length probe of a target that answers: the address alone, then the stop.
            g_target->nack_address = false;
            g_target->trace.clear();
            SIM_CHECK(velk_hal_i2c_tx(h, 0xD6, &reg, 0, 50));
            SIM_CHECK_EQ(g_target->trace, "S P ");
            // A data byte refused in the middle, and the last one refused.
            g_target->trace.clear();
            g_target->written = 0;
            g_target->nack_byte = 1;
            uint8_t three[3] = {1, 2, 3};
            SIM_CHECK(!velk_hal_i2c_tx(h, 0xD6, three, 3, 50));
            SIM_CHECK_EQ(g_target->trace, "S w01 w02 P ");
            g_target->written = 0;
            g_target->nack_byte = 2;
            SIM_CHECK(!velk_hal_i2c_tx(h, 0xD6, three, 3, 50));
            // Register, high byte, low byte.
            g_target->written = 0;
            g_target->nack_byte = -1;
            g_target->trace.clear();
            SIM_CHECK(velk_hal_i2c_write_reg_16(h, 0xD6, 0x06, 0x1234, 50));
            SIM_CHECK_EQ(g_target->trace, "S w06 w12 w34 P ");
            SIM_CHECK_EQ(chip_i2c1_counters().nacks, 5);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(HalI2c, RepeatedStartAndResumedTransfers) {
    SimRunResult r = sim_run([] {
        g_target = new TraceTarget;
        g_target->attach(0x6B);
        with_bus([] {
            VelkHalI2cBusHandle* h = &velk_hal_i2c_handle_1;
            TraceTarget& t = *g_target;
            t.regs[0x20] = 0x5A;
            // Register pointer, bus held, then a read after a repeated start.
            uint8_t reg = 0x20, byte = 0;
            SIM_CHECK(velk_hal_i2c_tx_ext(h, 0xD6, false, &reg, 1, VelkHalI2cBeginStart, VelkHalI2cEndAwaitRestart, 50));
            SIM_CHECK(velk_hal_i2c_rx_ext(h, 0xD6, false, &byte, 1, VelkHalI2cBeginRestart, VelkHalI2cEndStop, 50));
            SIM_CHECK_EQ(byte, 0x5A);
            SIM_CHECK_EQ(t.trace, "S w20 Sr P ");
            // A write paused after two bytes and resumed with a third, without a new start.
            t.trace.clear();
            const uint8_t first[2] = {0x30, 0x01}, second[1] = {0x02};
            SIM_CHECK(velk_hal_i2c_tx_ext(h, 0xD6, false, first, 2, VelkHalI2cBeginStart, VelkHalI2cEndPause, 50));
            SIM_CHECK(velk_hal_i2c_tx_ext(h, 0xD6, false, second, 1, VelkHalI2cBeginResume, VelkHalI2cEndStop, 50));
            SIM_CHECK_EQ(t.trace, "S w30 w01 w02 P ");
            SIM_CHECK(t.regs[0x30] == 0x01 && t.regs[0x31] == 0x02);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(HalI2c, HeldBusTimesOut) {
    SimRunResult r = sim_run([] {
        static ChargerModelConfig config;
        config.fault = ChargerFault::Stuck;
        static BatteryModel battery({});
        static ChargerModel charger(config, &battery);
        charger.attach();
        with_bus([] {
            uint8_t byte;
            uint64_t t0 = kern_time_ns();
            SIM_CHECK(!velk_hal_i2c_read_reg_8(&velk_hal_i2c_handle_1, 0xD6, 0x48, &byte, 50));
            uint64_t took = kern_time_ns() - t0;
            SIM_CHECK(took >= 50000000 && took < 51000000);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(HalI2c, ReleasingABusNotHeldIsFatal) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] { velk_hal_i2c_release(&velk_hal_i2c_handle_1); });
    });
    EXPECT_NE(r.output.find("velk_check failed"), std::string::npos) << r.describe();
}

// ---- The charger driver on a register file -----------------------------------------------------

TEST(Bq25798Driver, ConversionsLimitsAndReadModifyWrite) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        g_target = new TraceTarget;
        g_target->attach(0x6B);
        with_bus([] {
            VelkHalI2cBusHandle* h = &velk_hal_i2c_handle_1;
            TraceTarget& t = *g_target;
            // Another chip of the family: the read works, the part number does not.
            t.regs[0x48] = 0x11; // PN 2, rev 1
            SIM_CHECK(!bq25798_init(h));
            t.regs[0x48] = 0x19;
            SIM_CHECK(bq25798_init(h));
            // Limits.
            SIM_CHECK(bq25798_set_input_current_limit(h, 3300));
            SIM_CHECK(t.regs[0x06] == 0x01 && t.regs[0x07] == 0x4A); // 330
            bq25798_set_input_current_limit(h, 1234);
            SIM_CHECK(t.regs[0x06] == 0x00 && t.regs[0x07] == 123);
            SIM_CHECK(bq25798_set_charge_voltage_limit(h, 4200));
            SIM_CHECK(t.regs[0x01] == 0x01 && t.regs[0x02] == 0xA4); // 420
            SIM_CHECK(bq25798_set_charge_current_limit(h, 1500));
            SIM_CHECK(t.regs[0x03] == 0x00 && t.regs[0x04] == 150);
            // ADC: die temperature 0xFFEC is -10 C, 0x0032 25 C; TS 512 about 50 %.
            const uint8_t adc1[6] = {0x01, 0x2C, 0xFE, 0x0C, 0x13, 0x88}; // 300 mA, -500 mA, 5000 mV
            const uint8_t adc2[8] = {0x0E, 0xD8, 0x0E, 0x10, 0x02, 0x00, 0xFF, 0xEC};
            std::memcpy(&t.regs[0x31], adc1, 6);
            std::memcpy(&t.regs[0x3B], adc2, 8);
            Bq25798AdcValues v;
            SIM_CHECK(bq25798_get_adc_values(h, &v));
            SIM_CHECK(v.usb_i == 300 && v.bat_i == -500 && v.usb_v == 5000 && v.bat_v == 3800 && v.sys_v == 3600);
            SIM_CHECK_EQ(v.temp_charger, -10.0f);
            SIM_CHECK(v.temp_bat_pct > 49.99f && v.temp_bat_pct < 50.01f);
            t.regs[0x41] = 0x00;
            t.regs[0x42] = 0x32;
            SIM_CHECK(bq25798_get_adc_values(h, &v) && v.temp_charger == 25.0f);
            // Flags: register 22 in the low byte.
            t.regs[0x22] = 0x01;
            t.regs[0x23] = 0x80;
            t.regs[0x24] = 0x00;
            t.regs[0x25] = 0x10;
            uint32_t flags = 0;
            SIM_CHECK(bq25798_get_charger_irq_flags(h, &flags) && flags == 0x10008001u);
            // The power switch keeps bits 3-7 and writes 0b101 into bits 0-2.
            t.regs[0x11] = 0xF8;
            bq25798_power_switch(h, Bq25798PowerOff);
            SIM_CHECK_EQ(t.regs[0x11], 0xFD);
            // Charge enable keeps the other bits; a failed read writes nothing.
            t.regs[0x0F] = 0x82;
            SIM_CHECK(bq25798_charge_enable(h, true) && t.regs[0x0F] == 0xA2);
            SIM_CHECK(bq25798_is_charge_enabled(h));
            t.nack_read = true;
            t.trace.clear();
            SIM_CHECK(!bq25798_charge_enable(h, false));
            bq25798_power_switch(h, Bq25798PowerReset);
            SIM_CHECK(t.regs[0x0F] == 0xA2 && t.regs[0x11] == 0xFD);
            // Each register pointer write is followed by a refused read, and nothing else.
            SIM_CHECK_EQ(t.trace, "S w0F P Sr S w11 P Sr ");
            SIM_CHECK(!bq25798_get_adc_values(h, &v));
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("[I][bq25798] \033[0mret: 1 pn: 2 rev: 1\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[I][bq25798] \033[0mret: 1 pn: 3 rev: 1\r\n"), std::string::npos) << r.output;
}

TEST(Bq25798Driver, LimitsAboveTheChipsRangeAreFatal) {
    struct Case {
        const char* label;
        void (*call)();
    } cases[] = {
        {"input 3301", [] { bq25798_set_input_current_limit(&velk_hal_i2c_handle_1, 3301); }},
        {"charge 5001", [] { bq25798_set_charge_current_limit(&velk_hal_i2c_handle_1, 5001); }},
        {"voltage 4201", [] { bq25798_set_charge_voltage_limit(&velk_hal_i2c_handle_1, 4201); }},
        {"switch 4", [] { bq25798_power_switch(&velk_hal_i2c_handle_1, (Bq25798PowerSwitch)4); }},
        {"null status", [] { bq25798_get_charger_status(&velk_hal_i2c_handle_1, nullptr); }},
    };
    for(const Case& c : cases) {
        static void (*s_call)();
        s_call = c.call;
        SimRunResult r = sim_run([] {
            hal_sim_capture_console();
            with_bus([] {
                s_call();
                sim_harness_print("returned\n");
            });
        });
        EXPECT_NE(r.output.find("velk_check failed"), std::string::npos) << c.label << r.describe();
        EXPECT_EQ(r.output.find("returned"), std::string::npos) << c.label;
    }
}
