// Image-file block device.
#include <lib/fatvol/host/fatvol_image.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

// State of one open image, handed to the driver callbacks as `ctx`. A negative `write_limit` means
// no limit, and `cut` stays set once the limit has been exceeded, until a new limit is given.
// `undo` is non-null while a journal runs, and `saved` holds the sectors already in it.
struct FatvolImage {
    int fd = -1;
    FatvolImageOptions options;
    uint64_t size = 0;
    int64_t write_limit = -1;
    bool cut = false;
    uint64_t written = 0;
    bool fail_reads = false;
    bool fail_writes = false;
    bool present = true;
    FILE* undo = nullptr;
    uint64_t undo_size = 0; // image size when the journal began
    std::unordered_set<uint32_t> saved;
};

namespace {

constexpr size_t kSector = 512;

// Repeats short reads until `n` bytes are there, and resumes after a signal.
bool full_pread(int fd, void* buf, size_t n, uint64_t off) {
    auto* p = static_cast<uint8_t*>(buf);
    while(n) {
        ssize_t r = pread(fd, p, n, (off_t)off);
        if(r < 0 && errno == EINTR) continue;
        if(r < 0) return false;
        if(r == 0) {
            // What lies past the end of the file reads as zeros: with 512 bytes wanted and 200
            // left, the last 312 are cleared.
            memset(p, 0, n); // past the end of a short image file
            return true;
        }
        p += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return true;
}

bool full_pwrite(int fd, const void* buf, size_t n, uint64_t off) {
    auto* p = static_cast<const uint8_t*>(buf);
    while(n) {
        ssize_t r = pwrite(fd, p, n, (off_t)off);
        if(r < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, as repeating it could loop for ever.
        if(r <= 0) return false;
        p += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return true;
}

// `n` must be a multiple of 8, or the last step reads past the buffer; whole sectors meet this.
// The memcpy allows a buffer of any alignment.
bool all_zero(const uint8_t* p, size_t n) {
    for(size_t i = 0; i < n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        if(v) return false;
    }
    return true;
}

DSTATUS image_initialize(void* ctx, BYTE) {
    auto* im = static_cast<FatvolImage*>(ctx);
    // Looked up on every call, so a card taken out with fatvol_image_set_present shows at once in
    // the status.
    if(!im->present) return STA_NOINIT | STA_NODISK;
    return im->options.read_only ? STA_PROTECT : 0;
}

DSTATUS image_status(void* ctx, BYTE pdrv) { return image_initialize(ctx, pdrv); }

DRESULT image_read(void* ctx, BYTE, BYTE* buff, LBA_t sector, UINT count) {
    auto* im = static_cast<FatvolImage*>(ctx);
    if(!im->present) return RES_NOTRDY;
    if(im->fail_reads) return RES_ERROR;
    // Widened to 64 bits before the sum, so a sector near the top of the 32-bit range cannot wrap.
    // On an image of 2048 sectors, reading 2 from sector 2047 asks for 2049 and is refused.
    if(((uint64_t)sector + count) * kSector > im->size) return RES_PARERR;
    return full_pread(im->fd, buff, (size_t)count * kSector, (uint64_t)sector * kSector) ? RES_OK : RES_ERROR;
}

bool undo_save(FatvolImage* im, LBA_t sector, UINT count) {
    std::vector<uint8_t> old(kSector);
    for(UINT i = 0; i < count; i++) {
        uint32_t s = sector + i;
        // Only the first write of a sector is journalled. A second copy would hold data written
        // since the journal began, and the rollback would restore that instead.
        if(!im->saved.insert(s).second) continue;
        if(!full_pread(im->fd, old.data(), kSector, (uint64_t)s * kSector)) return false;
        // A record is the 4-byte sector number followed by the 512 old bytes;
        // fatvol_image_undo_rollback reads the same layout.
        if(fwrite(&s, sizeof(s), 1, im->undo) != 1 || fwrite(old.data(), kSector, 1, im->undo) != 1) return false;
    }
    return true;
}

DRESULT image_write(void* ctx, BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    auto* im = static_cast<FatvolImage*>(ctx);
    if(!im->present) return RES_NOTRDY;
    if(im->options.read_only) return RES_WRPRT;
    if(im->fail_writes) return RES_ERROR;
    if(((uint64_t)sector + count) * kSector > im->size) return RES_PARERR;
    UINT n = count;
    // A power cut in the middle of a write: with 5 sectors left, a write of 8 stores the first 5,
    // sets `cut` and returns an error. A write that uses up the limit exactly still succeeds, and
    // the next one fails.
    if(im->write_limit >= 0) {
        if(im->cut) return RES_ERROR;
        if((int64_t)n > im->write_limit) {
            n = (UINT)im->write_limit;
            im->cut = true;
        }
        im->write_limit -= n;
    }
    // The old content must be in the journal before the data below replaces it. Only the `n`
    // sectors that will really be written are saved.
    if(im->undo && !undo_save(im, sector, n)) return RES_ERROR;
    size_t bytes = (size_t)n * kSector;
    uint64_t off = (uint64_t)sector * kSector;
    bool ok;
    // Punching a hole reads back as zeros but frees the space. Where the host's file system
    // refuses it, the zeros are written instead. A length of 0 is kept out because fallocate
    // rejects it.
    if(im->options.punch_zero && bytes && all_zero(buff, bytes))
        ok = fallocate(im->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)bytes) == 0 ||
             full_pwrite(im->fd, buff, bytes, off);
    else
        ok = full_pwrite(im->fd, buff, bytes, off);
    if(!ok) return RES_ERROR;
    im->written += n;
    // The write that hits the limit reports an error although its first sectors were stored.
    return im->cut ? RES_ERROR : RES_OK;
}

DRESULT image_ioctl(void* ctx, BYTE, BYTE cmd, void* buff) {
    auto* im = static_cast<FatvolImage*>(ctx);
    if(!im->present) return RES_NOTRDY;
    switch(cmd) {
    // The driver holds no data back, since each write has already gone through pwrite; nothing is
    // forced to the host's disk here.
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: {
        // The answer is 32 bits wide, so larger images report the highest number instead of a
        // wrapped one.
        uint64_t n = im->size / kSector;
        *static_cast<LBA_t*>(buff) = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (LBA_t)n;
        return RES_OK;
    }
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = kSector; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = im->options.erase_block; return RES_OK;
    default: return RES_PARERR;
    }
}

const FatvolDiskDriver image_driver = {image_initialize, image_status, image_read, image_write, image_ioctl};

} // namespace

bool fatvol_image_create(const char* path, uint64_t size, std::string* error) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Growing the file from 0 with ftruncate leaves it as one hole, so a large image takes almost
    // no space at first.
    if(fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        if(error) *error = std::string(path) + ": " + strerror(errno);
        if(fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

FatvolImage* fatvol_image_open(const char* path, const FatvolImageOptions& options, std::string* error) {
    int fd = open(path, options.read_only ? O_RDONLY : O_RDWR);
    struct stat st;
    if(fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if(error) *error = std::string(path) + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
        if(fd >= 0) close(fd);
        return nullptr;
    }
    auto* im = new FatvolImage;
    im->fd = fd;
    im->options = options;
    // A partial last sector is left out: 1000 bytes count as one sector, 512 bytes.
    im->size = (uint64_t)st.st_size / kSector * kSector;
    return im;
}

void fatvol_image_close(FatvolImage* image) {
    // A journal still open here is dropped without a rollback, so the changes stay in the image.
    if(!image) return;
    if(image->undo) fclose(image->undo);
    close(image->fd);
    delete image;
}

bool fatvol_image_attach(FatvolImage* image, BYTE pdrv) {
    // The image pointer becomes the callbacks' `ctx`, so the image must stay open while it is
    // linked. A null image passes a null driver.
    return fatvol_disk_link(pdrv, image ? &image_driver : nullptr, image);
}

uint64_t fatvol_image_sector_count(const FatvolImage* image) { return image->size / kSector; }

void fatvol_image_set_write_limit(FatvolImage* image, int64_t sectors) {
    // Also ends an earlier cut, so a negative limit brings the power back.
    image->write_limit = sectors;
    image->cut = false;
}

bool fatvol_image_cut(const FatvolImage* image) { return image->cut; }
uint64_t fatvol_image_sectors_written(const FatvolImage* image) { return image->written; }

void fatvol_image_set_faults(FatvolImage* image, bool fail_reads, bool fail_writes) {
    image->fail_reads = fail_reads;
    image->fail_writes = fail_writes;
}

void fatvol_image_set_present(FatvolImage* image, bool present) { image->present = present; }

bool fatvol_image_undo_begin(FatvolImage* image, std::string* error) {
    image->undo = tmpfile();
    if(!image->undo) {
        if(error) *error = std::string("undo journal: ") + strerror(errno);
        return false;
    }
    image->undo_size = image->size;
    image->saved.clear();
    return true;
}

void fatvol_image_undo_commit(FatvolImage* image) {
    // Keeps the new data and ends the journal; tmpfile's file disappears when it is closed.
    if(image->undo) fclose(image->undo);
    image->undo = nullptr;
    image->saved.clear();
}

bool fatvol_image_undo_rollback(FatvolImage* image) {
    // Without a journal there is nothing to restore, and that counts as success.
    if(!image->undo) return true;
    // The stream was last written, so it must be flushed and repositioned before it can be read.
    bool ok = fflush(image->undo) == 0 && fseek(image->undo, 0, SEEK_SET) == 0;
    std::vector<uint8_t> data(kSector);
    uint32_t s;
    while(ok && fread(&s, sizeof(s), 1, image->undo) == 1) {
        ok = fread(data.data(), kSector, 1, image->undo) == 1 &&
             full_pwrite(image->fd, data.data(), kSector, (uint64_t)s * kSector);
    }
    // The journal is closed even when a step failed, so a rollback cannot be tried again.
    fatvol_image_undo_commit(image);
    return ok && fsync(image->fd) == 0;
}
