// morvane-frames: the pictures of a run as a person sees them, from what `morvane-sim --frames`
// wrote: a picture of each scene with both panels side by side, and the animation of the run.
#include "tools/host_cli/cli_args.h"
#include "tools/morvane-asset/asset_png.h"
#include "tools/morvane-frames/frames_gif.h"
#include "tools/morvane-frames/frames_scenes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The exit codes and scene names listed here repeat what main returns and what the scene table
// holds, so they change together.
const char* kUsage =
    "usage: morvane-frames FRAMES_DIR --out DIR [--console FILE]\n"
    "Composes the panel pictures morvane-sim --frames FRAMES_DIR wrote into what a person sees:\n"
    "the front LED matrix and the back OLED side by side, enlarged with their pixel gaps.\n"
    "  --out DIR        where the pictures go (made when missing):\n"
    "                   DIR/update.gif  the whole run at real speed, looping\n"
    "                   DIR/scene-N-NAME.png  with --console, one picture of each scene\n"
    "                   (install, failure, success, reboot) in the order shown\n"
    "  --console FILE   the run's debug console (morvane-sim --console FILE): when each scene began\n"
    "  -h, --help       this text\n"
    "  --version        the version line\n"
    "Prints the name of every file it writes. Exit codes: 0 done, 1 a file cannot be read or\n"
    "written, 2 usage error.\n";

int fail(const std::string& message, int code) {
    std::fprintf(stderr, "morvane-frames: %s\n", message.c_str());
    return code;
}

bool read_text(const std::string& path, std::string& out, std::string& error) {
    std::error_code ec;
    // Opening a folder can succeed on Linux and then read as nothing, so it is turned away before
    // the stream is made.
    if(std::filesystem::is_directory(path, ec)) {
        error = path + ": a folder, not a console file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if(!in) {
        error = path + (std::filesystem::exists(path, ec) ? ": cannot be read" : ": no such file");
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// One picture per scene; returns false on the first that cannot be written.
bool write_scenes(const std::string& out, const std::string& console, const std::vector<FramesState>& states,
                  std::string& error) {
    // The result holds pointers into `states`, which must stay unchanged while the loop runs.
    auto scenes = frames_scene_states(frames_scenes_from_console(console), states);
    if(scenes.empty()) std::printf("no scenes announced on the console\n");
    int n = 0;
    for(auto& [scene, state] : scenes) {
        PanelViewImage view = panel_view_compose(state->front, state->back);
        // The counter advances only for scenes that have a state, so file numbers run 1, 2, 3
        // without gaps even when a scene was left out.
        std::string path = out + "/scene-" + std::to_string(++n) + "-" + scene.name + ".png";
        if(!asset_png_write(path, AssetImage{view.width, view.height, 3, view.pixels})) {
            error = path + ": cannot be written";
            return false;
        }
        // Milliseconds shown as seconds with padded decimals: 12045 prints as 12.045.
        std::printf("%s (%s, shown at %u.%03u s)\n", path.c_str(), scene.name.c_str(), state->ms / 1000,
                    state->ms % 1000);
    }
    return true;
}

} // namespace

// Inputs are read before the output folder is made, so a bad argument or an unreadable picture
// leaves nothing behind. Scene pictures come before the animation, and those already written stay
// when a later step fails.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if(cli_answer_help_or_version(args, "morvane-frames", kUsage)) return 0;
    std::string out, console_path, error;
    std::vector<std::string> positional;
    if(!cli_parse({cli_string("--out", out), cli_string("--console", console_path)}, args, positional, error))
        return fail(error, 2);
    if(positional.size() != 1) return fail("expected one FRAMES_DIR (see --help)", 2);
    if(out.empty()) return fail("--out DIR is required", 2);
    std::string console;
    // An empty path counts as no --console, and no scene pictures are made then.
    if(!console_path.empty() && !read_text(console_path, console, error)) return fail("--console: " + error, 1);
    std::vector<FramesState> states;
    if(!frames_read_timeline(positional[0], states, error)) return fail(error, 1);
    std::error_code ec;
    // An existing folder is fine: `ec` is set only when the folder cannot be made.
    std::filesystem::create_directories(out, ec);
    if(ec) return fail(out + ": cannot be made (" + ec.message() + ")", 1);
    if(!console_path.empty() && !write_scenes(out, console, states, error)) return fail(error, 1);
    std::string gif = out + "/update.gif";
    if(!frames_write_gif(gif, states, error)) return fail(error, 1);
    // The schedule is computed again just for the count, which can be smaller than the number of
    // states because those that round to no time are left out.
    std::printf("%s (the run at real speed, %zu pictures)\n", gif.c_str(), frames_gif_schedule(states).size());
    return 0;
}
