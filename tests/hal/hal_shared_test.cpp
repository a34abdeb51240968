// The hardware pieces the display, power and audio drivers share: bus clocks, external-line
// interrupts, the GPDMA channel pool and controller, and the SPI bus.
#include "hal_sim.h"

#include <chip/chip_exti_sim.h>
#include <chip/chip_gpio_sim.h>
#include <chip/chip_gpdma_sim.h>
#include <chip/chip_rcc_bus_sim.h>
#include <chip/chip_spi_sim.h>
#include <core/mutex.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_display_power.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_spi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One expected stop: name labels the failure message, body is what runs after boot, and crash is
// text that must appear in the output. Since body is a plain function pointer, the lambdas in the
// tables can't capture anything and must declare what they need inside.
struct CrashCase {
    const char* name;
    void (*body)();
    const char* crash;
};

// Gives each case a simulator run of its own, because the expected stop ends the run it happens
// in. The checks are EXPECT, not ASSERT, so one failing case doesn't keep the later ones from
// running.
void expect_crashes(const std::vector<CrashCase>& cases) {
    for(const CrashCase& c : cases) {
        SimRunResult r = sim_run([&] {
            // Switched on before boot, since the crash text is later searched for in the run's
            // output.
            hal_sim_capture_console();
            hal_sim_boot([&] { c.body(); });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        // The reset exit code alone would also accept a stop for some other reason, so the message
        // has to match as well.
        EXPECT_NE(r.output.find(c.crash), std::string::npos) << c.name << "\n" << r.output;
    }
}


} // namespace

// ---- Bus clocks ---------------------------------------------------------------------------------

TEST(HalBus, LifeCycleAndRegisters) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            // After the early start every APB peripheral is in reset with its clock off.
            sim_harness_print("apb2 %08x %08x\n", chip_rcc_bus_read(ChipRccBusApb2, ChipRccBusRegEnable),
                              chip_rcc_bus_read(ChipRccBusApb2, ChipRccBusRegReset));
            // SPI1 is bit 12 of the APB2 registers, hence the 1u << 12 masks below. The order
            // matters: reset demands a running clock, so it comes after enable and before disable.
            velk_hal_bus_enable(VelkHalBusSPI1);
            sim_harness_print("spi1 on %d\n", chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 12));
            velk_hal_bus_reset(VelkHalBusSPI1);
            velk_hal_bus_disable(VelkHalBusSPI1);
            // Disable does more than stop the clock: it leaves the peripheral held in reset, so
            // bit 12 of the reset register reads 1.
            sim_harness_print("spi1 off %d reset %d\n", chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 12),
                              (chip_rcc_bus_read(ChipRccBusApb2, ChipRccBusRegReset) >> 12) & 1);
            velk_hal_bus_enable(VelkHalBusSPI1); // enable after disable is the normal cycle
            // AHB: twice is harmless; mask-0 ids do nothing.
            velk_hal_bus_enable(VelkHalBusOCTOSPI1);
            velk_hal_bus_enable(VelkHalBusOCTOSPI1);
            // Taken after OCTOSPI1 is on, so that a difference from this value can only come from
            // the two mask-0 calls that follow.
            uint32_t before = chip_rcc_bus_read(ChipRccBusAhb2Grp1, ChipRccBusRegEnable);
            velk_hal_bus_enable(VelkHalBusPKA);
            velk_hal_bus_enable(VelkHalBusAHB1_GRP1);
            sim_harness_print("pka %d\n", chip_rcc_bus_read(ChipRccBusAhb2Grp1, ChipRccBusRegEnable) == before);
            // The GPIO ports and GPDMA1 were clocked by the early start.
            sim_harness_print("gpio %03x dma %d\n", chip_rcc_bus_read(ChipRccBusAhb2Grp1, ChipRccBusRegEnable) & 0x3FF,
                              chip_rcc_bus_is_running(ChipRccBusAhb1, 1));
        });
    });
    // The expected reset word is the complement of the enable word: bit 21 gives 00200000 and
    // ffdfffff. The GPIO mask 0x3FF covers ten ports, and 3ff means all ten are clocked.
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // After the late init only SAI1 (bit 21) of APB2 runs: the audio interface holds it.
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"apb2 00200000 ffdfffff", "spi1 on 1", "spi1 off 0 reset 1",
                                                         "pka 1", "gpio 3ff dma 1"}));
}

