/*
 * Checks the exact bytes the log writes and the full text of a crash report. Log scenarios write
 * through the public calls, and the capture handler copies the bytes to the child's output for
 * comparison. Crash scenarios end the child, so the exit code tells a reset from a halt, and
 * is_report walks the output piece by piece because some of its numbers vary from run to run. The
 * interrupt cases install a dispatch function and then make an exception pending.
 */
#include "tests/core/core_test.h"


using core_test::contains;
using core_test::run;

namespace {

// Matches a complete crash report: "\r\n" red "[CRASH]" + `head` (context and message), the 13
// register lines, the stack watermark (outside interrupts), the heap figures, then `ending`.
bool is_report(const std::string& out, const std::string& head, bool with_watermark, const std::string& ending) {
    size_t at = 0;
    auto literal = [&](const std::string& text) {
        if(out.compare(at, text.size(), text) != 0) return false;
        at += text.size();
        return true;
    };
    // Skips one or more characters of the set. It also fails when the output ends right after
    // them, since in a report more text must follow each number.
    auto digits = [&](const char* set) {
        size_t end = out.find_first_not_of(set, at);
        if(end == std::string::npos || end == at) return false;
        at = end;
        return true;
    };
    if(!literal("\r\n\033[0;31m[CRASH]" + head)) return false;
    for(int i = 0; i < 12; i++)
        if(!literal("\r\n\tr" + std::to_string(i) + " : 0")) return false;
    if(!literal("\r\n\tlr : ") || !digits("0123456789abcdef")) return false;
    if(with_watermark && (!literal("\r\n\tstack watermark: ") || !digits("0123456789"))) return false;
    if(!literal("\r\n\t     heap total: 2066000\r\n\t      heap free: ") || !digits("0123456789")) return false;
    if(!literal("\r\n\t heap watermark: ") || !digits("0123456789") || !literal("\r\n\n")) return false;
    // The rest must equal the ending exactly, and matching began at position 0, so stray output
    // before or after the report fails too.
    return out.substr(at) == ending;
}

const std::string kRebooting = "\r\nRebooting system.\r\n\033[0m\r\n";
const std::string kHalted = "\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n";

// Fails a check in interrupt context, so that the report names an interrupt instead of a thread.
// The dispatch function has to be in place before the exception is made pending, since it is what
// the exception runs.
void isr_crash(uint32_t exception) {
    static uint32_t which;
    which = exception;
    kern_set_isr_dispatch([](uint32_t) { velk_check(false); });
    kern_irq_enable(which, 1);
    kern_irq_set_pending(which);
}

} // namespace

