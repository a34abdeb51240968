// The resource archive: ustar entries written by libarchive, with pax records for what a ustar
// header cannot hold (names longer than its fields), as the device's tar reader reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackTarEntry {
    std::string name; // relative, '/'-separated, no trailing '/'
    bool is_directory = false;
    std::vector<uint8_t> data;
};

// The archive bytes; false with `error` set when the archive library refuses an entry.
bool pack_tar_write(const std::vector<PackTarEntry>& entries, uint64_t mtime, std::vector<uint8_t>& out,
                    std::string& error);

// The name and content of the archive's first member, read through pax and GNU long-name
// headers; false with `error` set when the bytes are not a tar archive.
bool pack_tar_first_member(const std::vector<uint8_t>& archive, std::string& name, std::vector<uint8_t>& content,
                           std::string& error);

struct PackTarMember {
    std::string name;
    bool is_directory = false;
    uint64_t size = 0;
};

// Every member of the archive, in archive order; false with `error` set on a damaged archive.
bool pack_tar_list(const std::vector<uint8_t>& archive, std::vector<PackTarMember>& out, std::string& error);
