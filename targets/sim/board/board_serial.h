// Serial devices on the board's USART lines: a link to a peer model with its own baud rate, a
// pseudo-terminal bridge, and the debug console.
//
// On a link, a byte takes 10 bit-times (8N1) at its sender's rate; the receiver samples it at its
// own rate, so mismatched rates garble bytes (chip_uart_frame_decode).
#pragma once

#include <chip/chip_usart_sim.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// The device at the far end of a link.
class BoardSerialPeer {
public:
    virtual ~BoardSerialPeer() = default;
    // A byte from the USART, as the peer sampled it at its own rate; runs in a timed event.
    virtual void board_serial_peer_receive(uint8_t byte, bool framing_error) = 0;
};

// Lives as long as the simulated system runs (its pending arrivals refer to it). send() is called
// from inside the simulation: a task, a timed event or the peer's own receive callback.
class BoardSerialLink {
public:
    // Attaches to the port's transmit line. The peer may be null (bytes from the port vanish).
    BoardSerialLink(ChipUsartId id, BoardSerialPeer* peer, uint32_t peer_baud);
    ~BoardSerialLink();
    BoardSerialLink(const BoardSerialLink&) = delete;
    BoardSerialLink& operator=(const BoardSerialLink&) = delete;

    void set_peer_baud(uint32_t baud) { peer_baud_ = baud; }
    uint32_t peer_baud() const { return peer_baud_; }
    // The peer sends bytes to the port: back to back, each arriving when its frame has ended.
    void send(const uint8_t* data, size_t size);
    void send(const std::string& text) { send(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
    // Virtual time at which the last queued byte has arrived.
    uint64_t line_free_at() const { return line_free_at_; }

private:
    static void from_port(void* context, uint8_t byte, uint32_t baud);
    static void arrive(void* context);

    ChipUsartId id_;
    BoardSerialPeer* peer_;
    uint32_t peer_baud_;
    std::deque<uint8_t> in_flight_;
    uint64_t line_free_at_ = 0;
};

// Bridges a port to a pseudo-terminal: what the port sends is written to the terminal, what a
// program writes to the terminal reaches the port at the port's own rate. Registers itself with
// the kernel as an external source while it exists.
class BoardPtyBridge {
public:
    explicit BoardPtyBridge(ChipUsartId id);
    ~BoardPtyBridge();
    BoardPtyBridge(const BoardPtyBridge&) = delete;
    BoardPtyBridge& operator=(const BoardPtyBridge&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& error() const { return error_; }
    // The terminal a program opens (e.g. /dev/pts/N).
    const std::string& slave_path() const { return slave_path_; }
    // Waits until a program has the terminal open, at most `seconds` of wall time; false on time-out.
    bool wait_for_peer(double seconds) const;

private:
    static void from_port(void* context, uint8_t byte, uint32_t baud);
    static void deliver(void* context);
    void reader();

    ChipUsartId id_;
    int master_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    std::string error_;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<uint8_t> pending_;
    bool scheduled_ = false;
};

enum BoardConsoleOutput {
    BoardConsoleOutputStdout = 0,
    BoardConsoleOutputFile = 1,
    BoardConsoleOutputPty = 2,
    BoardConsoleOutputNone = 3,
};

struct BoardConsoleConfig {
    BoardConsoleOutput output = BoardConsoleOutputStdout;
    std::string path; // for BoardConsoleOutputFile
    uint32_t baud = 230400; // the terminal's rate (stdout and file); a pty has none
};

// The debug console on USART6.
class BoardConsole {
public:
    BoardConsole() = default;
    ~BoardConsole();
    BoardConsole(const BoardConsole&) = delete;
    BoardConsole& operator=(const BoardConsole&) = delete;

    // False (with error()) when the file or terminal cannot be opened.
    bool open(const BoardConsoleConfig& config);
    const std::string& error() const { return error_; }
    // The pseudo-terminal's path with BoardConsoleOutputPty.
    std::string pty_path() const { return pty_ ? pty_->slave_path() : std::string(); }
    // With BoardConsoleOutputPty: waits for a program to open the terminal (see BoardPtyBridge).
    bool wait_for_peer(double seconds) const { return !pty_ || pty_->wait_for_peer(seconds); }

private:
    static void from_port(void* context, uint8_t byte, uint32_t baud);

    BoardConsoleConfig config_;
    FILE* file_ = nullptr;
    bool own_file_ = false;
    BoardPtyBridge* pty_ = nullptr;
    std::string error_;
};
