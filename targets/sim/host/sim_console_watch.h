// Watches the bytes the firmware sends on the debug console, to learn what the device did: a
// crash report, the update's stages as the update task logs them, and the executor's final word
// ("Update completed", or "Update failed: <text>" with the failure scene's text).
#pragma once

#include <chip/chip_usart_sim.h>

#include <cstdint>
#include <functional>
#include <string>

#include "targets/sim/host/sim_report.h"

class SimConsoleWatch {
public:
    // Monitors the port's transmit line beside whatever sink it has.
    void attach(ChipUsartId id);
    void feed(uint8_t byte);

    bool crashed() const { return crashed_; }
    bool failed() const { return failed_; }
    bool completed() const { return completed_; }
    // The device's last status: the failure scene's text, or "Update completed".
    const std::string& status() const { return status_; }
    // Stage times from the update task's "Stage N, progress P" lines (seconds of virtual time).
    const std::vector<SimStageTime>& stages() const { return stages_; }
    // The device's error lines ("[E][Tag] text") of the update, oldest first: the lines that
    // explain a failure (at most the last 8 since the update started).
    const std::vector<std::string>& error_lines() const { return errors_; }
    // The overall percentage as the device computes it at the start of the current stage, from
    // the stage weights of the parts this update holds; -1 before the update's stage groups are known.
    int overall_percent() const { return percent_; }
    // Closes the stage still open at the end of the run.
    void close_stages(double end_seconds);
    // Wall seconds since the run started (set by the simulator; stage records carry both clocks).
    std::function<double()> wall_clock;
    // Called once when the executor reports the failed update.
    std::function<void()> on_failure;
    // Called once when the update task enters its first stage.
    std::function<void()> on_update_start;
    // Called for every complete line.
    std::function<void()> on_line;
    // Called at each stage change: the stage, its name and the overall percentage (-1: unknown).
    std::function<void(int stage, const std::string& name, int percent)> on_stage;

private:
    static void monitor(void* context, uint8_t byte, uint32_t baud);
    void line(const std::string& text);
    std::string tail_;
    std::string line_;
    bool crashed_ = false;
    bool failed_ = false;
    bool completed_ = false;
    std::string status_;
    std::vector<SimStageTime> stages_;
    std::vector<std::string> errors_;
    unsigned groups_ = 0;
    int percent_ = -1;
};

// The stage's name as the device shows it (a stand-in table when the image has no update task).
const char* sim_stage_name(int stage);
// The overall percentage at the start of `stage` for an update of these stage groups, computed
// from the image's stage weights as the update task computes it; -1 when unknown.
int sim_overall_percent(unsigned groups, int stage);
