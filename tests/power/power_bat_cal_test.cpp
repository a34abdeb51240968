// Battery charge estimation and the calibration file parser, on the host core stand-in.
#include <applications/services/power/power_service/power_bat_cal.h>

#include "tests/power/power_bat_cal_file.h"
#include "tools/host_core/host_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads row `b` point by point through `power_bat_cal_point`, so tests compare absolute millivolts
// even where a file stores a point as a difference from the one before. The length comes from
// `percent_points`, so a wrong point count fails the vector comparison too.
std::vector<int32_t> row(const PowerBatCalibration* cal, uint16_t b) {
    std::vector<int32_t> v;
    for(uint16_t i = 0; i < cal->percent_points; i++) v.push_back(power_bat_cal_point(cal, b, i));
    return v;
}

// The trace line of the last estimate.
std::string last_trace() {
    // Taking the log also empties it, so this can be called only once per estimate.
    std::string log = host_core_log_take();
    size_t at = log.rfind("[T][PowerSoc] ");
    // With no trace line the result is empty, so the caller's comparison fails with a readable
    // message. If the newline is missing, `substr` clamps the huge count and returns the rest of
    // the log.
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

} // namespace

// With 21 points a level is 5 % wide, and with 21 rows over -3000..3000 mA a row is 300 mA wide.
// Rows 0, 10 and 20 checked below therefore belong to -3000, 0 and +3000 mA.
TEST(PowerBatCal, BuiltInRowsAndShape) {
    const PowerBatCalibration* cal = power_get_crude_calibration();
    EXPECT_EQ(cal->percent_points, 21);
    EXPECT_EQ(cal->current_points, 21);
    EXPECT_EQ(cal->current_range, 3000);
    EXPECT_EQ(cal->tolerance, 10);
    EXPECT_TRUE(cal->is_in_flash);
    EXPECT_EQ(row(cal, 0), (std::vector<int32_t>{2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
                                                  3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893}));
    EXPECT_EQ(row(cal, 10), (std::vector<int32_t>{3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
                                                   3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173}));
    EXPECT_EQ(row(cal, 20), (std::vector<int32_t>{3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
                                                   4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213}));
    // Every row rises with the charge, and the rows rise with the current.
    for(uint16_t b = 0; b < 21; b++) {
        for(uint16_t i = 0; i < 21; i++) {
            // The first point has no lower neighbour; `i - 1` would turn into index 65535 in the
            // `uint16_t` parameter. The check on `b` below is there for the same reason.
            if(i) {
                EXPECT_GT(power_bat_cal_point(cal, b, i), power_bat_cal_point(cal, b, i - 1)) << b << " " << i;
            }
            if(b) {
                EXPECT_GT(power_bat_cal_point(cal, b, i), power_bat_cal_point(cal, b - 1, i)) << b << " " << i;
            }
        }
    }
}

// The row is (mA + 3000) / 300, rounded and then held to 0..20: 3150 mA gives 20.5, rounds to 21
// and ends at 20. The level is the point of that row nearest to the voltage.
TEST(PowerBatCal, EstimatesBucketsAndTraceLine) {
    const PowerBatCalibration* cal = power_get_crude_calibration();
    struct Case {
        int32_t mv, ma;
        uint8_t percent;
        // The first voltage is the one after the correction for positive current. The bracket is
        // the percent less and plus a tenth of itself, cut to whole numbers and not limited to
        // 100: 45 gives 40.5 and 49.5, shown as 40..49, and 100 gives 90..110.
        const char* trace;
    } cases[] = {
        // 3709 mV at 45 % is 9 mV away, 3663 mV at 40 % 37 mV.
        {3700, 0, 45, "3700mV, 0mA => 45% (40%..49%), Ibkt=10, \xCE\x94mV=9"},
        {3700, -3000, 95, "3700mV, -3000mA => 95% (85%..104%), Ibkt=0, \xCE\x94mV=5"},
        {2600, 0, 0, "2600mV, 0mA => 0% (0%..0%), Ibkt=10, \xCE\x94mV=426"},
        {4300, 0, 100, "4300mV, 0mA => 100% (90%..110%), Ibkt=10, \xCE\x94mV=127"},
        // Halves away from zero: +150 mA is 10.5 -> 11, -150 mA is 9.5 -> 10.
        {3800, 150, 50, "3790mV, 150mA => 50% (45%..55%), Ibkt=11, \xCE\x94mV=12"},
        {3800, -150, 55, "3800mV, -150mA => 55% (49%..60%), Ibkt=10, \xCE\x94mV=1"},
        // Beyond the range: the outermost rows, marked.
        {4000, 3150, 50, "3990mV, 3150mA => 50% (45%..55%), Ibkt=20 (out of range), \xCE\x94mV=10"},
        {3000, -3150, 20, "3000mV, -3150mA => 20% (18%..22%), Ibkt=0 (out of range), \xCE\x94mV=34"},
        // 1 mA leaves the voltage alone, 2 mA takes 10 mV off: 3783 mV is nearer 3801 (55 %),
        // 3773 mV nearer 3755 (50 %).
        {3783, 1, 55, "3783mV, 1mA => 55% (49%..60%), Ibkt=10, \xCE\x94mV=18"},
        {3783, 2, 50, "3773mV, 2mA => 50% (45%..55%), Ibkt=10, \xCE\x94mV=18"},
        // Midway between 3663 (40 %) and 3709 (45 %): the lower level wins.
        {3686, 0, 40, "3686mV, 0mA => 40% (36%..44%), Ibkt=10, \xCE\x94mV=23"},
    };
    // Drops whatever was logged earlier, so an old trace can't pass for the first case's own.
    host_core_log_take();
    for(const Case& c : cases) {
        EXPECT_EQ(power_get_battery_charge(cal, c.mv, c.ma), c.percent) << c.mv << " " << c.ma;
        EXPECT_EQ(last_trace(), std::string("[T][PowerSoc] ") + c.trace) << c.mv << " " << c.ma;
    }
}

