/*
 * Compresses a whole buffer in one greedy pass. At each uncoded position lzss_encode looks for the
 * longest earlier match through chains of positions that share a three-byte hash, then writes a
 * back-reference or a literal through LzssBitWriter. Positions join the chains only after they are
 * encoded, so a match always starts earlier in the data.
 */
#include <lib/lzss/lzss_encoder.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Packs bits into bytes, most significant first, and appends them to a vector it does not own. The
// last partial byte is written only by flush, which must follow the final put.
class LzssBitWriter {
public:
    explicit LzssBitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t value, unsigned bits) {
        for(unsigned i = bits; i-- > 0;) {
            current_ = uint8_t((current_ << 1) | ((value >> i) & 1u));
            if(++used_ == 8) {
                out_.push_back(current_);
                current_ = 0;
                used_ = 0;
            }
        }
    }
    void flush() {
        // Left-aligns the rest: pending bits 101 become 10100000.
        if(used_ > 0) out_.push_back(uint8_t(current_ << (8 - used_)));
        current_ = 0;
        used_ = 0;
    }

private:
    std::vector<uint8_t>& out_;
    uint8_t current_ = 0;
    unsigned used_ = 0;
};

constexpr unsigned kHashBits = 15;
constexpr int kMaxChain = 512;

// Different triples can share a slot: the top three bits of p[0] are masked off, so 'A' and 'a'
// collide. The search therefore compares the real bytes.
unsigned lzss_hash3(const uint8_t* p) {
    return ((unsigned(p[0]) << 10) ^ (unsigned(p[1]) << 5) ^ unsigned(p[2])) & ((1u << kHashBits) - 1);
}

} // namespace

std::vector<uint8_t> lzss_encode(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(window_sz2 < 4 || window_sz2 > 15 || lookahead_sz2 < 3 || lookahead_sz2 >= window_sz2)
        throw std::invalid_argument("lzss_encode: invalid window or lookahead bits");
    const size_t window = size_t(1) << window_sz2;
    const size_t max_len = size_t(1) << lookahead_sz2;
    // A back-reference costs 1 + window + lookahead bits, a literal 9: take matches only where
    // they save space.
    const size_t min_len = (1 + window_sz2 + lookahead_sz2) / 9 + 1;

    std::vector<uint8_t> out;
    LzssBitWriter writer(out);
    // head holds the newest position for a hash and prev links it to the next older one; -1 ends a
    // chain.
    std::vector<long> head(size_t(1) << kHashBits, -1);
    std::vector<long> prev(size, -1);

    auto insert = [&](size_t pos) {
        if(pos + 3 > size) return;
        unsigned h = lzss_hash3(data + pos);
        prev[pos] = head[h];
        head[h] = long(pos);
    };

    size_t pos = 0;
    while(pos < size) {
        size_t best_len = 0, best_dist = 0;
        const size_t limit = std::min(max_len, size - pos);
        if(limit >= 3) {
            int chain = 0;
            for(long cand = head[lzss_hash3(data + pos)]; cand >= 0 && chain < kMaxChain; cand = prev[size_t(cand)], chain++) {
                size_t dist = pos - size_t(cand);
                // Chains run from newest to oldest, so all later candidates are even farther away.
                if(dist > window) break;
                size_t len = 0;
                while(len < limit && data[size_t(cand) + len] == data[pos + len]) len++;
                // A strict comparison keeps the nearest of equally long matches.
                if(len > best_len) {
                    best_len = len;
                    best_dist = dist;
                    if(len == limit) break;
                }
            }
        }
        // With 8 and 4 bits a reference costs 13 bits, so min_len is 13 / 9 + 1 = 2, against 18
        // bits for two literals.
        if(best_len >= min_len && best_len >= 2) {
            writer.put(0, 1);
            writer.put(uint32_t(best_dist - 1), window_sz2);
            writer.put(uint32_t(best_len - 1), lookahead_sz2);
            // Positions inside the match are indexed too, so later matches can start there.
            for(size_t i = 0; i < best_len; i++) insert(pos + i);
            pos += best_len;
        } else {
            writer.put(1, 1);
            writer.put(data[pos], 8);
            insert(pos);
            pos++;
        }
    }
    writer.flush();
    return out;
}

std::vector<uint8_t> lzss_encode_hsds(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', 1, window_sz2, lookahead_sz2};
    std::vector<uint8_t> body = lzss_encode(data, size, window_sz2, lookahead_sz2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
