/*
 * Computes the MD5 digest of a memory buffer with the system library, as 16 raw bytes or as 32
 * lowercase hex digits.
 */
#include "tools/morvane-pack/pack_md5.h"

#include <md5.h>

std::array<uint8_t, 16> pack_md5(const void* data, size_t size) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, static_cast<const uint8_t*>(data), size);
    std::array<uint8_t, 16> out;
    MD5Final(out.data(), &ctx);
    return out;
}

std::string pack_md5_hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(uint8_t b : pack_md5(data, size)) {
        // High half first: 0xa7 gives "a7".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}
