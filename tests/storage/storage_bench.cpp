// Benchmark (not part of ctest): sequential 64 KiB reads and writes of a 64 MiB file through the
// storage API from a client thread, against the same transfers made directly through the volume
// library on the same card in the same run. Wall time; prints MiB/s and the API/direct ratios
// (medians of a few rounds: single passes vary with the host's page cache).
#include "tests/storage/storage_sim.h"

#include <core/kernel.h>
#include <lib/fatvol/fatvol.h>

#include <algorithm>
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

// One round: 64 MiB written and read back each way. Wall seconds of each of the four passes.
struct Figures {
    double api_write, api_read, direct_write, direct_read;
};

// A write pass creates the file in the first round and overwrites it in place afterwards, so that
// the measured rounds move data over the same clusters (no host pages to allocate for the image).
void direct_pass(FIL* fil, bool write, bool create, std::vector<uint8_t>& data, std::vector<uint8_t>& back) {
    BYTE mode = !write ? FA_READ : create ? FA_WRITE | FA_CREATE_ALWAYS : FA_WRITE | FA_OPEN_EXISTING;
    SIM_CHECK_EQ(f_open(fil, "1:/direct.bin", mode), FR_OK);
    for(size_t i = 0; i < kChunks; i++) {
        UINT n = 0;
        if(write)
            SIM_CHECK(f_write(fil, data.data(), kChunk, &n) == FR_OK && n == kChunk);
        else
            SIM_CHECK(f_read(fil, back.data(), kChunk, &n) == FR_OK && n == kChunk);
    }
    SIM_CHECK_EQ(f_close(fil), FR_OK);
}

void api_pass(File* file, bool write, bool create, std::vector<uint8_t>& data, std::vector<uint8_t>& back) {
    SIM_CHECK(storage_file_open(file, "/ext/api.bin", write ? FSAM_WRITE : FSAM_READ,
                                write && create ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING));
    for(size_t i = 0; i < kChunks; i++) {
        if(write)
            SIM_CHECK_EQ(storage_file_write(file, data.data(), kChunk), kChunk);
        else
            SIM_CHECK_EQ(storage_file_read(file, back.data(), kChunk), kChunk);
    }
    SIM_CHECK(storage_file_close(file));
}

// Direct passes call the volume library while the storage thread is idle, waiting for requests.
// Odd rounds run the API pass first, so that neither side always comes second. Round 0 creates the
// files and is not counted.
void bench_round(Storage* storage, int round, Figures* figures) {
    std::vector<uint8_t> data = storage_test_pattern(kChunk, 5), back(kChunk);
    FIL* fil = new FIL();
    File* file = storage_file_alloc(storage);
    for(bool write : {true, false}) {
        for(int k = 0; k < 2; k++) {
            bool api = (k == 0) == (round % 2 == 1);
            // The storage thread marks a changed volume clean a second after its last request and
            // then waits for requests only: the direct pass must not run beside that.
            if(!api) velk_delay_ms(1100);
            auto start = std::chrono::steady_clock::now();
            if(api)
                api_pass(file, write, round == 0, data, back);
            else
                direct_pass(fil, write, round == 0, data, back);
            double t = seconds_since(start);
            (api ? (write ? figures->api_write : figures->api_read) : (write ? figures->direct_write : figures->direct_read)) = t;
            if(!write) SIM_CHECK_EQ(back, data);
        }
    }
    storage_file_free(file);
    delete fil;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

constexpr int kRounds = 6;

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
            Figures f[kRounds] = {};
            StorageSimThread t = storage_sim_spawn("Bench", "bench", [&] {
                for(int round = 0; round < kRounds; round++) bench_round(storage, round, &f[round]);
            });
            storage_sim_join(t);
            double mib = double(kChunk * kChunks) / (1 << 20);
            std::vector<double> aw, ar, dw, dr, rw, rr;
            for(int round = 1; round < kRounds; round++) {
                const Figures& x = f[round];
                aw.push_back(mib / x.api_write);
                ar.push_back(mib / x.api_read);
                dw.push_back(mib / x.direct_write);
                dr.push_back(mib / x.direct_read);
                rw.push_back(x.direct_write / x.api_write);
                rr.push_back(x.direct_read / x.api_read);
            }
            sim_harness_print("\nRESULT %zu-byte transfers, medians of %d rounds\nRESULT write:", kChunk, kRounds - 1);
            sim_harness_print(" api %.1f MiB/s, direct %.1f MiB/s, ratio %.3f\n", median(aw), median(dw), median(rw));
            sim_harness_print("RESULT read: api %.1f MiB/s, direct %.1f MiB/s, ratio %.3f\n", median(ar), median(dr),
                              median(rr));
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
