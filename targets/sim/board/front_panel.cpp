// The front display panel model.
#include <board/front_panel.h>

#include <chip/chip_gpio_sim.h>
#include <chip/chip_octospi_sim.h>
#include <chip/chip_spi_sim.h>
#include <chip/chip_tim_sim.h>
#include <kernel/kernel_sim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr ChipGpioPort kPowerPort = ChipGpioPortB;
constexpr uint32_t kPowerPin = 12;
constexpr uint32_t kFrameLatches = FRONT_PANEL_LINES * FRONT_PANEL_CHANNELS; // 384
// The configuration the panel needs, per register 1-4 and colour (red, green, blue).
constexpr uint16_t kConfig[5][3] = {
    {0, 0, 0}, {0x1730, 0x1730, 0x1730}, {0x7FFF, 0x73FF, 0x5FFF}, {0x41F7, 0x41F7, 0x41F7}, {0x4001, 0x4001, 0x4001}};
// 138 pulses of 10 x 2 = 20 timer ticks. The timer registers hold these values minus one, hence
// the + 1 in gclk_ok().
constexpr uint32_t kGclkPulses = 138, kGclkPrescaler = 10, kGclkPeriod = 2;

// The panel that attached last. The callbacks drop their events while this is null.
FrontPanel* g_panel = nullptr;

// Swaps bits 0 and 2 and keeps bit 1: 1 becomes 4, 6 becomes 3.
uint32_t bitrev3(uint32_t v) { return ((v & 1) << 2) | (v & 2) | ((v >> 2) & 1); }

void burst_sink(void*, const uint8_t* data, uint32_t bytes, uint32_t lines, uint64_t start_ns, uint64_t end_ns) {
    if(g_panel) g_panel->on_burst(data, bytes, lines, start_ns, end_ns);
}

void scan_sink(void*, const ChipSpiFrame* f) {
    if(g_panel) g_panel->on_scan_code(uint8_t(f->data), f->start_ns);
}

void power_listener(void*, ChipGpioLevel level) {
    if(g_panel) g_panel->on_power_line(level == ChipGpioLevelHigh);
}

// Channels 0 to 7 give rows 15 down to 8, channels 8 to 15 give rows 0 to 7. pwm() holds the
// inverse, so the two must change together.
int row_of_channel(uint32_t ch) { return ch < 8 ? int(15 - ch) : int(ch - 8); }

// Light (in 1/65535 of full) to the monitor's 8 bits: 255 x light^(1 / 2.2).
const uint8_t* monitor_table() {
    // Filled on first use, so that rendering needs no pow() per pixel. Half light, 32768, becomes
    // 186.
    static uint8_t table[65536];
    static bool made = false;
    if(!made) {
        for(uint32_t i = 0; i < 65536; i++) table[i] = uint8_t(std::lround(255.0 * std::pow(i / 65535.0, 1 / 2.2)));
        made = true;
    }
    return table;
}

} // namespace

FrontPanel::FrontPanel() {
    for(auto& phase : active_) std::fill(std::begin(phase), std::end(phase), int8_t(-1));
    // 0x20 is a code with the blanking bit set, which matches the -1 (no column) entries above.
    std::fill(std::begin(codes_), std::end(codes_), uint8_t(0x20));
}

FrontPanel::~FrontPanel() {
    // If another panel has attached since, the hooks belong to that one and must stay.
    if(g_panel != this) return;
    g_panel = nullptr;
    chip_octospi_set_sink(nullptr, nullptr);
    chip_spi_set_sink(ChipSpi2, nullptr, nullptr);
    chip_gpio_set_line_listener(kPowerPort, kPowerPin, nullptr, nullptr);
}

void FrontPanel::attach() {
    g_panel = this;
    chip_octospi_set_sink(burst_sink, nullptr);
    chip_spi_set_sink(ChipSpi2, scan_sink, nullptr);
    chip_gpio_set_line_listener(kPowerPort, kPowerPin, power_listener, nullptr);
    // Set directly and not through on_power_line(), so a line that is already high does not count
    // as a power-up.
    powered_ = chip_gpio_line_level(kPowerPort, kPowerPin) == ChipGpioLevelHigh && !fault_;
}

