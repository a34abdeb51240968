/*
 * Parses integer text in fixed order: white space, one optional sign, a base prefix, then digits
 * up to the first character that does not fit the base. The internal function works on 64-bit
 * magnitudes with limits given by its caller, and the public one narrows the result to 32 bits.
 * Outputs are written only on success, so after an error they keep their old values.
 */
#include <lib/toolbox/strint.h>

#include <core/check.h>

static bool strint_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int strint_digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

static StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* abs_out,
    bool* negative_out,
    uint8_t base,
    uint64_t max_abs_negative,
    uint64_t max_positive) {
    velk_check(str);
    velk_check(base == 0 || (base >= 2 && base <= 36));

    while(strint_is_space(*str)) str++;

    bool negative = false;
    if(*str == '-' || *str == '+') {
        negative = (*str == '-');
        str++;
        if(*str == '-' || *str == '+') return StrintParseSignError;
    }
    // A negative limit of 0 means an unsigned target, so even "-0" is refused.
    if(negative && max_abs_negative == 0) return StrintParseSignError;

    // A prefix is skipped whatever the base, except that a prefix letter which is a digit of the
    // base asked for is read as a digit: with base 16 the text "0b12" is the number 0xB12.
    bool octal_zero = false;
    uint8_t implied = 10;
    if(str[0] == '0' && (str[1] == 'x' || str[1] == 'X') && strint_digit_value('x') >= base) {
        str += 2;
        implied = 16;
    } else if(str[0] == '0' && (str[1] == 'b' || str[1] == 'B') && strint_digit_value('b') >= base) {
        str += 2;
        implied = 2;
    } else if(str[0] == '0') {
        str += 1;
        implied = 8;
        // The zero already is a number, so "0" alone succeeds though no digit follows. "010" gives
        // 8 with base 0 and 10 with base 10.
        octal_zero = true;
    }
    if(base == 0) base = implied;

    const uint64_t limit = negative ? max_abs_negative : max_positive;
    uint64_t value = 0;
    bool any_digit = false;
    for(;; str++) {
        int digit = strint_digit_value(*str);
        if(digit < 0 || digit >= base) break;
        // The first test keeps value * base from wrapping, the second makes room for the digit.
        // For "4294967296" with the 32-bit limit, 4294967290 > 4294967289 reports the overflow.
        if(value > limit / base || value * base > limit - (uint64_t)digit) {
            return StrintParseOverflowError;
        }
        value = value * base + (uint64_t)digit;
        any_digit = true;
    }
    if(!any_digit && !octal_zero) return StrintParseAbsentError;

    if(abs_out) *abs_out = value;
    if(negative_out) *negative_out = negative;
    if(end) *end = (char*)str;
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t value = 0;
    StrintParseError error =
        strint_to_uint64_internal(str, end, &value, NULL, base, 0, 0xFFFFFFFFu);
    if(error == StrintParseNoError && out) *out = (uint32_t)value;
    return error;
}
