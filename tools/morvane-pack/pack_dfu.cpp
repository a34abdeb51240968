/*
 * Writes, reads and checks DfuSe firmware files. The writer lays out an 11-byte prefix, one
 * 274-byte target header, the elements and a 16-byte suffix; the reader walks the same layout and
 * lists each element's address and size. The checker takes such a list and decides whether the
 * elements fit the device's flash and its pages.
 */
#include "tools/morvane-pack/pack_dfu.h"
#include <core/byte_order.h>

#include <lib/toolbox/crc32_calc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.resize(v.size() + 2);
    le_put16(&v[v.size() - 2], x);
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.resize(v.size() + 4);
    le_put32(&v[v.size() - 4], x);
}

// Overwrites a field already in the vector, for sizes known only once the data behind it is in
// place.
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    le_put32(&v[at], x);
}

} // namespace

std::vector<uint8_t> pack_dfu_write(const std::vector<PackDfuElement>& elements, const std::string& target_name) {
    std::vector<uint8_t> f;
    for(const char* c = "DfuSe"; *c; c++) f.push_back(uint8_t(*c));
    f.push_back(1); // bVersion
    put32(f, 0); // DFUImageSize, set below
    f.push_back(1); // bTargets

    const size_t target_at = f.size();
    for(const char* c = "Target"; *c; c++) f.push_back(uint8_t(*c));
    f.push_back(0); // bAlternateSetting
    put32(f, 1); // bTargetNamed
    uint8_t name[255] = {};
    // At most 254 bytes are copied, so the 255-byte field still ends in a zero.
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
    // 266 is the target header up to its size field: 6 + 1 + 4 + 255. The size counts the elements
    // with their headers, so one element of 4 bytes gives 12.
    set32(f, target_at + 266, static_cast<uint32_t>(f.size() - elements_at));
    // Offset 6 follows the signature and version byte. The size is taken before the suffix is
    // added and so leaves it out: with one 4-byte element it is 11 + 274 + 12 = 297.
    set32(f, 6, static_cast<uint32_t>(f.size()));

    put16(f, kPackDfuDevice);
    put16(f, kPackDfuProduct);
    put16(f, kPackDfuVendor);
    put16(f, 0x011A);
    f.push_back('U');
    f.push_back('F');
    f.push_back('D');
    // The suffix length, counting the checksum still to come: 4 * 2 + 3 + 1 + 4.
    f.push_back(16);
    // The DFU convention: the CRC register without the final inversion.
    put32(f, ~crc32_calc_buffer(0, f.data(), f.size()));
    return f;
}

namespace {

uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    return le_get32(&v[at]);
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08" PRIX32, v);
    return buf;
}

} // namespace

// On failure `out` keeps the elements read so far, so it counts only when the result is true.
bool pack_dfu_read_elements(const std::vector<uint8_t>& f, std::vector<PackDfuElementInfo>& out, std::string& error) {
    out.clear();
    constexpr size_t kPrefix = 11, kTarget = 274, kElement = 8, kSuffix = 16;
    if(f.size() < kPrefix + kSuffix || std::memcmp(f.data(), "DfuSe", 5) != 0) {
        error = "not a DfuSe file (no DfuSe prefix)";
        return false;
    }
    size_t end = f.size() - kSuffix;
    size_t at = kPrefix;
    for(unsigned t = 0; t < f[10]; t++) {
        if(at + kTarget > end || std::memcmp(f.data() + at, "Target", 6) != 0) {
            error = "DfuSe target " + std::to_string(t) + " has no target header";
            return false;
        }
        uint32_t count = get32(f, at + 270);
        at += kTarget;
        for(uint32_t i = 0; i < count; i++) {
            if(at + kElement > end) {
                error = "DfuSe element " + std::to_string(i) + " of target " + std::to_string(t) + " is cut short";
                return false;
            }
            PackDfuElementInfo e{get32(f, at), get32(f, at + 4)};
            at += kElement;
            // Compared by subtraction, which cannot wrap because the check above left `at` no
            // higher than `end`.
            if(e.size > end - at) {
                error = "DfuSe element at " + hex(e.address) + " claims " + std::to_string(e.size) +
                        " bytes, more than the file holds";
                return false;
            }
            at += e.size;
            out.push_back(e);
        }
    }
    return true;
}

// Gathers the problems into one message instead of stopping at the first. An empty list passes,
// and on success `error` is untouched.
bool pack_dfu_check_elements(const std::vector<PackDfuElementInfo>& elements, std::string& error) {
    std::vector<std::string> problems;
    for(const PackDfuElementInfo& e : elements) {
        std::string where = "element at " + hex(e.address) + " (" + std::to_string(e.size) + " bytes)";
        if(e.address % kPackPageSize) problems.push_back(where + " does not start on an 8 KiB page");
        // The first two tests put the address inside the flash, so the subtraction in the third
        // cannot go below zero.
        if(e.address < kPackFlashBase || e.address >= kPackFlashEnd || e.size > kPackFlashEnd - e.address)
            problems.push_back(where + " lies outside " + hex(kPackFlashBase) + "-" + hex(kPackFlashEnd) +
                               ", the flash the device programs (all of a 2 MiB chip, the first half of a 4 MiB one)");
    }
    std::vector<PackDfuElementInfo> sorted = elements;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.address < b.address; });
    // In address order, comparing neighbours is enough: an element that reaches a later one also
    // reaches the one between them.
    for(size_t i = 1; i < sorted.size(); i++) {
        // Elements are programmed page by page: they may not share a page.
        uint64_t prev_end = uint64_t(sorted[i - 1].address) + sorted[i - 1].size;
        // Rounds the end up to a page boundary. With 8 KiB pages, 0x2001 bytes from 0x08000000
        // count as ending at 0x08004000, the earliest start for the next element.
        prev_end = (prev_end + kPackPageSize - 1) / kPackPageSize * kPackPageSize;
        if(sorted[i].address < prev_end)
            problems.push_back("elements at " + hex(sorted[i - 1].address) + " and " + hex(sorted[i].address) +
                               " overlap or share a page");
    }
    if(problems.empty()) return true;
    error = problems[0];
    for(size_t i = 1; i < problems.size(); i++) error += "; " + problems[i];
    return false;
}
