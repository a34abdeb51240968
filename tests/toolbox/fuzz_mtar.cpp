// Fuzz entry point: the tar walk over arbitrary bytes, reading every entry's data.
#include <lib/mtar/mtar.h>

#include <cstring>

namespace {
// Walks a tar archive held in memory, with the fuzz input as the raw archive bytes. The library
// reaches the input through fuzz_ops, whose callbacks share the position in FuzzStream, and calls
// fuzz_entry with the entries it finds. Broken archives may end in errors; only broken promises of
// the library trap.
struct FuzzStream {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int fuzz_read(void* stream, void* data, unsigned size) {
    auto* s = static_cast<FuzzStream*>(stream);
    // The position is checked first, because size - pos would wrap round if pos were larger.
    if(s->pos > s->size || size > s->size - s->pos) return MtarErrorReadFail;
    std::memcpy(data, s->data + s->pos, size);
    s->pos += size;
    return int(size);
}

int fuzz_seek(void* stream, uint32_t position) {
    auto* s = static_cast<FuzzStream*>(stream);
    if(position > s->size) return MtarErrorSeekFail;
    s->pos = position;
    return 0;
}

int fuzz_close(void*) {
    return 0;
}

const MtarOps fuzz_ops = {fuzz_read, nullptr, fuzz_seek, fuzz_close};

int fuzz_entry(Mtar* tar, const MtarHeader* header, void*) {
    if(std::strlen(header->name) >= MTAR_NAME_MAX || std::strlen(header->linkname) >= MTAR_NAME_MAX) __builtin_trap();
    // Not a multiple of tar's 512-byte blocks, so reads cross block borders.
    uint8_t buffer[700];
    while(!mtar_eof_data(tar)) {
        int n = mtar_read_data(tar, buffer, sizeof(buffer));
        if(n < 0) return n;
        if(n == 0) __builtin_trap(); // data left but nothing read
    }
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStream stream = {data, size, 0};
    Mtar tar;
    mtar_init(&tar, 'r', &fuzz_ops, &stream);
    mtar_foreach(&tar, fuzz_entry, nullptr);
    mtar_close(&tar);
    return 0;
}
