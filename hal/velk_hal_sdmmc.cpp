// SD/MMC host driver over the SDMMC1 low-level driver.
//
// Internal functions work with the low-level driver's error masks; the public functions translate
// them into VelkHalSdError.
#include <hal/velk_hal_bus.h>
#include <core/byte_order.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_sdmmc.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/event_flag.h>
#include <core/kernel.h>
#include <core/log.h>
#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_interrupt.h>
#include <lib/toolbox/timers.h>
#include <port/chip/sdmmc.h>

#include <string.h>

#define TAG "VelkHalSDMMC"

#define SD_BLOCK_SIZE 512u
#define SD_TIMEOUT_US 5000000u // card-register phases and state waits
// The hardware counts this in card clocks, so its duration follows the bus speed: 0.25 s at 20
// MHz, but 12.5 s at 400 kHz, where the 5 s software timers expire first.
#define SD_DATA_TIMEOUT_CLOCKS 5000000u
#define SD_OP_COND_TRIES 65535u
#define SD_ACMD41_ARGUMENT 0xC1100000u // busy, HCS, S18R, 3.2-3.3 V
#define SD_OCR_POWER_UP_DONE (1u << 31)
#define SD_OCR_CCS (1u << 30)
#define SD_R1_CARD_IS_LOCKED (1u << 25)
#define SD_R1_READY_FOR_DATA (1u << 8)
#define SD_R1_SWITCH_ERROR (1u << 7)
#define SD_SCR_WIDE_BUS (1u << 18) // SD_BUS_WIDTHS bit 2, in the SCR's upper word
// The card clock is the kernel clock divided by twice the divider, so this base is double the
// wanted frequency. MMC_HIGH_SPEED_HZ is doubled for the same reason and stands for 52 MHz.
#define SD_LOW_SPEED_HZ 800000u // divider base for the 400 kHz start
#define SD_DEFAULT_SPEED_MAX_HZ 25000000u
#define MMC_OP_COND_ARGUMENT 0xC0FF8000u
#define MMC_RCA 2u
#define MMC_HIGH_SPEED_HZ 104000000u

// Union of the interrupts a transfer in either direction can enable. sdmmc_start_dma turns on only
// the FIFO error that fits its direction, while the places that stop a transfer disable the whole
// set without having to know which one it was.
#define SDMMC_DATA_IRQS                                                                           \
    (SdmmcFlagDataCrcFail | SdmmcFlagDataTimeout | SdmmcFlagDataEnd | SdmmcFlagRxOverrun |         \
     SdmmcFlagTxUnderrun)

// Bits of SdMmcDmaContext.state. Zero means no transfer is running; the interrupt handler looks at
// the MULTI bit to decide whether the card needs a stop command once the data has ended.
#define DMA_STATE_ACTIVE (1u << 0)
#define DMA_STATE_MULTI (1u << 1)
#define DMA_STATE_SINGLE (1u << 2)
// Bits that the interrupt handler raises and sdmmc_wait_events collects. Both can be set for one
// transfer, when the data arrived but the stop command failed, so a waiter has to test ERROR
// first.
#define DMA_EVENT_DONE (1u << 0)
#define DMA_EVENT_ERROR (1u << 1)

