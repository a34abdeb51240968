// morvane-sim: the update installer image on the simulated board.
//
// The host side sets up the board's devices from the command line, then enters the firmware's
// reset path on this thread. The run ends when the firmware resets the device, crashes, when
// --stop-at or --power-cut-at is reached, or when the simulator finds a hang; the exit code and
// the --report summary say which.
#include <board/board_nvm.h>
#include <board/board_otp.h>
#include <board/board_pins.h>
#include <board/board_serial.h>
#include <board/coproc_model.h>
#include <board/flash_model.h>
#include <board/sd_card.h>
#include <chip/chip_cortex_sim.h>
#include <chip/chip_rng_sim.h>
#include <chip/sdmmc_sim.h>
#include <core/boot.h>
#include <core/memmgr.h>
#include <kernel/kernel_sim.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "targets/sim/host/sim_console_watch.h"
#include "targets/sim/host/sim_options.h"
#include "targets/sim/host/sim_panels.h"
#include "targets/sim/host/sim_power.h"
#include "targets/sim/host/sim_progress.h"
#include "targets/sim/host/sim_report.h"
#include "targets/sim/host/sim_uart2_pty.h"
#include "targets/sim/host/sim_watchdog.h"
#include "targets/sim/host/sim_window.h"
#include "tools/host_cli/cli_lock.h"
#include "tools/host_cli/cli_version.h"

namespace {

enum SimExit {
    SimExitSuccess = 0,
    SimExitFailure = 1,
    SimExitUsage = 2,
    SimExitCrash = 3,
    SimExitJump = 4,
    SimExitError = 5,
    SimExitReboot = 6,
    SimExitPowerOff = 7,
    SimExitPowerCycle = 8,
    SimExitStopped = 124,
    SimExitPowerCut = 125,
    SimExitInterrupted = 128, // + the signal's number
};

struct Sim {
    SimOptions options;
    SimReport report;
    BoardNvm nvm;
    BoardOtp otp;
    BoardConsole console;
    SdCard* sd = nullptr;
    CoprocModel* coproc = nullptr; // null with --uart2 pty
    SimUart2Pty uart2_pty;
    SimConsoleWatch watch;
    SimWatchdog watchdog;
    SimProgress progress;
    SimWindow window; // --window
    CliFileLock locks[3]; // card, flash, backup SRAM
    std::chrono::steady_clock::time_point wall_start = std::chrono::steady_clock::now();
    // What the live line shows, set on the simulation's thread and read by the line's thread.
    std::mutex shown_mutex;
    std::string shown_stage = "booting";
    int shown_percent = -1;
    uint64_t failure_ns = 0; // when the console reported the update's failure (0: it did not)
};

// The failure scene is built right after its console line; the run ends once both panels have
// had the time to show it, so that --frames and the window hold the failure picture.
constexpr uint64_t kFailureSettleNs = 150'000'000;

Sim g_sim;

const char* outcome_of(int code) {
    switch(code) {
    case SimExitSuccess: return "success";
    case SimExitFailure: return "failure";
    case SimExitCrash: return "crash";
    case SimExitJump: return "jump";
    case SimExitStopped: return "stopped";
    case SimExitPowerCut: return "power-cut";
    case SimExitReboot: return "reboot";
    case SimExitPowerOff: return "power-off";
    case SimExitPowerCycle: return "power-cycle";
    default: return code > SimExitInterrupted && code < SimExitInterrupted + 32 ? "interrupted" : "error";
    }
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_sim.wall_start).count();
}

void print_failure(const Sim& s) {
    char at[64];
    std::snprintf(at, sizeof(at), "%.3f", s.report.virtual_seconds);
    std::string text = "morvane-sim: the update failed at " + std::string(at) + " s:\n" + s.report.status + "\n";
    if(!s.report.errors.empty()) {
        text += "the device's console explains:\n";
        for(const std::string& l : s.report.errors) text += "  " + l + "\n";
    }
    if(!s.report.hint.empty()) text += "hint: " + s.report.hint + "\n";
    std::fputs(text.c_str(), stderr);
}

