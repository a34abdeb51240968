// Animation files: every mask and pixel encoding in every colour format through the asset tool's
// encoder and the firmware's decoder, the file rules, playback of sections, and damaged files.
#include "imgfiles_support.h"

#include <lib/anim_file/anim_file.h>
#include <lib/anim_file/anim_file_format.h>
#include <tools/host_core/host_core.h>
#include <tools/morvane-asset/asset_image.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// Plays animation files held in memory and compares the decoded picture, the frame flags and the
// log. Round trips get their files from the asset tool's encoder; damaged and hand-made ones come
// from AnimBuilder, which sets header fields and frame bytes directly. Player ties a file, a
// decoder handle and an output picture together, and its next() draws one frame into that picture.
// The host core collects log text until host_core_log_take removes it, so tests that expect an
// exact log take it once beforehand to start empty. The error text below is the same for each kind
// of damage.
const char* kError = "[E][AnimFile] Error! Enable ANIM_FILE_DETAILED_ERRORS for detail\n";

// Decodes `count` frames of the default section into pictures (BGRA) of the given size.
struct Player {
    // Stays null when the file is refused. next() needs a real handle, so tests that doubt the
    // file check this first.
    AnimFile* anim = nullptr;
    // The player's own copy of the bytes. The decoder is handed a pointer into it, so it must not
    // change or go away while the handle is open.
    std::vector<uint8_t> file;
    // The decoder draws straight into this buffer, so it must not be resized once it has been
    // handed over. Pixels that a frame doesn't replace keep their earlier value.
    std::vector<uint8_t> picture;
    size_t w = 0, h = 0;
    // An output size of 0 takes the animation's own size. The fill byte makes untouched pixels
    // recognisable, since a first frame with gaps leaves them as they were.
    Player(const std::vector<uint8_t>& bytes, AnimFileOption option = AnimFileOptionNone, size_t out_w = 0,
           size_t out_h = 0, uint8_t fill = 0)
        : file(bytes) {
        anim = anim_file_alloc_from_memory(file.data(), file.size(), option);
        if(!anim) return;
        AnimFileInfo info;
        anim_file_info(&info, anim);
        w = out_w ? out_w : info.width;
        h = out_h ? out_h : info.height;
        picture.assign(w * h * 4, fill);
        anim_file_set_out_buf(anim, w, h, picture.data());
    }
    // The handle is closed in the destructor body, before the members with the buffers it points
    // into are destroyed.
    ~Player() {
        if(anim) anim_file_free(anim);
    }
    AnimFileFrameInfo next() {
        AnimFileFrameInfo fi;
        anim_file_frame(&fi, anim);
        return fi;
    }
    // Rows are as wide as the output, not as the animation. With a 5-pixel output, pixel (2, 1)
    // starts at byte (5 + 2) * 4 = 28.
    const uint8_t* px(size_t x, size_t y) const { return &picture[(y * w + x) * 4]; }
};

// Makes RGBA test frames that differ from one another in a small area, so that masks with both
// kept and replaced pixels come up.
AssetImage frame_picture(uint32_t w, uint32_t h, int f) {
    AssetImage img;
    img.width = w;
    img.height = h;
    img.channels = 4;
    for(uint32_t y = 0; y < h; y++) {
        for(uint32_t x = 0; x < w; x++) {
            // A block that moves, a region that never changes, and a flat background.
            bool block = (int)x >= f && (int)x < f + 3 && y >= 1 && y < 5;
            uint8_t r = block ? (uint8_t)(200 - 20 * f) : (x < 2 ? (uint8_t)(x * 90 + y * 17) : 30);
            uint8_t g = block ? (uint8_t)(40 + 30 * y) : 60;
            uint8_t b = block ? (uint8_t)(10 * x) : 90;
            // The block is translucent and its alpha changes with the frame, which shows whether a
            // colour format keeps alpha or sets it to 255.
            uint8_t a = block ? (uint8_t)(128 + 16 * f) : 255;
            img.pixels.insert(img.pixels.end(), {r, g, b, a});
        }
    }
    return img;
}

