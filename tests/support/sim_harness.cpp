/*
 * Runs a scenario in a forked child and carries its output and failed checks back to the parent's
 * test. sim_run() maps a Shared block before the fork; the child stores its address in g_shared,
 * and the write and fail functions append to the two buffers in it. The parent waits for the
 * child, copies both buffers, unmaps them and raises each failure again through report(). In the
 * parent g_shared stays null, which sends failures directly to GoogleTest and drops output.
 */
#include "tests/support/sim_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Limits in bytes, 48 MiB of output and 1 MiB of failures. What goes past them is dropped.
constexpr size_t kOutputCap = 48u << 20;
constexpr size_t kFailCap = 1u << 20;

// The lengths count the bytes offered, not the bytes stored, so they can exceed the caps and every
// reader has to clamp them.
struct Shared {
    std::atomic<size_t> out_len;
    std::atomic<size_t> fail_len;
    char fails[kFailCap];
    char out[kOutputCap];
};

Shared* g_shared = nullptr;

// fetch_add() reserves a range first, so threads that append at once never write over each other.
// With a cap of 100 and 90 bytes used, adding 20 stores 10 and leaves the length at 110; later
// calls store nothing.
void append(char* buf, std::atomic<size_t>& len, size_t cap, const void* data, size_t size) {
    size_t at = len.fetch_add(size);
    if(at >= cap) return;
    std::memcpy(buf + at, data, std::min(size, cap - at));
}

// One line per failure: newlines inside a message would split it.
std::string one_line(std::string s) {
    for(char& c : s)
        if(c == '\n' || c == '\r') c = ' ';
    return s;
}

// In the child, a GoogleTest assertion only updates the child's copy of the test result, which
// the parent never sees: the child takes over the reporting of assertion results and records
// every failed one in the shared failure list instead.
// The kernel's fibers all run on the host thread that forked, so taking over that thread's
// reporter (which an enclosing EXPECT_NONFATAL_FAILURE may have set) is enough; host threads a
// scenario starts itself report through the process-wide one.
class ForwardFailures : public ::testing::ScopedFakeTestPartResultReporter {
public:
    // Only the address of unused_ is taken here, as the base class is built before the member. The
    // override below never adds to that array.
    explicit ForwardFailures(InterceptMode mode) : ScopedFakeTestPartResultReporter(mode, &unused_) {}
    void ReportTestPartResult(const ::testing::TestPartResult& result) override {
        if(!result.failed()) return;
        sim_harness_fail(result.file_name() ? result.file_name() : "?", result.line_number(), "assertion",
                         result.message());
    }

private:
    ::testing::TestPartResultArray unused_;
};

// Reports one recorded failure ("file:line: text") to the running test at the check's place.
void report(const std::string& failure) {
    size_t colon = failure.find(':');
    size_t next = colon == std::string::npos ? std::string::npos : failure.find(':', colon + 1);
    int line = -1;
    if(next != std::string::npos) line = std::atoi(failure.substr(colon + 1, next - colon - 1).c_str());
    if(line > 0)
        ADD_FAILURE_AT(failure.substr(0, colon).c_str(), line) << failure.substr(next + 2);
    else
        ADD_FAILURE() << failure;
}

} // namespace

std::string SimRunResult::describe() const {
    std::string s = "exit " + std::to_string(exit_code);
    if(signal) s += " (signal " + std::to_string(signal) + ")";
    for(auto& f : failures) s += "\n  " + f;
    // Only the first 4000 bytes are shown, to keep assertion messages readable; the full text
    // stays in output.
    s += "\n--- output ---\n" + output.substr(0, 4000);
    return s;
}

