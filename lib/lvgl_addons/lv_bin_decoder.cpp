/*
 * Decodes images stored in the engine's binary format, taken from ".image" files or from
 * descriptors in memory, into draw buffers. The info callback produces the header, and open takes
 * size, format and flags from dsc->header without parsing them again. Open keeps its state in a
 * decoder_data_t reached through user_data, where get_area and close look for it. Packed rows are
 * expanded on the way: indexed pixels become ARGB8888 unless use_indexed is set, and 1, 2 or 4 bit
 * alpha becomes A8. A failing open ends in close, so the helpers return without freeing what is
 * already stored in the data.
 */
#include <lib/lvgl_addons/lv_bin_decoder.h>
#include <core/byte_order.h>

#include <lib/lv_engine/lv_fs.h>
#include <lib/lv_engine/lv_log.h>
#include <lib/lv_engine/lv_mem.h>
#include <string.h>

// Both sizes count stored bytes, because the fields are parsed one by one and no struct is laid
// over the data. In a compressed file the payload therefore starts at byte 24; in a descriptor the
// compress header is the start of the data.
#define LV_BIN_HEADER_SIZE 12u
#define LV_BIN_COMPRESS_HEADER_SIZE 12u

// These numbers are compared with the stored method field, so they cannot be renumbered freely.
// The field has 4 bits, which leaves 3 to 15 as unknown methods.
typedef enum {
    LV_BIN_COMPRESS_NONE = 0,
    LV_BIN_COMPRESS_RLE = 1,
    LV_BIN_COMPRESS_LZ4 = 2,
} lv_bin_compress_method_t;

typedef struct {
    uint32_t method; // low 4 bits of the first word
    // For a file this must equal the number of bytes that follow the two headers.
    uint32_t compressed_size;
    uint32_t decompressed_size;
} lv_bin_compress_header_t;

// Everything an open image owns; freed by close.
typedef struct {
    // Reset to NULL once open has closed the file or failed to open it, so that close does not
    // close and free it a second time.
    lv_fs_file_t* f;
    // Filled when indexed pixels are expanded. With use_indexed the palette stays in front of the
    // indices in the pixel data instead.
    lv_color32_t* palette;
    // Either a buffer of its own or the address of c_draw_buf below; close compares the two to
    // decide whether to destroy it.
    lv_draw_buf_t* decoded;
    uint8_t* decompressed;
    lv_draw_buf_t* decoded_partial;
    lv_bin_compress_header_t compress_header;
    lv_draw_buf_t c_draw_buf; // wraps a built-in image drawn from its own memory
} decoder_data_t;


// The header as stored, with the legacy rule: a first byte other than the magic is the format.
static bool lv_bin_parse_header(const uint8_t* raw, lv_image_header_t* header) {
    bool legacy = raw[0] != LV_IMAGE_HEADER_MAGIC;
    memset(header, 0, sizeof(*header));
    // A legacy header also leaves with the current magic, so the return value is the one sign of
    // its age.
    header->magic = LV_IMAGE_HEADER_MAGIC;
    header->cf = legacy ? raw[0] : raw[1];
    // Only the premultiplied and compressed bits come from the file.
    header->flags = le_get16(raw + 2) & (LV_IMAGE_FLAGS_PREMULTIPLIED | LV_IMAGE_FLAGS_COMPRESSED);
    // The fields are little-endian 16-bit words: bytes F0 00 at offset 4 give a width of 240.
    header->w = le_get16(raw + 4);
    header->h = le_get16(raw + 6);
    header->stride = le_get16(raw + 8);
    header->reserved_2 = le_get16(raw + 10);
    return legacy;
}

// strcmp is case-sensitive, so an extension of "IMAGE" does not match. Info and open apply the
// same test.
static bool lv_bin_is_image_path(const char* path) { return strcmp(lv_fs_get_ext(path), "image") == 0; }

