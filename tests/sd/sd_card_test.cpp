// The SD card model at command level: identification, registers, block data, card states,
// faults, removal and modelled durations.
#include <targets/sim/board/sd_card.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// 8 MiB gives 16384 blocks of 512 bytes. It is also a whole number of the 512 KiB units in which
// the card counts its capacity, 16 of them, so no test using this size sees it rounded.
constexpr uint64_t kImageSize = 8ull << 20;
// One clock lasts 2500 ns at this rate, which is the highest at which the card still answers
// identification commands.
constexpr uint32_t kIdentHz = 400000;
// One clock lasts 50 ns. The rate stays below the 25 MHz limit of default speed, so data passes
// without switching the card to high speed.
constexpr uint32_t kDataHz = 20000000;

// Bits hi..lo of a register sent most significant byte first.
uint64_t bits(const uint8_t* reg, size_t size, unsigned hi, unsigned lo) {
    // The result holds 64 bits, so a field may be at most that wide. Bit numbers run against the
    // byte order: in a 16-byte register bit 127 is the top bit of byte 0, and bits 11..8 are the
    // low half of byte 14.
    uint64_t v = 0;
    // The test compares before it decrements, so the body sees hi down to lo inclusive. With lo =
    // 0 the loop ends when the counter reaches 0, and the unsigned wrap after that is never used.
    for(unsigned bit = hi + 1; bit-- > lo;) {
        size_t byte = size - 1 - bit / 8;
        v = (v << 1) | ((reg[byte] >> (bit % 8)) & 1);
    }
    return v;
}

uint32_t state_of(uint32_t r1) {
    // Bits 12..9 of an R1 status hold the state the card was in when it received the command, not
    // the state the command leads to.
    return (r1 >> 9) & 0xF;
}

