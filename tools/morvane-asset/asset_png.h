// PNG files for the asset tool and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AssetImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0; // 1 grey, 3 RGB, 4 RGBA
    std::vector<uint8_t> pixels;
};

// Written to a temporary name and renamed, so no half-written file is left behind.
bool asset_png_write(const std::string& path, const AssetImage& image);
bool asset_png_read(const std::string& path, AssetImage* image);