// The picture the decoder should hold for an RGBA frame in a colour format.
std::vector<uint8_t> expected_bgra(const AssetImage& img, AssetAnimColor cf) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < img.pixels.size(); i += 4) {
        const uint8_t* p = &img.pixels[i];
        if(cf == AssetAnimColor::Gray4) {
            // The weights add up to 256, so the shift by 8 brings the sum back to a byte, and the
            // mask keeps the upper 4 bits. The background (30, 60, 90) sums to 13890, which gives
            // 54 and then 0x30.
            uint8_t grey = (uint8_t)(((p[0] * 77u + p[1] * 151u + p[2] * 28u) >> 8) & 0xF0);
            out.insert(out.end(), {grey, grey, grey, 255});
        } else {
            // Swaps red and blue. Alpha survives in Bgra8888 and becomes 255 in Bgr888.
            out.insert(out.end(), {p[2], p[1], p[0], cf == AssetAnimColor::Bgr888 ? (uint8_t)255 : p[3]});
        }
    }
    return out;
}

// Joint encodings of the frames of a file, in order.
std::vector<uint8_t> joint_encodings(const std::vector<uint8_t>& file) {
    // The length of the sections chunk, little-endian at offset 18. The last byte is cast first
    // because shifting it by 24 as an int could overflow.
    uint32_t slen = file[18] | file[19] << 8 | file[20] << 16 | (uint32_t)file[21] << 24;
    std::vector<uint8_t> out;
    size_t pos = 34 + slen;
    // Walks the frames by their 5-byte headers: the joint encoding, the mask length and the pixel
    // length. It stops when too few bytes are left for another header.
    while(pos + 5 <= file.size()) {
        uint16_t mask = (uint16_t)(file[pos + 1] | file[pos + 2] << 8);
        uint16_t pix = (uint16_t)(file[pos + 3] | file[pos + 4] << 8);
        out.push_back(file[pos]);
        // The mask length counts bits and the pixel length counts bytes, so a 17-bit mask takes 3
        // bytes.
        pos += 5 + (mask + 7) / 8 + pix;
    }
    return out;
}

