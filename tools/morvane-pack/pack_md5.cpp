#include "tools/morvane-pack/pack_md5.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9,
    14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rotl(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

// K[i] = floor(abs(sin(i + 1)) * 2^32).
struct Table {
    uint32_t k[64];
    Table() {
        for(int i = 0; i < 64; i++) k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

void block(uint32_t state[4], const uint8_t* p, const Table& t) {
    uint32_t m[16];
    for(int i = 0; i < 16; i++) {
        m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 | uint32_t(p[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for(int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if(i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if(i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if(i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + t.k[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

std::array<uint8_t, 16> pack_md5(const void* data, size_t size) {
    static const Table table;
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t whole = size / 64 * 64;
    for(size_t off = 0; off < whole; off += 64) block(state, bytes + off, table);

    // The tail, the 0x80 marker, zero padding and the bit length.
    std::vector<uint8_t> tail(bytes + whole, bytes + size);
    tail.push_back(0x80);
    while(tail.size() % 64 != 56) tail.push_back(0);
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for(int i = 0; i < 8; i++) tail.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    for(size_t off = 0; off < tail.size(); off += 64) block(state, tail.data() + off, table);

    std::array<uint8_t, 16> out{};
    for(int i = 0; i < 4; i++) {
        for(int j = 0; j < 4; j++) out[i * 4 + j] = static_cast<uint8_t>(state[i] >> (8 * j));
    }
    return out;
}

std::string pack_md5_hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(uint8_t b : pack_md5(data, size)) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}
