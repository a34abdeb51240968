/*
 * Plays a delta-frame animation read through a bounded source callback, painting one frame per
 * call into a BGRA picture owned by the caller. Opening checks the header, loads the section table
 * and selects the default section. anim_file_frame picks the next offset from the sequence state;
 * anim_file_draw then passes that frame through decode, unpack, disperse and cut, which tag their
 * buffers so that a wrong order is caught. anim_file_set_out_buf must come before the first frame.
 * Frames carry only changed pixels, so the persistent picture, or without it the caller's buffer,
 * must keep the previous frame between calls.
 */
#include <lib/anim_file/anim_file_i.h>
#include <core/byte_order.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <lib/toolbox/bit_queue.h>
#include <lib/toolbox/dsp.h>
#include <lib/toolbox/rle_encode.h>
#include <string.h>

#define TAG "AnimFile"

// Every format error is one log line; the detail is only compiled in on request.
#ifdef ANIM_FILE_DETAILED_ERRORS
#define ANIM_FILE_ERROR(detail) VELK_LOG_E(TAG, "%s", detail)
#else
#define ANIM_FILE_ERROR(detail) VELK_LOG_E(TAG, "Error! Enable ANIM_FILE_DETAILED_ERRORS for detail")
#endif

// The sections chunk is held in memory; real files carry a few short records.
#define ANIM_FILE_SECTIONS_MAX 65535u


static bool anim_file_read_at(AnimFile* anim, uint64_t offset, void* buffer, size_t size) {
    const AnimFileSource* s = &anim->source;
    // Subtracting instead of adding keeps a huge offset from wrapping: with a source of 100 bytes,
    // offset 90 and size 20, the test 20 > 10 refuses the read. The memory source has no check of
    // its own and relies on this one.
    if(offset > s->size || size > s->size - offset) return false;
    // An empty read never reaches the source, so the mask buffer may be null when the file allows
    // no mask bits.
    if(size == 0) return true;
    return s->read_at(s->context, offset, buffer, size);
}

// Memory source.
typedef struct {
    const uint8_t* data;
    size_t size;
} AnimFileMemory;

static bool anim_file_memory_read_at(void* context, uint64_t offset, void* buffer, size_t size) {
    AnimFileMemory* m = (AnimFileMemory*)context;
    memcpy(buffer, m->data + offset, size);
    return true;
}

// Frees only the wrapper; the bytes it points to stay with the caller.
static void anim_file_memory_close(void* context) { velk_free(context); }

// Sections.

typedef struct {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    const char* name;
} AnimFileSection;

// Malformed means that the chunk holds more records than the header counted. anim_file_set_section
// treats it like a missing name.
typedef enum {
    AnimFileLookupFound,
    AnimFileLookupMissing,
    AnimFileLookupMalformed,
} AnimFileLookup;

// The caller must make sure that a whole minimum-size record is left at pos. The name is not
// copied: it points into the sections chunk and lives as long as that does.
static void anim_file_section_parse(const AnimFileMeta* meta, size_t pos, AnimFileSection* out) {
    const uint8_t* p = meta->sections + pos;
    // Names of varying length precede later records, so p may have any alignment; the fields are
    // therefore read one by one and not through a struct.
    out->start = le_get32(p);
    out->end = le_get32(p + 4);
    out->frame_offs = le_get32(p + 8);
    out->name = (const char*)p + ANIM_FILE_SECTION_FIXED_SIZE;
}

// Walks the records from the start; the chunk's last byte is 0, so every name ends inside it.
// When several sections share the name, the last one wins.
static AnimFileLookup anim_file_section_find(const AnimFileMeta* meta, const char* name,
                                             AnimFileSection* out) {
    AnimFileLookup result = AnimFileLookupMissing;
    size_t pos = 0;
    size_t index = 0;
    // Names end inside the chunk, so pos never passes sections_length and the unsigned subtraction
    // cannot wrap. A tail shorter than one minimum record is ignored.
    while(meta->sections_length - pos >= ANIM_FILE_SECTION_MIN_SIZE) {
        // An extra record spoils the lookup even if the name was already found. Fewer records than
        // the header counted are accepted.
        if(index == meta->section_count) return AnimFileLookupMalformed;
        AnimFileSection section;
        anim_file_section_parse(meta, pos, &section);
        size_t name_len = strlen(section.name);
        if(strcmp(section.name, name) == 0) {
            *out = section;
            result = AnimFileLookupFound;
        }
        // The minimum size already includes the name's NUL: a record named "default" takes 13 + 7
        // = 20 bytes.
        pos += ANIM_FILE_SECTION_MIN_SIZE + name_len;
        index++;
    }
    return result;
}

