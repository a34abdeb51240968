// Hex digit and byte-pair conversion.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// '0'-'9', 'A'-'F', 'a'-'f'; false (nibble untouched) for anything else.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

// Two hex digits to a byte; `value` is written only on success.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);

// Consecutive digit pairs to consecutive bytes; a last single digit is ignored. Stops at the
// first invalid pair. The result is that of the last pair converted (false when none was).
// `value` needs room for strlen(value_str) / 2 bytes.
bool hex_chars_to_uint8(const char* value_str, uint8_t* value);

#ifdef __cplusplus
}
#endif
