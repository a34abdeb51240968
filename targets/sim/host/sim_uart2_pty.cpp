/*
 * Bridges USART2 to a pseudo-terminal and picks the pacing for such a run; `open` must come before
 * the other methods, which use the bridge unchecked.
 */
#include "targets/sim/host/sim_uart2_pty.h"

#include <cstdio>

bool SimUart2Pty::open(std::string& error) {
    bridge_ = new BoardPtyBridge(ChipUsart2);
    if(!bridge_->ok()) {
        error = "--uart2: " + bridge_->error();
        return false;
    }
    std::fprintf(stderr, "morvane-sim: co-processor port (USART2) on %s\n", bridge_->slave_path().c_str());
    return true;
}

double sim_uart2_pty_realtime(double given_ratio) { return given_ratio > 0 ? given_ratio : 1; }
