/*
 * The handler stores the signal number in one flag that the query functions read; the flag is
 * never reset, so an interruption stays in force.
 */
#include "tools/host_cli/cli_signal.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_signal = 0;

void on_signal(int sig) {
    // The first signal wins: a SIGTERM after a SIGINT still reads as SIGINT.
    if(!g_signal) g_signal = sig;
}

} // namespace

void cli_interrupt_install(bool hangup) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if(hangup) sigaction(SIGHUP, &sa, nullptr);
}

int cli_interrupted() { return g_signal; }

const char* cli_interrupt_text() {
    switch(g_signal) {
    case SIGINT: return "interrupted by SIGINT";
    case SIGTERM: return "interrupted by SIGTERM";
    case SIGHUP: return "interrupted by SIGHUP";
    default: return "interrupted";
    }
}
