// Host fake of the storage API over a folder, with fault knobs for the tests.
#include <applications/services/storage/storage.h>

#include <core/check.h>
#include <core/record.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Serves the storage calls from real files below a host folder. A card path is turned into a host
// path under fake_storage.root, and the host's errno is translated into an FS_Error. A File keeps
// the descriptor, the allowed directions and the last error between calls, so the usual order is
// alloc, open, read or write, close, free. The knobs in fake_storage are used up as calls meet
// them, so a test sets them just before the call that has to fail.
FakeStorageState fake_storage;

struct Storage {
    int unused;
};

struct File {
    // Stays -1 after a failed open although `open` is then true, so the I/O calls test fd and not
    // `open`.
    int fd = -1;
    bool readable = false;
    bool writable = false;
    bool open = false;
    FS_Error error_id = FSE_OK;
    Storage* storage = nullptr;
};

static Storage fake_storage_object;

Storage* fake_storage_get(void) {
    return &fake_storage_object;
}

std::string fake_storage_host_path(const char* path) {
    velk_check(path);
    if(std::strncmp(path, "/ext", 4) != 0 && std::strncmp(path, "/bkp", 4) != 0) return "";
    // The prefix must be a whole path component: "/ext" and "/ext/a" pass, "/extra" does not. The
    // empty result is what callers turn into FSE_INVALID_NAME.
    if(path[4] != '\0' && path[4] != '/') return "";
    return fake_storage.root + path;
}