void FrontPanel::set_power_fault(bool fault) {
    // Set before the line changes, because on_power_line() reads it and the level change may
    // already lead there through the listener.
    fault_ = fault;
    chip_gpio_set_external_level(kPowerPort, kPowerPin, fault ? ChipGpioLevelLow : ChipGpioLevelFloating);
    // Brings the state up to date whether or not the listener ran. A second call with the same
    // result returns early.
    on_power_line(chip_gpio_line_level(kPowerPort, kPowerPin) == ChipGpioLevelHigh);
}

void FrontPanel::on_power_line(bool high) {
    bool on = high && !fault_;
    if(on == powered_) return;
    powered_ = on;
    if(on) power_ups_++;
    // Runs on power-up as well as on loss. Both leave the panel dark, since synced_ is cleared and
    // no column is lit.
    power_reset();
    render(kern_time_ns());
}

// The chips lose their registers and memory without power.
void FrontPanel::power_reset() {
    for(Chip& c : chips_) c = Chip{};
    le_ = false;
    le_clocks_ = 0;
    preactive_ = false;
    write_pos_ = 0;
    pending_ = false;
    synced_ = false;
    // The scan's shift register loses its outputs too.
    for(auto& phase : active_) std::fill(std::begin(phase), std::end(phase), int8_t(-1));
    std::fill(std::begin(codes_), std::end(codes_), uint8_t(0x20));
}

// ---- TIM5 timing -------------------------------------------------------------------------------

void FrontPanel::refresh_timing() {
    uint64_t now = kern_time_ns();
    // The timer is read again only when kernel time has moved. The initial UINT64_MAX makes the
    // first call read it.
    if(now == timing_at_ns_) return;
    timing_at_ns_ = now;
    ChipTimState s = chip_tim_state(ChipTim5);
    tim5_start_ns_ = s.start_ns;
    // The tick is in thousandths of a nanosecond, so the period is in picoseconds. The counter
    // runs from 0 to arr, which makes arr + 1 ticks.
    tim5_period_ps_ = s.tick_ns_x1000 * (uint64_t(s.arr) + 1);
}

uint64_t FrontPanel::period_ns_x1000() {
    refresh_timing();
    return tim5_period_ps_;
}

int64_t FrontPanel::period_index(uint64_t ns) {
    uint64_t period = period_ns_x1000();
    // A timer without a period puts all times in period 0 and avoids a division by zero.
    if(!period) return 0;
    int64_t since = (int64_t(ns) - int64_t(tim5_start_ns_)) * 1000;
    // Rounds down for times before the timer's start too. With a 100 ns period, 1 ns before the
    // start gives -1, where plain division would give 0.
    return since >= 0 ? since / int64_t(period) : -((-since + int64_t(period) - 1) / int64_t(period));
}

uint64_t FrontPanel::period_start_ns(int64_t j) {
    uint64_t period = period_ns_x1000();
    // Cut to whole nanoseconds, so the result can lie just before the true start of the period.
    return uint64_t(int64_t(tim5_start_ns_) + j * int64_t(period) / 1000);
}

bool FrontPanel::gclk_ok() const {
    ChipTimState s = chip_tim_state(ChipTim8);
    return s.running && s.triggered && s.one_pulse && s.output[0] && s.rcr + 1 == kGclkPulses &&
           s.psc + 1 == kGclkPrescaler && s.arr + 1 == kGclkPeriod;
}

bool FrontPanel::scan_lit() const {
    for(const auto& phase : active_)
        for(int8_t column : phase)
            if(column >= 0) return true;
    return false;
}

// ---- The serial stream -------------------------------------------------------------------------

void FrontPanel::shift16(uint16_t word) {
    // Has the effect of sixteen clock() calls with LE low. It goes from the last chip down, so
    // that each one takes its neighbour's old word.
    for(int k = FRONT_PANEL_CHIPS - 1; k > 0; k--) chips_[k].shift = chips_[k - 1].shift;
    chips_[0].shift = word;
}

void FrontPanel::clock(bool sdi, bool le) {
    // The command is taken before this clock shifts, so the chips act on the words they held while
    // LE was high.
    if(le_ && !le) {
        command(le_clocks_);
        le_clocks_ = 0;
    }
    // Last chip first: each needs bit 15 of its neighbour from before the shift.
    for(int k = FRONT_PANEL_CHIPS - 1; k > 0; k--)
        chips_[k].shift = uint16_t((chips_[k].shift << 1) | (chips_[k - 1].shift >> 15));
    chips_[0].shift = uint16_t((chips_[0].shift << 1) | (sdi ? 1 : 0));
    if(le) le_clocks_++;
    le_ = le;
}

