// The flash file of the simulated board.
#include "flash_model.h"

#include <chip/chip_memory_sim.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps one flash image in a buffer and lends that buffer to the chip's flash controller. The
// buffer is either a shared mapping of a file, so what the firmware writes lands in the file, or
// plain heap memory. Opening closes the previous image first, checks the options, prepares the
// buffer and stores it here last, then attaches it with its timing, faults and size word. Closing
// detaches the controller before the memory goes away. A null g_data means that nothing is open.
uint8_t* g_data = nullptr;
uint64_t g_size = 0;
// Tells the close which way to release the buffer: msync and munmap for a file, free for heap
// memory.
bool g_mapped = false;

// Takes a decimal count from 1 up. "0", "3x" and a number too large for the type fail, and out
// then keeps its old value.
bool parse_count(const std::string& text, uint64_t& out) {
    if(text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if(errno || *end || v == 0) return false;
    out = v;
    return true;
}

std::string seconds(uint64_t ns) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.9g", double(ns) / 1e9);
    return text;
}

} // namespace

bool flash_model_parse_faults(const std::string& text, ChipFlashFaults& out, std::string& error) {
    // Starts from no faults, so nothing carries over from an earlier parse. After a failure, out
    // may still hold the items that came before the bad one.
    out = ChipFlashFaults{};
    size_t pos = 0;
    // For "bit-flip=3,busy-stuck" (21 characters) pos goes 0, 11, 22 and the loop ends. Empty
    // items, as in an empty text or after a trailing comma, are skipped.
    while(pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if(comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if(item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // An option without "=N" means the first operation.
        uint64_t n = 1;
        if(eq != std::string::npos && !parse_count(value, n)) {
            error = "bad flash fault value: " + item;
            return false;
        }
        if(key == "program-error") {
            out.program_error_at = n;
        } else if(key == "bit-flip") {
            out.bit_flip_at = n;
        } else if(key == "busy-stuck" && eq == std::string::npos) {
            // This option takes no value, so "busy-stuck=1" ends up as an unknown fault.
            out.busy_stuck = true;
        } else {
            error = "unknown flash fault: " + item;
            return false;
        }
    }
    return true;
}

bool flash_model_open(const FlashModelConfig& config, std::string& error) {
    // A failure further down therefore leaves no flash open, not the previous one.
    flash_model_close();
    if(config.size != (2ull << 20) && config.size != (4ull << 20)) {
        error = "flash size must be 2M or 4M";
        return false;
    }
    ChipFlashFaults faults;
    // Checked before the file is touched, so a bad option neither creates nor resizes it.
    if(!flash_model_parse_faults(config.faults, faults, error)) return false;
    uint8_t* data = nullptr;
    if(config.path.empty()) {
        data = static_cast<uint8_t*>(std::malloc(config.size));
        std::memset(data, 0xFF, config.size);
    } else {
        int fd = ::open(config.path.c_str(), O_RDWR | O_CREAT, 0644);
        if(fd < 0) {
            error = "cannot open flash file " + config.path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if(::fstat(fd, &st) != 0) {
            error = "cannot read flash file " + config.path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // An empty file, just created or already there, is set up as a new flash. Other files must
        // have exactly the configured size.
        bool fresh = st.st_size == 0;
        if(!fresh && uint64_t(st.st_size) != config.size) {
            error = "flash file " + config.path + " is " + std::to_string(st.st_size) + " bytes, expected " +
                    std::to_string(config.size);
            ::close(fd);
            return false;
        }
        if(fresh && ::ftruncate(fd, off_t(config.size)) != 0) {
            error = "cannot size flash file " + config.path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // MAP_SHARED carries writes through to the file, and the mapping stays valid after the
        // descriptor is closed.
        void* map = ::mmap(nullptr, config.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if(map == MAP_FAILED) {
            error = "cannot map flash file " + config.path + ": " + std::strerror(errno);
            return false;
        }
        data = static_cast<uint8_t*>(map);
        // ftruncate fills the new file with zeros, while erased flash reads 0xFF.
        if(fresh) std::memset(data, 0xFF, config.size);
        g_mapped = true;
    }
    g_data = data;
    g_size = config.size;
    chip_flash_attach(g_data, g_size);
    chip_flash_set_timing(&config.timing);
    chip_flash_set_faults(&faults);
    // 2 MiB gives 2048 and 4 MiB gives 4096, both within 16 bits.
    chip_memory_set_flash_size_kib(uint16_t(config.size / 1024));
    return true;
}

void flash_model_close() {
    if(!g_data) return;
    // Detached first, so that the controller no longer points at the buffer when it is released.
    chip_flash_attach(nullptr, 0);
    if(g_mapped) {
        ::msync(g_data, g_size, MS_SYNC);
        ::munmap(g_data, g_size);
    } else {
        std::free(g_data);
    }
    g_data = nullptr;
    g_size = 0;
    g_mapped = false;
}

uint8_t* flash_model_data() { return g_data; }
uint64_t flash_model_size() { return g_size; }

std::string flash_model_report_json() {
    ChipFlashStats s = chip_flash_stats();
    return "{\"page_erase_seconds\": " + seconds(s.page_erase_ns) +
           ", \"quadword_program_seconds\": " + seconds(s.quad_word_program_ns) +
           ", \"pages_erased\": " + std::to_string(s.pages_erased) +
           ", \"quadwords_programmed\": " + std::to_string(s.quad_words_programmed) +
           ", \"bursts_programmed\": " + std::to_string(s.bursts_programmed) +
           ", \"busy_seconds\": " + seconds(s.busy_ns) + "}";
}
