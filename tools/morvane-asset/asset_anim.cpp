// The ".anim" encoder: frames become delta frames against the picture the decoder holds, each
// with the shortest mask (or the one asked for) and the chosen pixel encoding.
#include "asset_image.h"
#include <core/byte_order.h>

#include <lib/anim_file/anim_file.h>
#include <lib/anim_file/anim_file_format.h>

#include <cstring>

namespace {

void put_u16(std::vector<uint8_t>* out, uint32_t v) {
    out->resize(out->size() + 2);
    le_put16(&(*out)[out->size() - 2], (uint16_t)v);
}
void put_u32(std::vector<uint8_t>* out, uint32_t v) {
    out->resize(out->size() + 4);
    le_put32(&(*out)[out->size() - 4], v);
}

// MSB-first bit writer.
struct BitWriter {
    std::vector<uint8_t> bytes;
    size_t bits = 0;
    // Writes the lowest `width` bits of `value`, highest first. The value 5 in 3 bits gives 1, 0,
    // 1, so a fresh byte becomes 0xA0. `bits` counts the bits in use, while the unused tail of the
    // last byte stays zero.
    void put(uint32_t value, uint32_t width) {
        for(uint32_t i = width; i-- > 0;) {
            if(bits % 8 == 0) bytes.push_back(0);
            if((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (bits % 8));
            bits++;
        }
    }
};

// Writes one run length, short when it is below the escape value, else as the escape followed by
// the long form. Runs above 255 are split by empty runs of the other kind, since the reader flips
// the kind after each run: 600 goes out as 255, 0, 255, 0, 90. A run of 0 is still written once,
// which rle_mask() relies on.
void put_run(BitWriter* w, size_t run) {
    while(true) {
        size_t n = run > 255 ? 255 : run;
        if(n < ANIM_FILE_MASK_RUN_ESCAPE) {
            w->put((uint32_t)n, ANIM_FILE_MASK_RUN_BITS);
        } else {
            w->put(ANIM_FILE_MASK_RUN_ESCAPE, ANIM_FILE_MASK_RUN_BITS);
            w->put((uint32_t)n, ANIM_FILE_MASK_RUN_LONG_BITS);
        }
        run -= n;
        if(run == 0) return;
        w->put(0, ANIM_FILE_MASK_RUN_BITS); // an empty run of the other kind
    }
}

// Runs alternating from `first_replaced`; a trailing unchanged run is left out.
BitWriter rle_mask(const std::vector<bool>& changed, bool first_replaced) {
    BitWriter w;
    bool kind = first_replaced;
    size_t i = 0;
    while(i < changed.size()) {
        size_t j = i;
        while(j < changed.size() && changed[j] == kind) j++;
        // Pixels the mask does not reach count as unchanged. For unchanged, unchanged, changed,
        // changed, unchanged the runs are 2, 2 when starting with unchanged, and 0, 2, 2 when
        // starting with replaced.
        if(j == changed.size() && !kind) break;
        put_run(&w, j - i);
        i = j;
        kind = !kind;
    }
    return w;
}

BitWriter bitmap_mask(const std::vector<bool>& changed) {
    BitWriter w;
    // One bit per pixel up to the last changed one: unchanged, changed, unchanged, unchanged needs
    // just the bits 0, 1. With no change the mask is empty.
    size_t last = changed.size();
    while(last > 0 && !changed[last - 1]) last--;
    for(size_t i = 0; i < last; i++) w.put(changed[i] ? 1 : 0, 1);
    return w;
}

// A pixel as the decoder will hold it (BGRA) for the chosen colour format.
void quantize(const uint8_t* rgba, AnimFileColorFormat cf, uint8_t* bgra) {
    switch(cf) {
    case AnimFileColorFormatBgr888:
        bgra[0] = rgba[2];
        bgra[1] = rgba[1];
        bgra[2] = rgba[0];
        bgra[3] = 255;
        break;
    case AnimFileColorFormatGray4: {
        // The weights add up to 256, so white stays 255 before the low four bits are cut. Pure red
        // gives 255 * 77 >> 8 = 76 (0x4C), which is held as 0x40.
        uint8_t grey = (uint8_t)((rgba[0] * 77u + rgba[1] * 151u + rgba[2] * 28u) >> 8);
        bgra[0] = bgra[1] = bgra[2] = (uint8_t)(grey & 0xF0);
        bgra[3] = 255;
        break;
    }
    default:
        bgra[0] = rgba[2];
        bgra[1] = rgba[1];
        bgra[2] = rgba[0];
        bgra[3] = rgba[3];
        break;
    }
}

// Packs the replaced pixels, already quantized to BGRA, in the file's colour format. Gray4 puts
// two pixels in a byte, the first in the high half: 0x40 and 0xF0 give 0x4F. With an odd count the
// last low half stays 0.
std::vector<uint8_t> raw_pixels(const std::vector<const uint8_t*>& px, AnimFileColorFormat cf) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < px.size(); i++) {
        const uint8_t* p = px[i];
        if(cf == AnimFileColorFormatBgr888) {
            out.insert(out.end(), {p[0], p[1], p[2]});
        } else if(cf == AnimFileColorFormatGray4) {
            if(i % 2 == 0) out.push_back((uint8_t)(p[0] & 0xF0));
            else out.back() |= (uint8_t)(p[0] >> 4);
        } else {
            out.insert(out.end(), {p[0], p[1], p[2], p[3]});
        }
    }
    return out;
}

