#include "tools/morvane-pack/pack_dfu.h"

#include <lib/toolbox/crc32_calc.h>

#include <cstring>

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for(int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for(int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

} // namespace

std::vector<uint8_t> pack_dfu_write(const std::vector<PackDfuElement>& elements, const std::string& target_name) {
    std::vector<uint8_t> f;
    const char* sig = "DfuSe";
    f.insert(f.end(), sig, sig + 5);
    f.push_back(1); // bVersion
    put32(f, 0); // DFUImageSize, set below
    f.push_back(1); // bTargets

    const size_t target_at = f.size();
    const char* tsig = "Target";
    f.insert(f.end(), tsig, tsig + 6);
    f.push_back(0); // bAlternateSetting
    put32(f, 1); // bTargetNamed
    uint8_t name[255] = {};
    std::memcpy(name, target_name.data(), target_name.size() < 254 ? target_name.size() : 254);
    f.insert(f.end(), name, name + sizeof(name));
    put32(f, 0); // dwTargetSize, set below
    put32(f, static_cast<uint32_t>(elements.size()));

    const size_t elements_at = f.size();
    for(const PackDfuElement& e : elements) {
        put32(f, e.address);
        put32(f, static_cast<uint32_t>(e.data.size()));
        f.insert(f.end(), e.data.begin(), e.data.end());
    }
    set32(f, target_at + 266, static_cast<uint32_t>(f.size() - elements_at));
    set32(f, 6, static_cast<uint32_t>(f.size()));

    put16(f, kPackDfuDevice);
    put16(f, kPackDfuProduct);
    put16(f, kPackDfuVendor);
    put16(f, 0x011A);
    f.push_back('U');
    f.push_back('F');
    f.push_back('D');
    f.push_back(16);
    // The DFU convention: the CRC register without the final inversion.
    put32(f, ~crc32_calc_buffer(0, f.data(), f.size()));
    return f;
}