// Values of the state field in bits 12..9 of the card's R1 status, which
// sdmmc_wait_for_transfer_state compares directly. 255 lies outside that four-bit field and so can
// never match a real reply.
typedef enum {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

// CSD fields by their standard names (version 1 layout for SD v1 and MMC, version 2 for HCXC).
typedef struct {
    uint8_t csd_structure;
    uint8_t spec_vers;
    uint8_t taac;
    uint8_t nsac;
    uint8_t tran_speed;
    uint16_t ccc;
    uint8_t read_bl_len;
    uint8_t read_bl_partial;
    uint8_t write_blk_misalign;
    uint8_t read_blk_misalign;
    uint8_t dsr_imp;
    uint32_t c_size;
    uint8_t vdd_r_curr_min;
    uint8_t vdd_r_curr_max;
    uint8_t vdd_w_curr_min;
    uint8_t vdd_w_curr_max;
    uint8_t c_size_mult;
    uint8_t erase_grp_size; // SD: ERASE_BLK_EN and SECTOR_SIZE; MMC: ERASE_GRP_SIZE and _MULT
    uint8_t erase_grp_mult;
    uint8_t wp_grp_size;
    uint8_t wp_grp_enable;
    uint8_t default_ecc;
    uint8_t r2w_factor;
    uint8_t write_bl_len;
    uint8_t write_bl_partial;
    uint8_t content_prot_app;
    uint8_t file_format_grp;
    uint8_t copy;
    uint8_t perm_write_protect;
    uint8_t tmp_write_protect;
    uint8_t file_format;
    uint8_t ecc;
    uint8_t crc;
} CardCSDInfo;

// Raw field codes from the 64-byte SD status register, filled by sdmmc_parse_sd_status during SD
// initialisation only. The two UHS fields decide the speed class that sdmmc_init_sd records.
typedef struct {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
} CardStatus;

// State of the single card this driver handles. info.type must be set before the CSD is parsed or
// the capacity derived, since both depend on it, and card_rca must be set before any command
// addressed to the card.
typedef struct {
    CardCSDInfo csd;
    CardStatus status;
    VelkHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    bool high_speed; // MMC: HS_TIMING switched on
    uint8_t ext_csd_reg[512];
} SdMmc;

// Shared between the task that starts a transfer and the interrupt handler that ends it, hence the
// volatile fields. With an event object the waiter blocks on it; when event is NULL the same bits
// go into event_flags and are polled.
typedef struct {
    uint8_t* rx_buffer;
    size_t rx_size;
    const uint8_t* tx_buffer;
    size_t tx_size;
    volatile uint32_t state;
    volatile uint32_t hal_error;
    VelkEventFlag* event;
    volatile uint32_t event_flags;
} SdMmcDmaContext;

static SdMmc sdmmc;
static SdMmcDmaContext sdmmc_dma;
// Raw response words of the identification register. Both card sequences fill them before calling
// sdmmc_derive_info, which decodes them through sdmmc_parse_cid.
static uint32_t sdmmc_cid[4];
// One aligned block that stands in for a caller's buffer the DMA cannot use because it is not on a
// 4-byte boundary.
alignas(4) static uint8_t sdmmc_bounce[SD_BLOCK_SIZE];

// ---- Helpers ------------------------------------------------------------------------------------

// Bits hi..lo of a register held most significant byte first.
static uint32_t reg_bits(const uint8_t* reg, size_t size, unsigned hi, unsigned lo) {
    uint32_t value = 0;
    // Testing before the decrement lets the loop end cleanly at lo = 0, where an unsigned counter
    // compared with >= would never stop.
    for(unsigned bit = hi + 1; bit-- > lo;) {
        size_t byte = size - 1 - bit / 8;
        value = (value << 1) | ((reg[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

// The controller returns a long response with bits 127..96 in the first word. Storing each word
// most significant byte first gives the layout that reg_bits expects.
static void words_to_bytes(const uint32_t words[4], uint8_t out[16]) {
    for(int i = 0; i < 4; i++) be_put32(out + i * 4, words[i]);
}

static uint32_t bswap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// A mask with exactly one error bit names the enumerator of that error; anything else is Other.
static VelkHalSdError sdmmc_translate_error(uint32_t mask) {
    if(mask == SdmmcErrorNone) return VelkHalSdErrorNone;
    // Clearing the lowest set bit leaves something only when two or more bits were set. Such a mix
    // can arise in the interrupt handler, which adds the stop command's error to the data error.
    if(mask & (mask - 1)) return VelkHalSdErrorOther;
    if(mask == SdmmcErrorDataCrcFail) return VelkHalSdErrorDataCrcFail;
    // These two command errors have no enumerator of their own and are taken out before the bit
    // arithmetic below.
    if(mask == SdmmcErrorCmdCrcFail || mask == SdmmcErrorCmdRspTimeout) return VelkHalSdErrorOther;
    unsigned bit = 0;
    while(!(mask & (1u << bit))) bit++;
    return (VelkHalSdError)(bit - 1); // DataTimeout (bit 3) = 2 ... Timeout (bit 31) = 30
}

// Tells whether the card is addressed by block number; the other types take a byte offset.
// sdmmc_start_dma relies on this when it builds the command argument.
static bool sdmmc_high_capacity(void) {
    return sdmmc.info.type == VelkHalSdTypeHCXC || sdmmc.info.type == VelkHalSdTypeMMCHighCapacity;
}

// Sets the complete bus configuration each time, so a caller changing one setting has to pass the
// others again. A divider of 0 passes the kernel clock through undivided.
static void sdmmc_host_config(uint8_t width, bool power_save, uint32_t divider) {
    SdmmcInit init;
    init.clock_edge = SdmmcClockEdgeRising;
    init.clock_power_save = power_save;
    init.bus_width = width;
    init.hardware_flow_control = true;
    init.clock_div = divider;
    SDMMC_Init(&init);
}

// Arms the data path for one block-mode transfer. Callers do this before sending the command, so
// that the path is already waiting when the card starts to send.
static void sdmmc_config_data(uint32_t length, uint32_t block_size, SdmmcTransferDir dir) {
    SdmmcDataInit data;
    data.data_timeout = SD_DATA_TIMEOUT_CLOCKS;
    data.data_length = length;
    data.block_size = block_size;
    data.direction = dir;
    data.mode = SdmmcTransferModeBlock;
    data.dpsm_enable = true;
    SDMMC_ConfigData(&data);
}

// 1-bit bus at about 400 kHz, then 74 card clocks before the first command.
static uint32_t sdmmc_low_speed_start(uint32_t kernel_hz) {
    uint32_t divider = kernel_hz / SD_LOW_SPEED_HZ;
    // Clock power saving stays off here: it would stop the clock while the bus is idle, and the
    // card needs those idle clocks to start up.
    sdmmc_host_config(1, false, divider);
    SDMMC_PowerState_ON();
    uint32_t card_hz = divider ? kernel_hz / (2 * divider) : kernel_hz;
    // 74 clocks expressed in microseconds. A 160 MHz kernel clock gives divider 200, a 400 kHz
    // card clock and a delay of 185 us.
    velk_delay_us(74000000u / card_hz);
    return SdmmcErrorNone;
}

// When several flags are set, the time-out is reported before the CRC failure and that before the
// overrun.
static uint32_t sdmmc_data_error(uint32_t flags) {
    if(flags & SdmmcFlagDataTimeout) return SdmmcErrorDataTimeout;
    if(flags & SdmmcFlagDataCrcFail) return SdmmcErrorDataCrcFail;
    if(flags & SdmmcFlagRxOverrun) return SdmmcErrorRxOverrun;
    return SdmmcErrorNone;
}

// Reads one register block through the FIFO, eight words whenever it is half full.
static uint32_t sdmmc_read_fifo_block(uint8_t* out, size_t size) {
    uint32_t words[128];
    size_t count = 0;
    size_t max_words = size / 4;
    PreciseTimer timer = precise_timer_create(SD_TIMEOUT_US);
    uint32_t flags;
    for(;;) {
        flags = SDMMC_GetFlags();
        // The FIFO is serviced before the end and error flags are tested, so a half-full FIFO
        // reported together with the end of data is not skipped.
        if(flags & SdmmcFlagRxFifoHalfFull) {
            for(int i = 0; i < 8; i++) {
                uint32_t w = SDMMC_ReadFIFO();
                if(count < max_words) words[count++] = w;
            }
        }
        if(flags & (SdmmcFlagDataTimeout | SdmmcFlagDataCrcFail | SdmmcFlagRxOverrun | SdmmcFlagDataEnd))
            break;
        if(precise_timer_is_expired(timer)) return SdmmcErrorTimeout;
    }
    uint32_t error = sdmmc_data_error(flags);
    if(error) {
        SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
        return error;
    }
    // Words that never filled the FIFO to half are collected here. The timer started above still
    // applies, so a data path that stays active cannot hang the loop.
    while((SDMMC_GetFlags() & SdmmcFlagDataActive) && !precise_timer_is_expired(timer)) {
        uint32_t w = SDMMC_ReadFIFO();
        if(count < max_words) words[count++] = w;
    }
    SDMMC_ClearFlags(SDMMC_FLAGS_STATIC_DATA);
    memcpy(out, words, count * 4);
    return SdmmcErrorNone;
}

// ---- Card state ---------------------------------------------------------------------------------

static uint32_t sdmmc_send_status(uint32_t* card_status) {
    uint32_t error = SDMMC_CmdSendStatus(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08lx", (unsigned long)error);
        VELK_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)error);
        return error;
    }
    *card_status = SDMMC_GetResponse(1);
    return SdmmcErrorNone;
}

// Asks the card for its status until it reports the transfer state. A reply of 0x00000900 gives
// (0x900 >> 9) & 0xF = 4 and ends the wait. The timer is read after the status, so the card is
// asked at least once even with a time-out of 0; a failed status command ends the wait at once.
static uint32_t sdmmc_wait_for_transfer_state(uint32_t timeout_us) {
    PreciseTimer timer = precise_timer_create(timeout_us);
    for(;;) {
        uint32_t status = 0;
        uint32_t error = sdmmc_send_status(&status);
        if(error != SdmmcErrorNone) return error;
        if(((status >> 9) & 0xF) == SdCardStateTransfer) return SdmmcErrorNone;
        if(precise_timer_is_expired(timer)) {
            VELK_LOG_E(TAG, "sdmmc_get_card_state failed");
            return SdmmcErrorTimeout;
        }
    }
}

// ---- Registers ----------------------------------------------------------------------------------

static void sdmmc_parse_cid(void) {
    uint8_t cid[16];
    words_to_bytes(sdmmc_cid, cid);
    VelkHalSdInfo* info = &sdmmc.info;
    info->manufacturer_id = (uint8_t)reg_bits(cid, 16, 127, 120);
    info->oem_id[0] = (char)cid[1];
    info->oem_id[1] = (char)cid[2];
    info->oem_id[2] = '\0';
    memcpy(info->product_name, cid + 3, 5);
    info->product_name[5] = '\0';
    uint8_t prv = (uint8_t)reg_bits(cid, 16, 63, 56);
    info->product_revision_major = prv >> 4;
    info->product_revision_minor = prv & 0xF;
    info->product_serial_number = reg_bits(cid, 16, 55, 24);
    info->manufacturing_month = (uint8_t)reg_bits(cid, 16, 11, 8);
    info->manufacturing_year = (uint16_t)(reg_bits(cid, 16, 19, 12) + 2000);
}

// sdmmc.info.type has to be known already, because the size, erase and write-protect fields sit at
// different positions for each card type.
static void sdmmc_parse_csd(const uint32_t words[4]) {
    uint8_t r[16];
    words_to_bytes(words, r);
    CardCSDInfo* csd = &sdmmc.csd;
    // Clears what an earlier card left, since some fields are filled for certain types only.
    memset(csd, 0, sizeof(*csd));
    csd->csd_structure = (uint8_t)reg_bits(r, 16, 127, 126);
    csd->spec_vers = (uint8_t)reg_bits(r, 16, 125, 122);
    csd->taac = (uint8_t)reg_bits(r, 16, 119, 112);
    csd->nsac = (uint8_t)reg_bits(r, 16, 111, 104);
    csd->tran_speed = (uint8_t)reg_bits(r, 16, 103, 96);
    csd->ccc = (uint16_t)reg_bits(r, 16, 95, 84);
    csd->read_bl_len = (uint8_t)reg_bits(r, 16, 83, 80);
    csd->read_bl_partial = (uint8_t)reg_bits(r, 16, 79, 79);
    csd->write_blk_misalign = (uint8_t)reg_bits(r, 16, 78, 78);
    csd->read_blk_misalign = (uint8_t)reg_bits(r, 16, 77, 77);
    csd->dsr_imp = (uint8_t)reg_bits(r, 16, 76, 76);
    switch(sdmmc.info.type) {
    case VelkHalSdTypeSC:
    case VelkHalSdTypeMMCLowCapacity:
    case VelkHalSdTypeMMCHighCapacity:
        csd->c_size = reg_bits(r, 16, 73, 62);
        csd->vdd_r_curr_min = (uint8_t)reg_bits(r, 16, 61, 59);
        csd->vdd_r_curr_max = (uint8_t)reg_bits(r, 16, 58, 56);
        csd->vdd_w_curr_min = (uint8_t)reg_bits(r, 16, 55, 53);
        csd->vdd_w_curr_max = (uint8_t)reg_bits(r, 16, 52, 50);
        csd->c_size_mult = (uint8_t)reg_bits(r, 16, 49, 47);
        break;
    case VelkHalSdTypeHCXC:
        // The version 2 layout has a 22-bit size and no multiplier, which therefore stays at the 0
        // set above.
        csd->c_size = reg_bits(r, 16, 69, 48);
        break;
    default:
        VELK_LOG_E(TAG, "Unknown SD/MMC type: %d", (int)sdmmc.info.type);
        break;
    }
    bool mmc = sdmmc.info.type == VelkHalSdTypeMMCLowCapacity ||
               sdmmc.info.type == VelkHalSdTypeMMCHighCapacity;
    if(mmc) {
        csd->erase_grp_size = (uint8_t)reg_bits(r, 16, 46, 42);
        csd->erase_grp_mult = (uint8_t)reg_bits(r, 16, 41, 37);
        csd->wp_grp_size = (uint8_t)reg_bits(r, 16, 36, 32);
    } else {
        csd->erase_grp_size = (uint8_t)reg_bits(r, 16, 46, 46);
        csd->erase_grp_mult = (uint8_t)reg_bits(r, 16, 45, 39);
        csd->wp_grp_size = (uint8_t)reg_bits(r, 16, 38, 32);
    }
    csd->wp_grp_enable = (uint8_t)reg_bits(r, 16, 31, 31);
    csd->default_ecc = (uint8_t)reg_bits(r, 16, 30, 29);
    csd->r2w_factor = (uint8_t)reg_bits(r, 16, 28, 26);
    csd->write_bl_len = (uint8_t)reg_bits(r, 16, 25, 22);
    csd->write_bl_partial = (uint8_t)reg_bits(r, 16, 21, 21);
    csd->content_prot_app = (uint8_t)reg_bits(r, 16, 16, 16);
    csd->file_format_grp = (uint8_t)reg_bits(r, 16, 15, 15);
    csd->copy = (uint8_t)reg_bits(r, 16, 14, 14);
    csd->perm_write_protect = (uint8_t)reg_bits(r, 16, 13, 13);
    csd->tmp_write_protect = (uint8_t)reg_bits(r, 16, 12, 12);
    csd->file_format = (uint8_t)reg_bits(r, 16, 11, 10);
    csd->ecc = (uint8_t)reg_bits(r, 16, 9, 8);
    csd->crc = (uint8_t)reg_bits(r, 16, 7, 1);
}

// Turns the size fields into a count of 512-byte blocks, the limit against which sdmmc_transfer
// checks each request. An unknown type stops the system. The CSD must be parsed and the
// identification words stored beforehand, and for a high-capacity MMC the extended CSD must be
// read as well.
static void sdmmc_derive_info(void) {
    VelkHalSdInfo* info = &sdmmc.info;
    const CardCSDInfo* csd = &sdmmc.csd;
    info->logical_block_size = SD_BLOCK_SIZE;
    switch(info->type) {
    case VelkHalSdTypeSC:
    case VelkHalSdTypeMMCLowCapacity: {
        // With c_size 3751, multiplier 7 and block length code 10 this is 3752 x 512 x 1024 =
        // 1,967,128,576 bytes, or 3,842,048 blocks. The sum is done in 64 bits because the largest
        // field values exceed 32.
        uint64_t bytes = (uint64_t)(csd->c_size + 1) << (csd->c_size_mult + 2) << csd->read_bl_len;
        info->logical_block_count = (uint32_t)(bytes / SD_BLOCK_SIZE);
        break;
    }
    case VelkHalSdTypeHCXC:
        // The size unit here is 512 KiB, which is 1024 blocks: c_size 60,874 gives 60,875 x 1024 =
        // 62,336,000 blocks.
        info->logical_block_count = (csd->c_size + 1) * 1024u;
        break;
    case VelkHalSdTypeMMCHighCapacity: {
        // The extended CSD keeps the sector count in bytes 212..215, least significant byte first.
        const uint8_t* sec = &sdmmc.ext_csd_reg[212];
        info->logical_block_count = le_get32(sec);
        break;
    }
    default:
        velk_crash("Unknown SD/MMC type");
    }
    sdmmc_parse_cid();
}

// ---- SD sequence --------------------------------------------------------------------------------

static uint32_t sdmmc_power_on(void) {
    uint32_t error = SDMMC_CmdGoIdleState();
    if(error != SdmmcErrorNone) return error;
    error = SDMMC_CmdOperCond();
    // A version 1 card does not know CMD8 and stays silent, so this particular error is an answer,
    // not a failure. The card is reset again before it gets further commands.
    if(error == SdmmcErrorCmdRspTimeout) {
        VELK_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc.info.version = VelkHalSdVersion1;
        error = SDMMC_CmdGoIdleState();
        if(error != SdmmcErrorNone) return error;
    } else if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "Error sending CMD8");
        return error;
    } else {
        VELK_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc.info.version = VelkHalSdVersion2;
        if(SDMMC_CmdAppCommand(0) != SdmmcErrorNone) return SdmmcErrorUnsupportedFeature;
    }
    uint32_t response = 0;
    for(uint32_t i = 0; i < SD_OP_COND_TRIES; i++) {
        // Each ACMD41 needs its own CMD55 prefix. The address is 0 because the card has not been
        // given one yet.
        error = SDMMC_CmdAppCommand(0);
        if(error != SdmmcErrorNone) return error;
        if(SDMMC_CmdAppOperCommand(SD_ACMD41_ARGUMENT) != SdmmcErrorNone)
            return SdmmcErrorUnsupportedFeature;
        response = SDMMC_GetResponse(1);
        if(response & SD_OCR_POWER_UP_DONE) break;
    }
    if(!(response & SD_OCR_POWER_UP_DONE)) return SdmmcErrorInvalidVoltRange;
    // The capacity bit is valid only once the power-up bit is set, which is why the type is taken
    // after the loop.
    sdmmc.info.type = (response & SD_OCR_CCS) ? VelkHalSdTypeHCXC : VelkHalSdTypeSC;
    return SdmmcErrorNone;
}

static uint32_t sdmmc_read_csd(void) {
    uint32_t error = SDMMC_CmdSendCSD(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) return error;
    uint32_t csd[4];
    for(uint32_t i = 0; i < 4; i++) csd[i] = SDMMC_GetResponse(i + 1);
    sdmmc_parse_csd(csd);
    return SdmmcErrorNone;
}

// Follows the order the card's states demand: CMD2 for identification, CMD3 for an address, CMD9
// for the CSD while the card is still in stand-by, and CMD7 last to select it for transfers.
static uint32_t sdmmc_init_card(void) {
    if(!SDMMC_GetPowerState()) return SdmmcErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID();
    if(error != SdmmcErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sdmmc_cid[i] = SDMMC_GetResponse(i + 1);

    PreciseTimer timer = precise_timer_create(SD_TIMEOUT_US);
    uint16_t rca = 0;
    // An SD card proposes its own address. Zero is reserved for deselecting cards, so the command
    // is repeated until another value comes.
    while(rca == 0) {
        error = SDMMC_CmdSendRelAddr(&rca);
        if(error != SdmmcErrorNone) return error;
        if(rca == 0 && precise_timer_is_expired(timer)) return SdmmcErrorTimeout;
    }
    sdmmc.card_rca = rca;

    error = sdmmc_read_csd();
    if(error != SdmmcErrorNone) return error;
    sdmmc_derive_info();
    return SDMMC_CmdSelDesel(sdmmc.card_rca << 16);
}

static uint32_t sdmmc_block_length(uint32_t length) {
    uint32_t error = SDMMC_CmdBlockLength(length);
    if(error != SdmmcErrorNone)
        VELK_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)error);
    return error;
}

static uint32_t sdmmc_app_command(void) {
    uint32_t error = SDMMC_CmdAppCommand(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone)
        VELK_LOG_E(TAG, "SDMMC_CmdAppCommand failed with error 0x%08lx", (unsigned long)error);
    return error;
}

// Bit 511 is the top bit of byte 0, so reg_bits gets a size of 64. A first byte of 0x80 gives
// data_bus_width 2, the code for a 4-bit bus.
static void sdmmc_parse_sd_status(const uint8_t* s) {
    CardStatus* st = &sdmmc.status;
    st->data_bus_width = (uint8_t)reg_bits(s, 64, 511, 510);
    st->secured_mode = (uint8_t)reg_bits(s, 64, 509, 509);
    st->card_type = (uint16_t)reg_bits(s, 64, 495, 480);
    st->protected_area_size = reg_bits(s, 64, 479, 448);
    st->speed_class = (uint8_t)reg_bits(s, 64, 447, 440);
    st->performance_move = (uint8_t)reg_bits(s, 64, 439, 432);
    st->allocation_unit_size = (uint8_t)reg_bits(s, 64, 431, 428);
    st->erase_size = (uint16_t)reg_bits(s, 64, 423, 408);
    st->erase_timeout = (uint8_t)reg_bits(s, 64, 407, 402);
    st->erase_offset = (uint8_t)reg_bits(s, 64, 401, 400);
    st->uhs_speed_grade = (uint8_t)reg_bits(s, 64, 399, 396);
    st->uhs_allocation_unit_size = (uint8_t)reg_bits(s, 64, 395, 392);
    st->video_speed_class = (uint8_t)reg_bits(s, 64, 391, 384);
}

static uint32_t sd_mmc_get_card_status(void) {
    // Looks at the reply to the command sent last, which sdmmc_init_sd arranges to be the block
    // length command. Another command inserted between the two would change what is tested here.
    if(SDMMC_GetResponse(1) & SD_R1_CARD_IS_LOCKED) return SdmmcErrorLockUnlockFailed;
    // The status register arrives as one 64-byte block, so the block length is changed for it and
    // set back to 512 at the end. On an error in between it stays at 64, and the caller gives up
    // the initialisation.
    uint32_t error = sdmmc_block_length(64);
    if(error != SdmmcErrorNone) return error;
    error = sdmmc_app_command();
    if(error != SdmmcErrorNone) return error;
    sdmmc_config_data(64, 64, SdmmcTransferDirToHost);
    error = SDMMC_CmdStatusRegister();
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "SDMMC_CmdStatusRegister failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    uint8_t status[64] = {0};
    error = sdmmc_read_fifo_block(status, sizeof(status));
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_send_status_command failed with error 0x%08x", (unsigned)error);
        return error;
    }
    sdmmc_parse_sd_status(status);
    return sdmmc_block_length(SD_BLOCK_SIZE);
}

