/*
 * Reads and writes whole host files, and serves one open file at a time to the firmware parsers
 * through a table of C callbacks. PackHostFiles fills the table and passes itself as the context,
 * so each static callback casts the context back and works on the shared handle and failure flag.
 * With no file open, read, tell and size give 0 and seek gives false.
 */
#include "tools/morvane-pack/pack_files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

bool pack_read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) return false;
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. After
    // an error, out keeps the bytes read so far.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool pack_read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    struct stat st;
    if(stat(path.c_str(), &st) != 0) {
        error = path + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno));
        return false;
    }
    if(S_ISDIR(st.st_mode)) {
        error = path + ": is a folder, not a file";
        return false;
    }
    // Cleared so that a failure which sets no errno reads "read error" and not some older cause.
    errno = 0;
    if(pack_read_file(path, out)) return true;
    error = path + ": " + (errno ? std::strerror(errno) : "read error");
    return false;
}

bool pack_write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if(!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose writes out what stdio still buffers, so a full disk may show only here. It stands
    // before && so that the file is closed after a short write too.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

PackHostFiles::PackHostFiles() {
    source_.open = open;
    source_.close = close;
    source_.is_open = is_open;
    source_.failed = failed;
    source_.error_text = error_text;
    source_.context = this;
    source_.reader.read = read;
    source_.reader.seek = seek;
    source_.reader.tell = tell;
    source_.reader.size = size;
    source_.reader.context = this;
}

PackHostFiles::~PackHostFiles() {
    if(file_) std::fclose(file_);
}

bool PackHostFiles::open(void* context, const char* path) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    if(self->file_) std::fclose(self->file_);
    struct stat st;
    // Only regular files open; a folder or a missing path leaves the handle null and sets the
    // failure flag.
    self->file_ = (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? std::fopen(path, "rb") : nullptr;
    self->failed_ = self->file_ == nullptr;
    return self->file_ != nullptr;
}

void PackHostFiles::close(void* context) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    if(self->file_) std::fclose(self->file_);
    self->file_ = nullptr;
}

bool PackHostFiles::is_open(void* context) {
    return static_cast<PackHostFiles*>(context)->file_ != nullptr;
}

bool PackHostFiles::failed(void* context) {
    return static_cast<PackHostFiles*>(context)->failed_;
}

const char* PackHostFiles::error_text(void* context) {
    return static_cast<PackHostFiles*>(context)->failed_ ? "file/dir not exist" : "OK";
}

size_t PackHostFiles::read(void* context, void* buffer, size_t size) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    if(!self->file_) return 0;
    size_t n = std::fread(buffer, 1, size, self->file_);
    if(std::ferror(self->file_)) self->failed_ = true;
    return n;
}

bool PackHostFiles::seek(void* context, uint64_t offset) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    // The end itself is a valid position: in a 100-byte file offset 100 passes and 101 is refused.
    if(!self->file_ || offset > size(context)) return false;
    return fseeko(self->file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

uint64_t PackHostFiles::tell(void* context) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    return self->file_ ? static_cast<uint64_t>(ftello(self->file_)) : 0;
}

uint64_t PackHostFiles::size(void* context) {
    PackHostFiles* self = static_cast<PackHostFiles*>(context);
    if(!self->file_) return 0;
    struct stat st;
    return fstat(fileno(self->file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
