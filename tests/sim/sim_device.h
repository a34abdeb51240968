// One simulated device in a folder of its own, for tests that run the programs as a user does:
// a package from morvane-pack staged onto a card image made by morvane-sd, then morvane-sim.
#pragma once

#include <tests/support/test_host.h>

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

using test_host::bin;
using test_host::slurp;
using test_host::spit;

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
        dir = test_host::scratch_dir("morvane_simdev");
    }
    // The folder stays after a failure, or always with MORVANE_KEEP_TEST_DIR set.
    void TearDown() override {
        test_host::scratch_dir_remove(dir, HasFailure());
    }

    // Runs a shell command in the folder; its output goes to cmd.out and cmd.err.
    int sh(const std::string& cmd) { return test_host::sh_in(dir, cmd); }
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
