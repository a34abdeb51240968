// The JSON summary morvane-sim writes with --report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimStageTime {
    int stage;
    std::string name;
    double start, end;           // virtual seconds
    double wall_start, wall_end; // wall seconds since the simulator started
};

struct SimReport {
    std::string outcome = "stopped"; // success | failure | crash | stopped | power-cut | hang | interrupted | error
    std::string status;              // the status text the device showed last
    std::vector<std::string> errors; // the console's error lines that explain a failure
    std::string hint;                // what the user can do about it ("" when nothing to say)
    double virtual_seconds = 0;
    double wall_seconds = 0;
    uint64_t heap_total = 0, heap_min_free = 0, heap_free_at_end = 0;
    int64_t heap_free_at_update_start = -1; // -1: no update started
    std::vector<SimStageTime> stages;
    // With outcome "hang": every task, with its priority, state and what it waits on.
    std::vector<std::string> tasks;
    // Each model adds one member of "models": a name and a function that returns its JSON value.
    std::vector<std::pair<std::string, std::function<std::string()>>> models;
};

std::string sim_json_string(const std::string& text);
std::string sim_json_number(double value);
std::string sim_report_to_json(const SimReport& report);
// Writes the report atomically (temporary file, then rename), or to standard output for "-".
// False with the system's reason in `error` when it cannot be written.
bool sim_report_write(const SimReport& report, const std::string& path, std::string& error);
// Whether a report can be written at `path` ("-" always can): checked before the run starts, so
// that a long run does not end without its report. False with the reason in `error`.
bool sim_report_check_path(const std::string& path, std::string& error);
