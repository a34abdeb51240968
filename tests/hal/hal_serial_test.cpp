// Serial ports and their control on the simulated chip: baud arithmetic, line timing, garbling,
// interrupt-driven receive, time-outs, automatic baud detection, sharing of the console port.
#include "hal_sim.h"

#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>

#include <core/log.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Records what arrives from the port with its virtual time.
struct RecordingPeer : BoardSerialPeer {
    // Pairs of virtual time in nanoseconds and byte. The time is taken when the byte is delivered,
    // which is at the end of its frame and not at its start bit.
    std::vector<std::pair<uint64_t, uint8_t>> bytes;
    int framing_errors = 0;
    void board_serial_peer_receive(uint8_t byte, bool framing_error) override {
        bytes.emplace_back(kern_time_ns(), byte);
        // The flag adds 0 or 1. A byte with a framing error is still stored above, so the number
        // of bytes stays comparable with the number sent.
        framing_errors += framing_error;
    }
    std::string text() const {
        std::string s;
        for(auto& b : bytes) s += char(b.second);
        return s;
    }
};

// Used directly, without going through the serial control. Each test that uses it calls
// velk_hal_serial_init on it first.
VelkHalSerialHandle g_usart2 = {VelkHalSerialIdUsart2, false};


} // namespace

TEST(HalSerial, BaudRateArithmetic) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            velk_hal_serial_init(&g_usart2, 115200);
            // 10 and 20000000 are the ends of the accepted range; the values just outside them
            // stop the system in ProgrammingErrorsStopTheSystem. 10000000 is the last rate here
            // with oversampling by 16, 12000000 the first with oversampling by 8.
            for(uint32_t baud : {9600u, 115200u, 230400u, 10u, 1000u, 4000000u, 10000000u, 12000000u,
                                 20000000u}) {
                velk_hal_serial_set_baud_rate(&g_usart2, baud);
                // Bit 15 of CR1 selects oversampling by 8. "get" is the driver's figure and "chip"
                // the one the model derives from its registers, so a wrong calculation on one side
                // shows as a difference. Example: 160 MHz / 115200 = 1388.9, rounded to 1389,
                // which gives 115190. For 12 Mbaud the doubled clock gives 320 / 12 = 26.7,
                // rounded to 27; losing bit 0 leaves 26, hence 12307692, and the register holds 21
                // because its low four bits are stored shifted right by one.
                sim_harness_print("%u brr=%u presc=%u over8=%u get=%u chip=%u\n", baud,
                                  chip_usart_read(ChipUsart2, ChipUsartRegBrr),
                                  chip_usart_read(ChipUsart2, ChipUsartRegPresc),
                                  (chip_usart_read(ChipUsart2, ChipUsartRegCr1) >> 15) & 1,
                                  velk_hal_serial_get_baud_rate(&g_usart2), chip_usart_actual_baud(ChipUsart2));
            }
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Kernel clock 160 MHz. Prescaler from (clock / baud) >> 16 (>> 15 above 10 Mbaud, with
    // oversampling by 8, where the divisor's bit 0 is lost).
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{
                                   "9600 brr=16667 presc=0 over8=0 get=9599 chip=9599",
                                   "115200 brr=1389 presc=0 over8=0 get=115190 chip=115190",
                                   "230400 brr=694 presc=0 over8=0 get=230547 chip=230547",
                                   "10 brr=62500 presc=11 over8=0 get=10 chip=10",
                                   "1000 brr=40000 presc=2 over8=0 get=1000 chip=1000",
                                   "4000000 brr=40 presc=0 over8=0 get=4000000 chip=4000000",
                                   "10000000 brr=16 presc=0 over8=0 get=10000000 chip=10000000",
                                   "12000000 brr=21 presc=0 over8=1 get=12307692 chip=12307692",
                                   "20000000 brr=16 presc=0 over8=1 get=20000000 chip=20000000",
                               }));
}

