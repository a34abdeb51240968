// Pictures of the simulated panels as PNG files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Writes an 8-bit grey (channels 1) or RGB (channels 3) picture; through a temporary file and a
// rename, so no half-written file is left. False with `error` set when it cannot be written.
bool sim_png_write(const std::string& path, uint32_t width, uint32_t height, uint32_t channels,
                   const std::vector<uint8_t>& pixels, std::string& error);

// The file name of a panel's picture shown at virtual time `ns`: PANEL-SSSSSS.mmm.png, so names
// sort by panel, then by time.
std::string sim_frame_name(const std::string& panel, uint64_t ns);

// Writes each picture a panel shows into one directory, a later picture of the same millisecond
// getting a -1, -2 ... suffix.
class SimFrameWriter {
public:
    // Creates the directory when missing. False with `error` set when it cannot.
    bool open(const std::string& dir, std::string& error);
    bool is_open() const { return !dir_.empty(); }
    void write(const std::string& panel, uint64_t ns, uint32_t width, uint32_t height, uint32_t channels,
               const std::vector<uint8_t>& pixels);
    uint64_t written() const { return written_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::map<std::string, std::pair<std::string, int>> last_; // per panel: last name, its repeats
    uint64_t written_ = 0;
    std::string error_;
};
