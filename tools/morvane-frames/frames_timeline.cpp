/*
 * Rebuilds what both panels showed from a folder of PNG files. File names give panel, time and
 * repeat number; the matching files are sorted by these, then read one by one. Each picture
 * replaces its own panel in a running state, and a copy of that state is added to the list, so the
 * other panel carries over unchanged.
 */
#include "tools/morvane-frames/frames_timeline.h"

#include "tools/morvane-asset/asset_png.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <tuple>

namespace fs = std::filesystem;

namespace {

struct Entry {
    uint32_t ms;
    uint32_t repeat;
    std::string panel;
    std::string path;
    // Repeat is compared before panel, and as a number, so -10 comes after -2. At equal time and
    // repeat, back sorts before front.
    bool operator<(const Entry& o) const {
        return std::tie(ms, repeat, panel) < std::tie(o.ms, o.repeat, o.panel);
    }
};

// The reader gives RGBA: the front keeps RGB, the back its grey level (a picture whose pixels are
// not grey is not a back panel's).
bool read_picture(const Entry& e, PanelPicture& out, std::string& error) {
    AssetImage img;
    if(!asset_png_read(e.path, &img) || img.channels != 4) {
        error = e.path + ": not a readable PNG picture";
        return false;
    }
    bool front = e.panel == "front";
    PanelPicture p{img.width, img.height, front ? 3u : 1u, {}};
    p.pixels.reserve((size_t)p.width * p.height * p.channels);
    for(size_t i = 0; i < img.pixels.size(); i += 4) {
        const uint8_t* c = &img.pixels[i];
        if(!front && (c[0] != c[1] || c[1] != c[2])) {
            error = e.path + ": a back panel picture must be grey";
            return false;
        }
        p.pixels.insert(p.pixels.end(), c, c + p.channels);
    }
    // Assigned only once every pixel has passed, so a rejected picture leaves `out` as it was.
    out = std::move(p);
    return true;
}

} // namespace

bool frames_parse_name(const std::string& name, std::string& panel, uint32_t& ms, uint32_t& repeat) {
    // At most 9 digits a number (and a time that fits in 32 bits of milliseconds): anything longer is
    // not a name the simulator writes.
    static const std::regex re("(front|back)-([0-9]{6,9})\\.([0-9]{3})(?:-([0-9]{1,9}))?\\.png");
    std::smatch m;
    if(!std::regex_match(name, m, re)) return false;
    panel = m[1];
    // Worked out in 64 bits, since nine digits of seconds can exceed 32 bits of milliseconds.
    // 000012.345 gives 12 * 1000 + 345 = 12345.
    uint64_t total_ms = std::stoull(m[2]) * 1000 + std::stoul(m[3]);
    if(total_ms > UINT32_MAX) return false;
    ms = uint32_t(total_ms);
    repeat = m[4].matched ? uint32_t(std::stoul(m[4])) : 0;
    return true;
}

bool frames_read_timeline(const std::string& dir, std::vector<FramesState>& states, std::string& error) {
    std::error_code ec;
    if(!fs::is_directory(dir, ec)) {
        error = dir + (fs::exists(dir, ec) ? ": not a folder" : ": no such folder");
        return false;
    }
    std::vector<Entry> entries;
    // The error_code forms keep a failing directory read from throwing; the loop stops and `ec` is
    // reported below.
    for(fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        Entry e;
        if(frames_parse_name(it->path().filename().string(), e.panel, e.ms, e.repeat)) {
            e.path = it->path().string();
            entries.push_back(e);
        }
    }
    if(ec) {
        error = dir + ": " + ec.message();
        return false;
    }
    if(entries.empty()) {
        error = dir + ": no panel pictures (front-*.png, back-*.png) in it";
        return false;
    }
    std::sort(entries.begin(), entries.end());
    // Until a panel's first picture arrives, its half of the state stays as built here.
    FramesState now;
    for(const Entry& e : entries) {
        if(!read_picture(e, e.panel == "front" ? now.front : now.back, error)) return false;
        now.ms = e.ms;
        states.push_back(now);
    }
    return true;
}