TEST(HalSerial, BytesTakeTenBitTimesAndMismatchedRatesGarble) {
    SimRunResult r = sim_run([] {
        // Static, so that the inner lambda can use both without capturing them.
        static RecordingPeer peer;
        static BoardSerialLink link(ChipUsart2, &peer, 115200);
        hal_sim_boot([] {
            velk_hal_serial_init(&g_usart2, 115200);
            const uint8_t data[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                      'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
            uint64_t start = kern_time_ns();
            size_t n = velk_hal_serial_tx(&g_usart2, data, sizeof(data), 0xFFFFFFFF);
            // Taken before the delay, so it measures the call alone. At that point nine frames are
            // still to go, about 0.8 ms, which the 5 ms below cover.
            uint64_t returned = kern_time_ns() - start;
            velk_delay_ms(5);
            sim_harness_print("n=%zu returned=%llu text=%s\n", n, (unsigned long long)returned,
                              peer.text().c_str());
            for(auto& b : peer.bytes) sim_harness_print("%llu\n", (unsigned long long)(b.first - start));
            // The peer at half the rate makes something else of the same bytes.
            peer.bytes.clear();
            link.set_peer_baud(57600);
            // The port still sends at 115200 while the peer samples at 57600. The result has to
            // differ from the text and yet count five bytes: garbled, but none lost.
            velk_hal_serial_tx(&g_usart2, (const uint8_t*)"Hello", 5, 0xFFFFFFFF);
            // A speed change right after a write: the bytes in the FIFO still go out first.
            velk_hal_serial_set_baud_rate(&g_usart2, 57600);
            velk_delay_ms(5);
            sim_harness_print("garbled=%d errors=%d\n", peer.text() != "Hello" && peer.bytes.size() == 5,
                              peer.framing_errors);
            peer.bytes.clear();
            // Port and peer both run at 57600 here, and the port's rate is changed while the bytes
            // are still queued. They arrive intact only if the change waits until they have gone
            // out at the old rate.
            velk_hal_serial_tx(&g_usart2, (const uint8_t*)"Hello", 5, 0xFFFFFFFF);
            velk_hal_serial_set_baud_rate(&g_usart2, 115200);
            velk_delay_ms(5);
            sim_harness_print("matched=%s\n", peer.text().c_str());
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    auto l = lines(r.output);
    // One summary line, twenty arrival times, then the garbled and the matched line.
    ASSERT_EQ(l.size(), 23u) << r.output;
    // 10 bits at the port's actual 115190 baud: 86,813 ns per byte. The call returns once the
    // last byte is in the 8-byte FIFO: 11 frames after the start (byte 0 in the shift register).
    EXPECT_EQ(l[0], "n=20 returned=954943 text=0123456789abcdefghij");
    // A bit lasts 1389 cycles of 160 MHz, so ten bits take 86812.5 ns, counted as 86813. Byte 0 is
    // complete after 86813 ns and byte 19 after 1736260 ns; an idle gap between two frames would
    // shift all later times.
    for(int i = 0; i < 20; i++) EXPECT_EQ(l[1 + i], std::to_string(86813ull * (i + 1))) << i;
    // Only the first nine characters are compared: the number of framing errors is printed for
    // information and not fixed.
    EXPECT_EQ(l[21].substr(0, 9), "garbled=1");
    EXPECT_EQ(l[22], "matched=Hello");
}

TEST(HalSerial, TransmitTimeOut) {
    SimRunResult r = sim_run([] {
        static RecordingPeer peer;
        static BoardSerialLink link(ChipUsart2, &peer, 9600);
        hal_sim_boot([] {
            velk_hal_serial_init(&g_usart2, 9600);
            uint8_t data[20] = {};
            // A time-out of 0 accepts nothing, not even into an empty FIFO.
            sim_harness_print("%zu\n", velk_hal_serial_tx(&g_usart2, data, 20, 0));
            // 1 ms at 9600 baud (1.04 ms per byte): the shift register and the FIFO, nothing more.
            uint64_t start = kern_time_ns();
            // The first frame needs 1.04 ms, so no FIFO place becomes free within the 1 ms: one
            // byte in the shift register plus eight in the FIFO make 9.
            sim_harness_print("%zu\n", velk_hal_serial_tx(&g_usart2, data, 20, 1));
            sim_harness_print("%d\n", kern_time_ns() - start <= 1100000);
            // Nine frames take about 9.4 ms, so the transmitter is empty again before the next
            // write.
            velk_delay_ms(20);
            sim_harness_print("%zu\n", velk_hal_serial_tx(&g_usart2, data, 20, 0xFFFFFFFF));
            velk_delay_ms(30);
            // 0 + 9 + 20 = 29: the returned counts match what really reached the line, including
            // the bytes accepted by the call that timed out.
            sim_harness_print("%zu\n", peer.bytes.size());
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"0", "9", "1", "20", "29"}));
}

namespace {

// What the receive callback has seen since the last reset. The events are ORed together, so they
// tell which kinds occurred but not how often.
struct RxLog {
    std::string data;
    uint32_t events = 0;
};
RxLog g_rx;

// Reads until the FIFO is empty, because one call can stand for several bytes, as after the
// restart in the test below. The results go to the global g_rx; the context pointer is not used.
void rx_callback(VelkHalSerialHandle* handle, VelkHalSerialRxEvent event, void*) {
    g_rx.events |= event;
    while(velk_hal_serial_rx_available(handle)) g_rx.data += char(velk_hal_serial_rx(handle));
}

} // namespace

TEST(HalSerial, InterruptReceiveWithErrors) {
    SimRunResult r = sim_run([] {
        static BoardSerialLink link(ChipUsart2, nullptr, 115200);
        hal_sim_boot([] {
            velk_hal_serial_init(&g_usart2, 115200);
            // Set before reception starts, so the first byte already finds its receiver.
            velk_hal_serial_set_rx_callback(&g_usart2, rx_callback, nullptr);
            velk_hal_serial_async_rx_start(&g_usart2, true);
            link.send("ping");
            velk_delay_ms(2);
            // The expected 1 is the data event alone, so an error event during a clean transfer
            // would fail the test too.
            sim_harness_print("%s %u\n", g_rx.data.c_str(), g_rx.events);
            // A sender at half the rate: bytes arrive with framing or noise errors.
            g_rx = RxLog{};
            link.set_peer_baud(57600);
            // The explicit length is needed: built from the literal alone, the string would end at
            // the first zero byte and be empty. At half the rate a zero byte holds the line low
            // for 18 of the receiver's bit times, so its stop bit is sampled low. That is a pure
            // framing error, without noise.
            link.send(std::string("\x00\x00", 2));
            velk_delay_ms(2);
            sim_harness_print("%u\n", g_rx.events & ~uint32_t(VelkHalSerialRxEventData));
            // Ten bytes while nobody listens: the FIFO keeps eight, the rest overruns.
            velk_hal_serial_async_rx_stop(&g_usart2);
            // Cleared while reception is stopped, so the log below holds only what the restart
            // delivers.
            g_rx = RxLog{};
            link.set_peer_baud(115200);
            link.send("0123456789");
            velk_delay_ms(2);
            velk_hal_serial_async_rx_start(&g_usart2, true);
            // Printed without a delay after the restart: the waiting bytes and the overrun event
            // reach the callback as soon as reception starts. The oldest eight bytes survive, and
            // "8" and "9" are the ones lost.
            sim_harness_print("%s %u\n", g_rx.data.c_str(), g_rx.events);
            velk_hal_serial_deinit(&g_usart2);
            // Deinit gave the interrupt back: a new owner can start reception again.
            velk_hal_serial_init(&g_usart2, 115200);
            velk_hal_serial_async_rx_start(&g_usart2, false);
            sim_harness_print("restarted\n");
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output),
              (std::vector<std::string>{"ping 1",
                                        std::to_string(VelkHalSerialRxEventFrameError),
                                        "01234567 " + std::to_string(VelkHalSerialRxEventData |
                                                                     VelkHalSerialRxEventOverrunError),
                                        "restarted"}));
}

TEST(HalSerial, AutomaticBaudDetection) {
    SimRunResult r = sim_run([] {
        static RecordingPeer peer;
        static BoardSerialLink link(ChipUsart2, &peer, 57600);
        hal_sim_boot([] {
            velk_hal_serial_init(&g_usart2, 115200);
            // Sent before the call, because the call blocks until it has a result or its time-out
            // in milliseconds has passed.
            link.send("\x55");
            bool ok = velk_hal_serial_set_auto_baud_rate(&g_usart2, VelkHalSerialAutoBaudRateMode0x55Frame, 100);
            // The detected rate is a whole divisor of the 160 MHz clock, not the peer's nominal
            // rate: 160000000 / 2778 = 57595. The 38400 baud below become 160000000 / 4167 = 38396
            // in the same way.
            sim_harness_print("%d %u\n", ok, velk_hal_serial_get_baud_rate(&g_usart2));
            // The port now runs at the peer's rate both ways.
            velk_hal_serial_tx(&g_usart2, (const uint8_t*)"ok", 2, 0xFFFFFFFF);
            velk_delay_ms(2);
            sim_harness_print("%s\n", peer.text().c_str());
            // The wrong pattern is a detection error.
            link.send("\x41");
            sim_harness_print("%d\n", velk_hal_serial_set_auto_baud_rate(
                                          &g_usart2, VelkHalSerialAutoBaudRateMode0x7FFrame, 100));
            // Start-bit mode measures the start bit of any byte whose bit 0 is 1.
            link.set_peer_baud(38400);
            // "a" is 0x61 with bit 0 set, so the line rises right after the start bit and the low
            // phase is exactly one bit long.
            link.send("a");
            ok = velk_hal_serial_set_auto_baud_rate(&g_usart2, VelkHalSerialAutoBaudRateModeStartBit, 100);
            sim_harness_print("%d %u\n", ok, velk_hal_serial_get_baud_rate(&g_usart2));
            // Nothing arrives: the whole time-out passes and the call still reports true.
            uint64_t start = kern_time_ns();
            ok = velk_hal_serial_set_auto_baud_rate(&g_usart2, VelkHalSerialAutoBaudRateModeFallingEdge, 50);
            uint64_t waited = kern_time_ns() - start;
            // The wait has to last the full 50 ms with at most 0.1 ms on top. Since the result is
            // true here as well, true alone does not tell a caller that a rate was measured.
            sim_harness_print("%d %d\n", ok, waited >= 50000000 && waited < 50100000);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"1 57595", "ok", "0", "1 38396", "1 1"}));
}

TEST(HalSerialControl, AcquireReleaseAndTheConsolePort) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] {
            VelkHalSerialHandle* a = velk_hal_serial_control_acquire(VelkHalSerialIdUsart2);
            // A port has one owner at a time: the second request returns null at once and leaves
            // the first handle valid.
            VelkHalSerialHandle* b = velk_hal_serial_control_acquire(VelkHalSerialIdUsart2);
            VELK_LOG_I("Test", "usart2 %d %d %d", a != nullptr, b == nullptr,
                       velk_hal_serial_control_is_in_use(VelkHalSerialIdUsart2));
            velk_hal_serial_control_release(a);
            VELK_LOG_I("Test", "released %d", velk_hal_serial_control_is_in_use(VelkHalSerialIdUsart2));
            // Gives the lines above time to leave on the wire before their port is taken away.
            velk_delay_ms(5);
            // USART6 carries the log. While it is acquired the log has no output, and the line
            // written meanwhile is dropped, not kept for later: it must not show up even after the
            // release.
            VelkHalSerialHandle* console = velk_hal_serial_control_acquire(VelkHalSerialIdUsart6);
            VELK_LOG_I("Test", "hidden");
            velk_hal_serial_control_release(console);
            VELK_LOG_I("Test", "visible");
            velk_delay_ms(5);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Matched from the tag onwards, so the time stamp at the start of the line does not matter.
    EXPECT_NE(r.output.find("[Test] \033[0musart2 1 1 1\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[Test] \033[0mreleased 0\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("hidden"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[Test] \033[0mvisible\r\n"), std::string::npos) << r.output;
}

TEST(HalSerialControl, StopEndsTheServiceAndTheLogStays) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] {
            // Acquired while the service still runs, so the release after the stop passes a
            // genuine handle and fails only because the service has ended.
            VelkHalSerialHandle* a = velk_hal_serial_control_acquire(VelkHalSerialIdUsart2);
            velk_hal_serial_control_stop();
            velk_delay_ms(10);
            VELK_LOG_I("Test", "after stop %d", a != nullptr);
            // Lets the log line go out before the next call stops the system.
            velk_delay_ms(5);
            velk_hal_serial_control_release(a); // no longer served
            sim_harness_print("returned\n");
        });
    });
    EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << r.describe();
    EXPECT_NE(r.output.find("[Test] \033[0mafter stop 1\r\n"), std::string::npos) << r.output;
    // The check fails in the calling thread, Init. A double release with the service running fails
    // in the service's own thread instead, as the last case of the next test shows.
    EXPECT_NE(r.output.find("[CRASH][Init] velk_check failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("MUST NOT return"), std::string::npos) << r.output;
}

TEST(HalSerial, ProgrammingErrorsStopTheSystem) {
    // One misuse each, with the crash text it must produce. The bodies are plain function
    // pointers, so their lambdas cannot capture and work on globals or statics.
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
        // The thread named in the crash report. Most checks run in the caller, which is Init; only
        // "release free" names another one.
        const char* thread = "Init";
    } cases[] = {
        {"baud 9", [] { velk_hal_serial_set_baud_rate(&g_usart2, 9); }, "velk_check failed"},
        {"baud 20000001", [] { velk_hal_serial_set_baud_rate(&g_usart2, 20000001); }, "velk_check failed"},
        {"log baud", [] { velk_hal_serial_control_set_logging_config(VelkHalSerialIdUsart6, 4000001); },
         "velk_check failed"},
        {"log id 7", [] { velk_hal_serial_control_set_logging_config((VelkHalSerialId)7, 230400); },
         "velk_check failed"},
        {"tx size 0", [] { velk_hal_serial_tx(&g_usart2, (const uint8_t*)"x", 0, 0); }, "velk_check failed"},
        {"null", [] { velk_hal_serial_rx_available(nullptr); }, "Serial: handle is NULL"},
        {"uninitialised",
         [] {
             // The loop below has already initialised the port, so it has to be shut down first to
             // reach the uninitialised state.
             velk_hal_serial_deinit(&g_usart2);
             velk_hal_serial_rx(&g_usart2);
         },
         "Serial: handle is not initialized"},
        {"id 6",
         [] {
             static VelkHalSerialHandle bad = {VelkHalSerialIdMax, false};
             velk_hal_serial_init(&bad, 9600);
         },
         "Invalid serial id"},
        {"parity", [] { velk_hal_serial_set_config(&g_usart2, VelkHalSerialConfigDataBits8, (VelkHalSerialConfigParity)3, VelkHalSerialConfigStopBits1); },
         "Serial: Invalid parity"},
        {"release free", [] {
             static VelkHalSerialHandle* h = velk_hal_serial_control_acquire(VelkHalSerialIdUsart1);
             velk_hal_serial_control_release(h);
             // The first release is valid and frees the port. The second is passed on to the
             // serial control, whose thread finds the port unowned and stops the system there.
             velk_hal_serial_control_release(h);
         }, "velk_check failed", "SerialControlDriver"},
    };
    for(const Case& c : cases) {
        // Each case needs a run of its own, because the crash ends the run.
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] {
                velk_hal_serial_init(&g_usart2, 115200);
                c.body();
                // Reached only if the misuse goes unnoticed; the run would then end with exit code
                // 0 instead of the reset code expected below.
                sim_harness_print("returned\n");
            });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find(std::string("[CRASH][") + c.thread + "] " + c.message), std::string::npos)
            << c.name << "\n" << r.output;
        // The last line of the crash report: it shows that the whole report got out on the console
        // before the reset.
        EXPECT_NE(r.output.find("Rebooting system.\r\n\033[0m\r\n"), std::string::npos) << c.name;
    }
}