// Each test works on its own image in a fresh directory. SetUp only fills the configuration, and a
// test calls open_card itself, so changes to config_ have to come before that call.
class SdCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sd_card_test_XXXXXX";
        // mkdtemp writes the generated name over the XXXXXX, so the template must be a writable
        // array and not a string constant.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        config_.image_path = dir_ + "/card.img";
        config_.size_bytes = kImageSize;
    }
    void TearDown() override {
        // card_ is still null here in a test that never opened a card, such as the CRC test. The
        // card goes before the directory that holds its image.
        sd_card_free(card_);
        std::filesystem::remove_all(dir_);
    }

    void open_card() {
        std::string error;
        card_ = sd_card_alloc(config_, &error);
        ASSERT_NE(card_, nullptr) << error;
    }

    // Sends the command at now_ and then moves now_ to the end of the response, so consecutive
    // calls follow one another in virtual time. A caller that expects data passes `phase` to learn
    // whether the card really opened a data phase.
    SdCardResponse cmd(uint8_t index, uint32_t arg, SdCardDataPhase* phase = nullptr) {
        SdCardResponse r;
        SdCardDataPhase p = sd_card_command(card_, index, arg, now_, &r);
        now_ += r.duration_ns;
        if(phase) *phase = p;
        return r;
    }
    SdCardResponse acmd(uint8_t index, uint32_t arg, SdCardDataPhase* phase = nullptr) {
        // CMD55 announces that the next command is an application command. It carries the card's
        // address in the upper 16 bits, read afresh each time because the address changes during
        // identification.
        SdCardResponse r = cmd(55, (uint32_t)sd_card_rca(card_) << 16);
        EXPECT_EQ(r.type, SdCardResponseR1);
        // The status bit confirms that the card will take the next index as an application
        // command. Without it, index 13 would mean the plain status request instead of the 64-byte
        // SD status.
        EXPECT_TRUE(r.value[0] & SdCardStatusAppCmd);
        return cmd(index, arg, phase);
    }

    // Power-up to the transfer state at the identification clock, then the data clock.
    void bring_up(uint8_t width = 4) {
        // Clock and power come before the first command because the card stays silent without
        // power or above 400 kHz.
        sd_card_set_power(card_, true);
        sd_card_set_clock(card_, kIdentHz);
        cmd(0, 0);
        // CMD8 has to precede ACMD41. A high-capacity card that never saw it does not become
        // ready, and the loop below would not end.
        ASSERT_EQ(cmd(8, 0x1AA).type, SdCardResponseR7);
        SdCardResponse r;
        do {
            // Bit 30 of the argument says that the host supports high capacity. The card answers
            // with bit 31 clear while it is still starting, so the command is repeated until that
            // bit is set; the number of rounds follows init_busy_rounds.
            r = acmd(41, 0xC1100000);
            ASSERT_EQ(r.type, SdCardResponseR3);
        } while(!(r.value[0] & (1u << 31)));
        // CMD2, CMD3 and CMD7 must come in this order: they take the card from ready through
        // identification and standby to transfer. CMD7 uses the address that CMD3 has just
        // produced.
        ASSERT_EQ(cmd(2, 0).type, SdCardResponseR2);
        ASSERT_EQ(cmd(3, 0).type, SdCardResponseR6);
        ASSERT_EQ(cmd(7, (uint32_t)sd_card_rca(card_) << 16).type, SdCardResponseR1b);
        sd_card_set_clock(card_, kDataHz);
        if(width == 4) {
            // Card and host each have their own width setting and both must change. If only one
            // did, every data block would end in a CRC error. With width 1 neither is touched.
            ASSERT_EQ(acmd(6, 2).type, SdCardResponseR1);
            sd_card_set_host_bus_width(card_, 4);
        }
        ASSERT_EQ(sd_card_state(card_, now_), SdCardStateTransfer);
    }

    SdCardDataResult read_block(uint32_t block, uint8_t* data) {
        SdCardDataPhase phase;
        SdCardResponse r = cmd(17, block, &phase);
        // NoData here means that the command was refused. The same result comes from the read
        // itself when an accepted command yields no data, so a caller that must tell the two apart
        // sends CMD17 on its own.
        if(r.type != SdCardResponseR1 || phase != SdCardDataPhaseRead) return SdCardDataResultNoData;
        uint64_t d;
        SdCardDataResult res = sd_card_read_data(card_, data, 512, now_, &d);
        // The transfer time is added after the command time, so now_ ends at the last bit of the
        // block.
        now_ += d;
        return res;
    }

    // CMD25 with `n` blocks, then CMD12; returns the first block result that was not Ok.
    SdCardDataResult write_blocks(uint32_t block, const uint8_t* data, uint32_t n) {
        SdCardDataPhase phase;
        SdCardResponse r = cmd(25, block, &phase);
        // A refused CMD25 has opened no transfer, so the helper returns without sending CMD12.
        if(r.type != SdCardResponseR1 || phase != SdCardDataPhaseWrite) return SdCardDataResultNoData;
        SdCardDataResult res = SdCardDataResultOk;
        // Stops at the first block that is not accepted; the blocks after it are not sent, while
        // those before it stay written.
        for(uint32_t i = 0; i < n && res == SdCardDataResultOk; i++) {
            uint64_t d;
            res = sd_card_write_data(card_, data + i * 512, 512, now_, &d);
            now_ += d;
        }
        // CMD12 closes the open-ended write, also after a failed block. The card may still be
        // programming when the helper returns, so a test that goes on to read or write first moves
        // now_ past write_busy_ns.
        cmd(12, 0);
        return res;
    }

    // Asking for the status is not free of effects: it advances now_ by one command, and an
    // illegal-command bit that it reports is cleared.
    uint32_t status() {
        SdCardResponse r = cmd(13, (uint32_t)sd_card_rca(card_) << 16);
        EXPECT_EQ(r.type, SdCardResponseR1);
        return r.value[0];
    }

    std::string dir_;
    SdCardConfig config_;
    // Owned by the fixture. A test that frees the card itself sets this to null, because TearDown
    // frees whatever is still stored here.
    SdCard* card_ = nullptr;
    // Virtual time in nanoseconds. The helpers advance it, but a test that calls sd_card_read_data
    // or sd_card_write_data directly has to add the returned duration itself where it matters.
    uint64_t now_ = 0;
};

TEST_F(SdCardTest, Crc7MatchesKnownCommandFrames) {
    // A frame is 0x40 plus the command index, then the 32-bit argument with its highest byte
    // first. CMD17 therefore starts with 0x40 + 17 = 0x51.
    struct { uint8_t frame[5]; uint8_t crc; } cases[] = {
        {{0x40, 0, 0, 0, 0}, 0x4A}, // CMD0
        {{0x48, 0, 0, 0x01, 0xAA}, 0x43}, // CMD8 0x1AA
        {{0x51, 0, 0, 0, 0}, 0x2A}, // CMD17 0
    };
    for(auto& c : cases) EXPECT_EQ(sd_card_crc7(c.frame, 5), c.crc);
}