// Unlike the AHB ids above, an APB peripheral must be off when enabled and on when reset or
// disabled; a call in the wrong state stops the system. The MAX value that ends the ids is refused
// too.
TEST(HalBus, ApbStateErrorsStop) {
    expect_crashes({
        {"enabled twice",
         [] {
             velk_hal_bus_enable(VelkHalBusTIM5);
             velk_hal_bus_enable(VelkHalBusTIM5);
         },
         "[CRASH][Init] velk_check failed"},
        {"disabled while off", [] { velk_hal_bus_disable(VelkHalBusTIM8); }, "[CRASH][Init] velk_check failed"},
        {"reset while off", [] { velk_hal_bus_reset(VelkHalBusSPI2); }, "[CRASH][Init] velk_check failed"},
        {"id 100", [] { velk_hal_bus_enable(VelkHalBusMAX); }, "[CRASH][Init] velk_check failed"},
    });
}

// ---- External lines -----------------------------------------------------------------------------

namespace {
const GpioPin pb5 = {GpioPortB, 1u << 5};
const GpioPin pc5 = {GpioPortC, 1u << 5};
const GpioPin pc12 = {GpioPortC, 1u << 12};
// Prints the pin's level at the time of the call, not the direction of the edge that caused it.
// Two edges handled late therefore print the same level twice.
void print_edge(void* context) {
    sim_harness_print("%s %d\n", (const char*)context, (int)velk_hal_gpio_read(&pb5));
}
} // namespace

TEST(HalExti, EdgesMaskAndPendingFlags) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            velk_hal_gpio_init(&pb5, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelHigh); // masked: latched
            sim_harness_print("latched %x\n", chip_exti_read(ChipExtiRegRpr));
            // Adding the callback also unmasks the line, so the edge latched above is delivered
            // here as "edge 1".
            velk_hal_gpio_add_int_callback(&pb5, print_edge, (void*)"edge");
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelLow);
            // Both flags pending at once: two calls, rising first.
            velk_hal_gpio_disable_int_callback(&pb5);
            // The line is masked while the pin goes up and down again, leaving a rising and a
            // falling flag. By the time of the enable the pin is low, so both calls print "edge
            // 0".
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelHigh);
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelLow);
            sim_harness_print("both pending\n");
            velk_hal_gpio_enable_int_callback(&pb5);
            // Disabling clears what was latched: nothing runs on enable.
            velk_hal_gpio_disable_int_callback(&pb5);
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelHigh);
            // This second disable is the step under test: the rising edge just latched is dropped,
            // and the enable after it prints nothing before "cleared".
            velk_hal_gpio_disable_int_callback(&pb5);
            velk_hal_gpio_enable_int_callback(&pb5);
            sim_harness_print("cleared\n");
            // Another port's pin 5 becoming an output leaves line 5 alone; this port's disarms it.
            velk_hal_gpio_init_simple(&pc5, GpioModeOutputPushPull);
            chip_gpio_set_external_level(ChipGpioPortB, 5, ChipGpioLevelLow);
            velk_hal_gpio_init_simple(&pb5, GpioModeAnalog);
            sim_harness_print("disarmed imr %x rtsr %x ftsr %x\n", chip_exti_read(ChipExtiRegImr) & 0x20,
                              chip_exti_read(ChipExtiRegRtsr) & 0x20, chip_exti_read(ChipExtiRegFtsr) & 0x20);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output),
              (std::vector<std::string>{"latched 20", "edge 1", "edge 0", "both pending", "edge 0", "edge 0",
                                        "cleared", "edge 0", "disarmed imr 0 rtsr 0 ftsr 0"}));
}

