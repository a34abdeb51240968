// A plain ustar archive writer: directories and regular files, names split into the prefix
// field when longer than 100 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackTarEntry {
    std::string name; // relative, '/'-separated, no trailing '/'
    bool is_directory = false;
    std::vector<uint8_t> data;
};

// The archive bytes; false with `error` set when a name does not fit the ustar header.
bool pack_tar_write(const std::vector<PackTarEntry>& entries, uint64_t mtime, std::vector<uint8_t>& out,
                    std::string& error);
