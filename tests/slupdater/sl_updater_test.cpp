// The boot-loader updater on the simulated kernel, through the hardware layer's serial port and
// GPIO lines, against the co-processor model wired to the board's pins.
#include <applications/system/updater/sl_updater/sl_updater.h>
#include <board/board_pins.h>
#include <board/coproc_model.h>
#include <chip/chip_gpio_sim.h>
#include <core/thread.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_power.h>
#include <hal/velk_hal_serial_control.h>

#include "tests/hal/hal_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_image(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for(size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        // Runs of control bytes, '#' and high bytes exercise the Kermit prefixing.
        b[i] = i % 2000 < 300 ? uint8_t(i % 40) : uint8_t(x >> 24);
    }
    return b;
}

// An image in memory; `fail_at` makes a read fail once that many bytes have been read.
struct MemImage {
    Bytes data;
    bool exists = true;
    size_t fail_at = SIZE_MAX;
    size_t pos = 0;
    int opens = 0;
    int open_now = 0;
};

bool mem_open(void* context, uint64_t* size) {
    MemImage* m = static_cast<MemImage*>(context);
    if(!m->exists) return false;
    m->pos = 0;
    m->opens++;
    m->open_now++;
    *size = m->data.size();
    return true;
}

int32_t mem_read(void* context, uint8_t* buffer, size_t length) {
    MemImage* m = static_cast<MemImage*>(context);
    if(m->pos >= m->fail_at) return -1;
    size_t n = std::min({length, m->data.size() - m->pos, m->fail_at - m->pos});
    if(n) std::memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    return int32_t(n);
}

void mem_close(void* context) { static_cast<MemImage*>(context)->open_now--; }

const SlUpdaterImageIo kMemIo = {mem_open, mem_read, mem_close};

// What the progress callback saw, with virtual times.
CoprocModel* g_model;

struct Progress {
    uint8_t last_upload = 0;
    int uploads = 0;
    bool upload_monotonic = true;
    uint64_t awaiting_at_ns = 0; // first (AwaitingInstall, 0)
    uint32_t baud_at_upload_end = 0; // the model's link rate then
    uint8_t last_awaiting = 0;
    int awaiting = 0;
};

void on_progress(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    Progress* p = static_cast<Progress*>(context);
    if(phase == SlUpdaterProgressPhaseUploading) {
        if(percent < p->last_upload) p->upload_monotonic = false;
        p->last_upload = percent;
        p->uploads++;
    } else if(phase == SlUpdaterProgressPhaseAwaitingInstall) {
        if(!p->awaiting) p->awaiting_at_ns = kern_time_ns();
        p->baud_at_upload_end = g_model->baud();
        p->last_awaiting = percent;
        p->awaiting++;
    }
}

// Boots the hardware layer with the co-processor model on its pins and runs `body` on "Init".
SimRunResult run_with_model(const std::vector<std::string>& options, std::function<void(CoprocModel&)> body,
                            std::function<void()> before_run = nullptr) {
    return sim_run(
        [&] {
            CoprocModelConfig config;
            std::string error;
            if(!coproc_model_parse_options(options, config, error)) {
                sim_harness_print("bad options: %s\n", error.c_str());
                _exit(7);
            }
            g_model = new CoprocModel(config);
            board_pins_attach_coproc(g_model);
            hal_sim_boot(
                [&] {
                    sim_harness_capture_log();
                    body(*g_model);
                },
                true, before_run);
        },
        120);
}

double seconds_since(uint64_t t0) { return double(kern_time_ns() - t0) / 1e9; }

// The virtual duration a scenario reported with "figure took %f s".
double figure_of(const std::string& output) {
    size_t at = output.find("figure took ");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 12);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

} // namespace

// The reset pulse through the board's pins: the boot loader starts with boot select low, the
// application without it; the lines are left floating afterwards.
TEST(SlUpdaterPins, ResetIntoBootLoaderAndBack) {
    SimRunResult r = run_with_model({}, [](CoprocModel& m) {
        uint64_t t0 = kern_time_ns();
        velk_hal_power_reset_917(true);
        // velk_delay_ms waits at least the time asked, to the next tick.
        uint64_t took = kern_time_ns() - t0;
        SIM_CHECK(took >= 170000000ull && took <= 172000000ull);
        SIM_CHECK_EQ(m.state(), CoprocModelStateLeader);
        SIM_CHECK_EQ(m.boots(), 1);
        SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelFloating);
        SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortC, 7), ChipGpioLevelFloating);
        t0 = kern_time_ns();
        velk_hal_power_reset_917(false);
        took = kern_time_ns() - t0;
        SIM_CHECK(took >= 20000000ull && took <= 21000000ull);
        velk_delay_ms(100);
        SIM_CHECK_EQ(m.state(), CoprocModelStateApplication);
        SIM_CHECK_EQ(m.boots(), 1);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

