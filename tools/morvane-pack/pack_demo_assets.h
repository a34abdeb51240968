// The files the demo package's resources carry for the installer's screens (the checkmark images
// and spinner animations), built from the project's PNG frames and compiled in.
#pragma once

#include <cstddef>
#include <cstdint>

struct PackDemoAsset {
    const char* path; // relative to the resource folder, e.g. "apps_assets/shared/images/..."
    const uint8_t* data;
    size_t size;
};

extern const PackDemoAsset pack_demo_assets[];
extern const size_t pack_demo_asset_count;