// A section must lie within the animation and start inside the frames chunk.
static bool anim_file_section_valid(const AnimFile* anim, const AnimFileSection* s) {
    uint64_t frames_start = (uint64_t)ANIM_FILE_HEADER_SIZE + anim->meta.sections_length;
    // Both ends are inclusive, so with 10 frames the end may be at most 9. The frame offset counts
    // from the start of the file, and anim_file_draw still checks the header it finds there.
    return s->start <= s->end && s->end < anim->meta.info.frames &&
           s->frame_offs >= frames_start && s->frame_offs < anim->source.size;
}

// Only moves the position; decoding waits for the next draw. Clearing is_pending means that a
// direct switch also drops a section queued earlier.
static void anim_file_activate(AnimFile* anim, const AnimFileRange* range) {
    anim->start.active = *range;
    anim->start.is_pending = false;
    anim->seq.frame_idx = range->start;
    anim->seq.last_frame_idx = range->end;
    anim->seq.requested_frame_offset = range->start_offset;
    anim->seq.external_flags |= AnimFileFrameFlagSwitchToRequested;
}

bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag flags, const char* name) {
    velk_check(anim);
    velk_check(name);
    AnimFileSection section = {};
    AnimFileLookup lookup = anim_file_section_find(&anim->meta, name, &section);
    // Nothing has been changed up to here, so after a failed call the current range simply plays
    // on.
    if(lookup != AnimFileLookupFound || !anim_file_section_valid(anim, &section)) {
        ANIM_FILE_ERROR("section missing or malformed");
        return false;
    }
    AnimFileRange range = {section.start, section.end, section.frame_offs, (uint32_t)flags};
    // Queueing applies only while the range is under way; if the position is already at its last
    // frame, the switch is made at once. A newly queued section replaces one queued before.
    if((flags & AnimFilePlayFlagFinishCurrent) && anim->seq.frame_idx != anim->start.active.end) {
        anim->start.pending = range;
        anim->start.is_pending = true;
        return true;
    }
    anim_file_activate(anim, &range);
    return true;
}

// Open and free.

static void anim_file_buffer_alloc(AnimFileBuffer* buffer, size_t bytes) {
    buffer->data = (uint8_t*)velk_malloc(bytes);
    buffer->max_bytes = bytes;
    buffer->filled_bytes = 0;
    buffer->content = AnimFileBufferContentUninitialized;
}

static bool anim_file_parse_header(AnimFile* anim) {
    AnimFileMeta* meta = &anim->meta;
    const uint8_t* h = meta->header;
    if(!anim_file_read_at(anim, 0, meta->header, ANIM_FILE_HEADER_SIZE)) return false;
    if(memcmp(h, ANIM_FILE_SIGNATURE, ANIM_FILE_SIGNATURE_SIZE) != 0) return false;
    if(h[ANIM_FILE_OFFS_COLOR_FORMAT] > AnimFileColorFormatBgra8888) return false;
    if(h[ANIM_FILE_OFFS_FLAGS] != 0) return false;
    meta->section_count = le_get32(h + ANIM_FILE_OFFS_SECTION_COUNT);
    meta->info.frames = le_get32(h + ANIM_FILE_OFFS_FRAME_COUNT);
    // Refusing zero frames also keeps frames - 1 from wrapping in anim_file_load_sections.
    if(meta->section_count == 0 || meta->info.frames == 0) return false;
    // 64-bit sum: two large chunk lengths must not wrap into a match.
    uint64_t sections_length = le_get32(h + ANIM_FILE_OFFS_SECTIONS_LENGTH);
    uint64_t frames_length = le_get32(h + ANIM_FILE_OFFS_FRAMES_LENGTH);
    // The parts must fill the source exactly, so both a truncated file and one with trailing bytes
    // are refused: 34 + 20 + 46 fits only a source of 100 bytes.
    if(ANIM_FILE_HEADER_SIZE + sections_length + frames_length != anim->source.size) return false;
    // Limits the allocation that anim_file_load_sections makes from a length read out of the file.
    if(sections_length > ANIM_FILE_SECTIONS_MAX) return false;
    meta->sections_length = (uint32_t)sections_length;
    meta->info.width = h[ANIM_FILE_OFFS_WIDTH];
    meta->info.height = h[ANIM_FILE_OFFS_HEIGHT];
    meta->info.fps = h[ANIM_FILE_OFFS_FPS];
    meta->color_format = (AnimFileColorFormat)h[ANIM_FILE_OFFS_COLOR_FORMAT];
    meta->max_mask_length = le_get16(h + ANIM_FILE_OFFS_MAX_MASK_LENGTH);
    meta->max_pixel_length = le_get16(h + ANIM_FILE_OFFS_MAX_PIXEL_LENGTH);
    return true;
}

