/*
 * Builds a private X display and sound server for tests and fills them with moving pictures and a
 * tone. The servers are child processes, and their start functions return only once the server has
 * reported its display number or accepted a connection, so clients can connect at once. The tone,
 * the moving block and the noise patch each run on a thread that checks a flag once per round; the
 * owner flips the flag and joins the thread before its state goes away. StreamingDesktop::start
 * puts the parts together: display, sound, environment, picture, then tone.
 */
#include "support/desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "core/clock.h"

namespace orvel::testing {

namespace {

using namespace std::chrono_literals;

// Uses the colour itself as the pixel value instead of asking the server to allocate one. The mask
// drops the top byte, so 0xFF102030 becomes 0x102030.
unsigned long pixel_of(uint32_t rgb) { return rgb & 0xFFFFFF; }  // TrueColor 24-bit visual

}  // namespace

// Connects and hangs up at once. Success shows that a server is listening, which the mere presence
// of the socket file would not.
bool can_connect(const std::string& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays terminated. A path
    // too long for sun_path is cut short and would name another file.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// VirtualDisplay

Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(int width, int height, int depth) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error::last_os().context("pipe");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // The write end is passed twice: as a number for Xvfb to write to, and as keep_fd so that it
    // survives exec despite O_CLOEXEC.
    auto child = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                        "tcp", "-noreset", "+extension", "RANDR"},
                       {}, fds[1]);
    // With this copy closed, Xvfb holds the only write end. If it exits early, read returns 0 and
    // the loop ends without using up the 20 s.
    close(fds[1]);
    if (!child.ok()) {
        close(fds[0]);
        return child.error().context("starting Xvfb");
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    const uint64_t deadline = now_ns() + 20'000'000'000ULL;
    while (now_ns() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives.
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
            // The number may come in pieces, and the newline marks it as complete: "12\n" becomes
            // the display name ":12".
            if (number.find('\n') != std::string::npos) break;
        }
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // On this return `child` goes out of scope, which stops and reaps Xvfb.
    if (number.empty()) return Error("Xvfb did not report a display number within 20 s");
    // The constructor is private, which make_unique cannot reach.
    auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());  // NOLINT(modernize-make-unique)
    display->process_ = std::move(child.value());
    display->name_ = ":" + number;
    display->width_ = width;
    display->height_ = height;
    return display;
}

