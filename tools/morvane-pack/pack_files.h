// Host file helpers of morvane-pack, and a file source over host files for the firmware parsers.
#pragma once

#include <lib/toolbox/update_lib/update_reader.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

bool pack_read_file(const std::string& path, std::vector<uint8_t>& out);
// The same, with the cause in `error` when the file cannot be read: "PATH: no such file",
// "PATH: is a folder, not a file", or the system's reason.
bool pack_read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error);
bool pack_write_file(const std::string& path, const void* data, size_t size);

// Opens host paths read-only.
class PackHostFiles {
public:
    PackHostFiles();
    ~PackHostFiles();
    PackHostFiles(const PackHostFiles&) = delete;
    PackHostFiles& operator=(const PackHostFiles&) = delete;
    const UpdateFileSource* source() const { return &source_; }

private:
    static bool open(void* context, const char* path);
    static void close(void* context);
    static bool is_open(void* context);
    static bool failed(void* context);
    static const char* error_text(void* context);
    static size_t read(void* context, void* buffer, size_t size);
    static bool seek(void* context, uint64_t offset);
    static uint64_t tell(void* context);
    static uint64_t size(void* context);

    UpdateFileSource source_{};
    FILE* file_ = nullptr;
    bool failed_ = false;
};
