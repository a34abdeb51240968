// Reader state shared by the parser and its storage side.
#pragma once

#include <lib/toolbox/update_lib/resources/manifest.h>

#define RESOURCE_MANIFEST_WINDOW 128

struct ResourceManifestReader {
    Storage* storage;
    void* file; // the storage side's file handle, NULL for a plain reader
    void (*release)(ResourceManifestReader* reader); // frees `file`
    UpdateReader source;
    bool is_open;
    VelkString* linebuf;
    ResourceManifestEntry entry;
    uint64_t position; // where the forward walk reads next
    uint64_t last_start; // start of the line returned last; the size after the end was reached
    // A window of the file, for reading lines byte by byte in both directions.
    uint8_t window[RESOURCE_MANIFEST_WINDOW];
    uint64_t window_start;
    size_t window_size;
};

ResourceManifestReader* resource_manifest_reader_alloc_state(void);
void resource_manifest_reader_attach(ResourceManifestReader* reader, const UpdateReader* source);
