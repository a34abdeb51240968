// The scenes the update showed, as its debug console announced them: "Installing update",
// "Update failed ...", "Update completed", "Restarting device" from the update executor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/morvane-frames/frames_timeline.h"

struct FramesScene {
    std::string name; // install, failure, success, reboot
    uint32_t ms = 0;  // when the console announced it
};

// The scenes in the order the console text announced them.
std::vector<FramesScene> frames_scenes_from_console(const std::string& console);

// The state that stands for each scene: of the states that began between the scene's
// announcement and the next one's, the one shown longest (the run's last state counts as shown
// for no time), ties to the earlier one. Scenes in which no state began are left out.
std::vector<std::pair<FramesScene, const FramesState*>> frames_scene_states(const std::vector<FramesScene>& scenes,
                                                                            const std::vector<FramesState>& states);
