/*
 * Adapts a storage file to the stream table; most operations pass straight to the file handle,
 * which the stream holds from allocation to free. Seeking adds clamping to the range from 0 to the
 * file size. Replacing bytes builds the complete new content in a scratch file and copies it back
 * over the original, so even a small edit costs two passes over the data and storage room for a
 * second copy.
 */
#include <lib/toolbox/stream/file_stream.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <lib/toolbox/stream/stream_i.h>

#define FILE_STREAM_SCRATCH_DIR "/ext"
#define FILE_STREAM_SCRATCH_NAME ".scratch"
#define FILE_STREAM_SCRATCH_EXT ".pad"

typedef struct {
    Stream stream_base;
    // Not freed with the stream; needed later to create and remove the scratch file.
    Storage* storage;
    File* file;
} FileStream;

static void file_stream_free(Stream* stream_base);
static bool file_stream_eof(Stream* stream_base);
static void file_stream_clean(Stream* stream_base);
static bool file_stream_seek(Stream* stream_base, int32_t offset, StreamOffset offset_type);
static size_t file_stream_tell(Stream* stream_base);
static size_t file_stream_size(Stream* stream_base);
static size_t file_stream_write(Stream* stream_base, const uint8_t* data, size_t size);
static size_t file_stream_read(Stream* stream_base, uint8_t* data, size_t size);
static bool file_stream_delete_and_insert(
    Stream* stream_base, size_t delete_size, StreamWriteCB write_callback, const void* context);

const StreamVTable file_stream_vtable = {
    file_stream_free,
    file_stream_eof,
    file_stream_clean,
    file_stream_seek,
    file_stream_tell,
    file_stream_size,
    file_stream_write,
    file_stream_read,
    file_stream_delete_and_insert,
};

Stream* file_stream_alloc(Storage* storage) {
    velk_check(storage);
    FileStream* stream = (FileStream*)velk_malloc(sizeof(FileStream));
    stream->stream_base.vtable = &file_stream_vtable;
    stream->storage = storage;
    stream->file = storage_file_alloc(storage);
    return (Stream*)stream;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    velk_check(stream);
    // The cast below is valid only for streams that carry this table.
    velk_check(stream->vtable == &file_stream_vtable);
    return storage_file_open(((FileStream*)stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    velk_check(stream);
    velk_check(stream->vtable == &file_stream_vtable);
    return storage_file_close(((FileStream*)stream)->file);
}

static void file_stream_free(Stream* stream_base) {
    FileStream* stream = (FileStream*)stream_base;
    storage_file_free(stream->file);
    velk_free(stream);
}

static bool file_stream_eof(Stream* stream_base) {
    FileStream* stream = (FileStream*)stream_base;
    return storage_file_eof(stream->file);
}

static void file_stream_clean(Stream* stream_base) {
    FileStream* stream = (FileStream*)stream_base;
    // Truncation cuts at the current position, so the move to 0 has to come first.
    storage_file_seek(stream->file, 0, true);
    storage_file_truncate(stream->file);
}

static bool file_stream_seek(Stream* stream_base, int32_t offset, StreamOffset offset_type) {
    FileStream* stream = (FileStream*)stream_base;
    const int64_t size = (int64_t)storage_file_size(stream->file);
    // Starts out of range, so an unknown offset_type ends like a seek before the start: position 0
    // and false.
    int64_t target = -1;
    switch(offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    // In a 100-byte file an offset of -10 gives 90; a positive one lands beyond the end and is
    // clamped to 100.
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = (int64_t)storage_file_tell(stream->file) + offset; break;
    default: break;
    }
    if(target < 0) {
        storage_file_seek(stream->file, 0, true);
        return false;
    }
    // Landing exactly on size is allowed, as that is where appending starts.
    if(target > size) {
        storage_file_seek(stream->file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(stream->file, (uint32_t)target, true);
}

static size_t file_stream_tell(Stream* stream_base) {
    FileStream* stream = (FileStream*)stream_base;
    return (size_t)storage_file_tell(stream->file);
}

static size_t file_stream_size(Stream* stream_base) {
    FileStream* stream = (FileStream*)stream_base;
    return (size_t)storage_file_size(stream->file);
}

static size_t file_stream_write(Stream* stream_base, const uint8_t* data, size_t size) {
    FileStream* stream = (FileStream*)stream_base;
    return storage_file_write(stream->file, data, size);
}

static size_t file_stream_read(Stream* stream_base, uint8_t* data, size_t size) {
    FileStream* stream = (FileStream*)stream_base;
    return storage_file_read(stream->file, data, size);
}

static bool file_stream_delete_and_insert(
    Stream* stream_base, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    FileStream* stream = (FileStream*)stream_base;
    Stream* self = stream_base;
    VelkString* name = velk_string_alloc();
    storage_get_next_filename(
        stream->storage, FILE_STREAM_SCRATCH_DIR, FILE_STREAM_SCRATCH_NAME, FILE_STREAM_SCRATCH_EXT, name, 255);
    VelkString* scratch_path = velk_string_alloc_printf(
        FILE_STREAM_SCRATCH_DIR "/%s" FILE_STREAM_SCRATCH_EXT, velk_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(stream->storage);

    bool result = false;
    // Runs once; each break leads to the cleanup below, so the scratch file is removed on failure
    // as well.
    do {
        if(!file_stream_open(scratch, velk_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW)) break;

        const size_t position = stream_tell(self);
        const size_t rest = stream_size(self) - position;
        // Deletion stops at the end of the file: at position 6 of 10 bytes, a delete_size of 9
        // removes 4 and leaves a tail of 0.
        const size_t deleted = delete_size < rest ? delete_size : rest;
        const size_t tail = rest - deleted;

        // The scratch file receives three parts in order: the head before the position, the
        // callback's text, and the tail after the deleted bytes. For "abcdef" at 2, deleting 2 and
        // inserting "XYZ" gives "abXYZef".
        if(!stream_rewind(self)) break;
        if(stream_copy(self, scratch, position) != position) break;
        if(write_callback && !write_callback(scratch, context)) break;

        // The end of the inserted text, where the stream is left on success; 5 in that example.
        const size_t new_position = stream_tell(scratch);
        if(!stream_seek(self, (int32_t)deleted, StreamOffsetFromCurrent)) break;
        if(stream_copy(self, scratch, tail) != tail) break;

        // Up to here this function has only read the original, so an earlier break leaves its
        // content as it was.
        if(!stream_rewind(self) || !stream_rewind(scratch)) break;
        const size_t total = stream_size(scratch);
        if(stream_copy(scratch, self, total) != total) break;
        // Needed when the new content is shorter: the copy ends at total, and the old bytes behind
        // it would otherwise remain.
        if(!storage_file_truncate(stream->file)) break;
        if(!stream_seek(self, (int32_t)new_position, StreamOffsetFromStart)) break;
        result = true;
    } while(0);

    // The stream lets go of the file before the file is removed by its path.
    stream_free(scratch);
    storage_common_remove(stream->storage, velk_string_get_cstr(scratch_path));
    velk_string_free(scratch_path);
    velk_string_free(name);
    return result;
}