void FrontPanel::command(uint32_t clocks) {
    bool was_preactive = preactive_;
    // A Preactive lasts for one command, so each configuration write needs its own.
    preactive_ = false;
    switch(clocks) {
    case 1: {
        uint32_t line = write_pos_ / FRONT_PANEL_CHANNELS, ch = write_pos_ % FRONT_PANEL_CHANNELS;
        for(Chip& c : chips_) c.write[line][ch] = c.shift;
        burst_latches_++;
        if(++write_pos_ == kFrameLatches) {
            write_pos_ = 0;
            pending_ = true;
            // Latches carry no time of their own, so the frame counts as complete at the end of
            // its burst.
            pending_done_ns_ = burst_end_ns_;
        }
        return;
    }
    case 3:
        vsyncs_++;
        write_pos_ = 0;
        synced_ = true;
        // The chips restart their scan at line 0 with the next scan line.
        sync_phase_ = ((period_index(burst_end_ns_) + 1) % FRONT_PANEL_LINES + FRONT_PANEL_LINES) % FRONT_PANEL_LINES;
        return;
    case 4:
    case 6:
    case 8:
    case 10: {
        if(!was_preactive) {
            unknown_commands_++;
            return;
        }
        // 4, 6, 8 and 10 clocks give registers 1 to 4.
        uint32_t reg = clocks / 2 - 1;
        config_writes_++;
        for(int k = 0; k < FRONT_PANEL_CHIPS; k++) {
            chips_[k].cfg[reg] = chips_[k].shift;
            // Chips repeat red, green, blue along the chain, so k % 3 picks the expected value.
            if(chips_[k].shift != kConfig[reg][k % 3]) config_mismatches_++;
        }
        return;
    }
    case 12:
        for(Chip& c : chips_) c.enop = true;
        return;
    case 13:
        for(Chip& c : chips_) c.enop = false;
        return;
    case 14: preactive_ = true; return;
    default: unknown_commands_++; return;
    }
}

void FrontPanel::on_burst(const uint8_t* data, uint32_t bytes, uint32_t lines, uint64_t start_ns, uint64_t end_ns) {
    // Without power a burst leaves no trace, not even in the byte count.
    if(!powered_) return;
    bytes_ += bytes;
    if(lines != 2) {
        bad_line_bursts_++;
        return;
    }
    // Set before decoding, because command() uses it to date a VSYNC or a completed frame.
    burst_end_ns_ = end_ns;
    burst_latches_ = 0;
    uint32_t i = 0;
    while(i < bytes) {
        // Sixteen clocks without LE move one word along the chain.
        // (Also when LE rises on the sixteenth clock only, as a data latch's word ends: the pulse
        // is then one clock long so far.)
        uint8_t le_bits = i + 4 <= bytes ? uint8_t((data[i] | data[i + 1] | data[i + 2]) & 0xAA) : 0xFF;
        // Each byte holds four clocks, first clock in the top bits, each as an LE and an SDI bit;
        // 0xAA picks out the LE bits. With fewer than four bytes left, 0xFF forces the slow path.
        uint8_t last_le = i + 4 <= bytes ? uint8_t(data[i + 3] & 0xAA) : 0xFF;
        // 0x02 is LE on the sixteenth clock alone.
        if(le_bits == 0 && (last_le == 0 || last_le == 0x02)) {
            if(le_) {
                // LE falls on the first clock: its command is taken before the clock shifts.
                command(le_clocks_);
                le_clocks_ = 0;
                le_ = false;
            }
            uint16_t word = 0;
            for(int b = 0; b < 4; b++) {
                uint8_t v = data[i + b];
                // Gathers the SDI bits 6, 4, 2 and 0 into four bits: 0x41 gives 9.
                word = uint16_t((word << 4) | ((v >> 3) & 8) | ((v >> 2) & 4) | ((v >> 1) & 2) | (v & 1));
            }
            shift16(word);
            if(last_le) {
                // The word is already shifted in, and LE has been high for its last clock. The
                // pulse may go on in the next bytes, so no command runs yet.
                le_ = true;
                le_clocks_ = 1;
            }
            i += 4;
            continue;
        }
        uint8_t v = data[i++];
        // Bits 7 and 6 are LE and SDI of the first clock, bits 1 and 0 those of the fourth.
        for(int q = 0; q < 4; q++) clock((v >> (6 - 2 * q)) & 1, (v >> (7 - 2 * q)) & 1);
    }
    // The interface releases its lines: LE falls.
    if(le_) {
        command(le_clocks_);
        le_clocks_ = 0;
        le_ = false;
    }
    if(burst_latches_) {
        frame_transfers_++;
        // The last line of a scan frame lights column 23.
        int64_t phase = ((period_index(start_ns) % FRONT_PANEL_LINES) + FRONT_PANEL_LINES) % FRONT_PANEL_LINES;
        bool last_line = false;
        for(int8_t column : active_[phase]) last_line |= column == 23;
        // While no column is lit there is no scan frame to tear.
        if(scan_lit() && !last_line) tearing_++;
    }
    apply_pending(kern_time_ns());
}

