// Fuzz entry: the old resource Manifest as the card holds it. Both walks end; no entry names a
// path that climbs out of the volume or is longer than a line the reader takes in; the backward
// walk from the end never yields more entries than the file has lines.
#include <lib/toolbox/update_lib/resources/manifest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool climbs(const char* name) {
    for(const char* p = name; *p;) {
        const char* end = p;
        while(*end && *end != '/' && *end != '\\') end++;
        if(end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

void check(const ResourceManifestEntry* e) {
    const char* name = velk_string_get_cstr(e->name);
    if(velk_string_size(e->name) > RESOURCE_MANIFEST_MAX_LINE) __builtin_trap();
    if(e->type == ResourceManifestEntryTypeUnknown || e->type > ResourceManifestEntryTypeFile) __builtin_trap();
    if((e->type == ResourceManifestEntryTypeDirectory || e->type == ResourceManifestEntryTypeFile) && climbs(name))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t lines = 1;
    for(size_t i = 0; i < size; i++) lines += data[i] == '\n';
    UpdateMemoryReader state;
    UpdateReader reader;
    update_reader_init_memory(&reader, &state, data, size);
    ResourceManifestReader* rm = resource_manifest_reader_alloc_reader(&reader);
    size_t forward = 0, backward = 0;
    while(ResourceManifestEntry* e = resource_manifest_reader_next(rm)) {
        check(e);
        if(++forward > lines) __builtin_trap();
    }
    // From the end of the file: every entry line once, last to first.
    while(size > 0 && resource_manifest_reader_next(rm)) {}
    while(ResourceManifestEntry* e = resource_manifest_reader_previous(rm)) {
        check(e);
        if(++backward > lines) __builtin_trap();
    }
    resource_manifest_rewind(rm);
    resource_manifest_reader_free(rm);
    return 0;
}
