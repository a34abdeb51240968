// The animation file's records (shared by the decoder and its storage source).
#pragma once

#include <lib/anim_file/anim_file.h>
#include <lib/anim_file/anim_file_format.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AnimFileBufferContentUninitialized = 0,
    AnimFileBufferContentFromFile = 1,
    AnimFileBufferContentDecoded = 2,
    AnimFileBufferContentFullColor = 3,
    AnimFileBufferContentDispersed = 4,
    AnimFileBufferContentCut = 5,
} AnimFileBufferContent;

typedef struct {
    uint8_t* data;
    size_t max_bytes;
    size_t filled_bytes;
    AnimFileBufferContent content;
} AnimFileBuffer;

// Where the file's bytes come from: exact reads at an offset, bounded by `size`.
typedef struct {
    bool (*read_at)(void* context, uint64_t offset, void* buffer, size_t size);
    void (*close)(void* context);
    void* context;
    uint64_t size;
} AnimFileSource;

typedef struct {
    uint8_t header[ANIM_FILE_HEADER_SIZE];
    AnimFileInfo info;
    uint8_t* sections; // the whole sections chunk
    uint32_t sections_length;
    uint32_t section_count;
    uint16_t max_mask_length;
    uint16_t max_pixel_length;
    AnimFileColorFormat color_format;
} AnimFileMeta;

typedef struct {
    AnimFileBuffer buffer_a;
    AnimFileBuffer buffer_b;
    AnimFileBuffer buffer_persistent;
    AnimFileBuffer buffer_cutout;
    size_t cutout_w;
    size_t cutout_h;
    int cutout_x;
    int cutout_y;
    float cutout_kernel[3 * 3];
} AnimFileImg;

typedef struct {
    uint64_t requested_frame_offset;
    uint64_t loaded_frame_offset; // 0: none loaded
    AnimFileFrameHeader frame_hdr;
    size_t frame_idx;
    size_t last_frame_idx;
    uint32_t external_flags;
} AnimFileSeq;

typedef struct {
    size_t start;
    size_t end;
    uint64_t start_offset;
    uint32_t flags;
} AnimFileRange;

typedef struct {
    AnimFileRange active;
    AnimFileRange pending;
    bool is_pending;
} AnimFileStart;

typedef struct {
    uint8_t* mask_buffer;
    size_t mask_buffer_size;
} AnimFileMask;

struct AnimFile {
    File* file; // the open storage file, or NULL for a file image in memory
    AnimFileSource source;
    AnimFileOption options;
    AnimFileMeta meta;
    AnimFileImg img;
    AnimFileSeq seq;
    AnimFileStart start;
    AnimFileMask mask;
};

// Opens over a source; the source is closed on failure.
AnimFile* anim_file_alloc_from_source(const AnimFileSource* source, File* file, AnimFileOption options);

#ifdef __cplusplus
}
#endif