// Reads the 8-byte configuration register. It leaves the card's block length at 8;
// sdmmc_config_wide_bus_operation sets it back to 512.
static uint32_t sdmmc_read_scr(uint32_t scr[2]) {
    uint32_t error = sdmmc_block_length(8);
    if(error != SdmmcErrorNone) return error;
    error = sdmmc_app_command();
    if(error != SdmmcErrorNone) return error;
    sdmmc_config_data(8, 8, SdmmcTransferDirToHost);
    error = SDMMC_CmdSendSCR();
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "SDMMC_CmdSendSCR failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    uint32_t words[2] = {0, 0};
    bool read = false;
    PreciseTimer timer = precise_timer_create(SD_TIMEOUT_US);
    for(;;) {
        uint32_t flags = SDMMC_GetFlags();
        if(!read && !(flags & SdmmcFlagRxFifoEmpty)) {
            words[0] = SDMMC_ReadFIFO();
            words[1] = SDMMC_ReadFIFO();
            read = true;
        }
        if(flags & SdmmcFlagDataTimeout) {
            SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
            VELK_LOG_E(TAG, "SDTIMEOUT");
            return SdmmcErrorDataTimeout;
        }
        if(flags & SdmmcFlagDataCrcFail) {
            SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
            VELK_LOG_E(TAG, "SDCRCFAIL");
            return SdmmcErrorDataCrcFail;
        }
        if(flags & SdmmcFlagRxOverrun) {
            SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
            VELK_LOG_E(TAG, "SDRXOVERR");
            return SdmmcErrorRxOverrun;
        }
        if(flags & SdmmcFlagDataEnd) break;
        if(precise_timer_is_expired(timer)) {
            VELK_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
            return SdmmcErrorTimeout;
        }
    }
    SDMMC_ClearFlags(SDMMC_FLAGS_STATIC_DATA);
    // The card sends the highest byte first while the FIFO places the first byte lowest, so each
    // word is swapped. After that scr[0] holds bits 63..32, and register bit 50, the 4-bit bus
    // support, is bit 18 of it.
    scr[0] = bswap32(words[0]); // bits 63..32
    scr[1] = bswap32(words[1]);
    return SdmmcErrorNone;
}

