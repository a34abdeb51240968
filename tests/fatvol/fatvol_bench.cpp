// Benchmark (run by hand, not part of ctest): a 256 MiB file written and read back through the
// library into a card image, against dd moving the same bytes at the partition's offset, and
// the creation rate of 2,000 small files.
#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/fatvol_diskio.h>
#include <lib/fatvol/host/fatvol_image.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double timed_system(const std::string& cmd) {
    double t = now();
    if(system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
    return now() - t;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string img = dir + "/fatvol-bench.img", src = dir + "/fatvol-bench.bin";
    const size_t kSize = 256u << 20, kChunk = 1u << 20;
    std::vector<uint8_t> data(kSize);
    std::mt19937_64 rng(1);
    for(size_t i = 0; i < kSize; i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    FILE* f = fopen(src.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);

    std::string err;
    fatvol_image_create(img.c_str(), 1ull << 30, &err);
    FatvolImage* im = fatvol_image_open(img.c_str(), FatvolImageOptions{}, &err);
    fatvol_image_attach(im, 0);
    BYTE work[512];
    DWORD table[4] = {0x80000, 2097152 - 0x80000, 0, 0};
    if(f_fdisk(0, table, work) || f_mkfs("0:", FM_EXFAT, 0, work, 512) || f_mkfs("1:", FM_EXFAT, 0, work, 512)) return 1;
    FATFS fs;
    if(f_mount(&fs, "1:", 1)) return 1;
    uint64_t part_offset = (uint64_t)fs.volbase * 512;

    // Library write (closed, so everything is on the image) and read
    double t = now();
    FIL fp;
    f_open(&fp, "1:/bench.bin", FA_WRITE | FA_CREATE_ALWAYS);
    for(size_t at = 0; at < kSize; at += kChunk) {
        UINT bw;
        f_write(&fp, data.data() + at, kChunk, &bw);
    }
    f_close(&fp);
    double lib_write = now() - t;
    std::vector<uint8_t> back(kChunk);
    t = now();
    f_open(&fp, "1:/bench.bin", FA_READ);
    size_t total = 0;
    for(size_t at = 0; at < kSize; at += kChunk) {
        UINT br;
        f_read(&fp, back.data(), kChunk, &br);
        total += br;
    }
    f_close(&fp);
    double lib_read = now() - t;
    // Checked apart from the timing, as dd checks nothing either
    bool same = total == kSize;
    f_open(&fp, "1:/bench.bin", FA_READ);
    for(size_t at = 0; at < kSize; at += kChunk) {
        UINT br;
        f_read(&fp, back.data(), kChunk, &br);
        same = same && br == kChunk && !memcmp(back.data(), data.data() + at, kChunk);
    }
    f_close(&fp);

    // dd moving the same bytes at the partition's offset
    std::string off = std::to_string(part_offset + (64u << 20));
    double dd_write = timed_system("dd if=" + src + " of=" + img + " bs=1M oflag=seek_bytes seek=" + off +
                                   " conv=notrunc status=none");
    double dd_read = timed_system("dd if=" + img + " of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=" + off +
                                  " count=" + std::to_string(kSize) + " status=none");

    // 2,000 small files in one folder
    f_mkdir("1:/many");
    char small[100];
    memset(small, 'x', sizeof(small));
    t = now();
    for(int i = 0; i < 2000; i++) {
        std::string p = "1:/many/file" + std::to_string(i) + ".txt";
        f_open(&fp, p.c_str(), FA_WRITE | FA_CREATE_NEW);
        UINT bw;
        f_write(&fp, small, sizeof(small), &bw);
        f_close(&fp);
    }
    double create = now() - t;
    f_mount(nullptr, "1:", 0);
    fatvol_image_attach(nullptr, 0);
    fatvol_image_close(im);
    unlink(img.c_str());
    unlink(src.c_str());

    double mib = kSize / 1048576.0;
    printf("library write: %.3f s (%.0f MiB/s)   dd write: %.3f s (%.0f MiB/s)   ratio %.2f\n", lib_write,
           mib / lib_write, dd_write, mib / dd_write, dd_write / lib_write);
    printf("library read:  %.3f s (%.0f MiB/s)   dd read:  %.3f s (%.0f MiB/s)   ratio %.2f   data %s\n", lib_read,
           mib / lib_read, dd_read, mib / dd_read, dd_read / lib_read, same ? "intact" : "DIFFERENT");
    printf("2000 small files: %.3f s (%.0f files/s)\n", create, 2000 / create);
    return same ? 0 : 1;
}
