// morvane-sim's progress watchdog: an update that stops making progress while timers and
// interrupts keep the kernel busy ends as a hang, with every task and what it waits on; long
// stages that show no console line but move data are not hangs.
#include <algorithm>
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

// Seconds of the updater's first attempt line.
double attempt_line_seconds(const std::string& console) {
    size_t at = console.find("Attempt 1/3 for 917 NWP update");
    if(at == std::string::npos) return -1;
    size_t start = console.rfind('\n', at);
    return std::stoul(console.substr(start == std::string::npos ? 0 : start + 1)) / 1000.0;
}

// The longest time between two log lines of the console, in seconds.
double longest_gap_seconds(const std::string& console) {
    std::istringstream lines(console);
    std::string l;
    double last = -1, gap = 0;
    while(std::getline(lines, l)) {
        if(l.empty() || !isdigit((unsigned char)l[0])) continue;
        double at = std::stoul(l) / 1000.0;
        if(last >= 0 && at - last > gap) gap = at - last;
        last = at;
    }
    return gap;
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
        // The last sign of progress is the later of the last console line (the power service
        // logs its contract after the update's dialogue began) and the one byte the updater sends
        // after resetting the co-processor into its boot loader (20 ms low, then 150 ms, after its
        // attempt line); the hang is declared exactly the watchdog's time later.
        std::string stderr_text = err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stderr_text, m,
                                      std::regex("morvane-sim: hang at ([0-9.]+) s: no progress for ([0-9.]+) s of "
                                                 "virtual time \\(last sign of progress at ([0-9.]+) s\\)\n")))
            << stderr_text;
        double at = report_number(report(), "virtual_seconds"), sign = std::stod(m[3]);
        EXPECT_NEAR(std::stod(m[1]), at, 1e-6);
        EXPECT_DOUBLE_EQ(std::stod(m[2]), c.seconds);
        EXPECT_NEAR(at - sign, c.seconds, 1e-6);
        double attempt = attempt_line_seconds(console());
        EXPECT_GE(sign, std::max(last, attempt + 0.17)) << c.option;
        EXPECT_LT(sign, std::max(last, attempt + 0.17) + 0.08) << c.option;
        EXPECT_NE(report().find("\"outcome\": \"hang\""), std::string::npos) << report();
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

// Long stages that move data are not hangs: an upload at the fallback rate after the first rate
// failed, a resource archive of one large file, a large firmware image (the last two against a
// watchdog shortened to 4 s). Each completes.
struct Silence {
    const char* name;
    std::string (*files)(const std::filesystem::path& dir); // writes the inputs, gives the build options
    const char* sim_options;
    double watchdog;
    // The console is silent for longer than the watchdog's time during the stage. Since the install
    // scene logs each percentage it shows, only the archive of one large file still is; the other
    // stages keep showing that a long stage at the default (or a shortened) watchdog completes.
    bool console_silent_longer;
};

void PrintTo(const Silence& s, std::ostream* os) { *os << s.name; }

class SimLongSilence : public Device, public ::testing::WithParamInterface<Silence> {};

TEST_P(SimLongSilence, StagesThatMoveDataAreNotHangs) {
    const Silence& c = GetParam();
    stage_package(c.files(dir));
    ASSERT_EQ(boot(std::string(c.sim_options) + " --stop-at 600 --watchdog " + std::to_string(c.watchdog)), 0)
        << err() << report();
    if(c.console_silent_longer) {
        EXPECT_GT(longest_gap_seconds(console()), c.watchdog) << console();
    }
    EXPECT_NE(report().find("\"outcome\": \"success\""), std::string::npos) << report();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SimLongSilence,
    ::testing::Values(
        Silence{"UploadAtTheFallbackRate",
                [](const std::filesystem::path& dir) {
                    sim_device::spit(dir / "radio.rps", sim_device::pattern(2560 << 10, 3));
                    return std::string("--radio radio.rps");
                },
                "--coproc fail-baud=921600", 60, false},
        Silence{"ResourceArchive",
                [](const std::filesystem::path& dir) {
                    sim_device::spit(dir / "res" / "big.bin", sim_device::pattern(24 << 20, 4));
                    return std::string("--resources res");
                },
                "", 4, true},
        Silence{"Firmware",
                [](const std::filesystem::path& dir) {
                    sim_device::spit(dir / "fw.bin", sim_device::pattern(1792 << 10, 5));
                    return std::string("--firmware fw.bin --address 0x08010000");
                },
                "", 4, false}),
    [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });
