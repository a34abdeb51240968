// The back display panel: a 160 x 80 grey OLED glass behind an SSD1320-class controller on SPI1,
// with its data/command line (PC4), chip select (PA6), panel supply enable (PC0) and frame
// signal output FR (PC5).
//
// The controller's logic runs from the board supply, so it takes commands and memory writes
// whether or not the panel supply is on; the glass lights only with the supply on and the
// display on. Frames arrive in SPI mode 0 or 3 (the controller samples on the rising clock
// edge), most significant bit first; bytes in another mode are counted and dropped.
//
// Memory: 160 rows of 80 bytes (two 4-bit pixels a byte, the low nibble first), written at the
// address pointer inside the column/row window (0x21, 0x22) in horizontal (0x20 0) or vertical
// (0x20 1) addressing.
//
// From memory to the picture, as the settings give it:
//  - display line k (0 .. multiplex ratio - 1) shows memory row (start line + k) mod 160 and is
//    driven on COM (k + display offset) mod 160, or on COM 159 - that with the COM scan remapped
//    (0xC8);
//  - byte column a, nibble n (0 low, 1 high) drives SEG 2a + n, or SEG 159 - (2a + n) with the
//    segment re-map (0xA1);
//  - the glass: its rows from top to bottom are wired to COM 120 .. 159 and then COM 0 .. 39,
//    its columns from left to right to SEG 159 down to SEG 0.
// With the firmware's table (multiplex 80, offset 120, start line 0, segment re-map, normal COM
// scan) memory row y is picture row y and byte k of a row holds picture pixels 2k (low nibble)
// and 2k + 1.
//
// Brightness: a pixel of level v > 0 emits grayscale-table entry v (0-63, the table's 6 bits)
// times contrast / 255; level 0 is dark. The picture's 8-bit value is that light relative to the
// panel's maximum (level 63 at contrast 255), encoded for a monitor with gamma 1/2.2. Inverse
// display (0xA7) shows 15 - v, 0xA5 lights every pixel at level 15, 0xA4/0xA6 follow memory.
//
// Refresh: the frame period is 1 / BACK_PANEL_FRAME_HZ. FR rises at the start of each frame's
// vertical blank of BACK_PANEL_BLANK_LINES line times, then the display lines are refreshed one
// after the other, one line time each (the period divided by multiplex + blank lines). FR stays
// high for the blank. A memory write tears when the refresh of the display line it lands in
// starts or runs after the transaction's first memory byte and before that byte: that refresh
// shows part of the new frame and part of the old. Each tearing transaction counts once; writes
// while the glass is dark (display off or supply off) cannot tear.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define BACK_PANEL_WIDTH 160
#define BACK_PANEL_HEIGHT 80
#define BACK_PANEL_FRAME_HZ 120.0
#define BACK_PANEL_BLANK_LINES 8

class BackPanel {
public:
    BackPanel();
    ~BackPanel();
    BackPanel(const BackPanel&) = delete;
    BackPanel& operator=(const BackPanel&) = delete;

    // Connects to SPI1 and the pins and starts the frame signal.
    void attach();

    // The picture the glass shows now: 160 x 80 8-bit grey values, row-major.
    const std::vector<uint8_t>& picture() const { return picture_; }
    // Called with each new picture (when what is visible changes) and the virtual time.
    std::function<void(uint64_t ns, const std::vector<uint8_t>& picture)> on_picture;

    uint8_t memory_nibble(uint32_t row, uint32_t pixel) const; // pixel 0-159 of a memory row
    uint8_t contrast() const { return contrast_; }
    bool display_on() const { return display_on_; }
    bool supply_on() const { return supply_on_; }
    uint64_t frames_shown() const { return frames_shown_; }
    uint64_t tearing() const { return tearing_; }
    uint64_t memory_transactions() const { return memory_transactions_; }
    uint64_t frame_signals() const { return frame_signals_; }
    // How long after the last FR rise the latest memory transaction's first byte landed.
    uint64_t last_write_after_signal_ns() const { return last_write_after_signal_ns_; }
    std::string report_json() const;
    // One display line's refresh time for the current multiplex ratio.
    uint64_t line_ns() const;

    // Host-side hooks of the chip wiring (public for the C callbacks).
    void on_spi_byte(uint8_t byte, bool mode_ok, uint64_t end_ns);
    void on_chip_select(bool high);
    void on_supply(bool high);
    void on_data_command(bool data);
    void frame_signal(bool rise);

private:
    void command_byte(uint8_t byte);
    void run_command();
    void memory_byte(uint8_t byte, uint64_t end_ns);
    void check_tearing(uint32_t row, uint64_t end_ns);
    void advance_pointer();
    void render();
    uint32_t line_of_row(uint32_t row, bool* visible) const;

    std::vector<uint8_t> memory_ = std::vector<uint8_t>(160 * 80);
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    std::vector<uint8_t> command_;
    size_t command_length_ = 0;
    // Settings (reset values of the controller).
    uint8_t col_start_ = 0, col_end_ = 79, row_start_ = 0, row_end_ = 159, col_ = 0, row_ = 0;
    uint8_t addressing_ = 0; // 0 horizontal, 1 vertical
    uint8_t mux_ = 160, offset_ = 0, start_line_ = 0;
    bool segment_remap_ = false, com_remap_ = false;
    uint8_t display_mode_ = 0xA4; // A4/A5/A6/A7
    bool inverse_ = false;
    uint8_t contrast_ = 0x7F;
    uint8_t grayscale_[15] = {};
    bool display_on_ = false, supply_on_ = false;
    bool chip_selected_ = false;
    bool data_mode_ = false; // the data/command line is high
    uint32_t last_row_ = 0;
    uint64_t last_byte_ns_ = 0;
    // Timing and counts.
    uint64_t frame_start_ns_ = 0; // last FR rise
    bool in_transaction_memory_ = false;
    uint64_t transaction_first_ns_ = 0;
    bool transaction_torn_ = false;
    bool render_pending_ = false;
    uint64_t frames_shown_ = 0, tearing_ = 0, memory_transactions_ = 0, frame_signals_ = 0;
    uint64_t commands_ = 0, unknown_commands_ = 0, incomplete_commands_ = 0, bad_mode_bytes_ = 0;
    uint64_t bytes_with_supply_off_ = 0;
    uint64_t last_write_after_signal_ns_ = 0;
    std::vector<uint8_t> seen_commands_;
};
