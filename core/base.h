// Types shared by every core object.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkStatusOk = 0,
    VelkStatusError = -1,
    VelkStatusErrorTimeout = -2,
    VelkStatusErrorResource = -3,
    VelkStatusErrorParameter = -4,
    VelkStatusErrorNoMemory = -5,
    VelkStatusErrorISR = -6,
} VelkStatus;

#define VelkWaitForever 0xFFFFFFFFu

typedef enum {
    // Zero, so it is the default; the other two are separate bits and combine, as WaitAll |
    // NoClear = 3.
    VelkFlagWaitAny = 0x00000000u,
    VelkFlagWaitAll = 0x00000001u,
    VelkFlagNoClear = 0x00000002u,
} VelkFlag;

// Bit 31, which every negative VelkStatus has when cast to uint32_t: -2 becomes 0xFFFFFFFE.
#define VelkFlagError 0x80000000u

#ifdef __cplusplus
}
#endif
