// LZSS stream encoder (heatshrink bitstream), for the host tools and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Compresses `data` with a window of 2^window_sz2 and matches of up to 2^lookahead_sz2 bytes.
// The parameters must satisfy lzss_decoder_params_valid; the result ends with zero padding bits.
std::vector<uint8_t> lzss_encode(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2);

// The same, preceded by the 7-byte "HSDS" stream header (magic, version 1, window, lookahead).
std::vector<uint8_t> lzss_encode_hsds(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2);