TEST_F(SdCardTest, IdentificationAnswersAsAnSdCard) {
    // Two ACMD41 rounds must answer busy and the third must answer ready. The value is set before
    // open_card because the card receives its configuration there.
    config_.init_busy_rounds = 2;
    open_card();
    sd_card_set_power(card_, true);
    sd_card_set_clock(card_, kIdentHz);

    EXPECT_EQ(cmd(0, 0).type, SdCardResponseNone);
    EXPECT_EQ(cmd(1, 0xC0FF8000).type, SdCardResponseNone) << "no answer to the MMC start";
    // A fresh CMD0 returns the card to idle after the unanswered CMD1, so the SD sequence starts
    // from a known state.
    cmd(0, 0);
    SdCardResponse r = cmd(8, 0x1AA);
    ASSERT_EQ(r.type, SdCardResponseR7);
    EXPECT_EQ(r.value[0], 0x1AAu);

    for(int round = 0; round < 2; round++) {
        r = acmd(41, 0xC1100000);
        ASSERT_EQ(r.type, SdCardResponseR3);
        EXPECT_FALSE(r.value[0] & (1u << 31)) << "busy in round " << round;
        EXPECT_EQ(sd_card_state(card_, now_), SdCardStateIdle);
    }
    r = acmd(41, 0xC1100000);
    // Bit 31 is ready, bit 30 is high capacity, and bits 23..15 form the voltage window.
    EXPECT_EQ(r.value[0], 0xC0FF8000u) << "ready, high capacity, 2.7-3.6 V";
    EXPECT_EQ(sd_card_state(card_, now_), SdCardStateReady);

    r = cmd(2, 0);
    ASSERT_EQ(r.type, SdCardResponseR2);
    EXPECT_EQ(r.value[0] >> 24, 0x4Du);
    r = cmd(3, 0);
    ASSERT_EQ(r.type, SdCardResponseR6);
    // In the R6 response the card's new address fills the upper 16 bits and a short status the
    // lower ones. Bits 12..9 still hold the state as in R1.
    uint16_t rca = (uint16_t)(r.value[0] >> 16);
    EXPECT_NE(rca, 0);
    // The response names the state in which CMD3 arrived, while the card has already moved on to
    // standby. The CMD7 check below shows the same lag, with standby in the response and transfer
    // in the next status.
    EXPECT_EQ((r.value[0] >> 9) & 0xF, (uint32_t)SdCardStateIdent);
    EXPECT_EQ(sd_card_state(card_, now_), SdCardStateStandby);

    EXPECT_EQ(cmd(9, 0x1234u << 16).type, SdCardResponseNone) << "another card's address";
    EXPECT_EQ(cmd(9, (uint32_t)rca << 16).type, SdCardResponseR2);
    r = cmd(7, (uint32_t)rca << 16);
    EXPECT_EQ(r.type, SdCardResponseR1b);
    EXPECT_EQ(state_of(r.value[0]), (uint32_t)SdCardStateStandby);
    EXPECT_EQ(state_of(status()), (uint32_t)SdCardStateTransfer);
    EXPECT_TRUE(status() & SdCardStatusReadyForData);
}

TEST_F(SdCardTest, HighCapacityCardNeedsCmd8AndHcs) {
    // With no busy rounds a card that accepts the host is ready on the first ACMD41, so ten
    // unsuccessful tries mean a refusal and not a slow start.
    config_.init_busy_rounds = 0;
    struct { bool send_cmd8; uint32_t acmd41_arg; bool ready; } cases[] = {
        {true, 0xC1100000, true},
        {true, 0x80100000, false}, // no HCS
        {false, 0xC1100000, false}, // the host never announced version 2
    };
    open_card();
    for(auto& c : cases) {
        // The power cycle makes the card forget the CMD8 of the case before. Without it the third
        // case, which leaves CMD8 out, would not test anything.
        sd_card_set_power(card_, false);
        sd_card_set_power(card_, true);
        sd_card_set_clock(card_, kIdentHz);
        if(c.send_cmd8) cmd(8, 0x1AA);
        SdCardResponse r;
        for(int i = 0; i < 10 && !(r.value[0] >> 31); i++) r = acmd(41, c.acmd41_arg);
        EXPECT_EQ((r.value[0] >> 31) != 0, c.ready) << c.send_cmd8 << " " << std::hex << c.acmd41_arg;
    }
}

TEST_F(SdCardTest, IdentificationNeedsSlowClockAndPower) {
    open_card();
    // Each step changes one condition: first the clock is right but power is missing, then power
    // is on but the clock is too fast, and finally both fit and the same CMD8 is answered.
    sd_card_set_clock(card_, kIdentHz);
    EXPECT_EQ(cmd(8, 0x1AA).type, SdCardResponseNone) << "no power";
    sd_card_set_power(card_, true);
    sd_card_set_clock(card_, 25000000);
    EXPECT_EQ(cmd(8, 0x1AA).type, SdCardResponseNone) << "identification above 400 kHz";
    sd_card_set_clock(card_, kIdentHz);
    EXPECT_EQ(cmd(8, 0x1AA).type, SdCardResponseR7);
}