TEST(PowerBatCal, FilesLoadedOrRefusedWithTheirLogLine) {
    // The header takes 16 bytes and each row of 4 points takes 8 (two 16-bit values at each end,
    // no difference bytes), so this file is exactly 40 bytes long. The cuts below are measured
    // against that.
    std::vector<uint8_t> good = bat_cal_file(5, 4, 1000, 3);
    std::vector<uint8_t> longer = good;
    longer.insert(longer.end(), {1, 2, 3});
    std::vector<uint8_t> short_by_one(good.begin(), good.end() - 1);
    std::vector<uint8_t> version1 = good;
    // Byte 7, right after the seven signature letters, is reported as the version, so changing it
    // must give a different error from a changed letter.
    version1[7] = 1;
    std::vector<uint8_t> bad_signature = good;
    bad_signature[0] = 'Q';
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        bool loads;
        std::string log;
    } cases[] = {
        {"exact", good, true, "[I][PowerSoc] Loaded cal: -1000mA<=I<=1000mA, Istep=666mA, %step=25%, tol=+/-5%\n"},
        {"longer", longer, true, "[I][PowerSoc] Loaded cal: -1000mA<=I<=1000mA, Istep=666mA, %step=25%, tol=+/-5%\n"},
        {"short", short_by_one, false, "[E][PowerSoc] Incomplete curves: f\n"},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 16), false,
         "[E][PowerSoc] Incomplete curves: f\n"},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 15), false,
         "[E][PowerSoc] Incomplete header: f\n"},
        {"empty", {}, false, "[E][PowerSoc] Incomplete header: f\n"},
        {"version 1", version1, false, "[E][PowerSoc] Unsupported version: f declares 1, we only support 0\n"},
        {"signature", bad_signature, false, "[E][PowerSoc] Signature mismatch: f\n"},
        {"no currents", bat_cal_file(5, 4, 1000, 0), false,
         "[E][PowerSoc] Malformed header: f declares 4 points, 0 currents, range 1000mA\n"},
        {"no range", bat_cal_file(5, 4, 0, 3), false,
         "[E][PowerSoc] Malformed header: f declares 4 points, 3 currents, range 0mA\n"},
        {"3 points", bat_cal_file(5, 3, 1000, 3), false,
         "[E][PowerSoc] Malformed header: f declares 3 points, 3 currents, range 1000mA\n"},
        // Counts whose product would be gigabytes (and overflow 32 bits on the device).
        {"huge counts", bat_cal_header(5, 65535, 1000, 65535), false,
         "[E][PowerSoc] Malformed header: f declares 65535 points, 65535 currents, range 1000mA\n"},
        {"more rows than the file", bat_cal_header(5, 21, 3000, 21), false, "[E][PowerSoc] Incomplete curves: f\n"},
    };
    host_core_log_take();
    for(const Case& c : cases) {
        // For the empty case `data()` may be null with size 0, so the size has to be checked
        // before a byte is read. The name "f" is what the log lines quote.
        PowerBatCalibration* cal = power_bat_cal_from_bytes("f", c.bytes.data(), c.bytes.size());
        EXPECT_EQ(cal != nullptr, c.loads) << c.label;
        // The whole log is compared, so an extra line fails as well; taking it leaves the next
        // case an empty log.
        EXPECT_EQ(host_core_log_take(), c.log) << c.label;
        if(cal) {
            EXPECT_FALSE(cal->is_in_flash);
            power_bat_cal_free(cal);
        }
    }
}

TEST(PowerBatCal, LoadedFileDecidesTheEstimate) {
    // P = 5: levels 0, 25, 50, 75, 100; C = 3: rows for -1000, 0 and +1000 mA.
    std::vector<uint8_t> bytes = bat_cal_file(5, 5, 1000, 3);
    // Five points is the smallest count that has a difference byte: the third point, 3200 in row
    // 0, is stored as +100 from 3100.
    PowerBatCalibration* cal = power_bat_cal_from_bytes("f", bytes.data(), bytes.size());
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(row(cal, 0), (std::vector<int32_t>{3000, 3100, 3200, 3300, 3900}));
    EXPECT_EQ(row(cal, 1), (std::vector<int32_t>{3100, 3200, 3300, 3400, 4000}));
    // This and the next estimate show that the current picks the row: 3300 mV is 50 % in the 0 mA
    // row but would be 75 % in the -1000 mA row, where 3200 mV is 50 %.
    EXPECT_EQ(power_get_battery_charge(cal, 3300, 0), 50);
    EXPECT_EQ(power_get_battery_charge(cal, 3200, -1000), 50);
    // The last step is 600 mV wide: 3650 is 250 above 3400 and 350 below 4000, so the 75 % level
    // is nearer.
    EXPECT_EQ(power_get_battery_charge(cal, 3650, 0), 75);
    EXPECT_EQ(power_get_battery_charge(cal, 4100, 400), 100);
    power_bat_cal_free(cal);
    // The built-in calibration is never freed.
    power_bat_cal_free(power_get_crude_calibration());
    // Reads the built-in table again after the call above, which must leave it usable.
    EXPECT_EQ(power_get_crude_calibration()->percent_points, 21);
}

TEST(PowerBatCalDeath, NullCalibrationIsFatal) {
    // `EXPECT_DEATH` runs the call in a child process and matches its error output, so the abort
    // doesn't end the test program.
    EXPECT_DEATH(power_get_battery_charge(nullptr, 3700, 0), "velk_check failed");
}
