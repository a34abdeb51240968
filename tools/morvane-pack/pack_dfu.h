// DfuSe file writer: one target of image elements and the DFU suffix with its CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackDfuElement {
    uint32_t address;
    std::vector<uint8_t> data;
};

constexpr uint16_t kPackDfuVendor = 0x0483;
constexpr uint16_t kPackDfuProduct = 0xDF11;
constexpr uint16_t kPackDfuDevice = 0xFFFF;

std::vector<uint8_t> pack_dfu_write(const std::vector<PackDfuElement>& elements, const std::string& target_name);

// Where the device programs: its flash starts at 0x08000000, and its page tasks number 8 KiB
// pages with 8 bits, so it programs the first 2 MiB (all of a 2 MiB chip, half of a 4 MiB one).
constexpr uint32_t kPackFlashBase = 0x08000000u;
constexpr uint32_t kPackFlashEnd = 0x08200000u;
constexpr uint32_t kPackPageSize = 8192u;

struct PackDfuElementInfo {
    uint32_t address;
    uint32_t size;
};

// The image elements of a DfuSe file, in file order; false with `error` set when its structure
// (prefix, target headers, element sizes) does not add up.
bool pack_dfu_read_elements(const std::vector<uint8_t>& file, std::vector<PackDfuElementInfo>& out,
                            std::string& error);

// The checks the builder makes of every element: on a page boundary, inside the part of the
// flash the device programs, no two elements in one page. Problems go to `error` (one line);
// false when there is one.
bool pack_dfu_check_elements(const std::vector<PackDfuElementInfo>& elements, std::string& error);
