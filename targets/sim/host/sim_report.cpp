/*
 * Turns the results of a run into JSON text and puts it in a file or on standard output. The
 * writer builds the whole text in memory, through the string and number helpers, before it opens
 * anything. The path check is separate and makes no file, so a write can still fail after it
 * passed. Failures come back as false with a one-line message in `error`.
 */
#include "targets/sim/host/sim_report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string sim_json_string(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the 0x20 test:
    // UTF-8 text passes through byte for byte.
    for(unsigned char c : text) {
        switch(c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if(c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity, so these become null. Whole numbers below 1e15, where a double
// holds every integer exactly, print in full: 3.0 gives 3. The rest keep nine significant digits:
// 1234567.891 gives 1234567.89.
std::string sim_json_number(double value) {
    if(!std::isfinite(value)) return "null";
    char buf[64];
    if(value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(buf, sizeof(buf), "%.0f", value);
    else
        std::snprintf(buf, sizeof(buf), "%.9g", value);
    return buf;
}

// "models" comes last and is always written, so the members before it can all end in a comma, even
// when "tasks" is left out.
std::string sim_report_to_json(const SimReport& r) {
    std::string j = "{\n";
    j += "  \"outcome\": " + sim_json_string(r.outcome) + ",\n";
    j += "  \"status\": " + sim_json_string(r.status) + ",\n";
    j += "  \"errors\": [";
    for(size_t i = 0; i < r.errors.size(); i++) j += (i ? ", " : "") + sim_json_string(r.errors[i]);
    j += "],\n";
    j += "  \"hint\": " + sim_json_string(r.hint) + ",\n";
    j += "  \"virtual_seconds\": " + sim_json_number(r.virtual_seconds) + ",\n";
    j += "  \"wall_seconds\": " + sim_json_number(r.wall_seconds) + ",\n";
    j += "  \"heap\": {\"total\": " + sim_json_number(double(r.heap_total)) +
         ", \"min_free\": " + sim_json_number(double(r.heap_min_free)) +
         ", \"free_at_update_start\": " +
         (r.heap_free_at_update_start < 0 ? std::string("null") : sim_json_number(double(r.heap_free_at_update_start))) +
         ", \"free_at_end\": " + sim_json_number(double(r.heap_free_at_end)) + "},\n";
    j += "  \"stages\": [";
    for(size_t i = 0; i < r.stages.size(); i++) {
        const auto& s = r.stages[i];
        j += std::string(i ? ",\n    " : "\n    ") + "{\"stage\": " + std::to_string(s.stage) +
             ", \"name\": " + sim_json_string(s.name) + ", \"start\": " + sim_json_number(s.start) +
             ", \"end\": " + sim_json_number(s.end) + ", \"wall_start\": " + sim_json_number(s.wall_start) +
             ", \"wall_end\": " + sim_json_number(s.wall_end) + "}";
    }
    j += r.stages.empty() ? "],\n" : "\n  ],\n";
    if(!r.tasks.empty()) {
        j += "  \"tasks\": [";
        for(size_t i = 0; i < r.tasks.size(); i++) j += std::string(i ? ",\n    " : "\n    ") + sim_json_string(r.tasks[i]);
        j += "\n  ],\n";
    }
    j += "  \"models\": {";
    // The function's result goes in unquoted, so it must already be valid JSON; it is called only
    // now, while the report is built.
    for(size_t i = 0; i < r.models.size(); i++)
        j += std::string(i ? ",\n    " : "\n    ") + sim_json_string(r.models[i].first) + ": " +
             r.models[i].second();
    j += r.models.empty() ? "}\n" : "\n  }\n";
    return j + "}\n";
}

bool sim_report_write(const SimReport& r, const std::string& path, std::string& error) {
    std::string j = sim_report_to_json(r);
    if(path == "-") {
        bool ok = std::fwrite(j.data(), 1, j.size(), stdout) == j.size() && std::fflush(stdout) == 0;
        if(!ok) error = std::string("standard output: ") + std::strerror(errno);
        return ok;
    }
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if(!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(j.data(), 1, j.size(), f) == j.size();
    // Saved at once, because fclose may overwrite errno.
    int err = errno;
    // fclose runs either way and flushes what is still buffered, so a full disk may show only
    // here; an earlier write error keeps its own reason.
    if(std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Renaming last leaves an existing report at `path` untouched by any earlier failure.
    if(ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if(!ok) {
        std::remove(tmp.c_str());
        error = path + ": " + std::strerror(err);
    }
    return ok;
}

bool sim_report_check_path(const std::string& path, std::string& error) {
    if(path == "-") return true;
    struct stat st;
    // A failing stat is no error here: the report need not exist yet.
    if(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a folder";
        return false;
    }
    size_t slash = path.rfind('/');
    // out.json gives ".", /out.json gives "/" and runs/a/out.json gives "runs/a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if(stat(dir.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if(!S_ISDIR(st.st_mode)) {
        error = path + ": " + dir + " is not a folder";
        return false;
    }
    // The report is written as a temporary file beside it, then renamed.
    if(access(dir.c_str(), W_OK) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
