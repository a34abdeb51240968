// Benchmark (run by hand, not part of ctest): a 256 MiB file written and read back through the
// library into a card image, against dd moving the same bytes at the same place of the image,
// and the creation rate of 2,000 small files.
//
// Both sides get the same conditions in every round: the bytes live on the same clusters (the
// volume is mounted afresh, so the new file lands where the old one was), every phase starts
// with the image's pages cached and clean, transfers go in 1 MiB chunks from and into
// page-aligned buffers as dd's own, and dd's figure is the one it measures itself (without the
// shell and program start). The best of several rounds is reported.
//
// Buffer alignment matters on some hosts: reading into a buffer 16 bytes off a 32-byte boundary
// (where a large malloc block starts) makes the kernel's copy several times slower.
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_internal.h>
#include <lib/fatvol/host/fatvol_image.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kSize = 256u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr int kRounds = 5;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "fatvol_bench: %s\n", what.c_str());
    exit(1);
}

void check(FRESULT res, const char* what) {
    if(res != FR_OK) fail(std::string(what) + " failed: " + std::to_string((int)res));
}

uint8_t* aligned_buffer(size_t n) {
    void* p = nullptr;
    if(posix_memalign(&p, 4096, n) != 0) fail("out of memory");
    return static_cast<uint8_t*>(p);
}

// Runs dd and returns the copy time it reports ("..., 0.0651 s, ...").
double timed_dd(const std::string& args) {
    std::string cmd = "LC_ALL=C dd " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if(!p) fail("cannot run dd");
    std::string out;
    char buf[512];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if(pclose(p) != 0) fail("failed: " + cmd + "\n" + out);
    size_t comma = out.find("copied, ");
    if(comma == std::string::npos) fail("no timing from dd: " + out);
    return strtod(out.c_str() + comma + 8, nullptr);
}

// Writes back the image's dirty pages (untimed) so that every phase starts alike.
void settle(int fd) {
    if(fsync(fd) != 0) fail("fsync of the image failed");
}

double library_write(const uint8_t* data) {
    double t = now();
    FIL fp;
    check(f_open(&fp, "1:/bench.bin", FA_WRITE | FA_CREATE_ALWAYS), "f_open for writing");
    for(size_t at = 0; at < kSize; at += kChunk) {
        UINT bw = 0;
        check(f_write(&fp, data + at, kChunk, &bw), "f_write");
        if(bw != kChunk) fail("short write");
    }
    check(f_close(&fp), "f_close after writing");
    return now() - t;
}

double library_read(uint8_t* back) {
    double t = now();
    FIL fp;
    check(f_open(&fp, "1:/bench.bin", FA_READ), "f_open for reading");
    for(size_t at = 0; at < kSize; at += kChunk) {
        UINT br = 0;
        check(f_read(&fp, back, kChunk, &br), "f_read");
        if(br != kChunk) fail("short read");
    }
    check(f_close(&fp), "f_close after reading");
    return now() - t;
}

