// morvane-sim built without SDL2: no live window.
#include "targets/sim/host/sim_window.h"

// Empty, but it must be complete here: the unique_ptr member needs that where the destructor is
// defined.
struct SimWindow::Impl {};

SimWindow::SimWindow() = default;
SimWindow::~SimWindow() = default;

bool SimWindow::open(std::function<std::string()>, std::function<void()>, std::string& error) {
    error = "this morvane-sim was built without SDL2 (install libsdl2-dev and rebuild); use --frames DIR for pictures";
    return false;
}
void SimWindow::show_front(const std::vector<uint8_t>&) {}
void SimWindow::show_back(const std::vector<uint8_t>&) {}
// Succeeds without writing a picture, as there is never a window or thread to end.
bool SimWindow::close(const std::string&, std::string&) { return true; }
