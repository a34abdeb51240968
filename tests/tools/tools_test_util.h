// Running the host programs from tests: each run in a shell, its exit status and output.
#pragma once

#include <tests/support/test_host.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tools_test {

namespace fs = std::filesystem;

using test_host::bin;
using test_host::run;
using test_host::slurp;
using test_host::spit;
using ToolRun = test_host::Run;

// A digest of a (sparse) image file's bytes that reads only its data extents: holes read as
// zeros and digest as such, so two files with the same bytes have the same digest.
inline uint64_t image_digest(const fs::path& p) {
    int fd = open(p.c_str(), O_RDONLY);
    if(fd < 0) return 0;
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* b, size_t n) {
        for(size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    };
    off_t end = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buf(1 << 20);
    for(off_t data = lseek(fd, 0, SEEK_DATA); data >= 0 && data < end;) {
        off_t hole = lseek(fd, data, SEEK_HOLE);
        for(off_t at = data; at < hole;) {
            ssize_t n = pread(fd, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
            if(n <= 0) break;
            // Blocks of zeros digest the same whether stored or a hole.
            for(ssize_t i = 0; i < n; i += 4096) {
                size_t len = size_t(std::min<ssize_t>(4096, n - i));
                bool zero = std::all_of(buf.begin() + i, buf.begin() + i + ssize_t(len), [](uint8_t b) { return !b; });
                if(!zero) {
                    uint64_t where = uint64_t(at + i);
                    mix(reinterpret_cast<const uint8_t*>(&where), sizeof(where));
                    mix(buf.data() + i, len);
                }
            }
            at += n;
        }
        data = lseek(fd, hole, SEEK_DATA);
    }
    close(fd);
    mix(reinterpret_cast<const uint8_t*>(&end), sizeof(end));
    return h;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A fresh scratch folder per test, removed at the end.
class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_host::scratch_dir("tools_test");
    }
    void TearDown() override { test_host::scratch_dir_remove(dir); }
    // The command run in the scratch folder.
    ToolRun in_dir(const std::string& command) { return run("cd " + q(dir) + " && " + command); }
    fs::path dir;
};

// Polls `done` until it holds, at most `seconds` of wall time: for waiting on another process
// to reach a state, never for a result.
inline bool wait_for(const std::function<bool()>& done, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tools_test
