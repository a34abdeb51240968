/*
 * Turns the debug console's byte stream into the state of the update run. Each transmitted byte
 * goes through feed(), which looks for the crash marker and gathers lines; each finished line goes
 * to line(), which takes the log format apart and updates stages, errors, status and the overall
 * percentage. The callbacks run inside this path, so the owner sets them before the firmware
 * starts. The percentage depends on the stage groups line arriving before the stage lines, because
 * its mask selects the weights to count.
 */
#include "targets/sim/host/sim_console_watch.h"

#include <applications/system/updater/update_executor/worker/update_task.h>

#include <cstdio>
#include <cstdlib>

namespace {
// The crash routine's report starts with this marker.
const std::string kCrashMarker = "\033[0;31m[CRASH]";
const std::string kReset = "\033[0m";
const size_t kMaxErrorLines = 8;
} // namespace

void SimConsoleWatch::attach(ChipUsartId id) { chip_usart_set_tx_monitor(id, monitor, this); }

void SimConsoleWatch::monitor(void* context, uint8_t byte, uint32_t) {
    static_cast<SimConsoleWatch*>(context)->feed(byte);
}

// The crash marker is matched on a sliding window of the last bytes, not on lines, so a crash is
// seen even when the report never ends its line or starts in the middle of one.
void SimConsoleWatch::feed(uint8_t byte) {
    tail_.push_back(char(byte));
    if(tail_.size() > kCrashMarker.size()) tail_.erase(0, tail_.size() - kCrashMarker.size());
    if(tail_ == kCrashMarker) crashed_ = true;
    if(byte == '\n') {
        if(!line_.empty() && line_.back() == '\r') line_.pop_back();
        line(line_);
        line_.clear();
        // Runs after line(), so the callback sees the state already updated, and also for lines
        // that line() does not recognise.
        if(on_line) on_line();
    } else if(line_.size() < 4096) {
        // Past 4096 bytes the rest of the line is dropped until the newline; the kept start is
        // still parsed.
        line_.push_back(char(byte));
    }
}

// A log line: "<tick> <colour>[L][Tag] <reset><text>".
void SimConsoleWatch::line(const std::string& l) {
    size_t blank = l.find(' ');
    if(blank == std::string::npos || blank == 0) return;
    char* end = nullptr;
    unsigned long tick = std::strtoul(l.c_str(), &end, 10);
    // The first blank must directly follow the number: "5120 ..." passes and gives 5.12 s, while
    // "5120x ..." is not a log line.
    if(end != l.c_str() + blank) return;
    size_t tag_open = l.find("][", blank);
    size_t text_at = l.find(kReset, blank);
    if(tag_open == std::string::npos || text_at == std::string::npos || tag_open < 1) return;
    // The level is the single character before "][": in "[E][UpdExec]" that is E, and the tag runs
    // up to the next "]".
    char level = l[tag_open - 1];
    std::string tag = l.substr(tag_open + 2, l.find(']', tag_open + 2) - tag_open - 2);
    std::string text = l.substr(text_at + kReset.size());
    double at = double(tick) / 1000.0;

    int stage = 0, progress = 0;
    unsigned groups = 0, points = 0;
    // The executor's failure line is left out here because its text becomes the status.
    if(level == 'E' && !(tag == "UpdExec" && text.rfind("Update failed: ", 0) == 0)) {
        if(errors_.size() == kMaxErrorLines) errors_.erase(errors_.begin());
        errors_.push_back("[E][" + tag + "] " + text);
    }
    if(tag == "UpdExecWorker" && std::sscanf(text.c_str(), "Stage groups 0x%x, %u points", &groups, &points) == 2) {
        groups_ = groups;
    } else if(tag == "UpdExecWorker" && std::sscanf(text.c_str(), "Stage %d, progress %d", &stage, &progress) == 2) {
        if(stages_.empty()) {
            // Errors of the boot before the update explain nothing about it.
            errors_.clear();
            if(on_update_start) on_update_start();
        }
        percent_ = sim_overall_percent(groups_, stage);
        // Further progress lines of the same stage open no new record. The previous stage is
        // closed first, since close_stages() only looks at the last one.
        if(stages_.empty() || stages_.back().stage != stage) {
            close_stages(at);
            stages_.push_back({stage, sim_stage_name(stage), at, -1, wall_clock ? wall_clock() : 0, 0});
            if(on_stage) on_stage(stage, stages_.back().name, percent_);
        }
    } else if(tag == "UpdExec" && level == 'E' && text.rfind("Update failed: ", 0) == 0 && !failed_) {
        // The scene shows the code on a line of its own.
        status_ = text.substr(15);
        size_t code = status_.rfind(" #[");
        if(code != std::string::npos) status_[code] = '\n';
        failed_ = true;
        close_stages(at);
        if(on_failure) on_failure();
    } else if(tag == "UpdExec" && text == "Update completed") {
        completed_ = true;
        status_ = text;
    }
}

// A negative end marks an open stage, so a second call changes nothing: a stage closed at the
// failure keeps that time when the run ends later.
void SimConsoleWatch::close_stages(double end_seconds) {
    if(!stages_.empty() && stages_.back().end < 0) {
        stages_.back().end = end_seconds;
        stages_.back().wall_end = wall_clock ? wall_clock() : 0;
    }
}

// The image's own tables of stage names and weights (weak references: an image without the
// update task has none).
extern "C" const char* update_task_stage_get_descr(UpdateExecutorTaskStage stage) __attribute__((weak));
extern "C" uint8_t update_task_stage_get_weight(UpdateExecutorTaskStage stage) __attribute__((weak));
extern "C" UpdateExecutorTaskStageGroup update_task_stage_get_group(UpdateExecutorTaskStage stage)
    __attribute__((weak));

// Sums the weights of the stages whose group is in the mask; those before the current stage count
// as done. With weights 10, 30 and 60, the start of the third gives 40 * 100 / 100 = 40. An empty
// mask leaves the total at 0 and gives -1.
int sim_overall_percent(unsigned groups, int stage) {
    if(!update_task_stage_get_weight || !update_task_stage_get_group || stage < 0) return -1;
    if(stage >= UpdateExecutorTaskStageCompleted) return stage == UpdateExecutorTaskStageCompleted ? 100 : -1;
    unsigned done = 0, total = 0;
    for(int i = 0; i < UpdateExecutorTaskStageMAX; i++) {
        if(!(update_task_stage_get_group(UpdateExecutorTaskStage(i)) & groups)) continue;
        unsigned w = update_task_stage_get_weight(UpdateExecutorTaskStage(i));
        total += w;
        if(i < stage) done += w;
    }
    return total ? int(done * 100 / total) : -1;
}

const char* sim_stage_name(int stage) {
    if(update_task_stage_get_descr && stage >= 0 && stage <= 255) {
        if(const char* name = update_task_stage_get_descr(UpdateExecutorTaskStage(stage))) return name;
    }
    return "?";
}
