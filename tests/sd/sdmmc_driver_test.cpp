// The SD/MMC host driver on the simulated kernel, chip and card: start-up, block transfers against
// the image file, the driver's errors for card faults, and the transfer times in virtual time.
#include <chip/sdmmc_sim.h>
#include <board/sd_card.h>
#include <hal/velk_hal_sdmmc.h>
#include <tests/hal/hal_sim.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

constexpr uint64_t kImageSize = 8ull << 20;
// 16384 blocks, so the last valid address is 16383.
constexpr uint32_t kBlocks = kImageSize / 512;
constexpr size_t kTimeoutMs = 10000;

// i * 7 alone repeats after 256 bytes, so i >> 8 sets the two halves of a block apart. The block
// number makes neighbouring blocks differ, which exposes data that lands at the wrong address.
uint8_t pattern(uint32_t block, size_t i) {
    return (uint8_t)(block * 13 + i * 7 + (i >> 8));
}

// The pattern follows the absolute block number, so blocks_of(1, 3) equals block 1 followed by
// blocks_of(2, 2), however the writes were split.
std::vector<uint8_t> blocks_of(uint32_t first, uint32_t count) {
    std::vector<uint8_t> v((size_t)count * 512);
    for(uint32_t b = 0; b < count; b++)
        for(size_t i = 0; i < 512; i++) v[(size_t)b * 512 + i] = pattern(first + b, i);
    return v;
}

// The fixture holds no card. Each run() creates one from config_ inside the simulation, and
// afterwards the test looks at the result and at the image file, which lasts until TearDown.
class SdmmcDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sdmmc_driver_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        config_.image_path = dir_ + "/card.img";
        config_.size_bytes = kImageSize;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs `body` on the Init thread of a booted hardware layer with the card of config_.
    SimRunResult run(std::function<void(SdCard*)> body, bool have_rtos = false,
                     std::function<void(SdCard*)> setup = nullptr) {
        // The local copy is what the lambda captures by value; naming config_ inside it would
        // capture the fixture pointer instead.
        SdCardConfig config = config_;
        return sim_run([=] {
            std::string error;
            SdCard* card = sd_card_alloc(config, &error);
            if(!card) {
                sim_harness_print("%s\n", error.c_str());
                // The non-zero exit code makes the test's exit_code check fail, with the printed
                // reason in the output.
                kern_exit(5);
            }
            if(setup) setup(card);
            // The card is attached before the hardware layer boots, so it is in place when the
            // driver starts.
            sdmmc_sim_attach_card(card);
            hal_sim_boot([=] {
                // The tests search the run's output for driver messages, so the log is captured
                // before the driver is initialised.
                sim_harness_capture_log();
                // have_rtos selects how the driver learns that a transfer is done: by polling
                // flags when false, through the event flag when true.
                velk_hal_sdmmc_init(have_rtos);
                body(card);
            });
        });
    }

    // Reads the host file directly, past driver and card, so an error that writing and reading
    // back would both make still shows up. Bytes that cannot be read stay zero, since the buffer
    // starts out cleared.
    std::vector<uint8_t> image(uint32_t first, uint32_t count) {
        std::vector<uint8_t> v((size_t)count * 512);
        std::ifstream in(config_.image_path, std::ios::binary);
        in.seekg((std::streamoff)first * 512);
        in.read((char*)v.data(), (std::streamsize)v.size());
        return v;
    }

    std::string dir_;
    SdCardConfig config_;
};

