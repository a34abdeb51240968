// Helpers of the image and animation file tests: an in-memory drive for the engine's file system,
// the engine's log lines, and a builder of animation files byte by byte.
#pragma once

#include <lib/lv_engine/lvgl.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Files of the default drive, by path; registered with imgfiles_memfs_register() after lv_init.
std::map<std::string, std::vector<uint8_t>>& imgfiles_memfs_files();
void imgfiles_memfs_register();
// Open files of the drive right now (every open must be closed again).
int imgfiles_memfs_open_count();

// The engine's log lines since the last call (its print callback is installed by the register).
std::string imgfiles_lv_log_take();

// An animation file assembled field by field, so tests can damage any of them.
struct AnimBuilder {
    uint8_t flags = 0;
    uint8_t width = 4;
    uint8_t height = 4;
    uint8_t color_format = 2; // BGRA8888
    uint16_t max_mask_length = 0;
    uint16_t max_pixel_length = 0;
    uint8_t fps = 10;
    struct Section {
        uint32_t start, end;
        int64_t frame_offs; // -1: the offset of frame `start` in the built file
        std::string name;
    };
    std::vector<Section> sections; // empty: "default" over every frame
    std::vector<std::vector<uint8_t>> frames; // each: frame header and data as stored
    // Overrides of the header's counts and lengths (-1 keeps the computed value).
    int64_t section_count = -1, frame_count = -1, sections_length = -1, frames_length = -1;
    std::vector<uint8_t> sections_chunk_override; // used when not empty
    bool use_sections_override = false;

    static std::vector<uint8_t> frame(uint8_t joint, uint16_t mask_bits,
                                      const std::vector<uint8_t>& mask,
                                      const std::vector<uint8_t>& pixels, int pixel_length = -1);
    std::vector<uint8_t> build() const;
};
