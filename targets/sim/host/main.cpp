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
#include <chip/chip_cortex.h>
#include <chip/sdmmc.h>
#include <core/boot.h>
#include <core/memmgr.h>
#include <kernel/kernel.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "targets/sim/host/sim_console_watch.h"
#include "targets/sim/host/sim_options.h"
#include "targets/sim/host/sim_panels.h"
#include "targets/sim/host/sim_report.h"

namespace {

enum SimExit {
    SimExitSuccess = 0,
    SimExitFailure = 1,
    SimExitUsage = 2,
    SimExitCrash = 3,
    SimExitError = 5,
    SimExitStopped = 124,
    SimExitPowerCut = 125,
};

struct Sim {
    SimOptions options;
    SimReport report;
    BoardNvm nvm;
    BoardOtp otp;
    BoardConsole console;
    SdCard* sd = nullptr;
    CoprocModel* coproc = nullptr;
    SimConsoleWatch watch;
    std::chrono::steady_clock::time_point wall_start = std::chrono::steady_clock::now();
};

Sim g_sim;

const char* outcome_of(int code) {
    switch(code) {
    case SimExitSuccess: return "success";
    case SimExitFailure: return "failure";
    case SimExitCrash: return "crash";
    case SimExitStopped: return "stopped";
    case SimExitPowerCut: return "power-cut";
    default: return "error";
    }
}

void finish(int code, void*) {
    Sim& s = g_sim;
    s.report.outcome = outcome_of(code);
    s.report.virtual_seconds = double(kern_time_ns()) / 1e9;
    s.report.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.wall_start).count();
    s.report.heap_total = memmgr_get_total_heap();
    s.report.heap_free_at_end = memmgr_get_free_heap();
    s.report.heap_min_free = memmgr_get_minimum_free_heap();
    s.watch.close_stages(s.report.virtual_seconds);
    s.report.stages = s.watch.stages();
    s.report.status = s.watch.status();
    if(code == SimExitFailure)
        std::fprintf(stderr, "morvane-sim: the update failed at %.3f s:\n%s\n", s.report.virtual_seconds,
                     s.watch.status().c_str());
    else if(code == SimExitSuccess)
        std::fprintf(stderr, "morvane-sim: the update completed; the device reset at %.3f s\n",
                     s.report.virtual_seconds);
    if(code != SimExitPowerCut) s.nvm.save();
    if(!s.options.report.empty() && !sim_report_write(s.report, s.options.report))
        std::fprintf(stderr, "morvane-sim: cannot write the report %s\n", s.options.report.c_str());
    flash_model_close();
    if(s.sd) sd_card_free(s.sd);
}

// A reset request ends the run: after a crash report it is a crash, after the executor's
// "Update completed" it is the reset into the new firmware.
void on_reset() {
    chip_usart_drain(ChipUsart6);
    if(g_sim.watch.crashed()) kern_exit(SimExitCrash);
    if(g_sim.watch.completed()) kern_exit(SimExitSuccess);
    std::fprintf(stderr, "morvane-sim: the device reset itself before an update completed\n");
    kern_exit(SimExitError);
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
    const SimOptions& o = s.options;
    if(!o.uart2.empty()) return fail("--uart2: the co-processor port is not modelled in this build", SimExitUsage);

    kern_set_hang_exit_code(SimExitError);
    kern_set_halt_exit_code(SimExitCrash);
    kern_set_realtime(o.realtime);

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
    s.sd = sd_card_alloc(sd, &error);
    if(!s.sd) return fail(o.sd + ": " + error, SimExitError);
    if(!o.sd_fault.empty() && !sd_card_apply_fault_option(s.sd, o.sd_fault.c_str(), &error))
        return fail("--sd-fault: " + error, SimExitUsage);
    CoprocModelConfig coproc;
    if(!coproc_model_parse_options(o.coproc, coproc, error)) return fail("--coproc: " + error, SimExitUsage);
    s.coproc = new CoprocModel(coproc);
    board_pins_attach_coproc(s.coproc);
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
    s.report.models.push_back({"coproc", [] { return g_sim.coproc->report_json(); }});
    if(!sim_panels_setup(o.frames, s.report, error)) return fail("--frames: " + error, SimExitError);
    sdmmc_sim_attach_card(s.sd);
    s.report.models.push_back({"sd", [] { return sd_card_report_json(g_sim.sd); }});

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
    if(console.output == BoardConsoleOutputPty)
        std::fprintf(stderr, "morvane-sim: debug console on %s\n", s.console.pty_path().c_str());
    s.watch.attach(ChipUsart6);
    // The failure scene stays until the device is power-cycled: the run ends with the executor's
    // report of the failure.
    s.watch.on_failure = [] { kern_exit(SimExitFailure); };
    s.watch.on_update_start = [] { g_sim.report.heap_free_at_update_start = int64_t(memmgr_get_free_heap()); };
    s.watch.wall_clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_sim.wall_start).count();
    };

    chip_set_reset_handler([](void*) { on_reset(); }, nullptr);
    kern_at_exit(finish, nullptr);
    if(o.stop_at)
        kern_event_schedule(uint64_t(*o.stop_at * 1e9), [](void*) { kern_exit(SimExitStopped); }, nullptr);
    if(o.power_cut_at)
        kern_event_schedule(uint64_t(*o.power_cut_at * 1e9), [](void*) { kern_exit(SimExitPowerCut); }, nullptr);

    morvane_main();
}
