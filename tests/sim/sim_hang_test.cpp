// morvane-sim's progress watchdog: an update that stops making progress while timers and
// interrupts keep the kernel busy ends as a hang, with every task and what it waits on.
#include <regex>
#include <sstream>
#include <vector>

#include "tests/sim/sim_device.h"

using sim_device::Device;

namespace {

double report_number(const std::string& report, const std::string& key) {
    std::smatch m;
    if(!std::regex_search(report, m, std::regex("\"" + key + "\": ([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

// Seconds of the last log line of the console ("<tick> ..." with the tick in milliseconds).
double last_line_seconds(const std::string& console) {
    std::istringstream lines(console);
    std::string l;
    double last = -1;
    while(std::getline(lines, l))
        if(!l.empty() && isdigit((unsigned char)l[0])) last = std::stoul(l) / 1000.0;
    return last;
}

class SimHang : public Device {
public:
    // A co-processor whose boot loader never shows its banner but sends a byte every second: each
    // byte restarts the updater's idle timer, so the dialogue never ends and the log stays silent.
    void SetUp() override {
        Device::SetUp();
        sim_device::spit(dir / "radio.rps", sim_device::pattern(3000, 1));
        stage_package("--radio radio.rps");
    }
};

} // namespace

TEST_F(SimHang, NoProgressForTheWatchdogsTimeIsAHangWithEveryTask) {
    struct Case {
        const char* option;
        double seconds;
    } cases[] = {{"", 60}, {"--watchdog 7.5", 7.5}};
    for(const Case& c : cases) {
        ASSERT_EQ(boot(std::string("--coproc chatter=1 --stop-at 600 ") + c.option), 5) << c.option << "\n" << err();
        double last = last_line_seconds(console());
        ASSERT_GT(last, 0) << console();
        EXPECT_NE(console().find("Attempt 1/3 for 917 NWP update"), std::string::npos) << console();
        // The hang is declared once the watchdog's time has passed since the last line went out
        // (its bytes leave the port a few milliseconds after its tick).
        double at = report_number(report(), "virtual_seconds");
        EXPECT_GE(at, last + c.seconds) << c.option << "\n" << report();
        EXPECT_LT(at, last + c.seconds + 0.02) << c.option << "\n" << report();
        EXPECT_NE(report().find("\"outcome\": \"hang\""), std::string::npos) << report();
        std::string stderr_text = err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stderr_text, m,
                                      std::regex("morvane-sim: hang at ([0-9.]+) s: no progress for ([0-9.]+) s of "
                                                 "virtual time \\(last console line at ([0-9.]+) s\\)\n")))
            << stderr_text;
        EXPECT_NEAR(std::stod(m[1]), at, 1e-6);
        EXPECT_DOUBLE_EQ(std::stod(m[2]), c.seconds);
        EXPECT_NEAR(std::stod(m[1]) - std::stod(m[3]), c.seconds, 1e-6);
        // Every task, with its state and what it waits on, on stderr and in the report.
        std::string state = " +prio +[0-9]+ +(blocked +waits on [a-z]+|ready|running)";
        for(const char* task : {"Init", "TimersSrv", "StorageSrv", "UpdateExecutorSvc", "UpdateWorker"}) {
            EXPECT_TRUE(std::regex_search(stderr_text, std::regex(std::string("\n  ") + task + state)))
                << task << "\n" << stderr_text;
            EXPECT_TRUE(std::regex_search(report(), std::regex(std::string("\n    \"") + task + state)))
                << task << "\n" << report();
        }
    }
}

TEST_F(SimHang, AWatchdogOfZeroIsOff) {
    EXPECT_EQ(boot("--coproc chatter=1 --stop-at 100 --watchdog 0"), 124) << err();
    EXPECT_NE(report().find("\"outcome\": \"stopped\""), std::string::npos) << report();
}

// The longest silence the update allows passes: a co-processor that never answers fails all three
// attempts on the updater's own time-outs, and a slow install runs into the install time-out.
TEST_F(SimHang, TheUpdatesOwnTimeOutsComeFirst) {
    EXPECT_EQ(boot("--coproc silent --stop-at 600"), 1) << err();
    EXPECT_NE(report().find("\"outcome\": \"failure\""), std::string::npos) << report();
    EXPECT_EQ(boot("--coproc install-time=1000 --stop-at 600"), 1) << err();
    EXPECT_NE(console().find("Setting install timeout to 30 seconds"), std::string::npos) << console();
}