TEST(AnimRoundTrip, EveryMaskPixelEncodingAndColourFormat) {
    // 63 pixels: an odd number, which leaves half a byte over in Gray4, and not a multiple of 8,
    // which leaves a bitmap mask with padding bits.
    const uint32_t w = 9, h = 7;
    std::vector<AssetImage> frames;
    for(int f = 0; f < 5; f++) frames.push_back(frame_picture(w, h, f));
    // Gives six frames with the pictures 0, 1, 2, 2, 3, 4. The vector's insert copes with a source
    // that is one of its own elements.
    frames.insert(frames.begin() + 3, frames[2]); // an unchanged frame
    const AssetAnimColor colours[] = {AssetAnimColor::Bgr888, AssetAnimColor::Gray4, AssetAnimColor::Bgra8888};
    const AssetAnimEncoding encodings[] = {AssetAnimEncoding::Raw, AssetAnimEncoding::Rle, AssetAnimEncoding::Qoi};
    const AssetAnimMask masks[] = {AssetAnimMask::Auto, AssetAnimMask::FullyWhite, AssetAnimMask::RleFirstBlack,
                                   AssetAnimMask::RleFirstWhite, AssetAnimMask::Bitmap};
    // Gathers the mask numbers over all combinations. The forced masks account for 1 to 4, so 0
    // has to come from a run in which the encoder chose.
    std::set<int> masks_seen;
    for(AssetAnimColor cf : colours) {
        for(AssetAnimEncoding enc : encodings) {
            for(AssetAnimMask mask : masks) {
                AssetAnimOptions opt;
                opt.color = cf;
                opt.encoding = enc;
                opt.mask = mask;
                std::vector<uint8_t> file;
                std::string err;
                ASSERT_TRUE(asset_anim_encode(frames, opt, &file, &err)) << err;
                std::string what = "colour " + std::to_string((int)cf) + " encoding " + std::to_string((int)enc) +
                                   " mask " + std::to_string((int)mask);
                std::vector<uint8_t> joints = joint_encodings(file);
                ASSERT_EQ(joints.size(), frames.size()) << what;
                // The first frame has no picture before it to build on, so it must be stored
                // whole, whichever mask was asked for.
                EXPECT_EQ(joints[0], (uint8_t)(AnimFileMaskEncodingFullyWhite << 4 | (int)enc)) << what;
                for(size_t i = 1; i < joints.size(); i++) {
                    EXPECT_EQ(joints[i] & 0x0F, (int)enc) << what;
                    if(mask != AssetAnimMask::Auto) {
                        // The tool's mask values lie one above the numbers in the file. The high
                        // nibble of the joint byte holds the mask and the low nibble the pixel
                        // encoding.
                        EXPECT_EQ(joints[i] >> 4, (int)mask - 1) << what << " frame " << i;
                    }
                    masks_seen.insert(joints[i] >> 4);
                }
                // Both output set-ups of the decoder give the frames as encoded.
                for(AnimFileOption option : {AnimFileOptionNone, AnimFileOptionIntermediateInternalBuffer}) {
                    Player p(file, option);
                    ASSERT_NE(p.anim, nullptr) << what;
                    for(size_t i = 0; i < frames.size(); i++) {
                        AnimFileFrameInfo fi = p.next();
                        ASSERT_FALSE(fi.flags & AnimFileFrameFlagError) << what << " frame " << i;
                        EXPECT_EQ(fi.index, i);
                        // Compares the whole picture, so pixels carried over from earlier frames
                        // are checked along with those the frame replaced.
                        ASSERT_EQ(p.picture, expected_bgra(frames[i], cf)) << what << " frame " << i << " option " << option;
                    }
                }
            }
        }
    }
    // The unchanged frame picks the empty mask when the encoder chooses.
    EXPECT_EQ(masks_seen, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(host_core_log_take(), "");
}

TEST(AnimRoundTrip, ThroughTheToolFunctionsWithSections) {
    std::vector<AssetImage> frames;
    for(int f = 0; f < 4; f++) frames.push_back(frame_picture(6, 6, f));
    AssetAnimOptions opt;
    opt.fps = 25;
    opt.sections = {{"tail", 2, 3}};
    std::vector<uint8_t> file;
    std::string err;
    ASSERT_TRUE(asset_anim_encode(frames, opt, &file, &err)) << err;
    std::vector<AssetImage> decoded;
    ASSERT_TRUE(asset_anim_decode(file, &decoded, &err)) << err;
    ASSERT_EQ(decoded.size(), 4u);
    // The default options must be lossless, alpha included.
    for(size_t i = 0; i < 4; i++) EXPECT_EQ(decoded[i].pixels, frames[i].pixels) << i;
    // A section starts with a whole frame, so it plays right from any other frame.
    Player p(file);
    AnimFileInfo info;
    anim_file_info(&info, p.anim);
    EXPECT_EQ(info.fps, 25u);
    EXPECT_EQ(info.frames, 4u);
    // Selected before any frame has been drawn, so the picture starts out as zeros and frame 2
    // must be complete in itself.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "tail"));
    AnimFileFrameInfo fi = p.next();
    EXPECT_EQ(fi.index, 2u);
    EXPECT_TRUE(fi.flags & AnimFileFrameFlagSwitchToRequested);
    EXPECT_EQ(p.picture, expected_bgra(frames[2], AssetAnimColor::Bgra8888));
}

// Raw BGRA pixels of one colour.
std::vector<uint8_t> solid(size_t n, uint8_t v) {
    std::vector<uint8_t> out(n * 4, v);
    // Sets the fourth byte of each pixel, the alpha, to 255 whatever the colour value is.
    for(size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    return out;
}

// Frame i is filled with 10 * (i + 1), so the first byte of the picture tells which frame was
// drawn: 10, 20, 30 and so on.
AnimBuilder solid_frames(int count, uint8_t w = 2, uint8_t h = 2) {
    AnimBuilder b;
    b.width = w;
    b.height = h;
    // Joint byte 0x10 means that the whole picture is replaced from raw pixels, so no mask bytes
    // are needed.
    for(int i = 0; i < count; i++) b.frames.push_back(AnimBuilder::frame(0x10, 0, {}, solid((size_t)w * h, (uint8_t)(10 * (i + 1)))));
    return b;
}

TEST(AnimFileOpen, MalformedFilesAreRejected) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // The file is built at once, so the builder passed in can be changed again for the next case.
    auto add = [&](const char* name, const AnimBuilder& b) { cases.push_back({name, b.build()}); };
    AnimBuilder b = solid_frames(2);
    {
        auto bytes = b.build();
        bytes.push_back(0);
        cases.push_back({"one byte too long", bytes});
        // The vector is one byte too long at this point, so taking two off leaves it one byte
        // short of the real file.
        bytes.resize(bytes.size() - 2);
        cases.push_back({"one byte short", bytes});
        // 33 bytes, one fewer than the fixed part that stands before the sections chunk.
        cases.push_back({"header only", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 33)});
        auto sig = b.build();
        sig[7] = '2';
        cases.push_back({"signature", sig});
    }
    AnimBuilder t = b;
    t.flags = 1;
    add("flags", t);
    t = b;
    t.color_format = 3;
    add("colour format", t);
    t = b;
    t.section_count = 0;
    add("no sections", t);
    t = b;
    t.frame_count = 0;
    add("no frames", t);
    t = b;
    // Differs from the required name in the case of the last letter, so the comparison has to be
    // exact.
    t.sections = {{0, 1, -1, "defaulT"}};
    add("first section not default", t);
    t = b;
    // The range ends at frame 0 although the file has two frames.
    t.sections = {{0, 0, -1, "default"}};
    add("default not covering", t);
    t = b;
    t.sections = {{0, 1, 40, "default"}};
    add("default offset", t);
    t = b;
    t.sections = {{1, 1, -1, "x"}, {0, 1, -1, "default"}};
    add("default not first", t);
    t = b;
    t.use_sections_override = true;
    // A record of three 32-bit values (the first is 0, the second 1) and the name, closed by 1
    // where the terminating 0 belongs. Without that 0 a string read would run on past the chunk.
    t.sections_chunk_override = {0, 0, 0, 0, 1, 0, 0, 0, 55, 0, 0, 0, 'd', 'e', 'f', 'a', 'u', 'l', 't', 1};
    add("last byte not 0", t);
    t = b;
    t.use_sections_override = true;
    t.sections_chunk_override = {};
    add("empty sections chunk", t);
    t = b;
    t.use_sections_override = true;
    t.sections_chunk_override = {0, 0, 0};
    add("sections chunk shorter than a record", t);
    {
        // Chunk lengths whose 32-bit sum wraps around to the real size.
        auto bytes = b.build();
        uint32_t slen = 0xFFFFFFF0u;
        // With a sections length of 2^32 - 16, the frames length comes out as size - 18. The two
        // plus 34 equal the file size in 32 bits, so an opener that adds them without a wider type
        // would accept the file.
        uint32_t flen = (uint32_t)(bytes.size() - 34 - slen);
        memcpy(&bytes[18], &slen, 4);
        memcpy(&bytes[22], &flen, 4);
        cases.push_back({"wrapping lengths", bytes});
    }
    t = b;
    // The count says one, but the chunk holds two complete records, so the count and the chunk
    // size have to agree.
    t.section_count = 1;
    t.sections = {{0, 1, -1, "default"}, {1, 1, -1, "more"}};
    add("more records than sections", t);
    host_core_log_take();
    for(const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        AnimFile* anim = anim_file_alloc_from_memory(bytes.data(), bytes.size(), AnimFileOptionNone);
        EXPECT_EQ(anim, nullptr) << c.name;
        if(anim) anim_file_free(anim);
        // An exact match: one refused file logs the line once and nothing else.
        EXPECT_EQ(host_core_log_take(), kError) << c.name;
    }
    // The same file undamaged opens.
    auto good = b.build();
    AnimFile* anim = anim_file_alloc_from_memory(good.data(), good.size(), AnimFileOptionNone);
    EXPECT_NE(anim, nullptr);
    anim_file_free(anim);
}