TEST_F(SdCardTest, RegistersDescribeTheImage) {
    open_card();
    EXPECT_EQ(sd_card_block_count(card_), kImageSize / 512);

    uint8_t cid[16], csd[16], scr[8];
    sd_card_cid(card_, cid);
    EXPECT_EQ(bits(cid, 16, 127, 120), 0x4Du);
    EXPECT_EQ(bits(cid, 16, 119, 104), (uint64_t)('M' << 8 | 'V'));
    // The product name follows one manufacturer byte and two OEM bytes, so it starts at byte 3 and
    // is five characters long without a terminator.
    EXPECT_EQ(std::string((const char*)cid + 3, 5), "SIMSD");
    EXPECT_EQ(bits(cid, 16, 55, 24), 0x5EED0123u);
    // The year is stored as an offset from 2000, so 24 stands for 2024; the next four bits hold
    // the month, here June.
    EXPECT_EQ(bits(cid, 16, 19, 12), 24u);
    EXPECT_EQ(bits(cid, 16, 11, 8), 6u);
    // The last byte holds the CRC7 of the 15 bytes before it in its upper seven bits and a fixed 1
    // as the end bit.
    EXPECT_EQ(cid[15], (uint8_t)(sd_card_crc7(cid, 15) << 1 | 1));

    sd_card_csd(card_, csd);
    EXPECT_EQ(bits(csd, 16, 127, 126), 1u) << "CSD version 2";
    // The capacity field counts units of 1024 blocks, less one. For the 8 MiB image it holds 15,
    // and (15 + 1) * 1024 = 16384 blocks.
    EXPECT_EQ((bits(csd, 16, 69, 48) + 1) * 1024, kImageSize / 512);
    // The block length is stored as a power of two: 2^9 = 512 bytes.
    EXPECT_EQ(bits(csd, 16, 83, 80), 9u);
    EXPECT_EQ(csd[15], (uint8_t)(sd_card_crc7(csd, 15) << 1 | 1));

    sd_card_scr(card_, scr);
    EXPECT_EQ(bits(scr, 8, 51, 48) & 0x4, 0x4u) << "4-bit bus supported";
    EXPECT_EQ(bits(scr, 8, 59, 56), 2u);
}

TEST_F(SdCardTest, RegisterReadsThroughDataPhases) {
    open_card();
    // Starts on one line so that the SD status can be read both before and after the switch to
    // four.
    bring_up(1);
    SdCardDataPhase phase;
    uint64_t d;
    uint8_t sd_status[64];
    // Index 13 after CMD55 delivers the 64-byte SD status as data, unlike the plain CMD13 used by
    // status(). The card stays in the data state until those bytes are read.
    ASSERT_EQ(acmd(13, 0, &phase).type, SdCardResponseR1);
    ASSERT_EQ(phase, SdCardDataPhaseRead);
    EXPECT_EQ(sd_card_state(card_, now_), SdCardStateData);
    ASSERT_EQ(sd_card_read_data(card_, sd_status, 64, now_, &d), SdCardDataResultOk);
    EXPECT_EQ(bits(sd_status, 64, 511, 510), 0u) << "1-bit bus";
    EXPECT_EQ(bits(sd_status, 64, 399, 396), 1u) << "UHS speed grade";
    EXPECT_EQ(sd_card_state(card_, now_), SdCardStateTransfer);

    uint8_t scr[8], expect[8];
    ASSERT_EQ(acmd(51, 0, &phase).type, SdCardResponseR1);
    ASSERT_EQ(sd_card_read_data(card_, scr, 8, now_, &d), SdCardDataResultOk);
    sd_card_scr(card_, expect);
    // The SCR sent over the bus must equal the one the model returns directly, so the two ways to
    // the register cannot drift apart.
    EXPECT_EQ(memcmp(scr, expect, 8), 0);

    ASSERT_EQ(acmd(6, 2).type, SdCardResponseR1);
    sd_card_set_host_bus_width(card_, 4);
    acmd(13, 0);
    ASSERT_EQ(sd_card_read_data(card_, sd_status, 64, now_, &d), SdCardDataResultOk);
    EXPECT_EQ(bits(sd_status, 64, 511, 510), 2u) << "4-bit bus";
}

