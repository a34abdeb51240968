// Decompressing readers over in-memory sources: gzip made by zlib, heatshrink made by the encoder.
#include <lib/lzss/lzss_encoder.h>
#include <lib/toolbox/compress.h>

#include "tests/toolbox/support/log_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Packs known data, feeds it to a decoder through memory_read and compares what comes out. pattern
// makes the plain bytes, gzip_of or lzss_encode packs them, and MemorySource holds the result
// together with knobs for small chunks and late errors. The two formats differ at the end of the
// data: gzip gives a short count and then 0, while heatshrink gives -1 whenever it cannot fill the
// request. Decoders only move forward, so going back takes a rewind of the source by the test and
// then a reset.
struct MemorySource {
    std::vector<uint8_t> data;
    size_t at = 0;
    size_t max_chunk = SIZE_MAX; // hand out at most this much per call
    long fail_after = -1; // calls before returning an error, -1 never
    int calls = 0;
};

ssize_t memory_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<MemorySource*>(context);
    s->calls++;
    // The call is counted first, so fail_after = 2 lets calls 1 and 2 through and fails from call
    // 3 on.
    if(s->fail_after >= 0 && s->calls > s->fail_after) return -1;
    // Once the data is used up this gives n = 0, which is how the source tells the decoder that
    // the input has ended.
    size_t n = std::min({size, s->max_chunk, s->data.size() - s->at});
    std::copy_n(s->data.begin() + long(s->at), n, buffer);
    s->at += n;
    return ssize_t(n);
}

std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data) {
    z_stream z{};
    // Window bits 31 is 15 + 16, which makes zlib write a gzip header and trailer instead of its
    // own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One deflate call with Z_FINISH must take everything, so the buffer is sized for the worst
    // case; it is cut to total_out afterwards.
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 32);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    // In each 97 bytes, 50 are letters from a to m and 47 are random, so the packed stream carries
    // both matches and literals. The same seed gives the same bytes.
    for(size_t i = 0; i < size; i++) v[i] = uint8_t((i % 97 < 50) ? 'a' + (i % 13) : rng());
    return v;
}

// Reads in steps of `chunk` until a read comes back short, empty or failed, and leaves that last
// result in `last`. Bytes gathered before an error are still returned, so callers that expect a
// failure must look at `last`.
std::vector<uint8_t> read_all(CompressStreamDecoder* d, size_t chunk, ssize_t* last) {
    std::vector<uint8_t> out, buf(chunk);
    for(;;) {
        ssize_t n = compress_stream_decoder_read(d, buf.data(), chunk);
        *last = n;
        if(n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        // A short count already means the end. When the size is an exact multiple of `chunk`, as
        // with 100000 and 1000, one more read is needed and returns 0.
        if(size_t(n) < chunk) break;
    }
    return out;
}

// A window of 2^10 = 1024 bytes, a lookahead of 2^5 = 32 bytes and an input buffer of 512 bytes.
// The encoder has to be given the same two bit counts, or the stream does not decode.
const CompressConfigHeatshrink kHs = {10, 5, 512};

} // namespace

TEST(ToolboxCompressGzip, ReadsWholeStreamInAnyChunking) {
    std::vector<uint8_t> data = pattern(100000, 1);
    // From one byte at a time up to a request larger than the whole 100000 bytes.
    for(size_t chunk : {size_t(1), size_t(1000), size_t(8192), size_t(200000)}) {
        MemorySource src{gzip_of(data)};
        // Input arrives in pieces that match none of the output sizes, so the decoder has to carry
        // its state across refills.
        src.max_chunk = 777;
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &src);
        ASSERT_NE(d, nullptr);
        ssize_t last = 0;
        EXPECT_EQ(read_all(d, chunk, &last), data) << chunk;
        EXPECT_EQ(compress_stream_decoder_tell(d), data.size());
        EXPECT_EQ(compress_stream_decoder_read(d, std::vector<uint8_t>(16).data(), 16), 0) << "after the end";
        compress_stream_decoder_free(d);
    }
}

