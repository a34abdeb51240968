// The power service on the simulated board: start-up and the record, the charger's register
// writes, the battery estimate over long runs, calibration files on the card, requests, the
// interrupt line, reboots and a charger that does not answer.
#include "tests/power/power_bat_cal_file.h"
#include "tests/power/power_sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Each test runs the power service in a simulation on its own copy of a card image. The suite
// builds one base image, SetUp copies it under the test's name, and power_sim_run boots the board
// and runs the test's lambda beside the service. SIM_CHECK works inside that run. The EXPECT and
// ASSERT lines work afterwards on what came back: the exit code, the recorded failures and the
// printed output. Anything else the outer test needs, such as events or times, therefore has to be
// printed by the body and parsed from r.output.
class PowerServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/power_service_test_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array
        // and dir_ may take its value only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string out;
        ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " create " + dir_ + "/base.img --size 320M", &out), 0)
            << out;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    void SetUp() override {
        // Naming the copy after the running test keeps the images apart, so what one run writes to
        // its card is not seen by the next.
        image_ = dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        // The base image is 320M in size; the sparse copy leaves its zero blocks unallocated,
        // which keeps a copy per test cheap.
        ASSERT_EQ(storage_test_shell("cp --sparse=always " + dir_ + "/base.img " + image_), 0);
    }
    // Removes the image alone. A calibration file left beside it by put_calibration goes with the
    // directory when the suite ends.
    void TearDown() override { std::filesystem::remove(image_); }

    // Stores bytes as the factory calibration on this test's card, by way of a host file that the
    // card tool copies in. Call it before power_sim_run, because the service looks for the file
    // while it starts.
    void put_calibration(const std::vector<uint8_t>& bytes) {
        std::string host = image_ + ".cal";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the card tool reads it.
        std::ofstream(host, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        std::string out;
        // Parents come before children, since each call makes one directory level.
        for(const char* dir : {"/bkp/recovery", "/bkp/recovery/resources", "/bkp/recovery/resources/power"})
            ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " mkdir " + image_ + " " + dir, &out), 0) << out;
        ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " put " + image_ + " " + host +
                                         " /bkp/recovery/resources/power/factory.bat_cal", &out),
                  0)
            << out;
    }

    static std::string dir_;
    std::string image_;
};

std::string PowerServiceTest::dir_;

// Counts matches by searching again one character after the last hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Builds a complete log line, colour codes and line ending included. Because the "\r\n" is part of
// the search text, a match means the whole message is equal, not just its beginning: "Battery is
// present" would not match a longer message that starts the same way.
std::string line(char level, const char* tag, const std::string& text) {
    const char* color = level == 'E' ? "31" : level == 'W' ? "33" : level == 'I' ? "32" : "0";
    return std::string("\033[0;") + color + "m[" + level + "][" + tag + "] \033[0m" + text + "\r\n";
}

// The start-up's writes: reset, the configuration sequence, then the two charge limits.
const std::vector<std::string> kStartWrites = {
    "09=40", // REG_RST
    "10=88", // WD_RST, watchdog off, VAC_OVP and VBUS_BACKUP kept (default 0x85)
    "28=FE", "29=FF", "2A=FF", "2B=FF", // only VBUS presence interrupts
    "2E=80", // ADC on
    "11=00", // no adapter handshake, no 9 V/12 V, no detection, ship FET idle
    "12=10", // PFM_FWD_DIS on the default 0x00
    "14=B4", // EN_EXTILIM off, EN_IBAT and SFET_PRESENT on, the default's EN_IINDPM and IBAT_REG kept
    "17=72", "18=34", // JEITA and thermistor settings
    "06=00", "07=32", // input current limit 500 mA
    "03=00", "04=96", // charge current limit 1500 mA
    "01=01", "02=A4", // charge voltage limit 4200 mV
};

// Gets the charge by asking the service, as a client would, whereas power_sim_record_event reads
// the field straight from the Power object at the moment of an event.
uint8_t shown_charge(Power* power) {
    PowerInfo info;
    power_get_info(power, &info);
    return info.charge;
}

} // namespace

