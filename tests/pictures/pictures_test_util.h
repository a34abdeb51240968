// Shared by the picture tests: files, child programs and the view of PNG files.
#pragma once

#include "tools/morvane-asset/asset_png.h"
#include "tools/panel_view/panel_view.h"
#include <tests/support/test_host.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string pictures_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : ".";
}
inline std::string pictures_bin(const char* program) { return test_host::bin(program); }

inline std::string pictures_slurp(const std::filesystem::path& p) { return test_host::slurp(p); }

// Runs a shell command line; its exit code, with standard output and error in `out`.
inline int pictures_run(const std::string& command, std::string& out) {
    test_host::Run r = test_host::run(command);
    out = r.out;
    return r.status;
}

// A panel picture read from a PNG of morvane-sim --frames (the reader gives RGBA).
inline PanelPicture pictures_panel(const std::string& path, uint32_t channels) {
    AssetImage img;
    if(!asset_png_read(path, &img)) return {};
    PanelPicture p{img.width, img.height, channels, {}};
    for(size_t i = 0; i < img.pixels.size(); i += 4) p.pixels.insert(p.pixels.end(), &img.pixels[i], &img.pixels[i] + channels);
    return p;
}

// An RGB picture from a PNG, as the view's image.
inline PanelViewImage pictures_view(const std::string& path) {
    AssetImage img;
    if(!asset_png_read(path, &img)) return {};
    PanelViewImage v{img.width, img.height, {}};
    for(size_t i = 0; i < img.pixels.size(); i += 4) v.pixels.insert(v.pixels.end(), &img.pixels[i], &img.pixels[i] + 3);
    return v;
}