SimRunResult sim_run(const std::function<void()>& scenario, double wall_limit_s) {
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if(mem == MAP_FAILED) {
        std::perror("sim_run: mmap");
        std::abort();
    }
    auto* shared = static_cast<Shared*>(mem); // anonymous memory starts zeroed
    // Text still in the stdio buffers would be copied by the fork and could be printed by both
    // processes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if(pid == 0) {
        g_shared = shared;
        // Kept for the child's life.
        new ForwardFailures(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS);
        new ForwardFailures(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD);
        scenario();
        std::fflush(stdout);
        // _exit() skips the exit handlers and static destructors inherited from the parent. It
        // does not flush stdio either, hence the flush before it.
        _exit(0);
    }
    SimRunResult r;
    int status = 0;
    bool killed = false;
    auto start = std::chrono::steady_clock::now();
    for(;;) {
        // A wait that does not block lets the loop watch the time limit as well. The child's end
        // is looked for first, so one already finished is not counted as a hang.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if(done == pid) break;
        if(std::chrono::steady_clock::now() - start > std::chrono::duration<double>(wall_limit_s)) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fetches the status from which the signal is read below.
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if(WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if(WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.output.assign(shared->out, std::min(shared->out_len.load(), kOutputCap));
    std::string fails(shared->fails, std::min(shared->fail_len.load(), kFailCap));
    // The leading newline ends an entry that the cap may have cut in the middle, so the note
    // becomes a line of its own.
    if(shared->fail_len.load() > kFailCap) fails += "\n?:0: more failures than the harness keeps";
    size_t pos = 0;
    while(pos < fails.size()) {
        size_t nl = fails.find('\n', pos);
        if(nl == std::string::npos) nl = fails.size();
        // Empty pieces, such as one between two newlines, are not failures.
        if(nl > pos) r.failures.push_back(fails.substr(pos, nl - pos));
        pos = nl + 1;
    }
    munmap(mem, sizeof(Shared));
    if(killed)
        r.failures.push_back("?:0: the scenario was still running after " + std::to_string(wall_limit_s) +
                             " s of wall time and was killed");
    for(const std::string& f : r.failures) report(f);
    return r;
}

void sim_harness_write(const void* data, size_t size) {
    if(g_shared) append(g_shared->out, g_shared->out_len, kOutputCap, data, size);
}

void sim_harness_print(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    // vsnprintf() returns the length the full text would need, which can exceed the buffer. The
    // clamp keeps at most 4095 bytes, leaving out the terminator.
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if(n > 0) sim_harness_write(buf, std::min<size_t>(size_t(n), sizeof(buf) - 1));
}

std::string sim_harness_format(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // Text is cut at 1023 bytes, and a formatting error gives an empty string.
    return n > 0 ? std::string(buf, std::min<size_t>(size_t(n), sizeof(buf) - 1)) : std::string();
}

void sim_harness_fail(const char* file, int line, const std::string& what, const std::string& detail) {
    std::string text = what + " failed";
    if(!detail.empty()) text += ": " + detail;
    if(!g_shared) {
        ADD_FAILURE_AT(file, line) << text;
        return;
    }
    // The entry has the form that report() takes apart, and its one newline is what sim_run()
    // splits on.
    std::string entry = std::string(file) + ":" + std::to_string(line) + ": " + one_line(text) + "\n";
    append(g_shared->fails, g_shared->fail_len, kFailCap, entry.data(), entry.size());
}

namespace sim_harness_detail {

// Comparing the pointers first makes two nulls equal; one null against a text is unequal and never
// reaches strcmp().
bool streq(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

std::string show_text(const char* text, size_t size) {
    // The limit counts bytes of the input, so escapes can make the result longer. The real size is
    // added when something was left out.
    constexpr size_t kShown = 200;
    std::string s = "\"";
    for(size_t i = 0; i < size && i < kShown; i++) {
        // Without the unsigned type a byte of 0x80 or more could be widened to a negative int and
        // print as more than two hex digits.
        unsigned char c = (unsigned char)text[i];
        if(c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if(c >= 0x20 && c < 0x7f) {
            s += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            s += esc;
        }
    }
    s += '"';
    if(size > kShown) s += " (" + std::to_string(size) + " bytes)";
    return s;
}

std::string show_signed(long long value) {
    // Values from zero up share the unsigned form and so get the hex part; negative ones are shown
    // in decimal only.
    return value >= 0 ? show_unsigned((unsigned long long)value) : std::to_string(value);
}

std::string show_unsigned(unsigned long long value) {
    std::string s = std::to_string(value);
    // Up to 9 both notations look the same, so 7 stays "7" while 255 becomes "255 (0xff)".
    if(value > 9) s += sim_harness_format(" (0x%llx)", value);
    return s;
}

std::string show_pointer(const void* pointer) { return pointer ? sim_harness_format("%p", pointer) : "null"; }

// 17 significant digits tell any two different doubles apart; 0.1 shows as 0.10000000000000001.
std::string show_double(double value) { return sim_harness_format("%.17g", value); }

void fail_values(const char* file, int line, const char* what, const char* a_text, const char* b_text,
                 const std::string& a, const std::string& b, const std::string& message) {
    // A literal operand is its own value: show only what the reader cannot see in the check.
    std::string detail;
    auto add = [&](const char* text, const std::string& value) {
        // The rfind() at position 0 is a prefix test. For SIM_CHECK_EQ(x, 12) with x at 13, the
        // operand 12 has the value "12 (0xc)" and is skipped, which leaves "x is 13 (0xd)".
        if(value == text || value.rfind(std::string(text) + " (", 0) == 0) return;
        if(!detail.empty()) detail += ", ";
        detail += std::string(text) + " is " + value;
    };
    add(a_text, a);
    add(b_text, b);
    if(!message.empty()) detail += (detail.empty() ? "" : "; ") + message;
    sim_harness_fail(file, line, what, detail);
}

} // namespace sim_harness_detail