TEST(AnimFileFrames, RleMaskRunsAlternateFromReplaced) {
    // 4 x 8, first run replaced: runs 3, 2 and 20 (the last as 7 and then 20 in 8 bits).
    AnimBuilder b;
    b.width = 4;
    b.height = 8;
    b.max_mask_length = 17;
    // A 3-bit run of 7 means that the length follows in 8 bits. The 17 bits used give runs of 3, 2
    // and 20, and the last 7 bits are padding.
    std::vector<uint8_t> mask = {0x6B, 0x8A, 0x00}; // 011 010 111 00010100
    // The pixel data holds just the replaced pixels: 3 + 20 = 23.
    b.frames.push_back(AnimBuilder::frame(0x30, 17, mask, solid(23, 0xEE)));
    Player p(b.build(), AnimFileOptionNone, 0, 0, 0x11);
    ASSERT_NE(p.anim, nullptr);
    AnimFileFrameInfo fi = p.next();
    ASSERT_FALSE(fi.flags & AnimFileFrameFlagError);
    for(size_t i = 0; i < 32; i++) {
        // The runs cover 25 of the 32 pixels. Those from 25 on lie past the end of the mask and
        // must keep the fill value, like 3 and 4 in the skipped run.
        bool replaced = i <= 2 || (i >= 5 && i <= 24);
        EXPECT_EQ(p.picture[i * 4], replaced ? 0xEE : 0x11) << i;
    }
}

