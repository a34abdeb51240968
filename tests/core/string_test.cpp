#include <gtest/gtest.h>
#include <core/core.h>
#include "tests/support/sim_harness.h"
TEST(CoreString, Smoke) {
    auto r = sim_run([] {
        VelkString* s = velk_string_alloc_set_str("abc");
        SIM_CHECK(velk_string_size(s) == 3);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}
