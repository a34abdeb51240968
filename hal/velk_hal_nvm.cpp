/*
 * Keeps a small state record in backup SRAM across resets. Early init opens access to that memory,
 * then rebuilds an invalid record, migrates an older one or keeps a current one, and finally
 * applies the debug flag. The later init only logs, from a static flag that remembers a rebuild.
 * The accessors work directly on the mapped record without a lock, and writes rely on the access
 * opened by early init.
 */
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_nvm.h>
#include <core/version.h>

#include <port/chip/chip_memory.h>
#include <port/chip/chip_rcc.h>
#include <core/check.h>
#include <core/log.h>

#define TAG "VelkHalNvm"

typedef struct {
    void (*migrate_callback)(volatile NvmData* data, const void* context);
    const void* context;
} NvmMigration;

static bool nvm_was_reset = false;

static volatile NvmData* nvm_data(void) {
    volatile NvmData* data =
        (volatile NvmData*)chip_memory_map(VELK_HAL_NVM_BKPSRAM_ADDRESS, sizeof(NvmData));
    velk_check(data);
    return data;
}

static void nvm_store_version(volatile NvmData* data, const void* context) {
    (void)context;
    // The field is a 32-bit device address; a wider host address keeps its low 32 bits.
    data->version = (uint32_t)(uintptr_t)version_get();
}

// Indexed by the version migrated from; only the step to version 2 does anything.
static const NvmMigration nvm_migrations[VELK_HAL_NVM_VERSION] = {
    {NULL, NULL},
    {nvm_store_version, NULL},
};

bool velk_hal_nvm_is_valid(void) {
    volatile NvmData* data = nvm_data();
    return data->header.magic == VELK_HAL_NVM_MAGIC && data->header.version != 0;
}

void velk_hal_nvm_reset(void) {
    // Clears 28 / 4 = 7 words, which also covers the reserved bytes, fault data and switch
    // position that are not set below.
    volatile uint32_t* words = (volatile uint32_t*)nvm_data();
    for(size_t i = 0; i < sizeof(NvmData) / sizeof(uint32_t); i++) words[i] = 0;
    volatile NvmData* data = nvm_data();
    // The version follows the magic, and version 0 counts as invalid, so a reset cut short between
    // the two writes is done again at the next boot.
    data->header.magic = VELK_HAL_NVM_MAGIC;
    data->header.version = VELK_HAL_NVM_VERSION;
    data->flags = 0;
    data->boot_mode = VelkHalNvmBootModeNormal;
    nvm_was_reset = true;
}

void velk_hal_nvm_migrate(uint32_t source_version) {
    volatile NvmData* data = nvm_data();
    // From version 1 only entry 1 runs; from 2 upwards the loop does nothing.
    for(uint32_t v = source_version; v < VELK_HAL_NVM_VERSION; v++) {
        if(nvm_migrations[v].migrate_callback)
            nvm_migrations[v].migrate_callback(data, nvm_migrations[v].context);
    }
    data->header.version = VELK_HAL_NVM_VERSION;
}

void velk_hal_nvm_init_early(void) {
    chip_pwr_set_clock(true);
    chip_pwr_set_bkpsram_retention(true);
    // Both settings are read back until they hold, because the record is read and perhaps
    // rewritten right after.
    while(!chip_pwr_get_bkpsram_retention()) {
    }
    chip_pwr_set_backup_write_access(true);
    while(!chip_pwr_get_backup_write_access()) {
    }

    if(!velk_hal_nvm_is_valid()) {
        velk_hal_nvm_reset();
    } else if(nvm_data()->header.version < VELK_HAL_NVM_VERSION) {
        velk_hal_nvm_migrate(nvm_data()->header.version);
    }
    // Stored on every boot, since the address belongs to the running image and may differ from the
    // one saved before.
    nvm_store_version(nvm_data(), NULL);

    if(velk_hal_nvm_is_flag_set(VelkHalNvmFlagDebug)) {
        velk_hal_debug_enable();
        velk_log_set_level(VelkLogLevelDebug);
    } else {
        velk_hal_debug_disable();
        velk_log_set_level(VelkLogLevelDefault);
    }
}

void velk_hal_nvm_init(void) {
    if(nvm_was_reset) VELK_LOG_W(TAG, "Data was reset");
    VELK_LOG_I(TAG, "Init OK");
}

bool velk_hal_nvm_is_flag_set(VelkHalNvmFlag flag) {
    // Shifting a 32-bit value by 32 or more is undefined, so such flags are answered first.
    if((uint32_t)flag >= 32) return false;
    return (nvm_data()->flags >> (uint32_t)flag) & 1u;
}

VelkHalNvmBootMode velk_hal_nvm_get_boot_mode(void) {
    return (VelkHalNvmBootMode)nvm_data()->boot_mode;
}

void velk_hal_nvm_set_fault_data(uint32_t data) { nvm_data()->fault_data = data; }
