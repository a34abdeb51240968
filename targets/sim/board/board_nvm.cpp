// The backup domain's file.
#include <board/board_nvm.h>

#include <chip/chip_memory_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rtc_sim.h>
#include <kernel/kernel_sim.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The chip lets go of the memories first, since it holds pointers into the block that is unmapped
// here. The RTC state is saved while the mapping still exists. A descriptor left by a failed
// open() is closed here too.
BoardNvm::~BoardNvm() {
    chip_memory_attach_bkpsram(nullptr);
    chip_rtc_attach_backup(nullptr);
    if(mapped_) {
        save();
        munmap(data_, mapped_);
    }
    if(fd_ >= 0) close(fd_);
}

bool BoardNvm::open(const BoardNvmConfig& config) {
    if(config.path.empty()) {
        // The member buffer starts zeroed, and mapped_ stays 0, which tells the destructor and
        // save() that there is no file behind it.
        data_ = memory_;
    } else {
        fd_ = ::open(config.path.c_str(), O_RDWR | O_CREAT, 0644);
        if(fd_ < 0) {
            error_ = "cannot open " + config.path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if(fstat(fd_, &st) != 0) {
            error_ = "cannot read " + config.path + ": " + std::strerror(errno);
            return false;
        }
        // A new file is empty; ftruncate extends it with zeros, the same state as blank content.
        // Any other size is refused before mapping, because touching pages past the end of a file
        // raises a signal.
        if(st.st_size == 0) {
            if(ftruncate(fd_, kFileSize) != 0) {
                error_ = "cannot write " + config.path + ": " + std::strerror(errno);
                return false;
            }
        } else if(size_t(st.st_size) != kFileSize) {
            error_ = config.path + ": not a backup-domain file (" + std::to_string(st.st_size) +
                     " bytes, expected " + std::to_string(kFileSize) + ")";
            return false;
        }
        void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if(map == MAP_FAILED) {
            error_ = "cannot map " + config.path + ": " + std::strerror(errno);
            return false;
        }
        data_ = static_cast<uint8_t*>(map);
        mapped_ = kFileSize;
    }

    // This clears the RTC state as well, so the magic check below fails and no clock is restored.
    if(config.content == BoardNvmContentBlank) std::memset(data_, 0, kFileSize);
    if(config.content == BoardNvmContentCorrupt) {
        // A xorshift generator never leaves zero, so seed 0 becomes 1. With seed 1 the first x is
        // 0x42021 and the first byte 0x21. The backup registers and the RTC state behind the SRAM
        // are left alone.
        uint32_t x = config.seed ? config.seed : 1;
        for(size_t i = 0; i < CHIP_BKPSRAM_SIZE; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data_[i] = uint8_t(x);
        }
        static const uint32_t kRecordMagic = 0xB00B0005;
        // Should the garbage happen to begin with the record's magic, flipping the first byte
        // makes sure it does not match.
        if(std::memcmp(data_, &kRecordMagic, 4) == 0) data_[0] ^= 0xFF;
    }

    chip_memory_attach_bkpsram(data_);
    chip_rtc_attach_backup(reinterpret_cast<uint32_t*>(data_ + kBackupRegistersOffset));
    uint32_t magic, bdcr;
    uint64_t calendar_ms;
    std::memcpy(&magic, data_ + kRtcStateOffset, 4);
    std::memcpy(&bdcr, data_ + kRtcStateOffset + 4, 4);
    std::memcpy(&calendar_ms, data_ + kRtcStateOffset + 8, 8);
    if(magic == kRtcMagic) {
        chip_rcc_set_bdcr(bdcr);
        chip_rtc_set_calendar_ms(calendar_ms);
    }
    // The handler keeps a pointer to this object, so the object must still exist when the system
    // ends.
    kern_at_exit([](int, void* context) { static_cast<BoardNvm*>(context)->save(); }, this);
    return true;
}

// Before open() has got its memory there is nothing to write to. The magic goes in each time,
// which is what makes the next open() take over the clock bits and the calendar. MS_SYNC waits
// until the data has been written out.
void BoardNvm::save() {
    if(!data_) return;
    uint32_t magic = kRtcMagic, bdcr = chip_rcc_get_bdcr();
    uint64_t calendar_ms = chip_rtc_get_calendar_ms();
    std::memcpy(data_ + kRtcStateOffset, &magic, 4);
    std::memcpy(data_ + kRtcStateOffset + 4, &bdcr, 4);
    std::memcpy(data_ + kRtcStateOffset + 8, &calendar_ms, 8);
    if(mapped_) msync(data_, mapped_, MS_SYNC);
}