// ---- The scan ----------------------------------------------------------------------------------

void FrontPanel::on_scan_code(uint8_t code, uint64_t start_ns) {
    if(!powered_) return;
    int64_t j;
    // A code exactly one period after the last one belongs to the next period, which saves the
    // division. This holds only for a whole-nanosecond period and timing read at this very time.
    if(last_code_period_ >= 0 && tim5_period_ps_ % 1000 == 0 && start_ns - last_code_ns_ == tim5_period_ps_ / 1000 &&
       kern_time_ns() == timing_at_ns_)
        j = last_code_period_ + 1;
    else
        j = period_index(start_ns + 1);
    last_code_ns_ = start_ns;
    last_code_period_ = j;
    // The same code for the same phase changes nothing. With a frame pending it still goes on,
    // since the frame may now be due.
    if(code == codes_[((j + 1) % FRONT_PANEL_LINES + FRONT_PANEL_LINES) % FRONT_PANEL_LINES] && !pending_) return;
    // A code sent during period j lights its columns in period j + 1.
    int64_t phase = ((j + 1) % FRONT_PANEL_LINES + FRONT_PANEL_LINES) % FRONT_PANEL_LINES;
    int8_t lit[3] = {-1, -1, -1};
    if(!(code & 0x20)) {
        // Code 0x05 enables bank 0 with line bits 1, reversed to 4: column 4. Code 0x5C enables
        // bank 2 with line bits 7: column 23.
        const uint8_t enable[3] = {0x01, 0x02, 0x40};
        for(int bank = 0; bank < 3; bank++)
            if(code & enable[bank]) lit[bank] = int8_t(8 * bank + bitrev3((code >> 2) & 7));
    }
    // Different codes can light the same columns, for example two blanked ones, and then there is
    // nothing to draw.
    bool changed = !std::equal(std::begin(lit), std::end(lit), std::begin(active_[phase]));
    codes_[phase] = code;
    if(changed) {
        std::copy(std::begin(lit), std::end(lit), std::begin(active_[phase]));
        render(start_ns);
    }
    // Scan codes also move time on for a waiting frame, so it appears even if no further burst
    // comes.
    if(pending_) apply_pending(kern_time_ns());
}

void FrontPanel::on_scan_block_end() { scan_blocks_++; }

// A complete frame is shown from the chips' next line 0.
void FrontPanel::apply_pending(uint64_t now) {
    if(!pending_ || !synced_) return;
    // The first period after the frame was completed, moved on to the next one with the sync
    // phase. Completed in period 50 with sync phase 1: 51 + 22 = 73, and 73 % 24 = 1.
    int64_t j = period_index(pending_done_ns_) + 1;
    j += ((sync_phase_ - j) % FRONT_PANEL_LINES + FRONT_PANEL_LINES) % FRONT_PANEL_LINES;
    uint64_t boundary = period_start_ns(j);
    // Too early: the frame stays pending and a later burst or scan code tries again.
    if(now < boundary) return;
    for(Chip& c : chips_) std::copy(&c.write[0][0], &c.write[0][0] + kFrameLatches, &c.shown[0][0]);
    pending_ = false;
    // Stamped with the time of the switch, not the later time at which an event noticed it.
    render(boundary);
}

uint16_t FrontPanel::pwm(uint32_t x, uint32_t y, uint32_t colour) const {
    // Coordinates off the panel and unknown colours read as 0.
    if(x >= FRONT_PANEL_WIDTH || y >= FRONT_PANEL_HEIGHT || colour > 2) return 0;
    uint32_t k = 3 * (x / 24) + colour;
    uint32_t ch = y >= 8 ? 15 - y : y + 8;
    return chips_[k].shown[x % 24][ch];
}

