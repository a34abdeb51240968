/*
 * Encodes RGBA pictures as ".image" bytes and decodes such files back to RGBA through the engine's
 * binary decoder. The encoder writes a 12-byte header, then either a full-size palette with packed
 * indices or the pixels themselves. Its size checks come first, because the header fields are 16
 * bits wide. The decoder starts and shuts down the engine within one call, so a caller that has
 * the engine running would lose it.
 */
#include "asset_image.h"
#include <core/byte_order.h>

#include "asset_fs.h"

#include <lib/lv_engine/lvgl.h>
#include <lib/lvgl_addons/lv_bin_decoder.h>

#include <map>

namespace {

// Appends the low 16 bits, little-endian. Higher bits are dropped, so callers check the range
// first.
void put_u16(std::vector<uint8_t>* out, uint32_t v) {
    out->resize(out->size() + 2);
    le_put16(&(*out)[out->size() - 2], (uint16_t)v);
}

uint32_t format_bpp(AssetImageFormat f) {
    switch(f) {
    case AssetImageFormat::I1: return 1;
    case AssetImageFormat::I2: return 2;
    case AssetImageFormat::I4: return 4;
    case AssetImageFormat::I8:
    case AssetImageFormat::A8: return 8;
    case AssetImageFormat::Rgb888: return 24;
    default: return 32;
    }
}

uint8_t format_cf(AssetImageFormat f) {
    switch(f) {
    case AssetImageFormat::I1: return LV_COLOR_FORMAT_I1;
    case AssetImageFormat::I2: return LV_COLOR_FORMAT_I2;
    case AssetImageFormat::I4: return LV_COLOR_FORMAT_I4;
    case AssetImageFormat::I8: return LV_COLOR_FORMAT_I8;
    case AssetImageFormat::A8: return LV_COLOR_FORMAT_A8;
    case AssetImageFormat::Rgb888: return LV_COLOR_FORMAT_RGB888;
    default: return LV_COLOR_FORMAT_ARGB8888;
    }
}

} // namespace

bool asset_image_parse_format(const std::string& name, AssetImageFormat* out) {
    static const std::map<std::string, AssetImageFormat> names = {
        {"i1", AssetImageFormat::I1},         {"i2", AssetImageFormat::I2},
        {"i4", AssetImageFormat::I4},         {"i8", AssetImageFormat::I8},
        {"a8", AssetImageFormat::A8},         {"rgb888", AssetImageFormat::Rgb888},
        {"argb8888", AssetImageFormat::Argb8888}};
    auto it = names.find(name);
    if(it == names.end()) return false;
    *out = it->second;
    return true;
}