static uint32_t sdmmc_wide_bus_enable(void) {
    // The lock bit comes from the reply to the block length command with which
    // sd_mmc_get_card_status ends, so this function has to run directly after it.
    if(SDMMC_GetResponse(1) & SD_R1_CARD_IS_LOCKED) {
        VELK_LOG_E(TAG, "SD Card unlock failed");
        return SdmmcErrorLockUnlockFailed;
    }
    uint32_t scr[2];
    uint32_t error = sdmmc_read_scr(scr);
    if(error != SdmmcErrorNone) return error;
    if(!(scr[0] & SD_SCR_WIDE_BUS)) return SdmmcErrorRequestNotApplicable;
    error = sdmmc_app_command();
    if(error != SdmmcErrorNone) return error;
    error = SDMMC_CmdBusWidth(2);
    if(error != SdmmcErrorNone)
        VELK_LOG_E(TAG, "SDMMC_CmdBusWidth failed with error 0x%08lx", (unsigned long)error);
    return error;
}

// Clock divider for the data phase. The card stays in default speed (it is never switched to high
// speed), so whatever the speed class suggests the card clock is kept at 25 MHz or below.
static uint32_t sdmmc_data_divider(uint32_t kernel_hz) {
    uint32_t divider;
    if(kernel_hz < 50000000u || sdmmc.info.speed == VelkHalSdSpeedUltraHigh)
        divider = 0;
    else if(sdmmc.info.speed == VelkHalSdSpeedHigh)
        divider = kernel_hz <= 50000000u ? 0 : kernel_hz / 100000000u;
    else
        divider = kernel_hz <= 25000000u ? 0 : kernel_hz / 50000000u;
    uint32_t card_hz = divider ? kernel_hz / (2 * divider) : kernel_hz;
    if(card_hz > SD_DEFAULT_SPEED_MAX_HZ)
        divider = (kernel_hz + 2 * SD_DEFAULT_SPEED_MAX_HZ - 1) / (2 * SD_DEFAULT_SPEED_MAX_HZ);
    return divider;
}