extern "C" {

void* velk_record_open(const char* name) {
    velk_check(std::strcmp(name, "storage") == 0);
    return &fake_storage_object;
}

void velk_record_close(const char* name) {
    velk_check(std::strcmp(name, "storage") == 0);
}

File* storage_file_alloc(Storage* storage) {
    velk_check(storage);
    File* f = new File;
    f->storage = storage;
    return f;
}

void storage_file_free(File* file) {
    velk_check(file);
    // Closing first releases the descriptor and keeps open_handles balanced when a client frees an
    // open file.
    if(file->open) storage_file_close(file);
    delete file;
}

bool storage_file_is_open(File* file) {
    velk_check(file);
    return file->open;
}

bool storage_file_is_dir(File*) {
    return false;
}

FS_Error storage_file_get_error(File* file) {
    return file->error_id;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    velk_check(file);
    velk_check(path);
    file->open = true; // counts as open whatever the outcome
    std::string host = fake_storage_host_path(path);
    if(host.empty()) {
        file->error_id = FSE_INVALID_NAME;
        return false;
    }
    // Tested before the host file is touched, so a refused open neither creates nor truncates it.
    // Opens for reading do not use up the count.
    if((access_mode & FSAM_WRITE) && fake_storage.fail_open_write > 0) {
        fake_storage.fail_open_write--;
        file->error_id = FSE_DENIED;
        return false;
    }
    // Read-write has to be compared first, since its value 3 also contains the write bit and would
    // otherwise become O_WRONLY.
    int flags = (access_mode == FSAM_READ_WRITE) ? O_RDWR : (access_mode & FSAM_WRITE) ? O_WRONLY : O_RDONLY;
    if(open_mode & FSOM_OPEN_ALWAYS) flags |= O_CREAT;
    if(open_mode & FSOM_OPEN_APPEND) flags |= O_CREAT;
    if(open_mode & FSOM_CREATE_NEW) flags |= O_CREAT | O_EXCL;
    if(open_mode & FSOM_CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
    struct stat st;
    // The host would let a folder be opened for reading, so folders are refused here for every
    // access mode.
    if(::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        file->error_id = FSE_DENIED;
        return false;
    }
    int fd = ::open(host.c_str(), flags, 0644);
    if(fd < 0) {
        file->error_id = errno == ENOENT ? FSE_NOT_EXIST : errno == EEXIST ? FSE_EXIST : FSE_DENIED;
        return false;
    }
    // The position moves to the end once. O_APPEND is not set, so a later seek still decides where
    // writes go.
    if(open_mode & FSOM_OPEN_APPEND) ::lseek(fd, 0, SEEK_END);
    file->fd = fd;
    file->readable = access_mode & FSAM_READ;
    file->writable = access_mode & FSAM_WRITE;
    file->error_id = FSE_OK;
    fake_storage.open_handles++;
    return true;
}

bool storage_file_close(File* file) {
    velk_check(file);
    file->open = false;
    // After a failed open there is no descriptor: `open` is cleared all the same, but the close
    // reports failure and open_handles is left alone.
    if(file->fd < 0) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    ::close(file->fd);
    file->fd = -1;
    fake_storage.open_handles--;
    file->error_id = FSE_OK;
    return true;
}

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    velk_check(file);
    velk_check(buff);
    if(file->fd < 0 || !file->readable) {
        file->error_id = file->fd < 0 ? FSE_INVALID_PARAMETER : FSE_DENIED;
        return 0;
    }
    if(fake_storage.read_fail_after >= 0) {
        // With 10 bytes left, a read of 16 is cut to 10 and marked FSE_INTERNAL; the count drops
        // to 0, so the next read delivers nothing.
        if(long(to_read) > fake_storage.read_fail_after) {
            to_read = size_t(fake_storage.read_fail_after);
            file->error_id = FSE_INTERNAL;
        }
        fake_storage.read_fail_after -= long(to_read);
    }
    ssize_t n = ::read(file->fd, buff, to_read);
    // Keeps the injected error while still handing over the bytes that came before the failure.
    if(file->error_id == FSE_INTERNAL) return n > 0 ? size_t(n) : 0;
    file->error_id = n < 0 ? FSE_INTERNAL : FSE_OK;
    return n < 0 ? 0 : size_t(n);
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    velk_check(file);
    velk_check(buff);
    if(file->fd < 0 || !file->writable) {
        file->error_id = file->fd < 0 ? FSE_INVALID_PARAMETER : FSE_DENIED;
        return 0;
    }
    // With a limit of 100, a write of 60 leaves 40; a second write of 60 stores 40, returns 40 and
    // sets FSE_DENIED.
    if(fake_storage.write_limit >= 0 && long(to_write) > fake_storage.write_limit) {
        to_write = size_t(fake_storage.write_limit);
        file->error_id = FSE_DENIED; // card full
    } else {
        file->error_id = FSE_OK;
    }
    if(fake_storage.write_limit >= 0) fake_storage.write_limit -= long(to_write);
    ssize_t n = to_write ? ::write(file->fd, buff, to_write) : 0;
    return n < 0 ? 0 : size_t(n);
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    velk_check(file);
    if(file->fd < 0) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // The offset is unsigned, so a relative seek can move forward but not back.
    off_t target = from_start ? off_t(offset) : ::lseek(file->fd, 0, SEEK_CUR) + off_t(offset);
    struct stat st;
    ::fstat(file->fd, &st);
    // A file open for reading only stops at its end, as the card's file system does.
    if(!file->writable && target > st.st_size) target = st.st_size;
    ::lseek(file->fd, target, SEEK_SET);
    file->error_id = FSE_OK;
    return true;
}

uint64_t storage_file_tell(File* file) {
    velk_check(file);
    return file->fd < 0 ? 0 : uint64_t(::lseek(file->fd, 0, SEEK_CUR));
}

uint64_t storage_file_size(File* file) {
    velk_check(file);
    struct stat st;
    return file->fd < 0 || ::fstat(file->fd, &st) != 0 ? 0 : uint64_t(st.st_size);
}

bool storage_file_eof(File* file) {
    // A file without a descriptor has position 0 and size 0, and so counts as being at its end.
    return storage_file_tell(file) >= storage_file_size(file);
}

bool storage_file_truncate(File* file) {
    velk_check(file);
    if(file->fd < 0 || !file->writable) return false;
    // The current position becomes the new size, so callers seek to the wanted length first.
    return ::ftruncate(file->fd, ::lseek(file->fd, 0, SEEK_CUR)) == 0;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    velk_check(storage);
    std::string host = fake_storage_host_path(path);
    if(host.empty()) return FSE_INVALID_NAME;
    struct stat st;
    if(::stat(host.c_str(), &st) != 0) return FSE_NOT_EXIST;
    if(fileinfo) {
        // Bit 0 marks a folder; storage_file_exists relies on it to answer false for folders.
        fileinfo->flags = S_ISDIR(st.st_mode) ? 1 : 0;
        fileinfo->size = uint64_t(st.st_size);
    }
    return FSE_OK;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    velk_check(storage);
    std::string host = fake_storage_host_path(path);
    if(host.empty()) return FSE_INVALID_NAME;
    // unlink handles files and rmdir empty folders. When both fail, errno is the one from rmdir:
    // ENOENT for a missing path, something else for a folder with content.
    if(::unlink(host.c_str()) == 0 || ::rmdir(host.c_str()) == 0) return FSE_OK;
    return errno == ENOENT ? FSE_NOT_EXIST : FSE_DENIED;
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    velk_check(storage);
    std::string host = fake_storage_host_path(path);
    if(host.empty()) return FSE_INVALID_NAME;
    if(::mkdir(host.c_str(), 0755) == 0) return FSE_OK;
    return errno == EEXIST ? FSE_EXIST : errno == ENOENT ? FSE_NOT_EXIST : FSE_DENIED;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && !(info.flags & 1);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error e = storage_common_mkdir(storage, path);
    return e == FSE_OK || e == FSE_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    if(fake_storage.fail_mkpath > 0) {
        fake_storage.fail_mkpath--;
        return false;
    }
    // Enough when the parent is there or the path already exists; otherwise the loop below builds
    // it piece by piece.
    if(storage_simply_mkdir(storage, path)) return true;
    std::string p = path;
    // Starting past the leading slash keeps the first prefix from being empty: "/ext/a/b" gives
    // "/ext", "/ext/a", "/ext/a/b". Parts that exist count as made.
    size_t at = 1;
    for(;;) {
        size_t slash = p.find('/', at);
        std::string prefix = p.substr(0, slash);
        if(!storage_simply_mkdir(storage, prefix.c_str())) return false;
        if(slash == std::string::npos) return true;
        at = slash + 1;
    }
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               VelkString* nextfilename, uint8_t max_len) {
    char candidate[600];
    std::snprintf(candidate, sizeof(candidate), "%s/%s%s", dirname, filename, fileextension);
    uint16_t counter = 0;
    // With "log.txt" and "log1.txt" taken, the loop stops at counter 2 and the result is "log2",
    // without folder or extension.
    while(storage_common_stat(storage, candidate, nullptr) == FSE_OK) {
        counter++;
        std::snprintf(candidate, sizeof(candidate), "%s/%s%d%s", dirname, filename, counter, fileextension);
    }
    if(counter > 0 && std::strlen(filename) < max_len)
        velk_string_printf(nextfilename, "%s%d", filename, counter);
    else
        velk_string_set_str(nextfilename, filename);
}

} // extern "C"
