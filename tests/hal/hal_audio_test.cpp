// The audio interface on the simulated chip: clock divider and frame rate, block configuration,
// the amplifier held off, the bounded disable poll, its DMA channel and the channel's interrupt.
#include "hal_sim.h"

#include <chip/chip_gpio_sim.h>
#include <chip/chip_gpdma_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_sai_sim.h>
#include <hal/velk_hal_sai.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {


} // namespace

// The expected values follow from t, ten times the clock over 44,100 x 256 = 11,289,600, cut to a
// whole number. 110 MHz gives 9.74, so t = 97 and the divider is 9; 111.8 MHz gives 9.90, so t =
// 99 and the divider is 10.
TEST(HalSai, DividerAndFrameRate) {
    struct Case {
        uint32_t kernel_hz, divider;
    } cases[] = {
        {160000000, 14}, // t = 141: 44,642 Hz
        {11289600, 1},   // t = 10: exactly 44.1 kHz
        {112896000, 10}, // t = 100
        {110000000, 9},  // t = 97: last digit 7 stays
        {111800000, 10}, // t = 99: last digit 9 rounds up
        {105000000, 9},  // t = 93
        {711244800, 63}, // the largest divider the register holds
        {722534400, 64}, // one more: refused by the start-up
    };
    // The function returns 64 as it is, although the divider field has six bits and ends at 63;
    // the limit is not applied here.
    for(const Case& c : cases) EXPECT_EQ(velk_hal_sai_mck_divider(c.kernel_hz), c.divider) << c.kernel_hz;
}

namespace {

// Cuts a bit field out of a register value: with 14 << 20, shift 20 and 6 bits it gives 14. The
// width must stay below 32, as the mask is made by a 32-bit shift.
uint32_t field(uint32_t value, uint32_t shift, uint32_t bits) { return (value >> shift) & ((1u << bits) - 1); }

// Gives mode, alternate function and output bit as text, so that one string comparison covers a
// pin's whole setting.
std::string pin_state(const GpioPin& pin) {
    uint32_t n = velk_hal_gpio_get_pin_num(&pin);
    // An alternate function takes four bits, so each of the two registers serves eight pins. Pin
    // 10 is in the high one at bit 4 * (10 % 8) = 8, while its two mode bits start at bit 20.
    uint32_t afr = chip_gpio_read((ChipGpioPort)pin.port, n < 8 ? ChipGpioRegAfrl : ChipGpioRegAfrh);
    char text[48];
    snprintf(text, sizeof(text), "m%u af%u out%u", field(chip_gpio_read((ChipGpioPort)pin.port, ChipGpioRegModer), 2 * n, 2),
             field(afr, 4 * (n % 8), 4), field(chip_gpio_read((ChipGpioPort)pin.port, ChipGpioRegOdr), n, 1));
    return text;
}

} // namespace

