#include "tests/support/sim_harness.h"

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

constexpr size_t kOutputCap = 48u << 20;
constexpr size_t kFailCap = 1u << 20;

struct Shared {
    std::atomic<size_t> out_len;
    std::atomic<size_t> fail_len;
    char fails[kFailCap];
    char out[kOutputCap];
};

Shared* g_shared = nullptr;

void append(char* buf, std::atomic<size_t>& len, size_t cap, const void* data, size_t size) {
    size_t at = len.fetch_add(size);
    if(at >= cap) return;
    std::memcpy(buf + at, data, std::min(size, cap - at));
}

} // namespace

std::string SimRunResult::describe() const {
    std::string s = "exit " + std::to_string(exit_code);
    if(signal) s += " (signal " + std::to_string(signal) + ")";
    for(auto& f : failures) s += "\n  " + f;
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
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if(pid == 0) {
        g_shared = shared;
        scenario();
        std::fflush(stdout);
        _exit(0);
    }
    SimRunResult r;
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    for(;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if(done == pid) break;
        if(std::chrono::steady_clock::now() - start > std::chrono::duration<double>(wall_limit_s)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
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
    size_t pos = 0;
    while(pos < fails.size()) {
        size_t nl = fails.find('\n', pos);
        if(nl == std::string::npos) nl = fails.size();
        r.failures.push_back(fails.substr(pos, nl - pos));
        pos = nl + 1;
    }
    munmap(mem, sizeof(Shared));
    return r;
}

void sim_harness_write(const void* data, size_t size) {
    if(g_shared) append(g_shared->out, g_shared->out_len, kOutputCap, data, size);
}

void sim_harness_print(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if(n > 0) sim_harness_write(buf, std::min<size_t>(size_t(n), sizeof(buf) - 1));
}

void sim_harness_fail(const char* file, int line, const char* what) {
    if(!g_shared) return;
    char buf[1024];
    int n = std::snprintf(buf, sizeof(buf), "%s:%d: SIM_CHECK(%s) failed\n", file, line, what);
    if(n > 0) append(g_shared->fails, g_shared->fail_len, kFailCap, buf, std::min<size_t>(size_t(n), sizeof(buf) - 1));
}
