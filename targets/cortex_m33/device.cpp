// The device image's own pieces: SystemInit, and what ending the system means on the device.
#include <stdint.h>

namespace {

volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uint32_t kCpacr = 0xE000ED88u;
constexpr uint32_t kVtor = 0xE000ED08u;
constexpr uint32_t kRcc = 0x46020C00u; // the clock controller
constexpr uint32_t kRccCr = kRcc + 0x00u, kRccPll1Cfgr = kRcc + 0x28u, kRccPll2Cfgr = kRcc + 0x2Cu;
constexpr uint32_t kRccPll3Cfgr = kRcc + 0x30u, kRccCier = kRcc + 0x50u;
constexpr uint32_t kCrMsison = 1u << 0, kCrHseon = 1u << 16, kCrHsebyp = 1u << 18, kCrCsson = 1u << 19;
constexpr uint32_t kCrPllOn = (1u << 24) | (1u << 26) | (1u << 28);

} // namespace

extern "C" {

void morvane_main(void);

int main(void) {
    morvane_main();
    return 0;
}

void SystemInit(void) {
    reg(kCpacr) |= 0xFu << 20; // the floating-point unit: full access
    reg(kRccCr) |= kCrMsison;
    reg(kRccCr) &= ~(kCrHseon | kCrCsson | kCrPllOn);
    reg(kRccCr) &= ~kCrHsebyp;
    reg(kRccPll1Cfgr) = 0;
    reg(kRccPll2Cfgr) = 0;
    reg(kRccPll3Cfgr) = 0;
    reg(kRccCier) = 0;
    reg(kVtor) = 0x20000000u;
    __asm volatile("dsb\n isb" : : : "memory");
}

// The device has no one to report an exit code to: the system halts.
void kern_port_exit(int code) {
    (void)code;
    __asm volatile("cpsid i" : : : "memory");
    for(;;) __asm volatile("wfi");
}

} // extern "C"
