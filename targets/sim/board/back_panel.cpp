// The back display panel model.
#include <board/back_panel.h>

#include <chip/chip_gpio_sim.h>
#include <chip/chip_spi_sim.h>
#include <kernel/kernel_sim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr ChipGpioPort kDcPort = ChipGpioPortC;
constexpr uint32_t kDcPin = 4;
constexpr ChipGpioPort kCsPort = ChipGpioPortA;
constexpr uint32_t kCsPin = 6;
constexpr ChipGpioPort kSupplyPort = ChipGpioPortC;
constexpr uint32_t kSupplyPin = 0;
constexpr ChipGpioPort kFrPort = ChipGpioPortC;
constexpr uint32_t kFrPin = 5;
// Adding 0.5 rounds to the nearest nanosecond: 1e9 / 120 gives 8333333.
constexpr uint64_t kFramePeriodNs = uint64_t(1e9 / BACK_PANEL_FRAME_HZ + 0.5);

// The panel that the callbacks below act on. They are registered with a null context, so this
// pointer is their only way to it, and one panel at a time is connected.
BackPanel* g_panel = nullptr;

// Arguments after each command byte; -1 for bytes that are not commands this controller knows.
int argument_count(uint8_t command) {
    switch(command) {
    case 0x21:
    case 0x22: return 2;
    case 0x20:
    case 0x81:
    case 0xA2:
    case 0xA8:
    case 0xAD:
    case 0xBC:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB:
    case 0xFD: return 1;
    case 0xBE: return 15;
    case 0xD8: return 3;
    case 0xA0:
    case 0xA1:
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7:
    case 0xAE:
    case 0xAF:
    case 0xC0:
    case 0xC8:
    case 0xE3: return 0;
    default: return -1;
    }
}

void spi_sink(void*, const ChipSpiFrame* f) {
    if(!g_panel) return;
    // Equal clock polarity and phase means SPI mode 0 or 3, the two that sample on the rising
    // edge.
    bool mode_ok = f->bits == 8 && f->cpol == f->cpha && !f->lsb_first;
    g_panel->on_spi_byte(uint8_t(f->data), mode_ok, f->end_ns);
}

void frame_rise(void*);

void frame_fall(void*) {
    if(g_panel) g_panel->frame_signal(false);
}

// Keeps the frame signal going: each rise schedules its own fall and the next rise. Once no panel
// is attached it returns before scheduling, which ends the chain; the destructor relies on this,
// as it cancels no event.
void frame_rise(void*) {
    if(!g_panel) return;
    g_panel->frame_signal(true);
    uint64_t now = kern_time_ns();
    // The blank's length is taken from the multiplex ratio at this moment. With a ratio of 80 a
    // line lasts 94696 ns, so the signal falls after 8 * 94696 = 757568 ns.
    kern_event_schedule(now + BACK_PANEL_BLANK_LINES * g_panel->line_ns(), frame_fall, nullptr);
    kern_event_schedule(now + kFramePeriodNs, frame_rise, nullptr);
}

} // namespace

BackPanel::BackPanel() {
    // A linear default table: level 1 gets 4 and level 15 gets 60, so the full 63 is reached only
    // through command 0xBE.
    for(int i = 0; i < 15; i++) grayscale_[i] = uint8_t(std::min(63, 4 * (i + 1)));
}

BackPanel::~BackPanel() {
    // A panel that was never attached, or that another one has replaced, must leave the
    // connections alone. The pin listeners use g_panel without a null check, so they have to be
    // removed whenever it is cleared.
    if(g_panel == this) {
        g_panel = nullptr;
        chip_spi_set_sink(ChipSpi1, nullptr, nullptr);
        chip_gpio_set_line_listener(kCsPort, kCsPin, nullptr, nullptr);
        chip_gpio_set_line_listener(kSupplyPort, kSupplyPin, nullptr, nullptr);
        chip_gpio_set_line_listener(kDcPort, kDcPin, nullptr, nullptr);
    }
}

void BackPanel::attach() {
    g_panel = this;
    chip_spi_set_sink(ChipSpi1, spi_sink, nullptr);
    chip_gpio_set_line_listener(
        kCsPort, kCsPin, [](void*, ChipGpioLevel level) { g_panel->on_chip_select(level != ChipGpioLevelLow); },
        nullptr);
    chip_gpio_set_line_listener(
        kSupplyPort, kSupplyPin, [](void*, ChipGpioLevel level) { g_panel->on_supply(level == ChipGpioLevelHigh); },
        nullptr);
    chip_gpio_set_line_listener(
        kDcPort, kDcPin, [](void*, ChipGpioLevel level) { g_panel->on_data_command(level == ChipGpioLevelHigh); },
        nullptr);
    // The listeners report later changes, so the present levels of chip select and data/command
    // are read once here.
    chip_selected_ = chip_gpio_line_level(kCsPort, kCsPin) == ChipGpioLevelLow;
    data_mode_ = chip_gpio_line_level(kDcPort, kDcPin) == ChipGpioLevelHigh;
    chip_gpio_set_external_level(kFrPort, kFrPin, ChipGpioLevelLow);
    kern_event_schedule(kern_time_ns() + kFramePeriodNs, frame_rise, nullptr);
}

// Integer division drops the remainder: 8333333 / (160 + 8) gives 49603 ns at the reset ratio. The
// divisor cannot be zero, as the blank lines are always added.
uint64_t BackPanel::line_ns() const { return kFramePeriodNs / (uint64_t(mux_) + BACK_PANEL_BLANK_LINES); }

uint8_t BackPanel::memory_nibble(uint32_t row, uint32_t pixel) const {
    // Both indices wrap, so no argument reads outside the memory. Pixel 5 is the high nibble of
    // byte 2.
    uint8_t b = memory_[(row % 160) * 80 + (pixel / 2) % 80];
    return pixel % 2 ? b >> 4 : b & 0x0F;
}

void BackPanel::on_data_command(bool data) { data_mode_ = data; }

void BackPanel::on_spi_byte(uint8_t byte, bool mode_ok, uint64_t end_ns) {
    // The order of the checks decides what is counted: bytes for a deselected chip leave no trace,
    // and bytes in a wrong mode are not counted as sent with the supply off. A byte with the
    // supply off is counted and still carried out.
    if(!chip_selected_) return;
    if(!mode_ok) {
        bad_mode_bytes_++;
        return;
    }
    if(!supply_on_) bytes_with_supply_off_++;
    if(data_mode_)
        memory_byte(byte, end_ns);
    else
        command_byte(byte);
}

void BackPanel::on_chip_select(bool high) {
    chip_selected_ = !high;
    if(!high) return;
    // End of a transaction: a command still waiting for arguments is dropped.
    if(command_length_) incomplete_commands_++;
    command_.clear();
    command_length_ = 0;
    // The last row may have stopped short of its window's end, where memory_byte() makes no check,
    // so it is checked here before the transaction's result is counted.
    if(in_transaction_memory_) {
        check_tearing(last_row_, last_byte_ns_);
        memory_transactions_++;
        if(transaction_torn_) tearing_++;
    }
    in_transaction_memory_ = false;
    // Drawing waits for the end of the transaction, so a whole frame's write gives at most one new
    // picture here.
    if(render_pending_) render();
}

void BackPanel::on_supply(bool high) {
    supply_on_ = high;
    // The supply is not part of a transaction, so the picture changes at once, even with the chip
    // still selected.
    render();
}

void BackPanel::frame_signal(bool rise) {
    chip_gpio_set_external_level(kFrPort, kFrPin, rise ? ChipGpioLevelHigh : ChipGpioLevelLow);
    if(rise) {
        frame_start_ns_ = kern_time_ns();
        frame_signals_++;
    }
}

void BackPanel::command_byte(uint8_t byte) {
    if(command_.empty()) {
        int args = argument_count(byte);
        commands_++;
        // Unknown bytes are recorded too, so they also appear in the report's list of commands.
        if(std::find(seen_commands_.begin(), seen_commands_.end(), byte) == seen_commands_.end())
            seen_commands_.push_back(byte);
        // Nothing is stored for an unknown byte, so the bytes after it are each taken as a new
        // command.
        if(args < 0) {
            unknown_commands_++;
            return;
        }
        command_.push_back(byte);
        // The length includes the command byte itself. One without arguments has length 1 and runs
        // at once below; 0x81 has length 2 and runs on the next byte.
        command_length_ = size_t(args) + 1;
    } else {
        command_.push_back(byte);
    }
    if(command_.size() == command_length_) {
        run_command();
        command_.clear();
        command_length_ = 0;
    }
}

void BackPanel::run_command() {
    const std::vector<uint8_t>& c = command_;
    switch(c[0]) {
    case 0x21:
        // Clamping keeps the pointer inside the 80-byte rows, which memory_byte() relies on when
        // it indexes without a check. Setting a window moves only its own axis of the pointer to
        // the start.
        col_start_ = std::min<uint8_t>(c[1], 79);
        col_end_ = std::min<uint8_t>(c[2], 79);
        col_ = col_start_;
        break;
    case 0x22:
        row_start_ = std::min<uint8_t>(c[1], 159);
        row_end_ = std::min<uint8_t>(c[2], 159);
        row_ = row_start_;
        break;
    case 0x20: addressing_ = c[1] & 1; break;
    case 0x81: contrast_ = c[1]; break;
    case 0xA0:
    case 0xA1: segment_remap_ = c[0] == 0xA1; break;
    case 0xA2: start_line_ = uint8_t(c[1] % 160); break;
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7: display_mode_ = c[0]; break;
    // The argument is the ratio less one: 0x4F gives 80. The sum is an int, so 0xFF becomes 256
    // and is clamped to 160 instead of wrapping to 0.
    case 0xA8: mux_ = uint8_t(std::clamp<int>(c[1] + 1, 16, 160)); break;
    case 0xAE:
    case 0xAF: display_on_ = c[0] == 0xAF; break;
    case 0xBE:
        for(int i = 0; i < 15; i++) grayscale_[i] = c[1 + i] & 0x3F;
        break;
    case 0xC0:
    case 0xC8: com_remap_ = c[0] == 0xC8; break;
    case 0xD3: offset_ = uint8_t(c[1] % 160); break;
    default: break; // clocks, voltages and pin configuration do not change the picture
    }
    // Set even for commands that change nothing visible; render() compares the pictures and drops
    // an equal one.
    render_pending_ = true;
}

void BackPanel::memory_byte(uint8_t byte, uint64_t end_ns) {
    // The transaction's start must be noted before any tearing check, which compares refreshes
    // with it.
    if(!in_transaction_memory_) {
        in_transaction_memory_ = true;
        transaction_first_ns_ = end_ns;
        transaction_torn_ = false;
        last_write_after_signal_ns_ = end_ns - frame_start_ns_;
    }
    uint8_t& cell = memory_[row_ * 80u + col_];
    if(cell != byte) render_pending_ = true; // the same bytes again show nothing new
    cell = byte;
    // A row's last byte is its latest: the refresh check for the row is made there (and at the
    // transaction's end for a row left unfinished).
    last_row_ = row_;
    last_byte_ns_ = end_ns;
    // In vertical addressing each byte moves on to another row, so every byte is checked; in
    // horizontal addressing only the one in the window's last column.
    bool row_ends = addressing_ != 0 || col_ == col_end_;
    if(row_ends) check_tearing(row_, end_ns);
    advance_pointer();
}

// With columns 10 to 12 and rows 5 to 6 in horizontal addressing, the byte at column 12 of row 5
// is followed by column 10 of row 6, and the one at column 12 of row 6 by column 10 of row 5.
void BackPanel::advance_pointer() {
    if(addressing_ == 0) {
        if(col_ < col_end_) {
            col_++;
            return;
        }
        col_ = col_start_;
        row_ = row_ < row_end_ ? row_ + 1 : row_start_;
    } else {
        if(row_ < row_end_) {
            row_++;
            return;
        }
        row_ = row_start_;
        col_ = col_ < col_end_ ? col_ + 1 : col_start_;
    }
}

uint32_t BackPanel::line_of_row(uint32_t row, bool* visible) const {
    uint32_t k = (row + 160 - start_line_) % 160;
    *visible = k < mux_;
    return k;
}

void BackPanel::check_tearing(uint32_t row, uint64_t end_ns) {
    // Only a lit glass shows what a refresh reads.
    if(transaction_torn_ || frame_signals_ == 0 || !display_on_ || !supply_on_) return;
    bool visible;
    uint32_t k = line_of_row(row, &visible);
    if(!visible) return;
    uint64_t line_ns = this->line_ns();
    // The latest refresh of line k that started by end_ns.
    int64_t base = int64_t(frame_start_ns_) + int64_t((BACK_PANEL_BLANK_LINES + k) * line_ns);
    int64_t t = int64_t(end_ns);
    int64_t period = int64_t(kFramePeriodNs);
    int64_t n = (t - base) >= 0 ? (t - base) / period : -(((base - t) + period - 1) / period);
    int64_t refresh = base + n * period;
    // The refresh has started by the time of this byte, so it overlaps the transaction if it ends
    // after the first byte. If it ended earlier, it showed only the old contents.
    if(refresh + int64_t(line_ns) > int64_t(transaction_first_ns_)) transaction_torn_ = true;
}

