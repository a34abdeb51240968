// Resource manifests on the storage.
#include <lib/toolbox/update_lib/resources/manifest_i.h>
#include <lib/toolbox/update_lib/update_reader_storage.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>

// The release hook of storage-backed readers. An open file is closed before its handle is freed.
static void reader_release_file(ResourceManifestReader* reader) {
    File* file = (File*)reader->file;
    if(storage_file_is_open(file)) storage_file_close(file);
    storage_file_free(file);
    reader->file = NULL;
}

// Allocates the file handle but opens nothing; resource_manifest_reader_open must succeed before
// the walk yields entries.
ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    velk_check(storage);
    ResourceManifestReader* reader = resource_manifest_reader_alloc_state();
    reader->storage = storage;
    reader->file = storage_file_alloc(storage);
    reader->release = reader_release_file;
    return reader;
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* path) {
    velk_assert(reader);
    velk_check(path);
    // Only a reader made with a storage has a handle; one made over a plain source stops here.
    velk_check(reader->file);
    File* file = (File*)reader->file;
    if(storage_file_is_open(file)) storage_file_close(file);
    // Cleared before the attempt, so after a failed open the next call sees an empty source.
    reader->is_open = false;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(file);
        return false;
    }
    // A local is enough, as attaching copies it, drops the old window and rewinds.
    UpdateReader source;
    update_reader_init_file(&source, file);
    resource_manifest_reader_attach(reader, &source);
    return true;
}
