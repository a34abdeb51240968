// Animation files on storage.
#include <lib/anim_file/anim_file_i.h>

#include <core/check.h>
#include <core/log.h>

static bool anim_file_storage_read_at(void* context, uint64_t offset, void* buffer, size_t size) {
    File* file = (File*)context;
    // The seek takes a 32-bit position, so a larger offset is refused; the cast would turn
    // 0x100000000 into 0 and read the file's start.
    if(offset > UINT32_MAX) return false;
    if(!storage_file_seek(file, (uint32_t)offset, true)) return false;
    // A short read counts as failure, though buffer may already hold some of the bytes.
    return storage_file_read(file, buffer, size) == size;
}

static void anim_file_storage_close(void* context) {
    File* file = (File*)context;
    storage_file_close(file);
    storage_file_free(file);
}

AnimFile* anim_file_alloc(Storage* storage, const char* path, AnimFileOption options) {
    velk_check(storage);
    velk_check(path);
    velk_check(options < AnimFileOptionMAX);
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VELK_LOG_E("AnimFile", "Error! Enable ANIM_FILE_DETAILED_ERRORS for detail");
        // The handle is allocated before the open, so a failed open must still free it.
        storage_file_free(file);
        return NULL;
    }
    // The file travels as the context of both callbacks; the close callback also frees it.
    AnimFileSource source = {
        anim_file_storage_read_at, anim_file_storage_close, file, storage_file_size(file)};
    return anim_file_alloc_from_source(&source, file, options);
}