// Byte offset of the file in the image; the file must be one contiguous run.
uint64_t file_offset(const FATFS* fs) {
    FIL fp;
    check(f_open(&fp, "1:/bench.bin", FA_READ), "f_open");
    if(!(fp.obj.stat & FATVOL_STAT_CONTIG)) fail("the file is not contiguous");
    uint64_t sect = fatvol_clust2sect(fs, fp.obj.sclust);
    f_close(&fp);
    return sect * FATVOL_SS;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string img = dir + "/fatvol-bench.img", src = dir + "/fatvol-bench.bin";
    uint8_t* data = aligned_buffer(kSize);
    uint8_t* back = aligned_buffer(kChunk);
    std::mt19937_64 rng(1);
    for(size_t i = 0; i < kSize; i += 8) {
        uint64_t v = rng();
        memcpy(data + i, &v, 8);
    }
    FILE* f = fopen(src.c_str(), "wb");
    if(!f || fwrite(data, 1, kSize, f) != kSize || fflush(f) != 0 || fsync(fileno(f)) != 0) fail("cannot write " + src);
    fclose(f);

    std::string err;
    if(!fatvol_image_create(img.c_str(), 1ull << 30, &err)) fail(err);
    FatvolImage* im = fatvol_image_open(img.c_str(), FatvolImageOptions{}, &err);
    if(!im) fail(err);
    fatvol_image_attach(im, 0);
    int img_fd = open(img.c_str(), O_RDONLY);
    if(img_fd < 0) fail("cannot open " + img);
    BYTE work[512];
    DWORD table[4] = {0x80000, 2097152 - 0x80000, 0, 0};
    check(f_fdisk(0, table, work), "f_fdisk");
    check(f_mkfs("0:", FM_EXFAT, 0, work, 512), "f_mkfs 0:");
    check(f_mkfs("1:", FM_EXFAT, 0, work, 512), "f_mkfs 1:");
    FATFS fs;

    double lib_write = 1e9, lib_read = 1e9, dd_write = 1e9, dd_read = 1e9;
    uint64_t offset = 0;
    for(int round = 0; round < kRounds; round++) {
        check(f_mount(&fs, "1:", 1), "f_mount");
        settle(img_fd);
        lib_write = std::min(lib_write, library_write(data));
        uint64_t at = file_offset(&fs);
        if(round && at != offset) fail("the file moved between rounds");
        offset = at;
        std::string off = std::to_string(offset);
        settle(img_fd);
        // The same bytes again over the file's clusters: the file stays intact.
        dd_write = std::min(dd_write, timed_dd("if=" + src + " of=" + img + " bs=1M oflag=seek_bytes seek=" + off +
                                               " conv=notrunc"));
        settle(img_fd);
        lib_read = std::min(lib_read, library_read(back));
        dd_read = std::min(dd_read, timed_dd("if=" + img + " of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=" +
                                             off + " count=" + std::to_string(kSize)));
        f_mount(nullptr, "1:", 0);
    }

    // Checked apart from the timing, as dd checks nothing either
    check(f_mount(&fs, "1:", 1), "f_mount");
    FIL fp;
    bool same = f_open(&fp, "1:/bench.bin", FA_READ) == FR_OK && f_size(&fp) == kSize;
    for(size_t at = 0; same && at < kSize; at += kChunk) {
        UINT br = 0;
        same = f_read(&fp, back, kChunk, &br) == FR_OK && br == kChunk && !memcmp(back, data + at, kChunk);
    }
    f_close(&fp);

    // 2,000 small files in one folder
    check(f_mkdir("1:/many"), "f_mkdir");
    char small[100];
    memset(small, 'x', sizeof(small));
    double t = now();
    for(int i = 0; i < 2000; i++) {
        std::string p = "1:/many/file" + std::to_string(i) + ".txt";
        check(f_open(&fp, p.c_str(), FA_WRITE | FA_CREATE_NEW), "f_open of a small file");
        UINT bw;
        check(f_write(&fp, small, sizeof(small), &bw), "f_write of a small file");
        check(f_close(&fp), "f_close of a small file");
    }
    double create = now() - t;
    f_mount(nullptr, "1:", 0);
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(im);
    close(img_fd);
    unlink(img.c_str());
    unlink(src.c_str());
    free(data);
    free(back);

    double mib = kSize / 1048576.0;
    printf("best of %d rounds, 256 MiB in 1 MiB chunks\n", kRounds);
    printf("library write: %.3f s (%.0f MiB/s)   dd write: %.3f s (%.0f MiB/s)   ratio %.2f\n", lib_write,
           mib / lib_write, dd_write, mib / dd_write, dd_write / lib_write);
    printf("library read:  %.3f s (%.0f MiB/s)   dd read:  %.3f s (%.0f MiB/s)   ratio %.2f   data %s\n", lib_read,
           mib / lib_read, dd_read, mib / dd_read, dd_read / lib_read, same ? "intact" : "DIFFERENT");
    printf("2000 small files: %.3f s (%.0f files/s)\n", create, 2000 / create);
    return same ? 0 : 1;
}