TEST_F(PowerServiceTest, DefaultStartWritesTheConfigurationBeforeTheRecordAndFollowsTheCell) {
    PowerSimSetup setup;
    setup.battery.capacity_mah = 500;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        // The record exists only once the charger is configured.
        std::vector<std::string> at_open = power_sim_writes();
        // Compares the entire write log so far, so an added, missing or reordered register write
        // at start-up fails here and kStartWrites has to change with it.
        SIM_CHECK_EQ(at_open, kStartWrites);
        SIM_CHECK(power_is_battery_ready(power));
        velk_delay_ms(3000);
        PowerInfo info;
        power_get_info(power, &info);
        SIM_CHECK(info.is_charging && !info.is_full_charged && info.charge_enabled);
        SIM_CHECK(info.current_battery > 300 && info.current_battery < 500); // 5 V at 500 mA less the load
        SIM_CHECK(info.charge_ilim_usb == 500 && info.charge_ilim_battery == 1500 && info.charge_level_limit == 100);
        SIM_CHECK(info.voltage_usb == 5000 && info.temperature_charger == 35.0f);
        SIM_CHECK(info.charge >= 60 && info.charge <= 80);
        // The shift leaves the top three bits of the status byte: 0x60 >> 5 is 3.
        SIM_CHECK_EQ(info.debug.charger_status[1] >> 5, 3); // fast charge
        // A 9 V 3 A contract raises the input limit; the charge follows the cell.
        size_t before = g_power_sim.charger->writes().size();
        // The write count was taken just before this call, so the comparison below sees the
        // contract's own writes and none from start-up.
        power_on_usb_pd_update(power, 9000, 3000);
        velk_delay_ms(100);
        // The limit is a 16-bit value in 10 mA steps, high byte first: 0x012C is 300, or 3000 mA.
        // The start-up value 0x0032 is 50, or 500 mA.
        SIM_CHECK_EQ(power_sim_writes(before), (std::vector<std::string>{"06=01", "07=2C"}));
        uint8_t last = shown_charge(power);
        // Two minutes of virtual time in 10 s steps, so that a drop between any two samples is
        // caught as well as the total rise.
        for(int i = 0; i < 12; i++) {
            velk_delay_ms(10000);
            uint8_t now = shown_charge(power);
            SIM_CHECK_GE(now, last);
            last = now;
        }
        // info still holds the snapshot from before the contract. At 1000 mA, two minutes add
        // about 33 mAh, which is 6.7 % of the 500 mAh cell, so a rise of 5 is within reach.
        SIM_CHECK_GE(last, info.charge + 5);
        power_get_info(power, &info);
        SIM_CHECK(info.charge_ilim_usb == 3000 && info.current_battery > 1000);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    const std::string& log = r.output;
    for(const char* text : {"Configuring interrupt source", "Initializing charger", "Charger is ready",
                            "Battery is present", "Running event loop", "USB PD Mode: 9.000V 3.000A"})
        EXPECT_NE(log.find(line('I', "Power", text)), std::string::npos) << text << log;
    EXPECT_NE(log.find(line('I', "bq25798", "ret: 1 pn: 3 rev: 1")), std::string::npos) << log;
    // Both texts were found by the loop above; this adds their order, the charger being set up
    // before the event loop runs.
    EXPECT_LT(log.find("Charger is ready"), log.find("Running event loop"));
    // No factory file on this card: the built-in calibration serves.
    EXPECT_NE(log.find(line('E', "PowerSoc", "Failed to open file: /bkp/recovery/resources/power/factory.bat_cal")),
              std::string::npos);
}

