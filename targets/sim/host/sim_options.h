// Command line of morvane-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SimOptions {
    std::string sd = "sd.img";
    uint64_t sd_size = 1ull << 30;
    std::string sd_fault;
    std::string flash = "flash.bin";
    uint64_t flash_size = 2ull << 20;
    std::string flash_fault;
    std::string nvm = "nvm.bin";
    std::string otp = "otp.bin";
    int otp_target = -1;                 // >= 0: the OTP file is provisioned anew for this target
    std::optional<double> stop_at;       // seconds of virtual time
    std::optional<double> power_cut_at;  // seconds of virtual time
    double realtime = 0;                 // 0: as fast as possible
    bool realtime_given = false;         // a ratio was given (a pseudo-terminal implies 1 otherwise)
    std::string console = "-";           // FILE, "-" (stdout) or "pty"
    std::string uart2;                   // "" (the co-processor model) or "pty"
    std::vector<std::string> coproc;     // co-processor model options
    std::string frames;                  // directory for panel frames
    bool window = false;                 // the live window of both panels
    std::string window_shot;             // PNG of what the window shows when the run ends
    uint64_t seed = 1;
    std::string report;                  // JSON summary file
    std::string battery = "70";          // "absent" or "PERCENT[,capacity=MAH]"
    std::string usb = "pd:5V3A,9V3A";    // "none", "5v" or "pd:PDO,..."
    std::string pd_fault;                // comma-separated PD source faults
    std::string charger_fault;           // "", "nack", "stuck" or "int-storm"
    double watchdog = 60;                // seconds of virtual time without progress; 0: off
    bool help = false;
    bool version = false;
    bool coproc_help = false;            // --coproc help: list the co-processor options
    bool quiet = false;                  // no live status line
    double pty_wait = 60;                // wall seconds to wait for a program on a pseudo-terminal
};

struct CliOption;
// The option table: one row per option (name, whether it takes a value, what it sets).
std::vector<CliOption> sim_option_table(SimOptions& options);

// Parses argv: options as "--opt value" or "--opt=value". On a usage error returns false with a one-line message in `error`.
bool sim_options_parse(int argc, const char* const* argv, SimOptions& out, std::string& error);

// "512", "64K", "2M", "1G", "1.5G" (binary multiples). False on anything else.
bool sim_parse_size(const std::string& text, uint64_t& out);

extern const char* const sim_usage_text;
