// Serial links, pseudo-terminal bridges and the debug console.
#include <board/board_serial.h>

#include <kernel/kernel_sim.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Ten bit-times, rounded to the nearest nanosecond by adding half the divisor: 230400 baud gives
// 43403. A rate of 0 gives 0, which callers treat as no rate.
uint64_t frame_ns(uint32_t baud) { return baud ? (10ull * 1000000000ull + baud / 2) / baud : 0; }

} // namespace

// ---- Link -----------------------------------------------------------------------------------------

BoardSerialLink::BoardSerialLink(ChipUsartId id, BoardSerialPeer* peer, uint32_t peer_baud)
    : id_(id), peer_(peer), peer_baud_(peer_baud) {
    // The port now holds a pointer to this link, so the link cannot be copied, and the destructor
    // has to take the sink away.
    chip_usart_set_tx_sink(id_, from_port, this);
}

BoardSerialLink::~BoardSerialLink() { chip_usart_set_tx_sink(id_, nullptr, nullptr); }

void BoardSerialLink::from_port(void* context, uint8_t byte, uint32_t baud) {
    auto* self = static_cast<BoardSerialLink*>(context);
    if(!self->peer_ || !self->peer_baud_) return;
    ChipUartFrame frame = chip_uart_frame_decode(byte, baud, self->peer_baud_);
    self->peer_->board_serial_peer_receive(frame.byte, frame.framing_error);
}

void BoardSerialLink::send(const uint8_t* data, size_t size) {
    uint64_t frame = frame_ns(peer_baud_);
    if(!frame) return;
    for(size_t i = 0; i < size; i++) {
        // A byte starts when the line is free or now, whichever is later. At 115200 baud a frame
        // is 86806 ns, so three bytes sent together at time 0 arrive at 86806, 173612 and 260418.
        uint64_t start = std::max(line_free_at_, kern_time_ns());
        line_free_at_ = start + frame;
        // Each queued byte gets one event, and the arrival times only rise, so arrive() can take
        // the front byte without being told which one is due.
        in_flight_.push_back(data[i]);
        kern_event_schedule(line_free_at_, arrive, this);
    }
}

void BoardSerialLink::arrive(void* context) {
    auto* self = static_cast<BoardSerialLink*>(context);
    if(self->in_flight_.empty()) return;
    uint8_t byte = self->in_flight_.front();
    self->in_flight_.pop_front();
    chip_usart_line_receive(self->id_, byte, self->peer_baud_);
}

// ---- Pseudo-terminal bridge -----------------------------------------------------------------------

