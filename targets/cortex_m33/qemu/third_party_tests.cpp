// zlib, cJSON and libqrencode as built for the processor: the results of the host's builds of the
// same libraries (the expected bytes below were made with them), and their memory from the core
// heap.
#include "m33_test.h"

#include <core/memmgr.h>
#include <core/memmgr_heap.h>
#include <lib/toolbox/compress.h>

#include <cjson/cJSON.h>
#include <qrencode.h>

#include <stdio.h>

namespace {

// gzip -9 of 40 lines "line NNN of the resource list\n" (1,200 bytes, CRC-32 0xbcf73952).
const uint8_t kGzip[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x7d, 0xd0, 0xb1, 0x0d, 0xc2, 0x40, 0x14,
    0x44, 0xc1, 0x9c, 0x2a, 0x7e, 0x09, 0xb7, 0xbb, 0x60, 0x43, 0x3d, 0xe8, 0x90, 0x2d, 0x9d, 0xb0, 0x64,
    0x9b, 0xfe, 0x09, 0x88, 0x79, 0xf1, 0x64, 0x33, 0xd6, 0x77, 0xaf, 0xd6, 0x5a, 0x6d, 0xaf, 0x3a, 0x97,
    0x5e, 0x7b, 0x3f, 0xb6, 0xcf, 0xfe, 0xec, 0x35, 0xd6, 0xe3, 0xbc, 0x8c, 0x9f, 0x0a, 0xd5, 0xa8, 0x41,
    0xbd, 0xa2, 0xde, 0x50, 0x27, 0xd4, 0x19, 0xf5, 0x8e, 0xfa, 0x20, 0x15, 0x5e, 0x09, 0xaf, 0x84, 0x57,
    0xc2, 0x2b, 0xe1, 0x95, 0xf0, 0x4a, 0x78, 0x25, 0xbc, 0x12, 0x5e, 0x09, 0xaf, 0x8c, 0x57, 0xc6, 0x2b,
    0xe3, 0x95, 0xf1, 0xca, 0x78, 0x65, 0xbc, 0x32, 0x5e, 0x19, 0xaf, 0x8c, 0x57, 0xc6, 0xab, 0xe0, 0x55,
    0xf0, 0x2a, 0x78, 0x15, 0xbc, 0x0a, 0x5e, 0x05, 0xaf, 0x82, 0x57, 0xc1, 0xab, 0xe0, 0x55, 0xfe, 0x5c,
    0x7d, 0x01, 0x52, 0x39, 0xf7, 0xbc, 0xb0, 0x04, 0x00, 0x00};

struct Input {
    const uint8_t* data;
    size_t size, at;
};

ssize_t input_read(void* context, uint8_t* buffer, size_t size) {
    Input* in = static_cast<Input*>(context);
    size_t n = in->size - in->at < size ? in->size - in->at : size;
    memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return ssize_t(n);
}

// Inflates `gz` to its end; the decompressed size, or -1 when the decoder reports an error.
ssize_t inflate_all(const uint8_t* gz, size_t size, uint8_t* out, size_t capacity) {
    Input in = {gz, size, 0};
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, input_read, &in);
    if(!decoder) return -1;
    size_t total = 0;
    ssize_t n;
    while((n = compress_stream_decoder_read(decoder, out + total, capacity - total)) > 0) total += size_t(n);
    compress_stream_decoder_free(decoder);
    return n < 0 ? -1 : ssize_t(total);
}

} // namespace

// A gzip member inflates to its text; a changed byte of its CRC is an error.
M33_TEST(third_party_zlib_gzip_member) {
    static uint8_t out[1300];
    size_t before = xPortGetFreeHeapSize();
    M33_EXPECT(inflate_all(kGzip, sizeof(kGzip), out, sizeof(out)) == 1200);
    char line[40];
    for(int i = 0; i < 40; i++) {
        snprintf(line, sizeof(line), "line %03d of the resource list\n", i);
        M33_EXPECT(memcmp(out + 30 * i, line, 30) == 0);
    }
    M33_EXPECT(xPortGetFreeHeapSize() == before);
    static uint8_t bad[sizeof(kGzip)];
    memcpy(bad, kGzip, sizeof(kGzip));
    bad[sizeof(bad) - 8] ^= 0x01; // the trailer's CRC-32
    M33_EXPECT(inflate_all(bad, sizeof(bad), out, sizeof(out)) == -1);
    M33_EXPECT(xPortGetFreeHeapSize() == before);
}

// Parsing and printing, a number that needs 17 digits included (the host's cJSON prints the
// same text); every block from the core heap. The C library keeps the big numbers of its first
// conversions for later ones, so a first round settles that before the heap is counted.
static char* json_round_trip(const char* text) {
    cJSON* root = cJSON_Parse(text);
    char* printed = root ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    return printed;
}

M33_TEST(third_party_cjson_round_trip) {
    const char text[] = "{\"a\": 0.1, \"b\": 0.30000000000000004, \"c\": [1, -2.5e3, true, null, 1e300, "
                        "123456789012, 0.1234567890123456789], \"d\": \"\\u00e9\"}";
    const char expected[] = "{\"a\":0.1,\"b\":0.3,\"c\":[1,-2500,true,null,1e+300,123456789012,"
                            "0.12345678901234568],\"d\":\"\xc3\xa9\"}";
    cJSON_free(json_round_trip(text));
    size_t before = xPortGetFreeHeapSize();
    cJSON* root = cJSON_Parse(text);
    M33_EXPECT(root != nullptr);
    M33_EXPECT(xPortGetFreeHeapSize() < before);
    cJSON_Delete(root);
    char* printed = json_round_trip(text);
    M33_EXPECT_STR(printed ? printed : "(null)", expected);
    cJSON_free(printed);
    M33_EXPECT(xPortGetFreeHeapSize() == before);
    M33_EXPECT(cJSON_Parse("{\"a\": [1, 2") == nullptr);
    M33_EXPECT(xPortGetFreeHeapSize() == before);
}

// The symbol of a serial-number link: version 3, the host library's modules row for row.
M33_TEST(third_party_qrencode_symbol) {
    static const uint32_t kRows[29] = {
        0x1fd33c7f, 0x105dd541, 0x17477f5d, 0x17444a5d, 0x175ee45d, 0x10522c41, 0x1fd5557f, 0x00177500,
        0x1cdcd1f3, 0x093cc7e3, 0x0c623add, 0x1398a438, 0x1e7ba761, 0x0d912f63, 0x1669f311, 0x0c0f5700,
        0x0a70e261, 0x01a8e767, 0x1c763779, 0x049c8790, 0x1f53a1fa, 0x0011291d, 0x1fcdf151, 0x105b4311,
        0x1744e7fb, 0x174cee3d, 0x175a2a93, 0x105895e8, 0x1fd79999};
    const char data[] = "https://example.invalid/u?sn=M0042";
    size_t before = xPortGetFreeHeapSize();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    QRcode* code = QRcode_encodeData(int(sizeof(data) - 1), bytes, 0, QR_ECLEVEL_L);
    M33_EXPECT(code != nullptr);
    if(!code) return;
    M33_EXPECT(code->version == 3 && code->width == 29);
    int wrong_rows = 0;
    for(int y = 0; y < 29; y++) {
        uint32_t row = 0;
        for(int x = 0; x < 29; x++) row = (row << 1) | (code->data[y * 29 + x] & 1u);
        if(row != kRows[y]) wrong_rows++;
    }
    M33_EXPECT(wrong_rows == 0);
    QRcode_free(code);
    M33_EXPECT(xPortGetFreeHeapSize() == before);
}
