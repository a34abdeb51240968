// The front display panel: a 72 x 16 RGB LED matrix behind a chain of nine constant-current LED
// driver chips on the dual-line interface (OCTOSPI1: data line 0 = SDI, data line 1 = LE, the
// clock = DCLK), column-scanned over 24 scan lines by a shift register on SPI2 latched by TIM5
// channel 2, with the chips' grayscale clock from TIM8, and powered through the switch on PB12.
//
// The chain as the chips see it: per clock one SDI bit shifts into chip 0, whose bit 15 moves on
// into chip 1 and so on to chip 8 (so after nine words chip 8 holds the first). LE high for n
// clocks is command n, taken when LE falls (when the interface ends a burst it releases the lines
// and LE falls too): 1 data latch (each chip stores its 16 bits at the frame write position:
// scan line position / 16, channel position % 16), 3 VSYNC (the chips' scan restarts at line 0 with
// the next scan line, and the write position returns to 0), 4/6/8/10 write configuration 1-4
// (after a Preactive, 14), 12 EnOp, 13 DisOp; every other length is an unknown command. After
// the 384th data latch the frame is complete; the chips show it from the first start of their
// line 0 after that. Configuration values other than the panel's (Cfg1 0x1730, Cfg2 0x7FFF red,
// 0x73FF green, 0x5FFF blue, Cfg3 0x41F7, Cfg4 0x4001) are counted.
//
// The board's wiring, from the transmit order: chip k drives colour red (k % 3 == 0), green (1)
// or blue (2) of the columns 24 * (k / 3) + line of its scan line; its channel ch drives row
// 15 - ch for ch < 8 and row ch - 8 above. The scan code written to the shift register during a
// scan line is latched at that line's end and lights, during the next line, column 8 * bank +
// bit-reversed((code >> 2) & 7) of every bank whose enable bit is set (bank 0: bit 0, 1: bit 1,
// 2: bit 6); bit 5 set, or no enable bit, lights nothing.
//
// The picture: per pixel and colour the sum over a scan frame's lines of the 16-bit PWM value
// / 65535 of the chip line shown while its column is lit (1 for a full-on LED lit once a frame),
// clipped to 1 and encoded for a monitor with gamma 1/2.2. Dark while unpowered, before EnOp, or
// without the grayscale clock (TIM8 triggered by TIM5, 138 pulses of 20 kernel ticks a line).
//
// A frame transfer (a burst with data latches) that does not start during the last scan line of
// a scan frame (the line after which the scan's DMA list wraps) tears.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define FRONT_PANEL_WIDTH 72
#define FRONT_PANEL_HEIGHT 16
#define FRONT_PANEL_CHIPS 9
#define FRONT_PANEL_LINES 24
#define FRONT_PANEL_CHANNELS 16

class FrontPanel {
public:
    FrontPanel();
    ~FrontPanel();
    FrontPanel(const FrontPanel&) = delete;
    FrontPanel& operator=(const FrontPanel&) = delete;

    void attach();
    // The power switch reports a fault: it pulls its line low (and the panel loses power).
    void set_power_fault(bool fault);

    // 72 x 16 RGB, row-major.
    const std::vector<uint8_t>& picture() const { return picture_; }
    std::function<void(uint64_t ns, const std::vector<uint8_t>& picture)> on_picture;
    // The PWM value the chips show for a pixel's colour (0 red, 1 green, 2 blue).
    uint16_t pwm(uint32_t x, uint32_t y, uint32_t colour) const;
    bool powered() const { return powered_; }
    bool scan_lit() const; // some scan line lights a column
    uint64_t frames_shown() const { return frames_shown_; }
    uint64_t frame_transfers() const { return frame_transfers_; }
    uint64_t tearing() const { return tearing_; }
    uint64_t vsyncs() const { return vsyncs_; }
    uint64_t unknown_commands() const { return unknown_commands_; }
    uint64_t config_mismatches() const { return config_mismatches_; }
    uint64_t power_ups() const { return power_ups_; }
    std::string report_json();

    // Chip-side hooks (public for the C callbacks).
    void on_burst(const uint8_t* data, uint32_t bytes, uint32_t lines, uint64_t start_ns, uint64_t end_ns);
    void on_scan_code(uint8_t code, uint64_t start_ns);
    void on_scan_block_end();
    void on_power_line(bool high);

private:
    struct Chip {
        uint16_t shift = 0;
        uint16_t cfg[5] = {};
        bool enop = false;
        uint16_t write[FRONT_PANEL_LINES][FRONT_PANEL_CHANNELS] = {};
        uint16_t shown[FRONT_PANEL_LINES][FRONT_PANEL_CHANNELS] = {};
    };
    void clock(bool sdi, bool le);
    void shift16(uint16_t word);
    void command(uint32_t clocks);
    void apply_pending(uint64_t now);
    void render(uint64_t ns);
    void power_reset();
    bool gclk_ok() const;
    int64_t period_index(uint64_t ns); // TIM5 period the time falls in
    uint64_t period_ns_x1000();
    uint64_t period_start_ns(int64_t j);
    void refresh_timing(); // TIM5's start and period, read once per event
    uint64_t timing_at_ns_ = UINT64_MAX, tim5_start_ns_ = 0, tim5_period_ps_ = 0;
    uint64_t last_code_ns_ = 0; // the scan codes come one a line: the next one's line is known
    int64_t last_code_period_ = -1;

    Chip chips_[FRONT_PANEL_CHIPS];
    bool le_ = false;
    uint32_t le_clocks_ = 0;
    bool preactive_ = false;
    uint32_t write_pos_ = 0;
    bool pending_ = false;
    uint64_t pending_done_ns_ = 0;
    bool synced_ = false;
    int64_t sync_phase_ = 0; // period index mod 24 at which the chips show line 0
    uint64_t burst_end_ns_ = 0;
    uint32_t burst_latches_ = 0;
    int8_t active_[FRONT_PANEL_LINES][3]; // per period phase: column lit per bank, -1 none
    uint8_t codes_[FRONT_PANEL_LINES] = {};
    int64_t last_line_phase_ = -1; // phase of the scan frame's last line
    bool powered_ = false;
    bool fault_ = false;
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(FRONT_PANEL_WIDTH * FRONT_PANEL_HEIGHT * 3);
    uint64_t frames_shown_ = 0, frame_transfers_ = 0, tearing_ = 0, vsyncs_ = 0, unknown_commands_ = 0;
    uint64_t config_mismatches_ = 0, config_writes_ = 0, bad_line_bursts_ = 0, power_ups_ = 0, bytes_ = 0;
    uint64_t scan_blocks_ = 0;
};