TEST(AnimFileFrames, PixelDataEdgeCases) {
    struct Case {
        const char* name;
        uint8_t w, h, cf;
        std::vector<uint8_t> frame;
        // The largest mask and encoded pixel data that the header announces. A frame above them is
        // refused even if it is otherwise right, as with the 4-byte RLE data under a maximum of 3.
        // Raw pixel data passes with a maximum of 0.
        uint16_t max_mask, max_pixels;
        bool ok;
        std::vector<uint8_t> first_pixel; // BGRA of pixel 0 when ok
    };
    // In the QOI cases 0xC2 is a run of 2 + 1 = 3 pixels of the starting colour, opaque black. In
    // the RLE cases 0x03 repeats one pixel three times, while 0x83 announces three separate
    // pixels, 9 bytes of which just 3 are there. Bitmap 0xF0 selects four pixels and 0xE0 three;
    // the pixel count must match exactly. The last case claims 17 bytes of pixels but has 16.
    const Case cases[] = {
        // Gray4: 5 pixels in 3 bytes; the sixth nibble is padding.
        {"gray4 padded", 5, 1, 1, AnimBuilder::frame(0x10, 0, {}, {0xF1, 0x23, 0x40}), 0, 0, true, {0xF0, 0xF0, 0xF0, 255}},
        {"gray4 one byte too many", 5, 1, 1, AnimBuilder::frame(0x10, 0, {}, {0xF1, 0x23, 0x40, 0x00}), 0, 0, false, {}},
        {"qoi run of three", 3, 1, 2, AnimBuilder::frame(0x12, 0, {}, {0xC2}), 0, 1, true, {0, 0, 0, 255}},
        {"qoi too short", 3, 1, 2, AnimBuilder::frame(0x12, 0, {}, {0xC1}), 0, 1, false, {}},
        {"qoi rgb cut short", 3, 1, 2, AnimBuilder::frame(0x12, 0, {}, {0xC1, 0xFE, 1, 2}), 0, 4, false, {}},
        {"qoi more than the picture", 3, 1, 2, AnimBuilder::frame(0x12, 0, {}, {0xC3}), 0, 1, false, {}},
        {"rle repeat", 3, 1, 0, AnimBuilder::frame(0x11, 0, {}, {0x03, 1, 2, 3}), 0, 4, true, {1, 2, 3, 255}},
        {"rle literal past its data", 3, 1, 0, AnimBuilder::frame(0x11, 0, {}, {0x83, 1, 2, 3}), 0, 4, false, {}},
        {"rle past the picture", 2, 2, 0, AnimBuilder::frame(0x11, 0, {}, {0x7F, 1, 2, 3}), 0, 4, false, {}},
        {"rle over the header maximum", 3, 1, 0, AnimBuilder::frame(0x11, 0, {}, {0x03, 1, 2, 3}), 0, 3, false, {}},
        // Raw BGR data of more pixels than the animation has (it would expand past the buffer).
        {"raw bgr past the picture", 2, 2, 0, AnimBuilder::frame(0x10, 0, {}, std::vector<uint8_t>(60, 7)), 0, 0, false, {}},
        {"raw bgr partial pixel", 1, 1, 0, AnimBuilder::frame(0x10, 0, {}, {1, 2, 3, 4}), 0, 0, false, {}},
        {"raw gray4 past the picture", 2, 2, 1, AnimBuilder::frame(0x10, 0, {}, std::vector<uint8_t>(60, 7)), 0, 0, false, {}},
        {"fully black with a mask", 2, 2, 2, AnimBuilder::frame(0x00, 4, {0xF0}, {}), 4, 0, false, {}},
        {"mask over the header maximum", 2, 2, 2, AnimBuilder::frame(0x40, 4, {0xF0}, solid(4, 9)), 3, 0, false, {}},
        {"bitmap selects more than decoded", 2, 2, 2, AnimBuilder::frame(0x40, 4, {0xF0}, solid(3, 9)), 4, 0, false, {}},
        {"bitmap selects fewer", 2, 2, 2, AnimBuilder::frame(0x40, 4, {0xE0}, solid(4, 9)), 4, 0, false, {}},
        {"mask encoding 5", 2, 2, 2, AnimBuilder::frame(0x50, 0, {}, {}), 0, 0, false, {}},
        {"pixel encoding 3", 2, 2, 2, AnimBuilder::frame(0x13, 0, {}, {}), 0, 0, false, {}},
        {"frame data past the end", 2, 2, 2, AnimBuilder::frame(0x10, 0, {}, solid(4, 9), 17), 0, 0, false, {}},
    };
    for(const Case& c : cases) {
        AnimBuilder b;
        b.width = c.w;
        b.height = c.h;
        b.color_format = c.cf;
        b.max_mask_length = c.max_mask;
        b.max_pixel_length = c.max_pixels;
        b.frames.push_back(c.frame);
        for(AnimFileOption option : {AnimFileOptionNone, AnimFileOptionIntermediateInternalBuffer}) {
            Player p(b.build(), option);
            // Even a file with a damaged frame opens. The damage is found when the frame is drawn.
            ASSERT_NE(p.anim, nullptr) << c.name;
            host_core_log_take();
            AnimFileFrameInfo fi = p.next();
            if(c.ok) {
                EXPECT_FALSE(fi.flags & AnimFileFrameFlagError) << c.name;
                EXPECT_EQ(std::vector<uint8_t>(p.picture.begin(), p.picture.begin() + 4), c.first_pixel) << c.name;
                EXPECT_EQ(host_core_log_take(), "") << c.name;
            } else {
                // The error flag must stand alone, without any playback flag beside it.
                EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagError) << c.name;
                EXPECT_EQ(host_core_log_take(), kError) << c.name;
            }
        }
    }
}