static uint32_t sdmmc_config_wide_bus_operation(uint32_t kernel_hz) {
    uint32_t error = sdmmc_wide_bus_enable();
    if(error != SdmmcErrorNone)
        VELK_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08x", (unsigned)error);
    sdmmc_host_config(4, true, sdmmc_data_divider(kernel_hz));
    // Reading the SCR changed the block length, so it is restored even when the wide bus failed.
    // The earlier error takes precedence in the result.
    uint32_t length_error = sdmmc_block_length(SD_BLOCK_SIZE);
    return error != SdmmcErrorNone ? error : length_error;
}

// Runs the whole SD start-up. Power-on fixes the type, the card's registers give capacity and
// status, the status gives the speed class, and that in turn feeds the clock divider, so the steps
// cannot be reordered. Success means the card has reported the transfer state.
static uint32_t sdmmc_init_sd(uint32_t kernel_hz) {
    velk_check(kernel_hz != 0);
    sdmmc_low_speed_start(kernel_hz);

    uint32_t error = sdmmc_power_on();
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
    } else {
        error = sdmmc_init_card();
        if(error != SdmmcErrorNone) {
            VELK_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
        } else {
            error = SDMMC_CmdBlockLength(SD_BLOCK_SIZE);
            if(error != SdmmcErrorNone) {
                SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
                VELK_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)error);
            }
        }
    }
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_init_card failed");
        return error;
    }

    error = sd_mmc_get_card_status();
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return error;
    }

    // Only the high-capacity type can be classed above normal speed; a nonzero UHS grade or UHS
    // allocation unit size marks it as ultra high.
    if(sdmmc.info.type == VelkHalSdTypeHCXC)
        sdmmc.info.speed = (sdmmc.status.uhs_speed_grade || sdmmc.status.uhs_allocation_unit_size)
                               ? VelkHalSdSpeedUltraHigh
                               : VelkHalSdSpeedHigh;
    else
        sdmmc.info.speed = VelkHalSdSpeedNormal;

    error = sdmmc_config_wide_bus_operation(kernel_hz);
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return error;
    }

    error = sdmmc_wait_for_transfer_state(SD_TIMEOUT_US);
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return error;
    }
    return SdmmcErrorNone;
}

// ---- MMC sequence -------------------------------------------------------------------------------

static uint32_t sdmmc_mmc_power_on(uint32_t kernel_hz) {
    if(kernel_hz == 0) return SdmmcErrorInvalidParameter;
    sdmmc_low_speed_start(kernel_hz);
    uint32_t error = SDMMC_CmdGoIdleState();
    if(error != SdmmcErrorNone) return error;
    uint32_t response = 0;
    for(uint32_t i = 0; i < SD_OP_COND_TRIES; i++) {
        error = SDMMC_CmdOpCondition(MMC_OP_COND_ARGUMENT);
        if(error != SdmmcErrorNone) return error;
        response = SDMMC_GetResponse(1);
        if(response & SD_OCR_POWER_UP_DONE) break;
    }
    if(!(response & SD_OCR_POWER_UP_DONE)) return SdmmcErrorInvalidVoltRange;
    // The top byte must be exactly 0xC0: power-up done in bit 31 and sector addressing in bits
    // 30..29 as binary 10. Other replies are taken as a byte-addressed card.
    if((response >> 24) == 0xC0) {
        VELK_LOG_D(TAG, "Found high capacity MMC");
        sdmmc.info.type = VelkHalSdTypeMMCHighCapacity;
    } else {
        VELK_LOG_D(TAG, "Found low capacity MMC");
        sdmmc.info.type = VelkHalSdTypeMMCLowCapacity;
    }
    return SdmmcErrorNone;
}

// Reads the 512-byte extended CSD into sdmmc.ext_csd_reg. The card has to be selected already,
// since this register comes over the data lines, unlike the CSD.
static uint32_t sdmmc_mmc_read_ext_csd(void) {
    sdmmc_config_data(sizeof(sdmmc.ext_csd_reg), sizeof(sdmmc.ext_csd_reg), SdmmcTransferDirToHost);
    uint32_t error = SDMMC_CmdSendEXTCSD(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) return error;
    return sdmmc_read_fifo_block(sdmmc.ext_csd_reg, sizeof(sdmmc.ext_csd_reg));
}

