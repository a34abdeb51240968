/*
 * Programs the memory protection unit through one shared routine that checks a range, describes it
 * and writes it while the unit is off. The public calls differ only in access rights, execute
 * permission and attribute index. Early init fills the attribute table first, because the regions
 * refer to it by index. The stack guard reuses one region slot, so a new call moves the guard
 * instead of adding another.
 */
#include <hal/velk_hal_mpu.h>
#include <hal/velk_hal_nvm.h>

#include <port/chip/chip_cortex.h>
#include <core/check.h>
#include <core/log.h>

// Memory attribute indexes: 0 and 1 device memory, 2 normal non-cacheable memory.
#define MPU_ATTR_DEVICE_NGNRNE 0x00u
#define MPU_ATTR_DEVICE_NGNRE 0x04u
#define MPU_ATTR_NORMAL_NON_CACHEABLE 0x44u

static void mpu_program(VelkHalMpuRegion region, uint32_t address, uint32_t size, uint8_t access,
                        bool execute_never, uint8_t attribute) {
    velk_check((address % 32) == 0);
    velk_check(size != 0 && (size % 32) == 0);
    ChipMpuRegion r = {};
    r.base = address;
    // The limit is the last byte inside the region: address 0x40036400 with size 2048 gives
    // 0x40036BFF.
    r.limit = address + size - 1;
    r.access = access;
    r.execute_never = execute_never;
    r.attribute_index = attribute;
    // Earlier accesses finish under the old map before the unit goes off; the DSB and ISB below
    // make the new map hold for the instructions that follow.
    chip_cpu_dmb();
    chip_mpu_enable(false, false);
    chip_mpu_set_region((uint8_t)region, &r);
    chip_mpu_enable(true, true);
    chip_cpu_dsb();
    chip_cpu_isb();
}

void velk_hal_mpu_init_early(void) {
    chip_mpu_set_attribute(0, MPU_ATTR_DEVICE_NGNRNE);
    chip_mpu_set_attribute(1, MPU_ATTR_DEVICE_NGNRE);
    chip_mpu_set_attribute(2, MPU_ATTR_NORMAL_NON_CACHEABLE);
    // Writes and jumps through null pointers fault.
    mpu_program(VelkHalMpuRegionNull, 0, 0x00100000u, CHIP_MPU_ACCESS_RO_PRIV, true, 0);
    velk_hal_mpu_configure_bkpsram(VelkHalMpuRegionBkpSram, VELK_HAL_NVM_BKPSRAM_ADDRESS,
                                   VELK_HAL_NVM_BKPSRAM_SIZE);
    VELK_LOG_I("MPU", "Initialization successful");
}

void velk_hal_mpu_protect_read_only(VelkHalMpuRegion region, uint32_t address, uint32_t size) {
    mpu_program(region, address, size, CHIP_MPU_ACCESS_RO_PRIV, false, 2);
}

void velk_hal_mpu_protect_no_access(VelkHalMpuRegion region, uint32_t address, uint32_t size) {
    mpu_program(region, address, size, CHIP_MPU_ACCESS_NONE, true, 2);
}

void velk_hal_mpu_configure_bkpsram(VelkHalMpuRegion region, uint32_t address, uint32_t size) {
    mpu_program(region, address, size, CHIP_MPU_ACCESS_RW_PRIV, true, 2);
}

void velk_hal_mpu_set_stack_protection(uint32_t* stack_pointer) {
    // The region registers hold 32-bit device addresses.
    uint32_t address = (uint32_t)(uintptr_t)stack_pointer;
    // Rounding up keeps the guard from reaching below the given address: 0x20000104 becomes
    // 0x20000120, while an aligned address stays.
    address = (address + 31u) & ~31u;
    velk_hal_mpu_protect_read_only(VelkHalMpuRegionStack, address, 32);
}
