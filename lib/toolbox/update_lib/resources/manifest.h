// The resource manifest: a text file listing the installed resource set, one entry a line.
//   V:version   T:timestamp   D:directory   F:md5:size:file
// Paths are relative to the resource volume. The reader walks the entries forwards and backwards.
#pragma once

#include <core/base.h>
#include <core/string.h>
#include <lib/toolbox/update_lib/update_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESOURCE_MANIFEST_PATH "/ext/Manifest"
#define RESOURCE_MANIFEST_HASH_SIZE 16
// The longest line the reader takes in: a file line's fields and a path of 4096 bytes (sixteen
// levels of 255-character names), more than the volume's paths reach. A longer line is not an
// entry and is passed over, as a line of unknown kind is.
#define RESOURCE_MANIFEST_MAX_LINE 4160u

typedef struct Storage Storage;

typedef enum : uint8_t {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    VelkString* name;
    uint32_t size;
    uint8_t hash[RESOURCE_MANIFEST_HASH_SIZE];
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

// A reader over files of `storage`.
ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
// A reader over `source` (which must outlive the reader); already open.
ResourceManifestReader* resource_manifest_reader_alloc_reader(const UpdateReader* source);
void resource_manifest_reader_free(ResourceManifestReader* reader);

// Opens the file read-only (must exist); the walk starts at its beginning.
bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* path);

// The next entry in file order, or NULL at the end. The entry belongs to the reader and is
// overwritten by the next call.
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader);
// The entry before the one returned last (the last entry when the walk is at the end), or NULL
// when there is none.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader);
// Back to the start of the file.
void resource_manifest_rewind(ResourceManifestReader* reader);

#ifdef __cplusplus
}
#endif
