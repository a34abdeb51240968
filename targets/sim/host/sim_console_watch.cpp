#include "targets/sim/host/sim_console_watch.h"

namespace {
// The crash routine's report starts with this marker.
const std::string kCrashMarker = "\033[0;31m[CRASH]";
} // namespace

void SimConsoleWatch::attach(ChipUsartId id) { chip_usart_set_tx_monitor(id, monitor, this); }

void SimConsoleWatch::monitor(void* context, uint8_t byte, uint32_t) {
    static_cast<SimConsoleWatch*>(context)->feed(byte);
}

void SimConsoleWatch::feed(uint8_t byte) {
    tail_.push_back(char(byte));
    if(tail_.size() > kCrashMarker.size()) tail_.erase(0, tail_.size() - kCrashMarker.size());
    if(tail_ == kCrashMarker) crashed_ = true;
}