BoardPtyBridge::BoardPtyBridge(ChipUsartId id) : id_(id) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if(master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if(master_ >= 0) ::close(master_);
        // A master of -1 marks the bridge as unusable for ok() and the destructor. Nothing has
        // been registered with the port or the kernel yet, so there is nothing to undo.
        master_ = -1;
        return;
    }
    slave_path_ = ptsname(master_);
    struct termios tio;
    // Raw mode stops the terminal layer from echoing, buffering lines or translating line ends, so
    // bytes pass unchanged both ways.
    if(tcgetattr(master_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    // The pipe exists to get the reader out of a poll that has no time-out.
    if(pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    chip_usart_set_tx_sink(id_, from_port, this);
    kern_set_external_sources(1);
    // Started last, because the thread uses the master and the pipe at once.
    thread_ = std::thread([this] { reader(); });
}

BoardPtyBridge::~BoardPtyBridge() {
    if(master_ < 0) return;
    // Order matters: the sink goes first so that no byte is written to a closed master, then a
    // byte in the pipe wakes the reader, and the descriptors it polls are closed after it has been
    // joined.
    chip_usart_set_tx_sink(id_, nullptr, nullptr);
    if(wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    if(thread_.joinable()) thread_.join();
    kern_set_external_sources(0);
    ::close(master_);
    if(wake_[0] >= 0) ::close(wake_[0]);
    if(wake_[1] >= 0) ::close(wake_[1]);
}

// While no program has the terminal open, the master side reports a hang-up, but only once the
// terminal has been opened and closed: the bridge opens and closes it once itself.
bool BoardPtyBridge::wait_for_peer(double seconds) const {
    int probe = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    if(probe >= 0) ::close(probe);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for(;;) {
        struct pollfd p = {master_, POLLIN, 0};
        // Poll returns at once here. The state is tested before the deadline, so even 0 seconds
        // gives one real check.
        if(poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) return true;
        if(std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void BoardPtyBridge::from_port(void* context, uint8_t byte, uint32_t) {
    auto* self = static_cast<BoardPtyBridge*>(context);
    (void)!::write(self->master_, &byte, 1);
}

// Runs on its own thread, outside the simulation. It shares pending_ and scheduled_ with deliver()
// under the mutex and leaves handing bytes to the port to that event.
void BoardPtyBridge::reader() {
    for(;;) {
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Without a pipe just the first entry is polled, and the second keeps its initial revents
        // of 0, so the test below stays valid.
        int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if(n < 0 && errno == EINTR) continue;
        if(n < 0 || (fds[1].revents & POLLIN)) return;
        if(fds[0].revents & (POLLHUP | POLLERR)) {
            // Nobody has the terminal open: wait a little for a program to open it.
            struct pollfd w = {wake_[0], POLLIN, 0};
            // A hang-up makes poll return immediately, so without this pause the loop would spin.
            // Waiting on the pipe instead of sleeping lets the destructor end the thread during
            // the pause.
            if(::poll(&w, 1, 50) > 0) return;
            continue;
        }
        uint8_t buf[256];
        ssize_t got = ::read(master_, buf, sizeof(buf));
        if(got <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(pending_.end(), buf, buf + got);
        // At most one delivery is outstanding: deliver() reschedules itself while bytes remain,
        // and a second event would feed the port faster than its frame time.
        if(!scheduled_) {
            scheduled_ = true;
            kern_event_schedule(kern_time_ns(), deliver, this);
        }
    }
}

void BoardPtyBridge::deliver(void* context) {
    auto* self = static_cast<BoardPtyBridge*>(context);
    uint8_t byte;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if(self->pending_.empty()) {
            self->scheduled_ = false;
            return;
        }
        byte = self->pending_.front();
        self->pending_.pop_front();
    }
    // Called without the lock, so the reader can go on appending meanwhile. scheduled_ is still
    // true, which keeps it from scheduling a second delivery.
    chip_usart_line_receive(self->id_, byte, 0);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Checked anew under the lock, since bytes may have come in during the call. Clearing the flag
    // in the same locked section means the reader's next bytes are sure to schedule an event.
    if(self->pending_.empty()) {
        self->scheduled_ = false;
    } else {
        // One frame time between bytes keeps to the port's rate; if that is 0, a step of 1000 ns
        // still moves time forward.
        uint64_t frame = chip_usart_frame_ns(self->id_);
        kern_event_schedule(kern_time_ns() + (frame ? frame : 1000), deliver, self);
    }
}

// ---- Console --------------------------------------------------------------------------------------

BoardConsole::~BoardConsole() {
    chip_usart_set_tx_sink(ChipUsart6, nullptr, nullptr);
    delete pty_;
    if(file_) std::fflush(file_);
    // stdout is flushed but not closed, as it was not opened here.
    if(own_file_ && file_) std::fclose(file_);
}

bool BoardConsole::open(const BoardConsoleConfig& config) {
    config_ = config;
    switch(config.output) {
    case BoardConsoleOutputPty:
        pty_ = new BoardPtyBridge(ChipUsart6);
        if(!pty_->ok()) {
            error_ = pty_->error();
            return false;
        }
        // The bridge has put its own sink on the port; going on would replace it with from_port.
        return true;
    case BoardConsoleOutputFile:
        file_ = std::fopen(config.path.c_str(), "wb");
        if(!file_) {
            error_ = "cannot write " + config.path + ": " + std::strerror(errno);
            return false;
        }
        own_file_ = true;
        break;
    case BoardConsoleOutputStdout: file_ = stdout; break;
    case BoardConsoleOutputNone: break;
    }
    chip_usart_set_tx_sink(ChipUsart6, from_port, this);
    // The process usually ends through kern_exit: what was written must reach the file.
    kern_at_exit([](int, void* context) {
        auto* self = static_cast<BoardConsole*>(context);
        if(self->file_) std::fflush(self->file_);
    }, this);
    return true;
}

void BoardConsole::from_port(void* context, uint8_t byte, uint32_t baud) {
    auto* self = static_cast<BoardConsole*>(context);
    // With no output chosen the file is null and bytes are dropped.
    if(!self->file_) return;
    ChipUartFrame frame = chip_uart_frame_decode(byte, baud, self->config_.baud);
    std::fputc(frame.byte, self->file_);
    // Flushing at each line end shows whole lines promptly without a system call for every byte.
    if(frame.byte == '\n') std::fflush(self->file_);
}
