// Fuzz entry: the package parsers on arbitrary bytes. The first byte picks the parser: update
// manifest JSON, DfuSe file (headers, CRC and page walk), or resource manifest (both walks).
#include <lib/toolbox/update_lib/dfu_file.h>
#include "tools/morvane-pack/pack_host_flash.h"
#include <lib/toolbox/update_lib/resources/manifest.h>
#include <lib/toolbox/update_lib/update_manifest.h>

#include <cstddef>
#include <cstdint>

namespace {

bool page_sink(uint8_t, const uint8_t* block, uint16_t len) {
    volatile uint8_t x = 0;
    for(uint16_t i = 0; i < len; i++) x = x ^ block[i];
    (void)x;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    const uint8_t kind = data[0] % 3;
    data++;
    size--;
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, data, size);
    if(kind == 0) {
        UpdateManifest* m = updater_manifest_alloc();
        if(updater_manifest_init_from_reader(m, &reader)) updater_manifest_prefix_paths(m, "/ext/pkg");
        updater_manifest_free(m);
    } else if(kind == 1) {
        const DfuValidationParams params = {0x0483, 0xDF11, 0xFFFF};
        dfu_file_validate_crc_reader(&reader, nullptr, nullptr);
        uint8_t targets = dfu_file_validate_headers_reader(&reader, &params);
        DfuUpdateTask task{};
        task.flash = &pack_host_flash_geometry;
        task.task_cb = page_sink;
        // The walk runs even on files the headers refuse, as a stress of its own bounds.
        dfu_file_process_targets_reader(&task, &reader, targets ? targets : 2);
    } else {
        ResourceManifestReader* rm = resource_manifest_reader_alloc_reader(&reader);
        int n = 0;
        while(resource_manifest_reader_next(rm) && n < 100000) n++;
        while(resource_manifest_reader_previous(rm) && n < 200000) n++;
        resource_manifest_reader_free(rm);
    }
    return 0;
}