// Seeks from the start and reads; `got` receives the byte count.
static lv_fs_res_t lv_bin_read_at(lv_fs_file_t* f, uint32_t offset, void* buf, uint32_t len,
                                  uint32_t* got) {
    *got = 0;
    // Seeking before the read frees callers from tracking the position, which lv_bin_file_size
    // leaves at the end of the file.
    lv_fs_res_t res = lv_fs_seek(f, offset, LV_FS_SEEK_SET);
    if(res != LV_FS_RES_OK) return res;
    // A short read can still return LV_FS_RES_OK, so callers also compare the count with the
    // length they asked for.
    return lv_fs_read(f, buf, len, got);
}

// Moves to the end and takes the position there as the size. The previous position is lost, which
// does not matter because later reads seek first.
static bool lv_bin_file_size(lv_fs_file_t* f, uint32_t* size) {
    if(lv_fs_seek(f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK) return false;
    return lv_fs_tell(f, size) == LV_FS_RES_OK;
}

// Bytes per row: the header's stride, or the format's natural one when it is 0.
static uint32_t lv_bin_stride(const lv_image_header_t* header) {
    // Size and row arithmetic in both open paths goes through this helper, so a stored stride of 0
    // and an explicit one lead to consistent offsets.
    return header->stride ? header->stride :
                            lv_color_format_get_stride((lv_color_format_t)header->cf, header->w);
}

// A row must hold `w` pixels of the format; a shorter stride would make every row (and the last
// one past the body) read beyond its bytes.
static bool lv_bin_stride_ok(const lv_image_header_t* header) {
    // A stored stride of 0 passes, since lv_bin_stride then returns this same value.
    uint32_t need = lv_color_format_get_stride((lv_color_format_t)header->cf, header->w);
    if(lv_bin_stride(header) >= need) return true;
    LV_LOG_WARN("Stride %u is too small for %u pixels of color format %d", (unsigned)lv_bin_stride(header),
                (unsigned)header->w, (int)header->cf);
    return false;
}

// Bytes of pixel data after the header and palette.
static uint64_t lv_bin_body_size(const lv_image_header_t* header) {
    // The product needs 64 bits: 65535 by 65535 pixels of 4 bytes come to about 17 billion, which
    // would wrap in 32 bits and could then pass the comparison with the available bytes.
    uint64_t stride = lv_bin_stride(header);
    uint64_t size = stride * header->h;
    // This format keeps its colors in one plane and the alpha in a second one with rows half as
    // long. A stride of 20 and 10 rows give 200 + 100 = 300 bytes.
    if(header->cf == LV_COLOR_FORMAT_RGB565A8) size += (stride / 2) * header->h;
    return size;
}

// Extracts one pixel, counting from the high bit of each byte. For x = 5 at 2 bits, the bit offset
// is 10, the byte is 1 and the shift is 8 - 2 - 2 = 4, so bits 5 and 4 are taken. It suits 1, 2, 4
// and 8 bits, where a pixel does not cross a byte boundary.
static uint8_t lv_bin_bits(const uint8_t* row, uint32_t x, uint32_t bpp) {
    uint32_t bit = x * bpp;
    uint32_t shift = 8 - bpp - (bit & 7);
    return (uint8_t)((row[bit >> 3] >> shift) & ((1u << bpp) - 1));
}

// A value of 1, 2 or 4 bits widened by repeating its pattern across the byte.
static uint8_t lv_bin_widen(uint8_t v, uint32_t bpp) {
    // The multipliers map the largest value to 255 and keep 0 at 0: a 2-bit 2 becomes 2 * 0x55 =
    // 0xAA, and a 4-bit 9 becomes 0x99.
    switch(bpp) {
    case 1: return (uint8_t)(v * 0xFF);
    case 2: return (uint8_t)(v * 0x55);
    case 4: return (uint8_t)(v * 0x11);
    default: return v;
    }
}

// Looks up each pixel's index in the palette and writes 4 bytes per pixel. An index can reach
// 2^bpp - 1 and is not checked, so the palette needs 2^bpp entries, 16 for a 4-bit image.
static void lv_bin_expand_indexed_row(const lv_image_header_t* header, const lv_color32_t* palette,
                                      const uint8_t* row, uint8_t* out) {
    uint32_t bpp = lv_color_format_get_bpp((lv_color_format_t)header->cf);
    for(uint32_t x = 0; x < header->w; x++) {
        lv_color32_t c = palette[lv_bin_bits(row, x, bpp)];
        // Blue, green, red, alpha is the order in which ARGB8888 lies in little-endian memory.
        out[4 * x] = c.blue;
        out[4 * x + 1] = c.green;
        out[4 * x + 2] = c.red;
        out[4 * x + 3] = c.alpha;
    }
}

static void lv_bin_expand_alpha_row(const lv_image_header_t* header, const uint8_t* row,
                                    uint8_t* out) {
    uint32_t bpp = lv_color_format_get_bpp((lv_color_format_t)header->cf);
    // Alpha of 8 bits needs no unpacking. Copying w bytes, not the whole stride, leaves row
    // padding behind.
    if(bpp == 8) {
        memcpy(out, row, header->w);
        return;
    }
    for(uint32_t x = 0; x < header->w; x++) out[x] = lv_bin_widen(lv_bin_bits(row, x, bpp), bpp);
}

// Converts byte by byte, so neither the alignment of the raw data nor the field order of
// lv_color32_t matters. The caller provides 4 bytes per entry and owns the result; both callers
// store it in data->palette for close to free.
static lv_color32_t* lv_bin_palette_from_bytes(const uint8_t* raw, uint32_t entries) {
    lv_color32_t* palette = (lv_color32_t*)lv_malloc(entries * sizeof(lv_color32_t));
    LV_ASSERT_MALLOC(palette);
    for(uint32_t i = 0; i < entries; i++) {
        palette[i].blue = raw[4 * i];
        palette[i].green = raw[4 * i + 1];
        palette[i].red = raw[4 * i + 2];
        palette[i].alpha = raw[4 * i + 3];
    }
    return palette;
}

static lv_result_t lv_bin_decoder_info(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                       lv_image_header_t* header) {
    LV_UNUSED(decoder);
    switch(dsc->src_type) {
    case LV_IMAGE_SRC_VARIABLE: {
        const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
        *header = img->header;
        // Without the magic the premultiplied bit is dropped, so the pixels count as having
        // straight alpha.
        if(img->header.magic != LV_IMAGE_HEADER_MAGIC) header->flags &= ~LV_IMAGE_FLAGS_PREMULTIPLIED;
        break;
    }
    case LV_IMAGE_SRC_FILE: {
        const char* path = (const char*)dsc->src;
        // Testing the extension first spares the file access for paths this decoder refuses.
        if(!lv_bin_is_image_path(path)) return LV_RESULT_INVALID;
        lv_fs_file_t f;
        lv_fs_res_t res = lv_fs_open(&f, path, LV_FS_MODE_RD);
        if(res != LV_FS_RES_OK) return LV_RESULT_INVALID;
        uint8_t raw[LV_BIN_HEADER_SIZE];
        uint32_t got = 0;
        res = lv_fs_read(&f, raw, sizeof(raw), &got);
        // Closed before the result is examined, so the exits below need no cleanup. Open opens the
        // file anew.
        lv_fs_close(&f);
        if(res != LV_FS_RES_OK || got != sizeof(raw)) {
            LV_LOG_WARN("Read file header failed: %d with len: %lu, expected: %lu", (int)res,
                        (unsigned long)got, (unsigned long)sizeof(raw));
            return LV_RESULT_INVALID;
        }
        if(lv_bin_parse_header(raw, header)) LV_LOG_WARN("Legacy bin image detected: %s", path);
        // File pixels are copied into a buffer of their own and may be changed. Descriptor pixels
        // can be drawn in place, so they do not gain this flag here.
        header->flags |= LV_IMAGE_FLAGS_MODIFIABLE;
        break;
    }
    case LV_IMAGE_SRC_SYMBOL:
        // A symbol has no stored header to read and gets a nominal 1 by 1 one. Open has no branch
        // for symbols and refuses them.
        memset(header, 0, sizeof(*header));
        header->magic = LV_IMAGE_HEADER_MAGIC;
        header->w = 1;
        header->h = 1;
        header->cf = LV_COLOR_FORMAT_A8;
        break;
    default: LV_LOG_WARN("Image get info found unknown src type"); return LV_RESULT_INVALID;
    }
    // Placed after the switch so that files and descriptors pass the same test.
    if(header->cf == LV_COLOR_FORMAT_UNKNOWN) {
        LV_LOG_WARN("Image color format is unknown");
        return LV_RESULT_INVALID;
    }
    return LV_RESULT_OK;
}

// Compression is recognised but no method is built in: every compressed image fails here.
static lv_result_t lv_bin_decompress(const lv_image_header_t* header, decoder_data_t* data) {
    const lv_bin_compress_header_t* ch = &data->compress_header;
    uint64_t expected = lv_bin_body_size(header) +
                        (uint64_t)lv_image_palette_size((lv_color_format_t)header->cf) * 4;
    if(ch->decompressed_size > expected) {
        LV_LOG_ERROR("Decompressed size mismatch: %lu > %lu", (unsigned long)ch->decompressed_size,
                     (unsigned long)expected);
    }
    switch(ch->method) {
    case LV_BIN_COMPRESS_RLE: LV_LOG_WARN("RLE decompress is not enabled"); break;
    case LV_BIN_COMPRESS_LZ4: LV_LOG_WARN("LZ4 decompress is not enabled"); break;
    // Method 0 lands here too: an image flagged as compressed has to name a real method.
    default: LV_LOG_WARN("Unknown compression method: %d", (int)ch->method); break;
    }
    LV_LOG_WARN("Decompress failed");
    return LV_RESULT_INVALID;
}

// Reads 12 bytes, which both callers make sure exist. The mask drops the upper bits of the first
// word, so 0x12 yields method 2, LZ4.
static void lv_bin_parse_compress_header(const uint8_t* raw, lv_bin_compress_header_t* ch) {
    ch->method = le_get32(raw) & 0x0F;
    ch->compressed_size = le_get32(raw + 4);
    ch->decompressed_size = le_get32(raw + 8);
}

// Checks the stated payload length against the file before allocating, so a wrong header cannot
// request more memory than the file has bytes. The file stays open on return; the failing open
// closes it through lv_bin_decoder_close.
static lv_result_t lv_bin_open_compressed_file(lv_image_decoder_dsc_t* dsc, decoder_data_t* data) {
    uint8_t raw[LV_BIN_COMPRESS_HEADER_SIZE];
    uint32_t got = 0;
    lv_fs_res_t res = lv_bin_read_at(data->f, LV_BIN_HEADER_SIZE, raw, sizeof(raw), &got);
    if(res != LV_FS_RES_OK || got != sizeof(raw)) {
        LV_LOG_WARN("Read compressed header failed: %d, with len: %lu, expected: %lu", (int)res,
                    (unsigned long)got, (unsigned long)sizeof(raw));
        return LV_RESULT_INVALID;
    }
    lv_bin_parse_compress_header(raw, &data->compress_header);
    uint32_t file_len = 0;
    if(!lv_bin_file_size(data->f, &file_len)) {
        LV_LOG_WARN("Failed to get compressed file len");
        return LV_RESULT_INVALID;
    }
    // Both headers were read, so the file holds at least their 24 bytes.
    uint32_t remaining = file_len - LV_BIN_HEADER_SIZE - LV_BIN_COMPRESS_HEADER_SIZE;
    uint32_t csize = data->compress_header.compressed_size;
    // The match has to be exact, trailing bytes included: a file of 1024 bytes must state 1000.
    if(remaining != csize) {
        LV_LOG_WARN("Compressed size mismatch: %lu != %lu", (unsigned long)remaining,
                    (unsigned long)csize);
        return LV_RESULT_INVALID;
    }
    // Asking for at least one byte avoids depending on what a zero-size allocation returns.
    uint8_t* compressed = (uint8_t*)lv_malloc(csize ? csize : 1);
    res = lv_bin_read_at(data->f, LV_BIN_HEADER_SIZE + LV_BIN_COMPRESS_HEADER_SIZE, compressed,
                         csize, &got);
    lv_result_t result = LV_RESULT_INVALID;
    if(res != LV_FS_RES_OK || got != csize) {
        LV_LOG_WARN("Read compressed file failed: %d, with len: %lu, expected: %lu", (int)res,
                    (unsigned long)got, (unsigned long)csize);
    } else {
        result = lv_bin_decompress(&dsc->header, data);
    }
    lv_free(compressed);
    return result;
}

// Reads `rows` rows of `stride` bytes starting at `offset`, handing each to `row_cb`.
typedef void (*lv_bin_row_cb_t)(const lv_image_header_t* header, const lv_color32_t* palette,
                                const uint8_t* row, uint8_t* out);

// Gives the alpha expander the callback signature, so that lv_bin_read_rows can serve palette and
// alpha images alike.
static void lv_bin_alpha_row_adapter(const lv_image_header_t* header, const lv_color32_t* palette,
                                     const uint8_t* row, uint8_t* out) {
    LV_UNUSED(palette);
    lv_bin_expand_alpha_row(header, row, out);
}

// Keeps one packed row in memory at a time rather than the whole body. Input advances by the
// stored stride and output by the stride of the new buffer, and the two usually differ. On failure
// the caller still owns `out` and destroys it.
static bool lv_bin_read_rows(decoder_data_t* data, const lv_image_header_t* header,
                             uint32_t offset, lv_draw_buf_t* out, lv_bin_row_cb_t row_cb) {
    uint32_t stride = lv_bin_stride(header);
    uint8_t* row = (uint8_t*)lv_malloc(stride ? stride : 1);
    bool ok = true;
    for(uint32_t y = 0; y < header->h; y++) {
        uint32_t got = 0;
        // Callers have checked that the body fits in the file, so this 32-bit offset cannot wrap.
        // For a 4-bit indexed image with stride 8, row 3 starts at 12 + 64 + 3 * 8 = 100.
        lv_fs_res_t res = lv_bin_read_at(data->f, offset + y * stride, row, stride, &got);
        if(res != LV_FS_RES_OK || got != stride) {
            LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)got, (unsigned long)stride);
            ok = false;
            break;
        }
        row_cb(header, data->palette, row, out->data + y * out->header.stride);
    }
    lv_free(row);
    return ok;
}

