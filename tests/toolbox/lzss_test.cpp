// LZSS codec: a hand-checked stream, round trips over the parameter range, chunked feeding.
#include <lib/lzss/lzss_decoder.h>
#include <lib/lzss/lzss_encoder.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Decodes a whole stream, sinking at most `sink_chunk` and polling at most `poll_chunk` bytes
// at a time. Returns false when the decoder reports an error or does not finish.
bool decode_all(const std::vector<uint8_t>& in, uint8_t window, uint8_t lookahead, size_t input_buffer,
                size_t sink_chunk, size_t poll_chunk, std::vector<uint8_t>* out) {
    LzssDecoder* d = lzss_decoder_alloc(input_buffer, window, lookahead);
    if(!d) return false;
    std::vector<uint8_t> buf(poll_chunk);
    size_t at = 0;
    bool ok = true;
    // Polls until the decoder reports Empty; More means that the output buffer filled up first, so
    // the loop asks again. The bytes are appended before the Empty check because the last poll may
    // still deliver some.
    auto drain = [&]() {
        for(;;) {
            size_t got = 0;
            LzssPollResult r = lzss_decoder_poll(d, buf.data(), buf.size(), &got);
            if(r < 0) return false;
            out->insert(out->end(), buf.begin(), buf.begin() + long(got));
            if(r == LzssPollResultEmpty) return true;
        }
    };
    // Feeds the stream piece by piece. A sink may take less than offered, so at moves by n, not by
    // want. Full is no error: at stays put, the drain makes room, and the next round offers the
    // same bytes again.
    while(ok && at < in.size()) {
        size_t n = 0;
        size_t want = std::min(sink_chunk, in.size() - at);
        LzssSinkResult r = lzss_decoder_sink(d, in.data() + at, want, &n);
        if(r == LzssSinkResultOk) at += n;
        else if(r != LzssSinkResultFull) ok = false;
        ok = ok && drain();
    }
    // An empty stream skips the loop, so the drain is repeated here before finish is asked, which
    // reports More while undecoded input is waiting.
    ok = ok && drain() && lzss_decoder_finish(d) == LzssFinishResultDone;
    lzss_decoder_free(d);
    return ok;
}

std::vector<uint8_t> sample_data(std::mt19937& rng, size_t size) {
    // Text-like data with repeats of varying distance, some runs, some noise.
    std::vector<uint8_t> data;
    const std::string words[] = {"update ", "firmware ", "resources/", "radio ", "0123456789", "\n"};
    while(data.size() < size) {
        switch(rng() % 4) {
        case 0: {
            const auto& w = words[rng() % std::size(words)];
            data.insert(data.end(), w.begin(), w.end());
            break;
        }
        case 1: data.insert(data.end(), rng() % 40, uint8_t(rng())); break;
        case 2: data.push_back(uint8_t(rng())); break;
        case 3:
            if(data.size() > 10) {
                // from + n stays within the bytes present before the copy. The loop works by index
                // because push_back may move the storage, which would invalidate iterators into
                // the same vector.
                size_t from = rng() % data.size();
                size_t n = std::min<size_t>(rng() % 300, data.size() - from);
                for(size_t i = 0; i < n; i++) data.push_back(data[from + i]);
            }
            break;
        }
    }
    data.resize(size);
    return data;
}

} // namespace

