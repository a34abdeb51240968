// The toolbox's file-based parts on the real storage service: a card image made by morvane-sd in a
// temporary folder, scenarios run on the simulated board with the storage and power services (the
// log in the output), and the host side of the card (put, get, cat) through morvane-sd.
#pragma once

#include "tests/storage/storage_sim.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class ToolboxCard {
public:
    // A fresh card of `size` (morvane-sd notation) in a new temporary folder.
    explicit ToolboxCard(const std::string& size = "320M") {
        char tmpl[] = "/tmp/toolbox_card_XXXXXX";
        if(!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = tmpl;
        image_ = dir_ + "/sd.img";
        sd("create " + image_ + " --size " + size);
    }
    ~ToolboxCard() { std::filesystem::remove_all(dir_); }
    ToolboxCard(const ToolboxCard&) = delete;
    ToolboxCard& operator=(const ToolboxCard&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& image() const { return image_; }

    // morvane-sd COMMAND IMG ARGS; a failure is a test failure unless `may_fail`.
    int sd(const std::string& command_and_args, std::string* out = nullptr, bool may_fail = false) {
        std::string o;
        const size_t space = command_and_args.find(' ');
        const std::string command = command_and_args.substr(0, space);
        const std::string args = space == std::string::npos ? "" : command_and_args.substr(space);
        const std::string line = command == "create" ? storage_test_bin("morvane-sd") + " " + command_and_args
                                                     : storage_test_bin("morvane-sd") + " " + command + " " + image_ + args;
        int rc = storage_test_shell(line, &o);
        if(out) *out = o;
        if(rc != 0 && !may_fail) ADD_FAILURE() << line << ": " << o;
        return rc;
    }
    // Host file or folder `host` to `dest` on the card.
    void put(const std::string& host, const std::string& dest) { sd("put '" + host + "' " + dest); }
    // File or folder `src` of the card into a fresh host path below dir(); returns that path.
    std::string get(const std::string& src) {
        std::string host = dir_ + "/got" + std::to_string(gets_++);
        sd("get " + src + " '" + host + "'");
        return host;
    }
    std::string cat(const std::string& path) {
        return storage_test_slurp(get(path));
    }

    // Runs `body` on the simulated board; the run must end normally without failed SIM_CHECKs.
    // The output (the log) is kept in log().
    void run(std::function<void(Storage*, SdCard*)> body) {
        SimRunResult r = storage_sim_run(image_, std::move(body));
        log_ = r.output;
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
    }
    const std::string& log() const { return log_; }

    // A log line's head, as the logger writes it: "[W][TarArch] " and a colour reset.
    static std::string line(char level, const char* tag, const std::string& text) {
        return std::string("[") + level + "][" + tag + "] \033[0m" + text + "\r\n";
    }
    bool logged(char level, const char* tag, const std::string& text) const {
        return log_.find(line(level, tag, text)) != std::string::npos;
    }
    // Ticks of every line of `log` that holds `text`.
    static std::vector<uint64_t> ticks_of(const std::string& log, const std::string& text) {
        std::vector<uint64_t> ticks;
        size_t at = 0;
        while((at = log.find(text, at)) != std::string::npos) {
            size_t start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            ticks.push_back(std::strtoull(log.c_str() + start, nullptr, 10));
            at += text.size();
        }
        return ticks;
    }

    // The block of the card image where `bytes` (shorter than a block) first appears, -1 if
    // nowhere: to aim a card fault at a file's data. Only the written extents of the sparse image
    // are searched.
    int64_t block_of(const std::string& bytes) const {
        int fd = ::open(image_.c_str(), O_RDONLY);
        if(fd < 0) return -1;
        int64_t found = -1;
        off_t at = 0;
        std::vector<char> buf(1 << 20);
        while(found < 0) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if(data < 0) break;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            for(off_t pos = data; pos < hole && found < 0;) {
                ssize_t n = ::pread(fd, buf.data(), std::min<off_t>(off_t(buf.size()), hole - pos), pos);
                if(n <= 0) break;
                std::string_view view(buf.data(), size_t(n));
                size_t hit = view.find(bytes);
                if(hit != std::string_view::npos) found = int64_t((pos + off_t(hit)) / 512);
                // Step back a little so that a match across two chunks is still seen.
                pos += n > off_t(bytes.size()) ? n - off_t(bytes.size()) : n;
            }
            at = hole;
        }
        ::close(fd);
        return found;
    }

private:
    std::string dir_, image_, log_;
    int gets_ = 0;
};

// SIM_CHECK with both values in the failure line (long values cut).
template <class A, class B>
void toolbox_check_eq(const A& a, const B& b, const char* what, const char* file, int line) {
    if(a == b) return;
    std::ostringstream s;
    auto show = [&s](const auto& v) {
        if constexpr(std::is_enum_v<std::decay_t<decltype(v)>>) s << int(v);
        else s << v;
    };
    s << what << ": ";
    show(a);
    s << " vs ";
    show(b);
    std::string text = s.str();
    if(text.size() > 400) text = text.substr(0, 400) + "...";
    sim_harness_fail(file, line, text.c_str());
}
#define TOOLBOX_CHECK_EQ(a, b) toolbox_check_eq((a), (b), #a " == " #b, __FILE__, __LINE__)

// Card-side helpers for scenario bodies.
inline bool toolbox_card_write(Storage* storage, const std::string& path, const std::string& content) {
    File* f = storage_file_alloc(storage);
    bool ok = storage_file_open(f, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(f, content.data(), content.size()) == content.size();
    storage_file_free(f);
    return ok;
}

inline std::string toolbox_card_read(Storage* storage, const std::string& path) {
    File* f = storage_file_alloc(storage);
    std::string content;
    if(storage_file_open(f, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        content.resize(storage_file_size(f));
        content.resize(storage_file_read(f, content.data(), content.size()));
    }
    storage_file_free(f);
    return content;
}

// True when no handle has `path` open: an exclusive open that must not wait succeeds.
inline bool toolbox_card_not_open(Storage* storage, const std::string& path) {
    File* f = storage_file_alloc(storage);
    bool free = storage_file_open(f, path.c_str(), FSAM_READ_WRITE, (FS_OpenMode)(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING)) ||
                storage_file_get_error(f) != FSE_ALREADY_OPEN;
    storage_file_free(f);
    return free;
}

// Bytes of a test file, the same on every run.
inline std::string toolbox_card_pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v = storage_test_pattern(size, seed);
    return std::string(v.begin(), v.end());
}