// Validates format, stride and size, in that order, then fills data->decoded in one of three ways:
// indexed, alpha or RGB. The header in dsc must already be filled by info.
static lv_result_t lv_bin_open_file(lv_image_decoder_dsc_t* dsc, decoder_data_t* data) {
    const char* path = (const char*)dsc->src;
    data->f = (lv_fs_file_t*)lv_malloc(sizeof(lv_fs_file_t));
    lv_fs_res_t res = lv_fs_open(data->f, path, LV_FS_MODE_RD);
    if(res != LV_FS_RES_OK) {
        LV_LOG_WARN("Open file failed: %d", (int)res);
        lv_free(data->f);
        data->f = NULL;
        return LV_RESULT_INVALID;
    }
    const lv_image_header_t* header = &dsc->header;
    if(header->flags & LV_IMAGE_FLAGS_COMPRESSED) return lv_bin_open_compressed_file(dsc, data);

    lv_color_format_t cf = (lv_color_format_t)header->cf;
    bool indexed = lv_color_format_is_indexed(cf);
    bool alpha = lv_color_format_is_alpha_only(cf);
    // Relies on the order of the format constants. The same range is tested in
    // lv_bin_decoder_get_area, so the two have to change together.
    bool rgb = cf >= LV_COLOR_FORMAT_RGB888 && cf <= LV_COLOR_FORMAT_RGB565A8;
    if(!indexed && !alpha && !rgb) {
        LV_LOG_ERROR("Error color format: %d", (int)cf);
        return LV_RESULT_INVALID;
    }
    if(!lv_bin_stride_ok(header)) return LV_RESULT_INVALID;

    // Nothing is allocated for the body before the file is known to hold it.
    uint32_t file_size = 0;
    if(!lv_bin_file_size(data->f, &file_size)) {
        LV_LOG_WARN("Failed to get file to size");
        return LV_RESULT_INVALID;
    }
    uint32_t palette_entries = lv_image_palette_size(cf);
    // Formats without a palette have 0 entries, which puts their body right after the header at
    // byte 12.
    uint32_t palette_bytes = palette_entries * 4;
    uint64_t body_size = lv_bin_body_size(header);
    // The subtraction is unsigned, so the comparison comes first. A 500-byte file with a 1024-byte
    // palette gives 0 here, not a wrapped value near 4 billion that would satisfy the size checks
    // below.
    uint64_t available = file_size > LV_BIN_HEADER_SIZE + palette_bytes ?
                             file_size - LV_BIN_HEADER_SIZE - palette_bytes :
                             0;
    uint32_t body_offset = LV_BIN_HEADER_SIZE + palette_bytes;
    uint32_t stride = lv_bin_stride(header);

    if(indexed) {
        uint8_t* raw_palette = (uint8_t*)lv_malloc(palette_bytes);
        uint32_t got = 0;
        res = lv_bin_read_at(data->f, LV_BIN_HEADER_SIZE, raw_palette, palette_bytes, &got);
        if(res != LV_FS_RES_OK || got != palette_bytes) {
            LV_LOG_WARN("Read palette failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)got, (unsigned long)palette_bytes);
            lv_free(raw_palette);
            return LV_RESULT_INVALID;
        }
        if(available < body_size) {
            LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)available, (unsigned long)body_size);
            lv_free(raw_palette);
            return LV_RESULT_INVALID;
        }
        if(dsc->args.use_indexed) {
            // Palette and indices as stored, in one buffer.
            lv_draw_buf_t* buf = lv_draw_buf_create(header->w, header->h, cf, stride);
            memcpy(buf->data, raw_palette, palette_bytes);
            lv_free(raw_palette);
            res = lv_bin_read_at(data->f, body_offset, buf->data + palette_bytes,
                                 (uint32_t)body_size, &got);
            if(res != LV_FS_RES_OK || got != body_size) {
                LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu",
                            (int)res, (unsigned long)got, (unsigned long)body_size);
                lv_draw_buf_destroy(buf);
                return LV_RESULT_INVALID;
            }
            data->decoded = buf;
        } else {
            // Has to be set before lv_bin_read_rows, which passes data->palette to the row
            // callback. Close frees it, also when the rows cannot be read.
            data->palette = lv_bin_palette_from_bytes(raw_palette, palette_entries);
            lv_free(raw_palette);
            lv_draw_buf_t* buf =
                lv_draw_buf_create(header->w, header->h, LV_COLOR_FORMAT_ARGB8888, 0);
            if(!lv_bin_read_rows(data, header, body_offset, buf, lv_bin_expand_indexed_row)) {
                // The buffer is not in data->decoded yet, so close cannot reach it and it has to
                // be destroyed here.
                lv_draw_buf_destroy(buf);
                return LV_RESULT_INVALID;
            }
            data->decoded = buf;
        }
    } else if(alpha) {
        if(available < body_size) {
            LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)available, (unsigned long)body_size);
            return LV_RESULT_INVALID;
        }
        lv_draw_buf_t* buf = lv_draw_buf_create(header->w, header->h, LV_COLOR_FORMAT_A8, 0);
        if(!lv_bin_read_rows(data, header, body_offset, buf, lv_bin_alpha_row_adapter)) {
            lv_draw_buf_destroy(buf);
            return LV_RESULT_INVALID;
        }
        data->decoded = buf;
    } else {
        if(available < body_size) {
            LV_LOG_WARN("Read rgb file failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)available, (unsigned long)body_size);
            return LV_RESULT_INVALID;
        }
        // An RGB body is used in the layout it is stored in, so a single read replaces the
        // row-by-row conversion.
        lv_draw_buf_t* buf = (lv_draw_buf_t*)lv_malloc(sizeof(lv_draw_buf_t));
        buf->header = *header;
        // The copied header may hold stride 0; users of the buffer need the resolved value.
        buf->header.stride = stride;
        buf->header.flags |= LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
        // The cast loses nothing: body_size is at most `available`, which comes from a 32-bit file
        // size.
        buf->data_size = (uint32_t)body_size;
        buf->unaligned_data = lv_malloc(body_size ? body_size : 1);
        buf->data = (uint8_t*)buf->unaligned_data;
        uint32_t got = 0;
        res = lv_bin_read_at(data->f, body_offset, buf->data, (uint32_t)body_size, &got);
        if(res != LV_FS_RES_OK || got != body_size) {
            LV_LOG_WARN("Read rgb file failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)got, (unsigned long)body_size);
            lv_draw_buf_destroy(buf);
            return LV_RESULT_INVALID;
        }
        data->decoded = buf;
    }
    // The whole image is in memory now: the file is not needed while the image stays cached.
    lv_fs_close(data->f);
    lv_free(data->f);
    data->f = NULL;
    return LV_RESULT_OK;
}

static lv_result_t lv_bin_open_variable(lv_image_decoder_dsc_t* dsc, decoder_data_t* data) {
    const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
    const lv_image_header_t* header = &dsc->header;
    if(!img->data) return LV_RESULT_INVALID;
    lv_color_format_t cf = (lv_color_format_t)header->cf;
    if(header->flags & LV_IMAGE_FLAGS_COMPRESSED) {
        // Guarantees the 12 bytes that lv_bin_parse_compress_header reads.
        if(img->data_size < LV_BIN_COMPRESS_HEADER_SIZE) {
            LV_LOG_WARN("Decompress failed");
            return LV_RESULT_INVALID;
        }
        lv_bin_parse_compress_header(img->data, &data->compress_header);
        return lv_bin_decompress(header, data);
    }
    // Indexed images are expanded unless the caller accepts indices, and packed alpha is always
    // expanded. Other formats, A8 among them, are used where they lie.
    bool expand = (lv_color_format_is_indexed(cf) && !dsc->args.use_indexed) ||
                  cf == LV_COLOR_FORMAT_A1 || cf == LV_COLOR_FORMAT_A2 || cf == LV_COLOR_FORMAT_A4;
    if(!expand) {
        // Drawn straight from the descriptor's memory.
        data->c_draw_buf.header = *header;
        data->c_draw_buf.data_size = img->data_size;
        // Borrowed memory: the descriptor's data must stay valid and unchanged in place for as
        // long as the image is open.
        data->c_draw_buf.data = (uint8_t*)img->data;
        data->decoded = &data->c_draw_buf;
        return LV_RESULT_OK;
    }
    if(!lv_bin_stride_ok(header)) return LV_RESULT_INVALID;
    uint32_t palette_entries = lv_image_palette_size(cf);
    // A 4-bit indexed image of 10 rows with stride 8 needs 16 * 4 + 80 = 144 bytes, so a
    // descriptor with 143 is refused before a row is touched.
    uint64_t need = (uint64_t)palette_entries * 4 + lv_bin_body_size(header);
    if(img->data_size < need) {
        LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", 0,
                    (unsigned long)img->data_size, (unsigned long)need);
        return LV_RESULT_INVALID;
    }
    uint32_t stride = lv_bin_stride(header);
    const uint8_t* body = img->data + palette_entries * 4;
    lv_draw_buf_t* buf;
    // The palette size separates the two cases left: non-zero for indexed formats, zero for A1, A2
    // and A4.
    if(palette_entries) {
        data->palette = lv_bin_palette_from_bytes(img->data, palette_entries);
        buf = lv_draw_buf_create(header->w, header->h, LV_COLOR_FORMAT_ARGB8888, 0);
        for(uint32_t y = 0; y < header->h; y++)
            lv_bin_expand_indexed_row(header, data->palette, body + y * stride,
                                      buf->data + y * buf->header.stride);
    } else {
        buf = lv_draw_buf_create(header->w, header->h, LV_COLOR_FORMAT_A8, 0);
        for(uint32_t y = 0; y < header->h; y++)
            lv_bin_expand_alpha_row(header, body + y * stride, buf->data + y * buf->header.stride);
    }
    data->decoded = buf;
    return LV_RESULT_OK;
}

