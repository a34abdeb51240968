// Directly addressed memories of the simulated chip.
#include <chip/chip_memory_sim.h>

#include <cstring>

namespace {

uint8_t g_bkpsram_own[CHIP_BKPSRAM_SIZE];
// The storage in use: the built-in array unless a caller has attached its own.
uint8_t* g_bkpsram = g_bkpsram_own;

// The system-memory information block from CHIP_OTP_BASE: OTP, unique id, flash-size word.
constexpr uint32_t kInfoSize = 0x800;
uint8_t g_info[kInfoSize];
bool g_info_ready = false;

// Fills the block once, on first use. The setters call it before they write, otherwise a later
// first use would overwrite their values with these defaults.
void info_init() {
    if(g_info_ready) return;
    std::memset(g_info, 0xFF, sizeof(g_info));
    static const uint8_t uid[CHIP_UID_SIZE] = {0x31, 0x00, 0x52, 0x00, 0x17, 0x51, 0x33, 0x32,
                                               0x30, 0x38, 0x37, 0x36};
    std::memcpy(g_info + (CHIP_UID_BASE - CHIP_OTP_BASE), uid, CHIP_UID_SIZE);
    uint16_t kib = 2048;
    std::memcpy(g_info + (CHIP_FLASH_SIZE_WORD - CHIP_OTP_BASE), &kib, 2);
    g_info_ready = true;
}

} // namespace

extern "C" {

volatile void* chip_memory_map(uint32_t address, size_t size) {
    // Summed in 64 bits so that a range near the top of the 32-bit address space does not wrap
    // round. The whole range must lie in one region, else the result is null.
    uint64_t end = uint64_t(address) + size;
    if(address >= CHIP_BKPSRAM_BASE && end <= uint64_t(CHIP_BKPSRAM_BASE) + CHIP_BKPSRAM_SIZE)
        return g_bkpsram + (address - CHIP_BKPSRAM_BASE);
    if(address >= CHIP_OTP_BASE && end <= uint64_t(CHIP_OTP_BASE) + kInfoSize) {
        info_init();
        return g_info + (address - CHIP_OTP_BASE);
    }
    return nullptr;
}

// The storage is used in place: it must hold CHIP_BKPSRAM_SIZE bytes and outlive its use. Contents
// are not carried over, and pointers mapped earlier still refer to the old storage.
void chip_memory_attach_bkpsram(uint8_t* storage) { g_bkpsram = storage ? storage : g_bkpsram_own; }
uint8_t* chip_memory_bkpsram(void) { return g_bkpsram; }

// Replaces the whole OTP area: a short image leaves the rest at 0xFF, a long one is cut, and null
// leaves it blank.
void chip_memory_load_otp(const uint8_t* data, size_t size) {
    info_init();
    std::memset(g_info, 0xFF, CHIP_OTP_SIZE);
    if(data) std::memcpy(g_info, data, size < CHIP_OTP_SIZE ? size : CHIP_OTP_SIZE);
}

void chip_memory_set_uid(const uint8_t uid[CHIP_UID_SIZE]) {
    info_init();
    std::memcpy(g_info + (CHIP_UID_BASE - CHIP_OTP_BASE), uid, CHIP_UID_SIZE);
}

void chip_memory_set_flash_size_kib(uint16_t kib) {
    info_init();
    std::memcpy(g_info + (CHIP_FLASH_SIZE_WORD - CHIP_OTP_BASE), &kib, 2);
}

} // extern "C"
