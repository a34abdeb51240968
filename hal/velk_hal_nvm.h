// The non-volatile state record at the start of backup SRAM, shared with the main firmware.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_NVM_MAGIC 0xB00B0005u
#define VELK_HAL_NVM_VERSION 2u
#define VELK_HAL_NVM_BKPSRAM_ADDRESS 0x40036400u
#define VELK_HAL_NVM_BKPSRAM_SIZE 2048u

typedef enum {
    VelkHalNvmFlagDebug = 0,
    VelkHalNvmFlagDetailedFilename = 1,
    VelkHalNvmFlagStorageFormatInternal = 2,
    VelkHalNvmFlagRebootIntoShippingMode = 3,
    VelkHalNvmFlagCount = 4,
} VelkHalNvmFlag;

typedef enum {
    VelkHalNvmBootModeNormal = 0,
    VelkHalNvmBootModeUpdate = 1,
} VelkHalNvmBootMode;

// The record, byte for byte (little-endian, 28 bytes).
typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

typedef struct {
    NvmHeader header; // 0
    uint32_t flags; // 8: bit n = VelkHalNvmFlag n
    uint8_t boot_mode; // 12: VelkHalNvmBootMode
    uint8_t reserved[3]; // 13: zero
    uint32_t fault_data; // 16: crash message address, written before a reset
    uint32_t switch_pos; // 20: the main firmware's; cleared on reset of the record
    uint32_t version; // 24: address of the running image's Version record
} NvmData;

#ifdef __cplusplus
static_assert(sizeof(NvmData) == 28, "NvmData layout");
#endif

// Validates, resets or migrates the record, stores the Version address, applies the debug flag
// (debug enable and log level Debug, else debug disable and log level Default).
void velk_hal_nvm_init_early(void);
// Logs "Data was reset" (warning) if the early step reset the record, then "Init OK".
void velk_hal_nvm_init(void);
// Magic 0xB00B0005 and version not 0.
bool velk_hal_nvm_is_valid(void);
// Zero the record, write magic and version 2; remembers that a reset happened.
void velk_hal_nvm_reset(void);
// Runs the migrations from source_version up to 1, then sets version 2.
void velk_hal_nvm_migrate(uint32_t source_version);
// Bit test; flag numbers of 32 and above are never set.
bool velk_hal_nvm_is_flag_set(VelkHalNvmFlag flag);
VelkHalNvmBootMode velk_hal_nvm_get_boot_mode(void);
// Used only by the crash routine before a reset.
void velk_hal_nvm_set_fault_data(uint32_t data);

#ifdef __cplusplus
}
#endif
