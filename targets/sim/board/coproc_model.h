// The co-processor of the simulated board: its reset and boot-select lines and its UART boot
// loader on USART2 (menu, baud-rate change, image type and slot, a Kermit receiver, an install
// delay and a verdict). Received images are kept per image type and slot.
//
// Lines: the reset line held low keeps the co-processor in reset; when it is released (driven
// high or left floating, pulled up) the co-processor samples the boot-select line 50 ms later: low
// starts the boot loader, high (or floating) starts its application, which stays silent on the
// link. The boot loader prints its banner 100 ms after the reset ends, at 115200 baud.
//
// Dialogue (prompts as the updater expects them):
//   banner "Enter 'U' ..." -> 'U' -> main menu ending in "Enter Next Command"
//   'b' -> baud menu ending in "5 115200\r\n" -> key 0-5 -> the loader switches to that rate and
//   waits for 'U' at it -> answers 'U' and, 10 ms later, "Baud Rate was updated successfully!"
//   and the menu
//   'B' (radio stack) -> "Enter Wireless Image No(0-f)" -> slot -> "Send NWP firmware(*.rps) "
//   '4' (application) -> "Enter M4 Image No(1-f)" -> slot -> "Send MCU firmware(*.rps) "
//   Kermit S..B -> install delay -> "Upgradation Successful" (or "Upgradation Failed") and the menu
//
// Timing defaults: each data packet is acknowledged 1 ms after it arrived (the loader writes it to
// its flash), other packets after 100 us; the install takes 2 s.
#pragma once

#include "coproc_kermit_rx.h"

#include <board/board_serial.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct CoprocModelConfig {
    std::string save_dir;          // save=DIR: received images go to DIR/radio.rps, DIR/app.rps
    bool silent = false;           // silent: the boot loader never answers
    uint32_t garble_every = 0;     // garble[=N]: every N-th byte it sends is damaged (default every one)
    uint32_t nak = 0;              // nak=N: the first N data packets are refused once each
    uint32_t fail_baud = 0;        // fail-baud=RATE: after switching to RATE the link is dead
    bool install_fail = false;     // install-fail: the verdict is "Upgradation Failed"
    double install_seconds = 2.0;  // install-time=SECONDS
    double chatter_seconds = 0;    // chatter=SECONDS: stuck before its banner, it sends a '.' every SECONDS
    double data_ack_seconds = 0.001;
    double ack_seconds = 0.0001;
    uint32_t max_ext_packet_length = 1024;
};

// The --coproc options (one item each). False with a one-line message on a bad option.
extern const char* const coproc_model_options_help; // what --coproc help prints
bool coproc_model_parse_options(const std::vector<std::string>& items, CoprocModelConfig& out, std::string& error);

enum CoprocLineLevel { CoprocLineLow = 0, CoprocLineHigh = 1, CoprocLineFloating = 2 };

enum CoprocModelState {
    CoprocModelStateOff = 0,      // in reset, or not started yet
    CoprocModelStateApplication,  // running its application
    CoprocModelStateLeader,       // boot loader waiting for 'U'
    CoprocModelStateMenu,
    CoprocModelStateBaudMenu,
    CoprocModelStateBaudLeader,   // at the new rate, waiting for 'U'
    CoprocModelStateDead,         // fail-baud: nothing gets through any more
    CoprocModelStateImageNumber,
    CoprocModelStateKermit,
    CoprocModelStateInstalling,
};

class CoprocModel : public BoardSerialPeer {
public:
    explicit CoprocModel(const CoprocModelConfig& config, ChipUsartId port = ChipUsart2);
    ~CoprocModel() override;

    // The lines, as the board's pins drive them.
    void set_reset_line(CoprocLineLevel level);
    void set_boot_select_line(CoprocLineLevel level);

    void board_serial_peer_receive(uint8_t byte, bool framing_error) override;

    CoprocModelState state() const { return state_; }
    uint32_t baud() const { return link_.peer_baud(); }
    uint32_t boots() const { return boots_; } // boot-loader starts
    // The current Kermit session received its end-of-file packet.
    bool kermit_eof_received() const { return kermit_.eof_received(); }
    // The image installed last for a type (radio stack or application) and slot, or nullptr.
    const std::vector<uint8_t>* image(bool radio, int slot) const;
    // Everything the boot loader printed (Kermit replies excluded), for tests.
    const std::string& transcript() const { return transcript_; }
    // {"ack_delay_seconds", "install_seconds", "packets", "busy_seconds", "images"}
    std::string report_json() const;

private:
    struct Pending;
    static void run_pending(void* context);
    void after(double seconds, int what, std::vector<uint8_t> bytes = {});
    void fire(int what, const std::vector<uint8_t>& bytes);
    void boot();
    void say(const std::string& text);
    void send_bytes(const std::vector<uint8_t>& bytes);
    void menu();
    void install_done();

    CoprocModelConfig config_;
    BoardSerialLink link_;
    CoprocKermitReceiver kermit_;
    CoprocModelState state_ = CoprocModelStateOff;
    CoprocLineLevel reset_ = CoprocLineFloating, boot_select_ = CoprocLineFloating;
    uint64_t epoch_ = 0;
    uint32_t boots_ = 0;
    bool image_radio_ = false;
    int slot_ = 0;
    uint32_t pending_baud_ = 0;
    uint64_t sent_bytes_ = 0;
    std::map<std::pair<bool, int>, std::vector<uint8_t>> images_;
    std::string transcript_;
    double ack_delay_total_ = 0, install_total_ = 0;
    uint64_t packets_total_ = 0;
};