// The start-up at 160 MHz, as the late hardware init runs it.
TEST(HalSai, StartUpConfiguresBlockAAndItsChannel) {
    // The body runs after the start-up, so the registers are read as the start-up left them; the
    // test configures nothing itself.
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] {
            velk_delay_ms(20); // the console's lines are out before the harness's
            uint32_t acr1 = chip_sai_read(ChipSaiRegAcr1), afrcr = chip_sai_read(ChipSaiRegAfrcr);
            uint32_t aslotr = chip_sai_read(ChipSaiRegAslotr);
            sim_harness_print("frame rate %u\n", chip_sai_frame_rate_hz());
            sim_harness_print("acr1 mode %u prot %u ds %u lsb %u ckstr %u sync %u mono %u en %u dma %u nodiv %u "
                              "mckdiv %u osr %u mcken %u\n",
                              field(acr1, 0, 2), field(acr1, 2, 2), field(acr1, 5, 3), field(acr1, 8, 1),
                              field(acr1, 9, 1), field(acr1, 10, 2), field(acr1, 12, 1), field(acr1, 16, 1),
                              field(acr1, 17, 1), field(acr1, 19, 1), field(acr1, 20, 6), field(acr1, 26, 1),
                              field(acr1, 27, 1));
            sim_harness_print("acr2 %x gcr %x pdm %x\n", chip_sai_read(ChipSaiRegAcr2), chip_sai_read(ChipSaiRegGcr),
                              chip_sai_read(ChipSaiRegPdmcr));
            // The register holds both lengths less one, so a stored 31 is printed as a frame of
            // 32.
            sim_harness_print("frame %u active %u def %u pol %u off %u\n", field(afrcr, 0, 8) + 1,
                              field(afrcr, 8, 7) + 1, field(afrcr, 16, 1), field(afrcr, 17, 1), field(afrcr, 18, 1));
            // The slot count is stored less one as well; the enable mask is in the upper half of
            // the register.
            sim_harness_print("slots fboff %u size %u count %u enabled %x\n", field(aslotr, 0, 5),
                              field(aslotr, 6, 2), field(aslotr, 8, 4) + 1, field(aslotr, 16, 16));
            sim_harness_print("pins sd %s fs %s sck %s amplifier %s\n", pin_state(gpio_i2s_sd).c_str(),
                              pin_state(gpio_i2s_fs).c_str(), pin_state(gpio_i2s_sck).c_str(),
                              pin_state(gpio_audio_en).c_str());
            uint32_t ch = velk_hal_sai.dma_channel, irqn = chip_gpdma_irqn(ch);
            sim_harness_print("dma %u ccr %x line %u priority %u enabled %d\n", ch,
                              (unsigned)chip_gpdma_read(ch, ChipGpdmaRegCcr), irqn, chip_nvic_get_priority(irqn),
                              chip_nvic_is_enabled(irqn));
            // The odd start value shows up in the output if the allocator reports success without
            // writing a channel.
            uint32_t next = 99;
            // Channels are handed out from the top down: the audio interface holds 11, so the next
            // caller gets 10.
            SIM_CHECK(velk_hal_dma_allocate_gpdma_channel(&next));
            sim_harness_print("next channel %u\n", next);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    std::vector<std::string> got = lines(r.output);
    // The body prints eight lines after the start-up's log. They are compared as a block, while
    // the log before them is only searched, so other log lines do not disturb the test. A new
    // print in the body needs a new count here.
    std::vector<std::string> tail(got.end() - 8, got.end());
    // The enable bit in the channel's control value is clear, as is the block's own: the start-up
    // prepares both but starts neither.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "frame rate 44642",
                        "acr1 mode 0 prot 0 ds 4 lsb 0 ckstr 1 sync 0 mono 1 en 0 dma 1 nodiv 0 mckdiv 14 osr 0 mcken 0",
                        "acr2 0 gcr 0 pdm 0",
                        "frame 32 active 16 def 1 pol 0 off 1",
                        "slots fboff 0 size 1 count 2 enabled ffff",
                        "pins sd m2 af13 out0 fs m2 af13 out0 sck m2 af13 out0 amplifier m1 af0 out0",
                        // Transfer complete, half transfer and the four errors; the line at priority 10.
                        "dma 11 ccr 5f00 line 83 priority 10 enabled 1",
                        "next channel 10",
                    }))
        << r.output;
    // 160 MHz / (14 x 256) is 44,642.86, which the log shows cut to a whole number.
    EXPECT_NE(r.output.find("[I][VelkHalSAI] \033[0mmckdiv: 14, real_freq: 44642\r\n"), std::string::npos) << r.output;
    // The deviation from 44,100 Hz: 542 / 44,100 = 1.23%.
    EXPECT_NE(r.output.find("[I][VelkHalSAI] \033[0merror: 1.23%\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[I][VelkHalSAI] \033[0mvelk_hal_sai_init done\r\n"), std::string::npos) << r.output;
}

// A block that never stops: the poll gives up after (160 MHz / 7000) x 4 reads, the interface
// stays unconfigured and takes no channel, and the start-up goes on.
TEST(HalSai, BlockThatNeverStopsIsLeftAlone) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        // Must come before the boot, because the disable poll runs during the start-up, ahead of
        // the body.
        chip_sai_inject_stuck(true);
        hal_sim_boot([] {
            velk_delay_ms(20); // the console's lines are out before the harness's
            uint32_t first = 99;
            // Gets channel 11, the one the audio interface takes in a normal start-up, which
            // proves that it was left free.
            SIM_CHECK(velk_hal_dma_allocate_gpdma_channel(&first));
            // Taken before the register is read for the print below, so that read cannot be part
            // of the count.
            uint32_t reads = chip_sai_stopping_reads();
            sim_harness_print("reads %u first channel %u mckdiv %u amplifier %s\n", reads, first,
                              field(chip_sai_read(ChipSaiRegAcr1), 20, 6), pin_state(gpio_audio_en).c_str());
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.output.find("[E][VelkHalSAI] \033[0mvelk_hal_sai_disable failed\r\n"), std::string::npos) << r.output;
    // The start-up logs the divider with a colon, the line printed by the body has none, so this
    // search finds only the log and shows that the divider step was not reached.
    EXPECT_EQ(r.output.find("mckdiv:"), std::string::npos) << r.output;
    // 160,000,000 / 7000 is 22,857 in whole numbers, times 4 gives 91,428. The amplifier pin is an
    // output at low even on this path.
    EXPECT_NE(r.output.find("reads 91428 first channel 11 mckdiv 0 amplifier m1 af0 out0\n"), std::string::npos)
        << r.output;
}

namespace {
std::string g_events;
// Whatever is not transfer complete is written as "HT", so the text gives the order of the
// callbacks.
void record_event(VelkHalSaiEvent event, void*) { g_events += event == VelkHalSaiEventTransferComplete ? "TC " : "HT "; }
} // namespace

