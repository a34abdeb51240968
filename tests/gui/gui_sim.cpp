#include "tests/gui/gui_sim.h"

#include "tools/morvane-asset/asset_png.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

static const char kFrameTag[] = "\x01GUIFRAME ";

void gui_sim_send_frames(Gui* gui, const std::string& name, uint32_t ms) {
    velk_delay_ms(ms);
    gui_lock(gui);
    for(int id = 0; id < GuiDisplayIdMax; id++) {
        const GuiDisplayParameters* p = gui_display_get_parameters((GuiDisplayId)id);
        std::string header = kFrameTag + name + (id == GuiDisplayIdFront ? "/front " : "/back ") +
                             std::to_string(p->buffer_size) + "\n";
        std::string block = header;
        block.append((const char*)gui_display_get_frame_buffer(gui, (GuiDisplayId)id), p->buffer_size);
        sim_harness_write(block.data(), block.size());
    }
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
        if(eol + 1 + size > output.size()) break;
        frames[name].assign(output.begin() + (long)eol + 1, output.begin() + (long)(eol + 1 + size));
        pos = eol + 1 + size;
    }
    return frames;
}

uint32_t gui_sim_pixel(const std::vector<uint8_t>& frame, GuiDisplayId display, int x, int y) {
    if(display == GuiDisplayIdBack) {
        uint32_t v = frame.at((size_t)y * 160 + x);
        return v << 16 | v << 8 | v;
    }
    size_t i = ((size_t)y * 72 + x) * 3;
    return (uint32_t)frame.at(i + 2) << 16 | (uint32_t)frame.at(i + 1) << 8 | frame.at(i);
}

std::string gui_sim_golden(const std::vector<uint8_t>& frame, GuiDisplayId display, const std::string& name) {
    bool grey = display == GuiDisplayIdBack;
    AssetImage img;
    img.width = grey ? 160 : 72;
    img.height = grey ? 80 : 16;
    img.channels = grey ? 1 : 3;
    if(frame.size() != (size_t)img.width * img.height * img.channels) return name + ": no frame of the right size";
    img.pixels.resize(frame.size());
    for(size_t i = 0; i < (size_t)img.width * img.height; i++) {
        if(grey) {
            img.pixels[i] = frame[i];
        } else {
            img.pixels[3 * i] = frame[3 * i + 2];
            img.pixels[3 * i + 1] = frame[3 * i + 1];
            img.pixels[3 * i + 2] = frame[3 * i];
        }
    }
    const char* src = std::getenv("MORVANE_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/tests/gui/golden/" + name + ".png";
    if(std::getenv("MORVANE_UPDATE_GOLDEN")) return asset_png_write(path, img) ? "" : "cannot write " + path;
    AssetImage gold;
    if(!asset_png_read(path, &gold)) return "missing golden file " + path;
    if(gold.width != img.width || gold.height != img.height) return "size differs from " + path;
    for(uint32_t y = 0; y < img.height; y++) {
        for(uint32_t x = 0; x < img.width; x++) {
            const uint8_t* g = &gold.pixels[((size_t)y * img.width + x) * 4];
            const uint8_t* p = &img.pixels[((size_t)y * img.width + x) * img.channels];
            bool same = grey ? (g[0] == p[0] && g[1] == p[0] && g[2] == p[0])
                             : (g[0] == p[0] && g[1] == p[1] && g[2] == p[2]);
            if(!same)
                return name + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs from " + path;
        }
    }
    return "";
}

std::string gui_sim_card(bool with_assets) {
    char tmpl[] = "/tmp/gui_card_XXXXXX";
    if(!mkdtemp(tmpl)) return "";
    std::string dir = tmpl;
    std::string sd = storage_test_bin("morvane-sd");
    std::string out;
    if(storage_test_shell(sd + " create " + dir + "/sd.img --size 320M", &out) != 0) return "";
    if(with_assets) {
        const char* bin = std::getenv("MORVANE_BINARY_DIR");
        std::string assets = std::string(bin ? bin : ".") + "/scene_assets/apps_assets";
        if(storage_test_shell(sd + " put " + dir + "/sd.img " + assets + " /ext/apps_assets", &out) != 0) return "";
    }
    return dir;
}