// Points the XDG folders of this process, and of children started later, at new folders under
// `root`. setenv must not run while another thread reads the environment, so call this before
// starting threads.
void use_private_user_folders(const std::string& root) {
    namespace fs = std::filesystem;
    const std::pair<const char*, const char*> folders[] = {{"XDG_DATA_HOME", "data"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [name, sub] : folders) {
        const fs::path dir = fs::path(root) / sub;
        fs::create_directories(dir);
        setenv(name, dir.c_str(), 1);
    }
    // The XDG rules want the runtime folder open to its owner alone, whatever the umask gave it.
    fs::permissions(fs::path(root) / "runtime", fs::perms::owner_all);
    // Without an address, D-Bus clients look for a bus in the runtime folder, which is now the
    // private one.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void VirtualDisplay::export_env() const {
    setenv("DISPLAY", name_.c_str(), 1);
    // An X session: the screen is read from this display, not through a desktop portal.
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
}

// ---------------------------------------------------------------------------------------------
// SoundServer

Result<std::unique_ptr<SoundServer>> SoundServer::start(const SoundServerOptions& options) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. It creates
    // the folder with mode 0700, which limits who can reach the socket inside.
    char templ[] = "/tmp/orvel-pulse-XXXXXX";
    if (mkdtemp(templ) == nullptr) return Error::last_os().context("creating the sound server directory");
    // The constructor is private, which make_unique cannot reach.
    auto server = std::unique_ptr<SoundServer>(new SoundServer());  // NOLINT(modernize-make-unique)
    // Set straight away, so that every error return below removes the folder through the
    // destructor.
    server->dir_ = templ;
    const std::string socket = server->dir_ + "/native";
    server->server_ = "unix:" + socket;

    // Staying in the foreground keeps the server the direct child, whose pid can be signalled and
    // reaped. With -n no default script is read, so just the modules named by -L are loaded, and
    // an idle time of -1 keeps the server up while no client is connected.
    std::vector<std::string> args = {"/usr/bin/pulseaudio",
                                     "--daemonize=no",
                                     "-n",
                                     "--system=false",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=false",
                                     "--log-target=stderr",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    // A null sink plays to no hardware but keeps time like a real one, and its monitor source lets
    // a client record what was played.
    if (options.null_sink) {
        args.push_back("-L");
        args.push_back("module-null-sink sink_name=orvel_null rate=" + std::to_string(options.sink_rate) +
                       " channels=" + std::to_string(options.sink_channels));
    }
    // A private home and runtime directory: nothing of the user's (or root's) setup is read, and the
    // server's cookie and state stay inside the directory removed at the end.
    const std::vector<std::string> env = {"HOME=" + server->dir_,
                                          "XDG_RUNTIME_DIR=" + server->dir_,
                                          "XDG_CONFIG_HOME=" + server->dir_ + "/config",
                                          "PULSE_RUNTIME_PATH=" + server->dir_ + "/runtime",
                                          "PULSE_STATE_PATH=" + server->dir_ + "/state",
                                          "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                          "DISPLAY="};
    auto child = spawn(args, env);
    if (!child.ok()) return child.error().context("starting pulseaudio");
    server->process_ = std::move(child.value());
    const uint64_t deadline = now_ns() + 20'000'000'000ULL;
    while (!can_connect(socket)) {
        // Asked only after a failed connection, this tells a server that died from one that is
        // merely slow, without waiting for the deadline.
        if (!server->process_.running()) return Error("pulseaudio exited during start-up");
        if (now_ns() > deadline) return Error("pulseaudio did not accept connections within 20 s");
        std::this_thread::sleep_for(20ms);
    }
    return server;
}

SoundServer::~SoundServer() {
    // The server must be gone before its folder is removed, as it could still write there. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    process_.stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void SoundServer::export_env() const { setenv("PULSE_SERVER", server_.c_str(), 1); }

// ---------------------------------------------------------------------------------------------
// TonePlayer

Result<std::unique_ptr<TonePlayer>> TonePlayer::start(const std::string& server, double frequency_hz, float amplitude) {
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_FLOAT32LE;
    sample_format.rate = 48000;
    sample_format.channels = 2;
    pa_buffer_attr attr{};
    // In these fields the largest uint32_t value asks the server to choose.
    attr.maxlength = static_cast<uint32_t>(-1);
    // In bytes: 48000 / 20 is 2400 frames, and a frame is two 4-byte floats, giving 19200.
    attr.tlength = 48000 / 20 * 8;  // 50 ms of buffering keeps the tone steady yet prompt
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    // The null device selects the server's default sink, and the null channel map the usual stereo
    // layout.
    pa_simple* s = pa_simple_new(server.c_str(), "orvel-test", PA_STREAM_PLAYBACK, nullptr, "tone", &sample_format,
                                 nullptr, &attr, &err);
    if (s == nullptr) return Error(std::string("pa_simple_new: ") + pa_strerror(err));
    auto player = std::unique_ptr<TonePlayer>(new TonePlayer());
    TonePlayer* self = player.get();
    // The thread holds a plain pointer to the player. It stays valid when the unique_ptr is moved,
    // and the destructor joins before the object goes. The connection `s` belongs to the thread,
    // which frees it.
    player->thread_ = std::thread([self, s, frequency_hz, amplitude] {
        std::vector<float> chunk(480 * 2);  // 10 ms
        uint64_t n = 0;
        // The phase advance per frame: 440 Hz gives about 0.0576 radians, or one wave in roughly
        // 109 frames. `n` runs on across chunks, so the wave has no jump where they meet.
        const double step = 2.0 * M_PI * frequency_hz / 48000.0;
        while (!self->stop_.load()) {
            for (size_t i = 0; i < 480; ++i, ++n) {
                const float v = amplitude * static_cast<float>(std::sin(step * static_cast<double>(n)));
                chunk[2 * i] = v;
                chunk[2 * i + 1] = v;
            }
            int e = 0;
            // The write blocks while the server's buffer is full, and this alone paces the loop.
            // An error ends the thread, after which frames_ stops growing.
            if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &e) < 0) break;
            self->frames_.fetch_add(480);
        }
        pa_simple_free(s);
    });
    return player;
}

TonePlayer::~TonePlayer() {
    // The flag is read once per 10 ms chunk, so the join waits for the write in progress.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------------------------
// SceneDrawer

Result<std::unique_ptr<SceneDrawer>> SceneDrawer::open(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return Error("cannot open X display " + display_name);
    auto drawer = std::unique_ptr<SceneDrawer>(new SceneDrawer());
    drawer->display_ = d;
    drawer->display_name_ = display_name;
    const int screen = DefaultScreen(d);
    drawer->root_ = RootWindow(d, screen);
    drawer->width_ = DisplayWidth(d, screen);
    drawer->height_ = DisplayHeight(d, screen);
    return drawer;
}

SceneDrawer::~SceneDrawer() {
    // The animation thread moves block_ through its own connection, so it must end first. Moving a
    // destroyed window is an X error, which by default ends the whole process.
    stop_animation();
    if (display_ != nullptr) {
        if (block_ != 0) XDestroyWindow(display_, block_);
        XCloseDisplay(display_);
    }
}

// Draws the bars into a pixmap and makes it the root window's background. The server then repaints
// them by itself wherever the moving block uncovers them.
void SceneDrawer::show_colour_bars() {
    const int screen = DefaultScreen(display_);
    Pixmap pm = XCreatePixmap(display_, root_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              static_cast<unsigned>(DefaultDepth(display_, screen)));
    GC gc = XCreateGC(display_, pm, 0, nullptr);
    const int n = static_cast<int>(kBars.size());
    for (int i = 0; i < n; ++i) {
        // Both edges come from the same formula, so neighbours meet without gaps and the last bar
        // ends exactly at width_. With 100 pixels and 8 bars the first edges are 0, 12, 25 and 37.
        const int x0 = width_ * i / n;
        const int x1 = width_ * (i + 1) / n;
        XSetForeground(display_, gc, pixel_of(kBars[static_cast<size_t>(i)]));
        XFillRectangle(display_, pm, gc, x0, 0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(height_));
    }
    XFreeGC(display_, gc);
    XSetWindowBackgroundPixmap(display_, root_, pm);
    // Only the client's handle is given up; the server keeps the pixmap for as long as the
    // background uses it.
    XFreePixmap(display_, pm);
    // Setting a background does not repaint anything, so the window is cleared to show it.
    XClearWindow(display_, root_);
    sync();
}

// Composes a picture of two text windows and a noisy area in memory, then uploads it as the root
// background in the same way as the bars.
void SceneDrawer::show_busy_desktop() {
    const int screen = DefaultScreen(display_);
    const auto w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    std::vector<uint32_t> pixels(w * h, 0x203848);
    // Clips at the right and bottom edges, so a rectangle that reaches past the screen cannot
    // write outside `pixels`.
    auto rect = [&](size_t x0, size_t y0, size_t rw, size_t rh, uint32_t rgb) {
        for (size_t y = y0; y < std::min(h, y0 + rh); ++y)
            for (size_t x = x0; x < std::min(w, x0 + rw); ++x) pixels[y * w + x] = rgb;
    };
    // A fixed seed repeats the same picture from run to run with the same standard library, which
    // keeps results comparable.
    std::mt19937 rng(7);
    for (size_t k = 0; k < 2; ++k) {
        // At 1920x1080 both windows are 960x720, the first at (120, 108) and the second at (840,
        // 243), so the second covers part of the first.
        const size_t wx = w / 16 + k * w * 3 / 8, wy = h / 10 + k * h / 8, ww = w / 2, wh = h * 2 / 3;
        rect(wx, wy, ww, wh, 0xF5F5F5);
        rect(wx, wy, ww, 28, 0x3C5AA0);
        // Text starts 20 pixels inside the window and is at most ww - 40 long, which leaves 20
        // free on the right. The range is valid only if ww is at least 60, so the screen must be
        // 120 or more wide.
        std::uniform_int_distribution<size_t> length(20, ww - 40);
        // Rows are 18 pixels apart. A window 720 high gets 37 of them, as row 36 gives 62 + 648 =
        // 710 and the next would give 728.
        for (size_t line = 0; wy + 62 + line * 18 < wy + wh; ++line) {
            const size_t lw = length(rng);
            // Each mark is 6 wide with a gap of 3, and its offset and height vary to look like
            // letters: c = 0 gives offset 0 and height 11, c = 9 gives offset 3 and height 9.
            for (size_t c = 0; c + 7 < lw; c += 9)
                rect(wx + 20 + c, wy + 50 + line * 18 + c * 7 % 5, 6, 11 - c * 3 % 5, 0x141414);
        }
    }
    std::uniform_int_distribution<int> noise(-40, 40);
    for (size_t y = h / 2; y < h * 5 / 6; ++y) {
        for (size_t x = w * 5 / 8; x < w * 7 / 8; ++x) {
            // The base lies between 20 and 219, so noise of up to 40 either way can reach -20 or
            // 259. The clamp keeps each channel within its 8 bits: c = 200 packs to 0xC83764.
            const int base = static_cast<int>((x * 3 + y * 2) % 200) + 20;
            const auto c = static_cast<uint32_t>(std::clamp(base + noise(rng), 0, 255));
            pixels[y * w + x] = c << 16 | (255 - c) << 8 | (c / 2);
        }
    }
    Pixmap pm = XCreatePixmap(display_, root_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              static_cast<unsigned>(DefaultDepth(display_, screen)));
    GC gc = XCreateGC(display_, pm, 0, nullptr);
    // The image borrows the vector's memory. A pad of 32 bits and a line length of 0 let Xlib work
    // out the stride, which matches the vector's rows when a pixel takes 32 bits.
    XImage* image = XCreateImage(
        display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0,
        reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32, 0);
    XPutImage(display_, pm, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    // XDestroyImage frees whatever data points to, so the pointer is cleared first.
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(display_, gc);
    XSetWindowBackgroundPixmap(display_, root_, pm);
    XFreePixmap(display_, pm);
    XClearWindow(display_, root_);
    sync();
}

void SceneDrawer::fill(uint32_t rgb) {
    XSetWindowBackground(display_, root_, pixel_of(rgb));
    XClearWindow(display_, root_);
    sync();
}

// The first call creates the window and later ones reuse it, so block_ stays the same window for a
// running animation. X refuses windows of zero width or height.
void SceneDrawer::show_block(int x, int y, int w, int h, uint32_t rgb) {
    if (block_ == 0) {
        XSetWindowAttributes attrs{};
        // Keeps a window manager from moving or framing the block, so it appears exactly where
        // asked.
        attrs.override_redirect = True;
        attrs.background_pixel = pixel_of(rgb);
        block_ = XCreateWindow(display_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    } else {
        XSetWindowBackground(display_, block_, pixel_of(rgb));
        XMoveResizeWindow(display_, block_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XClearWindow(display_, block_);
    }
    // Remembered for start_animation, which derives the block's range of travel from them.
    block_w_ = w;
    block_h_ = h;
    XMapRaised(display_, block_);
    sync();
}

void SceneDrawer::move_block(int x, int y) {
    if (block_ == 0) return;
    XMoveWindow(display_, block_, x, y);
    sync();
}

void SceneDrawer::hide_block() {
    if (block_ == 0) return;
    XUnmapWindow(display_, block_);
    sync();
}

void SceneDrawer::warp_pointer(int x, int y) {
    // With None as the source window the move is unconditional, and x and y count from the root
    // window's corner.
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, x, y);
    sync();
}

void SceneDrawer::hide_cursor() {
    // The single zero bit serves as both shape and mask. X draws a cursor only where the mask is
    // set, so nothing shows. Windows without a cursor of their own inherit the root's.
    char zero = 0;
    Pixmap blank = XCreateBitmapFromData(display_, root_, &zero, 1, 1);
    XColor black{};
    Cursor cursor = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
    XDefineCursor(display_, root_, cursor);
    XFreeCursor(display_, cursor);
    XFreePixmap(display_, blank);
    sync();
}

// Moves the block on a separate thread until stop_animation. `fps` must be positive, as the frame
// interval is divided by it.
void SceneDrawer::start_animation(int fps) {
    // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
    // animation is joined first.
    stop_animation();
    if (block_ == 0) show_block(0, 0, width_ / 4, height_ / 4, 0xFF8000);
    animating_.store(true);
    // The window and its range are copied here, so the thread does not read members that the
    // caller may change. A block resized later keeps the old range until the animation is
    // restarted.
    const unsigned long window = block_;
    const int span_x = width_ - block_w_;
    const int span_y = height_ - block_h_;
    const std::string name = display_name_;
    animation_ = std::thread([this, window, span_x, span_y, name, fps] {
        // A connection of its own keeps the thread's requests from mixing with those the owner
        // sends through display_.
        Display* d = XOpenDisplay(name.c_str());
        if (d == nullptr) return;
        const uint64_t interval = 1'000'000'000ULL / static_cast<uint64_t>(fps);
        uint64_t next = now_ns();
        int step = 0;
        while (animating_.load()) {
            // A bouncing path: the block visits every part of the screen.
            const int px = span_x > 0 ? (step * 7) % (2 * span_x) : 0;
            const int py = span_y > 0 ? (step * 5) % (2 * span_y) : 0;
            XMoveWindow(d, window, px < span_x ? px : 2 * span_x - px, py < span_y ? py : 2 * span_y - py);
            XSync(d, False);
            ++step;
            // Advancing a fixed schedule, rather than sleeping a full interval, keeps drawing time
            // from slowing the rate. After a late frame the loop skips its sleep until it has
            // caught up.
            next += interval;
            const uint64_t now = now_ns();
            if (next > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        }
        XCloseDisplay(d);
    });
}

// Does nothing when no animation was started, so start_animation and the destructor can call it
// freely.
void SceneDrawer::stop_animation() {
    animating_.store(false);
    if (animation_.joinable()) animation_.join();
}

// Waits until the server has processed every request sent so far, so a drawing call returns with
// its change already made. False leaves queued events in place.
void SceneDrawer::sync() { XSync(display_, False); }

Result<std::unique_ptr<NoisePatch>> NoisePatch::start(const std::string& display_name, int x, int y, int w, int h,
                                                      int fps) {
    std::unique_ptr<NoisePatch> patch(new NoisePatch());
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return Error("cannot open display " + display_name);
    const int screen = DefaultScreen(d);
    // The thread sends 24-bit images, which a shallower window could not take.
    if (DefaultDepth(d, screen) < 24) {
        XCloseDisplay(d);
        return Error("the noise patch needs a 24-bit display");
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window window =
        XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d, window);
    XSync(d, False);
    // From here the connection and the window belong to the thread, which releases both at its
    // end. `p` stays valid because the destructor joins before the patch is freed.
    patch->thread_ = std::thread([p = patch.get(), d, window, w, h, fps] {
        std::vector<uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
        XImage* image =
            XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                         static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        GC gc = XCreateGC(d, window, 0, nullptr);
        // Must not be zero, since xorshift would then yield zeros for ever. A constant start also
        // repeats the same noise in every run.
        uint64_t state = 0x9E3779B97F4A7C15ULL;
        const uint64_t interval = 1'000'000'000ULL / static_cast<uint64_t>(fps);
        uint64_t next = now_ns();
        while (p->running_.load()) {
            for (uint32_t& px : pixels) {  // xorshift: fast, and random enough for an encoder
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                px = static_cast<uint32_t>(state) & 0xFFFFFF;
            }
            XPutImage(d, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
            // Waiting for the server after each image keeps frames from piling up in the
            // connection when it is slower than `fps`.
            XSync(d, False);
            next += interval;
            const uint64_t now = now_ns();
            if (next > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        }
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
        XFreeGC(d, gc);
        XDestroyWindow(d, window);
        XCloseDisplay(d);
    });
    return patch;
}

NoisePatch::~NoisePatch() {
    // The thread sees the flag after its current frame and sleep, so the join can take about one
    // frame interval.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

// On an error return, `desktop` is destroyed along with whatever it had already started, so a
// half-built desktop leaves no server running.
Result<std::unique_ptr<StreamingDesktop>> StreamingDesktop::start(int width, int height) {
    std::unique_ptr<StreamingDesktop> desktop(new StreamingDesktop());
    auto display = VirtualDisplay::start(width, height);
    if (!display.ok()) return display.error();
    desktop->display_ = std::move(display).value();
    auto sound = SoundServer::start();
    if (!sound.ok()) return sound.error();
    desktop->sound_ = std::move(sound).value();
    // Exported once both servers answer and before this function starts the animation and tone
    // threads, because setenv must not race with other threads reading the environment. Programs
    // started later inherit both settings.
    desktop->display_->export_env();
    desktop->sound_->export_env();
    auto scene = SceneDrawer::open(desktop->display_->name());
    if (!scene.ok()) return scene.error();
    desktop->scene_ = std::move(scene).value();
    desktop->scene_->show_colour_bars();
    desktop->scene_->start_animation(60);
    auto tone = TonePlayer::start(desktop->sound_->server(), 440.0);
    if (!tone.ok()) return tone.error();
    desktop->tone_ = std::move(tone).value();
    return desktop;
}

}  // namespace orvel::testing
