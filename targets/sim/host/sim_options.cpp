/*
 * Turns the arguments of morvane-sim into a SimOptions and refuses values and combinations it
 * cannot use. sim_options_parse builds a table whose rows pair an option name with a function that
 * checks the text and stores it straight into the caller's SimOptions, then hands that table to
 * cli_parse. Checks that involve two options run after the whole parse has succeeded, so the order
 * of the arguments does not matter to them. Some options, such as --battery and --usb, are kept as
 * plain text here and parsed when the power models are set up.
 */
#include "targets/sim/host/sim_options.h"

#include "tools/host_cli/cli_args.h"

#include <cmath>
#include <cstdlib>

// Nothing ties this text to sim_option_table or to the defaults in SimOptions: a new option or a
// changed default has to be edited here as well. The extern declaration in the header gives this
// const pointer external linkage, so the header must stay included above it.
const char* const sim_usage_text =
    "usage: morvane-sim [OPTIONS]\n"
    "Runs the update installer image on the simulated Morvane board. Options take their value as\n"
    "'--opt value' or '--opt=value'.\n"
    "\n"
    "  --sd FILE              SD card image (default sd.img; created blank when missing)\n"
    "  --sd-size SIZE         size of a new card image (default 1G)\n"
    "  --sd-fault FAULT       read|write|crc|remove-at=SECONDS|absent\n"
    "  --flash FILE           internal flash image (default flash.bin; created erased)\n"
    "  --flash-size SIZE      2M (default) or 4M\n"
    "  --flash-fault FAULT    program|bitflip\n"
    "  --nvm FILE             backup SRAM and RTC backup registers (default nvm.bin)\n"
    "  --otp FILE             OTP area (default otp.bin; provisioned for hardware target 22)\n"
    "  --otp-target N         provision the OTP file for hardware target N (0-255)\n"
    "  --stop-at SECONDS      end after this much virtual time (exit 124)\n"
    "  --power-cut-at SECONDS end as if power was lost (exit 125); files keep what was written\n"
    "  --realtime [RATIO]     pace virtual time to the wall clock (RATIO virtual s per wall s,\n"
    "                         default 1); implied by --console pty, --uart2 pty and --window\n"
    "  --console FILE|-|pty   debug console (default: stdout)\n"
    "  --uart2 pty            bridge the co-processor port to a pseudo-terminal (its path is\n"
    "                         printed on stderr) in place of the co-processor model\n"
    "  --pty-wait SECONDS     wall seconds to wait for a program to open a pseudo-terminal\n"
    "                         before the run starts (default 60)\n"
    "  --coproc OPTIONS       co-processor model options, comma-separated (repeatable;\n"
    "                         --coproc help lists them)\n"
    "  --frames DIR           write every displayed frame of both panels as PNG\n"
    "                         (morvane-frames DIR makes scene pictures and an animation of them)\n"
    "  --window               show both panels live in a window, the status line under them\n"
    "                         (closing it interrupts the run as Ctrl-C does)\n"
    "  --window-shot FILE     with --window: write what the window shows at the end as PNG\n"
    "  --battery absent|CHARGE%[,capacity=MAH]\n"
    "                         the cell behind the charger (default 70%, 2000 mAh)\n"
    "  --usb none|5v|pd:PDO,...\n"
    "                         the supply on the USB-C port: none, a plain Type-C 5 V 3 A source, or\n"
    "                         a Power Delivery source with fixed (9V3A) and PPS (pps:3.3-11V:3A)\n"
    "                         objects after its fixed 5 V one (default pd:5V3A,9V3A)\n"
    "  --pd-fault FAULT,...   no-goodcrc, reject, hard-reset, detach-at=SECONDS, attach-at=SECONDS\n"
    "  --charger-fault FAULT  nack (never answers), stuck (holds the bus), int-storm\n"
    "                         (interrupt line pulses every 2 ms)\n"
    "  --seed N               seed of the random sources (default 1)\n"
    "  --report FILE|-        write a JSON summary of the run (- : standard output)\n"
    "  --watchdog SECONDS     a hang (exit 5) after this much virtual time without progress: no\n"
    "                         console line, no byte to the co-processor, no SD or flash activity\n"
    "                         (default 60, longer than any wait of the update; 0: off)\n"
    "  --quiet, -q            no live status line on the terminal (there is none either while\n"
    "                         the console itself is printed to the terminal)\n"
    "  --version              the firmware version and source revision\n"
    "  --help, -h             this text\n"
    "\n"
    "Files: the card image, flash, backup SRAM and OTP files are read and written where the\n"
    "options name them, by default sd.img, flash.bin, nvm.bin and otp.bin in the current folder;\n"
    "missing ones are created (a blank card, erased flash, blank backup SRAM, OTP for target 22).\n"
    "The console log, the report and the --coproc save=DIR images are written only when asked for.\n"
    "While it runs, the simulator holds a lock on the card, flash and backup SRAM files.\n"
    "\n"
    "Times are virtual: the seconds the device would take, whatever the host's speed; the summary\n"
    "also gives the wall seconds the run took here.\n"
    "\n"
    "Exit codes: 0 update completed and device reset, 1 update failed, 3 crash, 4 the firmware\n"
    "jumped to another image (the built-in boot loader, the main firmware), 6 reboot (reset\n"
    "before an update completed), 7 power off (charger ship mode), 8 power cycle (charger system\n"
    "reset), 124 --stop-at reached, 125 power cut, 128+N interrupted by signal N (130 SIGINT,\n"
    "143 SIGTERM), 2 usage error, 5 simulator error (also a hang).\n";

