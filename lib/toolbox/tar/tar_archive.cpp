/*
 * Opens tar archives on the storage and unpacks them below a destination folder. Opening picks one
 * of two I/O tables for the tar layer: one works on the file directly, the other puts a decoder
 * between the file and the tar layer. After that, unpacking is the same for both: a walk over the
 * entries filters each one, cleans its name, then makes a directory or copies the data out in
 * blocks. The archive owns a single File, which the tar layer and the decoder only borrow. An
 * archive has to be open for reading before it can be unpacked, and freeing it also closes it.
 */
#include <lib/toolbox/tar/tar_archive.h>

#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <lib/lzss/lzss_decoder.h>
#include <lib/mtar/mtar.h>
#include <lib/toolbox/compress.h>
#include <lib/toolbox/path.h>
#include <string.h>

#define TAG "TarArch"

#define TAR_ARCHIVE_COPY_BUFFER_SIZE 16384
#define TAR_ARCHIVE_HEATSHRINK_INPUT_BUFFER 16384
#define TAR_ARCHIVE_EXTRACT_ATTEMPTS 10
// Only a failed open waits, and the last attempt waits too, so the delays add up to at most 10 x
// 25 = 250 ms for one file.
#define TAR_ARCHIVE_OPEN_RETRY_DELAY_MS 25

#define HEATSHRINK_MAGIC 0x53445348u // "HSDS" read as a little-endian word