// Callbacks are kept per pin number, not per port and pin. Port C pin 12 can't have one while the
// display power pin, port B pin 12, holds that slot. A null callback is refused as well.
TEST(HalExti, OneCallbackPerPinNumber) {
    expect_crashes({
        {"pin 12 of two ports",
         [] {
             velk_hal_display_power_pin_init();
             velk_hal_display_power_pin_attach_callback(print_edge, NULL);
             velk_hal_gpio_init(&pc12, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
             velk_hal_gpio_add_int_callback(&pc12, print_edge, NULL);
         },
         "[CRASH][Init] velk_check failed"},
        {"no callback", [] { velk_hal_gpio_add_int_callback(&pc12, NULL, NULL); }, "[CRASH][Init] velk_check failed"},
    });
}

namespace {
void print_power(void*) { sim_harness_print("power %d\n", (int)velk_hal_display_power_pin_read()); }
} // namespace

// The power pin's set-up edges are latched while its line is masked and taken when the callback
// is attached; a fault pulling the line low while it is released is seen as a falling edge.
TEST(HalExti, DisplayPowerPin) {
    // The pin is both driven by the board code and watched for faults, so switching it on or off
    // also makes edges on its own line. The steps separate those edges from outside ones.
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            velk_hal_display_power_pin_init();
            sim_harness_print("init %d\n", (int)velk_hal_display_power_pin_read());
            velk_hal_display_power_enable();
            sim_harness_print("enabled %d\n", (int)velk_hal_display_power_pin_read());
            // A rising and a falling flag are waiting from the set-up. Both are taken here with
            // the pin already high, which gives "power 1" twice.
            velk_hal_display_power_pin_attach_callback(print_power, NULL);
            chip_gpio_set_external_level(ChipGpioPortB, 12, ChipGpioLevelLow); // the switch's fault
            // Floating ends the outside pull, and the pin, still enabled, goes back high: the
            // fault prints "power 0" and its end "power 1".
            chip_gpio_set_external_level(ChipGpioPortB, 12, ChipGpioLevelFloating);
            velk_hal_display_power_pin_interrupt_disable();
            // Off and on again while masked latches edges of our own making. The second interrupt
            // disable clears them, so "end" follows with no power line before it. Without it, the
            // enable would deliver them as if they were faults.
            velk_hal_display_power_disable();
            velk_hal_display_power_enable();
            velk_hal_display_power_pin_interrupt_disable();
            velk_hal_display_power_pin_interrupt_enable();
            sim_harness_print("end\n");
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"init 0", "enabled 1", "power 1", "power 1", "power 0",
                                                         "power 1", "end"}));
}

// ---- DMA channel pool ---------------------------------------------------------------------------

TEST(HalDma, PoolOrder) {
    // The pool hands out the highest free channel first: a gets 10, b gets 9, and once 9 is freed
    // c gets it again. Channel 9 has interrupt id 10, so the two numbers can't be used for each
    // other.
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            uint32_t a = 99, b = 99, c = 99;
            velk_hal_dma_allocate_gpdma_channel(&a);
            velk_hal_dma_allocate_gpdma_channel(&b);
            velk_hal_dma_free_gpdma_channel(b);
            velk_hal_dma_allocate_gpdma_channel(&c);
            sim_harness_print("%u %u %u id %u\n", a, b, c, velk_hal_dma_get_gpdma_interrupt_id(c));
            // Channels 8 down to 0 remain, which makes nine. The failing call that ends the loop
            // leaves last untouched, so it still holds 0. The starting value 99 is no channel
            // number and would show up if nothing were written.
            uint32_t n = 0, last = 99;
            while(velk_hal_dma_allocate_gpdma_channel(&last)) n++;
            sim_harness_print("then %u more, last %u\n", n, last);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The audio interface took channel 11 during the late init: the pool goes on from 10.
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"10 9 9 id 10", "then 9 more, last 0"}));
}

// An interrupt id is given out only for a channel in range that is allocated: 16 fails the first
// condition, 3 the second, each with its own message.
TEST(HalDma, ChannelErrors) {
    expect_crashes({
        {"channel 16", [] { velk_hal_dma_get_gpdma_interrupt_id(16); }, "[CRASH][Init] Invalid GPDMA channel"},
        {"free channel", [] { velk_hal_dma_get_gpdma_interrupt_id(3); },
         "[CRASH][Init] GPDMA channel is not allocated"},
    });
}

// ---- GPDMA controller ---------------------------------------------------------------------------