TEST_F(SdmmcDriverTest, InitialisesTheSdCardAfterTheMmcAttempt) {
    config_.uhs_speed_grade = 1;
    SimRunResult r = run([](SdCard* card) {
        VelkHalSdInfo info;
        // Before the first start-up the driver reports no card, and a read is refused with a
        // parameter error.
        SIM_CHECK(!velk_hal_sd_alive());
        SIM_CHECK_EQ(velk_hal_sdmmc_get_card_info(&info), VelkHalSdErrorCardAbsent);
        uint8_t block[512];
        SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, 0, 1, kTimeoutMs), VelkHalSdErrorParam);

        uint64_t start = kern_time_ns();
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        // This is virtual time, so the limits below do not depend on the speed of the host
        // machine.
        uint64_t took = kern_time_ns() - start;
        sim_harness_print("\ninit took %llu ns\n", (unsigned long long)took);
        // The 135 ms power-up, identification at 400 kHz and the log lines on the 230400 baud console.
        SIM_CHECK(took >= 135000000ull && took < 250000000ull);
        SIM_CHECK(velk_hal_sd_alive());
        SIM_CHECK_EQ(velk_hal_sdmmc_get_card_info(&info), VelkHalSdErrorNone);
        SIM_CHECK_EQ(info.logical_block_count, kBlocks);
        SIM_CHECK_EQ(info.logical_block_size, 512);
        SIM_CHECK_EQ(info.type, VelkHalSdTypeHCXC);
        SIM_CHECK_EQ(info.version, VelkHalSdVersion2);
        // The speed class follows the UHS grade configured above. It is only reported: the clock
        // check below still expects 20 MHz.
        SIM_CHECK_EQ(info.speed, VelkHalSdSpeedUltraHigh);
        SIM_CHECK_EQ(info.manufacturer_id, 0x4D);
        SIM_CHECK_STREQ(info.oem_id, "MV");
        SIM_CHECK_STREQ(info.product_name, "SIMSD");
        SIM_CHECK(info.product_revision_major == 2 && info.product_revision_minor == 1);
        SIM_CHECK_EQ(info.product_serial_number, 0x5EED0123u);
        SIM_CHECK(info.manufacturing_month == 6 && info.manufacturing_year == 2024);
        // 4-bit bus; the card clock stays within default speed although the card reports UHS.
        SIM_CHECK_EQ(sd_card_bus_width(card), 4);
        SIM_CHECK_EQ(sdmmc_sim_card_clock_hz(), 20000000u);
        SIM_CHECK_EQ(sd_card_state(card, kern_time_ns()), SdCardStateTransfer);
    });
    // The exit code shows whether the run came to its end; failed SIM_CHECKs are listed in
    // failures, so both have to be checked.
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    size_t mmc = r.output.find("MMC init failed, trying SD card");
    // The driver tries MMC first, and an SD card does not answer that. The message is therefore
    // expected on a good start and is no sign of a fault.
    EXPECT_NE(mmc, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[VelkHalSDMMC] \033[0mInit OK"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SD card init failed"), std::string::npos) << r.output;
}

TEST_F(SdmmcDriverTest, InitialisesAMultiMediaCard) {
    config_.mmc = true;
    SimRunResult r = run([](SdCard* card) {
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        VelkHalSdInfo info;
        SIM_CHECK_EQ(velk_hal_sdmmc_get_card_info(&info), VelkHalSdErrorNone);
        SIM_CHECK_EQ(info.type, VelkHalSdTypeMMCHighCapacity);
        SIM_CHECK_EQ(info.logical_block_count, kBlocks);
        SIM_CHECK_STREQ(info.product_name, "SIMSD");
        // The host assigned address 2; 4-bit bus, power class 1 and high-speed timing at 40 MHz.
        SIM_CHECK_EQ(sd_card_rca(card), 2);
        SIM_CHECK_EQ(sd_card_bus_width(card), 4);
        uint8_t ext[512];
        sd_card_ext_csd(card, ext);
        // These bytes are what the driver's switch commands wrote: 183 is the bus width, 185 the
        // timing and 187 the power class.
        SIM_CHECK(ext[183] == 1 && ext[185] == 1 && ext[187] == 1);
        SIM_CHECK_EQ(sdmmc_sim_card_clock_hz(), 40000000u);
        std::vector<uint8_t> a = blocks_of(7, 5), back(5 * 512);
        SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(a.data(), 7, 5, kTimeoutMs), VelkHalSdErrorNone);
        SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(back.data(), 7, 5, kTimeoutMs), VelkHalSdErrorNone);
        // The round trip runs at the 40 MHz clock and so also shows that card and host agree on
        // width and timing.
        SIM_CHECK_EQ(back, a);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output.find("MMC init failed"), std::string::npos) << r.output;
    EXPECT_EQ(image(7, 5), blocks_of(7, 5));
}