TEST(ToolboxCompressGzip, ShortReadAtTheEndThenZero) {
    MemorySource src{gzip_of(pattern(600, 2))};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &src);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(compress_stream_decoder_read(d, buf.data(), 1000), 600);
    EXPECT_EQ(compress_stream_decoder_read(d, buf.data(), 1000), 0);
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressGzip, SeekForwardResetAndRereads) {
    std::vector<uint8_t> data = pattern(50000, 3);
    MemorySource src{gzip_of(data)};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &src);
    int calls = src.calls;
    EXPECT_TRUE(compress_stream_decoder_seek(d, 0));
    // Compared with the count taken after the allocation, so input read by the allocation itself
    // would not matter.
    EXPECT_EQ(src.calls, calls) << "seek to the current position reads nothing";
    ASSERT_TRUE(compress_stream_decoder_seek(d, 12345));
    EXPECT_EQ(compress_stream_decoder_tell(d), 12345u);
    uint8_t b[10];
    ASSERT_EQ(compress_stream_decoder_read(d, b, 10), 10);
    EXPECT_TRUE(std::equal(b, b + 10, data.begin() + 12345));
    // This seek runs to the end of the stream before it can fail, so the decoder needs the reset
    // below before it can be read again.
    EXPECT_FALSE(compress_stream_decoder_seek(d, data.size() + 1)) << "beyond the end";

    // The decoder has only a read callback and cannot rewind its source, so the test does it
    // before the reset.
    src.at = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
    ASSERT_EQ(compress_stream_decoder_read(d, b, 10), 10);
    EXPECT_TRUE(std::equal(b, b + 10, data.begin()));
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressGzip, CorruptDataAndSourceErrorsFail) {
    host_core_log_take();
    std::vector<uint8_t> z = gzip_of(pattern(20000, 4));
    // Damages two neighbouring bytes in the middle and leaves the gzip header intact, so the error
    // shows up while inflating: -3 is zlib's Z_DATA_ERROR.
    z[z.size() / 2] ^= 0xFF;
    z[z.size() / 2 + 1] ^= 0x55;
    MemorySource src{z};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &src);
    ssize_t last = 0;
    read_all(d, 4096, &last);
    EXPECT_EQ(last, -1);
    EXPECT_NE(host_core_log_take().find("[E][Compress] gz_read: inflate returned -3 ("), std::string::npos);
    compress_stream_decoder_free(d);

    MemorySource failing{gzip_of(pattern(20000, 5))};
    // Two calls of at most 100 bytes succeed, so the source fails after 200 bytes at the latest,
    // well inside the stream.
    failing.max_chunk = 100;
    failing.fail_after = 2;
    d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &failing);
    read_all(d, 4096, &last);
    EXPECT_EQ(last, -1);
    EXPECT_NE(host_core_log_take().find("[E][Compress] gz_read: read_cb failed with -1"), std::string::npos);
    compress_stream_decoder_free(d);

    MemorySource plain{pattern(100, 6)};
    // The pattern starts with the letters "ab", not with the gzip magic bytes 1F 8B, so the very
    // first read has to fail.
    d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &plain);
    uint8_t b[16];
    EXPECT_EQ(compress_stream_decoder_read(d, b, 16), -1) << "not gzip at all";
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressHeatshrink, ReadsWholeStreamOrFails) {
    std::vector<uint8_t> data = pattern(60000, 7);
    // The config fields are wider than the encoder's uint8_t parameters, hence the casts.
    std::vector<uint8_t> packed = lzss_encode(data.data(), data.size(), uint8_t(kHs.window_sz2), uint8_t(kHs.lookahead_sz2));
    MemorySource src{packed};
    src.max_chunk = 300;
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &kHs, memory_read, &src);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> out(data.size());
    size_t at = 0;
    // The sizes lie below, at and above the 512-byte input buffer. They add up to 35120, which
    // leaves 24880 bytes for the read after the loop.
    for(size_t chunk : {size_t(1), size_t(511), size_t(512), size_t(4096), size_t(30000)}) {
        ASSERT_EQ(compress_stream_decoder_read(d, out.data() + at, chunk), ssize_t(chunk));
        at += chunk;
    }
    ASSERT_EQ(compress_stream_decoder_read(d, out.data() + at, data.size() - at), ssize_t(data.size() - at));
    EXPECT_EQ(out, data);
    EXPECT_EQ(compress_stream_decoder_tell(d), data.size());
    uint8_t b[4];
    // Unlike the gzip reader, which returns 0 here.
    EXPECT_EQ(compress_stream_decoder_read(d, b, 1), -1) << "nothing after the end";
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressHeatshrink, ShortStreamIsAnErrorNotAShortCount) {
    std::vector<uint8_t> data = pattern(600, 8);
    MemorySource src{lzss_encode(data.data(), data.size(), 10, 5)};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &kHs, memory_read, &src);
    std::vector<uint8_t> buf(1000);
    // Only 600 of the 1000 bytes exist. The stream does not say how long its output is, so a
    // caller must ask for no more than it knows to be there.
    EXPECT_EQ(compress_stream_decoder_read(d, buf.data(), 1000), -1);
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressHeatshrink, SeekResetAndSourceError) {
    std::vector<uint8_t> data = pattern(20000, 9);
    MemorySource src{lzss_encode(data.data(), data.size(), 10, 5)};
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &kHs, memory_read, &src);
    ASSERT_TRUE(compress_stream_decoder_seek(d, 5000));
    uint8_t b[8];
    ASSERT_EQ(compress_stream_decoder_read(d, b, 8), 8);
    EXPECT_TRUE(std::equal(b, b + 8, data.begin() + 5000));
    EXPECT_FALSE(compress_stream_decoder_seek(d, data.size() + 10));

    // As with gzip, the source is rewound by hand before the reset.
    src.at = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    ASSERT_EQ(compress_stream_decoder_read(d, b, 8), 8);
    EXPECT_TRUE(std::equal(b, b + 8, data.begin()));
    compress_stream_decoder_free(d);

    MemorySource failing{lzss_encode(data.data(), data.size(), 10, 5)};
    // Three calls of at most 64 bytes give 192 bytes of input, then the fourth call fails in the
    // middle of the one big read.
    failing.max_chunk = 64;
    failing.fail_after = 3;
    d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &kHs, memory_read, &failing);
    std::vector<uint8_t> big(data.size());
    EXPECT_EQ(compress_stream_decoder_read(d, big.data(), big.size()), -1);
    compress_stream_decoder_free(d);
}

