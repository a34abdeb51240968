// Fuzz entry point: the gzip reader over arbitrary bytes, with a seek, a reset and a second pass.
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
    size_t n = std::min<size_t>({size, s->size - s->pos, 333});
    std::copy_n(s->data + s->pos, n, buffer);
    s->pos += n;
    return ssize_t(n);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSource source = {data, size, 0};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, fuzz_source_read, &source);
    if(!d) __builtin_trap();
    static uint8_t out[4096];
    size_t total = 0;
    // Bounded output: a small input can expand a lot.
    for(int i = 0; i < 256; i++) {
        ssize_t n = compress_stream_decoder_read(d, out, sizeof(out));
        if(n < 0 || n > ssize_t(sizeof(out))) break;
        total += size_t(n);
        if(compress_stream_decoder_tell(d) != total) __builtin_trap();
        if(n == 0) break;
    }
    source.pos = 0;
    if(compress_stream_decoder_reset(d)) {
        compress_stream_decoder_seek(d, total / 2);
        compress_stream_decoder_read(d, out, 100);
    }
    compress_stream_decoder_free(d);
    return 0;
}