TEST_F(PowerServiceTest, DrainedCellGoesLowAndCriticalAndBackWhenCharging) {
    PowerSimSetup setup;
    // 22 % of 300 mAh is 66 mAh, which the 200 mA load uses up in 19.8 minutes. Changing either
    // number moves the time of every state change below.
    setup.battery.charge_percent = 22;
    setup.battery.capacity_mah = 300;
    setup.vbus_mv = 0;
    setup.debug_log = true;
    SimRunResult r = power_sim_run(
        image_, setup,
        [](Power* power) {
            // About 20 minutes to empty at the 200 mA load, then a while at empty.
            velk_delay_ms(40 * 60 * 1000);
            SIM_CHECK_LE(shown_charge(power), 1);
            // Prints the virtual time in seconds, the same clock and unit as the recorded events,
            // so the parser can tell those before the supply from those after it.
            sim_harness_print("vbus %.3f\n", double(kern_time_ns()) / 1e9);
            g_power_sim.charger->set_vbus(5000, 3000);
            // Reaching 95 % from empty takes 285 mAh, an average of about 214 mA over these 80
            // minutes.
            velk_delay_ms(80 * 60 * 1000);
            SIM_CHECK_GE(shown_charge(power), 95);
            // The events are held in the simulation's memory and the run exits right after the
            // body returns, so they have to be printed here.
            power_sim_print_events();
        },
        300);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    double vbus_at = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str() + r.output.find("vbus "), "vbus %lf", &vbus_at), 1);
    std::vector<PowerSimEvent> events = power_sim_parse_events(r.output);
    // The battery states, each with the shown charge at its event.
    std::vector<std::pair<int, int>> states;
    int last = -1;
    for(const PowerSimEvent& e : events) {
        // The battery state events are picked out by enumerator order, up to
        // PowerEventBatteryCriticalStop. An unrelated event type placed at or below that value
        // would land in states and break the comparisons.
        if(e.type <= PowerEventBatteryCriticalStop) states.push_back({int(e.type), int(e.charge)});
        if(e.type == PowerEventChargeAmountUpdate) {
            // Never against the direction of the current: down before the supply, up after it.
            if(last >= 0 && e.t < vbus_at) {
                // Strictly less: an update that repeats the shown value fails as well as one that
                // rises.
                EXPECT_LT(e.charge, last) << e.t;
            }
            if(last >= 0 && e.t > vbus_at) {
                EXPECT_GT(e.charge, last) << e.t;
            }
            last = e.charge;
        }
    }
    // This has to be an ASSERT, because the lines below index up to states[5]. A surplus is caught
    // afterwards by the exact size check.
    ASSERT_GE(states.size(), 6u) << r.output.substr(r.output.size() - 3000);
    // A change of state shows as two events, the Stop of the old state and then the Start of the
    // new one, at the same shown charge: Normal gives way to Low at 11, and Low to Critical at 1.
    EXPECT_EQ(states[0], std::make_pair(int(PowerEventBatteryNormalStop), 11));
    EXPECT_EQ(states[1], std::make_pair(int(PowerEventBatteryLowStart), 11));
    EXPECT_EQ(states[2], std::make_pair(int(PowerEventBatteryLowStop), 1));
    EXPECT_EQ(states[3], std::make_pair(int(PowerEventBatteryCriticalStart), 1));
    // Once the supply is on, Critical is left straight for Normal, with no Low pair between. The
    // charge at that moment is not checked.
    EXPECT_EQ(states[4].first, int(PowerEventBatteryCriticalStop));
    EXPECT_EQ(states[5].first, int(PowerEventBatteryNormalStart));
    EXPECT_EQ(states.size(), 6u);
    const std::string& log = r.output;
    EXPECT_EQ(count(log, "Battery state transition: Normal -> Low"), 1u);
    EXPECT_EQ(count(log, "Battery state transition: Low -> Critical"), 1u);
    EXPECT_EQ(count(log, "Battery state transition: Critical -> Normal"), 1u);
    // The supply was seen by the interrupt line.
    EXPECT_NE(log.find("Charger Interrupt flags: 00008001"), std::string::npos) << log.substr(log.find("vbus "), 600);
    EXPECT_NE(log.find("\tVbus present"), std::string::npos);
}

