/*
 * Carries display frames out of the simulated device as tagged blocks in its output and checks
 * them as pictures. In the child, gui_sim_send_frames writes the blocks; in the parent,
 * gui_sim_frames cuts them out of the captured output into a map, whose frames gui_sim_pixel
 * samples and gui_sim_golden compares with stored PNG files. Writer and parser share the block
 * format, so a change to one needs the same change in the other. gui_sim_card prepares the SD
 * image that a run can start from.
 */
#include "tests/gui/gui_sim.h"

#include "targets/sim/host/sim_frames.h"
#include "tests/support/test_host.h"

#include <fstream>
#include <iterator>

#include <cstdlib>
#include <cstring>
#include <filesystem>

static const char kFrameTag[] = "\x01GUIFRAME ";

void gui_sim_send_frames(Gui* gui, const std::string& name, uint32_t ms) {
    // The wait comes before the lock, so the GUI can draw in the meantime; the lock is then held
    // until every picture is copied.
    velk_delay_ms(ms);
    gui_lock(gui);
    for(int id = 0; id < GuiDisplayIdMax; id++) {
        const GuiDisplayParameters* p = gui_display_get_parameters((GuiDisplayId)id);
        // The name must hold no space, since the parser ends it at the first one. The byte count
        // lets the raw pixels follow without any escaping.
        std::string header = kFrameTag + name + (id == GuiDisplayIdFront ? "/front " : "/back ") +
                             std::to_string(p->buffer_size) + "\n";
        std::string block = header;
        block.append((const char*)gui_display_get_frame_buffer(gui, (GuiDisplayId)id), p->buffer_size);
        sim_harness_write(block.data(), block.size());
    }
#ifdef GUI_SIM_FRONT_PANEL
    const std::vector<uint8_t>& front_picture = g_gui_sim_front_panel->picture();
    std::string front_block = kFrameTag + name + "/front_panel " + std::to_string(front_picture.size()) + "\n";
    front_block.append((const char*)front_picture.data(), front_picture.size());
    sim_harness_write(front_block.data(), front_block.size());
#endif
#ifdef GUI_SIM_BACK_PANEL
    const std::vector<uint8_t>& picture = g_gui_sim_back_panel->picture();
    std::string block = kFrameTag + name + "/back_panel " + std::to_string(picture.size()) + "\n";
    block.append((const char*)picture.data(), picture.size());
    sim_harness_write(block.data(), block.size());
#endif
    gui_unlock(gui);
}

std::map<std::string, std::vector<uint8_t>> gui_sim_frames(const std::string& output) {
    std::map<std::string, std::vector<uint8_t>> frames;
    size_t pos = 0;
    while((pos = output.find(kFrameTag, pos)) != std::string::npos) {
        size_t start = pos + strlen(kFrameTag);
        size_t space = output.find(' ', start);
        size_t eol = output.find('\n', space);
        if(space == std::string::npos || eol == std::string::npos) break;
        std::string name = output.substr(start, space - start);
        size_t size = std::stoul(output.substr(space + 1, eol - space - 1));
        // A block cut short ends the parse, and the frames read before it are kept.
        if(eol + 1 + size > output.size()) break;
        // If a name was sent twice, the later frame replaces the earlier one.
        frames[name].assign(output.begin() + (long)eol + 1, output.begin() + (long)(eol + 1 + size));
        // Jumping over the counted bytes keeps pixel data that happens to contain the tag from
        // being read as a header.
        pos = eol + 1 + size;
    }
    return frames;
}

uint32_t gui_sim_pixel(const std::vector<uint8_t>& frame, GuiDisplayId display, int x, int y) {
    if(display == GuiDisplayIdBack) {
        // One byte per pixel: a grey of 0x40 comes back as 0x404040. x must stay below 160, or the
        // index lands in the next row.
        uint32_t v = frame.at((size_t)y * 160 + x);
        return v << 16 | v << 8 | v;
    }
    // Pixel (1, 2) starts at byte (2 * 72 + 1) * 3 = 435, with blue there, green at 436 and red at
    // 437.
    size_t i = ((size_t)y * 72 + x) * 3;
    return (uint32_t)frame.at(i + 2) << 16 | (uint32_t)frame.at(i + 1) << 8 | frame.at(i);
}

static std::string gui_sim_read(const std::string& path) {
    // A file that cannot be opened reads as an empty string, which gui_sim_golden reports as a
    // missing golden file.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Frames are compared as the PNG files they encode to (the simulator's own PNG writer).
std::string gui_sim_golden(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& name,
                           bool rgb) {
    bool grey = display == GuiDisplayIdBack;
    uint32_t width = grey ? 160 : 72, height = grey ? 80 : 16, channels = grey ? 1 : 3;
    if(frame.size() != (size_t)width * height * channels) return name + ": no frame of the right size";
    std::vector<uint8_t> pixels(frame.size());
    for(size_t i = 0; i < (size_t)width * height; i++) {
        // These frames need no reordering, so the first pass copies the whole frame and leaves the
        // loop; otherwise blue and red change places pixel by pixel.
        if(grey || rgb) {
            pixels = frame;
            break;
        } else {
            pixels[3 * i] = frame[3 * i + 2];
            pixels[3 * i + 1] = frame[3 * i + 1];
            pixels[3 * i + 2] = frame[3 * i];
        }
    }
    const char* src = std::getenv("MORVANE_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/tests/gui/golden/" + name + ".png";
    std::string error;
    if(std::getenv("MORVANE_UPDATE_GOLDEN")) return sim_png_write(path, width, height, channels, pixels, error) ? "" : error;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test processes running side by side from sharing a temporary file.
    std::string got = std::string(tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".png";
    if(!sim_png_write(got, width, height, channels, pixels, error)) return error;
    std::string a = gui_sim_read(got), b = gui_sim_read(path);
    std::remove(got.c_str());
    if(b.empty()) return "missing golden file " + path;
    return a == b ? "" : name + ": picture differs from " + path;
}

std::string gui_sim_card(bool with_assets) {
    // mkdtemp writes the chosen name into this array, so it must be writable.
    char tmpl[] = "/tmp/gui_card_XXXXXX";
    if(!mkdtemp(tmpl)) return "";
    std::string dir = tmpl;
    std::string sd = storage_test_bin("morvane-sd");
    std::string out;
    if(storage_test_shell(sd + " create " + dir + "/sd.img --size 320M", &out) != 0) return "";
    if(with_assets) {
        std::string assets = (test_host::binary_dir() / "scene_assets/apps_assets").string();
        if(storage_test_shell(sd + " put " + dir + "/sd.img " + assets + " /ext/apps_assets", &out) != 0) return "";
    }
    return dir;
}
