// CRC-32 (IEEE 802.3) of buffers and files.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

// Progress of a file checksum, in percent.
typedef void (*FileCrcProgressCb)(const uint8_t progress, void* context);

// Continues `crc` (0 starts a new checksum) over `size` bytes.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// CRC-32 of a whole open file, read from its start in 512-byte blocks. The callback (may be
// NULL) is called after every full block with the percentage read so far.
uint32_t crc32_calc_file(File* file, const FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
