// MD5 digests of resource files for the resource Manifest, from the system's message digest
// library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

std::array<uint8_t, 16> pack_md5(const void* data, size_t size);
std::string pack_md5_hex(const void* data, size_t size);
