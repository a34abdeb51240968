/*
 * Boots with empty service and hook tables and compares the whole log, then checks the version
 * record, the banner printed from it and the crash on a repeated velk_init. The expected boot
 * banner is built from version_get, so it follows the build's own values.
 */
#include "tests/core/core_test.h"

#include <core/boot.h>
#include <core/svc_startup.h>

using core_test::run;

// This image has no services and no startup hooks.
extern "C" {
// C++ has no zero-length arrays, so a null entry fills the table and the count of 0 keeps it from
// being used.
const MorvaneInternalApplication MORVANE_SERVICES[] = {{nullptr, nullptr, nullptr, 0, 0}};
const size_t MORVANE_SERVICES_COUNT = 0;
const MorvaneInternalOnStartHook MORVANE_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t MORVANE_ON_SYSTEM_START_COUNT = 0;
}

namespace {

// The leading 0 is the tick, so a line logged later does not match.
std::string info(const std::string& tag, const std::string& text) {
    return "0 \033[0;32m[I][" + tag + "] \033[0m" + text + "\r\n";
}

// Must be called before morvane_main: with empty tables, this event is what ends the run with exit
// code 0.
void end_at_one_second() {
    kern_event_schedule(1000000000ull, [](void*) { kern_exit(0); }, nullptr);
}

} // namespace

TEST(CoreBoot, EmptyTablesBootToStartupComplete) {
    auto r = sim_run([] {
        end_at_one_second();
        morvane_main();
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const Version* v = version_get();
    std::string banner = std::string("\r\n\tFirmware version:\t") + v->version + "\r\n\tBuild date:\t\t" + v->build_date +
                         "\r\n\tGit Commit:\t\t" + v->git_hash + " (0)\r\n\tGit Branch:\t\tdev";
    // Nothing before velk_hal_init reaches the output: the log handler is registered there.
    EXPECT_EQ(r.output, info("Morvane", banner) + info("Morvane", "Boot mode 0") +
                            info("SvcStartup", "Starting 0 services") + info("SvcStartup", "Running 0 startup hooks") +
                            info("Morvane", "Startup complete"));
}

TEST(CoreBoot, VersionRecord) {
    const Version* v = version_get();
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 22);
    EXPECT_FALSE(v->build_is_dirty);
    EXPECT_STREQ(v->git_branch, "dev");
    EXPECT_STREQ(v->firmware_origin, "Official");
    EXPECT_EQ(strlen(v->git_hash), 8u);
    EXPECT_EQ(std::string(v->git_hash).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(strlen(v->build_date), 10u);
    EXPECT_EQ(v->build_date[4], '-');
    // The suffix has 6 characters, so it must start 6 from the end: in "r7 (RAM)", index 2 of 8.
    EXPECT_EQ(std::string(v->version).rfind(" (RAM)"), strlen(v->version) - 6);
    EXPECT_EQ(v->version[0], 'r');
    // A null argument selects the image's own record.
    EXPECT_STREQ(version_get_githash(nullptr), v->git_hash);
    EXPECT_EQ(version_get_target(nullptr), 22);
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    EXPECT_STREQ(version_get_gitbranchnum(v), "0");
}

TEST(CoreBoot, BannerVariants) {
    auto r = run([] {
        morvane_print_version("Firmware", nullptr);
        // Fields not replaced below keep their values, hence branch dev and the (0) in the
        // expected banner.
        Version dirty = *version_get();
        dirty.build_is_dirty = true;
        dirty.version = "r7 (RAM)";
        dirty.git_hash = "0123abcd";
        dirty.build_date = "2026-11-16";
        morvane_print_version("Radio", &dirty);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, info("Morvane", "No build info for Firmware") +
                            info("Morvane", "\r\n\tRadio version:\tr7 (RAM)\r\n\tBuild date:\t\t2026-11-16\r\n\tGit Commit:"
                                            "\t\t0123abcd (0) (dirty)\r\n\tGit Branch:\t\tdev"));
}

TEST(CoreBoot, InitTwiceStopsTheSystem) {
    // Relies on core_test::run having initialised the core already, which makes this the second
    // call.
    auto r = run([] { velk_init(); });
    EXPECT_CRASH(r, "Test", "velk_check failed");
}