namespace {
struct TestPeripheral {
    std::string got;
} g_peripheral;
// The result is in nanoseconds, so a 4-byte block takes 4000. The count is widened before
// multiplying to keep the product from wrapping at 32 bits.
uint64_t test_duration(void*, uint32_t bytes) { return uint64_t(bytes) * 1000; } // 1 us a byte
// Prints a block's start and the current time as its end, both in microseconds. The length goes
// into the format because the data is a byte count, not a terminated string.
void test_deliver(void*, const uint8_t* data, uint32_t bytes, uint64_t start_ns) {
    sim_harness_print("%llu-%llu %.*s\n", (unsigned long long)(start_ns / 1000),
                      (unsigned long long)(kern_time_ns() / 1000), (int)bytes, (const char*)data);
}
// The interrupt routine sets this flag and the test's thread waits on it; it must be allocated
// before the channel is started.
VelkEventFlag* g_done;
uint32_t g_blocks;
// The channel number travels inside the context pointer itself, so there is no object behind it to
// dereference.
void dma_isr(void* context) {
    uint32_t ch = uint32_t(uintptr_t(context));
    if(chip_gpdma_read(ch, ChipGpdmaRegCsr) & CHIP_GPDMA_CSR_TCF) {
        // Completion is acknowledged by writing the flag's bit to the clear register; left set, it
        // would stand for a block already counted.
        chip_gpdma_write(ch, ChipGpdmaRegCfcr, CHIP_GPDMA_CSR_TCF);
        // Comparing with equality sets the event once, on the fifth block, even if more blocks
        // were to complete.
        if(++g_blocks == 5) velk_event_flag_set(g_done, 1);
    }
}
} // namespace

// A two-item list looping back on itself runs until disabled, one block per item, each taking
// its bytes' time at the peripheral, with a completion interrupt per block.
TEST(ChipGpdma, CircularLinkedList) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            // The peripheral, both texts and both nodes are static because they are handed over by
            // address and used while the channel runs.
            static ChipGpdmaPeripheral p = {test_duration, test_deliver, nullptr, &g_peripheral};
            chip_gpdma_attach_request(CHIP_GPDMA_REQ_TIM5_UP, &p);
            g_done = velk_event_flag_alloc();
            uint32_t ch;
            SIM_CHECK(velk_hal_dma_allocate_gpdma_channel(&ch));
            velk_hal_interrupt_set_isr_ex((VelkHalInterruptId)velk_hal_dma_get_gpdma_interrupt_id(ch),
                                          VelkHalInterruptPriorityHighest, dma_isr, (void*)uintptr_t(ch));
            static const char text_a[] = "abcd", text_b[] = "xy";
            static ChipGpdmaNode a, b;
            // Assigned after both are declared, since each node holds the other's address: a sends
            // 4 bytes and links to b, b sends 2 and links back to a.
            a = {CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_TIM5_UP, 4, uintptr_t(text_a), 0, uintptr_t(&b)};
            b = {CHIP_GPDMA_CTR1_SINC, CHIP_GPDMA_REQ_TIM5_UP, 2, uintptr_t(text_b), 0, uintptr_t(&a)};
            // With a byte count of zero the channel has no block of its own to send, and begins by
            // loading node a through the link register.
            chip_gpdma_write(ch, ChipGpdmaRegCbr1, 0);
            chip_gpdma_write(ch, ChipGpdmaRegCllr, uintptr_t(&a));
            uint64_t t0 = kern_time_ns() / 1000;
            sim_harness_print("start %llu\n", (unsigned long long)t0);
            chip_gpdma_write(ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_TCIE | CHIP_GPDMA_CCR_EN);
            velk_event_flag_wait(g_done, 1, 0, VelkWaitForever);
            // Clearing the enable bit is what ends the loop, as the list has no last item. It must
            // happen before the sixth block, 2 us long, completes.
            chip_gpdma_write(ch, ChipGpdmaRegCcr, 0);
            // Far longer than a block, so a channel that was still running would print more blocks
            // and break the count of seven lines below.
            velk_delay_ms(1);
            sim_harness_print("blocks %u idle %d\n", g_blocks,
                              (int)((chip_gpdma_read(ch, ChipGpdmaRegCsr) & CHIP_GPDMA_CSR_IDLEF) != 0));
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    std::vector<std::string> got = lines(r.output);
    ASSERT_EQ(got.size(), 7u) << r.output;
    // Skips the six characters of "start ". Block times are checked relative to this value, so the
    // test doesn't depend on how long boot takes.
    unsigned long long t0 = std::stoull(got[0].substr(6));
    auto at = [&](unsigned long long s, unsigned long long e, const char* text) {
        return std::to_string(t0 + s) + "-" + std::to_string(t0 + e) + " " + text;
    };
    // Each block starts at the microsecond the one before it ended: 4 + 2 + 4 + 2 + 4 bytes end at
    // 16.
    EXPECT_EQ(got[1], at(0, 4, "abcd"));
    EXPECT_EQ(got[2], at(4, 6, "xy"));
    EXPECT_EQ(got[3], at(6, 10, "abcd"));
    EXPECT_EQ(got[4], at(10, 12, "xy"));
    EXPECT_EQ(got[5], at(12, 16, "abcd"));
    EXPECT_EQ(got[6], "blocks 5 idle 1");
}