// CMD6 SWITCH, then CMD13 until the card is ready for data again.
static uint32_t sdmmc_mmc_switch(uint32_t argument, uint32_t switch_error) {
    uint32_t error = SDMMC_CmdSwitch(argument);
    if(error != SdmmcErrorNone) return error;
    uint32_t status = 0;
    uint32_t tries = 0;
    do {
        if(++tries > SD_OP_COND_TRIES) return SdmmcErrorTimeout;
        error = SDMMC_CmdSendStatus(sdmmc.card_rca << 16);
        if(error != SdmmcErrorNone) return error;
        status = SDMMC_GetResponse(1);
    } while(!(status & SD_R1_READY_FOR_DATA));
    // The switch error bit is judged only after the card is ready again. The caller chooses the
    // error code, so that a refused feature can be told from a general failure.
    if(status & SD_R1_SWITCH_ERROR) return switch_error;
    return SdmmcErrorNone;
}

typedef enum { MmcSpeedLegacy, MmcSpeedHigh, MmcSpeedDdr } MmcSpeed;

// Raises or lowers the card's power class to what the coming width and speed need; callers do this
// before they switch the mode itself. A 1-bit bus needs no change.
static uint32_t sdmmc_mmc_update_power_class(uint8_t width, MmcSpeed speed) {
    uint32_t error = SdmmcErrorNone;
    if(width != 1) {
        uint8_t current = sdmmc.ext_csd_reg[187] & 0x0F;
        uint8_t index = speed == MmcSpeedDdr ? 238 : speed == MmcSpeedHigh ? 200 : 201;
        uint8_t value = sdmmc.ext_csd_reg[index];
        // One byte holds both requirements, the upper half for 8 bits and the lower for 4. A value
        // of 0x53 on a 4-bit bus asks for class 3, and the switch argument becomes 0x03BB0300,
        // writing byte 0xBB = 187.
        uint8_t required = width == 8 ? (value >> 4) : (value & 0x0F);
        if(required != current)
            error = sdmmc_mmc_switch(0x03BB0000u | ((uint32_t)required << 8), SdmmcErrorGeneralUnknownErr);
    }
    // Read again so that the stored copy shows the class now in force, which the next call
    // compares against. This happens after a failed switch too, but the switch's error is the one
    // returned.
    uint32_t read_error = sdmmc_mmc_read_ext_csd();
    return error != SdmmcErrorNone ? error : read_error;
}

static uint32_t sdmmc_mmc_init_card(void) {
    if(!SDMMC_GetPowerState()) return SdmmcErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID();
    if(error != SdmmcErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) sdmmc_cid[i] = SDMMC_GetResponse(i + 1);
    // A MultiMediaCard takes its relative address from the host.
    error = SDMMC_CmdSetRelAddr(MMC_RCA);
    if(error != SdmmcErrorNone) return error;
    sdmmc.card_rca = MMC_RCA;
    uint32_t csd[4];
    error = SDMMC_CmdSendCSD(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) return error;
    for(uint32_t i = 0; i < 4; i++) csd[i] = SDMMC_GetResponse(i + 1);
    error = SDMMC_CmdSelDesel(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) return error;
    error = SDMMC_CmdSendStatus(sdmmc.card_rca << 16);
    if(error != SdmmcErrorNone) return error;
    // Read before sdmmc_derive_info, which takes the sector count of a high-capacity card from it.
    // The CSD was fetched earlier because the card answers that command only before it is
    // selected.
    error = sdmmc_mmc_read_ext_csd();
    if(error != SdmmcErrorNone) return error;
    sdmmc_parse_csd(csd);
    sdmmc_derive_info();
    return SDMMC_CmdSendStatus(sdmmc.card_rca << 16);
}

// The card is switched to high-speed timing first and the host clock raised only after it has
// confirmed, as the card could not follow a fast clock in its old timing.
static uint32_t sdmmc_mmc_high_speed(uint32_t kernel_hz) {
    uint8_t width = SDMMC_GetBusWidth();
    uint32_t error = sdmmc_mmc_update_power_class(width, MmcSpeedHigh);
    if(error != SdmmcErrorNone) return error;
    error = sdmmc_mmc_switch(0x03B90100u, SdmmcErrorUnsupportedFeature);
    if(error != SdmmcErrorNone) return error;
    // Adding 1 keeps the card clock below 52 MHz whatever the kernel clock: 160 MHz gives divider
    // 2 and 40 MHz. At 52 MHz or less the kernel clock is used directly.
    uint32_t divider = kernel_hz > 52000000u ? kernel_hz / MMC_HIGH_SPEED_HZ + 1 : 0;
    sdmmc_host_config(width, true, divider);
    sdmmc.high_speed = true;
    return SdmmcErrorNone;
}

// Changes the card's bus mode before the host's, so that both sides use double data rate from the
// next data transfer on. The argument depends on the bus width, which stays as it is.
static uint32_t sdmmc_mmc_ddr(void) {
    uint8_t width = SDMMC_GetBusWidth();
    uint32_t error = sdmmc_mmc_update_power_class(width, MmcSpeedDdr);
    if(error != SdmmcErrorNone) return error;
    error = sdmmc_mmc_switch(width == 8 ? 0x03B70600u : 0x03B70500u, SdmmcErrorUnsupportedFeature);
    if(error != SdmmcErrorNone) return error;
    SDMMC_SetDdrMode(true);
    return SdmmcErrorNone;
}

static uint32_t sdmmc_init_mmc(uint32_t kernel_hz) {
    sdmmc.high_speed = false;
    uint32_t error = sdmmc_mmc_power_on(kernel_hz);
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
    } else {
        error = sdmmc_mmc_init_card();
        if(error != SdmmcErrorNone) {
            VELK_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        } else {
            error = SDMMC_CmdBlockLength(SD_BLOCK_SIZE);
            if(error != SdmmcErrorNone)
                VELK_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        }
    }
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_init_mmc failed");
        return error;
    }

    // The bus is widened while the clock is still slow: power class, then the card's width, then
    // the host's, with the present divider kept. Speed is raised only afterwards.
    error = sdmmc_mmc_update_power_class(4, sdmmc.high_speed ? MmcSpeedHigh : MmcSpeedLegacy);
    if(error == SdmmcErrorNone) error = sdmmc_mmc_switch(0x03B70100u, SdmmcErrorGeneralUnknownErr);
    if(error == SdmmcErrorNone)
        sdmmc_host_config(4, false, SDMMC_GetClockDivider());
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return error;
    }

    uint8_t device_type = sdmmc.ext_csd_reg[196];
    uint8_t width = SDMMC_GetBusWidth();
    if((width == 4 || width == 8) && (device_type & (1u << 2))) {
        error = sdmmc_mmc_high_speed(kernel_hz);
        // Double data rate is tried only with a divided clock. A kernel clock of 52 MHz or less
        // gives divider 0 and leaves the card in plain high speed.
        if(error == SdmmcErrorNone && SDMMC_GetClockDivider() != 0) error = sdmmc_mmc_ddr();
    } else if(device_type & (1u << 1)) {
        error = sdmmc_mmc_high_speed(kernel_hz);
    }
    if(error == SdmmcErrorNone) error = sdmmc_wait_for_transfer_state(SD_TIMEOUT_US);
    if(error != SdmmcErrorNone) {
        VELK_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return error;
    }
    return SdmmcErrorNone;
}