// `stream` is allocated with the archive and stays allocated until the archive is freed. The
// stream handed to `tar` is this File for plain archives and a CompressStream around it for
// compressed ones.
struct TarArchive {
    Storage* storage;
    File* stream;
    Mtar tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

// Owns the decoder but not the file. `header_skip` is the file offset where the decoder's input
// starts: 0 for gzip, 7 for heatshrink. A rewind needs it.
typedef struct {
    File* stream;
    CompressStreamDecoder* decoder;
    size_t header_skip;
} CompressStream;

// Filled straight from the file, so the fields must sit at its byte offsets 0, 4, 5 and 6. Without
// packing, the compiler would pad the struct to 8 bytes.
typedef struct __attribute__((packed)) {
    uint32_t magic;
    uint8_t version;
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;

// The struct's size is both the number of bytes read on opening and the offset a rewind returns
// to; another size would start the decoder at the wrong byte.
static_assert(sizeof(HeatshrinkStreamHeader) == 7, "heatshrink stream header is 7 bytes");

typedef struct {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
} TarArchiveDirectoryOpParams;

// I/O for plain files

static int mtar_storage_file_read(void* stream, void* data, unsigned size) {
    // A short read becomes an error: if 512 bytes are asked for and 300 arrive, the tar layer gets
    // MtarErrorReadFail and not 300.
    return storage_file_read((File*)stream, data, size) == size ? (int)size : MtarErrorReadFail;
}

static int mtar_storage_file_write(void* stream, const void* data, unsigned size) {
    return storage_file_write((File*)stream, data, size) == size ? (int)size : MtarErrorWriteFail;
}

static int mtar_storage_file_seek(void* stream, uint32_t position) {
    return storage_file_seek((File*)stream, position, true) ? MtarErrorSuccess : MtarErrorSeekFail;
}

// Closes the file but does not free it: the File belongs to the archive and is released in
// tar_archive_free.
static int mtar_storage_file_close(void* stream) {
    storage_file_close((File*)stream);
    return MtarErrorSuccess;
}

// The initialisers are positional, so their order has to match the fields of MtarOps.
static const MtarOps filesystem_ops = {
    mtar_storage_file_read, mtar_storage_file_write, mtar_storage_file_seek, mtar_storage_file_close,
};

// I/O for compressed archives

static ssize_t compress_file_read(void* context, uint8_t* buffer, size_t size) {
    // Passes a short count on unchanged, because near the end of the file the decoder may ask for
    // more than is left.
    return (ssize_t)storage_file_read((File*)context, buffer, size);
}

static int compress_stream_read(void* stream, void* data, unsigned size) {
    CompressStream* cs = (CompressStream*)stream;
    ssize_t got = compress_stream_decoder_read(cs->decoder, (uint8_t*)data, size);
    return got < 0 ? MtarErrorReadFail : (int)got;
}

static int compress_stream_write(void* stream, const void* data, unsigned size) {
    (void)stream;
    (void)data;
    (void)size;
    // Compressed archives are opened for reading only; this entry just fills the write slot of the
    // table.
    return MtarErrorWriteFail;
}

// `position` counts decompressed bytes, not bytes of the file. With the decoder at 1536, a seek to
// 2048 moves on, one to 1024 fails, and one to 0 starts over.
static int compress_stream_seek(void* stream, uint32_t position) {
    CompressStream* cs = (CompressStream*)stream;
    if(position == 0) {
        // The file goes back to the first compressed byte before the decoder is reset, so that the
        // decoder's next input matches its fresh state.
        if(!storage_file_seek(cs->stream, (uint32_t)cs->header_skip, true)) return MtarErrorSeekFail;
        return compress_stream_decoder_reset(cs->decoder) ? MtarErrorSuccess : MtarErrorSeekFail;
    }
    // The decoders only move forward.
    if(position < compress_stream_decoder_tell(cs->decoder)) return MtarErrorSeekFail;
    return compress_stream_decoder_seek(cs->decoder, position) ? MtarErrorSuccess : MtarErrorSeekFail;
}

// The decoder goes first because it reads through the file; `cs` goes last because both pointers
// are taken from it. The File itself stays with the archive.
static int compress_stream_close(void* stream) {
    CompressStream* cs = (CompressStream*)stream;
    compress_stream_decoder_free(cs->decoder);
    storage_file_close(cs->stream);
    velk_free(cs);
    return MtarErrorSuccess;
}

static const MtarOps compress_ops = {
    compress_stream_read, compress_stream_write, compress_stream_seek, compress_stream_close,
};

// `storage` is borrowed and has to outlive the archive, while the File allocated here is freed
// together with it.
TarArchive* tar_archive_alloc(Storage* storage) {
    velk_check(storage);
    TarArchive* archive = (TarArchive*)velk_malloc(sizeof(TarArchive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

// True only if all `size` bytes were read. A file too short for a signature therefore just fails
// that test, as a 100-byte file does at offset 257.
static bool tar_archive_read_at(File* file, uint32_t offset, void* data, size_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

// Uses a File of its own, so the archive's stream is untouched until the real open. False means
// only that the file could not be opened; `*mode` is then unchanged.
static bool tar_archive_detect_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VELK_LOG_E(TAG, "Cannot open file: %s", path);
        storage_file_free(file);
        return false;
    }
    // Sized for the longest test, the 8 bytes at offset 257 that hold the tar magic and version.
    // The literal compared there is split in two because "\000" in one piece would be a single
    // octal escape, not a zero byte followed by two '0' digits.
    uint8_t head[8];
    if(tar_archive_read_at(file, 0, head, 4) && memcmp(head, "HSDS", 4) == 0) {
        VELK_LOG_D(TAG, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if(tar_archive_read_at(file, 0, head, 3) && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) {
        VELK_LOG_D(TAG, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if(storage_file_seek(file, 0, true) && tar_archive_read_at(file, 257, head, 8) &&
              memcmp(head, "ustar\0" "00", 8) == 0) {
        VELK_LOG_D(TAG, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        // Not an error, since tar files without the POSIX magic exist: the oldest format has none,
        // and GNU tar writes "ustar" followed by spaces.
        VELK_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    storage_file_free(file);
    return true;
}

// Leaves `decoder` for the caller to set before mtar_init, since the close operation frees it.
// Callers create the decoder first, so a failed decoder leaves no CompressStream to clean up.
static CompressStream* tar_archive_compress_stream(File* file, size_t header_skip) {
    CompressStream* cs = (CompressStream*)velk_malloc(sizeof(CompressStream));
    cs->stream = file;
    cs->header_skip = header_skip;
    return cs;
}

// The tar layer is initialised only as the last step of each case. A failed open therefore leaves
// the archive not open, and it can be tried again with another path or mode.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    velk_check(archive);
    velk_check(path);
    velk_check(!mtar_is_open(&archive->tar));

    if(mode == TarOpenModeReadAuto) {
        if(!tar_archive_detect_mode(archive->storage, path, &mode)) return false;
    }

    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    // Rejects unknown modes before the file is touched. This is also why the default case of the
    // second switch cannot be reached.
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        access_mode = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access_mode = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default:
        return false;
    }

    File* file = archive->stream;
    if(!storage_file_open(file, path, access_mode, open_mode)) {
        storage_file_close(file);
        return false;
    }

    switch(mode) {
    case TarOpenModeRead:
        mtar_init(&archive->tar, 'r', &filesystem_ops, file);
        return true;
    case TarOpenModeWrite:
        mtar_init(&archive->tar, 'w', &filesystem_ops, file);
        return true;
    case TarOpenModeReadGzip: {
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeGzip, NULL, compress_file_read, file);
        if(!decoder) {
            storage_file_close(file);
            return false;
        }
        // The skip is 0 because the decoder is given the file from its first byte, gzip header
        // included.
        CompressStream* cs = tar_archive_compress_stream(file, 0);
        cs->decoder = decoder;
        mtar_init(&archive->tar, 'r', &compress_ops, cs);
        return true;
    }
    case TarOpenModeReadHeatshrink: {
        HeatshrinkStreamHeader header;
        // The magic is tested here because a caller can ask for this mode directly, without
        // detection. Reading the header also leaves the file at byte 7, where the decoder has to
        // start.
        if(storage_file_read(file, &header, sizeof(header)) != sizeof(header) || header.magic != HEATSHRINK_MAGIC) {
            storage_file_close(file);
            return false;
        }
        // The parameters come from the file: refuse what the decoder cannot run with.
        if(!lzss_decoder_params_valid(TAR_ARCHIVE_HEATSHRINK_INPUT_BUFFER, header.window_sz2, header.lookahead_sz2)) {
            VELK_LOG_E(TAG, "Invalid heatshrink parameters: window %u, lookahead %u", header.window_sz2, header.lookahead_sz2);
            storage_file_close(file);
            return false;
        }
        // Uses the same input buffer size as the parameter check above; if the two differed, the
        // check would not cover what the decoder is given.
        CompressConfigHeatshrink config = {
            header.window_sz2, header.lookahead_sz2, TAR_ARCHIVE_HEATSHRINK_INPUT_BUFFER};
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, compress_file_read, file);
        if(!decoder) {
            storage_file_close(file);
            return false;
        }
        CompressStream* cs = tar_archive_compress_stream(file, sizeof(HeatshrinkStreamHeader));
        cs->decoder = decoder;
        mtar_init(&archive->tar, 'r', &compress_ops, cs);
        return true;
    }
    default:
        velk_crash("unreachable");
    }
}

void tar_archive_free(TarArchive* archive) {
    velk_check(archive);
    // Closing has to come first, because the close operations still use the File that the next
    // line frees.
    if(mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    velk_free(archive);
}

// A NULL callback removes the filter. `context` is kept as a bare pointer and must stay valid
// while entries are being unpacked.
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    velk_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    velk_check(archive);
    if(!mtar_is_open(&archive->tar) || mtar_access_mode(&archive->tar) != 'r') return false;
    // Either output may be NULL if the caller needs only the other.
    if(processed) *processed = (int32_t)storage_file_tell(archive->stream);
    if(total) *total = (int32_t)storage_file_size(archive->stream);
    return true;
}

// Builds the result one element at a time: "./a//b/" gives "a/b". "", "." and "./" give true with
// an empty `out`, which the caller has to handle. On false `out` may hold the elements before the
// refused one: "a/../b" leaves "a".
bool tar_archive_relative_name(const char* name, VelkString* out) {
    velk_check(name);
    velk_check(out);
    velk_string_reset(out);
    if(name[0] == '/') return false;
    const char* p = name;
    while(*p) {
        const char* end = p;
        while(*end && *end != '/') end++;
        const size_t len = (size_t)(end - p);
        // Only an element that is exactly ".." is refused; "..a" and "..." are ordinary names.
        if(len == 2 && p[0] == '.' && p[1] == '.') return false;
        if(len > 0 && !(len == 1 && p[0] == '.')) {
            if(!velk_string_empty(out)) velk_string_push_back(out, '/');
            VelkString* element = velk_string_alloc();
            velk_string_set_strn(element, p, len);
            velk_string_cat(out, element);
            velk_string_free(element);
        }
        // Steps over the '/', or stays on the terminating zero so that the loop ends.
        p = *end ? end + 1 : end;
    }
    return true;
}

// Writes the data of the tar layer's current entry to `target`. The parent folder is created here
// because an archive may list a file without an entry for its folder.
static bool archive_extract_current_file(TarArchive* archive, const char* target) {
    Storage* storage = archive->storage;
    File* out = storage_file_alloc(storage);
    uint8_t* buffer = (uint8_t*)velk_malloc(TAR_ARCHIVE_COPY_BUFFER_SIZE);
    VelkString* parent = velk_string_alloc();
    path_extract_dirname(target, parent);

    bool opened = false;
    for(int attempt = 1; attempt <= TAR_ARCHIVE_EXTRACT_ATTEMPTS && !opened; attempt++) {
        const int retries = TAR_ARCHIVE_EXTRACT_ATTEMPTS - attempt;
        if(!storage_simply_mkpath(storage, velk_string_get_cstr(parent))) {
            VELK_LOG_W(TAG, "Failed to create parent path '%s', retries: %d", target, retries);
            continue;
        }
        if(storage_file_open(out, target, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opened = true;
        } else {
            VELK_LOG_W(TAG, "Failed to open '%s', retries: %d", target, retries);
            // Closed after the failed open as well, since the next attempt uses the same File.
            storage_file_close(out);
            velk_delay_ms(TAR_ARCHIVE_OPEN_RETRY_DELAY_MS);
        }
    }

    bool success = opened;
    // With full reads, an entry of 40000 bytes is copied as 16384, 16384 and 7232. An empty entry
    // skips the loop and still succeeds, leaving an empty file.
    while(success && !mtar_eof_data(&archive->tar)) {
        int got = mtar_read_data(&archive->tar, buffer, TAR_ARCHIVE_COPY_BUFFER_SIZE);
        // Zero bytes before the end of the entry means the archive ended early; going on would
        // loop forever.
        if(got <= 0) {
            success = false;
            break;
        }
        // A short write would leave a truncated file behind a successful unpack.
        if(storage_file_write(out, buffer, (size_t)got) != (size_t)got) success = false;
    }

    // The last data may still sit in the file system's buffer: the file is complete only once the
    // close has written it.
    if(opened && !storage_file_close(out)) success = false;
    velk_string_free(parent);
    storage_file_free(out);
    velk_free(buffer);
    return success;
}

// Handles one entry of the walk. Skipped entries return MtarErrorSuccess, so only a directory or
// file that could not be created makes the unpack fail.
static int archive_extract_foreach_cb(Mtar* tar, const MtarHeader* header, void* context) {
    (void)tar;
    TarArchiveDirectoryOpParams* params = (TarArchiveDirectoryOpParams*)context;
    TarArchive* archive = params->archive;
    const bool is_directory = header->type == MTAR_TYPE_DIR;

    // The filter gets the name as stored in the archive, before cleaning or conversion, and it is
    // also asked about types that are not extracted.
    if(archive->unpack_cb && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        VELK_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MtarErrorSuccess;
    }
    // Tested before the name is cleaned, which would refuse "/" as absolute and log a warning.
    if(is_directory && strcmp(header->name, "/") == 0) return MtarErrorSuccess;
    if(!is_directory && header->type != MTAR_TYPE_REG) {
        VELK_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return MtarErrorSuccess;
    }

    VelkString* name = velk_string_alloc();
    if(!tar_archive_relative_name(header->name, name)) {
        VELK_LOG_W(TAG, "skipping entry outside the destination \"%s\"", header->name);
        velk_string_free(name);
        return MtarErrorSuccess;
    }
    if(velk_string_empty(name)) {
        // "./" is the destination itself; a file needs a name.
        if(!is_directory) VELK_LOG_W(TAG, "skipping entry without a name \"%s\"", header->name);
        velk_string_free(name);
        return MtarErrorSuccess;
    }

    int result = MtarErrorSuccess;
    VelkString* full_path = velk_string_alloc();
    if(is_directory) {
        path_concat(params->work_dir, velk_string_get_cstr(name), full_path);
        if(!storage_simply_mkpath(archive->storage, velk_string_get_cstr(full_path))) {
            VELK_LOG_E(TAG, "Failed to create directory '%s'", velk_string_get_cstr(full_path));
            result = MtarErrorFailure;
        }
    } else {
        VELK_LOG_D(TAG, "Extracting %u bytes to '%s'", (unsigned)header->size, header->name);
        // The converter sees the cleaned name, so "./a//b" reaches it as "a/b".
        if(params->converter) params->converter(name);
        path_concat(params->work_dir, velk_string_get_cstr(name), full_path);
        if(!archive_extract_current_file(archive, velk_string_get_cstr(full_path))) {
            VELK_LOG_E(TAG, "Failed to extract '%s'", velk_string_get_cstr(full_path));
            result = MtarErrorFailure;
        }
    }
    velk_string_free(full_path);
    velk_string_free(name);
    return result;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    velk_check(archive);
    velk_check(destination);
    if(!mtar_is_open(&archive->tar) || mtar_access_mode(&archive->tar) != 'r') return false;

    VELK_LOG_I(TAG, "Restoring '%s'", destination);
    // May live on the stack because it is used only during the walk below. `converter` may be
    // NULL.
    TarArchiveDirectoryOpParams params = {archive, destination, converter};
    int result = mtar_foreach(&archive->tar, archive_extract_foreach_cb, &params);
    if(result != MtarErrorSuccess) VELK_LOG_E(TAG, "Unpack failed: %s", mtar_strerror(result));
    return result == MtarErrorSuccess;
}
