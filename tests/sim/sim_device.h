// One simulated device in a folder of its own, for tests that run the programs as a user does:
// a package from morvane-pack staged onto a card image made by morvane-sd, then morvane-sim.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim_device {

namespace fs = std::filesystem;

inline std::string bin(const char* program) {
    const char* dir = std::getenv("MORVANE_BINARY_DIR");
    fs::path base = dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    return (base / "bin" / program).string();
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Deterministic bytes of every value.
inline std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for(char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

class Device : public ::testing::Test {
public:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("morvane_simdev_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The folder stays after a failure, or always with MORVANE_KEEP_TEST_DIR set.
    void TearDown() override {
        if(!HasFailure() && !std::getenv("MORVANE_KEEP_TEST_DIR")) fs::remove_all(dir);
    }

    // Runs a shell command in the folder; its output goes to cmd.out and cmd.err.
    int sh(const std::string& cmd) {
        std::string full = "cd '" + dir.string() + "' && " + cmd + " >cmd.out 2>cmd.err";
        int status = std::system(full.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A package in pkg/ with the given morvane-pack build options, staged at /ext/update of a
    // fresh card.img.
    void stage_package(const std::string& build_options) {
        ASSERT_EQ(sh(bin("morvane-pack") + " build --out pkg " + build_options), 0) << slurp(dir / "cmd.err");
        ASSERT_EQ(sh(bin("morvane-sd") + " create card.img --size 512M --force"), 0) << slurp(dir / "cmd.err");
        ASSERT_EQ(sh(bin("morvane-pack") + " stage card.img pkg --at /ext/update"), 0) << slurp(dir / "cmd.err");
    }
    // The morvane-sim command line on this folder's files, console in console.txt, report in
    // report.json.
    std::string sim_command(const std::string& extra) const {
        return bin("morvane-sim") + " --sd card.img --flash flash.bin --nvm nvm.bin --otp otp.bin"
                                    " --console console.txt --report report.json " + extra;
    }
    int boot(const std::string& extra) { return sh(sim_command(extra)); }
    std::string console() const { return slurp(dir / "console.txt"); }
    std::string report() const { return slurp(dir / "report.json"); }
    std::string err() const { return slurp(dir / "cmd.err"); }
};

} // namespace sim_device
