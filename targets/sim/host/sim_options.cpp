#include "targets/sim/host/sim_options.h"

#include <cmath>
#include <cstdlib>

const char* const sim_usage_text =
    "usage: morvane-sim [OPTIONS]\n"
    "Runs the update installer image on the simulated Morvane board.\n"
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
    "  --realtime[=RATIO]     pace virtual time to the wall clock (RATIO virtual s per wall s)\n"
    "  --console FILE|-|pty   debug console (default: stdout)\n"
    "  --uart2 pty            bridge the co-processor port to a pseudo-terminal (its path is\n"
    "                         printed on stderr) in place of the co-processor model; paced in\n"
    "                         real time unless --realtime gives a ratio\n"
    "  --coproc OPTIONS       co-processor model options, comma-separated (repeatable)\n"
    "  --frames DIR           write every displayed frame of both panels as PNG\n"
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
    "  --report FILE          write a JSON summary of the run\n"
    "  --watchdog SECONDS     a hang (exit 5) after this much virtual time without progress: no\n"
    "                         console line, no byte to the co-processor, no SD or flash activity\n"
    "                         (default 60, longer than any wait of the update; 0: off)\n"
    "  --help                 this text\n"
    "\n"
    "Exit codes: 0 update completed and device reset, 1 update failed, 3 crash, 4 the firmware\n"
    "jumped to another image (the built-in boot loader, the main firmware), 124 --stop-at\n"
    "reached, 125 power cut, 2 usage error, 5 simulator error (also a hang), 6 reboot (reset before an update\n"
    "completed), 7 power off (charger ship mode), 8 power cycle (charger system reset).\n";

bool sim_parse_size(const std::string& text, uint64_t& out) {
    if(text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if(end == text.c_str() || !(v >= 0) || !std::isfinite(v)) return false;
    std::string unit(end);
    double mul = 1;
    if(unit == "" || unit == "B") mul = 1;
    else if(unit == "K" || unit == "KiB") mul = 1024.0;
    else if(unit == "M" || unit == "MiB") mul = 1024.0 * 1024;
    else if(unit == "G" || unit == "GiB") mul = 1024.0 * 1024 * 1024;
    else return false;
    double bytes = v * mul;
    if(bytes > 1e15 || bytes != std::floor(bytes)) return false;
    out = uint64_t(bytes);
    return true;
}

static bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && out >= 0 && std::isfinite(out);
}

bool sim_options_parse(int argc, const char* const* argv, SimOptions& o, std::string& error) {
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        if(auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        auto need = [&](std::string& v) {
            if(has_inline) {
                v = value;
                return true;
            }
            if(i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        std::string v;
        if(arg == "--help" || arg == "-h") {
            o.help = true;
        } else if(arg == "--sd") {
            if(!need(o.sd)) return false;
        } else if(arg == "--sd-size" || arg == "--flash-size") {
            if(!need(v)) return false;
            uint64_t size;
            if(!sim_parse_size(v, size) || size == 0) {
                error = arg + ": not a size: '" + v + "'";
                return false;
            }
            if(arg == "--sd-size") {
                if(size < (300ull << 20) || size % 512) {
                    error = "--sd-size: the card needs at least 300M in whole sectors";
                    return false;
                }
                o.sd_size = size;
            } else {
                if(size != (2ull << 20) && size != (4ull << 20)) {
                    error = "--flash-size: the chip has 2M or 4M of flash";
                    return false;
                }
                o.flash_size = size;
            }
        } else if(arg == "--sd-fault") {
            if(!need(o.sd_fault)) return false;
        } else if(arg == "--flash") {
            if(!need(o.flash)) return false;
        } else if(arg == "--flash-fault") {
            if(!need(o.flash_fault)) return false;
            if(o.flash_fault != "program" && o.flash_fault != "bitflip") {
                error = "--flash-fault: expected program or bitflip";
                return false;
            }
        } else if(arg == "--nvm") {
            if(!need(o.nvm)) return false;
        } else if(arg == "--otp") {
            if(!need(o.otp)) return false;
        } else if(arg == "--otp-target") {
            if(!need(v)) return false;
            char* end = nullptr;
            long t = std::strtol(v.c_str(), &end, 0);
            if(v.empty() || *end || t < 0 || t > 255) {
                error = "--otp-target: a hardware target from 0 to 255";
                return false;
            }
            o.otp_target = int(t);
        } else if(arg == "--stop-at" || arg == "--power-cut-at") {
            if(!need(v)) return false;
            double s;
            if(!parse_seconds(v, s)) {
                error = arg + ": not a number of seconds: '" + v + "'";
                return false;
            }
            (arg == "--stop-at" ? o.stop_at : o.power_cut_at) = s;
        } else if(arg == "--realtime") {
            o.realtime = 1;
            if(has_inline) {
                double r;
                if(!parse_seconds(value, r) || r <= 0) {
                    error = "--realtime: the ratio must be a positive number";
                    return false;
                }
                o.realtime = r;
            }
        } else if(arg == "--console") {
            if(!need(o.console)) return false;
        } else if(arg == "--uart2") {
            if(!need(o.uart2)) return false;
            if(o.uart2 != "pty") {
                error = "--uart2: only 'pty' is supported";
                return false;
            }
        } else if(arg == "--coproc") {
            if(!need(v)) return false;
            size_t pos = 0;
            while(pos <= v.size()) {
                size_t comma = v.find(',', pos);
                if(comma == std::string::npos) comma = v.size();
                if(comma > pos) o.coproc.push_back(v.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else if(arg == "--frames") {
            if(!need(o.frames)) return false;
        } else if(arg == "--seed") {
            if(!need(v)) return false;
            char* end = nullptr;
            o.seed = std::strtoull(v.c_str(), &end, 0);
            if(v.empty() || *end) {
                error = "--seed: not a number: '" + v + "'";
                return false;
            }
        } else if(arg == "--battery") {
            if(!need(o.battery)) return false;
        } else if(arg == "--usb") {
            if(!need(o.usb)) return false;
        } else if(arg == "--pd-fault") {
            if(!need(o.pd_fault)) return false;
        } else if(arg == "--charger-fault") {
            if(!need(o.charger_fault)) return false;
        } else if(arg == "--report") {
            if(!need(o.report)) return false;
        } else if(arg == "--watchdog") {
            if(!need(v)) return false;
            if(!parse_seconds(v, o.watchdog)) {
                error = "--watchdog: not a number of seconds: '" + v + "'";
                return false;
            }
        } else {
            error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
    }
    if(!o.uart2.empty() && !o.coproc.empty()) {
        error = "--coproc: with --uart2 pty there is no co-processor model";
        return false;
    }
    return true;
}