// Long runs on a small cell: legs without and with a supply, each state change checked with the
// shown charge at its events. Discharging, the shown charge passes every percentage on its way
// down (so 12 and 2 are shown without a change of state); it never moves against the current.
TEST_F(PowerServiceTest, BatteryStatesOverLongRunsAtTheirThresholds) {
    // One stretch of a run with the supply either on or off, in minutes of virtual time.
    struct Leg {
        bool vbus;
        uint32_t minutes;
    };
    // A scenario: the cell's starting charge, the legs in order, and the full list of state events
    // they must produce. Missing and surplus events both fail, as the two lists are compared
    // whole.
    struct Run {
        const char* label;
        double start_percent;
        std::vector<Leg> legs;
        // State events with the shown charge at each, in order; -1: any charge.
        std::vector<std::pair<PowerEventType, int>> states;
    } runs[] = {
        {"drained, charged, drained again, charged while low",
         22,
         {{false, 40}, {true, 12}, {false, 20}, {true, 5}},
         {{PowerEventBatteryNormalStop, 11}, {PowerEventBatteryLowStart, 11}, {PowerEventBatteryLowStop, 1},
          {PowerEventBatteryCriticalStart, 1}, {PowerEventBatteryCriticalStop, -1}, {PowerEventBatteryNormalStart, -1},
          {PowerEventBatteryNormalStop, 11}, {PowerEventBatteryLowStart, 11}, {PowerEventBatteryLowStop, -1},
          {PowerEventBatteryNormalStart, -1}}},
        // The first estimate is taken unsmoothed: an empty cell is Critical at once.
        {"empty at start", 0, {{false, 2}}, {{PowerEventBatteryNormalStop, 0}, {PowerEventBatteryCriticalStart, 0}}},
    };
    for(const Run& run : runs) {
        // The body reads the current run through this static pointer. It is assigned on its own
        // line because the initialiser of a static would take effect in the first pass only.
        static const Run* s_run;
        s_run = &run;
        PowerSimSetup setup;
        setup.battery.charge_percent = run.start_percent;
        setup.battery.capacity_mah = 300;
        setup.vbus_mv = 0;
        setup.debug_log = true;
        SimRunResult r = power_sim_run(
            image_, setup,
            [](Power*) {
                for(const Leg& leg : s_run->legs) {
                    // Printed before the supply changes, so events caused by the change do not
                    // carry a time earlier than their leg's start.
                    sim_harness_print("leg %.3f %d\n", double(kern_time_ns()) / 1e9, int(leg.vbus));
                    g_power_sim.charger->set_vbus(leg.vbus ? 5000 : 0, 3000);
                    velk_delay_ms(leg.minutes * 60 * 1000);
                }
                power_sim_print_events();
            },
            300);
        ASSERT_EQ(r.exit_code, 0) << run.label << r.describe();
        EXPECT_TRUE(r.failures.empty()) << run.label << r.describe();
        // Where each leg starts, and whether it charges.
        std::vector<std::pair<double, bool>> legs;
        // Each "leg " in the output must parse as a leg line, so no other printed or logged text
        // in these runs may contain that word followed by a space.
        for(size_t at = r.output.find("leg "); at != std::string::npos; at = r.output.find("leg ", at + 1)) {
            double t;
            int vbus;
            ASSERT_EQ(std::sscanf(r.output.c_str() + at, "leg %lf %d", &t, &vbus), 2);
            legs.push_back({t, vbus != 0});
        }
        ASSERT_EQ(legs.size(), run.legs.size());
        // Gives the index of the last leg that began at or before t, or 0 for a time before the
        // first. With starts at 1, 2401 and 3121 s, an event at 2500 s belongs to leg 1.
        auto leg_at = [&](double t) {
            size_t i = 0;
            while(i + 1 < legs.size() && legs[i + 1].first <= t) i++;
            return i;
        };
        std::vector<std::pair<PowerEventType, int>> states;
        int last = -1;
        size_t last_leg = 0;
        for(const PowerSimEvent& e : power_sim_parse_events(r.output)) {
            if(e.type <= PowerEventBatteryCriticalStop) {
                // Where the expected entry holds -1, -1 is stored in place of the real charge, so
                // the comparison at the end ignores it. For an event expected as
                // {PowerEventBatteryCriticalStop, -1}, a shown charge of 4 is stored as -1 and
                // matches.
                bool exact = states.size() < run.states.size() && run.states[states.size()].second >= 0;
                states.push_back({e.type, exact ? int(e.charge) : -1});
            }
            if(e.type != PowerEventChargeAmountUpdate) continue;
            size_t leg = leg_at(e.t);
            // Two updates are compared only when they fall in the same leg. The first one after a
            // supply change just sets the new starting point.
            if(last >= 0 && leg == last_leg) {
                if(legs[leg].second) {
                    EXPECT_GT(e.charge, last) << run.label << " at " << e.t;
                } else {
                    // Down one percentage at a time: no threshold is stepped over.
                    EXPECT_EQ(e.charge, last - 1) << run.label << " at " << e.t;
                }
            }
            last = e.charge;
            last_leg = leg;
        }
        // Clamped to 0 because the sizes are unsigned: for a short output the subtraction would
        // wrap, and substr throws when the start lies past the end.
        size_t from = r.output.size() > 4000 ? r.output.size() - 4000 : 0;
        EXPECT_EQ(states, run.states) << run.label << r.output.substr(from);
    }
}

