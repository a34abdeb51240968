/*
 * Finds the scene announcements in a console log and picks one panel state to stand for each. The
 * first step yields scenes with their times in text order; the second treats the time up to the
 * next announcement as the scene's window and searches the states in it. It relies on both lists
 * being in time order.
 */
#include "tools/morvane-frames/frames_scenes.h"

#include <regex>

namespace {

// The executor's status lines and the scene each one starts.
struct SceneLine {
    const char* text;
    // True matches a line that starts with the text, false only the exact line.
    bool prefix;
    const char* scene;
};
constexpr SceneLine kSceneLines[] = {
    {"Installing update", false, "install"},
    {"Update failed", true, "failure"},
    {"Update completed", false, "success"},
    {"Restarting device", false, "reboot"},
};

} // namespace

std::vector<FramesScene> frames_scenes_from_console(const std::string& console) {
    // "12345 <colour>[I][UpdExec] <reset>Installing update": milliseconds, level, tag, text.
    static const std::regex re("([0-9]+) (?:\x1b\\[[0-9;]*m)?\\[[IEWD]\\]\\[UpdExec\\] (?:\x1b\\[0m)?([^\r\n]*)");
    std::vector<FramesScene> out;
    for(std::sregex_iterator it(console.begin(), console.end(), re), end; it != end; ++it) {
        std::string text = (*it)[2];
        for(const SceneLine& l : kSceneLines)
            if(l.prefix ? text.rfind(l.text, 0) == 0 : text == l.text) {
                out.push_back({l.scene, uint32_t(std::stoul((*it)[1]))});
                break;
            }
    }
    return out;
}

// With scenes at 100 and 500 ms and states at 120, 400 and 600, the first scene takes the state of
// 120: it is shown for 280 ms, against 100 for the one at 400, which is cut off at 500.
std::vector<std::pair<FramesScene, const FramesState*>> frames_scene_states(const std::vector<FramesScene>& scenes,
                                                                            const std::vector<FramesState>& states) {
    std::vector<std::pair<FramesScene, const FramesState*>> out;
    for(size_t k = 0; k < scenes.size(); k++) {
        uint64_t from = scenes[k].ms, to = k + 1 < scenes.size() ? scenes[k + 1].ms : UINT64_MAX;
        const FramesState* best = nullptr;
        uint64_t best_shown = 0;
        for(size_t i = 0; i < states.size(); i++) {
            if(states[i].ms < from || states[i].ms >= to) continue;
            uint64_t until = i + 1 < states.size() ? std::min<uint64_t>(states[i + 1].ms, to) : states[i].ms;
            uint64_t shown = until - states[i].ms;
            // The `!best` test lets in a state shown for 0 ms, such as the run's last.
            if(!best || shown > best_shown) {
                best = &states[i];
                best_shown = shown;
            }
        }
        if(best) out.push_back({scenes[k], best});
    }
    return out;
}