// Reads a number and an optional unit through a double, so fractions work as long as the result is
// a whole number of bytes: "1.5G" is 1.5 * 1073741824 = 1610612736 and "0.5K" is 512, but "1.5" is
// refused. `out` is written only on success.
bool sim_parse_size(const std::string& text, uint64_t& out) {
    if(text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // When no number was read, as in "K", strtod leaves `end` at the start. Writing the test as
    // !(v >= 0) refuses NaN as well as negative numbers, since NaN >= 0 is false.
    if(end == text.c_str() || !(v >= 0) || !std::isfinite(v)) return false;
    std::string unit(end);
    double mul = 1;
    // Units are case-sensitive and must be the whole rest of the text, so "2m", "2MB" and "2 M"
    // fail.
    if(unit == "" || unit == "B") mul = 1;
    else if(unit == "K" || unit == "KiB") mul = 1024.0;
    else if(unit == "M" || unit == "MiB") mul = 1024.0 * 1024;
    else if(unit == "G" || unit == "GiB") mul = 1024.0 * 1024 * 1024;
    else return false;
    double bytes = v * mul;
    // The 1e15 cap lies below 2^53, up to which a double holds whole numbers exactly, and keeps
    // the conversion to uint64_t in range.
    if(bytes > 1e15 || bytes != std::floor(bytes)) return false;
    out = uint64_t(bytes);
    return true;
}

namespace {

// Accepts a finite number >= 0 with nothing after it. Empty text needs its own test, because
// strtod leaves `end` on the terminating zero there and the other tests would pass it as 0. `out`
// is overwritten even on failure: "10s" leaves 10 in it and returns false.
bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && out >= 0 && std::isfinite(out);
}

bool positive_number(const std::string& text) {
    double r;
    return parse_seconds(text, r) && r > 0;
}

// Builds a row for a byte size that must be at least `min` and pass `allowed`. The setter keeps a
// reference to `target` and the bare `range_error` pointer, so both must outlive the row; the
// callers pass a SimOptions field and a string literal.
CliOption size_option(const char* name, uint64_t& target, uint64_t min, const char* range_error,
                      bool (*allowed)(uint64_t)) {
    return {name, CliValue, [&target, min, range_error, allowed](const std::string& v, std::string& error) {
                uint64_t size;
                if(!sim_parse_size(v, size) || size == 0) {
                    error = "not a size: '" + v + "'";
                    return false;
                }
                if(size < min || !allowed(size)) {
                    error = range_error;
                    return false;
                }
                target = size;
                return true;
            }};
}

// The optional stays empty unless the option is given, which keeps "--stop-at 0" distinct from no
// stop time at all.
CliOption seconds_option(const char* name, std::optional<double>& target) {
    return {name, CliValue, [&target](const std::string& v, std::string& error) {
                double s;
                if(!parse_seconds(v, s)) {
                    error = "not a number of seconds: '" + v + "'";
                    return false;
                }
                target = s;
                return true;
            }};
}

// The match is exact and case-sensitive. `choices` is captured by value because the parameter is
// gone by the time the setter runs.
CliOption choice_option(const char* name, std::string& target, std::vector<std::string> choices, const char* expected) {
    return {name, CliValue, [&target, choices, expected](const std::string& v, std::string& error) {
                for(const std::string& c : choices)
                    if(v == c) {
                        target = v;
                        return true;
                    }
                error = expected;
                return false;
            }};
}

} // namespace

