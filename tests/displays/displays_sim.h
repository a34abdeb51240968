// Helpers for the display tests: boot the hardware layer with the panel models attached, start
// a display service on its own thread and compare panel pictures with golden PNG files.
#pragma once

#include "tests/hal/hal_sim.h"

#include <applications/services/power/power_service/power.h>
#include <applications/services/storage/storage_i.h>
#include <core/record.h>
#include <core/thread.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets/sim/host/sim_frames.h"

// Starts `entry` on a thread named `name` at normal priority and opens its record.
inline void* displays_start_service(const char* name, int32_t (*entry)(void*), const char* record) {
    VelkThread* t = velk_thread_alloc_ex(name, 4096, entry, nullptr);
    velk_thread_set_priority(t, VelkThreadPriorityNormal);
    velk_thread_start(t);
    return velk_record_open(record);
}

// Starts the storage service (no card: its volumes stay unmounted) and the power service, which
// reads its calibration file through storage as its first request, and opens the power record.
inline void* displays_start_power() {
    VelkThread* storage = velk_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    velk_thread_start(storage);
    return displays_start_service("PowerSrv", power_srv_app, RECORD_POWER);
}

inline std::string displays_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "" when the picture encodes to the same bytes as tests/displays/golden/NAME.png; with
// MORVANE_UPDATE_GOLDEN set the file is written instead.
inline std::string displays_golden(const std::string& name, uint32_t width, uint32_t height, uint32_t channels,
                                   const std::vector<uint8_t>& pixels) {
    const char* src = std::getenv("MORVANE_SOURCE_DIR");
    std::string golden = std::string(src ? src : ".") + "/tests/displays/golden/" + name + ".png";
    std::string error;
    if(std::getenv("MORVANE_UPDATE_GOLDEN"))
        return sim_png_write(golden, width, height, channels, pixels, error) ? "" : error;
    std::string got = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name + "-" +
                      std::to_string(getpid()) + ".png";
    if(!sim_png_write(got, width, height, channels, pixels, error)) return error;
    std::string a = displays_read_file(got), b = displays_read_file(golden);
    std::remove(got.c_str());
    if(b.empty()) return "missing golden file " + golden;
    return a == b ? "" : "picture differs from " + golden;
}
