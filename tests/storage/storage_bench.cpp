// Benchmark (not part of ctest): sequential 64 KiB reads and writes of a 64 MiB file through the
// storage API from a client thread, against the same transfers made directly through the volume
// library on the same card in the same run. Wall time; prints MiB/s and the API/direct ratios.
#include "tests/storage/storage_sim.h"

#include <lib/fatvol/fatvol.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

// Transfer size (64 KiB unless given as the first argument) and count (64 MiB in all).
size_t kChunk = 64 * 1024;
size_t kChunks = 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double api_write, api_read, direct_write, direct_read;
};

void bench_body(Storage* storage, Figures* figures) {
    std::vector<uint8_t> data = storage_test_pattern(kChunk, 5), back(kChunk);
    // Direct: the storage thread is idle, waiting for requests, so the volume library is free.
    FIL* fil = new FIL();
    auto start = std::chrono::steady_clock::now();
    SIM_CHECK(f_open(fil, "1:/direct.bin", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK);
    for(size_t i = 0; i < kChunks; i++) {
        UINT n = 0;
        SIM_CHECK(f_write(fil, data.data(), kChunk, &n) == FR_OK && n == kChunk);
    }
    SIM_CHECK(f_close(fil) == FR_OK);
    figures->direct_write = seconds_since(start);

    File* file = storage_file_alloc(storage);
    start = std::chrono::steady_clock::now();
    SIM_CHECK(storage_file_open(file, "/ext/api.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    for(size_t i = 0; i < kChunks; i++) SIM_CHECK(storage_file_write(file, data.data(), kChunk) == kChunk);
    SIM_CHECK(storage_file_close(file));
    figures->api_write = seconds_since(start);

    start = std::chrono::steady_clock::now();
    SIM_CHECK(f_open(fil, "1:/direct.bin", FA_READ) == FR_OK);
    for(size_t i = 0; i < kChunks; i++) {
        UINT n = 0;
        SIM_CHECK(f_read(fil, back.data(), kChunk, &n) == FR_OK && n == kChunk);
    }
    SIM_CHECK(f_close(fil) == FR_OK);
    figures->direct_read = seconds_since(start);

    start = std::chrono::steady_clock::now();
    SIM_CHECK(storage_file_open(file, "/ext/api.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    for(size_t i = 0; i < kChunks; i++) SIM_CHECK(storage_file_read(file, back.data(), kChunk) == kChunk);
    SIM_CHECK(storage_file_close(file));
    figures->api_read = seconds_since(start);
    SIM_CHECK(back == data);
    storage_file_free(file);
    delete fil;
}

} // namespace

int main(int argc, char** argv) {
    if(argc > 1) {
        kChunk = std::strtoul(argv[1], nullptr, 0);
        if(kChunk == 0) return 2;
        kChunks = (64u << 20) / kChunk;
    }
    char tmpl[] = "/tmp/storage_bench_XXXXXX";
    if(!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, image = dir + "/sd.img", out;
    if(storage_test_shell(storage_test_bin("morvane-sd") + " create " + image + " --size 512M", &out) != 0) {
        std::fprintf(stderr, "%s", out.c_str());
        return 1;
    }
    SimRunResult r = storage_sim_run(
        image,
        [](Storage* storage, SdCard*) {
            Figures f = {};
            StorageSimThread t = storage_sim_spawn("Bench", "bench", [&] { bench_body(storage, &f); });
            storage_sim_join(t);
            double mib = double(kChunk * kChunks) / (1 << 20);
            sim_harness_print("\nRESULT %zu-byte transfers\nRESULT write:", kChunk);
            sim_harness_print(" api %.1f MiB/s, direct %.1f MiB/s, ratio %.3f\n", mib / f.api_write,
                              mib / f.direct_write, f.direct_write / f.api_write);
            sim_harness_print("RESULT read: api %.1f MiB/s, direct %.1f MiB/s, ratio %.3f\n", mib / f.api_read,
                              mib / f.direct_read, f.direct_read / f.api_read);
        },
        600);
    std::filesystem::remove_all(dir);
    if(r.exit_code != 0 || !r.failures.empty()) {
        std::fprintf(stderr, "%s\n", r.describe().c_str());
        return 1;
    }
    size_t at = r.output.find("\nRESULT");
    std::fputs(r.output.c_str() + (at == std::string::npos ? 0 : at + 1), stdout);
    return 0;
}