static bool anim_file_load_sections(AnimFile* anim) {
    AnimFileMeta* meta = &anim->meta;
    // Section 0 must be there whole before anything in the chunk is read.
    if(meta->sections_length < ANIM_FILE_SECTION_MIN_SIZE) return false;
    meta->sections = (uint8_t*)velk_malloc(meta->sections_length);
    if(!anim_file_read_at(anim, ANIM_FILE_HEADER_SIZE, meta->sections, meta->sections_length))
        return false;
    // This zero byte lets strlen and strcmp run on the names without a length, so it must be
    // checked before the first record is parsed.
    if(meta->sections[meta->sections_length - 1] != 0) return false;
    AnimFileSection first;
    anim_file_section_parse(meta, 0, &first);
    // Record 0 must span the whole animation: with 10 frames and a 20-byte chunk it needs start 0,
    // end 9 and frame offset 34 + 20 = 54.
    return strcmp(first.name, ANIM_FILE_DEFAULT_SECTION) == 0 && first.start == 0 &&
           first.end == meta->info.frames - 1 &&
           first.frame_offs == ANIM_FILE_HEADER_SIZE + meta->sections_length;
}

AnimFile* anim_file_alloc_from_source(const AnimFileSource* source, File* file, AnimFileOption options) {
    velk_check(source);
    velk_check(options < AnimFileOptionMAX);
    // Only a few fields are set by hand. Others, such as the buffer pointers, the kernel and
    // loaded_frame_offset, are read before the code assigns them, so this counts on velk_malloc
    // returning zeroed memory.
    AnimFile* anim = (AnimFile*)velk_malloc(sizeof(AnimFile));
    anim->source = *source;
    anim->file = file;
    anim->options = options;
    if(!anim_file_parse_header(anim) || !anim_file_load_sections(anim)) {
        ANIM_FILE_ERROR("malformed header or sections");
        anim_file_free(anim);
        return NULL;
    }
    // Logs its own error.
    if(!anim_file_set_section(anim, AnimFilePlayFlagNone, ANIM_FILE_DEFAULT_SECTION)) {
        anim_file_free(anim);
        return NULL;
    }
    // Bits are rounded up to whole bytes, so 10 bits take 2 bytes. As a frame's mask may not
    // exceed this maximum, one buffer serves the whole animation.
    anim->mask.mask_buffer_size = ((size_t)anim->meta.max_mask_length + 7) / 8;
    if(anim->mask.mask_buffer_size)
        anim->mask.mask_buffer = (uint8_t*)velk_malloc(anim->mask.mask_buffer_size);
    return anim;
}

AnimFile* anim_file_alloc_from_memory(const uint8_t* data, size_t size, AnimFileOption options) {
    velk_check(data || size == 0);
    velk_check(options < AnimFileOptionMAX);
    // The wrapper lives on the heap because the source keeps using it after this call;
    // anim_file_free releases it through the close callback.
    AnimFileMemory* memory = (AnimFileMemory*)velk_malloc(sizeof(AnimFileMemory));
    memory->data = data;
    memory->size = size;
    AnimFileSource source = {anim_file_memory_read_at, anim_file_memory_close, memory, size};
    return anim_file_alloc_from_source(&source, NULL, options);
}

void anim_file_free(AnimFile* anim) {
    velk_check(anim);
    // buffer_cutout is left out on purpose: its data is the caller's picture.
    velk_free(anim->img.buffer_a.data);
    velk_free(anim->img.buffer_b.data);
    velk_free(anim->img.buffer_persistent.data);
    velk_free(anim->mask.mask_buffer);
    if(anim->source.close) anim->source.close(anim->source.context);
    velk_free(anim->meta.sections);
    velk_free(anim);
}

AnimFileInfo* anim_file_info(AnimFileInfo* out, AnimFile* anim) {
    velk_check(out);
    velk_check(anim);
    *out = anim->meta.info;
    return out;
}