// A radio image and an application image at 921600 baud: the model stores exactly what was
// sent, in the right slot; the port and the co-processor are given back afterwards.
TEST(SlUpdater, InstallsBothImageTypesAt921600) {
    for(bool radio : {true, false}) {
        SCOPED_TRACE(radio ? "radio" : "application");
        SimRunResult r = run_with_model({}, [radio](CoprocModel& m) {
            MemImage image{make_image(radio ? 60000 : 25000, radio ? 3 : 5)};
            Progress progress;
            SlUpdater* u = sl_updater_alloc();
            sl_updater_set_progress_callback(u, on_progress, &progress);
            uint64_t t0 = kern_time_ns();
            SlUpdaterStatus status = sl_updater_run(u, &kMemIo, &image, radio, radio ? 30 : 15, 0);
            double took = seconds_since(t0);
            SIM_CHECK_EQ(status, SlUpdaterStatusOk);
            SIM_CHECK_EQ(sl_updater_get_state(u), Si917BootloaderStateInstallSuccess);
            const Bytes* got = m.image(radio, radio ? 0 : 1);
            SIM_CHECK(got && *got == image.data);
            SIM_CHECK_EQ(m.image(!radio, radio ? 1 : 0), nullptr);
            SIM_CHECK_EQ(progress.baud_at_upload_end, 921600);
            SIM_CHECK_EQ(m.boots(), 1);
            SIM_CHECK(image.opens == 1 && image.open_now == 0);
            SIM_CHECK(progress.uploads > 0 && progress.upload_monotonic && progress.last_upload == 99);
            SIM_CHECK_GE(progress.awaiting, 1);
            SIM_CHECK(!velk_hal_serial_control_is_in_use(VelkHalSerialIdUsart2));
            velk_delay_ms(100);
            SIM_CHECK_EQ(m.state(), CoprocModelStateApplication);
            sl_updater_free(u);
            sim_harness_print("\nfigure took %.6f s\n", took);
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        std::printf("%s at 921600: %.6f s virtual\n", radio ? "radio 60000 B" : "application 25000 B", figure_of(r.output));
        EXPECT_NE(r.output.find("[SlUpdater] \x1b[0mUART Baud Rate speed request sent: 4"), std::string::npos);
        // 160 MHz / 174 is as close as the divisor gets.
        EXPECT_NE(r.output.find("Reference baud set 919540\r\n"), std::string::npos);
        EXPECT_NE(r.output.find("Baud rate auto set 919540\r\n"), std::string::npos);
        EXPECT_NE(r.output.find("BL baud rate set to 921600"), std::string::npos);
        EXPECT_NE(r.output.find(radio ? "Image type set to: B" : "Image type set to: 4"), std::string::npos);
        EXPECT_NE(r.output.find(radio ? "Image slot set to: 0" : "Image slot set to: 1"), std::string::npos);
        EXPECT_NE(r.output.find("Install success"), std::string::npos);
        EXPECT_EQ(r.output.find("Watchdog expired"), std::string::npos) << r.output;
    }
}

// The retry policy: three attempts at falling rates. A silent boot loader fails each attempt
// after its 3 s watchdog; one whose link dies at 921600 succeeds at 460800; a failing install
// is retried with the keys 4, 3, 2 and ends in failure.
TEST(SlUpdater, RetryPolicy) {
    struct Case {
        std::vector<std::string> options;
        bool radio;
        SlUpdaterStatus status;
        int attempts;
        uint32_t final_baud;
    } cases[] = {
        {{"silent"}, true, SlUpdaterStatusFailure, 3, 0},
        {{"fail-baud=921600"}, false, SlUpdaterStatusOk, 2, 460800},
        {{"install-fail"}, false, SlUpdaterStatusFailure, 3, 230400},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        SimRunResult r = run_with_model(c.options, [&c](CoprocModel& m) {
            MemImage image{make_image(8000, 11)};
            Progress progress;
            SlUpdater* u = sl_updater_alloc();
            sl_updater_set_progress_callback(u, on_progress, &progress);
            uint64_t t0 = kern_time_ns();
            SlUpdaterStatus status =
                sl_updater_run_with_retries(u, &kMemIo, &image, c.radio, c.radio ? "917 NWP" : "917 FW");
            double took = seconds_since(t0);
            SIM_CHECK_EQ(status, c.status);
            SIM_CHECK(image.opens == c.attempts && image.open_now == 0);
            SIM_CHECK_EQ(int(m.boots()), c.attempts);
            SIM_CHECK_EQ(progress.baud_at_upload_end, c.final_baud);
            const Bytes* got = m.image(c.radio, c.radio ? 0 : 1);
            SIM_CHECK(c.status == SlUpdaterStatusOk ? (got && *got == image.data) : got == nullptr);
            sl_updater_free(u);
            sim_harness_print("\nfigure took %.6f s\n", took);
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        std::printf("%s: %.6f s virtual\n", c.options[0].c_str(), figure_of(r.output));
        const std::string name = c.radio ? "917 NWP" : "917 FW";
        for(int i = 0; i < c.attempts; i++) {
            std::string attempt = "Attempt " + std::to_string(i + 1) + "/3 for " + name +
                                  " update (baud_throttle_ratio: " + std::to_string(i) + ")";
            EXPECT_NE(r.output.find(attempt), std::string::npos) << attempt;
        }
        EXPECT_EQ(count_of(r.output, "Attempt "), size_t(c.attempts));
        EXPECT_EQ(count_of(r.output, " update attempt "), size_t(c.status == SlUpdaterStatusOk ? c.attempts - 1 : c.attempts));
        EXPECT_EQ(r.output.find(name + " update failed after all retries") != std::string::npos,
                  c.status != SlUpdaterStatusOk);
        EXPECT_EQ(r.output.find(name + " flashed") != std::string::npos, c.status == SlUpdaterStatusOk);
        if(c.options[0] == "silent") {
            EXPECT_EQ(count_of(r.output, "Watchdog expired"), 3u);
            EXPECT_EQ(r.output.find("Leader sent"), std::string::npos);
        }
        if(c.options[0] == "install-fail") {
            EXPECT_EQ(count_of(r.output, "Install failed"), 3u);
            size_t k4 = r.output.find("speed request sent: 4"), k3 = r.output.find("speed request sent: 3"),
                   k2 = r.output.find("speed request sent: 2");
            EXPECT_TRUE(k4 != std::string::npos && k3 != std::string::npos && k2 != std::string::npos && k4 < k3 &&
                        k3 < k2);
        }
    }
}

// Refused packets are sent again; a missing image leaves the co-processor and the port alone; a
// read error in the middle of the image ends the attempt instead of installing a truncated image.
TEST(SlUpdater, UploadFaults) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool exists;
        size_t fail_at;
        SlUpdaterStatus status;
        uint32_t boots;
        const char* log; // a line the run must log
    } cases[] = {
        {"nak", {"nak=3"}, true, SIZE_MAX, SlUpdaterStatusOk, 1, "NAK received, retransmitting last packet"},
        {"missing", {}, false, SIZE_MAX, SlUpdaterStatusFileNotFound, 0, "Failed to open firmware file"},
        {"read error", {}, true, 10000, SlUpdaterStatusFailure, 1, "Firmware file read error"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRunResult r = run_with_model(c.options, [&c](CoprocModel& m) {
            MemImage image{make_image(30000, 17), c.exists, c.fail_at};
            SlUpdater* u = sl_updater_alloc();
            uint64_t t0 = kern_time_ns();
            SlUpdaterStatus status = sl_updater_run(u, &kMemIo, &image, false, 15, 0);
            SIM_CHECK_EQ(status, c.status);
            SIM_CHECK_EQ(m.boots(), c.boots);
            SIM_CHECK_EQ(image.open_now, 0);
            const Bytes* got = m.image(false, 1);
            SIM_CHECK(c.status == SlUpdaterStatusOk ? (got && *got == image.data) : got == nullptr);
            // A boot loader that installs on the end-of-file packet never sees one after a read error.
            if(c.fail_at != SIZE_MAX) SIM_CHECK(!m.kermit_eof_received());
            SIM_CHECK(!velk_hal_serial_control_is_in_use(VelkHalSerialIdUsart2));
            if(!c.exists) SIM_CHECK_LT(kern_time_ns() - t0, 5000000ull); // one log line, nothing else
            sl_updater_free(u);
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        EXPECT_NE(r.output.find(c.log), std::string::npos) << r.output;
        if(std::string(c.name) == "nak") {
            EXPECT_EQ(count_of(r.output, c.log), 3u);
        }
        if(!c.exists) {
            EXPECT_EQ(r.output.find("Leader sent"), std::string::npos);
        }
    }
}

// The install wait: 3 s of silence after the last acknowledgement, then the install time-out
// (15 s for the application, 30 s for the radio stack). A verdict inside that window is taken;
// without one the attempt ends exactly at its end.
TEST(SlUpdater, InstallWait) {
    struct Case {
        bool radio;
        const char* install_time;
        SlUpdaterStatus status;
        double wait_min, wait_max; // from the last acknowledgement to the end of the dialogue
    } cases[] = {
        {false, "install-time=10", SlUpdaterStatusOk, 10.0, 10.1},
        {false, "install-time=25", SlUpdaterStatusFailure, 18.0, 18.1},
        {true, "install-time=32", SlUpdaterStatusOk, 32.0, 32.1},
        {true, "install-time=40", SlUpdaterStatusFailure, 33.0, 33.1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.install_time);
        SimRunResult r = run_with_model({c.install_time}, [&c](CoprocModel& m) {
            MemImage image{make_image(6000, 23)};
            Progress progress;
            SlUpdater* u = sl_updater_alloc();
            sl_updater_set_progress_callback(u, on_progress, &progress);
            SlUpdaterStatus status =
                sl_updater_run(u, &kMemIo, &image, c.radio, c.radio ? SL_UPDATER_STACK_INSTALL_TIMEOUT_S : SL_UPDATER_APP_INSTALL_TIMEOUT_S, 0);
            SIM_CHECK_EQ(status, c.status);
            SIM_CHECK_NE(progress.awaiting_at_ns, 0);
            // Install progress counts through the install time-out once it is armed.
            SIM_CHECK_GT(progress.awaiting, 10);
            if(c.status == SlUpdaterStatusFailure) SIM_CHECK_GE(progress.last_awaiting, 99);
            sim_harness_print("\nfigure took %.6f s\n", double(kern_time_ns() - progress.awaiting_at_ns) / 1e9);
            sl_updater_free(u);
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        double wait = figure_of(r.output);
        std::printf("%s, %s: install wait %.6f s virtual\n", c.radio ? "radio" : "application", c.install_time, wait);
        // The end includes the co-processor's reset into normal operation (20 ms and a log line).
        EXPECT_GE(wait, c.wait_min + 0.020);
        EXPECT_LE(wait, c.wait_max);
        std::string armed = std::string("Setting install timeout to ") + (c.radio ? "30" : "15") + " seconds";
        EXPECT_EQ(count_of(r.output, armed), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, "Watchdog expired"), c.status == SlUpdaterStatusOk ? 0u : 1u);
    }
}

namespace {

// A boot loader that prints a long banner (well over the 512-byte receive buffer) while the
// updater is still holding the reset lines, then its prompt, and then stays silent.
class ChattyLoader : public BoardSerialPeer {
public:
    ChattyLoader() : link_(ChipUsart2, this, 115200) {
        chip_gpio_set_line_listener(ChipGpioPortA, 4, on_reset, this);
    }
    void board_serial_peer_receive(uint8_t byte, bool) override { received_ += char(byte); }
    const std::string& received() const { return received_; }

private:
    static void on_reset(void* context, ChipGpioLevel level) {
        ChattyLoader* l = static_cast<ChattyLoader*>(context);
        if(level == ChipGpioLevelLow) {
            l->in_reset_ = true;
        } else if(l->in_reset_) {
            l->in_reset_ = false;
            // Only the first reset (into the boot loader) gets the banner.
            if(l->banners_++ == 0) kern_event_schedule(kern_time_ns() + 60000000ull, banner, l);
        }
    }
    static void banner(void* context) {
        ChattyLoader* l = static_cast<ChattyLoader*>(context);
        std::string text;
        for(int i = 0; text.size() < 2000; i++) text += "boot loader diagnostics line " + std::to_string(i) + "\r\n";
        text += "Enter 'U' to use the UART interface\r\n";
        l->link_.send(text);
    }

    BoardSerialLink link_;
    std::string received_;
    bool in_reset_ = false;
    int banners_ = 0;
};

} // namespace

// Bytes that arrive while the receive buffer is full are dropped and counted from the interrupt
// and reported from the loop; the dialogue goes on with what follows.
TEST(SlUpdater, ReceiveBufferOverflow) {
    SimRunResult r = sim_run(
        [] {
            static ChattyLoader* loader = new ChattyLoader();
            hal_sim_boot([] {
                sim_harness_capture_log();
                MemImage image{make_image(1000, 29)};
                SlUpdater* u = sl_updater_alloc();
                SlUpdaterStatus status = sl_updater_run(u, &kMemIo, &image, true, 30, 0);
                SIM_CHECK_EQ(status, SlUpdaterStatusFailure);
                SIM_CHECK_EQ(sl_updater_get_state(u), Si917BootloaderStateBoot);
                // The 0x00 after the reset, then the answer to the prompt.
                SIM_CHECK_EQ(loader->received(), std::string("\0U", 2));
                sl_updater_free(u);
            });
        },
        60);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    size_t at = r.output.find("Receive buffer full, ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::printf("%.40s\n", r.output.c_str() + at);
    EXPECT_GT(std::atoi(r.output.c_str() + at + 21), 0);
    EXPECT_NE(r.output.find("Leader sent: U"), std::string::npos);
    EXPECT_NE(r.output.find("Watchdog expired"), std::string::npos);
}

// Pin configuration as the board's lines see it, and the fatal checks of a bad pin or pull.
TEST(SlUpdaterPins, GpioLevelsAndChecks) {
    SimRunResult r = sim_run(
        [] {
            hal_sim_boot([] {
                sim_harness_capture_log();
                const GpioPin* pin = &gpio_917_rst;
                SIM_CHECK_EQ(velk_hal_gpio_get_pin_num(&gpio_917_rst), 4);
                SIM_CHECK_EQ(velk_hal_gpio_get_pin_num(&gpio_917_swo), 7);
                const GpioPin none = {GpioPortA, 0};
                SIM_CHECK_EQ(velk_hal_gpio_get_pin_num(&none), 16);
                SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelFloating); // analog after reset
                velk_hal_gpio_write(pin, true);
                SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelFloating); // latch only
                velk_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
                SIM_CHECK(chip_gpio_line_level(ChipGpioPortA, 4) == ChipGpioLevelHigh && velk_hal_gpio_read(pin));
                velk_hal_gpio_write(pin, false);
                SIM_CHECK(chip_gpio_line_level(ChipGpioPortA, 4) == ChipGpioLevelLow && !velk_hal_gpio_read(pin));
                velk_hal_gpio_init(pin, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedHigh);
                velk_hal_gpio_write(pin, true);
                SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelHigh);
                velk_hal_gpio_init(pin, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedHigh);
                SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelFloating);
                chip_gpio_set_external_level(ChipGpioPortA, 4, ChipGpioLevelLow);
                SIM_CHECK(!velk_hal_gpio_read(pin));
                SIM_CHECK_EQ(((chip_gpio_read(ChipGpioPortA, ChipGpioRegOspeedr) >> 8) & 3u), GpioSpeedHigh);
                velk_hal_gpio_init_ex(&gpio_usart2_tx, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                                      GpioAltFn7USART2);
                SIM_CHECK_EQ(((chip_gpio_read(ChipGpioPortA, ChipGpioRegAfrl) >> 8) & 0xFu), 7u);
                SIM_CHECK_EQ(((chip_gpio_read(ChipGpioPortA, ChipGpioRegModer) >> 4) & 3u), CHIP_GPIO_MODE_ALTERNATE);
                velk_hal_gpio_init_simple(pin, GpioModeAnalog);
                SIM_CHECK_EQ(chip_gpio_line_level(ChipGpioPortA, 4), ChipGpioLevelFloating);
                sim_harness_print("checks done\n");
                static const GpioPin two_pins = {GpioPortA, 0x0003};
                velk_hal_gpio_init_simple(&two_pins, GpioModeInput);
            });
        },
        30);
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("checks done"), std::string::npos) << r.describe();
    EXPECT_NE(r.output.find("[CRASH][Init] Invalid argument"), std::string::npos) << r.describe();

    r = sim_run(
        [] {
            hal_sim_boot([] {
                sim_harness_capture_log();
                velk_hal_gpio_init(&gpio_917_swo, GpioModeInput, GpioPull(3), GpioSpeedLow);
            });
        },
        30);
    EXPECT_NE(r.output.find("[CRASH][Init] Incorrect GpioPull"), std::string::npos) << r.describe();
}