TEST_F(SdmmcDriverTest, BlockTransfersMatchTheImageFile) {
    // Both completion paths: polled flags (as the system runs) and the event flag.
    for(bool have_rtos : {false, true}) {
        // Without a new image the second pass would find the blocks of the first and could pass
        // without writing any.
        std::filesystem::remove(config_.image_path);
        SimRunResult r = run(
            [](SdCard*) {
                SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
                // Aligned multi-block write, single blocks at both ends of the card.
                std::vector<uint8_t> a = blocks_of(100, 16);
                SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(a.data(), 100, 16, kTimeoutMs), VelkHalSdErrorNone);
                // The first and last block catch an off-by-one in the range check, which must let
                // kBlocks - 1 pass.
                std::vector<uint8_t> first = blocks_of(0, 1), last = blocks_of(kBlocks - 1, 1);
                SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(first.data(), 0, 1, kTimeoutMs), VelkHalSdErrorNone);
                SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(last.data(), kBlocks - 1, 1, kTimeoutMs), VelkHalSdErrorNone);
                // Unaligned write through the bounce buffer.
                std::vector<uint8_t> raw(3 * 512 + 1);
                std::vector<uint8_t> b = blocks_of(200, 3);
                memcpy(raw.data() + 1, b.data(), b.size());
                SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(raw.data() + 1, 200, 3, kTimeoutMs), VelkHalSdErrorNone);

                // Read back aligned and unaligned: the same data.
                std::vector<uint8_t> back(16 * 512);
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(back.data(), 100, 16, kTimeoutMs), VelkHalSdErrorNone);
                SIM_CHECK_EQ(back, a);
                // Offset 3 is a second kind of misalignment. The same blocks are then read aligned
                // as well, so an error in the unaligned write cannot hide behind the unaligned
                // read.
                std::vector<uint8_t> odd(3 * 512 + 3);
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(odd.data() + 3, 200, 3, kTimeoutMs), VelkHalSdErrorNone);
                SIM_CHECK(memcmp(odd.data() + 3, b.data(), b.size()) == 0);
                std::vector<uint8_t> aligned(3 * 512);
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(aligned.data(), 200, 3, kTimeoutMs), VelkHalSdErrorNone);
                SIM_CHECK_EQ(aligned, b);

                uint8_t block[2 * 512];
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, kBlocks - 1, 1, kTimeoutMs), VelkHalSdErrorNone);
                SIM_CHECK(memcmp(block, last.data(), 512) == 0);
                // A count of zero is a success and not a parameter error.
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, 5, 0, kTimeoutMs), VelkHalSdErrorNone);
                // Out of range, also where address + count wraps around 32 bits.
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, kBlocks - 1, 2, kTimeoutMs), VelkHalSdErrorParam);
                // 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would look like a valid end. The read
                // below does the same with a small address and a huge count.
                SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(block, 0xFFFFFFFFu, 2, kTimeoutMs), VelkHalSdErrorParam);
                SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, 2, 0xFFFFFFFFu, kTimeoutMs), VelkHalSdErrorParam);
                // Refused parameters must not mark the card as dead, unlike the transfer errors in
                // the next test.
                SIM_CHECK(velk_hal_sd_alive());
            },
            have_rtos);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << "have_rtos " << have_rtos << "\n" << r.describe();
        EXPECT_NE(r.output.find("Address out of range"), std::string::npos);
        EXPECT_EQ(image(100, 16), blocks_of(100, 16));
        EXPECT_EQ(image(0, 1), blocks_of(0, 1));
        EXPECT_EQ(image(kBlocks - 1, 1), blocks_of(kBlocks - 1, 1));
        EXPECT_EQ(image(200, 3), blocks_of(200, 3));
        // Block 99 lies just before the first written range and must still be zero.
        EXPECT_EQ(image(99, 1), std::vector<uint8_t>(512, 0)) << "nothing written around";
    }
}