static void lv_bin_decoder_close(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);

static lv_result_t lv_bin_decoder_open(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    decoder_data_t* data = (decoder_data_t*)lv_malloc(sizeof(decoder_data_t));
    LV_ASSERT_MALLOC(data);
    // Set before decoding starts, because the failure path below calls close, which finds the data
    // through this pointer.
    dsc->user_data = data;
    lv_result_t res;
    if(dsc->src_type == LV_IMAGE_SRC_FILE) {
        res = lv_bin_is_image_path((const char*)dsc->src) ? lv_bin_open_file(dsc, data) :
                                                             LV_RESULT_INVALID;
    } else if(dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
        res = lv_bin_open_variable(dsc, data);
    } else {
        LV_LOG_ERROR("Unknown src type: %d", (int)dsc->src_type);
        res = LV_RESULT_INVALID;
    }
    if(res != LV_RESULT_OK) {
        lv_bin_decoder_close(decoder, dsc);
        return res;
    }
    lv_draw_buf_t* decoded = data->decoded;
    // An image drawn in place skips post-processing, which leaves the descriptor's memory as it
    // is. For the others the result may be a different buffer, so it is stored again below.
    if(decoded != &data->c_draw_buf) decoded = lv_image_decoder_post_process(dsc, decoded);
    if(!decoded) {
        LV_LOG_ERROR("Draw buffer alloc failed");
        lv_bin_decoder_close(decoder, dsc);
        return LV_RESULT_INVALID;
    }
    data->decoded = decoded;
    // The engine draws from this pointer while close works from data->decoded; both must name the
    // same buffer.
    dsc->decoded = decoded;
    return LV_RESULT_OK;
}

