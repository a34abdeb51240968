#include "targets/sim/host/sim_console_watch.h"

#include <applications/system/updater/update_executor/worker/update_task.h>

#include <cstdio>
#include <cstdlib>

namespace {
// The crash routine's report starts with this marker.
const std::string kCrashMarker = "\033[0;31m[CRASH]";
const std::string kReset = "\033[0m";
} // namespace

void SimConsoleWatch::attach(ChipUsartId id) { chip_usart_set_tx_monitor(id, monitor, this); }

void SimConsoleWatch::monitor(void* context, uint8_t byte, uint32_t) {
    static_cast<SimConsoleWatch*>(context)->feed(byte);
}

void SimConsoleWatch::feed(uint8_t byte) {
    tail_.push_back(char(byte));
    if(tail_.size() > kCrashMarker.size()) tail_.erase(0, tail_.size() - kCrashMarker.size());
    if(tail_ == kCrashMarker) crashed_ = true;
    if(byte == '\n') {
        if(!line_.empty() && line_.back() == '\r') line_.pop_back();
        line(line_);
        line_.clear();
        if(on_line) on_line();
    } else if(line_.size() < 4096) {
        line_.push_back(char(byte));
    }
}

// A log line: "<tick> <colour>[L][Tag] <reset><text>".
void SimConsoleWatch::line(const std::string& l) {
    size_t blank = l.find(' ');
    if(blank == std::string::npos || blank == 0) return;
    char* end = nullptr;
    unsigned long tick = std::strtoul(l.c_str(), &end, 10);
    if(end != l.c_str() + blank) return;
    size_t tag_open = l.find("][", blank);
    size_t text_at = l.find(kReset, blank);
    if(tag_open == std::string::npos || text_at == std::string::npos || tag_open < 1) return;
    char level = l[tag_open - 1];
    std::string tag = l.substr(tag_open + 2, l.find(']', tag_open + 2) - tag_open - 2);
    std::string text = l.substr(text_at + kReset.size());
    double at = double(tick) / 1000.0;

    int stage = 0, progress = 0;
    if(tag == "UpdExecWorker" && std::sscanf(text.c_str(), "Stage %d, progress %d", &stage, &progress) == 2) {
        if(stages_.empty() && on_update_start) on_update_start();
        if(stages_.empty() || stages_.back().stage != stage) {
            close_stages(at);
            stages_.push_back({stage, sim_stage_name(stage), at, -1, wall_clock ? wall_clock() : 0, 0});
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

void SimConsoleWatch::close_stages(double end_seconds) {
    if(!stages_.empty() && stages_.back().end < 0) {
        stages_.back().end = end_seconds;
        stages_.back().wall_end = wall_clock ? wall_clock() : 0;
    }
}

// The image's own table of stage names (a weak reference: an image without the update task has none).
extern "C" const char* update_task_stage_get_descr(UpdateExecutorTaskStage stage) __attribute__((weak));

const char* sim_stage_name(int stage) {
    if(update_task_stage_get_descr && stage >= 0 && stage <= 255) {
        if(const char* name = update_task_stage_get_descr(UpdateExecutorTaskStage(stage))) return name;
    }
    return "?";
}
