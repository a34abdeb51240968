// The harness's own promise: whatever a child records as failed fails the calling test, with the
// check and its values in the message.
#include "tests/support/sim_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Runs small lambdas through sim_run and checks which failures reach the calling test. The failing
// cases wrap the call in EXPECT_NONFATAL_FAILURE, which accepts exactly one nonfatal failure whose
// message contains the given text, so they pin both the count and the wording. The passing case
// reads the exit code and the failure list from the returned SimRunResult instead. One case swaps
// in a fake reporter, because it expects three failures from a single child.
enum class Colour : uint8_t { Red = 1, Green = 2 };

} // namespace

TEST(SimHarness, FailedChecksFailTheTestWithTheirValues) {
    EXPECT_NONFATAL_FAILURE(sim_run([] { SIM_CHECK(1 + 1 == 3); }), "SIM_CHECK(1 + 1 == 3) failed");
    EXPECT_NONFATAL_FAILURE(sim_run([] { SIM_CHECK(false, "case %d", 7); }), "SIM_CHECK(false) failed: case 7");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        uint32_t ticks = 12;
        SIM_CHECK_EQ(ticks, 10);
    }), "SIM_CHECK_EQ(ticks, 10) failed: ticks is 12 (0xc)");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        int32_t status = -3;
        // The cast wraps -3 to 4294967296 - 3 = 4294967293, and the message must show that value,
        // not the signed one.
        SIM_CHECK_EQ(uint32_t(status), 0, "put %s", "full");
    }), "uint32_t(status) is 4294967293 (0xfffffffd); put full");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        const char* name = "Test";
        SIM_CHECK_STREQ(name, "Tset");
    }), "SIM_CHECK_STREQ(name, \"Tset\") failed: name is \"Test\"");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        Colour c = Colour::Green;
        SIM_CHECK_EQ(c, Colour::Red);
    }), "c is 2, Colour::Red is 1");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        size_t n = 4;
        SIM_CHECK_LT(n, 4);
    }), "SIM_CHECK_LT(n, 4) failed: n is 4");
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        std::string s = "a\nb";
        // The newline has to come out as the four characters \x0a, which keeps the message on one
        // line.
        SIM_CHECK_EQ(s, std::string("ab"));
    }), "s is \"a\\x0ab\"");
}

TEST(SimHarness, PassingChecksReportNothing) {
    SimRunResult r = sim_run([] {
        uint32_t u = 4294967293u;
        SIM_CHECK_EQ(u, uint32_t(-3));
        SIM_CHECK_NE(-1, 4294967295u); // by value, not by conversion
        // Converted to unsigned, -1 would be 4294967295 and the check would fail.
        SIM_CHECK_LT(-1, 0u);
        SIM_CHECK_GE(size_t(3), 3);
        SIM_CHECK_STREQ("abc", "abc");
        const char* null_text = nullptr;
        SIM_CHECK_STREQ(null_text, nullptr);
        void (*fn)() = std::abort;
        SIM_CHECK_EQ(fn, &std::abort);
        SIM_CHECK(u != 0, "never shown");
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.failures.empty());
}

TEST(SimHarness, EveryFailureOfAChildIsReportedAtItsLine) {
    ::testing::TestPartResultArray results;
    int line = 0;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // Has to stay directly above the sim_run line, with the whole lambda on that one line, or
        // the line numbers compared below no longer match.
        line = __LINE__ + 1;
        sim_run([] { for(int i = 0; i < 3; i++) SIM_CHECK(i < 0, "round %d", i); });
    }
    // The fake reporter went out of scope above, so these assertions report to the real test
    // again.
    ASSERT_EQ(results.size(), 3);
    for(int i = 0; i < 3; i++) {
        EXPECT_EQ(results.GetTestPartResult(i).line_number(), line);
        EXPECT_NE(std::string(results.GetTestPartResult(i).message()).find("round " + std::to_string(i)),
                  std::string::npos);
    }
}

TEST(SimHarness, AssertionsInsideTheChildReachTheParent) {
    EXPECT_NONFATAL_FAILURE(sim_run([] { EXPECT_EQ(2 + 2, 5) << "arithmetic"; }), "arithmetic");
}

TEST(SimHarness, AChildKilledAtTheWallLimitFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(sim_run([] {
        // pause() returns once a signal handler has run, so the loop keeps the child alive until
        // the 0.2 limit.
        for(;;) pause();
    }, 0.2), "still running after");
}

TEST(SimHarness, ChecksOutsideAChildFailAtOnce) {
    EXPECT_NONFATAL_FAILURE(SIM_CHECK_EQ(1, 2), "SIM_CHECK_EQ(1, 2) failed");
}