// Run-length codes blocks of `blk` bytes. A count byte of 2 to 127 is followed by one block to
// repeat; 0x80 plus a count is followed by that many literal blocks. The blocks A A A B C C become
// 03 A, 81 B, 02 C. For Gray4 a block is one byte, so a pair of pixels.
std::vector<uint8_t> rle_pixels(const std::vector<uint8_t>& raw, size_t blk) {
    std::vector<uint8_t> out;
    size_t blocks = raw.size() / blk;
    auto same = [&](size_t a, size_t b) { return std::memcmp(&raw[a * blk], &raw[b * blk], blk) == 0; };
    size_t i = 0;
    while(i < blocks) {
        size_t run = 1;
        while(i + run < blocks && run < 127 && same(i, i + run)) run++;
        if(run >= 2) {
            out.push_back((uint8_t)run);
            out.insert(out.end(), raw.begin() + (long)(i * blk), raw.begin() + (long)((i + 1) * blk));
            i += run;
            continue;
        }
        size_t lit = 1;
        // A literal stretch stops before two equal blocks so that they can start a run, and at 127
        // because the top bit of the count byte marks literals.
        while(i + lit < blocks && lit < 127 && !(i + lit + 1 < blocks && same(i + lit, i + lit + 1)))
            lit++;
        out.push_back((uint8_t)(0x80 | lit));
        out.insert(out.end(), raw.begin() + (long)(i * blk), raw.begin() + (long)((i + lit) * blk));
        i += lit;
    }
    return out;
}