void FrontPanel::render(uint64_t ns) {
    std::vector<float> light(picture_.size(), 0.0f);
    if(powered_ && synced_ && gclk_ok()) {
        for(int64_t q = 0; q < FRONT_PANEL_LINES; q++) {
            uint32_t line = uint32_t(((q - sync_phase_) % FRONT_PANEL_LINES + FRONT_PANEL_LINES) % FRONT_PANEL_LINES);
            for(int8_t column : active_[q]) {
                if(column < 0) continue;
                for(int k = 0; k < FRONT_PANEL_CHIPS; k++) {
                    if(!chips_[k].enop) continue;
                    // Each group of three chips drives its own 24 columns, so one lit column
                    // appears three times across the panel: column 5 also at 29 and 53.
                    uint32_t x = uint32_t(column) + 24 * (k / 3);
                    for(uint32_t ch = 0; ch < FRONT_PANEL_CHANNELS; ch++) {
                        size_t at = (size_t(row_of_channel(ch)) * FRONT_PANEL_WIDTH + x) * 3 + k % 3;
                        // Added up, because a column may be lit in several phases of one scan
                        // frame. The sum is clipped when it is encoded below.
                        light[at] += chips_[k].shown[line][ch] / 65535.0f;
                    }
                }
            }
        }
    }
    std::vector<uint8_t> next(picture_.size());
    const uint8_t* monitor = monitor_table();
    for(size_t i = 0; i < next.size(); i++)
        next[i] = monitor[uint32_t(std::lround(std::min(1.0f, light[i]) * 65535.0f))];
    // An unchanged picture is neither counted nor reported, so frames_shown_ counts changes of the
    // picture, including those made by the scan or by power.
    if(next == picture_) return;
    // Stored before the callback runs, so picture() already agrees with what the callback
    // receives.
    picture_ = std::move(next);
    frames_shown_++;
    if(on_picture) on_picture(ns, picture_);
}

// Not const, because reading the scan line time may refresh the cached TIM5 values. The
// configuration and EnOp fields come from the first chips of the chain: chips 0 to 2, one per
// colour, and chip 0 for EnOp.
std::string FrontPanel::report_json() {
    ChipTimState gclk = chip_tim_state(ChipTim8);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"frames_shown\": %llu, \"tearing\": %llu, \"frame_transfers\": %llu, \"vsyncs\": %llu, "
                  "\"unknown_commands\": %llu, \"config_mismatches\": %llu, \"config_writes\": %llu, "
                  "\"bad_line_bursts\": %llu, \"bytes\": %llu, "
                  "\"config\": {\"cfg1\": [\"%04X\", \"%04X\", \"%04X\"], \"cfg2\": [\"%04X\", \"%04X\", \"%04X\"], "
                  "\"cfg3\": [\"%04X\", \"%04X\", \"%04X\"], \"cfg4\": [\"%04X\", \"%04X\", \"%04X\"], \"enop\": %s, "
                  "\"dclk_hz\": %u, \"gclk\": {\"ok\": %s, \"pulses_per_line\": %u, \"pulse_ticks\": %u}, "
                  "\"scan_line_ns\": %g, \"scan_lit\": %s}, "
                  "\"power\": {\"powered\": %s, \"fault\": %s, \"power_ups\": %llu}}",
                  (unsigned long long)frames_shown_, (unsigned long long)tearing_, (unsigned long long)frame_transfers_,
                  (unsigned long long)vsyncs_, (unsigned long long)unknown_commands_,
                  (unsigned long long)config_mismatches_, (unsigned long long)config_writes_,
                  (unsigned long long)bad_line_bursts_, (unsigned long long)bytes_, chips_[0].cfg[1], chips_[1].cfg[1],
                  chips_[2].cfg[1], chips_[0].cfg[2], chips_[1].cfg[2], chips_[2].cfg[2], chips_[0].cfg[3],
                  chips_[1].cfg[3], chips_[2].cfg[3], chips_[0].cfg[4], chips_[1].cfg[4], chips_[2].cfg[4],
                  chips_[0].enop ? "true" : "false", chip_octospi_clock_hz(), gclk_ok() ? "true" : "false",
                  gclk.rcr + 1, (gclk.psc + 1) * (gclk.arr + 1), double(period_ns_x1000()) / 1000.0,
                  scan_lit() ? "true" : "false", powered_ ? "true" : "false", fault_ ? "true" : "false",
                  (unsigned long long)power_ups_);
    return buf;
}