// May be called again to change the output. Without the internal picture the output itself holds
// the previous frame, so a new buffer receives only the pixels that later frames replace.
void anim_file_set_out_buf(AnimFile* anim, size_t width, size_t height, uint8_t* buffer) {
    velk_check(anim);
    velk_check(buffer);
    AnimFileImg* img = &anim->img;
    const AnimFileInfo* info = &anim->meta.info;
    // Without the internal picture a smaller output is the animation's top-left part (what the
    // cut gives at offset 0 with the identity kernel); nothing can fill a larger one.
    velk_check(width <= info->width && height <= info->height);
    // The working buffers depend on the animation's size and not on the output's, so they are
    // allocated once and reused.
    if(!img->buffer_a.data) {
        // One extra pixel on every side forms the margin of the internal picture: a 4 by 4
        // animation takes 6 * 6 * 4 = 144 bytes. The two working buffers share this size.
        size_t bytes = (info->width + 2) * (info->height + 2) * 4;
        anim_file_buffer_alloc(&img->buffer_a, bytes);
        anim_file_buffer_alloc(&img->buffer_b, bytes);
        if(anim->options & AnimFileOptionIntermediateInternalBuffer)
            anim_file_buffer_alloc(&img->buffer_persistent, bytes);
    }
    img->buffer_cutout.data = buffer;
    img->buffer_cutout.max_bytes = width * height * 4;
    img->buffer_cutout.filled_bytes = 0;
    img->buffer_cutout.content = AnimFileBufferContentUninitialized;
    img->cutout_w = width;
    img->cutout_h = height;
    // A kernel that passes the check is kept. Otherwise the identity is set: weight 1 at index 4,
    // the centre of the 3 by 3 grid, with no shift.
    if(!dsp_2d_kernel_is_normalized(3, img->cutout_kernel)) {
        img->cutout_x = 0;
        img->cutout_y = 0;
        memset(img->cutout_kernel, 0, sizeof(img->cutout_kernel));
        img->cutout_kernel[4] = 1.0f;
    }
}

// The pipeline.

static AnimFileBuffer* anim_file_other_buffer(AnimFile* anim, AnimFileBuffer* buffer) {
    // The two working buffers take turns, so that a step never overwrites its own input.
    return buffer == &anim->img.buffer_b ? &anim->img.buffer_a : &anim->img.buffer_b;
}

static size_t anim_file_pixel_count(const AnimFile* anim) {
    return anim->meta.info.width * anim->meta.info.height;
}

static size_t anim_file_block_size(AnimFileColorFormat cf) {
    switch(cf) {
    case AnimFileColorFormatBgr888: return 3;
    // One byte holds two grey pixels, so the unit here is a byte and not a pixel.
    case AnimFileColorFormatGray4: return 1;
    default: return 4;
    }
}

// Most decoded bytes a frame can use: every pixel of the animation once.
static size_t anim_file_decoded_limit(const AnimFile* anim) {
    size_t pixels = anim_file_pixel_count(anim);
    switch(anim->meta.color_format) {
    case AnimFileColorFormatBgr888: return pixels * 3;
    // Rounded up for an odd count: 5 pixels take 3 bytes.
    case AnimFileColorFormatGray4: return (pixels + 1) / 2;
    default: return pixels * 4;
    }
}

static size_t anim_file_min(size_t a, size_t b) { return a < b ? a : b; }

static void anim_file_put_bgra(uint8_t* out, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    out[0] = b;
    out[1] = g;
    out[2] = r;
    out[3] = a;
}

// QOI operations without header and end marker, producing BGRA pixels.
static bool anim_file_qoi_decode(const uint8_t* src, size_t len, uint8_t* dst, size_t max_pixels,
                                 size_t* pixels) {
    // Recently used colours, addressed by a hash. The table and the running colour start afresh
    // for each frame, so pixel data decodes without the frame before it.
    uint8_t table[64][4];
    memset(table, 0, sizeof(table));
    uint8_t r = 0, g = 0, b = 0, a = 255;
    size_t in = 0;
    size_t out = 0;
    while(in < len) {
        uint8_t op = src[in++];
        size_t run = 1;
        if(op == 0xFE) {
            // Operands are checked before they are read, and an operation cut off by the end of
            // the data fails the whole frame.
            if(len - in < 3) return false;
            r = src[in];
            g = src[in + 1];
            b = src[in + 2];
            in += 3;
        } else if(op == 0xFF) {
            if(len - in < 4) return false;
            r = src[in];
            g = src[in + 1];
            b = src[in + 2];
            a = src[in + 3];
            in += 4;
        } else {
            switch(op >> 6) {
            case 0: {
                const uint8_t* e = table[op & 0x3F];
                r = e[0];
                g = e[1];
                b = e[2];
                a = e[3];
                break;
            }
            case 1:
                // The 2-bit differences carry a bias of 2, giving -2 to 1, and the cast wraps
                // modulo 256, so 0 minus 1 becomes 255. Alpha keeps its value.
                r = (uint8_t)(r + ((op >> 4) & 3) - 2);
                g = (uint8_t)(g + ((op >> 2) & 3) - 2);
                b = (uint8_t)(b + (op & 3) - 2);
                break;
            case 2: {
                if(len - in < 1) return false;
                // Green's difference also shifts red and blue. For bytes 0xA5 0x79, dg is 37 - 32
                // = 5, red changes by 5 + 7 - 8 = 4 and blue by 5 + 9 - 8 = 6.
                int dg = (op & 0x3F) - 32;
                uint8_t next = src[in++];
                r = (uint8_t)(r + dg + (next >> 4) - 8);
                g = (uint8_t)(g + dg);
                b = (uint8_t)(b + dg + (next & 0x0F) - 8);
                break;
            }
            // 0xFE and 0xFF were taken above, so 0xC0 to 0xFD remain: runs of 1 to 62 pixels in
            // the unchanged colour.
            default: run = (size_t)(op & 0x3F) + 1; break;
            }
        }
        // The whole run is checked before its first pixel is written. out never exceeds
        // max_pixels, so the subtraction cannot wrap.
        if(run > max_pixels - out) return false;
        // The slot follows from the colour alone: opaque black gives 255 * 11 = 2805, and 2805 %
        // 64 = 53.
        uint8_t* e = table[(r * 3 + g * 5 + b * 7 + a * 11) % 64];
        e[0] = r;
        e[1] = g;
        e[2] = b;
        e[3] = a;
        for(size_t i = 0; i < run; i++, out++) anim_file_put_bgra(dst + out * 4, b, g, r, a);
    }
    *pixels = out;
    return true;
}

