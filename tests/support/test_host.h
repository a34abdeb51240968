// Host helpers of the tests that work with files and run the programs as a user does: the build
// tree's programs, whole files in and out, shell commands, and a scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_host {

namespace fs = std::filesystem;

// The build tree under test: MORVANE_BINARY_DIR (ctest sets it), else the tree the test program
// was built in (build/tests/PROGRAM → build).
inline fs::path binary_dir() {
    const char* dir = std::getenv("MORVANE_BINARY_DIR");
    return dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// The source tree: MORVANE_SOURCE_DIR (ctest sets it), else the working folder.
inline fs::path source_dir() {
    const char* dir = std::getenv("MORVANE_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(".");
}

// build/bin/PROGRAM of the tree under test.
inline std::string bin(const std::string& program) {
    return (binary_dir() / "bin" / program).string();
}

// The whole file (empty when it cannot be read).
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `data` as the whole file, making the folders on its way.
inline void spit(const fs::path& path, const std::string& data) {
    if(!path.parent_path().empty()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The exit code of a program from the status std::system or pclose gives; -1 when a signal ended it.
inline int exit_code(int status) {
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Run {
    int status; // exit code, -1 when it did not exit
    std::string out; // standard output and standard error together
};

// Runs a shell command line and collects everything it writes.
inline Run run(const std::string& command) {
    Run r{-1, ""};
    FILE* p = popen(("{ " + command + "\n} 2>&1").c_str(), "r");
    if(!p) return r;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    r.status = exit_code(pclose(p));
    return r;
}

// Runs a shell command line in `dir`, its standard output into dir/cmd.out and its standard error
// into dir/cmd.err; the exit code.
inline int sh_in(const fs::path& dir, const std::string& command) {
    std::string full = "cd '" + dir.string() + "' && " + command + " >cmd.out 2>cmd.err";
    return exit_code(std::system(full.c_str()));
}

// A fresh, empty folder for the running test: TMPDIR/PREFIX_PID_TEST.
inline fs::path scratch_dir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "none";
    for(char& c : name)
        if(c == '/') c = '_'; // parameterised tests
    fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Removes the test's folder, unless `keep` (a failed test's folder stays for a look) or
// MORVANE_KEEP_TEST_DIR is set.
inline void scratch_dir_remove(const fs::path& dir, bool keep = false) {
    if(!keep && !std::getenv("MORVANE_KEEP_TEST_DIR")) fs::remove_all(dir);
}

} // namespace test_host
