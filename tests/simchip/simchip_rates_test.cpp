// The USART's bit rate and frame time follow its registers and the clock tree (they are cached),
// and frame decoding gives what sampling each bit in the middle of the receiver's bit-time gives.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_usart_sim.h>

#include <kernel/kernel_sim.h>

#include <gtest/gtest.h>

#include <cstdlib>

// Hooks of the kernel port: none of these tests starts the scheduler.
extern "C" void kern_app_get_idle_task_memory(KernStaticTask**, void**, uint32_t*) { std::abort(); }
extern "C" void kern_app_get_timer_task_memory(KernStaticTask**, void**, uint32_t*) { std::abort(); }
extern "C" void kern_app_assert_failed(const char*, int) { std::abort(); }
extern "C" void kern_app_task_switched_in(KernTask) {}

namespace {

void usart_setup(uint32_t brr) {
    chip_usart_write(ChipUsart2, ChipUsartRegCr1, 0);
    chip_usart_write(ChipUsart2, ChipUsartRegPresc, 0);
    chip_usart_write(ChipUsart2, ChipUsartRegBrr, brr);
    chip_usart_write(ChipUsart2, ChipUsartRegCr1, CHIP_USART_CR1_UE | CHIP_USART_CR1_TE);
}

// The receiver's reading of an 8N1 frame, bit by bit.
ChipUartFrame sampled(uint8_t byte, uint32_t sender, uint32_t receiver) {
    auto line = [&](uint64_t k) -> int { return k == 0 ? 0 : k <= 8 ? (byte >> (k - 1)) & 1 : 1; };
    auto sample = [&](uint64_t k) { return line(((2 * k + 1) * sender) / (2ull * receiver)); };
    ChipUartFrame out{};
    out.noise_error = sample(0) != 0;
    for(uint64_t k = 1; k <= 8; k++) out.byte |= uint8_t(sample(k) << (k - 1));
    out.framing_error = sample(9) == 0;
    return out;
}

} // namespace

TEST(SimChipRates, UsartRateFollowsRegistersAndClockTree) {
    chip_rcc_reset(true);
    chip_usart_reset(ChipUsart2);
    chip_rcc_set_usart_clock(ChipUsart2, ChipRccUsartClockSysclk);
    usart_setup(40);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), CHIP_MSIS_RESET_HZ / 40);
    EXPECT_EQ(chip_usart_frame_ns(ChipUsart2), 100000u); // 10 bits at 100 kbaud
    // A faster system clock speeds the port up at once.
    chip_rcc_hsi16_enable(true);
    chip_rcc_set_sysclk_source(ChipRccSysclkHsi16);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), CHIP_HSI16_HZ / 40);
    EXPECT_EQ(chip_usart_frame_ns(ChipUsart2), 25000u); // at 400 kbaud
    // Losing the oscillator stops it.
    chip_rcc_hsi16_enable(false);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), 0u);
    EXPECT_EQ(chip_usart_frame_ns(ChipUsart2), 0u);
    chip_rcc_hsi16_enable(true);
    // The divisor takes writes only while the port is off; two stop bits lengthen the frame.
    chip_usart_write(ChipUsart2, ChipUsartRegBrr, 80);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), CHIP_HSI16_HZ / 40);
    chip_usart_write(ChipUsart2, ChipUsartRegCr1, 0);
    chip_usart_write(ChipUsart2, ChipUsartRegBrr, 80);
    chip_usart_write(ChipUsart2, ChipUsartRegCr2, 2u << CHIP_USART_CR2_STOP_SHIFT);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), CHIP_HSI16_HZ / 80);
    EXPECT_EQ(chip_usart_frame_ns(ChipUsart2), 55000u); // 11 bits at 200 kbaud
    chip_usart_reset(ChipUsart2);
    EXPECT_EQ(chip_usart_actual_baud(ChipUsart2), 0u);
    chip_rcc_reset(true);
}

TEST(SimChipRates, FrameDecodingMatchesBitSampling) {
    // Equal, close (both sides of exact sampling) and far-apart rates, asked in turns.
    const uint32_t pairs[][2] = {{115200, 115200}, {115200, 115190}, {921600, 941176}, {921600, 1000000},
                                 {1000000, 921600}, {9600, 19200},   {19200, 9600},    {115200, 108000},
                                 {115200, 123000},  {230400, 230547}};
    for(int round = 0; round < 2; round++)
        for(auto& p : pairs)
            for(uint32_t b = 0; b < 256; b++) {
                ChipUartFrame got = chip_uart_frame_decode(uint8_t(b), p[0], p[1]);
                ChipUartFrame want = sampled(uint8_t(b), p[0], p[1]);
                ASSERT_EQ(got.byte, want.byte) << p[0] << " -> " << p[1] << " byte " << b;
                ASSERT_EQ(got.framing_error, want.framing_error) << p[0] << " -> " << p[1] << " byte " << b;
                ASSERT_EQ(got.noise_error, want.noise_error) << p[0] << " -> " << p[1] << " byte " << b;
            }
}
