// gui_gallery: pictures of every view module on both displays, as a user of the toolkit sees them.
// Builds each view with sample content on the simulated board, presses keys, and writes for every
// step OUT/NAME_front.png and OUT/NAME_back.png (what the front and back panel models show) and
// OUT/NAME_front_frame.png and OUT/NAME_back_frame.png (the GUI's own frames of both displays).
#include "tests/gui/gui_views.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const char kUsage[] =
    "usage: gui_gallery --out DIR [--scale N]\n"
    "  writes DIR/NAME_front.png and DIR/NAME_back.png (the panels' pictures) and\n"
    "  DIR/NAME_front_frame.png and DIR/NAME_back_frame.png (the GUI's frames) for every step\n"
    "  --scale N   each pixel as N x N pixels (default 1)\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "gui_gallery: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string out;
    int scale = 1;
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if(arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if(arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if(arg == "--scale" && i + 1 < argc) {
            scale = std::atoi(argv[++i]);
            if(scale < 1 || scale > 64) return fail("--scale: a number from 1 to 64");
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if(out.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The tools and assets come from the build tree this program was built in.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    if(!std::getenv("MORVANE_BINARY_DIR") && !ec)
        setenv("MORVANE_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
    std::filesystem::create_directories(out, ec);
    if(ec) return fail(out + ": " + ec.message());
    std::string card = gui_views_card();
    if(card.empty()) return fail("cannot make the card image (are morvane-sd and the assets built?)");
    SimRunResult r = gui_sim_run(card + "/sd.img", gui_views_gallery, 120);
    std::filesystem::remove_all(card, ec);
    if(r.exit_code != 0 || !r.failures.empty()) return fail("the gallery run failed\n" + r.describe());
    std::map<std::string, std::vector<uint8_t>> frames = gui_sim_frames(r.output);
    for(const std::string& shot : gui_views_shots()) {
        for(const GuiViewsPicture& o : kGuiViewsPictures) {
            auto it = frames.find(shot + o.key);
            if(it == frames.end()) return fail("no picture " + shot + o.key);
            std::string path = out + "/" + shot + o.suffix + ".png";
            if(!gui_views_write_png(it->second, o.display, path, scale, o.rgb)) return fail("cannot write " + path);
        }
    }
    std::printf("gui_gallery: %zu pictures in %s\n", gui_views_shots().size() * std::size(kGuiViewsPictures), out.c_str());
    return 0;
}