TEST_F(SdCardTest, BlocksGoToTheImageFile) {
    open_card();
    bring_up();
    std::vector<uint8_t> data(4 * 512);
    // i * 7 repeats every 256 bytes and would make all four blocks equal. Adding i / 512 makes
    // each block differ, so swapped or repeated blocks are noticed.
    for(size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + i / 512);
    uint32_t last = (uint32_t)sd_card_block_count(card_) - 4;
    ASSERT_EQ(write_blocks(last, data.data(), 4), SdCardDataResultOk);
    EXPECT_EQ(sd_card_stats(card_).blocks_written, 4u);

    std::vector<uint8_t> file(4 * 512);
    std::ifstream in(config_.image_path, std::ios::binary);
    in.seekg((std::streamoff)last * 512);
    in.read((char*)file.data(), (std::streamsize)file.size());
    // The image already holds the data although the card is still programming: the busy time
    // delays later commands, not the file contents.
    EXPECT_EQ(file, data);

    // Busy while programming; a read command then is illegal and reported with the next status.
    uint32_t s = status();
    EXPECT_EQ(state_of(s), (uint32_t)SdCardStateProgram);
    EXPECT_FALSE(s & SdCardStatusReadyForData);
    uint8_t block[512];
    EXPECT_EQ(read_block(last, block), SdCardDataResultNoData);
    EXPECT_TRUE(status() & SdCardStatusIllegalCommand);
    EXPECT_FALSE(status() & SdCardStatusIllegalCommand) << "cleared once reported";
    // Without this step the read below would still meet a programming card and be refused like the
    // one above.
    now_ += config_.write_busy_ns;
    EXPECT_EQ(state_of(status()), (uint32_t)SdCardStateTransfer);

    for(uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(read_block(last + i, block), SdCardDataResultOk);
        EXPECT_EQ(memcmp(block, data.data() + i * 512, 512), 0) << i;
    }
    EXPECT_EQ(sd_card_stats(card_).blocks_read, 4u);
    // 4 blocks of 52.1 us each way at 20 MHz on 4 lines; 1 ms of programming.
    std::string json = sd_card_report_json(card_);
    // Only four blocks are counted as read; the read refused during programming adds nothing.
    EXPECT_NE(json.find("\"blocks_read\": 4, \"blocks_written\": 4,"), std::string::npos) << json;
    // 2048 bytes in 4 * 52.1 us give 9827255 bytes per second, with the fraction cut off. A write
    // block takes 52.5 us because of its CRC status, so 2048 bytes in 210 us give 9752380.
    EXPECT_NE(json.find("\"read_bytes_per_second\": 9827255,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"write_bytes_per_second\": 9752380,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"programming_seconds\": 0.001000000,"), std::string::npos) << json;
    // Busy time: the commands, both transfers and the programming, overlaps counted once.
    const SdCardStats& st = sd_card_stats(card_);
    EXPECT_GT(st.active_ns, st.read_bus_ns + st.write_bus_ns + st.busy_ns);
    EXPECT_LE(st.active_ns, now_ + 2000000); // never more than the time that passed (+ the last programming)
    char busy[64];
    snprintf(busy, sizeof(busy), "\"busy_seconds\": %.9f,", st.active_ns / 1e9);
    EXPECT_NE(json.find(busy), std::string::npos) << json << " " << busy;

    // Out of range: refused at the command, or when a multiple-block read runs off the end.
    SdCardResponse r = cmd(17, (uint32_t)sd_card_block_count(card_));
    EXPECT_TRUE(r.value[0] & SdCardStatusOutOfRange);
    SdCardDataPhase phase;
    // last + 3 is the final block, 16383. The first read succeeds, the second would need block
    // 16384 and gets no data, and the error bit arrives with the response to CMD12.
    cmd(18, last + 3, &phase);
    uint64_t d;
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_, &d), SdCardDataResultOk);
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_, &d), SdCardDataResultNoData);
    EXPECT_TRUE(cmd(12, 0).value[0] & SdCardStatusOutOfRange);
}