TEST_F(PowerServiceTest, SilentChargerLeavesTheServiceRunning) {
    PowerSimSetup setup;
    // Set in the configuration, so the charger already fails to acknowledge while the service
    // starts, unlike the next test, where it goes silent later.
    setup.charger.fault = ChargerFault::Nack;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        SIM_CHECK(!power_is_battery_ready(power));
        // Long enough for several of the one-second updates to fail, which gives the single log
        // line expected below its meaning.
        velk_delay_ms(5500);
        PowerInfo info;
        power_get_info(power, &info);
        SIM_CHECK(info.charge == 0 && info.voltage_battery == 0 && !info.is_charging);
        // Requests that write the charger are still answered.
        bool enable = false;
        PowerMessage m = {};
        m.type = PowerMessageTypeChargeEnable;
        m.param_bool = &enable;
        // The lock is allocated locked and the wait returns when the service releases it, then
        // frees it. Waiting also keeps enable, a local that the message points to, alive until the
        // request has been handled.
        m.lock = api_lock_alloc_locked();
        power_send_message(power, &m);
        api_lock_wait_unlock_and_free(m.lock);
        SIM_CHECK(!power_is_battery_ready(power));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    const std::string& log = r.output;
    EXPECT_NE(log.find(line('I', "bq25798", "ret: 0 pn: 0 rev: 0")), std::string::npos) << log;
    EXPECT_NE(log.find(line('E', "Power", "Charger is absent")), std::string::npos) << log;
    EXPECT_NE(log.find(line('I', "Power", "Battery is not present")), std::string::npos) << log;
    EXPECT_NE(log.find(line('I', "Power", "Running event loop")), std::string::npos) << log;
    // Logged once, not every second.
    EXPECT_EQ(count(log, "Charger read failed, keeping the last values"), 1u) << log;
}

TEST_F(PowerServiceTest, ChargerThatStopsAnsweringKeepsTheLastSnapshot) {
    PowerSimSetup setup;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        velk_delay_ms(3000);
        PowerInfo before;
        power_get_info(power, &before);
        SIM_CHECK(before.charge > 0 && before.voltage_battery > 3000);
        // Three seconds of silence cover several failed updates. The shown charge and voltage must
        // stay at the earlier values, and the battery must still count as ready.
        g_power_sim.charger->set_fault(ChargerFault::Nack);
        velk_delay_ms(3000);
        PowerInfo during;
        power_get_info(power, &during);
        SIM_CHECK(during.charge == before.charge && during.voltage_battery == before.voltage_battery);
        SIM_CHECK(power_is_battery_ready(power));
        g_power_sim.charger->set_fault(ChargerFault::None);
        // Leaves time for an update to succeed, so that the recovery message is logged before the
        // run ends.
        velk_delay_ms(2000);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(count(r.output, "Charger read failed, keeping the last values"), 1u) << r.output;
    EXPECT_EQ(count(r.output, "Charger answers again"), 1u) << r.output;
}

TEST_F(PowerServiceTest, FactoryCalibrationIsLoadedFirst) {
    // Every row reads 0 % at 3000 mV, so a cell at 3.9 V shows 100 %, where the built-in
    // calibration gives about 70 %.
    put_calibration(bat_cal_file(7, 5, 2000, 5));
    PowerSimSetup setup;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        velk_delay_ms(1500);
        // With the built-in calibration the same cell would show about 70, so 100 proves that the
        // file's curves are in use.
        SIM_CHECK_EQ(shown_charge(power), 100);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // The steps in the message fit a division by the counts: the span from -2000 to 2000 mA is
    // 4000, over 5 gives 800 mA, and 100 % over 5 gives 20 %.
    EXPECT_NE(r.output.find(line('I', "PowerSoc", "Loaded cal: -2000mA<=I<=2000mA, Istep=800mA, %step=20%, tol=+/-7%")),
              std::string::npos)
        << r.output;
}