bool asset_image_encode(const AssetImage& rgba, AssetImageFormat format, std::vector<uint8_t>* out,
                        std::string* err) {
    // The loops below index the pixels without bounds checks and rely on this exact size.
    if(rgba.channels != 4 || rgba.pixels.size() != (size_t)rgba.width * rgba.height * 4) {
        *err = "picture is not RGBA";
        return false;
    }
    // Besides fitting the header, this bound keeps width times bpp within 32 bits: 65535 × 32 is
    // 2097120.
    if(rgba.width > 0xFFFF || rgba.height > 0xFFFF) {
        *err = "picture is larger than 65535 pixels";
        return false;
    }
    uint32_t bpp = format_bpp(format);
    // Rounds up to whole bytes: 5 pixels of I4 are 20 bits, and (20 + 7) / 8 gives 3.
    uint32_t stride = (rgba.width * bpp + 7) / 8;
    // This can fail where the width passed: 16384 pixels of ARGB8888 need 65536 bytes.
    if(stride > 0xFFFF) {
        *err = "rows are longer than 65535 bytes";
        return false;
    }
    // From here on a failure leaves the header in `out`, so its contents count only when the
    // result is true.
    out->clear();
    out->push_back(LV_IMAGE_HEADER_MAGIC);
    out->push_back(format_cf(format));
    put_u16(out, 0);
    put_u16(out, rgba.width);
    put_u16(out, rgba.height);
    put_u16(out, stride);
    put_u16(out, 0);
    const uint8_t* px = rgba.pixels.data();
    size_t count = (size_t)rgba.width * rgba.height;
    // A8 also has 8 bits per pixel, but they hold the alpha itself and no palette is written.
    bool indexed = bpp <= 8 && format != AssetImageFormat::A8;
    if(indexed) {
        // Palette in order of first appearance.
        std::map<uint32_t, uint32_t> index;
        std::vector<uint32_t> palette;
        std::vector<uint32_t> indices(count);
        for(size_t i = 0; i < count; i++) {
            // The key takes in alpha, so two fully transparent pixels with different RGB values
            // use two palette entries. Red sits in the lowest byte: opaque red is 0xFF0000FF.
            uint32_t c = (uint32_t)px[4 * i] | (uint32_t)px[4 * i + 1] << 8 |
                         (uint32_t)px[4 * i + 2] << 16 | (uint32_t)px[4 * i + 3] << 24;
            auto it = index.find(c);
            if(it == index.end()) {
                it = index.emplace(c, (uint32_t)palette.size()).first;
                palette.push_back(c);
            }
            indices[i] = it->second;
        }
        uint32_t entries = 1u << bpp;
        // Tested after the whole picture is read, so that the message can give the full number of
        // colours. It also ensures that each index fits in bpp bits; a larger one would spill into
        // neighbouring pixels.
        if(palette.size() > entries) {
            *err = "the picture has " + std::to_string(palette.size()) + " colours, the format " +
                   std::to_string(entries);
            return false;
        }
        // Pads with zeros to the full table, so the pixel data starts at an offset fixed by the
        // format: for I4 at 12 + 16 × 4 = 76.
        palette.resize(entries, 0);
        for(uint32_t c : palette) {
            out->push_back((uint8_t)(c >> 16)); // blue
            out->push_back((uint8_t)(c >> 8));  // green
            out->push_back((uint8_t)c);         // red
            out->push_back((uint8_t)(c >> 24)); // alpha
        }
        for(uint32_t y = 0; y < rgba.height; y++) {
            std::vector<uint8_t> row(stride, 0);
            for(uint32_t x = 0; x < rgba.width; x++) {
                uint32_t bit = x * bpp;
                // The leftmost pixel takes the highest bits. With I2 and x = 5, bit is 10, so the
                // index goes into byte 1, shifted left by 8 - 2 - 2 = 4.
                row[bit / 8] |= (uint8_t)(indices[(size_t)y * rgba.width + x] << (8 - bpp - bit % 8));
            }
            out->insert(out->end(), row.begin(), row.end());
        }
        return true;
    }
    // These formats use whole bytes per pixel, so the rows already have the length of the stride
    // and need no padding.
    for(size_t i = 0; i < count; i++) {
        const uint8_t* p = px + 4 * i;
        switch(format) {
        case AssetImageFormat::A8: out->push_back(p[3]); break;
        case AssetImageFormat::Rgb888:
            out->insert(out->end(), {p[2], p[1], p[0]});
            break;
        default: out->insert(out->end(), {p[2], p[1], p[0], p[3]}); break;
        }
    }
    return true;
}

bool asset_image_decode_file(const std::string& path, AssetImage* out, std::string* err) {
    lv_init();
    asset_fs_register();
    lv_image_decoder_t* decoder = lv_bin_decoder_init();
    lv_image_decoder_dsc_t dsc;
    bool ok = lv_image_decoder_open(&dsc, path.c_str(), nullptr) == LV_RESULT_OK && dsc.decoded;
    if(ok) {
        const lv_draw_buf_t* buf = dsc.decoded;
        out->width = buf->header.w;
        out->height = buf->header.h;
        out->channels = 4;
        out->pixels.assign((size_t)out->width * out->height * 4, 0);
        for(uint32_t y = 0; y < out->height; y++) {
            for(uint32_t x = 0; x < out->width; x++) {
                lv_color32_t c = lv_image_get_px(&buf->header, buf->data, (int32_t)x, (int32_t)y,
                                                 lv_color_white());
                uint8_t* p = &out->pixels[((size_t)y * out->width + x) * 4];
                p[0] = c.red;
                p[1] = c.green;
                p[2] = c.blue;
                p[3] = c.alpha;
            }
        }
        lv_image_decoder_close(&dsc);
    } else {
        *err = "cannot decode " + path;
    }
    // The decoder is removed while the engine still exists; both steps run after a failed open
    // too.
    lv_bin_decoder_deinit(decoder);
    lv_deinit();
    return ok;
}
