// morvane-sim --window under a virtual X server: the window shows the view of the panels'
// latest pictures with the status line under it (its own renderer read back at the end of the
// run, compared with the view built here from the --frames pictures of the same moment), the
// option implies --realtime unless a ratio is given, and without a display it says why.
#include "targets/sim/host/sim_options.h"

#include "tests/pictures/pictures_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers after it.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

// An Xvfb of the test's own, on the display number it picks itself (-displayfd).
class Xvfb {
public:
    // "" when it runs, else why it could not start.
    std::string start() {
        int fds[2];
        if(pipe(fds) != 0) return "no pipe";
        pid_ = fork();
        if(pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // the server ends with the test, however it ends
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1), dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x500x24", "-nolisten", "tcp",
                   (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        struct pollfd p = {fds[0], POLLIN, 0};
        char c;
        // A hang guard only: the server writes its number as soon as it accepts clients.
        while(poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if(number.empty()) return "Xvfb did not start (is the xvfb package installed?)";
        display_ = ":" + number;
        return "";
    }
    ~Xvfb() {
        if(pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

class SimWindowTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = test_host::scratch_dir("morvane_window");
        std::string out, cd = "cd " + dir.string() + " && ";
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-pack") + " demo --out package", out), 0) << out;
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-sd") + " create card.img --size 400M", out), 0) << out;
        ASSERT_EQ(pictures_run(cd + pictures_bin("morvane-pack") + " stage card.img package", out), 0) << out;
    }
    void TearDown() override {
        test_host::scratch_dir_remove(dir, HasFailure());
    }
    // The latest picture of `panel` in the frames folder (names sort by time within a panel).
    PanelPicture last_picture(const std::string& panel, uint32_t channels) {
        std::string last;
        for(const auto& e : fs::directory_iterator(dir / "frames")) {
            std::string name = e.path().filename().string();
            if(name.rfind(panel + "-", 0) == 0 && name > last) last = name;
        }
        return last.empty() ? PanelPicture{} : pictures_panel((dir / "frames" / last).string(), channels);
    }
};

TEST_F(SimWindowTest, TheWindowShowsThePanelsOfTheMomentAndTheStatusLine) {
    Xvfb x;
    std::string why = x.start();
    if(!why.empty()) GTEST_SKIP() << "no virtual X server for the window test: " << why;
    std::string out;
    // Stopped in the install scene, paced at 20 virtual s per wall s.
    int code = pictures_run("cd " + dir.string() + " && DISPLAY=" + x.display() + " " + pictures_bin("morvane-sim") +
                                " --sd card.img --console console.txt --stop-at 3 --realtime 20 --quiet"
                                " --frames frames --window --window-shot shot.png --report report.json",
                            out);
    ASSERT_EQ(code, 124) << out;
    PanelViewImage shot = pictures_view((dir / "shot.png").string());
    ASSERT_EQ(shot.width, PANEL_VIEW_WIDTH);
    ASSERT_EQ(shot.height, PANEL_VIEW_HEIGHT + PANEL_VIEW_TEXT_HEIGHT);
    PanelPicture front = last_picture("front", 3), back = last_picture("back", 1);
    ASSERT_FALSE(front.pixels.empty() || back.pixels.empty());
    PanelViewImage want = panel_view_compose(front, back);
    size_t panels = want.pixels.size();
    EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.end(), shot.pixels.begin()))
        << "the window's panels differ from the view of the last --frames pictures";
    // The status line: light text on the background, nothing else.
    std::map<std::string, int> colours;
    for(size_t i = panels; i < shot.pixels.size(); i += 3) {
        char c[8];
        std::snprintf(c, sizeof(c), "%02x%02x%02x", shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]);
        colours[c]++;
    }
    EXPECT_EQ(colours.size(), 2u);
    EXPECT_GT(colours["d0d0d0"], 100) << "no status text under the panels";
    EXPECT_NE(pictures_slurp(dir / "report.json").find("\"outcome\": \"stopped\""), std::string::npos);
}