static AnimFileBuffer* anim_file_step_decode(AnimFile* anim, AnimFileBuffer* in) {
    velk_check(in->content == AnimFileBufferContentFromFile);
    AnimFilePixelEncoding encoding = (AnimFilePixelEncoding)(anim->seq.frame_hdr.joint_encoding & 0x0F);
    if(encoding == AnimFilePixelEncodingRaw) {
        // Raw data needs no copy, only a new tag; it stays in the buffer it was read into.
        in->content = AnimFileBufferContentDecoded;
        return in;
    }
    AnimFileBuffer* out = anim_file_other_buffer(anim, in);
    if(encoding == AnimFilePixelEncodingRle) {
        // The output is held to one whole picture in the file's colour format, however far the
        // runs would expand.
        size_t limit = anim_file_min(out->max_bytes, anim_file_decoded_limit(anim));
        size_t len = 0;
        if(!rle_decompress(in->data, in->filled_bytes, out->data, limit,
                           anim_file_block_size(anim->meta.color_format), &len)) {
            ANIM_FILE_ERROR("RLE pixel data malformed or too long");
            return NULL;
        }
        out->filled_bytes = len;
        out->content = AnimFileBufferContentDecoded;
        return out;
    }
    size_t max_pixels = anim_file_min(out->max_bytes / 4, anim_file_pixel_count(anim));
    size_t pixels = 0;
    if(!anim_file_qoi_decode(in->data, in->filled_bytes, out->data, max_pixels, &pixels)) {
        ANIM_FILE_ERROR("QOI pixel data malformed or too long");
        return NULL;
    }
    out->filled_bytes = pixels * 4;
    out->content = AnimFileBufferContentFullColor;
    return out;
}

static AnimFileBuffer* anim_file_step_unpack(AnimFile* anim, AnimFileBuffer* in) {
    // QOI data is already BGRA here, whatever colour format the header names.
    if(in->content == AnimFileBufferContentFullColor) return in;
    velk_check(in->content == AnimFileBufferContentDecoded);
    AnimFileColorFormat cf = anim->meta.color_format;
    if(cf == AnimFileColorFormatBgra8888) {
        if(in->filled_bytes % 4 != 0) {
            ANIM_FILE_ERROR("BGRA data is not whole pixels");
            return NULL;
        }
        // The pixel count is not limited here; anim_file_step_disperse compares it with the mask
        // before copying.
        in->content = AnimFileBufferContentFullColor;
        return in;
    }
    // Raw data is bounded only by the working buffer: more pixels than the animation has cannot
    // be a valid frame, and would not fit once expanded.
    size_t pixels;
    if(cf == AnimFileColorFormatBgr888) {
        if(in->filled_bytes % 3 != 0) {
            ANIM_FILE_ERROR("BGR data is not whole pixels");
            return NULL;
        }
        pixels = in->filled_bytes / 3;
    } else {
        // Two pixels per byte, so an odd count comes out one too high; anim_file_step_disperse
        // accepts that padding pixel.
        pixels = in->filled_bytes * 2;
    }
    if(in->filled_bytes > anim_file_decoded_limit(anim)) {
        ANIM_FILE_ERROR("more pixels than the animation holds");
        return NULL;
    }
    AnimFileBuffer* out = anim_file_other_buffer(anim, in);
    // After the limit check there are at most width * height + 1 pixels, the extra one being grey
    // padding, while the buffer has room for (width + 2) * (height + 2).
    if(pixels * 4 > out->max_bytes) velk_crash("Incorrectly chosen buffer size in anim_file_img_init");
    const uint8_t* src = in->data;
    for(size_t i = 0; i < pixels; i++) {
        uint8_t* px = out->data + i * 4;
        if(cf == AnimFileColorFormatBgr888) {
            anim_file_put_bgra(px, src[3 * i], src[3 * i + 1], src[3 * i + 2], 255);
        } else {
            // The high nibble is the earlier pixel: byte 0x3C gives 3 and then 12, which become
            // grey 48 and 192.
            uint8_t nibble = (i & 1) ? (src[i / 2] & 0x0F) : (src[i / 2] >> 4);
            uint8_t grey = (uint8_t)(nibble * 16);
            anim_file_put_bgra(px, grey, grey, grey, 255);
        }
    }
    out->filled_bytes = pixels * 4;
    out->content = AnimFileBufferContentFullColor;
    return out;
}