TEST_F(SdCardTest, ZerosKeepAHoleSparseAndStillOverwriteData) {
    open_card();
    bring_up();
    auto allocated = [&] {
        struct stat st {};
        EXPECT_EQ(stat(config_.image_path.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever block size the file system uses.
        return (uint64_t)st.st_blocks * 512;
    };
    // A cleared 32 KiB cluster in a hole of the image allocates nothing on the host.
    std::vector<uint8_t> zeros(64 * 512, 0);
    uint64_t before = allocated();
    ASSERT_EQ(write_blocks(4096, zeros.data(), 64), SdCardDataResultOk);
    now_ += config_.write_busy_ns;
    // Half of the 32 KiB written is the tolerance: it leaves room for a little file system
    // overhead but still fails if the zeros were really stored.
    EXPECT_LT(allocated(), before + 16 * 1024);

    // Zeros over data are written like any other block.
    std::vector<uint8_t> data(512, 0xA7);
    // The 0xA7 block fills part of the hole first. If the zeros written next were skipped here as
    // well, the read would return the old bytes.
    ASSERT_EQ(write_blocks(8192, data.data(), 1), SdCardDataResultOk);
    now_ += config_.write_busy_ns;
    ASSERT_EQ(write_blocks(8192, zeros.data(), 1), SdCardDataResultOk);
    now_ += config_.write_busy_ns;
    uint8_t block[512];
    ASSERT_EQ(read_block(8192, block), SdCardDataResultOk);
    EXPECT_EQ(memcmp(block, zeros.data(), 512), 0);
    // 64 + 1 + 1 blocks: zeros that allocate nothing in the file still count as written by the
    // card.
    EXPECT_EQ(sd_card_stats(card_).blocks_written, 66u);
}

TEST_F(SdCardTest, ImageIsSparseAndExistingSizeWins) {
    open_card();
    struct stat st {};
    ASSERT_EQ(stat(config_.image_path.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, kImageSize);
    EXPECT_LT((uint64_t)st.st_blocks * 512, kImageSize / 4) << "blank image is sparse";
    sd_card_free(card_);
    card_ = nullptr;

    // An existing image keeps its size, rounded down to the 512 KiB capacity unit.
    ASSERT_EQ(truncate(config_.image_path.c_str(), (off_t)(3 * 512 * 1024 + 1000)), 0);
    config_.size_bytes = 1ull << 30;
    open_card();
    EXPECT_EQ(sd_card_block_count(card_), 3u * 1024);

    SdCardConfig bad = config_;
    // The parent directory does not exist, so the image can be neither opened nor created.
    bad.image_path = dir_ + "/missing/card.img";
    std::string error;
    EXPECT_EQ(sd_card_alloc(bad, &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST_F(SdCardTest, DataNeedsMatchingWidthAndDefaultSpeedClock) {
    open_card();
    bring_up(1);
    uint8_t block[512];
    struct { uint32_t hz; uint8_t host_width; SdCardDataResult expect; } cases[] = {
        {25000000, 1, SdCardDataResultOk},
        {25000001, 1, SdCardDataResultCrcError}, // the card was never switched to high speed
        {80000000, 1, SdCardDataResultCrcError},
        {20000000, 4, SdCardDataResultCrcError}, // card on 1 bit, host samples 4
    };
    // The cases share one card that stays on one line throughout. A read that ends in a CRC error
    // leaves it ready for the next CMD17, so no new start-up is needed between them.
    for(auto& c : cases) {
        sd_card_set_clock(card_, c.hz);
        sd_card_set_host_bus_width(card_, c.host_width);
        // The width is a uint8_t and would be printed as a character without the cast.
        EXPECT_EQ(read_block(0, block), c.expect) << c.hz << " Hz, " << (int)c.host_width << " bits";
    }
}

TEST_F(SdCardTest, InjectedFaults) {
    open_card();
    bring_up();
    std::vector<uint8_t> data(4 * 512, 0xA5);
    uint8_t block[512];
    SdCardDataPhase phase;

    // The fault sits on block 2, and the read of its neighbour, block 1, must still succeed.
    sd_card_set_fault(card_, SdCardFaultRead, 2, 1);
    EXPECT_EQ(read_block(1, block), SdCardDataResultOk);
    SdCardResponse r = cmd(17, 2, &phase);
    EXPECT_TRUE(r.value[0] & SdCardStatusCardEccFailed);
    EXPECT_EQ(phase, SdCardDataPhaseNone);
    // A multiple-block read running into the bad block gets no data for it.
    cmd(18, 1, &phase);
    uint64_t d;
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_, &d), SdCardDataResultOk);
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_, &d), SdCardDataResultNoData);
    EXPECT_TRUE(cmd(12, 0).value[0] & SdCardStatusCardEccFailed);

    sd_card_set_fault(card_, SdCardFaultWrite, 2, 1);
    now_ += 10000000;
    r = cmd(24, 2, &phase);
    EXPECT_TRUE(r.value[0] & SdCardStatusError);
    EXPECT_EQ(phase, SdCardDataPhaseNone);
    // Blocks 0 and 1 are accepted, block 2 is refused, and the helper stops there without sending
    // block 3. That is why the counter below stands at 2.
    EXPECT_EQ(write_blocks(0, data.data(), 4), SdCardDataResultCrcError) << "block 2 refused";
    EXPECT_EQ(sd_card_stats(card_).blocks_written, 2u);

    sd_card_set_fault(card_, SdCardFaultCrc);
    // The two accepted blocks have left the card programming. The 10 ms let that end, as a read
    // during it would be refused instead of reaching the CRC fault.
    now_ += 10000000;
    EXPECT_EQ(read_block(5, block), SdCardDataResultCrcError);
    EXPECT_EQ(write_blocks(5, data.data(), 1), SdCardDataResultCrcError);

    sd_card_set_fault(card_, SdCardFaultNone);
    now_ += 10000000;
    EXPECT_EQ(read_block(5, block), SdCardDataResultOk);
    // A lower bound, since the test does not fix how many errors one failed transfer adds.
    EXPECT_GE(sd_card_stats(card_).errors, 5u);
}

TEST_F(SdCardTest, RemovalAtVirtualTime) {
    open_card();
    bring_up();
    uint8_t block[512];
    sd_card_set_removal_time(card_, now_ + 1000000);
    EXPECT_EQ(read_block(0, block), SdCardDataResultOk);
    SdCardDataPhase phase;
    cmd(18, 0, &phase);
    uint64_t d;
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_, &d), SdCardDataResultOk);
    // The time argument alone places this read after the removal; now_ follows two lines further
    // on.
    EXPECT_EQ(sd_card_read_data(card_, block, 512, now_ + 1000000, &d), SdCardDataResultNoData)
        << "gone in the middle of a transfer";
    now_ += 1000000;
    EXPECT_FALSE(sd_card_present(card_, now_));
    EXPECT_EQ(cmd(13, (uint32_t)sd_card_rca(card_) << 16).type, SdCardResponseNone);
    // A removed card stays removed: cycling the power must not bring it back.
    sd_card_set_power(card_, false);
    sd_card_set_power(card_, true);
    EXPECT_EQ(cmd(8, 0x1AA).type, SdCardResponseNone);
}