TEST_F(PowerServiceTest, HostileCalibrationFileIsRefusedAndTheBuiltInOneServes) {
    // The header claims 65535 by 65535 values, just under 2^32 of them. The expected message
    // quotes these numbers, so the refusal comes from the header check.
    std::vector<uint8_t> hostile = bat_cal_header(10, 65535, 3000, 65535);
    put_calibration(hostile);
    PowerSimSetup setup;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        velk_delay_ms(1500);
        uint8_t charge = shown_charge(power);
        // The same range as in the default start, which shows that the built-in calibration took
        // over.
        SIM_CHECK(charge >= 60 && charge <= 80);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find(line('E', "PowerSoc",
                                 "Malformed header: /bkp/recovery/resources/power/factory.bat_cal declares 65535 "
                                 "points, 65535 currents, range 3000mA")),
              std::string::npos)
        << r.output;
}

TEST_F(PowerServiceTest, CalibrationFileClaimingMoreRowsThanItHoldsIsRefused) {
    // The file is built with two rows and its header is then changed to claim 21. The header
    // passes as plausible and the refusal comes later, when the rows run out, hence the different
    // message.
    std::vector<uint8_t> file = bat_cal_file(10, 21, 3000, 2);
    file[14] = 21; // the header claims 21 rows
    put_calibration(file);
    PowerSimSetup setup;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) { velk_delay_ms(1500); });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.output.find(line('E', "PowerSoc", "Incomplete curves: /bkp/recovery/resources/power/factory.bat_cal")),
              std::string::npos)
        << r.output;
}

TEST_F(PowerServiceTest, RequestsChargingControlAndOwnThreadUpdates) {
    PowerSimSetup setup;
    setup.debug_log = true;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        // Takes the message by value, so each call has a lock of its own and the same message can
        // be sent again after a change, as enable is. When it returns, the service has answered
        // and any result behind a pointer may be read.
        auto send = [&](PowerMessage m) {
            m.lock = api_lock_alloc_locked();
            power_send_message(power, &m);
            api_lock_wait_unlock_and_free(m.lock);
        };
        size_t from = g_power_sim.charger->writes().size();
        PowerMessage limit = {};
        limit.type = PowerMessageTypeSetChargeLimit;
        send(limit);
        // The limit request carries no param_int. It must still be answered, and without any
        // register write.
        SIM_CHECK_EQ(g_power_sim.charger->writes().size(), from);
        bool off = false;
        PowerMessage enable = {};
        enable.type = PowerMessageTypeChargeEnable;
        enable.param_bool = &off;
        send(enable);
        int32_t ma = 1000;
        PowerMessage current = {};
        current.type = PowerMessageTypeSetChargeCurrent;
        current.param_int = &ma;
        send(current);
        // The first write switches charging off. The other two are the new current in 10 mA steps:
        // 0x0064 is 100, or 1000 mA.
        SIM_CHECK_EQ(power_sim_writes(from), (std::vector<std::string>{"0F=82", "03=00", "04=64"}));
        velk_delay_ms(2000);
        PowerInfo info;
        power_get_info(power, &info);
        SIM_CHECK(!info.charge_enabled && !info.is_charging && info.charge_ilim_battery == 1000);
        bool usb = false;
        PowerMessage is_usb = {};
        is_usb.type = PowerMessageTypeIsUsbConnected;
        is_usb.param_bool = &usb;
        send(is_usb);
        SIM_CHECK(usb);
        bool on = true;
        enable.param_bool = &on;
        send(enable);
        velk_delay_ms(2000); // charging again, and the PD sink started (no cable: 5 V 500 mA)
        // PD updates posted from the power thread itself (here from a hub callback) never wait on
        // its own full queue; the newest is applied.
        velk_pubsub_subscribe(
            power_get_pubsub(power),
            [](const void* message, void* context) {
                // Reacts to the charging state event alone, which the switch-off below brings
                // about, so the burst is posted from inside the service's own publishing.
                if(((const PowerEvent*)message)->type != PowerEventChargingStateUpdate) return;
                // Posts 500, 1000 and so on up to 3000 mA, so the limit that ends up in the
                // registers tells which of the six was applied.
                for(uint32_t i = 1; i <= 6; i++) power_on_usb_pd_update((Power*)context, 5000, 500 * i);
            },
            power);
        from = g_power_sim.charger->writes().size();
        enable.param_bool = &off;
        send(enable);
        velk_delay_ms(3000);
        std::vector<std::string> w = power_sim_writes(from);
        // Exactly three writes: charging off, then one input limit of 0x012C, or 3000 mA. The five
        // earlier updates must leave no write behind, and the log checks below confirm it for 2.5
        // A.
        SIM_CHECK(w.size() == 3 && w[0] == "0F=82" && w[1] == "06=01" && w[2] == "07=2C");
        SIM_CHECK(power_is_battery_ready(power));
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("Charger enable: false"), std::string::npos);
    EXPECT_NE(r.output.find("USB PD Mode: 5.000V 3.000A"), std::string::npos);
    EXPECT_EQ(r.output.find("USB PD Mode: 5.000V 2.500A"), std::string::npos);
}

