// The device's identity: factory OTP blocks, unique id, hardware target.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_OTP_MAGIC 0x3713u

typedef struct __attribute__((packed)) {
    uint16_t magic; // 0x3713
    uint8_t index; // block number 1-4
    uint8_t version;
} VelkHalFlashOtpHeader;

typedef struct __attribute__((packed)) {
    VelkHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8]; // not terminated
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef struct __attribute__((packed)) {
    VelkHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color;
    uint8_t hw_region;
} Otp2Data;

typedef struct __attribute__((packed)) {
    VelkHalFlashOtpHeader header;
    uint8_t hw_otp3_curve;
    uint8_t hw_otp3_pkey[56];
} Otp3Data;

typedef struct __attribute__((packed)) {
    VelkHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;

#ifdef __cplusplus
static_assert(sizeof(Otp1Data) == 26 && sizeof(Otp2Data) == 10 && sizeof(Otp3Data) == 61 &&
                  sizeof(Otp4Data) == 128,
              "OTP layouts");
#endif

typedef struct {
    uint8_t hw_uid[12]; // the 96-bit unique id, last byte first
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9]; // hw_model of block 1, else "Unknown"
    char hw_version_code[24]; // "%hhu.F%hhu.B%hhu.C%hhu" of block 1, else "Unknown"
    uint8_t usb_mac[6];
} VelkHalVersionState;

// Builds the identity and logs "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s" (tag "VelkHalVersion").
void velk_hal_version_init(void);
// The identity built by velk_hal_version_init.
const VelkHalVersionState* velk_hal_version_get_state(void);
// hw_target of a provisioned block 1, else the target of this image's Version record (22).
uint8_t velk_hal_version_get_hw_target(void);
// True when this device is the hardware target the image is built for.
bool velk_hal_version_check_target_match(void);

#ifdef __cplusplus
}
#endif
