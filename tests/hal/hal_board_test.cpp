// The console sink and the pseudo-terminal bridge with the firmware's serial driver.
#include "hal_sim.h"

#include <core/semaphore.h>
#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(BoardConsole, FileGetsTheLogAtTheConsoleRate) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    auto path = std::filesystem::temp_directory_path() / ("hal_console_" + std::to_string(getpid()) + ".txt");
    SimRunResult r = sim_run([&] {
        // Static, so that the console outlives this function and can still take what is sent while
        // the run ends.
        static BoardConsole console;
        // Opened before the boot, at the rate the log uses until the body changes it.
        SIM_CHECK(console.open({BoardConsoleOutputFile, path.string(), 230400}));
        hal_sim_boot([] {
            VELK_LOG_I("Test", "readable");
            // The log moved to 115200 baud: the terminal at 230400 no longer reads it.
            velk_hal_serial_control_set_logging_config(VelkHalSerialIdUsart6, 115200);
            VELK_LOG_I("Test", "unreadable");
            velk_hal_serial_control_set_logging_config(VelkHalSerialIdUsart6, 230400);
            VELK_LOG_I("Test", "readable again");
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Binary mode keeps the carriage returns that the searches below include.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // The tag and colour code before the word keep "unreadable" from matching, and the line end
    // keeps "readable again" from matching.
    EXPECT_NE(text.find("[Test] \033[0mreadable\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("unreadable"), std::string::npos) << text;
    // Exit drains the transmitter: the last line is complete.
    EXPECT_NE(text.find("[Test] \033[0mreadable again\r\n"), std::string::npos) << text;
}

namespace {
VelkHalSerialHandle g_port = {VelkHalSerialIdUsart2, false};
// Allocated before the callback is installed, as on_rx may release it as soon as reception runs.
VelkSemaphore* g_got;
std::string g_received;
// Takes out what has arrived at each event. The bytes may come in pieces: after two of them
// nothing is released, and the call that brings the total to five wakes the test.
void on_rx(VelkHalSerialHandle* handle, VelkHalSerialRxEvent, void*) {
    while(velk_hal_serial_rx_available(handle)) g_received += char(velk_hal_serial_rx(handle));
    if(g_received.size() >= 5) velk_semaphore_release(g_got);
}
} // namespace

TEST(BoardPtyBridge, ProgramOnTheTerminalTalksToThePort) {
    SimRunResult r = sim_run(
        [] {
            static BoardPtyBridge bridge(ChipUsart2);
            SIM_CHECK(bridge.ok());
            // Opens the terminal by its path, as another program would; O_NOCTTY keeps it from
            // becoming the controlling terminal of the test process.
            static int fd = ::open(bridge.slave_path().c_str(), O_RDWR | O_NOCTTY);
            SIM_CHECK_GE(fd, 0);
            // Raw terminal, as a serial program would set it.
            hal_sim_boot([] {
                g_got = velk_semaphore_alloc(1, 0);
                velk_hal_serial_init(&g_port, 115200);
                velk_hal_serial_set_rx_callback(&g_port, on_rx, nullptr);
                velk_hal_serial_async_rx_start(&g_port, true);
                // Sent only when semaphore, callback and reception are ready, in that order.
                SIM_CHECK_EQ(::write(fd, "hello", 5), 5);
                // Nothing else runs: the system waits for the terminal instead of reporting a hang.
                velk_semaphore_acquire(g_got, VelkWaitForever);
                velk_hal_serial_tx(&g_port, (const uint8_t*)"world", 5, 0xFFFFFFFF);
                // Five bytes of ten bits take about 0.43 ms at 115200 baud, so they have left the
                // port by then.
                velk_delay_ms(2);
                char buf[16] = {};
                size_t got = 0;
                // A read may return fewer than five bytes, so the pieces are joined. After five
                // seconds without data the loop gives up, and the comparison at the end fails
                // instead of the test hanging.
                while(got < 5) {
                    struct pollfd p = {fd, POLLIN, 0};
                    if(::poll(&p, 1, 5000) <= 0) break;
                    // One byte of the zeroed buffer is never offered to the read, so the text
                    // stays terminated.
                    ssize_t n = ::read(fd, buf + got, sizeof(buf) - 1 - got);
                    if(n <= 0) break;
                    got += size_t(n);
                }
                sim_harness_print("%s %s\n", g_received.c_str(), buf);
            });
        },
        30);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "hello world\n");
}
