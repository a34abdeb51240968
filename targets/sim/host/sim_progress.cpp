/*
 * Draws the live status line of a run and words its closing texts. A thread asks a caller-supplied
 * function for the line and redraws it in place until stop() joins the thread and blanks the line.
 * The free functions use none of that state: they turn figures, a report or error messages into
 * strings.
 */
#include "targets/sim/host/sim_progress.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

// A second start while running is ignored. The members are set before the thread is created, so it
// sees their values; `line` is called on that thread and must be fit to run beside the simulation.
void SimProgress::start(int fd, std::function<std::string()> line, int period_ms) {
    if(running()) return;
    fd_ = fd;
    line_ = std::move(line);
    period_ms_ = period_ms;
    stop_ = false;
    thread_ = std::thread([this] {
        while(!stop_) {
            draw(line_());
            std::unique_lock<std::mutex> lk(mutex_);
            // Sleeps in 20 ms steps, ten for the default 200 ms, so stop() need not wait out a
            // whole period.
            for(int waited = 0; waited < period_ms_ && !stop_; waited += 20) {
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                lk.lock();
            }
        }
    });
}

void SimProgress::stop() {
    if(!running()) return;
    stop_ = true;
    // Joined before the blank draw, or the thread could put the line back. Joining also makes
    // running() false, so the destructor may call stop() again.
    thread_.join();
    draw("");
}

void SimProgress::draw(const std::string& text) {
    // Carriage return, the text, then clear to the end of the line.
    std::string out = "\r" + text + "\033[K";
    ssize_t n = write(fd_, out.data(), out.size());
    (void)n;
}

std::string sim_status_line(const std::string& stage, int percent, double virtual_seconds, double speed,
                            size_t width) {
    char buf[256];
    std::string pct = percent < 0 ? "  -" : std::to_string(percent);
    std::snprintf(buf, sizeof(buf), "%s%% | %.3f s virtual | %.1fx | ", pct.c_str(), virtual_seconds, speed);
    std::string line = std::string(buf) + stage;
    // The stage comes last, so it is what a narrow terminal loses first. A width of 0 means no
    // limit.
    if(line.size() > width && width > 0) line.resize(width);
    return line;
}

std::string sim_summary_table(const SimReport& r) {
    std::string out;
    char buf[256];
    // The update runs from the first stage's start to the last one's end, gaps included, so the
    // shares need not add up to 100%: stages at 1-3 s and 4-6 s give an update of 5 s and 40%
    // each.
    double update_start = r.stages.empty() ? 0 : r.stages.front().start;
    double update_end = r.stages.empty() ? 0 : r.stages.back().end;
    double update = update_end - update_start;
    out += " stage  description                          start s   duration s   share\n";
    for(const SimStageTime& s : r.stages) {
        double d = s.end - s.start;
        std::snprintf(buf, sizeof(buf), " %5d  %-34.34s %9.3f %12.3f %6.1f%%\n", s.stage, s.name.c_str(), s.start, d,
                      update > 0 ? 100.0 * d / update : 0.0);
        out += buf;
    }
    if(r.stages.empty()) out += "        (no update stage was reached)\n";
    std::snprintf(buf, sizeof(buf), "update: %.3f s on the device (virtual time); whole run %.3f s virtual, %.3f s wall",
                  update, r.virtual_seconds, r.wall_seconds);
    out += buf;
    if(r.wall_seconds > 0) {
        std::snprintf(buf, sizeof(buf), " (%.1fx)", r.virtual_seconds / r.wall_seconds);
        out += buf;
    }
    out += "\noutcome: " + r.outcome + "\n";
    return out;
}

namespace {

struct Hint {
    const char* match; // in the status or an error line
    const char* text;
};

// Order matters: the first entry that matches wins. The " N " in a text is the spot
// with_device_target fills in.
const Hint kHints[] = {
    {"Target mismatch", "the package was built for another hardware target: rebuild it with morvane-pack build "
                        "--target N for the device's target"},
    {"HW version mismatch", "the OTP area is provisioned for another hardware target than the one the image is "
                            "built for: leave out --otp-target, or remove the OTP file to have it made anew"},
    {"Manifest pointer error", "the card holds no staged update: stage a package with morvane-pack stage IMG DIR"},
    {"CRC mismatch", "a package file differs from what its manifest says: rebuild the package and stage it again"},
    {"Manifest load error", "the package's update.json cannot be used: rebuild it with morvane-pack build"},
    {"Invalid manifest", "the package's update.json cannot be used: rebuild it with morvane-pack build"},
    {"No DFU file", "a part the manifest names is missing on the card: stage the whole package again"},
    {"No 917 FW file", "a part the manifest names is missing on the card: stage the whole package again"},
    {"No NWP FW file", "a part the manifest names is missing on the card: stage the whole package again"},
    {"No Resources file", "a part the manifest names is missing on the card: stage the whole package again"},
};

} // namespace

// The device's own target, from "... device is 'N'", put in place of the hint's N.
std::string with_device_target(std::string text, const std::string& line) {
    size_t at = line.find("device is '");
    size_t n = text.find(" N ");
    if(at == std::string::npos || n == std::string::npos) return text;
    // 11 is the length of "device is '". From "device is '22'" this takes 22, and only the N
    // between the blanks is replaced, giving "--target 22 for".
    std::string target = line.substr(at + 11, line.find('\'', at + 11) - at - 11);
    return text.replace(n + 1, 1, target);
}

std::string sim_failure_hint(const std::string& status, const std::vector<std::string>& error_lines) {
    // Table order outranks the order of the error lines. A match in the status returns the text
    // unchanged; only an error line can supply the device's target.
    for(const Hint& h : kHints) {
        if(status.find(h.match) != std::string::npos) return h.text;
        for(const std::string& l : error_lines)
            if(l.find(h.match) != std::string::npos) return with_device_target(h.text, l);
    }
    return "";
}