TEST(AnimFilePlayback, LoopingAndFinishing) {
    AnimBuilder b = solid_frames(3);
    for(bool loop : {true, false}) {
        Player p(b.build());
        // The same range is played with and without the loop flag, and the two runs differ from
        // the fourth call on.
        ASSERT_TRUE(anim_file_set_section(p.anim, loop ? AnimFilePlayFlagLoop : AnimFilePlayFlagNone, "default"));
        AnimFileFrameInfo fi = p.next();
        EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagSwitchToRequested);
        EXPECT_EQ(fi.index, 0u);
        EXPECT_EQ(p.picture[0], 10);
        fi = p.next();
        EXPECT_EQ(fi.flags, 0u);
        EXPECT_EQ(fi.index, 1u);
        fi = p.next();
        EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagLast);
        EXPECT_EQ(fi.index, 2u);
        EXPECT_EQ(p.picture[0], 30);
        fi = p.next();
        if(loop) {
            EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagLooping);
            EXPECT_EQ(fi.index, 0u);
            EXPECT_EQ(p.picture[0], 10);
        } else {
            // Finished is reported again on each further call, with the picture left alone. The
            // call inside the loop fetches the result for the next round.
            for(int again = 0; again < 2; again++) {
                EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagFinished);
                EXPECT_EQ(p.picture[0], 30); // nothing drawn
                fi = p.next();
            }
            // Selecting a section again restarts playback.
            ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "default"));
            fi = p.next();
            EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagSwitchToRequested);
            EXPECT_EQ(p.picture[0], 10);
        }
    }
}