// ---- Transfers ----------------------------------------------------------------------------------

static void sdmmc_set_event(uint32_t bits) {
    if(sdmmc_dma.event)
        velk_event_flag_set(sdmmc_dma.event, bits);
    else
        sdmmc_dma.event_flags = sdmmc_dma.event_flags | bits;
}

static void sdmmc_clear_events(void) {
    if(sdmmc_dma.event) {
        velk_event_flag_clear(sdmmc_dma.event, DMA_EVENT_DONE | DMA_EVENT_ERROR);
    } else {
        // The handler also changes these bits, so the polled path touches them with interrupts
        // masked.
        VELK_CRITICAL_ENTER();
        sdmmc_dma.event_flags = 0;
        VELK_CRITICAL_EXIT();
    }
}

// The event bits that ended the wait, or 0 on time-out.
static uint32_t sdmmc_wait_events(size_t timeout_ms) {
    const uint32_t bits = DMA_EVENT_DONE | DMA_EVENT_ERROR;
    if(sdmmc_dma.event) {
        uint32_t value = velk_event_flag_wait(sdmmc_dma.event, bits, VelkFlagWaitAny, (uint32_t)timeout_ms);
        // A time-out comes back as a value with the error bit set; it is turned into 0 so that
        // both paths report it alike.
        return (value & VelkFlagError) ? 0 : (value & bits);
    }
    PreciseTimer timer = precise_timer_create((uint32_t)(timeout_ms * 1000u));
    for(;;) {
        VELK_CRITICAL_ENTER();
        uint32_t found = sdmmc_dma.event_flags & bits;
        // Removes just the bits being returned. An event raised between two polls is kept for the
        // next round.
        sdmmc_dma.event_flags = sdmmc_dma.event_flags & ~found;
        VELK_CRITICAL_EXIT();
        if(found) return found;
        if(precise_timer_is_expired(timer)) return 0;
    }
}

// Ends the transfer that sdmmc_start_dma began. Both branches switch off the interrupts, the data
// path and the DMA before raising the event, because the woken task may start the next transfer at
// once.
static void sdmmc_irq_handler(void* context) {
    (void)context;
    uint32_t flags = SDMMC_GetFlags();
    if(flags & SdmmcFlagDataEnd) {
        SDMMC_ClearFlags(SdmmcFlagDataEnd);
        SDMMC_DisableIt(SDMMC_DATA_IRQS);
        SDMMC_SetCommandTransfer(false);
        uint32_t state = sdmmc_dma.state;
        if(state & DMA_STATE_ACTIVE) {
            SDMMC_ClearDataControl();
            SDMMC_IdmaEnable(false);
            // A multi-block transfer is open-ended for the card, which goes on until it gets
            // CMD12. If that command fails, ERROR is raised in addition to the DONE below.
            if(state & DMA_STATE_MULTI) {
                uint32_t error = SDMMC_CmdStopTransfer();
                if(error != SdmmcErrorNone) {
                    sdmmc_dma.hal_error = sdmmc_dma.hal_error | error;
                    sdmmc_set_event(DMA_EVENT_ERROR);
                }
            }
        }
        sdmmc_dma.state = 0;
        SDMMC_ClearFlags(SDMMC_FLAGS_STATIC_DATA);
        sdmmc_set_event(DMA_EVENT_DONE);
        return;
    }
    uint32_t errors = flags & (SdmmcFlagDataCrcFail | SdmmcFlagDataTimeout | SdmmcFlagRxOverrun |
                               SdmmcFlagTxUnderrun);
    if(errors) {
        uint32_t hal_error = sdmmc_dma.hal_error;
        if(errors & SdmmcFlagDataCrcFail) hal_error |= SdmmcErrorDataCrcFail;
        if(errors & SdmmcFlagDataTimeout) hal_error |= SdmmcErrorDataTimeout;
        if(errors & SdmmcFlagRxOverrun) hal_error |= SdmmcErrorRxOverrun;
        if(errors & SdmmcFlagTxUnderrun) hal_error |= SdmmcErrorTxUnderrun;
        SDMMC_ClearFlags(SDMMC_FLAGS_STATIC_DATA);
        SDMMC_DisableIt(SDMMC_DATA_IRQS);
        SDMMC_SetCommandTransfer(false);
        SDMMC_ResetFifo();
        hal_error |= SDMMC_CmdStopTransfer();
        SDMMC_ClearFlags(SdmmcFlagDataAbort);
        // Stored before the event is raised, since the waiter reads hal_error as soon as it sees
        // the ERROR bit.
        sdmmc_dma.hal_error = hal_error;
        if((sdmmc_dma.state & DMA_STATE_ACTIVE) && hal_error) {
            SDMMC_ClearDataControl();
            SDMMC_IdmaEnable(false);
            sdmmc_dma.state = 0;
            sdmmc_set_event(DMA_EVENT_ERROR);
        }
    }
}

// Starts one transfer and returns without waiting. The buffer must be 4-byte aligned and stay
// valid until the event arrives; sdmmc_transfer ensures both. On a failed command the state
// returns to 0 and no interrupt has been enabled.
static uint32_t sdmmc_start_dma(bool write, uint8_t* data, uint32_t block, uint32_t count) {
    if((uintptr_t)data & 3u)
        velk_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    // Block 10 is sent as 10 to a high-capacity card and as byte offset 5120 to the others.
    uint32_t address = sdmmc_high_capacity() ? block : block * SD_BLOCK_SIZE;
    if(write) {
        sdmmc_dma.tx_buffer = data;
        sdmmc_dma.tx_size = (size_t)count * SD_BLOCK_SIZE;
    } else {
        sdmmc_dma.rx_buffer = data;
        sdmmc_dma.rx_size = (size_t)count * SD_BLOCK_SIZE;
    }
    sdmmc_config_data(count * SD_BLOCK_SIZE, SD_BLOCK_SIZE,
                      write ? SdmmcTransferDirToCard : SdmmcTransferDirToHost);
    SDMMC_SetCommandTransfer(true);
    SDMMC_IdmaSetBuffer(data);
    SDMMC_IdmaEnable(true);
    uint32_t error;
    // A single block has its own command and ends by itself, so the handler sends no stop command
    // for it on success.
    if(count == 1) {
        sdmmc_dma.state = DMA_STATE_ACTIVE | DMA_STATE_SINGLE;
        error = write ? SDMMC_CmdWriteSingleBlock(address) : SDMMC_CmdReadSingleBlock(address);
    } else {
        sdmmc_dma.state = DMA_STATE_ACTIVE | DMA_STATE_MULTI;
        error = write ? SDMMC_CmdWriteMultiBlock(address) : SDMMC_CmdReadMultiBlock(address);
    }
    if(error != SdmmcErrorNone) {
        SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
        sdmmc_dma.state = 0;
        if(write)
            VELK_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08lx", (unsigned long)error);
        else
            VELK_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08lx", (unsigned long)error);
        return error;
    }
    SDMMC_EnableIt(SdmmcFlagDataCrcFail | SdmmcFlagDataTimeout | SdmmcFlagDataEnd |
                   (write ? SdmmcFlagTxUnderrun : SdmmcFlagRxOverrun));
    return SdmmcErrorNone;
}