// Walks the replaced pixels of a mask as spans of consecutive pixel indices.
typedef struct {
    AnimFileMaskEncoding encoding;
    BitQ bits;
    // Index of the first pixel not yet covered by the mask bits read so far.
    size_t pos;
    size_t total;
    // For the run-length encodings: whether the next run marks replaced pixels. It flips after
    // every run, empty ones included.
    bool replacing;
    // Used only by the fully white mask, to hand out its single span once.
    bool done;
} AnimFileMaskWalk;

// Reading uses up the bit queue, so each pass over a mask needs a fresh walk. The current frame's
// header and mask bytes must already be in place.
static void anim_file_mask_walk_init(AnimFileMaskWalk* walk, AnimFile* anim) {
    memset(walk, 0, sizeof(*walk));
    walk->encoding = (AnimFileMaskEncoding)(anim->seq.frame_hdr.joint_encoding >> 4);
    walk->total = anim_file_pixel_count(anim);
    walk->replacing = walk->encoding == AnimFileMaskEncodingRleFirstWhite;
    bit_queue_init(&walk->bits, anim->mask.mask_buffer, anim->seq.frame_hdr.mask_length);
}

// Spans come in ascending order without overlap. On false no span is left, and start and len are
// not written.
static bool anim_file_mask_next(AnimFileMaskWalk* walk, size_t* start, size_t* len) {
    switch(walk->encoding) {
    case AnimFileMaskEncodingFullyBlack: return false;
    case AnimFileMaskEncodingFullyWhite:
        if(walk->done || walk->total == 0) return false;
        walk->done = true;
        *start = 0;
        *len = walk->total;
        return true;
    case AnimFileMaskEncodingRleFirstBlack:
    case AnimFileMaskEncodingRleFirstWhite:
        while(walk->pos < walk->total && !bit_queue_end(&walk->bits)) {
            // Lengths 0 to 6 fit in 3 bits; 7 announces an 8-bit length of up to 255. A longer run
            // can be split by an empty run of the other kind: 300 as 255, 0, 45.
            size_t run = bit_queue_read(&walk->bits, ANIM_FILE_MASK_RUN_BITS);
            if(run == ANIM_FILE_MASK_RUN_ESCAPE)
                run = bit_queue_read(&walk->bits, ANIM_FILE_MASK_RUN_LONG_BITS);
            bool replaced = walk->replacing;
            walk->replacing = !walk->replacing;
            size_t first = walk->pos;
            walk->pos = anim_file_min(walk->total, walk->pos + run);
            // Empty runs only switch sides and are not reported. With the first run black, runs of
            // 3 and 4 yield one span at 3 with length 4.
            if(replaced && walk->pos > first) {
                *start = first;
                *len = walk->pos - first;
                return true;
            }
        }
        return false;
    default: {
        // Bitmap: one bit per pixel, 1 = replaced.
        size_t first = 0;
        bool in_span = false;
        while(walk->pos < walk->total && !bit_queue_end(&walk->bits)) {
            bool set = bit_queue_read(&walk->bits, 1) != 0;
            if(set && !in_span) {
                first = walk->pos;
                in_span = true;
            } else if(!set && in_span) {
                *start = first;
                *len = walk->pos - first;
                // The clear bit that ends the span has been read already, so its pixel must be
                // counted or the next call would be off by one. Bits 0 1 1 0 give start 1, length
                // 2, and leave pos at 4.
                walk->pos++;
                return true;
            }
            walk->pos++;
        }
        // A span still open when the pixels or bits run out has no clear bit to end it, so it is
        // handed out here.
        if(in_span) {
            *start = first;
            *len = walk->pos - first;
            return true;
        }
        return false;
    }
    }
}

