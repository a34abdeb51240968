// Host throughput of the CRC-32 and of the gzip reader (not part of ctest):
//   build/tests/toolbox_bench
#include <lib/toolbox/compress.h>
#include <lib/toolbox/crc32_calc.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Measures two paths over the same kind of data: a CRC over a plain buffer, and gzip decompression
// through a read callback. The data mixes 40 bytes of repeating text with 24 random bytes in each
// 64, so it compresses, but only in part. The generator has a fixed seed, which keeps runs
// comparable. For gzip the input is packed once by zlib before timing, and Source then hands the
// packed bytes to the decoder.
std::vector<uint8_t> bench_data(size_t size) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(size);
    for(size_t i = 0; i < size; i++) v[i] = uint8_t(i % 64 < 40 ? "resource data "[i % 14] : rng());
    return v;
}

void BM_Crc32(benchmark::State& state) {
    std::vector<uint8_t> data = bench_data(size_t(state.range(0)));
    for(auto _ : state) benchmark::DoNotOptimize(crc32_calc_buffer(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(512)->Arg(1 << 20);

struct Source {
    const std::vector<uint8_t>* data;
    size_t at;
};

ssize_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<Source*>(context);
    size_t n = std::min(size, s->data->size() - s->at);
    std::copy_n(s->data->begin() + long(s->at), n, buffer);
    s->at += n;
    return ssize_t(n);
}

void BM_GzipRead(benchmark::State& state) {
    std::vector<uint8_t> data = bench_data(4 << 20);
    // compressBound is computed for the zlib wrapper; the extra 64 bytes leave room for the longer
    // gzip header and trailer.
    uLongf packed_size = compressBound(uLong(data.size())) + 64;
    std::vector<uint8_t> packed(packed_size);
    z_stream z{};
    // Window bits 31 is 15 + 16: a 32 KiB window with a gzip wrapper.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = data.data();
    z.avail_in = uInt(data.size());
    z.next_out = packed.data();
    z.avail_out = uInt(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);

    std::vector<uint8_t> out(16384);
    for(auto _ : state) {
        // The decoder uses up its source, so each iteration starts a new one at 0; allocating and
        // freeing the decoder is timed too.
        Source src{&packed, 0};
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, source_read, &src);
        size_t total = 0;
        for(ssize_t n; (n = compress_stream_decoder_read(d, out.data(), out.size())) > 0;) total += size_t(n);
        compress_stream_decoder_free(d);
        if(total != data.size()) state.SkipWithError("short output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_GzipRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