TEST_F(SdmmcDriverTest, CardFaultsGiveTheDriverErrors) {
    // One fault and its expected outcome. `setup` injects the fault, `aligned` chooses between a
    // direct transfer and one through the bounce buffer, and `log` is a text that the driver's
    // output must contain.
    struct Case {
        const char* name;
        std::function<void(SdCard*)> setup;
        bool write;
        bool aligned;
        uint32_t count;
        VelkHalSdError expect;
        const char* log;
    } cases[] = {
        {"read fault", [](SdCard* c) { sd_card_set_fault(c, SdCardFaultRead, 10, 1); }, false, true, 1,
         VelkHalSdErrorCardEccFailed, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x00004000"},
        {"write fault", [](SdCard* c) { sd_card_set_fault(c, SdCardFaultWrite, 10, 1); }, true, true, 4,
         VelkHalSdErrorGeneralUnknownErr, "sdmmc_write_blocks_dma failed with error 0x00010000"},
        {"crc multi-block read", [](SdCard* c) { sd_card_set_fault(c, SdCardFaultCrc, 12, 1); }, false,
         true, 4, VelkHalSdErrorDataCrcFail, "DMA operation error 0x00000002 for 4 blocks at 0x0000000a"},
        {"crc multi-block write", [](SdCard* c) { sd_card_set_fault(c, SdCardFaultCrc, 12, 1); }, true,
         true, 4, VelkHalSdErrorDataCrcFail, "DMA operation error 0x00000002 for 4 blocks at 0x0000000a"},
        // A single block ends with CMD12 too, which a card in the transfer state does not answer.
        {"crc single block", [](SdCard* c) { sd_card_set_fault(c, SdCardFaultCrc, 10, 1); }, false, false,
         1, VelkHalSdErrorOther, "DMA operation error 0x00000006 for 1 blocks at 0x0000000a"},
    };
    for(const Case& c : cases) {
        std::filesystem::remove(config_.image_path);
        SimRunResult r = run([&](SdCard* card) {
            SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
            // The fault is set only after a good start-up, so the transfer is the first thing to
            // meet it.
            c.setup(card);
            std::vector<uint8_t> buf(4 * 512 + 1, 0x11);
            // The buffer has one spare byte, so the unaligned cases can start at offset 1 and
            // still hold four blocks.
            uint8_t* data = buf.data() + (c.aligned ? 0 : 1);
            // Transfers start at block 10. A fault on block 12 therefore strikes the third of four
            // blocks, after two good ones.
            VelkHalSdError e = c.write ? velk_hal_sdmmc_write_blocks(data, 10, c.count, kTimeoutMs)
                                       : velk_hal_sdmmc_read_blocks(data, 10, c.count, kTimeoutMs);
            sim_harness_print("\nresult %d\n", (int)e);
            SIM_CHECK_EQ(e, c.expect);
            VelkHalSdInfo info;
            // One failed transfer makes the driver give the card up, and the card information is
            // then refused too, although the card is still in place.
            SIM_CHECK(!velk_hal_sd_alive());
            SIM_CHECK_EQ(velk_hal_sdmmc_get_card_info(&info), VelkHalSdErrorCardAbsent);
            // A new start-up revives the card once the fault is gone.
            sd_card_set_fault(card, SdCardFaultNone);
            SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
            // The read is done after the write cases as well, to show that the card carries data
            // again and does not merely identify.
            SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(data, 10, c.count, kTimeoutMs), VelkHalSdErrorNone);
        });
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find(c.log), std::string::npos) << c.name << "\n" << r.output;
    }
}