// ---- SPI bus ------------------------------------------------------------------------------------

namespace {
// Filled by the sink in the order the frames are sent, so its size is the number of frames and its
// first entry the first byte.
std::vector<ChipSpiFrame> g_frames;
}

// The back display's handle: mode 3, 8 bits, prescaler 2, chip select low only while held; the
// polled transmit returns when the last byte has left the wire.
TEST(HalSpi, BackDisplayHandleTransmits) {
    SimRunResult r = sim_run([] {
        // Installed before boot, so a frame sent during start-up would be recorded too and upset
        // the expected count of 40.
        chip_spi_set_sink(
            ChipSpi1, [](void*, const ChipSpiFrame* f) { g_frames.push_back(*f); }, nullptr);
        hal_sim_boot([] {
            static const uint8_t bytes[40] = {0xA5, 0x5A, 1, 2, 3};
            VelkHalSpiBusHandle* h = &velk_hal_spi_bus_handle_back_display;
            sim_harness_print("cs idle %d\n", (int)velk_hal_gpio_read(&gpio_back_display_cs));
            // Acquire pulls chip select low and sets the bus clock running; release undoes both,
            // which the "cs released 1 clock 0" line checks.
            velk_hal_spi_acquire(h);
            sim_harness_print("cs held %d sck %u\n", (int)velk_hal_gpio_read(&gpio_back_display_cs),
                              chip_spi_clock_hz(ChipSpi1));
            // Read after acquire and again before release, so the difference covers the transmit
            // alone.
            uint64_t t0 = kern_time_ns();
            velk_hal_spi_bus_tx(h, bytes, sizeof bytes, 100);
            uint64_t t1 = kern_time_ns();
            velk_hal_spi_release(h);
            sim_harness_print("cs released %d clock %d\n", (int)velk_hal_gpio_read(&gpio_back_display_cs),
                              (int)chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 12));
            const ChipSpiFrame& last = g_frames.back();
            sim_harness_print("frames %zu first %02x bits %u cpol %d cpha %d msb %d\n", g_frames.size(),
                              g_frames[0].data, g_frames[0].bits, g_frames[0].cpol, g_frames[0].cpha,
                              !g_frames[0].lsb_first);
            // Two times are compared: when the call returned and when the last frame ended. Equal
            // values of 40 x 100 = 4000 ns show that it neither returns early nor lingers.
            sim_harness_print("took %llu ns, last ends %llu\n", (unsigned long long)(t1 - t0),
                              (unsigned long long)(last.end_ns - t0));
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // 160 MHz / 2: 100 ns a byte; the call returns once the 40th byte is out, within a poll step.
    std::vector<std::string> got = lines(r.output);
    ASSERT_EQ(got.size(), 5u) << r.output;
    EXPECT_EQ(got[0], "cs idle 1");
    EXPECT_EQ(got[1], "cs held 0 sck 80000000");
    EXPECT_EQ(got[2], "cs released 1 clock 0");
    EXPECT_EQ(got[3], "frames 40 first a5 bits 8 cpol 1 cpha 1 msb 1");
    EXPECT_EQ(got[4], "took 4000 ns, last ends 4000");
}

// Transmit and release both need a handle that is currently held, and a transmit needs at least
// one byte.
TEST(HalSpi, MisuseStops) {
    expect_crashes({
        {"tx without acquire",
         [] {
             uint8_t b = 0;
             velk_hal_spi_bus_tx(&velk_hal_spi_bus_handle_back_display, &b, 1, 100);
         },
         "[CRASH][Init] velk_check failed"},
        {"zero size",
         [] {
             uint8_t b = 0;
             // Acquired first, so that the zero length is what stops the call and not the missing
             // acquire, which ends in the same message.
             velk_hal_spi_acquire(&velk_hal_spi_bus_handle_back_display);
             velk_hal_spi_bus_tx(&velk_hal_spi_bus_handle_back_display, &b, 0, 100);
         },
         "[CRASH][Init] velk_check failed"},
        {"release unheld", [] { velk_hal_spi_release(&velk_hal_spi_bus_handle_back_display); },
         "[CRASH][Init] velk_check failed"},
    });
}
