// Integer parsing with explicit error codes.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// Parses an unsigned 32-bit number after optional white space. `base` 0 takes the base from the
// prefix ("0x" 16, "0b" 2, "0" 8, else 10); an explicit base accepts only its own prefix.
// On success writes `*out` and, if `end` is not NULL, the position after the last digit.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
