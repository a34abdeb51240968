// The live window through SDL2. Every SDL call is made on the window's own thread, as SDL wants.
#include "targets/sim/host/sim_window.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "targets/sim/host/sim_frames.h"
#include "tools/panel_view/panel_view.h"

namespace {

// The window, the texture and the saved picture share this one size, so the composed view must
// match it exactly; the status strip adds its height below the panels.
constexpr uint32_t kWidth = PANEL_VIEW_WIDTH;
constexpr uint32_t kHeight = PANEL_VIEW_HEIGHT + PANEL_VIEW_TEXT_HEIGHT;
constexpr uint32_t kFrameMs = 33; // about 30 redraws a wall second

// A window on the user's display: the driver SDL_VIDEODRIVER names, else X11 or Wayland when
// their display is set (never one of SDL's off-screen drivers, which would show nobody anything).
std::string open_display() {
    // With a null name SDL reads the variable itself; a failure is final and the list below is not
    // tried.
    if(std::getenv("SDL_VIDEODRIVER")) return SDL_VideoInit(nullptr) == 0 ? "" : SDL_GetError();
    std::string error = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
    const std::pair<const char*, const char*> drivers[] = {{"DISPLAY", "x11"}, {"WAYLAND_DISPLAY", "wayland"}};
    // X11 goes first. If both variables are set and x11 fails, wayland still gets its turn, and
    // the error returned is that of the last driver tried.
    for(auto& [variable, driver] : drivers) {
        if(!std::getenv(variable)) continue;
        if(SDL_VideoInit(driver) == 0) return "";
        error = std::string(driver) + ": " + SDL_GetError();
    }
    return error;
}

} // namespace

// State shared by the window's thread and the callers of SimWindow. The callbacks are set before
// the thread starts, the SDL pointers are used on that thread alone, and `shot_error` is read only
// after the join.
struct SimWindow::Impl {
    std::function<std::string()> status;
    std::function<void()> on_close;
    std::mutex mutex; // guards the pictures
    PanelPicture front{PANEL_VIEW_FRONT_WIDTH, PANEL_VIEW_FRONT_HEIGHT, 3, {}};
    PanelPicture back{PANEL_VIEW_BACK_WIDTH, PANEL_VIEW_BACK_HEIGHT, 1, {}};
    std::thread thread;
    // The store in `close` follows the write of `shot`, so a thread that loads true here also sees
    // the final `shot`.
    std::atomic<bool> stop{false};
    std::string shot;       // set before `stop`
    std::string shot_error; // set by the thread before it ends
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;

    std::string create();
    void destroy();
    void run(std::promise<std::string> opened);
    void draw(bool keep);
};

// The software renderer: what is drawn is what the view composed, pixel for pixel.
std::string SimWindow::Impl::create() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // SIGINT and SIGTERM stay the simulator's
    // Starts no subsystem: open_display brings up video with the driver it chooses.
    if(SDL_Init(0) != 0) return std::string("no window can be opened: ") + SDL_GetError();
    std::string error = open_display();
    if(!error.empty()) {
        SDL_Quit();
        return "no window can be opened: " + error;
    }
    window = SDL_CreateWindow("morvane-sim", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight, 0);
    // Each step runs only if the one before it worked, so a non-null texture at the end means that
    // all three exist.
    if(window) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if(renderer)
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
    if(texture) return "";
    // Taken before `destroy`, whose SDL calls could replace the message.
    error = std::string("no window can be opened: ") + SDL_GetError();
    destroy();
    return error;
}

// Copes with a partly built window, since `create` calls it after a failure at any step.
void SimWindow::Impl::destroy() {
    if(texture) SDL_DestroyTexture(texture);
    if(renderer) SDL_DestroyRenderer(renderer);
    if(window) SDL_DestroyWindow(window);
    texture = nullptr, renderer = nullptr, window = nullptr;
    SDL_Quit();
}

// One redraw; `keep` writes what it drew to `shot`.
void SimWindow::Impl::draw(bool keep) {
    PanelViewImage view;
    {
        // Held only while composing, so show_front and show_back never wait for the status
        // callback or for the drawing.
        std::lock_guard<std::mutex> lk(mutex);
        view = panel_view_compose(front, back);
    }
    view = panel_view_stack(view, panel_view_text_strip(status ? status() : "", kWidth));
    SDL_UpdateTexture(texture, nullptr, view.pixels.data(), int(kWidth * 3));
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    if(keep) {
        std::vector<uint8_t> pixels((size_t)kWidth * kHeight * 3);
        // Read before SDL_RenderPresent, after which the contents of the back buffer are no longer
        // defined.
        if(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, pixels.data(), int(kWidth * 3)) != 0)
            shot_error = shot + ": the window cannot be read back (" + SDL_GetError() + ")";
        else
            sim_png_write(shot, kWidth, kHeight, 3, pixels, shot_error);
    }
    SDL_RenderPresent(renderer);
}

void SimWindow::Impl::run(std::promise<std::string> opened) {
    std::string error = create();
    // Releases `open`, which blocks on this result. On failure `create` has already cleaned up, so
    // the thread just ends.
    opened.set_value(error);
    if(!error.empty()) return;
    bool closed = false;
    while(!stop.load()) {
        SDL_Event e;
        while(SDL_PollEvent(&e))
            if((e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) &&
               !closed) {
                // Closing the window only notifies, and only once; it stays up and is redrawn
                // until `close` sets `stop`.
                closed = true;
                if(on_close) on_close();
            }
        draw(false);
        SDL_Delay(kFrameMs);
    }
    // Drawn after `stop` was seen, so pictures handed over before `close` are in the last view and
    // in the saved file.
    draw(!shot.empty());
    destroy();
}

SimWindow::SimWindow() : impl_(std::make_unique<Impl>()) {}

// Ends a thread that still runs, since destroying a joinable std::thread terminates the process.
// The empty name means no picture.
SimWindow::~SimWindow() {
    std::string error;
    close("", error);
}

bool SimWindow::open(std::function<std::string()> status, std::function<void()> on_close, std::string& error) {
    impl_->status = std::move(status);
    impl_->on_close = std::move(on_close);
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    impl_->thread = std::thread([this, p = std::move(opened)]() mutable { impl_->run(std::move(p)); });
    error = result.get();
    if(error.empty()) return true;
    // Joined here so that a later `close` or the destructor finds no thread and returns at once.
    impl_->thread.join();
    return false;
}

void SimWindow::show_front(const std::vector<uint8_t>& picture) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    impl_->front.pixels = picture;
}

void SimWindow::show_back(const std::vector<uint8_t>& picture) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    impl_->back.pixels = picture;
}

bool SimWindow::close(const std::string& shot, std::string& error) {
    // Also the way out when `open` failed, was never called, or the window was closed before.
    if(!impl_->thread.joinable()) return true;
    impl_->shot = shot;
    impl_->stop.store(true);
    impl_->thread.join();
    error = impl_->shot_error;
    return error.empty();
}
