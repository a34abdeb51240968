/*
 * Binds the reader and file source interfaces to one storage File handle, which travels as the
 * context pointer and is cast back in each callback. The source and its embedded reader share that
 * handle, so a path opened through the source is what the reader then reads. Nothing here
 * allocates or closes on its own; the caller keeps the handle alive.
 */
#include <lib/toolbox/update_lib/update_reader_storage.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>

static size_t file_read(void* context, void* buffer, size_t size) {
    return storage_file_read((File*)context, buffer, size);
}

// Storage seeks take 32-bit offsets: the package files are far below that.
static bool file_seek(void* context, uint64_t offset) {
    // Without this check the cast would drop the high bits: offset 0x100000005 would seek to 5.
    if(offset > UINT32_MAX) return false;
    return storage_file_seek((File*)context, (uint32_t)offset, true);
}

static uint64_t file_tell(void* context) {
    return storage_file_tell((File*)context);
}

static uint64_t file_size(void* context) {
    return storage_file_size((File*)context);
}

static bool source_open(void* context, const char* path) {
    return storage_file_open((File*)context, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

static void source_close(void* context) {
    storage_file_close((File*)context);
}

static bool source_is_open(void* context) {
    return storage_file_is_open((File*)context);
}

static bool source_failed(void* context) {
    return storage_file_get_error((File*)context) != FSE_OK;
}

static const char* source_error_text(void* context) {
    // The text comes from the handle's error at the time of the call, not from one saved by
    // source_failed.
    return storage_error_get_desc(storage_file_get_error((File*)context));
}

void update_reader_init_file(UpdateReader* reader, File* file) {
    velk_check(reader);
    velk_check(file);
    reader->read = file_read;
    reader->seek = file_seek;
    reader->tell = file_tell;
    reader->size = file_size;
    reader->context = file;
}

void update_file_source_init_storage(UpdateFileSource* source, File* file) {
    velk_check(source);
    velk_check(file);
    source->open = source_open;
    source->close = source_close;
    source->is_open = source_is_open;
    source->failed = source_failed;
    source->error_text = source_error_text;
    source->context = file;
    // Set up once, before any path is open; later opens reuse the handle without another init.
    update_reader_init_file(&source->reader, file);
}
