// MD5 message digest (RFC 1321), for the resource manifest's file hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

std::array<uint8_t, 16> pack_md5(const void* data, size_t size);
std::string pack_md5_hex(const void* data, size_t size);
