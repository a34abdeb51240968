// The factory OTP area (4 blocks of 128 bytes) from a file, provisioned for a hardware target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum BoardOtpContent {
    BoardOtpContentFile = 0, // the file as it is; created provisioned when missing
    BoardOtpContentProvisioned = 1, // block 1 written for `hw_target`, the rest erased
    BoardOtpContentBlank = 2, // all erased (0xFF)
};

struct BoardOtpConfig {
    std::string path; // empty: memory only
    BoardOtpContent content = BoardOtpContentFile;
    uint8_t hw_target = 22;
};

class BoardOtp {
public:
    static constexpr size_t kSize = 512;

    // Reads or writes the file and loads the chip's OTP area. False with error() when the file
    // is unusable.
    bool open(const BoardOtpConfig& config);
    const std::string& error() const { return error_; }
    const std::vector<uint8_t>& contents() const { return contents_; }

    // A block 1 provisioned for `hw_target` followed by three erased blocks.
    static std::vector<uint8_t> provisioned(uint8_t hw_target);

private:
    std::vector<uint8_t> contents_;
    std::string error_;
};
