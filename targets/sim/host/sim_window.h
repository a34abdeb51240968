// The live window of morvane-sim (--window): both panels as a person sees them (the view of
// tools/panel_view), with the live status line under them, redrawn by a host thread of its own
// from the latest pictures of the panel models. Built with SDL2 when the build found it; without
// it `open` says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SimWindow {
public:
    SimWindow();
    ~SimWindow();
    // Opens the window and starts its thread; `status` gives the status line and `on_close` is
    // called once when the user closes the window (both on the window's thread). False with
    // `error` set when there is no window to be had.
    bool open(std::function<std::string()> status, std::function<void()> on_close, std::string& error);
    // The panels' latest pictures (any thread): front 72×16 RGB, back 160×80 grey.
    void show_front(const std::vector<uint8_t>& picture);
    void show_back(const std::vector<uint8_t>& picture);
    // Draws the final state once more, writes what the window shows to `shot` as PNG when it is
    // not empty, and closes the window. False with `error` set when the picture cannot be written.
    bool close(const std::string& shot, std::string& error);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
