// Animation files: a header, a table of named sections (frame ranges that can be played, looped
// and switched between) and a stream of delta frames. Each frame carries a mask of the pixels
// that change and their new values (raw, run-length or QOI-style). Frames are decoded one at a
// time into a caller-owned BGRA picture, which also holds the previous frame.
#pragma once

#include <core/base.h>
#include <applications/services/storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimFile AnimFile;

typedef enum {
    AnimFileOptionNone = 0,
    // Decode into an internal picture with a margin and cut the output from it, so that the
    // output may be smaller than the animation (and shifted by a sub-pixel kernel).
    AnimFileOptionIntermediateInternalBuffer = 1,
    AnimFileOptionMAX = 2,
} AnimFileOption;

typedef enum {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1, // switch only after the current range's last frame
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef enum {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2,
    AnimFileFrameFlagFinished = 4,
    AnimFileFrameFlagLooping = 8,
    AnimFileFrameFlagSwitchToRequested = 16,
    AnimFileFrameFlagNoChange = 32, // never produced
} AnimFileFrameFlag;

typedef struct {
    uint32_t flags; // AnimFileFrameFlag bits
    size_t index;   // the frame drawn (the current frame when nothing was drawn)
} AnimFileFrameInfo;

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames;
} AnimFileInfo;

// Opens an animation file on storage; NULL (with one log line) when it is missing or malformed.
AnimFile* anim_file_alloc(Storage* storage, const char* path, AnimFileOption options);
// The same over a file image in memory, which must stay valid until anim_file_free.
AnimFile* anim_file_alloc_from_memory(const uint8_t* data, size_t size, AnimFileOption options);
void anim_file_free(AnimFile* anim);

AnimFileInfo* anim_file_info(AnimFileInfo* out, AnimFile* anim);

// The output picture: width × height × 4 bytes (BGRA). Without the intermediate-buffer option an
// output smaller than the animation shows its top-left part; larger is a programming error.
void anim_file_set_out_buf(AnimFile* anim, size_t width, size_t height, uint8_t* buffer);

// False when no section has that name or the section is malformed.
bool anim_file_set_section(AnimFile* anim, AnimFilePlayFlag flags, const char* name);

// Decodes the next frame into the output picture.
AnimFileFrameInfo* anim_file_frame(AnimFileFrameInfo* out, AnimFile* anim);

#ifdef __cplusplus
}
#endif
