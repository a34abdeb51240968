// The stand-in flash geometry of the package tools (see pack_host_flash.cpp).
#pragma once

#include <lib/toolbox/update_lib/dfu_file.h>

#include <cstddef>

// The stand-in flash's size (2 MiB by default).
void pack_host_flash_set_size(size_t bytes);
// The stand-in flash's pages, for the DfuSe walk.
extern const DfuFlashGeometry pack_host_flash_geometry;
