// The factory OTP file.
#include <board/board_otp.h>

#include <chip/chip_memory_sim.h>

#include <cstring>
#include <fstream>
#include <iterator>

// Fills bytes 0 to 25; the rest of block 1 and the other three blocks keep 0xFF, the erased value.
std::vector<uint8_t> BoardOtp::provisioned(uint8_t hw_target) {
    std::vector<uint8_t> otp(kSize, 0xFF);
    uint8_t* b = otp.data();
    b[0] = 0x13; // magic 0x3713
    b[1] = 0x37;
    b[2] = 1; // index
    b[3] = 1; // version
    const uint32_t timestamp = 1767225600; // 2026-01-01
    std::memcpy(b + 4, &timestamp, 4);
    static const uint8_t mac[6] = {0x02, 0x4D, 0x56, 0x00, 0x00, 0x01};
    std::memcpy(b + 8, mac, 6);
    // Exactly 8 characters, ending at byte 21: the string's terminator is not copied, and
    // hw_version follows directly.
    std::memcpy(b + 14, "MRVN-D01", 8);
    b[22] = 1; // hw_version
    b[23] = hw_target;
    b[24] = 0; // hw_body
    b[25] = 0; // hw_connect
    return otp;
}

bool BoardOtp::open(const BoardOtpConfig& config) {
    // Generated contents go to the file, while contents read from it are not written back.
    bool write = config.content != BoardOtpContentFile;
    if(config.content == BoardOtpContentFile) {
        std::ifstream in(config.path, std::ios::binary);
        if(!config.path.empty() && in) {
            contents_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if(contents_.size() != kSize) {
                error_ = config.path + ": not an OTP file (" + std::to_string(contents_.size()) +
                         " bytes, expected " + std::to_string(kSize) + ")";
                return false;
            }
        } else {
            contents_ = provisioned(22);
            write = true;
        }
    } else if(config.content == BoardOtpContentProvisioned) {
        contents_ = provisioned(config.hw_target);
    } else {
        contents_.assign(kSize, 0xFF);
    }
    if(write && !config.path.empty()) {
        // The data goes to a temporary file beside the target, and the rename then replaces the
        // target in one step, so a run that stops halfway does not leave a truncated OTP file.
        std::string tmp = config.path + ".tmp";
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(contents_.data()), std::streamsize(contents_.size()));
        out.close();
        // The stream keeps its failed state, so this one test after close() covers a failed open,
        // write or final flush.
        if(!out || std::rename(tmp.c_str(), config.path.c_str()) != 0) {
            std::remove(tmp.c_str());
            error_ = "cannot write " + config.path;
            return false;
        }
    }
    // Reached after the file work has succeeded; on an error the chip's OTP area is not loaded.
    chip_memory_load_otp(contents_.data(), contents_.size());
    return true;
}