TEST(ToolboxLzss, GoldenStream) {
    // Window 8, lookahead 4. "abcabcabc" is three literals (tag 1 + byte) and one back-reference
    // (tag 0, index 3 - 1 = 2 in 8 bits, count 6 - 1 = 5 in 4 bits):
    //   1 01100001 | 1 01100010 | 1 01100011 | 0 00000010 0101  = 40 bits
    //   10110000 11011000 10101100 01100000 00100101
    const std::vector<uint8_t> golden = {0xB0, 0xD8, 0xAC, 0x60, 0x25};
    const std::string text = "abcabcabc";
    std::vector<uint8_t> out;
    // The back-reference asks for 6 bytes from a distance of 3, so its second half copies bytes
    // that its first half has just produced. The encoder must give these exact five bytes too.
    ASSERT_TRUE(decode_all(golden, 8, 4, 16, golden.size(), 64, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
    EXPECT_EQ(lzss_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 8, 4), golden);

    // A literal cut by the end of the buffer: 1 01000001 + 7 zero padding bits is "A".
    out.clear();
    // The first padding bit reads as a back-reference tag, but the 6 bits after it are too few for
    // an 8-bit index. The decoder must emit nothing for them and still finish as Done.
    ASSERT_TRUE(decode_all({0xA0, 0x80}, 8, 4, 16, 2, 64, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "A");
}

TEST(ToolboxLzss, ParameterLimits) {
    // Rows sit on both sides of each limit: windows 4 and 15 pass, 3 and 16 fail; lookahead 3
    // passes, 2 fails, and it must stay below the window, so 8/8 fails. An input buffer of 1 byte
    // is enough, 0 is not.
    struct Case {
        size_t input;
        uint8_t window, lookahead;
        bool valid;
    } cases[] = {{16, 4, 3, true}, {16, 15, 14, true}, {1, 8, 4, true}, {16, 3, 2, false}, {16, 16, 4, false},
                 {16, 8, 2, false}, {16, 8, 8, false}, {16, 8, 9, false}, {0, 8, 4, false}, {16, 0, 0, false}};
    for(const auto& c : cases) {
        EXPECT_EQ(lzss_decoder_params_valid(c.input, c.window, c.lookahead), c.valid)
            << int(c.window) << "/" << int(c.lookahead) << "/" << c.input;
        LzssDecoder* d = lzss_decoder_alloc(c.input, c.window, c.lookahead);
        EXPECT_EQ(d != nullptr, c.valid);
        // Runs with null for the refused rows, so free has to accept it.
        lzss_decoder_free(d);
    }
    EXPECT_EQ(lzss_decoder_sink(nullptr, nullptr, 0, nullptr), LzssSinkResultErrorNull);
    EXPECT_EQ(lzss_decoder_poll(nullptr, nullptr, 0, nullptr), LzssPollResultErrorNull);
    EXPECT_EQ(lzss_decoder_finish(nullptr), LzssFinishResultErrorNull);
}

TEST(ToolboxLzss, RoundTripsOverParametersAndChunking) {
    std::mt19937 rng(11);
    struct Params {
        uint8_t window, lookahead;
    } params[] = {{4, 3}, {5, 4}, {8, 4}, {10, 5}, {11, 4}, {12, 11}, {13, 6}, {15, 3}, {15, 14}};
    for(const auto& p : params) {
        // 70000 bytes are more than twice the largest window, 2^15 = 32768, so old window contents
        // must be overwritten on the way.
        for(size_t size : {size_t(0), size_t(1), size_t(2), size_t(100), size_t(5000), size_t(70000)}) {
            std::vector<uint8_t> data = sample_data(rng, size);
            std::vector<uint8_t> packed = lzss_encode(data.data(), data.size(), p.window, p.lookahead);
            size_t sink_chunk = 1 + rng() % 700;
            size_t poll_chunk = 1 + rng() % 300;
            size_t input_buffer = 1 + rng() % 1024;
            std::vector<uint8_t> out;
            ASSERT_TRUE(decode_all(packed, p.window, p.lookahead, input_buffer, sink_chunk, poll_chunk, &out))
                << int(p.window) << "/" << int(p.lookahead) << " size " << size;
            ASSERT_EQ(out, data) << int(p.window) << "/" << int(p.lookahead) << " size " << size;
            // Short inputs may grow, as a literal costs 9 bits: six unmatched bytes take 54 bits,
            // or 7 bytes. The gain is therefore checked on the largest input.
            if(size == 70000) {
                EXPECT_LT(packed.size(), data.size()) << "no compression at all";
            }
        }
    }
}

TEST(ToolboxLzss, ResetStartsANewStream) {
    const std::string a = "first stream first stream", b = "second";
    auto pa = lzss_encode(reinterpret_cast<const uint8_t*>(a.data()), a.size(), 8, 4);
    auto pb = lzss_encode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 8, 4);
    LzssDecoder* d = lzss_decoder_alloc(64, 8, 4);
    size_t n = 0, got = 0;
    uint8_t out[64];
    // Half of the first stream, then a reset: nothing of it may leak into the second.
    ASSERT_EQ(lzss_decoder_sink(d, pa.data(), pa.size() / 2, &n), LzssSinkResultOk);
    // Taking just 5 bytes leaves undecoded input and a partly filled window behind, which is the
    // state that reset has to drop.
    lzss_decoder_poll(d, out, 5, &got);
    lzss_decoder_reset(d);
    ASSERT_EQ(lzss_decoder_sink(d, pb.data(), pb.size(), &n), LzssSinkResultOk);
    ASSERT_EQ(lzss_decoder_poll(d, out, sizeof(out), &got), LzssPollResultEmpty);
    EXPECT_EQ(std::string(out, out + got), b);
    EXPECT_EQ(lzss_decoder_finish(d), LzssFinishResultDone);
    lzss_decoder_free(d);
}

TEST(ToolboxLzss, SinkReportsFullAndFinishReportsPendingWork) {
    LzssDecoder* d = lzss_decoder_alloc(4, 8, 4);
    const uint8_t in[8] = {0xB0, 0xD8, 0xAC, 0x60, 0x25, 0, 0, 0};
    size_t n = 0;
    // A partial sink is still Ok, and n tells that 4 of the 8 bytes fitted. Full comes when the
    // buffer has no room at all.
    ASSERT_EQ(lzss_decoder_sink(d, in, 8, &n), LzssSinkResultOk);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(lzss_decoder_sink(d, in + 4, 4, &n), LzssSinkResultFull);
    EXPECT_EQ(lzss_decoder_finish(d), LzssFinishResultMore);
    uint8_t out[2];
    size_t got = 0;
    // The four buffered bytes hold the literals a, b and c in 27 bits. Two of them fill the
    // output, so More announces the third.
    EXPECT_EQ(lzss_decoder_poll(d, out, 2, &got), LzssPollResultMore);
    EXPECT_EQ(got, 2u);
    lzss_decoder_free(d);
}

TEST(ToolboxLzss, HsdsHeader) {
    const uint8_t data[] = {1, 2, 3};
    auto s = lzss_encode_hsds(data, 3, 10, 5);
    // Keeps begin() + 7 inside the vector. The prefix is four letters, a 1, then the window and
    // lookahead values as given to the encoder.
    ASSERT_GE(s.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 7), (std::vector<uint8_t>{'H', 'S', 'D', 'S', 1, 10, 5}));
}