// Where the update stood when a signal ended the run.
void print_interrupted(const Sim& s, int code) {
    const char* sig = code - SimExitInterrupted == SIGINT ? "SIGINT" : code - SimExitInterrupted == SIGTERM ? "SIGTERM"
                                                                                                          : "a signal";
    std::string where = "before the update started";
    if(!s.report.stages.empty()) {
        const SimStageTime& st = s.report.stages.back();
        where = "in stage " + std::to_string(st.stage) + " \"" + st.name + "\"";
        if(s.watch.overall_percent() >= 0) where += " (" + std::to_string(s.watch.overall_percent()) + "% done)";
    }
    std::fprintf(stderr,
                 "morvane-sim: interrupted by %s at %.3f s of virtual time, %s; the card, flash and backup SRAM "
                 "files keep what was written, as after a power cut\n",
                 sig, s.report.virtual_seconds, where.c_str());
}

void finish(int code, void*) {
    Sim& s = g_sim;
    s.progress.stop();
    std::string shot_error;
    if(!s.window.close(s.options.window_shot, shot_error))
        std::fprintf(stderr, "morvane-sim: --window-shot: %s\n", shot_error.c_str());
    // A hang found by the watchdog or by the kernel ends with the simulator-error code.
    bool hang = code == SimExitError && (s.watchdog.expired() || kern_hang_reported());
    s.report.outcome = hang ? "hang" : outcome_of(code);
    if(hang)
        kern_describe_tasks([](const char* text, void*) { g_sim.report.tasks.push_back(text); }, nullptr);
    // A failed update's run lasted until its failure, whatever the panels took after it.
    uint64_t end_ns = code == SimExitFailure && s.failure_ns ? s.failure_ns : kern_time_ns();
    s.report.virtual_seconds = double(end_ns) / 1e9;
    s.report.wall_seconds = wall_seconds();
    s.report.heap_total = memmgr_get_total_heap();
    s.report.heap_free_at_end = memmgr_get_free_heap();
    s.report.heap_min_free = memmgr_get_minimum_free_heap();
    s.watch.close_stages(s.report.virtual_seconds);
    s.report.stages = s.watch.stages();
    s.report.status = s.watch.status();
    bool interrupted = s.report.outcome == std::string("interrupted");
    if(code == SimExitFailure) {
        s.report.errors = s.watch.error_lines();
        s.report.hint = sim_failure_hint(s.report.status, s.report.errors);
    }
    std::fputs(sim_summary_table(s.report).c_str(), stderr);
    if(code == SimExitFailure)
        print_failure(s);
    else if(code == SimExitSuccess)
        std::fprintf(stderr, "morvane-sim: the update completed; the device reset at %.3f s\n",
                     s.report.virtual_seconds);
    else if(interrupted)
        print_interrupted(s, code);
    // What the backup SRAM holds is kept by its battery through a reset; a power cut or an
    // interruption leaves the file as the last save left it.
    if(code != SimExitPowerCut && !interrupted) s.nvm.save();
    std::string error;
    if(!s.options.report.empty() && !sim_report_write(s.report, s.options.report, error))
        std::fprintf(stderr, "morvane-sim: cannot write the report: %s\n", error.c_str());
    flash_model_close();
    if(s.sd) sd_card_free(s.sd);
}

void on_signal(int sig) { kern_request_exit(SimExitInterrupted + sig); }

// The first SIGINT or SIGTERM ends the run at the simulation's next step; a second one ends the
// process at once (the files are then as a power cut leaves them too).
void install_signal_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string status_line(size_t width) {
    Sim& s = g_sim;
    double virt = double(kern_time_ns()) / 1e9, wall = wall_seconds();
    std::lock_guard<std::mutex> lk(s.shown_mutex);
    return sim_status_line(s.shown_stage, s.shown_percent, virt, wall > 0 ? virt / wall : 0, width);
}

