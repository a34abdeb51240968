// The backup domain in a file: the 2 KiB backup SRAM, the 32 RTC backup registers and the RTC's
// clock state, so that the next run of the simulator is the next boot.
//
// File layout (little-endian, 2208 bytes): 0 backup SRAM (2048), 2048 backup registers (32 x u32),
// 2176 RTC state: magic "MVRT" (u32), clock bits (u32), calendar in ms since 2000-01-01 (u64),
// 16 bytes reserved. The file is mapped: firmware writes reach it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum BoardNvmContent {
    BoardNvmContentKeep = 0, // use the file as it is (created blank when missing)
    BoardNvmContentBlank = 1, // everything zero, as after a loss of the backup supply
    BoardNvmContentCorrupt = 2, // backup SRAM filled with garbage (the record is invalid)
};

struct BoardNvmConfig {
    std::string path; // empty: memory only
    BoardNvmContent content = BoardNvmContentKeep;
    uint32_t seed = 1; // garbage pattern of BoardNvmContentCorrupt
};

class BoardNvm {
public:
    static constexpr size_t kFileSize = 2208;
    static constexpr size_t kBackupRegistersOffset = 2048;
    static constexpr size_t kRtcStateOffset = 2176;
    static constexpr uint32_t kRtcMagic = 0x5452564D; // "MVRT"

    BoardNvm() = default;
    ~BoardNvm();
    BoardNvm(const BoardNvm&) = delete;
    BoardNvm& operator=(const BoardNvm&) = delete;

    // Maps the file (creating it when missing), applies the content knob and attaches the
    // memories to the chip. False with error() when the file is unusable (e.g. wrong size).
    bool open(const BoardNvmConfig& config);
    const std::string& error() const { return error_; }
    // Writes the RTC's state into the file (also done when the simulated system ends).
    void save();
    uint8_t* data() { return data_; }

private:
    uint8_t* data_ = nullptr;
    uint8_t memory_[kFileSize] = {};
    size_t mapped_ = 0;
    int fd_ = -1;
    std::string error_;
};
