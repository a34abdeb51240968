// What a person at a terminal sees of a run: one live status line on standard error, replaced in
// place while the simulation runs, and a summary table at the end. The line is drawn by a host
// thread of its own from a snapshot the simulator updates; it never touches the simulation, so a
// run is the same with and without it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "targets/sim/host/sim_report.h"

class SimProgress {
public:
    ~SimProgress() { stop(); }
    // Starts redrawing `line()` every `period_ms` on the terminal `fd`.
    void start(int fd, std::function<std::string()> line, int period_ms = 200);
    // Stops the thread and clears the line (nothing when it never started).
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void draw(const std::string& text);
    std::function<std::string()> line_;
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    int period_ms_ = 200;
};

// "Writing flash · 42% · 12.345 s virtual · 8.1x", cut to `width` columns.
std::string sim_status_line(const std::string& stage, int percent, double virtual_seconds, double speed,
                            size_t width);

// The table printed at the end: every stage with its virtual start, duration and share of the
// update, the predicted duration on the device and the outcome.
std::string sim_summary_table(const SimReport& report);

// A one-line hint for a failure whose cause lies in what the user gave the device (a package
// built for another target, no staged package, a damaged package); "" otherwise.
std::string sim_failure_hint(const std::string& status, const std::vector<std::string>& error_lines);