TEST(AnimFilePlayback, FinishCurrentSwitchesAfterTheLastFrame) {
    AnimBuilder b = solid_frames(4);
    // Two sections share a name on purpose. The later one must be found, and it is a single frame.
    b.sections = {{0, 3, -1, "default"}, {1, 2, -1, "mid"}, {3, 3, -1, "mid"}};
    Player p(b.build());
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "default"));
    p.next();
    p.next();
    // The last "mid" wins: frame 3 alone.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "mid"));
    AnimFileFrameInfo fi = p.next();
    EXPECT_EQ(fi.index, 2u);
    EXPECT_EQ(fi.flags, 0u);
    fi = p.next();
    EXPECT_EQ(fi.index, 3u);
    EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagLast);
    fi = p.next();
    EXPECT_EQ(fi.index, 3u);
    // The new section has one frame, which is both its first and its last, so both flags are set
    // in the same call.
    EXPECT_EQ(fi.flags, (uint32_t)(AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagLast));
    EXPECT_EQ(p.picture[0], 40);
    // At the active range's last frame a switch happens at once.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "default"));
    fi = p.next();
    EXPECT_EQ(fi.index, 0u);
    EXPECT_EQ(fi.flags, (uint32_t)AnimFileFrameFlagSwitchToRequested);
}

TEST(AnimFilePlayback, MalformedOrMissingSectionsAreRefused) {
    AnimBuilder b = solid_frames(3);
    // With three frames the last valid index is 2, so "past_end" reaches one too far. Only the
    // default section has to be right for the file to open; the others are checked when they are
    // selected.
    b.sections = {{0, 2, -1, "default"}, {1, 3, -1, "past_end"}, {2, 1, -1, "reversed"}, {0, 0, 20, "offset"}, {1, 1, -1, "ok"}};
    Player p(b.build());
    ASSERT_NE(p.anim, nullptr);
    host_core_log_take();
    for(const char* name : {"past_end", "reversed", "offset", "nothing"}) {
        EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, name)) << name;
        EXPECT_EQ(host_core_log_take(), kError) << name;
    }
    // A refused selection must leave the handle usable for the next valid one.
    EXPECT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "ok"));
    EXPECT_EQ(p.next().index, 1u);
    EXPECT_EQ(p.picture[0], 20);
}

TEST(AnimFileOutput, SmallerOutputShowsTheTopLeftPart) {
    std::vector<AssetImage> frames;
    for(int f = 0; f < 4; f++) frames.push_back(frame_picture(8, 6, f));
    std::vector<uint8_t> file;
    std::string err;
    ASSERT_TRUE(asset_anim_encode(frames, AssetAnimOptions{}, &file, &err)) << err;
    Player full(file);
    Player crop(file, AnimFileOptionNone, 5, 4);
    // Goes through the internal picture, whereas the player above draws directly into the small
    // output. Both have to show the same part.
    Player cut(file, AnimFileOptionIntermediateInternalBuffer, 5, 4);
    for(int f = 0; f < 4; f++) {
        // The three players advance together, because later frames build on the picture each has
        // drawn so far. A crop that lost its place in the masks would drift apart from the full
        // picture.
        full.next();
        crop.next();
        cut.next();
        for(size_t y = 0; y < 4; y++) {
            for(size_t x = 0; x < 5; x++) {
                // Compared pixel by pixel because the rows have different lengths, 8 pixels in one
                // picture and 5 in the others.
                ASSERT_EQ(0, memcmp(full.px(x, y), crop.px(x, y), 4)) << f << " " << x << "," << y;
                ASSERT_EQ(0, memcmp(full.px(x, y), cut.px(x, y), 4)) << f << " " << x << "," << y;
            }
        }
    }
}

TEST(AnimFileOutputDeathTest, LargerOutputIsAProgrammingError) {
    AnimBuilder b = solid_frames(1);
    auto bytes = b.build();
    // The statement runs in a child process that is expected to die. The output is 3 x 2 for a 2 x
    // 2 animation, one column too wide.
    EXPECT_DEATH(
        {
            AnimFile* anim = anim_file_alloc_from_memory(bytes.data(), bytes.size(), AnimFileOptionNone);
            std::vector<uint8_t> out(3 * 2 * 4);
            anim_file_set_out_buf(anim, 3, 2, out.data());
        },
        "velk_check failed");
}

} // namespace