TEST_F(PowerServiceTest, SupplyRemovedAndBackStartsFromTheDefaultInputLimit) {
    PowerSimSetup setup;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        // Raises the limit to 3 A first; without this, a return to 500 mA would prove nothing.
        power_on_usb_pd_update(power, 9000, 3000);
        velk_delay_ms(500);
        size_t from = g_power_sim.charger->writes().size();
        g_power_sim.charger->set_vbus(0, 0);
        velk_delay_ms(500);
        // Starts as true, so the false seen afterwards must have been written by the service.
        bool usb = true;
        PowerMessage m = {};
        m.type = PowerMessageTypeIsUsbConnected;
        m.param_bool = &usb;
        m.lock = api_lock_alloc_locked();
        power_send_message(power, &m);
        api_lock_wait_unlock_and_free(m.lock);
        SIM_CHECK(!usb);
        g_power_sim.charger->set_vbus(5000, 3000);
        velk_delay_ms(500);
        // ADC on after each interrupt; the returning supply gets 500 mA, not the old contract's 3 A.
        SIM_CHECK_EQ(power_sim_writes(from), (std::vector<std::string>{"2E=80", "06=00", "07=32", "2E=80"}));
        power_sim_print_events();
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    int usb_events = 0;
    for(const PowerSimEvent& e : power_sim_parse_events(r.output)) usb_events += e.type == PowerEventUsbConnectionStateUpdate;
    // One event for the removal and one for the return. The contract at the start adds none.
    EXPECT_EQ(usb_events, 2);
}

