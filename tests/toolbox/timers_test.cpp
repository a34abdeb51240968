// Precise timers over a fake cycle counter.
#include <lib/toolbox/timers.h>

#include <core/hooks.h>

#include <gtest/gtest.h>

namespace {
uint32_t fake_cycles = 0;
uint32_t fake_step = 0; // added on every read, like a spinning core
} // namespace

// The chip's cycle counter, as the timers read it.
extern "C" uint32_t chip_dwt_get_cycle_count(void) {
    uint32_t now = fake_cycles;
    fake_cycles += fake_step;
    return now;
}

uint32_t fake_cycles_per_us(void) { return 160; }

// The core clock's rate comes through the core's hooks; this stand-in for the core gives the
// timers 160 cycles a microsecond.
extern "C" const VelkCoreHooks* velk_core_hooks(void) {
    static VelkCoreHooks hooks = [] {
        VelkCoreHooks h = {};
        h.cpu_get_cycles_per_us = fake_cycles_per_us;
        return h;
    }();
    return &hooks;
}

TEST(ToolboxPreciseTimer, ExpiresAfterTimeoutAcrossWrap) {
    for(uint32_t start : {0u, 0xFFFFFF00u}) {
        fake_cycles = start;
        fake_step = 0;
        PreciseTimer t = precise_timer_create(10);
        EXPECT_EQ(t.timeout, 1600u);
        fake_cycles = start + 1599;
        EXPECT_FALSE(precise_timer_is_expired(t)) << start;
        fake_cycles = start + 1600;
        EXPECT_TRUE(precise_timer_is_expired(t)) << start;
    }
}

struct Countdown {
    int polls_left;
    int polls;
};

static bool countdown_reached(void* context) {
    auto* c = static_cast<Countdown*>(context);
    c->polls++;
    return --c->polls_left <= 0;
}

TEST(ToolboxPreciseTimer, WaitForConditionOrTimeout) {
    // Every counter read advances 100 cycles: the 1-us timer (160 cycles) expires at its second test.
    fake_cycles = 0;
    fake_step = 100;
    Countdown quick{1, 0};
    EXPECT_TRUE(precise_timer_wait_for(precise_timer_create(1), countdown_reached, &quick));
    EXPECT_EQ(quick.polls, 1);

    Countdown slow{1000, 0};
    EXPECT_FALSE(precise_timer_wait_for(precise_timer_create(1), countdown_reached, &slow));
    EXPECT_EQ(slow.polls, 2);

    // The condition holds at the very test that finds the timer expired: too late.
    Countdown late{2, 0};
    EXPECT_FALSE(precise_timer_wait_for(precise_timer_create(1), countdown_reached, &late));
}

TEST(ToolboxPreciseTimerDeathTest, TimeoutMustFitTheCounter) {
    EXPECT_DEATH(precise_timer_create(0xFFFFFFFFu / 160), "velk_check failed");
    EXPECT_DEATH(precise_timer_wait_for(precise_timer_create(1), nullptr, nullptr), "velk_check failed");
}