TEST_F(SdmmcDriverTest, RemovedOrAbsentCard) {
    SimRunResult r = run([](SdCard* card) {
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        uint8_t block[512];
        SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, 0, 1, kTimeoutMs), VelkHalSdErrorNone);
        sd_card_set_removal_time(card, kern_time_ns() + 1000000);
        // 2 ms take the virtual clock past the removal, set 1 ms ahead, so the card is gone before
        // the read command is sent.
        velk_delay_ms(2);
        // No answer to the read command any more.
        SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(block, 0, 1, kTimeoutMs), VelkHalSdErrorOther);
        SIM_CHECK(!velk_hal_sd_alive());
        // Only failure is required here; which error a missing card gives at start-up is left
        // open.
        SIM_CHECK_NE(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        SIM_CHECK(!velk_hal_sd_alive());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("SD card init failed"), std::string::npos);

    // Removed in the middle of a multiple-block read: the data stops, the host times out.
    std::filesystem::remove(config_.image_path);
    r = run([](SdCard* card) {
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        std::vector<uint8_t> buf(64 * 512);
        // 64 blocks need 64 * 52.1 us = 3.3 ms, so a removal after 0.5 ms falls inside the
        // transfer, before the tenth block is through.
        sd_card_set_removal_time(card, kern_time_ns() + 500000);
        VelkHalSdError e = velk_hal_sdmmc_read_blocks(buf.data(), 0, 64, kTimeoutMs);
        sim_harness_print("\nresult %d\n", (int)e);
        SIM_CHECK_EQ(e, VelkHalSdErrorOther); // data time-out plus the unanswered CMD12
        SIM_CHECK(!velk_hal_sd_alive());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();

    config_.absent = true;
    r = run([](SdCard*) {
        SIM_CHECK_NE(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        VelkHalSdInfo info;
        SIM_CHECK_EQ(velk_hal_sdmmc_get_card_info(&info), VelkHalSdErrorCardAbsent);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // With no card at all both attempts must run and fail, MMC first and then SD.
    EXPECT_NE(r.output.find("MMC init failed, trying SD card"), std::string::npos);
    EXPECT_NE(r.output.find("SD card init failed"), std::string::npos);
}

TEST_F(SdmmcDriverTest, SlowProgrammingCardIsWaitedFor) {
    // 50 ms of programming after each write: the next command must wait for the transfer state.
    config_.write_busy_ns = 50000000;
    SimRunResult r = run([](SdCard* card) {
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        std::vector<uint8_t> a = blocks_of(1, 1), b = blocks_of(2, 2);
        uint64_t start = kern_time_ns();
        SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(a.data(), 1, 1, kTimeoutMs), VelkHalSdErrorNone);
        // The write returns only when the card is back in the transfer state. The wait is part of
        // the write itself and is not left to the next command.
        SIM_CHECK_EQ(sd_card_state(card, kern_time_ns()), SdCardStateTransfer);
        SIM_CHECK_GE(kern_time_ns() - start, 50000000ull);
        // This write follows at once. If the driver had not waited, the card would still be
        // programming and would refuse it.
        SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(b.data(), 2, 2, kTimeoutMs), VelkHalSdErrorNone);
        SIM_CHECK(velk_hal_sd_alive());
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output.find("sdmmc_wait_for_transfer_state failed"), std::string::npos) << r.output;
    // Blocks 1 to 3 cover both writes in one comparison.
    EXPECT_EQ(image(1, 3), blocks_of(1, 3));
}

TEST_F(SdmmcDriverTest, TransferTimesInVirtualTime) {
    // Latency and programming time are fixed here so that the sums below do not depend on the
    // defaults of the configuration.
    config_.command_latency_ns = 10000;
    config_.write_busy_ns = 1000000;
    SimRunResult r = run([](SdCard* card) {
        SIM_CHECK_EQ(velk_hal_sdmmc_init_card(), VelkHalSdErrorNone);
        // At 20 MHz on 4 lines: a short command with its response is 98 clocks (4.9 us) plus
        // the card's 10 us; data follows 10 us after the response; a block is 1042 clocks.
        const uint64_t cmd = 4900 + 10000, access = 10000, block = 52100;
        std::vector<uint8_t> buf(8 * 512);
        // In numbers: one block takes 14900 + 10000 + 52100 + 14900 = 91900 ns, and eight take
        // 14900 + 10000 + 416800 + 2 * 14900 = 471500 ns.
        struct { uint32_t count; uint64_t expect; } reads[] = {
            // CMD17, access, 1 block, then CMD13 for the transfer state.
            {1, cmd + access + block + cmd},
            // CMD18, access, 8 blocks, CMD12 from the interrupt, CMD13.
            {8, cmd + access + 8 * block + cmd + cmd},
        };
        for(auto& t : reads) {
            uint64_t start = kern_time_ns();
            SIM_CHECK_EQ(velk_hal_sdmmc_read_blocks(buf.data(), 0, t.count, kTimeoutMs), VelkHalSdErrorNone);
            uint64_t took = kern_time_ns() - start;
            sim_harness_print("\nread %u blocks: %llu ns (model %llu ns)\n", t.count,
                              (unsigned long long)took, (unsigned long long)t.expect);
            // The polling loop notices completion within its 1 us step.
            SIM_CHECK(took >= t.expect && took <= t.expect + 2000);
        }
        // A write: CMD24, 2 clocks, the block with its CRC token, then the card programs 1 ms while
        // the driver polls CMD13 (each 14.9 us) until the transfer state.
        uint64_t start = kern_time_ns();
        SIM_CHECK_EQ(velk_hal_sdmmc_write_blocks(buf.data(), 0, 1, kTimeoutMs), VelkHalSdErrorNone);
        uint64_t took = kern_time_ns() - start;
        // 14900 + 100 + 52500 = 67500 ns, the 100 ns being the two clocks before the data. With 1
        // ms of programming the write must take at least 1067500 ns, and at most 1099300 ns with
        // two more polls and 2 us of slack.
        uint64_t data_end = cmd + 100 + 52500;
        sim_harness_print("\nwrite 1 block: %llu ns\n", (unsigned long long)took);
        // The CMD13 that finds the transfer state follows the end of programming by at most one poll.
        SIM_CHECK(took >= data_end + 1000000 && took <= data_end + 1000000 + 2 * cmd + 2000);
        // Exactly one programming period: the reads above add no busy time, and the polling does
        // not prolong it.
        SIM_CHECK_EQ(sd_card_stats(card).busy_ns, 1000000);
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

} // namespace
