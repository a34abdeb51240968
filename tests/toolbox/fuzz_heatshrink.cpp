// Fuzz entry point: the heatshrink reader. Bytes 0 and 1 are the window and lookahead bits, byte
// 2 sets the input buffer size, the rest is the stream.
#include <lib/toolbox/compress.h>

#include <algorithm>

namespace {
struct FuzzSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

ssize_t fuzz_source_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<FuzzSource*>(context);
    size_t n = std::min<size_t>({size, s->size - s->pos, 257});
    std::copy_n(s->data + s->pos, n, buffer);
    s->pos += n;
    return ssize_t(n);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 3) return 0;
    CompressConfigHeatshrink config = {data[0], data[1], uint16_t(1 + data[2] * 4)};
    FuzzSource source = {data + 3, size - 3, 0};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, fuzz_source_read, &source);
    if(!d) return 0;
    static uint8_t out[1500];
    for(int i = 0; i < 200; i++) {
        size_t want = 1 + (i * 37) % sizeof(out);
        ssize_t n = compress_stream_decoder_read(d, out, want);
        if(n < 0) break;
        if(size_t(n) != want) __builtin_trap(); // full count or an error
    }
    source.pos = 0;
    compress_stream_decoder_reset(d);
    compress_stream_decoder_seek(d, 3000);
    compress_stream_decoder_free(d);
    return 0;
}
