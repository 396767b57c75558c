// A throw-away desktop for integration tests: a virtual X display, a private sound server, a tone
// player and a scene drawer. Every object tears down what it started when it is destroyed, and the
// servers also die with the test process (they are started with a parent-death signal).
//
// Typical use:
//   auto display = VirtualDisplay::start(1920, 1080);      // Xvfb on a free display number
//   auto sound = SoundServer::start();                      // PulseAudio with a null sink as default
//   display.value()->export_env(); sound.value()->export_env();  // DISPLAY / PULSE_SERVER for this process
//   auto scene = SceneDrawer::open(display.value()->name());
//   scene.value()->show_colour_bars();
//   auto tone = TonePlayer::start(sound.value()->server(), 440.0);
#pragma once

#include <sys/types.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

typedef struct _XDisplay Display;  // Xlib's own typedef; spares users the Xlib header

namespace orvel::testing {

// True when something accepts connections on the Unix socket `socket_path`.
bool can_connect(const std::string& socket_path);

// Gives this process (and the programs it starts) a user of its own under `root`: data,
// configuration, cache and runtime folders (XDG_*), and no session bus, as on a first launch.
void use_private_user_folders(const std::string& root);

// Xvfb with the RANDR extension, 24-bit colour (or `depth`), on a display number the server picks
// itself.
class VirtualDisplay {
public:
    static Result<std::unique_ptr<VirtualDisplay>> start(int width, int height, int depth = 24);
    const std::string& name() const { return name_; }  // ":N"
    int width() const { return width_; }
    int height() const { return height_; }
    pid_t pid() const { return process_.pid(); }
    // Sets DISPLAY in this process's environment and makes it an X session (no WAYLAND_DISPLAY).
    void export_env() const;

private:
    ChildProcess process_;
    std::string name_;
    int width_ = 0;
    int height_ = 0;
};

struct SoundServerOptions {
    bool null_sink = true;       // false: a server without any sink (so without a default sink)
    uint32_t sink_rate = 48000;  // the null sink's own format; clients get theirs converted
    uint32_t sink_channels = 2;
};

// PulseAudio in its own runtime directory, listening on a private socket, anonymous access, with
// one null sink ("orvel_null") as the default sink.
class SoundServer {
public:
    static Result<std::unique_ptr<SoundServer>> start(const SoundServerOptions& options = {});
    ~SoundServer();
    const std::string& server() const { return server_; }  // "unix:/path/to/socket"
    pid_t pid() const { return process_.pid(); }
    // Sets PULSE_SERVER in this process's environment.
    void export_env() const;

private:
    ChildProcess process_;
    std::string dir_;
    std::string server_;
};

// Plays a sine tone into the default sink of `server` from a thread of its own until destroyed.
class TonePlayer {
public:
    static Result<std::unique_ptr<TonePlayer>> start(const std::string& server, double frequency_hz,
                                                     float amplitude = 0.5f);
    ~TonePlayer();
    // Frames written so far (48 kHz), for tests that wait until the tone really plays.
    uint64_t frames_written() const { return frames_.load(); }

private:
    TonePlayer() = default;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0};
    std::thread thread_;
};

// Draws known pictures with Xlib. The pictures are window backgrounds, so the X server repaints
// them by itself after every move or exposure: nothing needs to be redrawn by the test.
class SceneDrawer {
public:
    // The eight colour bars of show_colour_bars(), left to right, as 0xRRGGBB.
    static constexpr std::array<uint32_t, 8> kBars = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                                      0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

    static Result<std::unique_ptr<SceneDrawer>> open(const std::string& display_name);
    ~SceneDrawer();
    int width() const { return width_; }
    int height() const { return height_; }

    // Eight vertical bars of equal width across the whole root window.
    void show_colour_bars();
    // Something like a real desktop, still and detailed: a background, two windows with title
    // bars and lines of small dark "glyphs", and a photo-like area of noise. Always the same picture.
    void show_busy_desktop();
    // The whole root window in one colour.
    void fill(uint32_t rgb);
    // A solid block (an override-redirect window) on top; shown at the given place and colour.
    void show_block(int x, int y, int w, int h, uint32_t rgb);
    void move_block(int x, int y);
    void hide_block();
    // Moves the pointer (and so the cursor image) to root coordinates.
    void warp_pointer(int x, int y);
    // Hides the cursor behind a fully transparent one on the root window.
    void hide_cursor();
    // Moves the block back and forth across the screen from a thread of its own, `fps` steps per
    // second, until stop_animation() or destruction.
    void start_animation(int fps);
    void stop_animation();
    // Waits until the server has carried out everything asked so far.
    void sync();

private:
    SceneDrawer() = default;
    Display* display_ = nullptr;
    unsigned long root_ = 0;
    unsigned long block_ = 0;
    int width_ = 0;
    int height_ = 0;
    int block_w_ = 0;
    int block_h_ = 0;
    std::atomic<bool> animating_{false};
    std::thread animation_;
    std::string display_name_;
};

// A heavy scene: a window full of fresh random noise, redrawn `fps` times a second from a thread
// of its own, which no encoder can compress (a patch of 640x360 needs far more than any preset's
// bitrate). Benchmarks use it to make a stream need all the bitrate it is given.
class NoisePatch {
public:
    static Result<std::unique_ptr<NoisePatch>> start(const std::string& display_name, int x, int y, int w, int h,
                                                     int fps = 60);
    ~NoisePatch();
    NoisePatch(const NoisePatch&) = delete;
    NoisePatch& operator=(const NoisePatch&) = delete;

private:
    NoisePatch() = default;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A desktop worth streaming: a virtual display showing colour bars with a block moving across
// them (60 steps a second), and a sound server whose default sink plays a 440 Hz tone; both are
// exported to this process's environment, so a capture started here sees them.
class StreamingDesktop {
public:
    static Result<std::unique_ptr<StreamingDesktop>> start(int width, int height);
    const VirtualDisplay& display() const { return *display_; }
    const SoundServer& sound() const { return *sound_; }

private:
    StreamingDesktop() = default;
    // In the order they start; they end in reverse.
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<SceneDrawer> scene_;
    std::unique_ptr<TonePlayer> tone_;
};

}  // namespace orvel::testing