void BackPanel::render() {
    render_pending_ = false;
    std::vector<uint8_t> next(picture_.size(), 0);
    // What each level looks like through the grayscale table and the contrast.
    uint8_t shade[16] = {0};
    for(int v = 1; v < 16; v++) {
        // At the reset contrast of 127, level 15 gives 60 / 63 * 127 / 255 = 0.474, which the
        // gamma turns into 182.
        double light = grayscale_[v - 1] / 63.0 * contrast_ / 255.0;
        shade[v] = uint8_t(std::lround(255.0 * std::pow(light, 1 / 2.2)));
    }
    // Otherwise the new picture stays all zero, that is, black.
    if(display_on_ && supply_on_) {
        for(uint32_t y = 0; y < BACK_PANEL_HEIGHT; y++) {
            uint32_t com = (120 + y) % 160;
            // Goes from the glass back to memory, undoing the scan direction and then the offset.
            // With offset 120 and normal scan, picture row 0 is on COM 120 and gives k = 0; row 40
            // is on COM 0 and gives k = 40.
            uint32_t pin_index = com_remap_ ? 159 - com : com; // (k + offset) mod 160
            uint32_t k = (pin_index + 160 - offset_) % 160;
            // A COM beyond the multiplex ratio is not driven, so its picture row stays dark.
            if(k >= mux_) continue;
            uint32_t row = (start_line_ + k) % 160;
            for(uint32_t x = 0; x < BACK_PANEL_WIDTH; x++) {
                uint32_t seg = 159 - x;
                uint32_t pixel = segment_remap_ ? 159 - seg : seg; // 2a + n
                uint8_t v = memory_nibble(row, pixel);
                if(display_mode_ == 0xA5) v = 15;
                else if(display_mode_ == 0xA7) v = uint8_t(15 - v);
                next[y * BACK_PANEL_WIDTH + x] = shade[v];
            }
        }
    }
    // Only a visible change counts as a frame and reaches on_picture.
    if(next == picture_) return;
    // Stored before the callback, so picture() already returns the new one inside it.
    picture_ = std::move(next);
    frames_shown_++;
    if(on_picture) on_picture(kern_time_ns(), picture_);
}

std::string BackPanel::report_json() const {
    char buf[768];
    std::string commands;
    // Sorts a copy: the method is const, and the member keeps the order of first use.
    std::vector<uint8_t> sorted = seen_commands_;
    std::sort(sorted.begin(), sorted.end());
    for(uint8_t c : sorted) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%s\"%02X\"", commands.empty() ? "" : ", ", c);
        commands += hex;
    }
    std::snprintf(buf, sizeof buf,
                  "{\"frames_shown\": %llu, \"tearing\": %llu, \"memory_writes\": %llu, \"frame_signals\": %llu, "
                  "\"frame_hz\": %g, \"power\": {\"supply\": %s, \"display_on\": %s}, "
                  "\"config\": {\"contrast\": %u, \"multiplex\": %u, \"display_offset\": %u, \"start_line\": %u, "
                  "\"segment_remap\": %s, \"com_remap\": %s, \"addressing\": \"%s\", \"display_mode\": \"%02X\"}, "
                  "\"commands\": %llu, \"unknown_commands\": %llu, \"incomplete_commands\": %llu, "
                  "\"bad_mode_bytes\": %llu, \"bytes_with_supply_off\": %llu, \"commands_seen\": [",
                  (unsigned long long)frames_shown_, (unsigned long long)tearing_,
                  (unsigned long long)memory_transactions_, (unsigned long long)frame_signals_, BACK_PANEL_FRAME_HZ,
                  supply_on_ ? "true" : "false", display_on_ ? "true" : "false", contrast_, mux_, offset_,
                  start_line_, segment_remap_ ? "true" : "false", com_remap_ ? "true" : "false",
                  addressing_ ? "vertical" : "horizontal", display_mode_, (unsigned long long)commands_,
                  (unsigned long long)unknown_commands_, (unsigned long long)incomplete_commands_,
                  (unsigned long long)bad_mode_bytes_, (unsigned long long)bytes_with_supply_off_);
    // The command list grows with use, so it is kept out of the fixed buffer and joined here,
    // where its array and the object are closed.
    return std::string(buf) + commands + "]}";
}
