// The co-processor model: its boot-loader dialogue over USART2 of the simulated chip, driven
// through the hardware layer's serial port, and its Kermit receiver against the Kermit sender.
#include <applications/system/updater/helpers/fkermit.h>
#include <board/coproc_model.h>
#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>

#include "tests/hal/hal_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Host side of the firmware's port: bytes from the receive interrupt, waits in virtual time.
struct Port {
    VelkHalSerialHandle* handle = nullptr;
    // Consumed byte by byte by the Kermit sender and cleared before an upload. The text below only
    // grows, so offsets into it stay valid.
    std::deque<uint8_t> rx;
    std::string text; // everything received, as text

    static void on_rx(VelkHalSerialHandle* h, VelkHalSerialRxEvent event, void* context) {
        Port* p = static_cast<Port*>(context);
        // Drains the port, so several bytes waiting behind one event are all taken.
        while(velk_hal_serial_rx_available(h)) {
            uint8_t b = velk_hal_serial_rx(h);
            p->rx.push_back(b);
            p->text.push_back(char(b));
        }
    }
    void open() {
        handle = velk_hal_serial_control_acquire(VelkHalSerialIdUsart2);
        velk_hal_serial_init(handle, 115200);
        // The callback keeps a pointer to this object, so a Port must stay in place for as long as
        // reception runs.
        velk_hal_serial_set_rx_callback(handle, on_rx, this);
        velk_hal_serial_async_rx_start(handle, false);
    }
    void send(const std::string& s) {
        velk_hal_serial_tx(handle, reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0xFFFFFFFFu);
    }
    // Waits (in virtual time) until `what` has been received after `from`; false after `ms`.
    bool wait_for(const std::string& what, uint32_t ms, size_t* from) {
        // Searches again from the same offset on each tick, so a string that arrives in pieces is
        // still found. On a match the offset moves past it and the next call sees only later text;
        // on a timeout it stays where it was.
        for(uint32_t t = 0; t <= ms; t++) {
            size_t at = text.find(what, *from);
            if(at != std::string::npos) {
                *from = at + what.size();
                return true;
            }
            kern_task_delay(1);
        }
        return false;
    }
};

struct Upload {
    Bytes file;
    size_t pos = 0;
    Port* port;
};

int32_t upload_read(void* context, uint8_t* buffer, size_t length) {
    Upload* u = static_cast<Upload*>(context);
    // Gives a short count at the end of the file and 0 after it: with 20000 bytes and the position
    // at 19950, a request for 100 returns 50, the next one 0.
    size_t n = std::min(length, u->file.size() - u->pos);
    if(n) std::memcpy(buffer, u->file.data() + u->pos, n);
    u->pos += n;
    return int32_t(n);
}

int32_t upload_send(void* context, const uint8_t* data, size_t length) {
    Upload* u = static_cast<Upload*>(context);
    return int32_t(velk_hal_serial_tx(u->port->handle, data, length, 0xFFFFFFFFu));
}

Bytes firmware(size_t n) {
    Bytes b(n);
    uint32_t x = 7;
    // Repeatable data in which the first 400 of every 3000 bytes are zero and the rest come from a
    // pseudo-random sequence. For 5000 bytes the zero runs are 0 to 399 and 3000 to 3399, so an
    // upload meets long runs as well as changing bytes.
    for(size_t i = 0; i < n; i++) x = x * 1664525u + 1013904223u, b[i] = i % 3000 < 400 ? 0 : uint8_t(x >> 24);
    return b;
}

// Resets the co-processor into its boot loader as the hardware layer does it.
void reset_into_boot_loader(CoprocModel& m) {
    m.set_reset_line(CoprocLineHigh);
    m.set_boot_select_line(CoprocLineLow);
    // Boot-select is already low when reset is asserted and stays low for 150 ticks after its
    // release; a reset without it would start the application.
    m.set_reset_line(CoprocLineLow);
    kern_task_delay(20);
    m.set_reset_line(CoprocLineHigh);
    kern_task_delay(150);
    m.set_reset_line(CoprocLineFloating);
    m.set_boot_select_line(CoprocLineFloating);
}

// The flags are set in the order of the dialogue, and the first missing answer returns with the
// later ones still false. If both verdicts are false after a completed upload, neither message
// came in time.
struct Outcome {
    bool menu = false, baud = false, kermit = false, verdict_ok = false, verdict_fail = false;
    uint32_t naks = 0;
};