// Walks the mask twice: first to count the selected pixels, then to copy. A mismatch therefore
// fails before the target is touched, and the copy cannot read past the decoded pixels.
static AnimFileBuffer* anim_file_step_disperse(AnimFile* anim, AnimFileBuffer* in) {
    velk_check(in->content == AnimFileBufferContentFullColor);
    size_t decoded = in->filled_bytes / 4;
    AnimFileMaskWalk walk;
    size_t start, len;
    size_t selected = 0;
    anim_file_mask_walk_init(&walk, anim);
    while(anim_file_mask_next(&walk, &start, &len)) selected += len;
    // An odd number of grey pixels leaves half a byte over: 5 selected pixels take 3 bytes, which
    // unpack to 6.
    bool padded = anim->meta.color_format == AnimFileColorFormatGray4 && selected + 1 == decoded;
    if(selected != decoded && !padded) {
        ANIM_FILE_ERROR("mask and pixel data disagree");
        return NULL;
    }

    AnimFileImg* img = &anim->img;
    size_t width = anim->meta.info.width;
    bool internal = anim->options & AnimFileOptionIntermediateInternalBuffer;
    // The internal picture takes the whole frame, set in by its margin; otherwise pixels go
    // straight to the output, clipped to its width and height.
    AnimFileBuffer* target = internal ? &img->buffer_persistent : &img->buffer_cutout;
    size_t target_stride = internal ? width + 2 : img->cutout_w;
    size_t target_w = internal ? width : img->cutout_w;
    size_t target_h = internal ? anim->meta.info.height : img->cutout_h;
    size_t origin = internal ? 1 : 0;

    const uint8_t* src = in->data;
    anim_file_mask_walk_init(&walk, anim);
    while(anim_file_mask_next(&walk, &start, &len)) {
        while(len > 0) {
            size_t y = start / width;
            size_t x = start % width;
            // Spans run on across row ends, so they are copied row by row: at width 10, a span at
            // 8 with length 5 becomes 2 pixels in row 0 and 3 in row 1.
            size_t run = anim_file_min(len, width - x);
            if(y < target_h && x < target_w) {
                size_t n = anim_file_min(run, target_w - x);
                memcpy(target->data + ((y + origin) * target_stride + x + origin) * 4, src, n * 4);
            }
            // The source advances over clipped pixels too; otherwise all later ones would land in
            // the wrong place.
            src += run * 4;
            start += run;
            len -= run;
        }
    }
    target->content = internal ? AnimFileBufferContentDispersed : AnimFileBufferContentCut;
    return target;
}

static AnimFileBuffer* anim_file_step_cut(AnimFile* anim, AnimFileBuffer* in) {
    AnimFileImg* img = &anim->img;
    // Without the internal picture anim_file_step_disperse has already written the output, so
    // nothing is left to do.
    if(!(anim->options & AnimFileOptionIntermediateInternalBuffer)) {
        velk_check(in->content == AnimFileBufferContentCut);
        return in;
    }
    velk_check(in == &img->buffer_persistent && in->content == AnimFileBufferContentDispersed);
    size_t w = anim->meta.info.width;
    size_t h = anim->meta.info.height;
    velk_check(in->max_bytes == (w + 2) * (h + 2) * 4);
    // Skips the top margin row and one left margin pixel to reach the picture's first pixel; the
    // stride w + 2 then steps over the side margins.
    DspImageBuffer src = {in->data + ((w + 2) + 1) * 4, w, w + 2, h, 4};
    DspImageBuffer dst = {img->buffer_cutout.data, img->cutout_w, img->cutout_w, img->cutout_h, 4};
    dsp_2d_kernel_apply(3, img->cutout_kernel, src, dst, img->cutout_x, img->cutout_y);
    img->buffer_cutout.content = AnimFileBufferContentCut;
    return &img->buffer_cutout;
}

