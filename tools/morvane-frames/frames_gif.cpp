/*
 * Turns the states of a run into a looping GIF. frames_gif_schedule picks the states with a
 * visible duration; for each of them the view is composed, compared with the previously written
 * frame, cut down to the changed rectangle and stored with its own palette. Frames stay in place
 * when the next one comes, so each rectangle is a patch on top of the earlier ones and the frames
 * must be written in order.
 */
#include "tools/morvane-frames/frames_gif.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The smallest rectangle holding every pixel that differs (1×1 at the origin when none does,
// since every frame must carry an image).
Rect changed_area(const PanelViewImage& prev, const PanelViewImage& next) {
    if(prev.pixels.empty()) return {0, 0, next.width, next.height};
    // The box starts inside out, so the first differing pixel sets all four edges, and x0 stays
    // above x1 when nothing differs. Changes at (3,2) and (5,2) give x 3, y 2, w 3, h 1. Both
    // pictures must have the same size, as one offset serves both.
    uint32_t x0 = next.width, y0 = next.height, x1 = 0, y1 = 0;
    for(uint32_t y = 0; y < next.height; y++)
        for(uint32_t x = 0; x < next.width; x++) {
            size_t i = ((size_t)y * next.width + x) * 3;
            if(std::memcmp(&prev.pixels[i], &next.pixels[i], 3) == 0) continue;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    if(x0 > x1) return {0, 0, 1, 1};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The area's pixels as palette indices, with the palette: exact when the area has at most 256
// colours, else giflib's quantiser.
bool index_area(const PanelViewImage& img, const Rect& r, std::vector<GifByteType>& indices,
                std::vector<GifColorType>& palette) {
    size_t n = (size_t)r.w * r.h;
    std::vector<GifByteType> red(n), green(n), blue(n);
    std::map<uint32_t, GifByteType> colours;
    for(uint32_t y = 0; y < r.h; y++)
        for(uint32_t x = 0; x < r.w; x++) {
            const uint8_t* p = &img.pixels[((size_t)(r.y + y) * img.width + r.x + x) * 3];
            size_t i = (size_t)y * r.w + x;
            red[i] = p[0], green[i] = p[1], blue[i] = p[2];
            // The map may grow to 257 entries and then stops: the one extra entry marks an area
            // with too many colours without collecting them all.
            if(colours.size() <= 256) colours[uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]] = 0;
        }
    indices.assign(n, 0);
    if(colours.size() <= 256) {
        palette.clear();
        // The map is ordered, so the palette runs by ascending RGB value and each index is the
        // colour's position there.
        for(auto& [rgb, index] : colours) {
            index = GifByteType(palette.size());
            palette.push_back({GifByteType(rgb >> 16), GifByteType(rgb >> 8), GifByteType(rgb)});
        }
        for(size_t i = 0; i < n; i++) indices[i] = colours[uint32_t(red[i]) << 16 | uint32_t(green[i]) << 8 | blue[i]];
        return true;
    }
    int count = 256;
    palette.assign(256, GifColorType{0, 0, 0});
    return GifQuantizeBuffer(r.w, r.h, &count, red.data(), green.data(), blue.data(), indices.data(), palette.data()) ==
           GIF_OK;
}

// The loop extension: the animation starts over without end.
bool put_loop(GifFileType* gif) {
    const uint8_t app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // A sub-block id of 1, then a 16-bit repeat count, where 0 means forever.
    const uint8_t loop[] = {1, 0, 0};
    return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
           EGifPutExtensionBlock(gif, sizeof(app), app) == GIF_OK &&
           EGifPutExtensionBlock(gif, sizeof(loop), loop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
}

bool put_frame(GifFileType* gif, const PanelViewImage& img, const Rect& r, uint32_t delay_cs) {
    std::vector<GifByteType> indices;
    std::vector<GifColorType> palette;
    if(!index_area(img, r, indices, palette)) return false;
    // giflib takes only powers of two as colour map sizes: 5 colours become a map of 8, padded
    // with black.
    int size = 2;
    while(size < (int)palette.size()) size *= 2;
    palette.resize(size, GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(size, palette.data());
    if(!map) return false;
    // The delay field has 16 bits, so longer waits are capped at 65535 hundredths, about 11
    // minutes.
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, int(std::min<uint32_t>(delay_cs, 65535)), NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof(ext), ext) == GIF_OK &&
              EGifPutImageDesc(gif, int(r.x), int(r.y), int(r.w), int(r.h), false, map) == GIF_OK;
    for(uint32_t y = 0; ok && y < r.h; y++) ok = EGifPutLine(gif, &indices[(size_t)y * r.w], int(r.w)) == GIF_OK;
    GifFreeMapObject(map);
    return ok;
}

} // namespace

// Each delay is the difference of two rounded times since the start, so rounding errors do not add
// up. With states at 0, 4 and 12 ms the rounded times are 0, 0 and 1: the first state is dropped
// and the second lasts 1 hundredth. The results point into `states`, which must outlive them.
std::vector<FramesGifFrame> frames_gif_schedule(const std::vector<FramesState>& states) {
    std::vector<FramesGifFrame> out;
    if(states.empty()) return out;
    uint32_t start = states.front().ms;
    auto cs = [&](uint64_t ms) { return uint32_t((ms - start + 5) / 10); };
    for(size_t i = 0; i < states.size(); i++) {
        uint64_t end = i + 1 < states.size() ? states[i + 1].ms : uint64_t(states[i].ms) + FRAMES_GIF_HOLD_MS;
        uint32_t delay = cs(end) - cs(states[i].ms);
        if(delay) out.push_back({&states[i], delay});
    }
    if(out.empty()) out.push_back({&states.back(), FRAMES_GIF_HOLD_MS / 10});
    return out;
}

bool frames_write_gif(const std::string& path, const std::vector<FramesState>& states, std::string& error) {
    std::string tmp = path + ".tmp";
    int code = 0;
    // Opened here rather than by giflib, which would make the file readable by its owner only.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if(fd < 0) {
        error = path + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    GifFileType* gif = EGifOpenFileHandle(fd, &code);
    if(!gif) {
        ::close(fd);
        std::remove(tmp.c_str());
        error = path + ": cannot be written (" + GifErrorString(code) + ")";
        return false;
    }
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, PANEL_VIEW_WIDTH, PANEL_VIEW_HEIGHT, 8, 0, nullptr) == GIF_OK && put_loop(gif);
    PanelViewImage prev;
    for(const FramesGifFrame& f : frames_gif_schedule(states)) {
        if(!ok) break;
        PanelViewImage img = panel_view_compose(f.state->front, f.state->back);
        ok = put_frame(gif, img, changed_area(prev, img), f.delay_cs);
        prev = std::move(img);
    }
    // Closing frees the handle, so its error is read first.
    if(!ok) code = gif->Error;
    // This also closes the descriptor. After an earlier failure no code is asked for, so the first
    // error is the one reported.
    if(EGifCloseFile(gif, ok ? &code : nullptr) != GIF_OK) ok = false;
    if(ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    std::remove(tmp.c_str());
    error = path + ": cannot be written (" + (code ? GifErrorString(code) : std::strerror(errno)) + ")";
    return false;
}
