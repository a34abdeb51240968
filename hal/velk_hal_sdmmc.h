// SD/MMC host: card start-up (MultiMediaCard first, then SD), 4-bit bus, 512-byte block transfers
// by the host's internal DMA, completed from the SDMMC1 interrupt.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    VelkHalSdErrorNone = 0,
    VelkHalSdErrorDataCrcFail,
    VelkHalSdErrorDataTimeout,
    VelkHalSdErrorTxUnderrun,
    VelkHalSdErrorRxOverrun,
    VelkHalSdErrorAddrMisaligned,
    VelkHalSdErrorBlockLenErr,
    VelkHalSdErrorEraseSeqErr,
    VelkHalSdErrorBadEraseParam,
    VelkHalSdErrorWriteProtViolation,
    VelkHalSdErrorLockUnlockFailed,
    VelkHalSdErrorComCrcFailed,
    VelkHalSdErrorIllegalCmd,
    VelkHalSdErrorCardEccFailed,
    VelkHalSdErrorCcErr,
    VelkHalSdErrorGeneralUnknownErr,
    VelkHalSdErrorStreamReadUnderrun,
    VelkHalSdErrorStreamWriteOverrun,
    VelkHalSdErrorCidCsdOverwrite,
    VelkHalSdErrorWpEraseSkip,
    VelkHalSdErrorCardEccDisabled,
    VelkHalSdErrorEraseReset,
    VelkHalSdErrorAkeSeqErr,
    VelkHalSdErrorInvalidVoltRange,
    VelkHalSdErrorAddrOutOfRange,
    VelkHalSdErrorRequestNotApplicable,
    VelkHalSdErrorParam,
    VelkHalSdErrorUnsupportedFeature,
    VelkHalSdErrorBusy,
    VelkHalSdErrorDma,
    VelkHalSdErrorTimeout,
    VelkHalSdErrorCardAbsent,
    VelkHalSdErrorOther,
} VelkHalSdError;

typedef enum : uint8_t {
    VelkHalSdVersion1 = 0,
    VelkHalSdVersion2 = 1,
} VelkHalSdVersion;

typedef enum : uint8_t {
    VelkHalSdTypeSC = 0, // standard-capacity SD (byte addressing)
    VelkHalSdTypeHCXC = 1, // high/extended-capacity SD (block addressing)
    VelkHalSdTypeMMCLowCapacity = 2,
    VelkHalSdTypeMMCHighCapacity = 3,
} VelkHalSdType;

typedef enum : uint8_t {
    VelkHalSdSpeedNormal = 0,
    VelkHalSdSpeedHigh = 1,
    VelkHalSdSpeedUltraHigh = 2,
} VelkHalSdSpeed;

typedef struct {
    uint32_t logical_block_count; // blocks of 512 bytes
    uint32_t logical_block_size; // always 512
    VelkHalSdVersion version;
    VelkHalSdType type;
    VelkHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} VelkHalSdInfo;

// With an RTOS transfers complete on an event flag, without one by polling. Marks the card not alive.
void velk_hal_sdmmc_init(bool have_rtos);
// Brings the card up; the card is alive only after this succeeded.
VelkHalSdError velk_hal_sdmmc_init_card(void);
// `address` is a block number; `count` blocks of 512 bytes; `timeout_ms` per DMA transfer.
VelkHalSdError velk_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms);
VelkHalSdError velk_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms);
// VelkHalSdErrorCardAbsent while the card is not alive.
VelkHalSdError velk_hal_sdmmc_get_card_info(VelkHalSdInfo* info);
bool velk_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
