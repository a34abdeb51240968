// The board and chip models on their own: line sampling, the backup-domain file, the OTP file.
#include <board/board_nvm.h>
#include <board/board_otp.h>
#include <chip/chip_memory_sim.h>
#include <chip/chip_usart_sim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

std::filesystem::path temp_dir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("hal_models_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace

TEST(UartFrame, ReceiverSamplesAtItsOwnRate) {
    struct Case {
        uint8_t byte;
        uint32_t sender, receiver;
        uint8_t expected;
        bool framing, noise;
    } cases[] = {
        {0xA5, 115200, 115200, 0xA5, false, false},
        {0x00, 115200, 115200, 0x00, false, false},
        {0xFF, 9600, 9600, 0xFF, false, false},
        // Within the sampling tolerance (about 5 % for the stop bit) bytes arrive intact.
        {0x3C, 115200, 119000, 0x3C, false, false},
        {0x3C, 115200, 111500, 0x3C, false, false},
        // A receiver at half the rate samples every second sender bit: start reads data bit 0.
        {0x55, 115200, 57600, 0xFF, false, true},
        // Twice the rate: each sender bit is sampled twice; the stop sample lands in data bit 3.
        {0x0F, 57600, 115200, 0xFE, false, false},
        {0x00, 57600, 115200, 0x00, true, false},
        // 230400 sampled at 115200: the mismatched console.
        {'A', 230400, 115200, 0xFC, false, true},
    };
    for(const Case& c : cases) {
        ChipUartFrame f = chip_uart_frame_decode(c.byte, c.sender, c.receiver);
        EXPECT_EQ(f.byte, c.expected) << std::hex << int(c.byte) << " " << c.sender << "->" << c.receiver;
        EXPECT_EQ(f.framing_error, c.framing) << std::hex << int(c.byte);
        EXPECT_EQ(f.noise_error, c.noise) << std::hex << int(c.byte);
    }
}

TEST(BoardNvmFile, CreatedBlankKeptAndChecked) {
    auto dir = temp_dir();
    std::string path = (dir / "nvm.bin").string();
    {
        BoardNvm nvm;
        ASSERT_TRUE(nvm.open({path, BoardNvmContentKeep, 1})) << nvm.error();
        EXPECT_EQ(std::filesystem::file_size(path), BoardNvm::kFileSize);
        // The chip's backup SRAM is the file: a write lands in it at once.
        uint8_t* sram = static_cast<uint8_t*>(const_cast<void*>(chip_memory_map(CHIP_BKPSRAM_BASE, 4)));
        ASSERT_EQ(sram, nvm.data());
        EXPECT_EQ(sram[0], 0);
        std::memcpy(sram, "\x05\x00\x0B\xB0", 4);
    }
    {
        std::ifstream in(path, std::ios::binary);
        char head[4];
        in.read(head, 4);
        EXPECT_EQ(std::memcmp(head, "\x05\x00\x0B\xB0", 4), 0);
        BoardNvm nvm;
        ASSERT_TRUE(nvm.open({path, BoardNvmContentKeep, 1}));
        EXPECT_EQ(std::memcmp(nvm.data(), "\x05\x00\x0B\xB0", 4), 0);
    }
    {
        BoardNvm blank;
        ASSERT_TRUE(blank.open({path, BoardNvmContentBlank, 1}));
        for(size_t i = 0; i < BoardNvm::kFileSize; i++) ASSERT_EQ(blank.data()[i], 0) << i;
    }
    {
        BoardNvm corrupt;
        ASSERT_TRUE(corrupt.open({path, BoardNvmContentCorrupt, 7}));
        uint32_t magic;
        std::memcpy(&magic, corrupt.data(), 4);
        EXPECT_NE(magic, 0xB00B0005u);
        size_t nonzero = 0;
        for(size_t i = 0; i < CHIP_BKPSRAM_SIZE; i++) nonzero += corrupt.data()[i] != 0;
        EXPECT_GT(nonzero, CHIP_BKPSRAM_SIZE / 2);
    }
    std::filesystem::resize_file(path, 100);
    BoardNvm wrong;
    EXPECT_FALSE(wrong.open({path, BoardNvmContentKeep, 1}));
    EXPECT_NE(wrong.error().find("expected 2208"), std::string::npos) << wrong.error();
}

TEST(BoardOtpFile, ProvisionedBlankOtherTarget) {
    auto dir = temp_dir();
    std::string path = (dir / "otp.bin").string();
    BoardOtp created;
    ASSERT_TRUE(created.open({path, BoardOtpContentFile, 22})) << created.error();
    ASSERT_EQ(std::filesystem::file_size(path), BoardOtp::kSize);
    const uint8_t* otp = static_cast<const uint8_t*>(const_cast<void*>(chip_memory_map(CHIP_OTP_BASE, 512)));
    // Block 1: magic 0x3713, index 1, ..., hw_target at offset 23; block 2 erased.
    EXPECT_EQ(otp[0], 0x13);
    EXPECT_EQ(otp[1], 0x37);
    EXPECT_EQ(otp[2], 1);
    EXPECT_EQ(otp[23], 22);
    EXPECT_EQ(otp[26], 0xFF);
    EXPECT_EQ(otp[128], 0xFF);

    BoardOtp other;
    ASSERT_TRUE(other.open({path, BoardOtpContentProvisioned, 23}));
    BoardOtp reread;
    ASSERT_TRUE(reread.open({path, BoardOtpContentFile, 22}));
    EXPECT_EQ(otp[23], 23); // the file now holds target 23

    BoardOtp blank;
    ASSERT_TRUE(blank.open({path, BoardOtpContentBlank, 22}));
    for(size_t i = 0; i < BoardOtp::kSize; i++) ASSERT_EQ(otp[i], 0xFF) << i;

    std::filesystem::resize_file(path, 10);
    BoardOtp wrong;
    EXPECT_FALSE(wrong.open({path, BoardOtpContentFile, 22}));
}
