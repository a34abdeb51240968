// Fuzz entry point: run-length decoding. Byte 0 sets the block size, byte 1 the output room.
#include <lib/toolbox/rle_encode.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 2) return 0;
    const size_t blk_size = 1 + data[0] % 8;
    const size_t dest_len = size_t(data[1]) * 8;
    std::vector<uint8_t> dest(dest_len + 16, 0xA5);
    size_t result_len = 0;
    if(rle_decompress(data + 2, size - 2, dest.data(), dest_len, blk_size, &result_len)) {
        if(result_len > dest_len) __builtin_trap();
    }
    for(size_t i = dest_len; i < dest.size(); i++)
        if(dest[i] != 0xA5) __builtin_trap(); // written past the output
    return 0;
}