TEST_F(PowerServiceTest, InterruptStormLeavesRequestsAnswered) {
    PowerSimSetup setup;
    setup.charger.fault = ChargerFault::IntStorm;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        // Twenty requests spread over two seconds, each of which has to be answered while the
        // interrupts keep coming.
        for(int i = 0; i < 20; i++) {
            SIM_CHECK(power_is_battery_ready(power));
            velk_delay_ms(100);
        }
        PowerInfo info;
        power_get_info(power, &info);
        SIM_CHECK(info.charge > 0 && info.is_charging);
        // Shows that the storm really took place; otherwise the answered requests above would say
        // nothing.
        SIM_CHECK_GE(g_power_sim.charger->interrupt_pulses(), 900);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST_F(PowerServiceTest, RebootsAndPowerOffGoThroughTheCharger) {
    // One way of rebooting or switching off and the trace it must leave. Runs end either in one of
    // the handlers installed below, in the simulation itself, or by reaching "still running".
    struct Case {
        const char* label;
        ChargerFault fault;
        uint8_t type; // PowerMessageType
        PowerRebootMode mode;
        // The power switch handler exits with 10 plus its mode, so mode 3 gives 13 and mode 2
        // gives 12; the jump handler gives 65. With -1 the exit code is not compared.
        int exit_code; // from the charger's power switch handler, or -1
        const char* expect;
        int shutdown_event; // -1: not seen (the run ends in a crash)
    } cases[] = {
        {"hardware", ChargerFault::None, PowerMessageTypeReboot, PowerRebootHardware, 13, "switch 3", 1},
        {"hardware, silent charger", ChargerFault::Nack, PowerMessageTypeReboot, PowerRebootHardware, -1,
         "Should never happen", -1},
        {"off", ChargerFault::None, PowerMessageTypeOff, PowerRebootNormal, 12, "switch 2", 1},
        {"co-processor only", ChargerFault::None, PowerMessageTypeReboot, PowerRebootNormal917, -1, "still running", 0},
        {"co-processor boot loader", ChargerFault::None, PowerMessageTypeReboot, PowerRebootDfu917, -1, "still running", 1},
        {"microcontroller", ChargerFault::None, PowerMessageTypeReboot, PowerRebootNormalU5, 64, "", -1},
        {"microcontroller boot loader", ChargerFault::None, PowerMessageTypeReboot, PowerRebootDfuU5, 65,
         "jump 0BF90000", -1},
    };
    for(const Case& c : cases) {
        static const Case* s_case;
        s_case = &c;
        PowerSimSetup setup;
        setup.charger.fault = c.fault;
        SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
            // Catches the jump to the boot loader and ends the run with a code of its own, which
            // tells it apart from the plain microcontroller reboot, expected to exit with 64.
            chip_set_jump_handler(
                [](uint32_t vector_table, void*) {
                    sim_harness_print("jump %08X\n", vector_table);
                    kern_exit(65);
                },
                nullptr);
            // The run ends inside this handler and never gets back to the body, so the events are
            // printed here or they would be lost.
            g_power_sim.charger->on_power_switch = [](int mode) {
                sim_harness_print("switch %d\n", mode);
                power_sim_print_events();
                kern_exit(10 + mode);
            };
            velk_delay_ms(1200);
            PowerMessage m = {};
            m.type = (PowerMessageType)s_case->type;
            m.reboot_mode = s_case->mode;
            m.lock = api_lock_alloc_locked();
            power_send_message(power, &m);
            api_lock_wait_unlock_and_free(m.lock);
            // Whatever ends the run acts within microseconds.
            velk_delay_ms(10);
            // Reached only when the board stays up, as in the two co-processor cases, where the
            // service must go on working afterwards.
            power_sim_print_events();
            SIM_CHECK(power_is_battery_ready(power));
            sim_harness_print("still running\n");
        });
        EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.label << r.describe();
        if(c.exit_code >= 0) {
            EXPECT_EQ(r.exit_code, c.exit_code) << c.label << r.describe();
        }
        bool shutdown = false;
        for(const PowerSimEvent& e : power_sim_parse_events(r.output)) shutdown |= e.type == PowerEventShutdown;
        // Cases marked -1 end without printing their events, so a missing shutdown event there
        // means nothing and is not judged.
        if(c.shutdown_event >= 0) {
            EXPECT_EQ(shutdown, c.shutdown_event == 1) << c.label << r.output;
        }
    }
}

TEST_F(PowerServiceTest, BatteryInsertedLaterIsReadyAndRemovedIsNotPresent) {
    PowerSimSetup setup;
    setup.battery.present = false;
    SimRunResult r = power_sim_run(image_, setup, [](Power* power) {
        // The cell is absent at start, put in after 1.5 s and taken out again, with 1.5 s after
        // each change for the service to notice.
        SIM_CHECK(!power_is_battery_ready(power));
        velk_delay_ms(1500);
        g_power_sim.charger->update();
        g_power_sim.battery->set_present(true);
        velk_delay_ms(1500);
        SIM_CHECK(power_is_battery_ready(power));
        g_power_sim.charger->update();
        g_power_sim.battery->set_present(false);
        velk_delay_ms(1500);
        SIM_CHECK(!power_is_battery_ready(power));
        power_sim_print_events();
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    const std::string& log = r.output;
    size_t absent = log.find(line('I', "Power", "Battery is not present"));
    size_t ready = log.find(line('I', "Power", "Battery is ready"));
    ASSERT_NE(absent, std::string::npos) << log;
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(absent, ready);
    // The search begins at the "ready" line, so it finds the message for the removal and not the
    // one from start-up.
    EXPECT_NE(log.find(line('I', "Power", "Battery is not present"), ready), std::string::npos);
    // A cell that arrives later is announced as "ready"; the "present" message belongs to a start
    // with the cell in place and must not appear here.
    EXPECT_EQ(log.find(line('I', "Power", "Battery is present")), std::string::npos);
    std::vector<int> presence;
    for(const PowerSimEvent& e : power_sim_parse_events(log))
        if(e.type == PowerEventBatteryPresent || e.type == PowerEventBatteryNotPresent) presence.push_back(e.type);
    // The start-up's event is published before the test subscribes.
    EXPECT_EQ(presence, (std::vector<int>{PowerEventBatteryPresent, PowerEventBatteryNotPresent}));
}