// The setters hold references into `o`, so it must outlive the table. Aliases such as --help and
// -h are separate rows on the same field. A card size has to be a multiple of 512 and at least 300
// << 20 = 314572800 bytes; the flash size has to be exactly 2097152 or 4194304.
std::vector<CliOption> sim_option_table(SimOptions& o) {
    return {
        cli_flag("--help", o.help),
        cli_flag("-h", o.help),
        cli_flag("--version", o.version),
        cli_string("--sd", o.sd),
        size_option("--sd-size", o.sd_size, 300ull << 20, "the card needs at least 300M in whole sectors",
                    [](uint64_t s) { return s % 512 == 0; }),
        cli_string("--sd-fault", o.sd_fault),
        cli_string("--flash", o.flash),
        size_option("--flash-size", o.flash_size, 0, "the chip has 2M or 4M of flash",
                    [](uint64_t s) { return s == (2ull << 20) || s == (4ull << 20); }),
        choice_option("--flash-fault", o.flash_fault, {"program", "bitflip"}, "expected program or bitflip"),
        cli_string("--nvm", o.nvm),
        cli_string("--otp", o.otp),
        {"--otp-target", CliValue,
         [&o](const std::string& v, std::string& error) {
             // Base 0 lets the prefix choose the notation: "22", "0x16" and "026" all give 22. A
             // number too large for long is clamped by strtol and then fails the upper limit.
             char* end = nullptr;
             long t = std::strtol(v.c_str(), &end, 0);
             if(v.empty() || *end || t < 0 || t > 255) {
                 error = "a hardware target from 0 to 255";
                 return false;
             }
             o.otp_target = int(t);
             return true;
         }},
        seconds_option("--stop-at", o.stop_at),
        seconds_option("--power-cut-at", o.power_cut_at),
        {"--realtime", CliOptionalValue,
         [&o](const std::string& v, std::string& error) {
             // The bare option means ratio 1 but leaves realtime_given false; only a ratio in the
             // text sets it.
             o.realtime = 1;
             o.realtime_given = !v.empty();
             if(v.empty()) return true;
             if(!positive_number(v)) {
                 error = "the ratio must be a positive number";
                 return false;
             }
             o.realtime = std::strtod(v.c_str(), nullptr);
             return true;
         },
         // "--realtime 2": a number after it is its ratio.
         [](const std::string& next) {
             // Decides whether the next argument belongs to --realtime. "0" counts as a number
             // here, so it is taken as the ratio and then refused by the setter above.
             double r;
             return parse_seconds(next, r);
         }},
        cli_string("--console", o.console),
        choice_option("--uart2", o.uart2, {"pty"}, "only 'pty' is supported"),
        {"--coproc", CliValue,
         [&o](const std::string& v, std::string&) {
             size_t pos = 0;
             // A round with pos equal to the size is still valid: it sees the empty piece after a
             // trailing comma, which is dropped. For "a,b" the rounds start at 0 and 2, and pos =
             // 4 ends the loop.
             while(pos <= v.size()) {
                 size_t comma = v.find(',', pos);
                 if(comma == std::string::npos) comma = v.size();
                 std::string item = v.substr(pos, comma - pos);
                 // "help" only raises a flag and is not added to the list, so it does not trip the
                 // --uart2 check in sim_options_parse. Other items are appended, which lets
                 // repeated --coproc options add up.
                 if(item == "help")
                     o.coproc_help = true;
                 else if(!item.empty())
                     o.coproc.push_back(item);
                 pos = comma + 1;
             }
             return true;
         }},
        cli_string("--frames", o.frames),
        cli_flag("--window", o.window),
        cli_string("--window-shot", o.window_shot),
        cli_string("--battery", o.battery),
        cli_string("--usb", o.usb),
        cli_string("--pd-fault", o.pd_fault),
        cli_string("--charger-fault", o.charger_fault),
        {"--seed", CliValue,
         [&o](const std::string& v, std::string& error) {
             char* end = nullptr;
             o.seed = std::strtoull(v.c_str(), &end, 0);
             if(v.empty() || *end) {
                 error = "not a number: '" + v + "'";
                 return false;
             }
             return true;
         }},
        cli_string("--report", o.report),
        {"--watchdog", CliValue,
         [&o](const std::string& v, std::string& error) {
             // 0 is accepted and switches the watchdog off.
             if(!parse_seconds(v, o.watchdog)) {
                 error = "not a number of seconds: '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--pty-wait", CliValue,
         [&o](const std::string& v, std::string& error) {
             if(!parse_seconds(v, o.pty_wait)) {
                 error = "not a number of seconds: '" + v + "'";
                 return false;
             }
             return true;
         }},
        cli_flag("--quiet", o.quiet),
        cli_flag("-q", o.quiet),
    };
}

// Expects argc >= 1, as argv[0] is skipped. When it returns false, `o` may already hold values
// from options that were accepted, so it is not a usable configuration.
bool sim_options_parse(int argc, const char* const* argv, SimOptions& o, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    if(!cli_parse(sim_option_table(o), args, positional, error)) {
        // rfind at position 0 is a prefix test, so the pointer to --help is added to this one kind
        // of error.
        if(error.rfind("unknown option", 0) == 0) error += " (see --help)";
        return false;
    }
    if(!positional.empty()) {
        error = "unexpected argument '" + positional[0] + "' (see --help)";
        return false;
    }
    if(!o.uart2.empty() && !o.coproc.empty()) {
        error = "--coproc: with --uart2 pty there is no co-processor model";
        return false;
    }
    if(!o.window_shot.empty() && !o.window) {
        error = "--window-shot: needs --window";
        return false;
    }
    // A program on the other side of a pseudo-terminal, and a person at the window, live in wall time.
    if((o.console == "pty" || o.uart2 == "pty" || o.window) && !o.realtime_given && o.realtime == 0) o.realtime = 1;
    return true;
}