// Every accepted image is decoded whole by open, so the first area asked for is all of it.
static lv_result_t lv_bin_decoder_get_area(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                           const lv_area_t* full_area, lv_area_t* decoded_area) {
    LV_UNUSED(decoder);
    lv_color_format_t cf = (lv_color_format_t)dsc->header.cf;
    bool rgb = cf >= LV_COLOR_FORMAT_RGB888 && cf <= LV_COLOR_FORMAT_RGB565A8;
    if(!lv_color_format_is_indexed(cf) && !rgb) {
        LV_LOG_WARN("CF: %d is not supported", (int)cf);
        return LV_RESULT_INVALID;
    }
    if(!dsc->user_data) {
        LV_LOG_ERROR("Unexpected null decoder data");
        return LV_RESULT_INVALID;
    }
    // LV_COORD_MIN marks the first request. It is answered with the full area, so a following call
    // finds a real y1 and gets LV_RESULT_INVALID, which ends the caller's loop.
    if(decoded_area->y1 == LV_COORD_MIN) {
        *decoded_area = *full_area;
        return LV_RESULT_OK;
    }
    return LV_RESULT_INVALID;
}

static void lv_bin_decoder_close(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    LV_UNUSED(decoder);
    decoder_data_t* data = (decoder_data_t*)dsc->user_data;
    // A second close of the same dsc ends here, since the first one clears user_data.
    if(!data) {
        LV_LOG_ERROR("Unexpected null decoder data");
        return;
    }
    if(data->f) {
        lv_fs_close(data->f);
        lv_free(data->f);
    }
    // c_draw_buf is a member of the data and its pixels belong to the descriptor, so it must not
    // be destroyed.
    if(data->decoded != &data->c_draw_buf) lv_draw_buf_destroy(data->decoded);
    lv_draw_buf_destroy(data->decoded_partial);
    lv_free(data->palette);
    lv_free(data->decompressed);
    // Freed last, because the lines above still read their pointers from it.
    lv_free(data);
    dsc->user_data = NULL;
    dsc->decoded = NULL;
}

// Creates the decoder and installs its four callbacks. The returned handle is what
// lv_bin_decoder_deinit takes to remove it again.
lv_image_decoder_t* lv_bin_decoder_init(void) {
    lv_image_decoder_t* decoder = lv_image_decoder_create();
    decoder->name = "BIN";
    lv_image_decoder_set_info_cb(decoder, lv_bin_decoder_info);
    lv_image_decoder_set_open_cb(decoder, lv_bin_decoder_open);
    lv_image_decoder_set_get_area_cb(decoder, lv_bin_decoder_get_area);
    lv_image_decoder_set_close_cb(decoder, lv_bin_decoder_close);
    return decoder;
}

void lv_bin_decoder_deinit(lv_image_decoder_t* decoder) { lv_image_decoder_delete(decoder); }
