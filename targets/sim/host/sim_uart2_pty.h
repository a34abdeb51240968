// --uart2 pty: the co-processor's port (USART2) bridged to a pseudo-terminal in place of the
// co-processor model, so that a program of the user's (their own boot loader, a Kermit receiver)
// answers the updater.
//
// There is no co-processor then: the firmware still drives the reset and boot-select lines, but
// nothing is attached to them, and the program on the terminal stands for a co-processor that is
// in its boot loader whenever the updater talks to it (the updater sends one 0x00 byte after each
// reset). The terminal is raw, without echo; open it before the update reaches the co-processor,
// since what the port sends after the terminal was closed again is lost. The run is paced to the
// wall clock (ratio 1 unless --realtime gives one): the updater's time-outs run in virtual time and
// must leave a program on the terminal its real time to answer.
#pragma once

#include <board/board_serial.h>

#include <string>

class SimUart2Pty {
public:
    // Opens the terminal and prints its path on stderr. False with a one-line reason.
    bool open(std::string& error);
    const std::string& path() const { return bridge_->slave_path(); }
    // Waits until a program has the terminal open, at most `seconds` of wall time; false on time-out.
    bool wait_for_peer(double seconds) const { return bridge_->wait_for_peer(seconds); }

private:
    // Lives until the process ends: its reader thread and the kernel's external source go with it,
    // never through a static destructor.
    BoardPtyBridge* bridge_ = nullptr;
};

// The pacing of a run with the port bridged: the ratio given, or 1 (real time).
double sim_uart2_pty_realtime(double given_ratio);