// Codes the pixels with the QOI operations, without a QOI header or end marker. Only replaced
// pixels are in the list, so `prev` is the last replaced pixel and not always the left neighbour.
// `prev` and `table` have to start and change the same way in the decoder.
std::vector<uint8_t> qoi_pixels(const std::vector<const uint8_t*>& px) {
    std::vector<uint8_t> out;
    uint8_t table[64][4] = {};
    uint8_t prev[4] = {0, 0, 0, 255}; // r g b a
    size_t run = 0;
    for(size_t i = 0; i < px.size(); i++) {
        // The input is BGRA, while the hash and the differences work on RGBA order.
        uint8_t cur[4] = {px[i][2], px[i][1], px[i][0], px[i][3]};
        if(std::memcmp(cur, prev, 4) == 0) {
            run++;
            // A run is stored as its length minus one, so 5 gives 0xC4. It ends at 62 because 63
            // and 64 would give 0xFE and 0xFF, the bytes that mark full RGB and RGBA pixels.
            if(run == 62) {
                out.push_back((uint8_t)(0xC0 | (run - 1)));
                run = 0;
            }
            continue;
        }
        if(run) {
            out.push_back((uint8_t)(0xC0 | (run - 1)));
            run = 0;
        }
        size_t h = (cur[0] * 3 + cur[1] * 5 + cur[2] * 7 + cur[3] * 11) % 64;
        if(std::memcmp(table[h], cur, 4) == 0) {
            out.push_back((uint8_t)h);
        } else if(cur[3] == prev[3]) {
            // Differences wrap at 8 bits, so going from 255 to 0 counts as +1 and can still use a
            // short form.
            int dr = (int8_t)(uint8_t)(cur[0] - prev[0]);
            int dg = (int8_t)(uint8_t)(cur[1] - prev[1]);
            int db = (int8_t)(uint8_t)(cur[2] - prev[2]);
            int dr_dg = dr - dg, db_dg = db - dg;
            if(dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                // One byte with each difference raised by 2: red +1, green 0 and blue -1 give
                // 0x79.
                out.push_back((uint8_t)(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
            } else if(dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
                // Two bytes, with red and blue relative to the green difference: red +12, green
                // +10 and blue +9 give 0xAA, 0xA7.
                out.push_back((uint8_t)(0x80 | (dg + 32)));
                out.push_back((uint8_t)((dr_dg + 8) << 4 | (db_dg + 8)));
            } else {
                out.insert(out.end(), {0xFE, cur[0], cur[1], cur[2]});
            }
        } else {
            out.insert(out.end(), {0xFF, cur[0], cur[1], cur[2], cur[3]});
        }
        std::memcpy(table[h], cur, 4);
        std::memcpy(prev, cur, 4);
    }
    if(run) out.push_back((uint8_t)(0xC0 | (run - 1)));
    return out;
}

} // namespace

// Quantizes each frame, compares it with `shown`, picks a mask and codes the replaced pixels into
// `frames_chunk`. The header and section table are written last, as they need the largest sizes
// and the frame positions. On failure `err` is set and `out` keeps its old content.
bool asset_anim_encode(const std::vector<AssetImage>& frames, const AssetAnimOptions& options,
                       std::vector<uint8_t>* out, std::string* err) {
    if(frames.empty()) {
        *err = "no frames";
        return false;
    }
    uint32_t w = frames[0].width, h = frames[0].height;
    if(w == 0 || h == 0 || w > 255 || h > 255) {
        *err = "frames must be 1 to 255 pixels wide and high";
        return false;
    }
    if(options.fps > 255) {
        *err = "fps must be at most 255";
        return false;
    }
    bool any_alpha = false;
    for(const AssetImage& f : frames) {
        if(f.width != w || f.height != h || f.channels != 4) {
            *err = "frames differ in size";
            return false;
        }
        // Matters just for the automatic colour choice below: one pixel that is not fully opaque
        // in any frame selects the format with alpha.
        for(size_t i = 3; i < f.pixels.size(); i += 4) any_alpha = any_alpha || f.pixels[i] != 255;
    }
    AnimFileColorFormat cf;
    switch(options.color) {
    case AssetAnimColor::Bgr888: cf = AnimFileColorFormatBgr888; break;
    case AssetAnimColor::Gray4: cf = AnimFileColorFormatGray4; break;
    case AssetAnimColor::Bgra8888: cf = AnimFileColorFormatBgra8888; break;
    default: cf = any_alpha ? AnimFileColorFormatBgra8888 : AnimFileColorFormatBgr888; break;
    }
    // The default section spans all frames and comes first, so frame 0 is always a section start.
    // Section ends are inclusive, hence the minus one.
    std::vector<AssetAnimSection> sections = {{ANIM_FILE_DEFAULT_SECTION, 0, (uint32_t)frames.size() - 1}};
    for(const AssetAnimSection& s : options.sections) {
        if(s.start > s.end || s.end >= frames.size() || s.name.empty()) {
            *err = "section " + s.name + " is outside the frames";
            return false;
        }
        sections.push_back(s);
    }
    // A section's first frame is sent whole, because a player that jumps there does not hold the
    // picture of the frame before it.
    std::vector<bool> starts(frames.size(), false);
    for(const AssetAnimSection& s : sections) starts[s.start] = true;

    size_t count = (size_t)w * h;
    size_t blk = cf == AnimFileColorFormatBgr888 ? 3 : cf == AnimFileColorFormatGray4 ? 1 : 4;
    std::vector<uint8_t> shown(count * 4, 0); // what the decoder's picture holds
    std::vector<uint8_t> frames_chunk;
    std::vector<uint32_t> frame_pos;
    uint32_t max_mask = 0, max_pixels = 0;
    for(size_t fi = 0; fi < frames.size(); fi++) {
        std::vector<uint8_t> next(count * 4);
        // Quantizing before the comparison keeps differences that the colour format drops from
        // counting as changes.
        for(size_t i = 0; i < count; i++) quantize(&frames[fi].pixels[i * 4], cf, &next[i * 4]);
        std::vector<bool> changed(count);
        size_t changes = 0;
        for(size_t i = 0; i < count; i++) {
            changed[i] = starts[fi] || std::memcmp(&shown[i * 4], &next[i * 4], 4) != 0;
            changes += changed[i];
        }
        // Candidate masks; a whole frame may always be sent as FullyWhite.
        struct Candidate {
            AnimFileMaskEncoding enc;
            BitWriter bits;
            std::vector<bool> replaced;
        };
        std::vector<Candidate> cands;
        std::vector<bool> all(count, true);
        if(changes == 0 && !starts[fi]) cands.push_back({AnimFileMaskEncodingFullyBlack, {}, std::vector<bool>(count, false)});
        cands.push_back({AnimFileMaskEncodingFullyWhite, {}, all});
        // A section start has the full frame as its single candidate, so a request for another
        // mask has no effect there.
        if(!starts[fi]) {
            cands.push_back({AnimFileMaskEncodingRleFirstBlack, rle_mask(changed, false), changed});
            cands.push_back({AnimFileMaskEncodingRleFirstWhite, rle_mask(changed, true), changed});
            cands.push_back({AnimFileMaskEncodingBitmap, bitmap_mask(changed), changed});
        }
        // An estimate: mask bits plus `blk` bytes for each replaced pixel, before RLE or QOI
        // coding. With 40 mask bits and 100 Bgr888 pixels it is 40 + 2400 = 2440.
        auto cost = [&](const Candidate& c) {
            size_t px = 0;
            for(bool b : c.replaced) px += b;
            return c.bits.bits + px * blk * 8;
        };
        const Candidate* pick = nullptr;
        for(const Candidate& c : cands) {
            // The mask length is stored in 16 bits. The full-frame candidate has no mask bits and
            // passes, so `pick` is set when the loop ends.
            if(c.bits.bits > 0xFFFF) continue;
            // Relies on each named mask option being numbered one above its file encoding. When
            // the requested mask is not among the candidates or is too long, the cheapest one is
            // used instead.
            bool forced = options.mask != AssetAnimMask::Auto &&
                          (int)c.enc == (int)options.mask - 1;
            if(forced) {
                pick = &c;
                break;
            }
            // On equal cost the earlier candidate stays, so an unchanged frame keeps FullyBlack
            // over an empty run or bitmap mask.
            if(!pick || cost(c) < cost(*pick)) pick = &c;
        }
        std::vector<const uint8_t*> px;
        for(size_t i = 0; i < count; i++)
            if(pick->replaced[i]) px.push_back(&next[i * 4]);
        std::vector<uint8_t> raw = raw_pixels(px, cf);
        std::vector<uint8_t> data;
        AnimFilePixelEncoding penc;
        switch(options.encoding) {
        case AssetAnimEncoding::Raw: data = raw; penc = AnimFilePixelEncodingRaw; break;
        case AssetAnimEncoding::Rle: data = rle_pixels(raw, blk); penc = AnimFilePixelEncodingRle; break;
        default: data = qoi_pixels(px); penc = AnimFilePixelEncodingQoiLike; break;
        }
        // The length has to fit its 16-bit field and also a bound that depends on the frame size:
        // 128 x 64 allows 130 * 66 * 4 = 34320 bytes.
        if(data.size() > 0xFFFF || data.size() > (size_t)(w + 2) * (h + 2) * 4) {
            *err = "frame " + std::to_string(fi) + " needs " + std::to_string(data.size()) +
                   " bytes of pixel data, more than a frame holds";
            return false;
        }
        // The mask maximum counts bits, the pixel maximum bytes. Raw frames do not raise the pixel
        // maximum, so a file of raw frames has 0 there.
        if(pick->bits.bits > max_mask) max_mask = (uint32_t)pick->bits.bits;
        if(penc != AnimFilePixelEncodingRaw && data.size() > max_pixels) max_pixels = (uint32_t)data.size();
        frame_pos.push_back((uint32_t)frames_chunk.size());
        // A frame record is one byte with the mask encoding in the high half and the pixel
        // encoding in the low half, the mask length in bits, the data length in bytes, then the
        // mask and the data.
        frames_chunk.push_back((uint8_t)(pick->enc << 4 | penc));
        put_u16(&frames_chunk, (uint32_t)pick->bits.bits);
        put_u16(&frames_chunk, (uint32_t)data.size());
        frames_chunk.insert(frames_chunk.end(), pick->bits.bytes.begin(), pick->bits.bytes.end());
        frames_chunk.insert(frames_chunk.end(), data.begin(), data.end());
        // Repeats what the decoder does with the mask. Pixels left out were equal already, so
        // `shown` now matches `next` and the following frame is compared with the right picture.
        for(size_t i = 0; i < count; i++)
            if(pick->replaced[i]) std::memcpy(&shown[i * 4], &next[i * 4], 4);
    }
    size_t sections_len = 0;
    // Has to equal what the section loop below writes, which is three 4-byte numbers, the name and
    // a zero byte; otherwise the frame offsets point to the wrong place.
    for(const AssetAnimSection& s : sections) sections_len += ANIM_FILE_SECTION_MIN_SIZE + s.name.size();
    uint32_t frames_start = ANIM_FILE_HEADER_SIZE + (uint32_t)sections_len;
    out->clear();
    for(size_t i = 0; i < ANIM_FILE_SIGNATURE_SIZE; i++) out->push_back(uint8_t(ANIM_FILE_SIGNATURE[i]));
    out->push_back(0);
    out->push_back((uint8_t)w);
    out->push_back((uint8_t)h);
    out->push_back((uint8_t)cf);
    put_u16(out, max_mask);
    put_u16(out, max_pixels);
    out->push_back((uint8_t)options.fps);
    out->push_back(0);
    put_u32(out, (uint32_t)sections_len);
    put_u32(out, (uint32_t)frames_chunk.size());
    put_u32(out, (uint32_t)sections.size());
    put_u32(out, (uint32_t)frames.size());
    for(const AssetAnimSection& s : sections) {
        put_u32(out, s.start);
        put_u32(out, s.end);
        // `frame_pos` counts from the start of the frame data, while the table holds offsets from
        // the start of the file.
        put_u32(out, frames_start + frame_pos[s.start]);
        out->insert(out->end(), s.name.begin(), s.name.end());
        out->push_back(0);
    }
    out->insert(out->end(), frames_chunk.begin(), frames_chunk.end());
    return true;
}

// Plays the default section once through the library's decoder and copies the picture after each
// frame as RGBA. When the file is rejected `frames` is left as it was; when a frame fails, the
// frames before it stay in the list.
bool asset_anim_decode(const std::vector<uint8_t>& file, std::vector<AssetImage>* frames,
                       std::string* err) {
    AnimFile* anim = anim_file_alloc_from_memory(file.data(), file.size(), AnimFileOptionNone);
    if(!anim) {
        *err = "not a valid animation file";
        return false;
    }
    AnimFileInfo info;
    anim_file_info(&info, anim);
    // One buffer serves all frames and is not cleared between them, since a delta frame changes
    // just some of its pixels.
    std::vector<uint8_t> picture(info.width * info.height * 4, 0);
    anim_file_set_out_buf(anim, info.width, info.height, picture.data());
    anim_file_set_section(anim, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION);
    frames->clear();
    bool ok = true;
    for(size_t i = 0; i < info.frames; i++) {
        AnimFileFrameInfo fi;
        anim_file_frame(&fi, anim);
        if(fi.flags & AnimFileFrameFlagError) {
            *err = "frame " + std::to_string(i) + " cannot be decoded";
            ok = false;
            // Leaves the loop instead of returning, so that `anim` is still freed.
            break;
        }
        AssetImage img;
        img.width = (uint32_t)info.width;
        img.height = (uint32_t)info.height;
        img.channels = 4;
        img.pixels.resize(picture.size());
        for(size_t p = 0; p < info.width * info.height; p++) {
            // The decoder's picture is BGRA, so red and blue change places.
            img.pixels[p * 4] = picture[p * 4 + 2];
            img.pixels[p * 4 + 1] = picture[p * 4 + 1];
            img.pixels[p * 4 + 2] = picture[p * 4];
            img.pixels[p * 4 + 3] = picture[p * 4 + 3];
        }
        frames->push_back(std::move(img));
    }
    anim_file_free(anim);
    return ok;
}