// The channel's handler: completion events to the callback, transfer complete first; each error
// flag stops the system with its own message.
TEST(HalSai, ChannelInterrupt) {
    struct Case {
        uint32_t flags;
        const char* message; // null: the two events, no crash
    } cases[] = {
        {0, nullptr},
        {CHIP_GPDMA_CSR_TOF, "SAI DMA trigger overrun"},
        {CHIP_GPDMA_CSR_USEF, "SAI DMA user setting error Hi"},
        {CHIP_GPDMA_CSR_ULEF, "SAI DMA user setting error Lo"},
        {CHIP_GPDMA_CSR_DTEF, "SAI DMA data transfer error"},
        {CHIP_GPDMA_CSR_TOF | CHIP_GPDMA_CSR_DTEF, "SAI DMA trigger overrun"},
    };
    // In the last case two error flags are set at once, and the message expected is that of the
    // trigger overrun: the handler looks at it before the data transfer error.
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] {
                // Set after the start-up, which has already chosen the channel and enabled its
                // interrupt; from here on the handler has somewhere to report to.
                velk_hal_sai.callback = record_event;
                uint32_t ch = velk_hal_sai.dma_channel;
                if(c.flags) {
                    chip_gpdma_inject_error(ch, c.flags);
                } else {
                    // One memory-to-memory block: its end raises both completion flags at once.
                    static const char from[4] = "abc";
                    // Four bytes are copied, the terminating zero included, so the target can be
                    // compared as a string.
                    static char to[4];
                    chip_gpdma_write(ch, ChipGpdmaRegCtr1, CHIP_GPDMA_CTR1_SINC | CHIP_GPDMA_CTR1_DINC);
                    // The software request lets the block run at once instead of waiting for a
                    // peripheral to ask for data.
                    chip_gpdma_write(ch, ChipGpdmaRegCtr2, CHIP_GPDMA_CTR2_SWREQ);
                    chip_gpdma_write(ch, ChipGpdmaRegCbr1, 4);
                    chip_gpdma_write(ch, ChipGpdmaRegCsar, uintptr_t(from));
                    chip_gpdma_write(ch, ChipGpdmaRegCdar, uintptr_t(to));
                    // The enable bit goes in last, when size and addresses are in place. It is
                    // added to the value read back because the interrupt enables from the start-up
                    // are in the same register; without them no event would arrive.
                    chip_gpdma_write(ch, ChipGpdmaRegCcr, chip_gpdma_read(ch, ChipGpdmaRegCcr) | CHIP_GPDMA_CCR_EN);
                    // Gives the transfer and its interrupt time to finish before the result is
                    // read.
                    velk_delay_ms(1);
                    SIM_CHECK_EQ(std::string(to), "abc");
                }
                sim_harness_print("events %s\n", g_events.c_str());
            });
        });
        if(!c.message) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_NE(r.output.find("events TC HT \n"), std::string::npos) << r.output;
        } else {
            // The error stops the system inside the body, so these runs end with the reset code
            // and are judged by the crash message, which also names the interrupt of channel 11.
            EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.message << r.describe();
            EXPECT_NE(r.output.find(std::string("[CRASH][ISR GPDMA1_Channel11] ") + c.message), std::string::npos)
                << c.message << r.output;
        }
    }
}

// A running block stops at the end of its frame (22.4 us at 44,642 Hz): the poll sees it go.
TEST(HalSai, DisableWaitsForTheEndOfTheFrame) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            // The start-up leaves the block disabled, so it has to be switched on for the poll to
            // have something to wait for.
            chip_sai_write(ChipSaiRegAcr1, chip_sai_read(ChipSaiRegAcr1) | CHIP_SAI_ACR1_SAIEN);
            uint64_t t0 = kern_time_ns();
            bool stopped = velk_hal_sai_disable();
            uint64_t took = kern_time_ns() - t0;
            // A frame is 14 x 256 = 3584 clocks of 160 MHz, exactly 22,400 ns. The lower bound
            // shows that the whole frame was waited for; the 100 ns above it leave 16 clocks for
            // the poll to notice.
            sim_harness_print("%d %d\n", stopped, took >= 22400 && took < 22400 + 100);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "1 1\n");
}

TEST(HalSai, PinsForThePeripheralOrDrivenByHand) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            // The start-up leaves the pins with the peripheral, so manual comes first: both passes
            // then have to change the mode.
            for(VelkHalSaiPinDriver driver : {VelkHalSaiPinDriverManual, VelkHalSaiPinDriverPeripheral}) {
                velk_hal_sai_init_pins(driver);
                sim_harness_print("%s %s %s\n", pin_state(gpio_i2s_sd).c_str(), pin_state(gpio_i2s_fs).c_str(),
                                  pin_state(gpio_i2s_sck).c_str());
            }
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Only the mode differs between the two lines. The alternate function stays selected under
    // manual control, and the output bits are low, so pins driven by hand start at low.
    EXPECT_EQ(r.output, "m1 af13 out0 m1 af13 out0 m1 af13 out0\nm2 af13 out0 m2 af13 out0 m2 af13 out0\n");
}