std::string live_line() {
    struct winsize ws = {};
    return status_line(ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79);
}

// A file option that names a folder, or a file in a folder that does not exist, is refused before
// any model opens it.
bool check_file_option(const char* option, const std::string& path, std::string& error) {
    struct stat st;
    if(stat(path.c_str(), &st) == 0) {
        if(!S_ISDIR(st.st_mode)) return true;
        error = std::string(option) + " " + path + ": is a folder, not a file";
        return false;
    }
    if(errno != ENOENT) {
        error = std::string(option) + " " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if(stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::string(option) + " " + path + ": the folder " + dir + " does not exist";
        return false;
    }
    return true;
}

// Locks the files that stand for the device's storage, for the whole run: a second program on
// the same card would lose files without a word.
bool lock_storage(std::string& error) {
    const SimOptions& o = g_sim.options;
    const std::string* paths[] = {&o.sd, &o.flash, &o.nvm};
    for(int i = 0; i < 3; i++)
        if(!g_sim.locks[i].acquire(*paths[i], true, error)) return false;
    return true;
}

// A reset request ends the run: after a crash report it is a crash, after the executor's
// "Update completed" it is the reset into the new firmware.
void on_reset() {
    chip_usart_drain(ChipUsart6);
    if(g_sim.watch.crashed()) kern_exit(SimExitCrash);
    if(g_sim.watch.completed()) kern_exit(SimExitSuccess);
    if(g_sim.watch.failed()) kern_exit(SimExitFailure);
    std::fprintf(stderr, "morvane-sim: the device reset itself before an update completed\n");
    kern_exit(SimExitReboot);
}

// The firmware handed the processor to another image, which the simulation does not run.
void on_jump(uint32_t vector_table) {
    const char* target = vector_table == 0x0BF90000u   ? "the built-in boot loader"
                         : vector_table == 0x08000000u ? "the main firmware"
                                                       : "another image";
    std::fprintf(stderr, "morvane-sim: the device jumped to %s (0x%08X) at %.3f s\n", target,
                 unsigned(vector_table), double(kern_time_ns()) / 1e9);
    kern_exit(SimExitJump);
}

int fail(const std::string& message, int code) {
    std::fprintf(stderr, "morvane-sim: %s\n", message.c_str());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    Sim& s = g_sim;
    std::string error;
    if(!sim_options_parse(argc, argv, s.options, error)) return fail(error, SimExitUsage);
    if(s.options.help) {
        std::fputs(sim_usage_text, stdout);
        return 0;
    }
    if(s.options.version) {
        std::printf("%s\n", cli_version_line("morvane-sim").c_str());
        return 0;
    }
    if(s.options.coproc_help) {
        std::fputs(coproc_model_options_help, stdout);
        return 0;
    }
    const SimOptions& o = s.options;
    if(!sim_power_check(o, error)) return fail(error, SimExitUsage);
    if(!o.report.empty() && !sim_report_check_path(o.report, error)) return fail("--report: " + error, SimExitUsage);
    const std::pair<const char*, const std::string*> files[] = {
        {"--sd", &o.sd}, {"--flash", &o.flash}, {"--nvm", &o.nvm}, {"--otp", &o.otp}};
    for(auto& [option, path] : files)
        if(!check_file_option(option, *path, error)) return fail(error, SimExitError);
    // The window first: a run that cannot show it creates no file.
    // Closing it ends the run as Ctrl-C does, also before the signal handlers are in place.
    if(o.window && !s.window.open([] { return status_line(200); }, [] { on_signal(SIGINT); }, error))
        return fail("--window: " + error, SimExitError);

    kern_set_hang_exit_code(SimExitError);
    kern_set_halt_exit_code(SimExitCrash);
    kern_set_realtime(o.uart2 == "pty" ? sim_uart2_pty_realtime(o.realtime) : o.realtime);
    chip_rng_seed(o.seed);

    BoardNvmConfig nvm;
    nvm.path = o.nvm;
    if(!s.nvm.open(nvm)) return fail(o.nvm + ": " + s.nvm.error(), SimExitError);
    BoardOtpConfig otp;
    otp.path = o.otp;
    if(o.otp_target >= 0) {
        otp.content = BoardOtpContentProvisioned;
        otp.hw_target = uint8_t(o.otp_target);
    }
    if(!s.otp.open(otp)) return fail(o.otp + ": " + s.otp.error(), SimExitError);
    FlashModelConfig flash;
    flash.path = o.flash;
    flash.size = o.flash_size;
    if(o.flash_fault == "program") flash.faults = "program-error";
    if(o.flash_fault == "bitflip") flash.faults = "bit-flip";
    if(!flash_model_open(flash, error)) return fail(o.flash + ": " + error, SimExitError);
    SdCardConfig sd;
    sd.image_path = o.sd;
    sd.size_bytes = o.sd_size;
    struct stat st;
    bool new_card = stat(o.sd.c_str(), &st) != 0 && errno == ENOENT;
    s.sd = sd_card_alloc(sd, &error);
    if(!s.sd) return fail(o.sd + ": " + error, SimExitError);
    if(!lock_storage(error)) {
        sd_card_free(s.sd);
        return fail(error, SimExitError);
    }
    if(new_card)
        std::fprintf(stderr, "morvane-sim: created a blank card image %s (%llu bytes); stage a package on it with "
                             "morvane-pack stage\n", o.sd.c_str(), (unsigned long long)o.sd_size);
    if(!o.sd_fault.empty() && !sd_card_apply_fault_option(s.sd, o.sd_fault.c_str(), &error))
        return fail("--sd-fault: " + error, SimExitUsage);
    CoprocModelConfig coproc;
    if(!coproc_model_parse_options(o.coproc, coproc, error)) return fail("--coproc: " + error, SimExitUsage);
    if(o.uart2 == "pty") {
        if(!s.uart2_pty.open(error)) return fail(error, SimExitError);
        std::fprintf(stderr, "morvane-sim: waiting up to %g s for a program to open it\n", o.pty_wait);
        if(!s.uart2_pty.wait_for_peer(o.pty_wait)) {
            char wait[32];
            std::snprintf(wait, sizeof(wait), "%g", o.pty_wait);
            return fail("nobody opened the co-processor port " + s.uart2_pty.path() + " within " + wait + " s",
                        SimExitError);
        }
    } else {
        s.coproc = new CoprocModel(coproc);
        board_pins_attach_coproc(s.coproc);
    }
    s.report.models.push_back({"uart", [] {
        std::string j = "[";
        const char* names[] = {"usart1", "usart2", "usart3", "uart4", "uart5", "usart6"};
        for(int i = 0; i < ChipUsartCount; i++) {
            ChipUsartCounters c = chip_usart_counters(ChipUsartId(i));
            if(!c.tx_bytes && !c.rx_bytes) continue;
            j += std::string(j.size() > 1 ? ", " : "") + "{\"port\": \"" + names[i] + "\", \"tx_bytes\": " +
                 std::to_string(c.tx_bytes) + ", \"rx_bytes\": " + std::to_string(c.rx_bytes) +
                 ", \"busy_seconds\": " + sim_json_number(double(c.busy_ns) / 1e9) + "}";
        }
        return j + "]";
    }});
    s.report.models.push_back({"flash", [] { return flash_model_report_json(); }});
    if(s.coproc) s.report.models.push_back({"coproc", [] { return g_sim.coproc->report_json(); }});
    BoardConsoleConfig console;
    if(o.console == "-") {
        console.output = BoardConsoleOutputStdout;
    } else if(o.console == "pty") {
        console.output = BoardConsoleOutputPty;
    } else {
        console.output = BoardConsoleOutputFile;
        console.path = o.console;
    }
    if(!s.console.open(console)) return fail("--console: " + s.console.error(), SimExitError);
    if(console.output == BoardConsoleOutputPty) {
        std::fprintf(stderr, "morvane-sim: debug console on %s; waiting up to %g s for a program to open it\n",
                     s.console.pty_path().c_str(), o.pty_wait);
        if(!s.console.wait_for_peer(o.pty_wait))
        {
            char wait[32];
            std::snprintf(wait, sizeof(wait), "%g", o.pty_wait);
            return fail("nobody opened the debug console " + s.console.pty_path() + " within " + wait + " s",
                        SimExitError);
        }
    }
    // The models below schedule their first events: every check that can end the run comes first.
    auto on_power_switch = [](int mode) {
        chip_usart_drain(ChipUsart6);
        std::fprintf(stderr, "morvane-sim: the charger %s the system\n", mode == 3 ? "power-cycled" : "switched off");
        kern_exit(mode == 3 ? SimExitPowerCycle : SimExitPowerOff);
    };
    SimPanelsListener to_window = nullptr;
    if(o.window)
        to_window = [](bool front, const std::vector<uint8_t>& p) {
            front ? g_sim.window.show_front(p) : g_sim.window.show_back(p);
        };
    if(!sim_panels_setup(o.frames, s.report, error, to_window)) return fail("--frames: " + error, SimExitError);
    if(!sim_power_setup(o, s.report, on_power_switch, error)) return fail(error, SimExitUsage);
    sdmmc_sim_attach_card(s.sd);
    s.report.models.push_back({"sd", [] { return sd_card_report_json(g_sim.sd); }});

    s.watch.attach(ChipUsart6);
    // The failure scene stays until the device is power-cycled: the run ends with the executor's
    // report of the failure.
    s.watch.on_failure = [] {
        g_sim.failure_ns = kern_time_ns();
        kern_event_schedule(g_sim.failure_ns + kFailureSettleNs, [](void*) { kern_exit(SimExitFailure); }, nullptr);
    };
    s.watch.on_update_start = [] { g_sim.report.heap_free_at_update_start = int64_t(memmgr_get_free_heap()); };
    s.watch.on_line = [] { g_sim.watchdog.progress(); };
    s.watch.on_stage = [](int, const std::string& name, int percent) {
        std::lock_guard<std::mutex> lk(g_sim.shown_mutex);
        g_sim.shown_stage = name;
        g_sim.shown_percent = percent;
    };
    s.watch.wall_clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_sim.wall_start).count();
    };

    chip_set_reset_handler([](void*) { on_reset(); }, nullptr);
    chip_set_jump_handler([](uint32_t vector_table, void*) { on_jump(vector_table); }, nullptr);
    kern_at_exit(finish, nullptr);
    install_signal_handlers();
    // The live line needs a terminal of its own: a console printed to the same terminal would
    // break it up line by line.
    bool console_on_terminal = o.console == "-" && isatty(STDOUT_FILENO);
    if(!o.quiet && isatty(STDERR_FILENO) && !console_on_terminal) s.progress.start(STDERR_FILENO, live_line);
    if(o.stop_at)
        kern_event_schedule(uint64_t(*o.stop_at * 1e9),
                            [](void*) { kern_exit(g_sim.watch.failed() ? SimExitFailure : SimExitStopped); }, nullptr);
    if(o.power_cut_at)
        kern_event_schedule(uint64_t(*o.power_cut_at * 1e9),
                            [](void*) { kern_exit(g_sim.watch.failed() ? SimExitFailure : SimExitPowerCut); }, nullptr);
    s.watchdog.start(o.watchdog, s.sd, [] { kern_exit(SimExitError); });

    morvane_main();
}