// The whole dialogue at `baud_key`/`baud`, then an upload of `image` as the radio stack (slot 0)
// or the application (slot 1).
Outcome dialogue(CoprocModel& m, Port& port, char baud_key, uint32_t baud, bool radio, const Bytes& image,
                 double install_wait_s) {
    Outcome o;
    // One cursor runs through the whole dialogue, so each prompt has to follow the one before it
    // and an older copy of the same text cannot satisfy a wait.
    size_t at = 0;
    reset_into_boot_loader(m);
    uint8_t zero = 0;
    velk_hal_serial_tx(port.handle, &zero, 1, 0xFFFFFFFFu);
    if(!port.wait_for("Enter 'U'", 3000, &at)) return o;
    port.send("U");
    if(!port.wait_for("Change UART Baud Rate\r\n", 3000, &at)) return o;
    o.menu = true;
    port.send("b");
    if(!port.wait_for("5 115200\r\n", 3000, &at)) return o;
    port.send(std::string(1, baud_key));
    // The key must leave the line before the port changes its rate (a disabled port drops it).
    kern_task_delay(1);
    velk_hal_serial_set_baud_rate(port.handle, baud);
    port.send("U");
    // Looks for the echo of the 'U' just sent at the new rate. The cursor is already past the baud
    // menu, so the 'U' in "Change UART Baud Rate" does not count.
    if(!port.wait_for("U", 500, &at)) return o;
    if(!port.wait_for("Baud Rate was updated successfully!", 3000, &at)) return o;
    if(!port.wait_for("Enter Next Command", 3000, &at)) return o;
    o.baud = true;
    port.send(radio ? "B" : "4");
    if(!port.wait_for(radio ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)", 3000, &at)) return o;
    // The slot chosen here, 0 for the radio stack and 1 for the application, is the one under
    // which the tests look up the stored image.
    port.send(radio ? "0" : "1");
    if(!port.wait_for(radio ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)", 3000, &at)) return o;
    // The queue still holds all the menu text; the Kermit sender must be fed only what the
    // receiver answers from here on.
    port.rx.clear();

    Upload up{image, 0, &port};
    KermitIo io = {upload_read, upload_send};
    Kermit* k = kermit_alloc(&io, &up);
    kermit_start(k, 2);
    bool ok = true;
    // Counts ticks without a received byte and starts again at each byte, so a long upload may
    // take its time while 3000 silent ticks end it. A byte the sender rejects ends it too.
    for(uint32_t idle = 0; ok && kermit_is_active(k) && idle < 3000;) {
        if(port.rx.empty()) {
            kern_task_delay(1);
            idle++;
            continue;
        }
        idle = 0;
        uint8_t b = port.rx.front();
        port.rx.pop_front();
        ok = kermit_feed_byte(k, b);
    }
    // An idle timeout leaves the sender active, so only a transfer that ran to its end counts.
    o.kermit = ok && !kermit_is_active(k);
    kermit_free(k);
    // Only a verdict that arrives after the upload counts.
    at = port.text.size();
    uint32_t ms = uint32_t(install_wait_s * 1000);
    for(uint32_t t = 0; t < ms && !o.verdict_ok && !o.verdict_fail; t++) {
        o.verdict_ok = port.text.find("Upgradation Successful", at) != std::string::npos;
        o.verdict_fail = port.text.find("Upgradation Failed", at) != std::string::npos;
        kern_task_delay(1);
    }
    return o;
}

// Each call parses the options, creates a model and boots the hardware layer inside sim_run, then
// hands the model and an open port to the body. Bad options exit with code 7, so the caller's
// check of the exit code fails instead of the body running with a wrong setup.
SimRunResult run_model(const std::vector<std::string>& options, std::function<void(CoprocModel&, Port&)> body) {
    return sim_run([&] {
        CoprocModelConfig config;
        std::string error;
        if(!coproc_model_parse_options(options, config, error)) {
            sim_harness_print("bad options: %s\n", error.c_str());
            _exit(7);
        }
        static CoprocModel* model;
        // Not deleted, so the model stays valid for whatever still refers to it until the process
        // ends.
        model = new CoprocModel(config);
        hal_sim_boot([&] {
            Port port;
            port.open();
            body(*model, port);
            // Printed after the body, so the report reflects the finished scenario and callers can
            // search for it in the run's output.
            sim_harness_print("report %s\n", model->report_json().c_str());
        });
    }, 60);
}

} // namespace

// The dialogue at each baud key, then an upload of both image types; the images land per slot.
TEST(CoprocModel, DialogueAndUploadAtEveryRate) {
    // Each baud key is used once, and the image type alternates between radio and application.
    struct Case {
        char key;
        uint32_t baud;
        bool radio;
    } cases[] = {{'4', 921600, true}, {'3', 460800, false}, {'2', 230400, true}, {'5', 115200, false}};
    for(const Case& c : cases) {
        SimRunResult r = run_model({"install-time=1.5"}, [c](CoprocModel& m, Port& port) {
            Bytes image = firmware(20000);
            uint64_t t0 = kern_time_ns();
            // The wait of 4 seconds leaves room for the 1.5 seconds of install time set above.
            Outcome o = dialogue(m, port, c.key, c.baud, c.radio, image, 4);
            SIM_CHECK(o.menu && o.baud && o.kermit && o.verdict_ok);
            SIM_CHECK_EQ(m.baud(), c.baud);
            // The boot loader started once: the lines floating after the reset did not cause
            // another start.
            SIM_CHECK_EQ(m.boots(), 1);
            const Bytes* got = m.image(c.radio, c.radio ? 0 : 1);
            SIM_CHECK(got && *got == image);
            // The other image type, looked up in its own slot, must have stayed empty.
            SIM_CHECK_EQ(m.image(!c.radio, c.radio ? 1 : 0), nullptr);
            sim_harness_print("virtual %.3f s menu %d baud %d kermit %d ok %d\n", double(kern_time_ns() - t0) / 1e9, o.menu, o.baud, o.kermit, o.verdict_ok);
            sim_harness_print("text [%s]\n", port.text.c_str());
        });
        EXPECT_EQ(r.exit_code, 0) << c.key << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.key << ": " << r.describe();
        EXPECT_NE(r.output.find("\"install_seconds\": 1.5"), std::string::npos) << r.output;
    }
}

// Fault knobs: each changes what the updater's side sees.
TEST(CoprocModel, FaultKnobs) {
    // The expected flags show how far each fault lets the dialogue get. Silence, garbled output
    // and chatter stop it before the menu; the baud fault names the rate used below and stops it
    // after the menu; a failed install still completes the upload; NAKs are made good by the
    // sender, so that run succeeds.
    struct Case {
        std::vector<std::string> options;
        bool menu, baud, kermit, ok, fail;
    } cases[] = {
        {{"silent"}, false, false, false, false, false},
        {{"garble"}, false, false, false, false, false},
        {{"fail-baud=921600"}, true, false, false, false, false},
        {{"install-fail"}, true, true, true, false, true},
        {{"nak=3"}, true, true, true, true, false},
        {{"chatter=0.5"}, false, false, false, false, false},
    };
    for(const Case& c : cases) {
        SimRunResult r = run_model(c.options, [c](CoprocModel& m, Port& port) {
            Bytes image = firmware(5000);
            Outcome o = dialogue(m, port, '4', 921600, true, image, 4);
            SIM_CHECK_EQ(o.menu, c.menu);
            SIM_CHECK_EQ(o.baud, c.baud);
            SIM_CHECK_EQ(o.kermit, c.kermit);
            SIM_CHECK_EQ(o.verdict_ok, c.ok);
            SIM_CHECK_EQ(o.verdict_fail, c.fail);
            // The image is kept only after a successful install: with "install-fail" the transfer
            // completes, yet nothing is stored.
            SIM_CHECK_EQ((m.image(true, 0) != nullptr), c.ok);
        });
        EXPECT_EQ(r.exit_code, 0) << c.options[0] << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.options[0] << ": " << r.describe();
    }
}

// Without the boot-select line held low the co-processor starts its application and stays silent.
TEST(CoprocModel, NormalResetStartsTheApplication) {
    SimRunResult r = run_model({}, [](CoprocModel& m, Port& port) {
        m.set_reset_line(CoprocLineLow);
        kern_task_delay(20);
        m.set_reset_line(CoprocLineHigh);
        kern_task_delay(500);
        SIM_CHECK_EQ(m.state(), CoprocModelStateApplication);
        SIM_CHECK(port.text.empty());
        // Counts boot-loader starts, so starting the application leaves it at 0.
        SIM_CHECK_EQ(m.boots(), 0);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

// A boot loader stuck before its banner sends one '.' per period, from the banner's time on.
TEST(CoprocModel, ChatterInsteadOfTheBanner) {
    SimRunResult r = run_model({"chatter=1"}, [](CoprocModel& m, Port& port) {
        m.set_boot_select_line(CoprocLineLow);
        m.set_reset_line(CoprocLineLow);
        kern_task_delay(20);
        m.set_reset_line(CoprocLineHigh);
        // With a period of one second the dots come at the banner's time, then 1000 and 2000 ticks
        // later. Three by tick 2150 means that the first came within about 150 ticks of the
        // release.
        kern_task_delay(2150);
        SIM_CHECK_EQ(port.text, std::string("..."));
        SIM_CHECK_EQ(m.state(), CoprocModelStateLeader);
        m.set_reset_line(CoprocLineLow); // a reset ends it
        // Long enough for three more dots, had the reset line held low not stopped them.
        kern_task_delay(3000);
        SIM_CHECK_EQ(port.text, std::string("..."));
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoprocModel, Options) {
    CoprocModelConfig c;
    std::string error;
    EXPECT_TRUE(coproc_model_parse_options({"save=/tmp/x", "nak=2", "fail-baud=460800", "install-time=0.5", "garble=7"},
                                           c, error));
    EXPECT_EQ(c.save_dir, "/tmp/x");
    EXPECT_EQ(c.nak, 2u);
    EXPECT_EQ(c.fail_baud, 460800u);
    EXPECT_DOUBLE_EQ(c.install_seconds, 0.5);
    EXPECT_EQ(c.garble_every, 7u);
    // The same config is reused, so this call adds to the values set before. The refused inputs
    // below are a zero period, a value that is not a number and an unknown name.
    EXPECT_TRUE(coproc_model_parse_options({"chatter=0.25"}, c, error));
    EXPECT_DOUBLE_EQ(c.chatter_seconds, 0.25);
    EXPECT_FALSE(coproc_model_parse_options({"chatter=0"}, c, error));
    EXPECT_FALSE(coproc_model_parse_options({"install-time=soon"}, c, error));
    EXPECT_FALSE(coproc_model_parse_options({"explode"}, c, error));
    EXPECT_NE(error.find("explode"), std::string::npos);
}

// The receiver on its own: a damaged frame is answered with a NAK for the expected packet, a
// repeated packet with the acknowledgement again, and the sender gets through.
TEST(CoprocKermitReceiver, NaksDamageAndRepeatsAcks) {
    std::vector<std::pair<Bytes, char>> replies;
    // Index 3 of a Kermit frame is its type, after the mark, the length and the sequence number.
    CoprocKermitReceiver rx([&](const Bytes& f, CoprocKermitReceiver::ReplyKind, char) { replies.push_back({f, f[3]}); });
    rx.reset(CoprocKermitReceiver::Params{});
    auto feed = [&](const Bytes& b) {
        for(uint8_t c : b) rx.feed(c);
    };
    Bytes s = CoprocKermitReceiver::frame(0, 'S', {'~', '"', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', '~', '~'});
    Bytes damaged = s;
    // Index 5 is the second parameter byte, which changes from '"' to '#'. Mark, length, sequence
    // and type stay intact, so only the check can reveal the damage.
    damaged[5] ^= 1;
    feed(damaged);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].second, 'N');
    feed(s);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].second, 'Y');
    // Four bytes up to the type, 13 parameters, one check byte and the line end make 19.
    EXPECT_EQ(replies[1].first.size(), 19u); // 13 parameters
    feed(s);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2].first, replies[1].first);
    // Packet 5 arrives while 1 is expected: the NAK must name 1, not the number received.
    feed(CoprocKermitReceiver::frame(5, 'F', {'X'}));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].first, CoprocKermitReceiver::frame(1, 'N', {}));
    feed(CoprocKermitReceiver::frame(1, 'F', {'F', 'I', 'R', 'M', 'W', 'A', '.', 'R', 'P', 'S'}));
    EXPECT_EQ(rx.file_name(), "FIRMWA.RPS");
    // '#' is the control prefix: "#M" decodes to 'M' with bit 6 flipped, 0x4D to 0x0D, and "##" to
    // a plain '#'.
    feed(CoprocKermitReceiver::frame(2, 'D', {'a', '#', 'M', '#', '#'}));
    EXPECT_EQ(rx.data(), (Bytes{'a', 0x0D, '#'}));
    // The damaged frame and the one out of sequence; the repeated packet got its acknowledgement
    // again and does not count.
    EXPECT_EQ(rx.naks(), 2u);
}