TEST(CoreLog, LineFormatAndLevels) {
    auto r = run([] {
        VELK_LOG_I("Tag", "hello %d", 5);
        VELK_LOG_D("Tag", "hidden at Info");
        velk_log_set_level(VelkLogLevelDebug);
        velk_delay_tick(7);
        VELK_LOG_D("Dbg", "shown");
        VELK_LOG_T("Trc", "hidden at Debug");
        velk_log_set_level(VelkLogLevelTrace);
        VELK_LOG_E("E", "e");
        VELK_LOG_W("W", "w");
        VELK_LOG_T("T", "t");
        // Level 6 prints as Trace. An empty tag and message still give a complete line with its
        // header and line end.
        velk_log_print_format(VelkLogLevel(6), "", "%s", "");
        velk_log_set_level(VelkLogLevelDefault);
        SIM_CHECK_EQ(velk_log_get_level(), VelkLogLevelInfo);
        VELK_LOG_D("Tag", "hidden again");
        velk_log_set_level(VelkLogLevelNone);
        VELK_LOG_E("Tag", "nothing at None");
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output,
              "0 \033[0;32m[I][Tag] \033[0mhello 5\r\n"
              "7 \033[0;34m[D][Dbg] \033[0mshown\r\n"
              "7 \033[0;31m[E][E] \033[0me\r\n"
              "7 \033[0;33m[W][W] \033[0mw\r\n"
              "7 \033[0;35m[T][T] \033[0mt\r\n"
              "7 \033[0;35m[T][] \033[0m\r\n");
}

TEST(CoreLog, LongTagKeepsTheWholeHeader) {
    // 80 and 200 characters: the header of the first just fits no fixed buffer of 96 bytes with
    // the tick and colour around it; both keep their closing bracket and colour reset.
    auto r = run([] {
        // A tick of seven digits lengthens the header. With the 80-character tag it has 7 + 1 for
        // tick and space, 7 for the colour, 4 for "[I][", 80 for the tag, 2 for "] " and 4 for the
        // reset, 105 in all.
        velk_delay_tick(1234567);
        VELK_LOG_I(std::string(80, 'a').c_str(), "x");
        VELK_LOG_W(std::string(200, 'b').c_str(), "y %d", 2);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "1234567 \033[0;32m[I][" + std::string(80, 'a') + "] \033[0mx\r\n" +
                            "1234567 \033[0;33m[W][" + std::string(200, 'b') + "] \033[0my 2\r\n");
}

TEST(CoreLog, HandlersAndRawOutput) {
    auto r = run([] {
        static int calls = 0;
        VelkLogHandler counter = {[](const uint8_t*, size_t, void* context) { (*static_cast<int*>(context))++; }, &calls};
        SIM_CHECK(velk_log_add_handler(counter));
        // The same function with the same context counts as the same handler, so the second add is
        // refused and the single removal below is enough.
        SIM_CHECK(!velk_log_add_handler(counter));
        velk_log_puts("x");
        SIM_CHECK_EQ(calls, 1);
        velk_log_puthex32(42);
        velk_log_puts(",");
        velk_log_putu32(0);
        velk_log_puts(",");
        velk_log_puthex32(0);
        velk_log_puts(",");
        velk_log_puthex32(0xDEADBEEF);
        velk_log_puts(",");
        velk_log_putu32(4294967295u);
        SIM_CHECK(velk_log_remove_handler(counter));
        SIM_CHECK(!velk_log_remove_handler(counter));
        int before = calls;
        velk_log_puts(".");
        SIM_CHECK_EQ(calls, before);
        // A line from an interrupt is dropped.
        kern_set_isr_dispatch([](uint32_t) { VELK_LOG_E("Isr", "never shown"); });
        kern_irq_enable(16 + 61, 1);
        kern_irq_set_pending(16 + 61);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "x2a,0,0,deadbeef,4294967295.");
}

TEST(CoreLog, LevelAboveTraceStopsTheSystem) {
    // Level 6 still prints as Trace, so 7 is the first value out of range.
    auto r = run([] { velk_log_set_level(VelkLogLevel(7)); });
    EXPECT_CRASH(r, "Test", "velk_check failed");
}

TEST(CoreCrash, ReportsAndTheRebootOrHaltDecision) {
    struct Case {
        const char* name;
        std::function<void()> scenario;
        int exit_code;
        std::string head;
        bool watermark;
        std::string ending;
    } cases[] = {
        {"check in a thread, reboot", [] { velk_check(1 == 2); }, kHalStubResetExitCode,
         "[Test] velk_check failed", true, kRebooting},
        {"assert", [] { velk_assert(false); }, kHalStubResetExitCode,
         "[Test] velk_assert failed", true, kRebooting},
        {"crash without text", [] { velk_crash(NULL); }, kHalStubResetExitCode,
         "[Test] Fatal Error", true, kRebooting},
        {"debug flag halts", [] {
             hal_stub.debug_flag = true;
             velk_crash("boom");
         }, kHalStubHaltExitCode, "[Test] boom", true, kHalted},
        {"debugger halts regardless of the flag", [] {
             hal_stub.debugger_attached = true;
             velk_crash("boom");
         }, kHalStubHaltExitCode, "[Test] boom", true, kHalted},
        {"named interrupt", [] { isr_crash(16 + 61); }, kHalStubResetExitCode,
         "[ISR USART1] velk_check failed", false, kRebooting},
        {"unnamed interrupt", [] { isr_crash(16 + 5); }, kHalStubResetExitCode,
         "[ISR 21] velk_check failed", false, kRebooting},
        {"kernel assertion", [] { velk_timer_start(velk_timer_alloc([](void*) {}, VelkTimerTypeOnce, nullptr), 0); },
         kHalStubResetExitCode, "[Test] FreeRTOS Assert", true, kRebooting},
    };
    for(const Case& c : cases) {
        auto r = run(c.scenario);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.describe();
        EXPECT_TRUE(is_report(r.output, c.head, c.watermark, c.ending)) << c.name << "\n" << r.describe();
    }
}

TEST(CoreCrash, BeforeTheKernelRuns) {
    // Uses sim_run directly, without threads or velk_run, so the crash happens before any thread
    // exists. The report then gives "main" as its context and still has a stack watermark.
    auto r = sim_run([] {
        velk_hal_install_core_hooks();
        velk_init();
        hal_stub_capture_log();
        velk_check(false);
    });
    EXPECT_EQ(r.exit_code, kHalStubResetExitCode) << r.describe();
    EXPECT_TRUE(is_report(r.output, "[main] velk_check failed", true, kRebooting)) << r.describe();
}

// The report is lost while a thread holds the log mutex, but the reset still happens.
TEST(CoreCrash, ReportDroppedWhileTheLogIsBusy) {
    auto r = run([] {
        velk_log_add_handler(VelkLogHandler{[](const uint8_t* data, size_t size, void*) {
            // Reacts only to the single byte "!", so other log output passes through. The crash
            // starts inside velk_log_puts, while this same thread still holds the log mutex that
            // the report would need.
            if(size == 1 && data[0] == '!') velk_crash("inside a handler");
        }, nullptr});
        velk_log_puts("!");
    });
    EXPECT_EQ(r.exit_code, kHalStubResetExitCode) << r.describe();
    // The crashing handler is the newest, so it runs before the capture: nothing reached it.
    EXPECT_EQ(r.output, "");
}
