#include "targets/sim/host/sim_watchdog.h"

#include <board/sd_card.h>
#include <chip/chip_usart_sim.h>
#include <chip/flash_ctrl_sim.h>
#include <kernel/kernel_sim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// The card and flash counters are sampled this often: their activity counts at most this late.
constexpr uint64_t kSampleNs = 1000000000;
} // namespace

void SimWatchdog::start(double seconds, const SdCard* sd, std::function<void()> on_hang) {
    if(!(seconds > 0)) return;
    limit_ns_ = uint64_t(std::llround(seconds * 1e9));
    sd_ = sd;
    on_hang_ = std::move(on_hang);
    progress();
    chip_usart_set_tx_monitor(
        ChipUsart2, [](void* self, uint8_t, uint32_t) { static_cast<SimWatchdog*>(self)->progress(); }, this);
    arm(last_ns_ + std::min(limit_ns_, kSampleNs));
}

// A sign of progress only moves the deadline forward (the pending check, due at the next sample or
// at the deadline, finds out), so it costs no kernel event. The card and flash counters are taken
// along, so that what they did before this sign is not counted again at the next sample.
void SimWatchdog::progress() {
    last_ns_ = kern_time_ns();
    activity_ = device_activity();
}

uint64_t SimWatchdog::device_activity() const {
    ChipFlashStats flash = chip_flash_stats();
    uint64_t n = flash.pages_erased + flash.quad_words_programmed;
    if(sd_) n += sd_card_stats(sd_).blocks_read + sd_card_stats(sd_).blocks_written;
    return n;
}

// A watch event: a system with nothing else left to do is the kernel's own hang, reported at once.
void SimWatchdog::arm(uint64_t at_ns) { kern_event_schedule_watch(at_ns, check, this); }

void SimWatchdog::check(void* context) {
    auto* self = static_cast<SimWatchdog*>(context);
    uint64_t now = kern_time_ns();
    uint64_t activity = self->device_activity();
    if(activity != self->activity_) {
        self->activity_ = activity;
        self->last_ns_ = now;
    }
    uint64_t deadline = self->last_ns_ + self->limit_ns_;
    if(now < deadline) {
        self->arm(std::min(deadline, now + kSampleNs));
        return;
    }
    self->expired_ = true;
    std::fprintf(stderr,
                 "\nmorvane-sim: hang at %.6f s: no progress for %.3f s of virtual time (last sign of progress at "
                 "%.6f s)\n",
                 double(now) / 1e9, double(self->limit_ns_) / 1e9, double(self->last_ns_) / 1e9);
    kern_describe_tasks([](const char* text, void*) { std::fprintf(stderr, "  %s\n", text); }, nullptr);
    if(self->on_hang_) self->on_hang_();
}
