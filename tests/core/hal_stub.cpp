/*
 * Plays the hardware for the core: one static heap region, fixed flash bounds, the simulated
 * kernel's cycle counter, and a reset that ends the process with a known exit code.
 * velk_hal_install_core_hooks hands these functions to the core as a table and has to run before
 * velk_init. Tests steer the answers through hal_stub and can read back what the core reported.
 */
#include "tests/core/hal_stub.h"

#include <core/check.h>
#include <core/log.h>
#include <hal/velk_hal.h>
#include <kernel/kernel_sim.h>

#include "tests/support/sim_harness.h"

// Scenarios change this after velk_init, inside their child process, so a flag set by one does not
// reach the next.
HalStubState hal_stub;

void hal_stub_capture_log() {
    velk_log_add_handler(VelkLogHandler{[](const uint8_t* data, size_t size, void*) { sim_harness_write(data, size); }, nullptr});
}

namespace {
alignas(8) uint8_t heap_memory[VELK_HAL_MEMORY_HEAP_SIZE];
const VelkMemoryRegion heap_region = {heap_memory, sizeof(heap_memory)};
} // namespace

extern "C" {

void velk_hal_init_early(void) { hal_stub.init_early_done = true; }

void velk_hal_init(void) {
    hal_stub.init_done = true;
    hal_stub_capture_log();
}

const VelkMemoryRegion* velk_hal_memory_get_region(size_t index) {
    // Region 0 is the only one, and another index stops the system. The argument is the number 2
    // cast to a pointer, not a text.
    if(index != 0) __velk_crash_implementation((const char*)(uintptr_t)2);
    return &heap_region;
}

void* velk_hal_memory_alloc(size_t) { return nullptr; }

VelkMemoryHeapTrackMode velk_hal_memory_get_heap_track_mode(void) { return hal_stub.heap_track_mode; }

uint32_t velk_hal_cpu_get_cycle_count(void) { return kern_cycle_counter(); }
// Integer division, so a frequency that is not a whole number of MHz is rounded down.
uint32_t velk_hal_cpu_get_cycles_per_us(void) { return KERN_CPU_HZ / 1000000u; }

void velk_hal_mpu_set_stack_protection(uint32_t* stack) {
    hal_stub.last_stack_protection = stack;
    hal_stub.stack_protection_calls++;
}

bool velk_hal_nvm_is_flag_set(VelkHalNvmFlag flag) { return flag == VelkHalNvmFlagDebug && hal_stub.debug_flag; }
void velk_hal_nvm_set_fault_data(uint32_t data) { hal_stub.fault_data = data; }
VelkHalNvmBootMode velk_hal_nvm_get_boot_mode(void) { return VelkHalNvmBootMode(hal_stub.boot_mode); }

void velk_hal_power_reset(void) { kern_exit(kHalStubResetExitCode); }
void velk_hal_debug_enable(void) {}
bool velk_hal_cortex_is_debugger_attached(void) { return hal_stub.debugger_attached; }

static bool stub_debug_mode(void) { return velk_hal_nvm_is_flag_set(VelkHalNvmFlagDebug); }
static uintptr_t stub_flash_begin(void) { return (uintptr_t)velk_hal_flash_get_base(); }
static uintptr_t stub_flash_end(void) { return (uintptr_t)velk_hal_flash_get_free_end_address(); }
static void stub_reset(void) { velk_hal_power_reset(); }

void velk_hal_install_core_hooks(void) {
    // Filled by position, so the order must follow the fields of VelkCoreHooks. Static, because
    // the core is given its address.
    static const VelkCoreHooks hooks = {
        velk_hal_memory_get_region, velk_hal_memory_alloc, velk_hal_memory_get_heap_track_mode,
        velk_hal_mpu_set_stack_protection, velk_hal_cpu_get_cycle_count, velk_hal_cpu_get_cycles_per_us,
        stub_debug_mode, velk_hal_cortex_is_debugger_attached, velk_hal_interrupt_get_name,
        stub_flash_begin, stub_flash_end, velk_hal_nvm_set_fault_data, stub_reset, velk_hal_debug_enable,
    };
    velk_core_set_hooks(&hooks);
}

const char* velk_hal_interrupt_get_name(uint8_t exception_number) {
    // Exception numbers are 16 plus the interrupt number. Without a name a crash report shows the
    // number, such as "ISR 21".
    switch(exception_number) {
    case 16 + 61: return "USART1";
    case 16 + 78: return "SDMMC1";
    default: return nullptr;
    }
}

size_t velk_hal_flash_get_base(void) { return 0x08000000u; }
const void* velk_hal_flash_get_free_end_address(void) { return reinterpret_cast<const void*>(uintptr_t(0x08200000u)); }

} // extern "C"
