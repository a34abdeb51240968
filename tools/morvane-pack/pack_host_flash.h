// The stand-in flash geometry of the package tools (see pack_host_flash.cpp).
#pragma once

#include <cstddef>

// The stand-in flash's size (2 MiB by default).
void pack_host_flash_set_size(size_t bytes);