// Carries out a read or write in chunks and turns the first error into a public code. An aligned
// buffer goes in one chunk. With an unaligned one each block passes through sdmmc_bounce, so eight
// blocks become eight transfers. The time-out applies to each chunk, not to the whole call.
static VelkHalSdError sdmmc_transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count,
                                     size_t timeout_ms) {
    if(count == 0) return VelkHalSdErrorNone;
    // Compared in 64 bits: the sum of two block numbers can wrap around 32 bits.
    if((uint64_t)address + count > sdmmc.info.logical_block_count) {
        VELK_LOG_E(TAG, "Address out of range");
        return VelkHalSdErrorParam;
    }
    // Old flags are cleared and interrupts masked before the handler is installed, so that
    // leftovers of an earlier command cannot look like the end of this transfer.
    SDMMC_DisableIt(SDMMC_DATA_IRQS);
    SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
    velk_hal_interrupt_set_isr(VelkHalInterruptIdSdMmc1, sdmmc_irq_handler, NULL);

    uint32_t error = SdmmcErrorNone;
    uint32_t remaining = count;
    while(remaining) {
        // Advancing by 512 bytes does not change the alignment, so the choice made for the first
        // chunk holds for the rest.
        bool bounce = ((uintptr_t)buffer & 3u) != 0;
        uint32_t chunk = bounce ? 1 : remaining;
        uint8_t* data = bounce ? sdmmc_bounce : buffer;
        if(bounce && write) memcpy(sdmmc_bounce, buffer, SD_BLOCK_SIZE);

        // Must come before the start: a late event from a transfer that timed out would otherwise
        // end this wait immediately.
        sdmmc_clear_events();
        sdmmc_dma.hal_error = 0;
        error = sdmmc_start_dma(write, data, address, chunk);
        if(error != SdmmcErrorNone) {
            if(write)
                VELK_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                           (unsigned long)chunk, (unsigned long)address);
            else
                VELK_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                           (unsigned long)chunk, (unsigned long)address);
            break;
        }
        uint32_t events = sdmmc_wait_events(timeout_ms);
        if(events == 0) {
            VELK_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)chunk,
                       (unsigned long)address);
            error = SdmmcErrorTimeout;
            break;
        }
        if(events & DMA_EVENT_ERROR) {
            error = sdmmc_dma.hal_error;
            VELK_LOG_E(TAG, "DMA operation error 0x%08lx for %lu blocks at 0x%08lx", (unsigned long)error,
                       (unsigned long)chunk, (unsigned long)address);
            // An ERROR event without a recorded cause must not pass for success.
            if(error == SdmmcErrorNone) error = SdmmcErrorDma;
            break;
        }
        // The card may still be programming: wait the caller's time-out, in milliseconds.
        uint32_t wait_error = sdmmc_wait_for_transfer_state((uint32_t)(timeout_ms * 1000u));
        if(wait_error != SdmmcErrorNone) {
            if(write)
                VELK_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                           (unsigned long)chunk, (unsigned long)address);
            else
                VELK_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx: %u",
                           (unsigned long)chunk, (unsigned long)address, (unsigned)wait_error);
        }
        if(bounce && !write) memcpy(buffer, sdmmc_bounce, SD_BLOCK_SIZE);
        buffer += (size_t)chunk * SD_BLOCK_SIZE;
        address += chunk;
        remaining -= chunk;
    }

    if(error == SdmmcErrorNone) {
        velk_hal_interrupt_set_isr(VelkHalInterruptIdSdMmc1, NULL, NULL);
        return VelkHalSdErrorNone;
    }
    // The data path and the DMA stop too, so that nothing reaches the caller's buffer afterwards.
    SDMMC_DisableIt(SDMMC_DATA_IRQS);
    SDMMC_ClearDataControl();
    SDMMC_IdmaEnable(false);
    SDMMC_SetCommandTransfer(false);
    sdmmc_dma.state = 0;
    SDMMC_ClearFlags(SDMMC_FLAGS_STATIC);
    velk_hal_interrupt_set_isr(VelkHalInterruptIdSdMmc1, NULL, NULL);
    // After a failed transfer velk_hal_sdmmc_get_card_info reports the card as absent until
    // velk_hal_sdmmc_init_card succeeds again. A request out of range returns earlier and leaves
    // the flag alone.
    sdmmc.card_alive = false;
    return sdmmc_translate_error(error);
}

// ---- Public interface ---------------------------------------------------------------------------

void velk_hal_sdmmc_init(bool have_rtos) {
    if(have_rtos) {
        sdmmc_dma.event = velk_event_flag_alloc();
    } else {
        sdmmc_dma.event = NULL;
        sdmmc_dma.event_flags = 0;
    }
    sdmmc.card_alive = false;
    VELK_LOG_I(TAG, "Init OK");
}

// Tries the card as an MMC first and as an SD card if that fails, so MMC errors in the log are
// normal with an SD card. The result is that of the last attempt.
VelkHalSdError velk_hal_sdmmc_init_card(void) {
    sdmmc.card_alive = false;
    static const GpioPin* const pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                                          &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for(const GpioPin* pin : pins)
        velk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12SDMMC1);
    SDMMC_SelectKernelClock(SdmmcKernelClockPll1P);
    velk_hal_bus_enable(VelkHalBusSDMMC1);
    velk_delay_ms(135); // card power-up

    uint32_t kernel_hz = velk_hal_clock_get_freq(VelkHalClockHwSdMmc12);
    uint32_t error = sdmmc_init_mmc(kernel_hz);
    if(error != SdmmcErrorNone) {
        VELK_LOG_I(TAG, "MMC init failed, trying SD card");
        // Removes the type and other data the MMC attempt may have left, so the SD sequence starts
        // from an empty record.
        memset(&sdmmc.info, 0, sizeof(sdmmc.info));
        error = sdmmc_init_sd(kernel_hz);
        if(error != SdmmcErrorNone) VELK_LOG_E(TAG, "SD card init failed");
    }
    if(error == SdmmcErrorNone) sdmmc.card_alive = true;
    return sdmmc_translate_error(error);
}

VelkHalSdError velk_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms) {
    return sdmmc_transfer(false, buffer, address, count, timeout_ms);
}

VelkHalSdError velk_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms) {
    // The buffer is only read: the DMA direction is towards the card.
    return sdmmc_transfer(true, (uint8_t*)buffer, address, count, timeout_ms);
}

// Copies out the data gathered at initialisation without talking to the card.
VelkHalSdError velk_hal_sdmmc_get_card_info(VelkHalSdInfo* info) {
    velk_check(info != NULL);
    if(!sdmmc.card_alive) return VelkHalSdErrorCardAbsent;
    *info = sdmmc.info;
    return VelkHalSdErrorNone;
}

// Reports the result of the last initialisation or failed transfer, not a fresh check, so a card
// pulled out since then still counts as alive.
bool velk_hal_sd_alive(void) {
    return sdmmc.card_alive;
}
