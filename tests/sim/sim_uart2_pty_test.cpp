// morvane-sim --uart2 pty: the co-processor's port on a pseudo-terminal, with C-Kermit receiving
// the images. The test plays the boot loader's menu side (the prompts and keys the updater
// expects) and hands the line to `kermit -r` for each upload; the files C-Kermit stores must equal
// the package's images. Wall-clock limits here only guard against a hang of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <regex>

#include "tests/sim/sim_device.h"

using sim_device::Device;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool have_kermit() { return std::system("command -v kermit >/dev/null 2>&1") == 0; }

const char kMenu[] =
    "\r\nUART boot loader\r\nB Burn Wireless Firmware (Image No : 0-f)\r\n4 Burn M4 Image (Image No : 1-f)\r\n"
    "b Change UART Baud Rate\r\n\r\nEnter Next Command\r\n";
const char kBaudMenu[] = "\r\nSelect Baud Rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";

// The test's end of the terminal.
class Line {
public:
    explicit Line(int fd) : fd_(fd) {}
    void send(const std::string& text) {
        for(size_t at = 0; at < text.size();) {
            ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            if(n <= 0) return;
            at += size_t(n);
        }
    }
    // Reads until one of `chars` arrives; returns it, or 0 when nothing came for `limit_s`.
    char wait_for_any(const std::string& chars, double limit_s = 30) {
        auto until = Clock::now() + std::chrono::duration<double>(limit_s);
        for(;;) {
            while(at_ < seen_.size()) {
                char c = seen_[at_++];
                if(chars.find(c) != std::string::npos) return c;
            }
            int left = int(std::chrono::duration<double, std::milli>(until - Clock::now()).count());
            if(left <= 0) return 0;
            struct pollfd p = {fd_, POLLIN, 0};
            if(::poll(&p, 1, left) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(fd_, buf, sizeof(buf));
            if(n > 0) seen_.append(buf, size_t(n));
        }
    }
    // Forgets what was read: the next reader (C-Kermit) takes the line from here.
    void hand_over() { at_ = seen_.size(); }

private:
    int fd_;
    std::string seen_;
    size_t at_ = 0;
};

// True once process `pid` has the terminal `line` open (or has ended).
bool has_open(pid_t pid, const std::string& line) {
    std::error_code ec;
    fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for(auto& e : fs::directory_iterator(fds, ec))
        if(fs::read_symlink(e.path(), ec) == line) return true;
    return ec && !fs::exists(fds);
}

// C-Kermit receiving one file on the terminal into `dir`: start() returns once it has the line
// open, finish() its exit status once the file is in.
class KermitReceiver {
public:
    void start(const std::string& line, const fs::path& dir);
    int finish();

private:
    pid_t pid_ = -1;
};

void KermitReceiver::start(const std::string& line, const fs::path& dir) {
    fs::create_directories(dir);
    pid_t pid = fork();
    if(pid == 0) {
        if(chdir(dir.c_str()) != 0) _exit(126);
        int log = ::open("kermit.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // A time-out of 1 s: should the first Send-Init still be lost (C-Kermit may flush the line
        // after opening it), its NAK makes the sender repeat it well within the updater's 3 s idle
        // time-out.
        std::string cmds = "set line " + line +
                           ", set carrier-watch off, set flow none, set parity none, set block-check 1,"
                           " set window 1, set streaming off, set file names literal, set file type binary,"
                           " set receive packet-length 4000, set send timeout 1 fixed, receive, exit";
        execlp("kermit", "kermit", "-Y", "-q", "-C", cmds.c_str(), (char*)nullptr);
        _exit(127);
    }
    pid_ = pid;
    for(auto until = Clock::now() + std::chrono::seconds(20); !has_open(pid, line) && Clock::now() < until;)
        ::poll(nullptr, 0, 5);
}

int KermitReceiver::finish() {
    pid_t pid = pid_;
    int status = 0;
    auto until = Clock::now() + std::chrono::seconds(60);
    while(waitpid(pid, &status, WNOHANG) == 0) {
        if(Clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        struct pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// morvane-sim as a child of the test, killed if the test ends before it does.
struct SimChild {
    pid_t pid = -1;
    int status = 0;
    bool running() {
        if(pid > 0 && waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        return pid > 0;
    }
    // The exit code once it ended within `limit_s`, else -1 (and it is killed).
    int wait(double limit_s) {
        for(auto until = Clock::now() + std::chrono::duration<double>(limit_s); running() && Clock::now() < until;)
            ::poll(nullptr, 0, 20);
        if(running()) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~SimChild() {
        if(!running()) return;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
};

class SimUart2Pty : public Device {};

} // namespace

TEST_F(SimUart2Pty, CKermitReceivesBothImagesOverThePseudoTerminal) {
    if(!have_kermit()) GTEST_SKIP() << "kermit (C-Kermit) is not installed; install the ckermit package";
    std::string radio = sim_device::pattern(3000, 1), app = sim_device::pattern(20000, 2);
    sim_device::spit(dir / "radio.rps", radio);
    sim_device::spit(dir / "app.rps", app);
    stage_package("--radio radio.rps --app app.rps");

    SimChild sim;
    sim.pid = fork();
    ASSERT_GE(sim.pid, 0);
    if(sim.pid == 0) {
        std::string cmd = "cd '" + dir.string() + "' && exec " + sim_command("--uart2 pty --stop-at 300") +
                          " >sim.out 2>sim.err";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The terminal's path, from stderr.
    std::string path;
    for(auto until = Clock::now() + std::chrono::seconds(20); path.empty() && sim.running() && Clock::now() < until;) {
        std::smatch m;
        std::string err = sim_device::slurp(dir / "sim.err");
        if(std::regex_search(err, m, std::regex("morvane-sim: co-processor port \\(USART2\\) on (\\S+)\n")))
            path = m[1];
        else
            ::poll(nullptr, 0, 10);
    }
    ASSERT_FALSE(path.empty()) << sim_device::slurp(dir / "sim.err");
    // Close-on-exec: C-Kermit must hold the line through its own open only.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    Line line(fd);

    // The boot loader's side of one dialogue per image: radio stack into slot 0, application into 1.
    struct Upload {
        char type, slot;
        const char *slot_prompt, *send_prompt, *folder;
    } uploads[] = {
        {'B', '0', "\r\nEnter Wireless Image No(0-f)\r\n", "\r\nSend NWP firmware(*.rps) ", "radio"},
        {'4', '1', "\r\nEnter M4 Image No(1-f)\r\n", "\r\nSend MCU firmware(*.rps) ", "app"},
    };
    for(const Upload& u : uploads) {
        ASSERT_EQ(line.wait_for_any(std::string(1, '\0')), '\0') << u.folder << ": no leader byte after the reset";
        line.send("\r\nBoot loader\r\nEnter 'U' to use the UART interface\r\n");
        ASSERT_EQ(line.wait_for_any("U"), 'U');
        line.send(kMenu);
        ASSERT_EQ(line.wait_for_any("b"), 'b');
        line.send(kBaudMenu);
        // The first attempt asks for 921600 baud; a terminal has no rate, the port keeps its own.
        ASSERT_EQ(line.wait_for_any("4"), '4');
        ASSERT_EQ(line.wait_for_any("U"), 'U');
        line.send("U");
        line.send("\r\nBaud Rate was updated successfully!\r\n");
        line.send(kMenu);
        ASSERT_EQ(line.wait_for_any(std::string(1, u.type)), u.type) << u.folder;
        line.send(u.slot_prompt);
        ASSERT_EQ(line.wait_for_any(std::string(1, u.slot)), u.slot) << u.folder;
        // C-Kermit takes the line before the prompt that starts the upload goes out.
        fs::path got = dir / u.folder;
        KermitReceiver kermit;
        kermit.start(path, got);
        line.hand_over();
        line.send(u.send_prompt);
        ASSERT_EQ(kermit.finish(), 0) << sim_device::slurp(got / "kermit.log");
        line.send("\r\nUpgradation Successful\r\n");
        line.send(kMenu);
    }

    EXPECT_EQ(sim.wait(60), 0) << sim_device::slurp(dir / "sim.err");
    ::close(fd);
    EXPECT_EQ(sim_device::slurp(dir / "radio" / "FIRMWA.RPS"), sim_device::slurp(dir / "pkg" / "radio.rps"));
    EXPECT_EQ(sim_device::slurp(dir / "app" / "FIRMWA.RPS"), sim_device::slurp(dir / "pkg" / "app.rps"));
    EXPECT_EQ(sim_device::slurp(dir / "pkg" / "radio.rps"), radio);
    EXPECT_NE(console().find("Update completed"), std::string::npos) << console();
    EXPECT_EQ(console().find("update attempt"), std::string::npos) << "an attempt failed:\n" << console();
}