// Reads the frame at the requested offset and paints it into the output.
static bool anim_file_draw(AnimFile* anim) {
    AnimFileSeq* seq = &anim->seq;
    AnimFileMeta* meta = &anim->meta;
    AnimFileImg* img = &anim->img;
    velk_check(img->buffer_cutout.data);
    uint8_t raw[ANIM_FILE_FRAME_HEADER_SIZE];
    uint64_t offset = seq->requested_frame_offset;
    if(!anim_file_read_at(anim, offset, raw, sizeof(raw))) {
        ANIM_FILE_ERROR("frame header past the end");
        return false;
    }
    AnimFileFrameHeader hdr = {raw[0], le_get16(raw + 1), le_get16(raw + 3)};
    uint8_t mask_encoding = hdr.joint_encoding >> 4;
    uint8_t pixel_encoding = hdr.joint_encoding & 0x0F;
    // The bound 0x4F admits mask encodings 0 to 4; the second test limits the low nibble to the
    // known pixel encodings.
    bool ok = hdr.joint_encoding <= 0x4F && pixel_encoding <= AnimFilePixelEncodingQoiLike;
    if(mask_encoding <= AnimFileMaskEncodingFullyWhite)
        ok = ok && hdr.mask_length == 0;
    else
        ok = ok && hdr.mask_length <= meta->max_mask_length;
    if(pixel_encoding != AnimFilePixelEncodingRaw)
        ok = ok && hdr.pixel_length <= meta->max_pixel_length;
    // This is the only size limit for raw frames here, as max_pixel_length applies just to the
    // encoded ones.
    ok = ok && hdr.pixel_length <= img->buffer_a.max_bytes;
    if(!ok) {
        ANIM_FILE_ERROR("frame header malformed");
        return false;
    }
    size_t mask_bytes = ((size_t)hdr.mask_length + 7) / 8;
    offset += ANIM_FILE_FRAME_HEADER_SIZE;
    if(!anim_file_read_at(anim, offset, anim->mask.mask_buffer, mask_bytes) ||
       !anim_file_read_at(anim, offset + mask_bytes, img->buffer_a.data, hdr.pixel_length)) {
        ANIM_FILE_ERROR("frame data past the end");
        return false;
    }
    img->buffer_a.filled_bytes = hdr.pixel_length;
    img->buffer_a.content = AnimFileBufferContentFromFile;
    // Stored only once the whole frame has been read, because the next offset is computed from
    // this header. After a failed read the next call tries the same frame again; after a failed
    // decode it moves on.
    seq->frame_hdr = hdr;
    seq->loaded_frame_offset = seq->requested_frame_offset;

    AnimFileBuffer* buffer = anim_file_step_decode(anim, &img->buffer_a);
    if(buffer) buffer = anim_file_step_unpack(anim, buffer);
    if(buffer) buffer = anim_file_step_disperse(anim, buffer);
    if(buffer) buffer = anim_file_step_cut(anim, buffer);
    if(!buffer) return false;
    velk_check(buffer == &img->buffer_cutout && buffer->content == AnimFileBufferContentCut);
    return true;
}

// Chooses the frame first and draws it second. A requested frame not yet loaded comes first, then
// the next frame of the range, then a queued section, then the loop, and last the finished state.
AnimFileFrameInfo* anim_file_frame(AnimFileFrameInfo* out, AnimFile* anim) {
    velk_check(out);
    velk_check(anim);
    AnimFileSeq* seq = &anim->seq;
    AnimFileStart* start = &anim->start;
    if(seq->requested_frame_offset != seq->loaded_frame_offset) {
        // The requested frame is drawn as it is.
    } else if(seq->frame_idx != seq->last_frame_idx) {
        seq->frame_idx++;
        const AnimFileFrameHeader* h = &seq->frame_hdr;
        // The next frame follows directly: with 10 mask bits and 30 pixel bytes the step is 5 + 2
        // + 30 = 37. An offset past the end is caught when the frame is read.
        seq->requested_frame_offset +=
            ANIM_FILE_FRAME_HEADER_SIZE + ((size_t)h->mask_length + 7) / 8 + h->pixel_length;
    } else if(start->is_pending) {
        // Tested before the loop flag, so a queued section also ends a looping range. Its first
        // frame is drawn in this same call.
        AnimFileRange pending = start->pending;
        anim_file_activate(anim, &pending);
    } else if(start->active.flags & AnimFilePlayFlagLoop) {
        // The first frame is drawn again even when the range has only one frame and its offset is
        // already loaded.
        seq->frame_idx = start->active.start;
        seq->requested_frame_offset = start->active.start_offset;
        seq->external_flags |= AnimFileFrameFlagLooping;
    } else {
        // Nothing is drawn and the output stays as it is; further calls report the same until
        // another section is set.
        seq->external_flags |= AnimFileFrameFlagFinished;
        out->index = seq->frame_idx;
        out->flags = seq->external_flags;
        seq->external_flags = 0;
        return out;
    }
    out->index = seq->frame_idx;
    if(!anim_file_draw(anim)) {
        // external_flags is not cleared on this path, so a switch or loop notice is still reported
        // with the next frame that succeeds.
        out->flags = AnimFileFrameFlagError;
        return out;
    }
    out->flags = seq->external_flags;
    if(seq->frame_idx == seq->last_frame_idx) out->flags |= AnimFileFrameFlagLast;
    seq->external_flags = 0;
    return out;
}