TEST_F(SdCardTest, FaultOptions) {
    open_card();
    struct { const char* option; bool ok; } cases[] = {
        {"read", true}, {"write", true}, {"crc", true}, {"absent", true}, {"remove-at=1.5", true},
        {"remove-at=", false}, {"remove-at=-1", false}, {"remove-at=2x", false}, {"slow", false},
    };
    for(auto& c : cases) {
        std::string error;
        // The options pile up on one card, and a rejected one must set the error text while an
        // accepted one leaves it empty.
        EXPECT_EQ(sd_card_apply_fault_option(card_, c.option, &error), c.ok) << c.option;
        EXPECT_EQ(error.empty(), c.ok) << c.option;
    }
    EXPECT_FALSE(sd_card_present(card_, 0)) << "absent";

    SdCardConfig cfg = config_;
    sd_card_free(card_);
    card_ = nullptr;
    // A fresh card is needed because the one above has collected all the accepted faults, "absent"
    // among them.
    open_card();
    ASSERT_TRUE(sd_card_apply_fault_option(card_, "remove-at=1.5", nullptr));
    // 1.5 s is 1500000000 ns. The card is present up to the nanosecond before and gone from
    // exactly that time on.
    EXPECT_TRUE(sd_card_present(card_, 1499999999));
    EXPECT_FALSE(sd_card_present(card_, 1500000000));

    // A card that is absent from the start needs no image file.
    cfg.absent = true;
    cfg.image_path = dir_ + "/none/card.img";
    SdCard* none = sd_card_alloc(cfg, nullptr);
    ASSERT_NE(none, nullptr);
    sd_card_set_power(none, true);
    sd_card_set_clock(none, kIdentHz);
    SdCardResponse r;
    sd_card_command(none, 8, 0x1AA, 0, &r);
    EXPECT_EQ(r.type, SdCardResponseNone);
    // This card is not stored in card_, so TearDown would not free it.
    sd_card_free(none);
}

