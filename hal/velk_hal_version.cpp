/*
 * Builds the device's identity once, from the unique id and the factory OTP blocks, into one
 * static record that the getters read. velk_hal_version_init must run first: until then the record
 * is zero, block 1 counts as missing, and the hardware target comes from the image's version
 * record.
 */
#include <hal/velk_hal_flash.h>
#include <hal/velk_hal_version.h>
#include <core/version.h>

#include <port/chip/chip_memory.h>
#include <core/check.h>
#include <core/log.h>

#include <stdio.h>
#include <string.h>

#define TAG "VelkHalVersion"
#define VERSION_UID_ADDRESS 0x0BFA0700u

// Prefix of the USB MAC address when the factory block is missing (locally administered).
static const uint8_t version_usb_mac_prefix[3] = {0x02, 0x4D, 0x56};

static VelkHalVersionState version_state;

static const uint8_t* version_otp_block(VelkHalFlashOtpBlock block) {
    uint32_t address = velk_hal_flash_otp_get_block_address(block);
    const uint8_t* data = (const uint8_t*)chip_memory_map(address, VELK_HAL_FLASH_OTP_BLOCK_SIZE);
    velk_check(data);
    return data;
}

// Provisioned: not all 0xFF over its length, magic 0x3713, index equal to its number.
static bool version_otp_is_valid(VelkHalFlashOtpBlock block, size_t length) {
    // `length` is the size of the block's structure, so block 1 is scanned over 26 bytes, and one
    // byte other than 0xFF ends the scan. On this little-endian target the magic is stored as
    // 0x13, 0x37.
    const uint8_t* data = version_otp_block(block);
    bool erased = true;
    for(size_t i = 0; i < length; i++) {
        if(data[i] != 0xFF) {
            erased = false;
            break;
        }
    }
    VelkHalFlashOtpHeader header;
    memcpy(&header, data, sizeof(header));
    return !erased && header.magic == VELK_HAL_OTP_MAGIC && header.index == (uint8_t)block;
}

void velk_hal_version_init(void) {
    memset(&version_state, 0, sizeof(version_state));
    const uint8_t* uid = (const uint8_t*)chip_memory_map(VERSION_UID_ADDRESS, 12);
    velk_check(uid);
    // Reverses the 12 bytes: hw_uid[0] takes uid[11] and hw_uid[11] takes uid[0].
    for(size_t i = 0; i < sizeof(version_state.hw_uid); i++) version_state.hw_uid[i] = uid[11 - i];

    version_state.otp1_valid = version_otp_is_valid(VelkHalOtpBlockOtp1, sizeof(Otp1Data));
    version_state.otp2_valid = version_otp_is_valid(VelkHalOtpBlockOtp2, sizeof(Otp2Data));
    version_state.otp3_valid = version_otp_is_valid(VelkHalOtpBlockOtp3, sizeof(Otp3Data));
    version_state.otp4_valid = version_otp_is_valid(VelkHalOtpBlockOtp4, sizeof(Otp4Data));

    if(version_state.otp1_valid) {
        Otp1Data otp1;
        memcpy(&otp1, version_otp_block(VelkHalOtpBlockOtp1), sizeof(otp1));
        memcpy(version_state.model_code, otp1.hw_model, sizeof(otp1.hw_model));
        // hw_model fills 8 bytes without a terminator, so the zero goes into the ninth and last
        // byte of model_code.
        version_state.model_code[sizeof(otp1.hw_model)] = '\0';
        // Version 1, target 22, body 3 and connect 4 give "1.F22.B3.C4". The longest result,
        // "255.F255.B255.C255", needs 19 bytes with its terminator and fits the 24.
        snprintf(version_state.hw_version_code, sizeof(version_state.hw_version_code),
                 "%hhu.F%hhu.B%hhu.C%hhu", otp1.hw_version, otp1.hw_target, otp1.hw_body,
                 otp1.hw_connect);
        memcpy(version_state.usb_mac, otp1.u5_usb_mac, sizeof(version_state.usb_mac));
    } else {
        strcpy(version_state.model_code, "Unknown");
        strcpy(version_state.hw_version_code, "Unknown");
        memcpy(version_state.usb_mac, version_usb_mac_prefix, 3);
        // Needs hw_uid filled above. Unique id bytes 11, 10 and 9 of 0xA1, 0xB2 and 0xC3 give
        // 02:4D:56:A1:B2:C3.
        memcpy(version_state.usb_mac + 3, version_state.hw_uid, 3);
    }

    // "empty" is also logged for a block that holds data but has the wrong magic or index.
    VELK_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s",
               version_state.otp1_valid ? "valid" : "empty",
               version_state.otp2_valid ? "valid" : "empty",
               version_state.otp3_valid ? "valid" : "empty",
               version_state.otp4_valid ? "valid" : "empty");
}

const VelkHalVersionState* velk_hal_version_get_state(void) { return &version_state; }

// Block 1 is read again because the record keeps the target only as text inside hw_version_code.
uint8_t velk_hal_version_get_hw_target(void) {
    if(version_state.otp1_valid) {
        Otp1Data otp1;
        memcpy(&otp1, version_otp_block(VelkHalOtpBlockOtp1), sizeof(otp1));
        return otp1.hw_target;
    }
    return version_get_target(version_get());
}

// A provisioned target of 7 against an image built for 22 gives false.
bool velk_hal_version_check_target_match(void) {
    // The hardware target this image is built for.
    return velk_hal_version_get_hw_target() == version_get_target(NULL);
}