TEST_F(SimWindowTest, WithoutADisplayTheWindowOptionSaysWhy) {
    std::string out;
    int code = pictures_run("cd " + dir.string() + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                pictures_bin("morvane-sim") + " --sd card.img --console console.txt --window --quiet",
                            out);
    EXPECT_EQ(code, 5) << out;
    EXPECT_NE(out.find("morvane-sim: --window: no window can be opened"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "console.txt")) << "the run must not start";
}

// The window named `title` among the root's children, or 0.
Window find_window(Display* d, const char* title) {
    Window root, parent, *children = nullptr, found = 0;
    unsigned int n = 0;
    if(!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for(unsigned int i = 0; i < n && !found; i++) {
        char* name = nullptr;
        if(XFetchName(d, children[i], &name) && name) {
            if(std::string(name) == title) found = children[i];
            XFree(name);
        }
    }
    if(children) XFree(children);
    return found;
}

// What a window manager sends when the user closes a window.
void send_close(Display* d, Window w) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

// Closing the window ends the run as Ctrl-C does: the outcome "interrupted", exit 130. The run is
// paced slowly (20 wall s per virtual s) so that it is still going when the window is closed.
TEST_F(SimWindowTest, ClosingTheWindowInterruptsTheRun) {
    Xvfb x;
    std::string why = x.start();
    if(!why.empty()) GTEST_SKIP() << "no virtual X server for the window test: " << why;
    std::string err = (dir / "stderr.txt").string();
    pid_t pid = fork();
    if(pid == 0) {
        if(chdir(dir.c_str()) != 0) _exit(126);
        setenv("DISPLAY", x.display().c_str(), 1);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1), dup2(fd, 2);
        std::string sim = pictures_bin("morvane-sim");
        execl(sim.c_str(), sim.c_str(), "--sd", "card.img", "--console", "console.txt", "--report", "report.json",
              "--quiet", "--window", "--realtime", "0.05", (char*)nullptr);
        _exit(127);
    }
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    // A window found may be gone when the request reaches it (SDL may make one more while it
    // starts): such errors are ignored and the request sent again until the run ends.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window w = 0;
    int status = 0;
    bool ended = false;
    // Hang guard only: the run ends as soon as the request is taken.
    for(int i = 0; i < 6000 && !ended; i++) {
        if(Window found = find_window(d, "morvane-sim")) send_close(d, w = found);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    XCloseDisplay(d);
    if(!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the run did not end after its window " << w << " was closed: " << pictures_slurp(err);
    }
    ASSERT_NE(w, 0u) << "no window appeared: " << pictures_slurp(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << " " << pictures_slurp(err);
    EXPECT_NE(pictures_slurp(dir / "report.json").find("\"outcome\": \"interrupted\""), std::string::npos)
        << pictures_slurp(dir / "report.json");
    EXPECT_NE(pictures_slurp(err).find("interrupted by SIGINT"), std::string::npos) << pictures_slurp(err);
}

// --window paces the run to the wall clock unless a ratio is given; --window-shot needs it.
TEST(SimWindowOptions, TheWindowImpliesRealTime) {
    struct Case {
        std::vector<const char*> args;
        double realtime;
        const char* error;
    };
    const Case cases[] = {
        {{"--window"}, 1, ""},
        {{"--window", "--realtime", "5"}, 5, ""},
        {{"--realtime=0.5", "--window"}, 0.5, ""},
        {{}, 0, ""},
        {{"--window-shot", "a.png"}, 0, "--window-shot: needs --window"},
    };
    for(const Case& c : cases) {
        std::vector<const char*> argv = {"morvane-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimOptions o;
        std::string error;
        bool ok = sim_options_parse(int(argv.size()), argv.data(), o, error);
        EXPECT_EQ(ok, *c.error == 0) << error;
        EXPECT_EQ(error, c.error);
        if(ok) {
            EXPECT_EQ(o.realtime, c.realtime) << c.args.size() << " arguments";
        }
    }
}

} // namespace