TEST(ToolboxCompressHeatshrink, RefusedParametersGiveNull) {
    MemorySource src;
    // Each entry spoils one field of the accepted 10/5/512: window too large, lookahead as large
    // as the window, lookahead too small, no input buffer. The last, 0x108, would pass as 8 if it
    // were cut to a byte before the range check.
    for(CompressConfigHeatshrink bad : {CompressConfigHeatshrink{16, 5, 512}, CompressConfigHeatshrink{10, 10, 512},
                                        CompressConfigHeatshrink{10, 2, 512}, CompressConfigHeatshrink{10, 5, 0},
                                        CompressConfigHeatshrink{0x108, 5, 512}}) {
        EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &bad, memory_read, &src), nullptr)
            << bad.window_sz2 << "/" << bad.lookahead_sz2;
    }
}

TEST(ToolboxCompressDeathTest, Misuse) {
    MemorySource src;
    EXPECT_DEATH(compress_stream_decoder_alloc(CompressTypeMax, nullptr, memory_read, &src), "Unimplemented");
    EXPECT_DEATH(
        {
            CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &src);
            compress_stream_decoder_read(d, nullptr, 1);
        },
        "velk_check failed");
    // Seeking back from 2000 to 1000 without a reset is a fatal check, not a false result. The
    // block runs in the death test's child process, so nothing is freed.
    EXPECT_DEATH(
        {
            MemorySource s{gzip_of(pattern(3000, 1))};
            CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, memory_read, &s);
            compress_stream_decoder_seek(d, 2000);
            compress_stream_decoder_seek(d, 1000);
        },
        "velk_check failed");
}
