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