TEST_F(SdCardTest, MultiMediaCardPersonality) {
    config_.mmc = true;
    config_.init_busy_rounds = 1;
    open_card();
    sd_card_set_power(card_, true);
    sd_card_set_clock(card_, kIdentHz);
    EXPECT_EQ(cmd(8, 0x1AA).type, SdCardResponseNone) << "no SD interface condition";
    EXPECT_EQ(cmd(55, 0).type, SdCardResponseNone) << "no SD application commands";
    EXPECT_EQ(cmd(1, 0xC0FF8000).value[0], 0x40FF8080u) << "busy";
    // The two answers differ only in bit 31, which tells a starting card from a ready one. The
    // single busy round comes from init_busy_rounds.
    EXPECT_EQ(cmd(1, 0xC0FF8000).value[0], 0xC0FF8080u) << "ready, sector mode";
    ASSERT_EQ(cmd(2, 0).type, SdCardResponseR2);
    EXPECT_EQ(cmd(3, 0).type, SdCardResponseNone) << "relative address 0 is reserved";
    // The host chooses the address of an MMC and sends it with CMD3, whereas an SD card picks its
    // own and reports it.
    SdCardResponse r = cmd(3, 2u << 16);
    ASSERT_EQ(r.type, SdCardResponseR1);
    EXPECT_EQ(sd_card_rca(card_), 2);
    EXPECT_TRUE(r.value[0] & SdCardStatusIllegalCommand) << "the refused CMD3 is reported";
    ASSERT_EQ(cmd(7, 2u << 16).type, SdCardResponseR1b);
    sd_card_set_clock(card_, kDataHz);

    SdCardDataPhase phase;
    uint64_t d;
    uint8_t ext[512];
    // In the transfer state CMD8 means something else to an MMC: it sends the 512-byte extended
    // CSD.
    ASSERT_EQ(cmd(8, 2u << 16, &phase).type, SdCardResponseR1);
    ASSERT_EQ(phase, SdCardDataPhaseRead);
    ASSERT_EQ(sd_card_read_data(card_, ext, 512, now_, &d), SdCardDataResultOk);
    // The sector count is stored lowest byte first. The top byte is widened before the shift
    // because a value of 0x80 or more shifted by 24 would not fit an int.
    uint32_t sectors = ext[212] | ext[213] << 8 | ext[214] << 16 | (uint32_t)ext[215] << 24;
    EXPECT_EQ(sectors, kImageSize / 512);

    // The argument holds the access mode, then the register index, then the value: 0x03B70100
    // writes 1 to register 0xB7 = 183, the bus width. A refused switch keeps the previous width,
    // so both error cases still expect 8. The last switch returns to one line, the host's width in
    // this test, so the block reads below can match.
    struct { uint32_t arg; bool error; uint8_t width; } switches[] = {
        {0x03B70100, false, 4}, {0x03B70200, false, 8}, {0x03B70900, true, 8}, {0x03C00100, true, 8},
        {0x03B70000, false, 1},
    };
    for(auto& sw : switches) {
        ASSERT_EQ(cmd(6, sw.arg).type, SdCardResponseR1b);
        uint32_t s = status();
        // A refused switch also passes through programming; only bit 7 of the status tells it from
        // a successful one.
        EXPECT_EQ(state_of(s), (uint32_t)SdCardStateProgram) << std::hex << sw.arg;
        EXPECT_EQ((s & (1u << 7)) != 0, sw.error) << std::hex << sw.arg;
        now_ += 100000;
        EXPECT_TRUE(status() & SdCardStatusReadyForData);
        EXPECT_EQ(sd_card_bus_width(card_), sw.width) << std::hex << sw.arg;
    }
    // 40 MHz needs high-speed timing.
    sd_card_set_clock(card_, 40000000);
    uint8_t block[512];
    EXPECT_EQ(read_block(0, block), SdCardDataResultCrcError);
    // Register 0xB9 = 185 selects the timing, and the value 1 turns high speed on. The read that
    // failed at 40 MHz then succeeds with nothing else changed.
    cmd(6, 0x03B90100);
    now_ += 100000;
    EXPECT_EQ(read_block(0, block), SdCardDataResultOk);
}

TEST_F(SdCardTest, ModelledDurations) {
    config_.command_latency_ns = 10000;
    config_.write_busy_ns = 300000;
    open_card();
    sd_card_set_power(card_, true);
    sd_card_set_clock(card_, kIdentHz);
    // 48 command bits + 50 response bits at 400 kHz = 245 us, plus the latency.
    EXPECT_EQ(cmd(8, 0x1AA).duration_ns, 245000u + 10000u);
    // No response: the host gives up after 64 clocks.
    EXPECT_EQ(cmd(1, 0).duration_ns, (48u + 64u) * 2500u);
    now_ = 0;
    bring_up();
    // A 512-byte block on 4 lines: 1024 clocks + 16 CRC + start and end = 1042 clocks at 20 MHz.
    uint8_t block[512] = {};
    SdCardDataPhase phase;
    cmd(17, 0, &phase);
    uint64_t d;
    sd_card_read_data(card_, block, 512, now_, &d);
    EXPECT_EQ(d, 52100u);
    EXPECT_EQ(sd_card_bus_time_ns(card_, 8 * 512, 512, false), 8u * 52100u);
    // The CRC status adds 8 clocks to the 1042 of a read block, so 1050 * 50 ns = 52500 ns.
    EXPECT_EQ(sd_card_bus_time_ns(card_, 512, 512, true), 52500u) << "with the CRC status token";

    // The single-block write keeps the card programming for write_busy_ns after its data.
    cmd(24, 1, &phase);
    sd_card_write_data(card_, block, 512, now_, &d);
    // Programming starts when the data ends, not when the command was sent. The checks below hold
    // the limit to the nanosecond: still programming one before it, back in transfer at it.
    uint64_t end = now_ + d + 300000;
    EXPECT_EQ(sd_card_state(card_, end - 1), SdCardStateProgram);
    EXPECT_EQ(sd_card_state(card_, end), SdCardStateTransfer);
    EXPECT_EQ(sd_card_stats(card_).busy_ns, 300000u);

    // A configured card rate below the bus rate caps it.
    sd_card_free(card_);
    card_ = nullptr;
    // At 5000000 bytes per second a block takes 102400 ns, longer than the 52100 ns on the bus, so
    // the card's rate decides. It limits reads only; the write time below stays at 52500 ns.
    config_.read_bytes_per_second = 5000000;
    open_card();
    sd_card_set_clock(card_, kDataHz);
    sd_card_set_host_bus_width(card_, 4);
    EXPECT_EQ(sd_card_bus_time_ns(card_, 512, 512, false), 102400u);
    EXPECT_EQ(sd_card_bus_time_ns(card_, 512, 512, true), 52500u);
}

} // namespace
