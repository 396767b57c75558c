/*
 * Runs the picture and the sound of the scene on two independent threads that share no lock, only
 * the stop flag and the counters. Both derive what they show or play from the wall clock, which is
 * what keeps flash and beep together: the drawing thread encodes the time read just before each
 * frame, the sound thread the time at which each sample is expected to be heard. The onset finder
 * is the counterpart for recorded sound, and its thresholds fit the amplitudes generated here.
 */
#include "support/timecode_scene.h"

#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace orvel::testing {

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kChunkFrames = 240;  // 5 ms

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so a sleep resumed after a signal still ends on time and a deadline
// already past returns at once. clock_nanosleep returns the error itself instead of setting errno.
void sleep_until(uint64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000ULL);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000ULL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool in_flash(double ms) { return std::fmod(ms, 1000.0) < TimecodeScene::kFlashMs; }

}  // namespace

double wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The nanosecond difference may be negative: 100.1 s against 10.9 s gives 90 * 1000 - 800 = 89200
// ms.
double wall_minus_monotonic_ms() {
    timespec mono{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    return (static_cast<double>(real.tv_sec) - static_cast<double>(mono.tv_sec)) * 1000.0 +
           (static_cast<double>(real.tv_nsec) - static_cast<double>(mono.tv_nsec)) / 1e6;
}

// Quiet count and arming carry over between packets, so a gap or beep may span them. Only the left
// channel is looked at. The finder starts unarmed: sound that begins in the middle of a beep
// yields no onset until a long enough quiet has passed.
std::vector<double> BeepOnsetFinder::feed(const std::vector<float>& interleaved, double first_sample_wall_ms) {
    std::vector<double> onsets;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        const float a = std::fabs(interleaved[i]);
        // The background tone peaks at 0.05 and the beep at 0.5. A level between 0.15 and 0.25
        // restarts the quiet count without reporting an onset. The beep's own zero crossings are
        // quiet for a few samples only, far from the 14400 needed to arm.
        if (a < 0.15f) {
            if (++quiet_samples_ > kRate * 3 / 10) armed_ = true;
            continue;
        }
        quiet_samples_ = 0;
        if (a > 0.25f && armed_) {
            armed_ = false;
            // Index 960 is frame 480, which lies 10 ms after the packet's first sample.
            const size_t frame = i / 2;  // two samples, left and right, to a frame
            onsets.push_back(first_sample_wall_ms + static_cast<double>(frame) * 1000.0 / kRate);
        }
    }
    return onsets;
}

// Works bit by bit from the top of each byte, starting at zero: 0 gives 0, and 0x01000000 gives
// 0x07, as its last byte's single bit is shifted out once.
uint8_t TimecodeScene::crc8(uint32_t value) {
    uint8_t crc = 0;
    for (int b = 0; b < 4; ++b) {
        crc ^= static_cast<uint8_t>(value >> (8 * b));
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

Result<std::unique_ptr<TimecodeScene>> TimecodeScene::start(const std::string& display_name,
                                                            const std::string& pulse_server, int fps,
                                                            double beep_shift_ms) {
    auto scene = std::unique_ptr<TimecodeScene>(new TimecodeScene());
    // Set before either thread starts, since the sound thread reads it without a lock.
    scene->beep_shift_ms_ = beep_shift_ms;
    if (!pulse_server.empty()) {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_FLOAT32LE;
        format.rate = kRate;
        format.channels = 2;
        // Sizes are in bytes, 8 to a stereo float frame: tlength is 960 * 8 = 7680 and minreq 240
        // * 8 = 1920. A value of -1 leaves the choice to the sound server.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(kRate / 50 * 8);  // 20 ms: the beep's start stays exact
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(kChunkFrames * 8);
        attr.fragsize = static_cast<uint32_t>(-1);
        int err = 0;
        pa_simple* s = pa_simple_new(pulse_server.c_str(), "orvel-timecode", PA_STREAM_PLAYBACK, nullptr, "beeps",
                                     &format, nullptr, &attr, &err);
        if (s == nullptr) return Error(std::string("pa_simple_new: ") + pa_strerror(err));
        // The thread takes over the stream and frees it. The raw pointer stays valid when the
        // unique_ptr is moved to the caller, and the destructor joins before the object goes.
        scene->sound_ = std::thread([p = scene.get(), s] { p->sound_loop(s); });
    }
    if (!display_name.empty()) {
        // The drawing thread opens its own connection and has no way to report a failure, so the
        // display is tried here first. An error return destroys the scene, which also stops a
        // sound thread already running.
        Display* probe = XOpenDisplay(display_name.c_str());
        if (probe == nullptr) return Error("cannot open X display " + display_name);
        XCloseDisplay(probe);
        scene->draw_ = std::thread([p = scene.get(), display_name, fps] { p->draw_loop(display_name, fps); });
    }
    return scene;
}

TimecodeScene::~TimecodeScene() {
    // The flag must be set before the joins, or the loops would not end; each looks at it once per
    // frame or chunk.
    stop_.store(true);
    if (draw_.joinable()) draw_.join();
    if (sound_.joinable()) sound_.join();
}

void TimecodeScene::draw_loop(std::string display_name, int fps) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    // Keeps the window manager from moving or framing the window, so window coordinates equal
    // screen coordinates.
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, screen);
    const int width = kFlashX + kFlashSize + kOrigin;
    const int height = kOrigin + kRows * kCell + kOrigin;
    const Window w =
        XCreateWindow(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    const unsigned long white = WhitePixel(d, screen);
    const unsigned long black = BlackPixel(d, screen);
    std::vector<XRectangle> ones, zeros;
    // Room for the 40 cells and the flash square, should they share one colour.
    ones.reserve(41);
    zeros.reserve(41);

    // 60 fps gives 16666666 ns; fps must be positive, as it is the divisor.
    const uint64_t interval = 1'000'000'000ULL / static_cast<uint64_t>(fps);
    uint64_t next = monotonic_ns();
    while (!stop_.load()) {
        const double now = wall_ms();
        // The low 32 bits of the milliseconds wrap about every 49.7 days.
        const auto code = static_cast<uint32_t>(static_cast<uint64_t>(now) & 0xFFFFFFFFULL);
        const uint64_t bits = code | (static_cast<uint64_t>(crc8(code)) << 32);
        ones.clear();
        zeros.clear();
        for (int i = 0; i < kColumns * kRows; ++i) {
            // Cell 25 is column 5 of row 1, at x 16 + 5 * 32 = 176 and y 16 + 32 = 48.
            const XRectangle cell{static_cast<short>(kOrigin + (i % kColumns) * kCell),
                                  static_cast<short>(kOrigin + (i / kColumns) * kCell), kCell, kCell};
            ((bits >> i) & 1 ? ones : zeros).push_back(cell);
        }
        // Uses the same reading of the clock as the cells, so the flash and the encoded time agree
        // within a frame.
        const XRectangle flash{kFlashX, kOrigin, kFlashSize, kFlashSize};
        (in_flash(now) ? ones : zeros).push_back(flash);
        XSetForeground(d, gc, white);
        XFillRectangles(d, w, gc, ones.data(), static_cast<int>(ones.size()));
        XSetForeground(d, gc, black);
        XFillRectangles(d, w, gc, zeros.data(), static_cast<int>(zeros.size()));
        // Waits until the server has processed the drawing, so a frame is counted only after that.
        XSync(d, False);
        frames_.fetch_add(1);
        // Steps from the previous deadline, not from now, so that drawing time does not add up to
        // drift.
        next += interval;
        const uint64_t after = monotonic_ns();
        if (next < after) next = after;  // behind: no burst to catch up
        sleep_until(next);
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

void TimecodeScene::sound_loop(void* stream) {
    auto* s = static_cast<pa_simple*>(stream);
    std::vector<float> chunk(kChunkFrames * 2);
    uint64_t n = 0;  // samples written, for the phase of both tones
    bool was_beeping = false;
    while (!stop_.load()) {
        int err = 0;
        // Everything written so far plays within `latency`; the next sample plays right after it.
        const pa_usec_t latency = pa_simple_get_latency(s, &err);
        const double first_ms = wall_ms() + static_cast<double>(latency) / 1000.0;
        for (size_t i = 0; i < kChunkFrames; ++i, ++n) {
            // With a shift of 200 ms, second 3 is silent at 3000 and beeps from 3200 to 3300,
            // while second 4 beeps at 4000. With -200 the beep of second 3 starts at 2800.
            const double at = first_ms + static_cast<double>(i) * 1000.0 / kRate;
            // The beep of an even second starts with its flash, that of an odd one shifted.
            const bool beep = (in_flash(at) && !shifted_second(at - std::fmod(at, 1000.0))) ||
                              (in_flash(at - beep_shift_ms_) && shifted_second(at - beep_shift_ms_));
            // Counts rising edges; the state outlives the chunk because a 100 ms beep spans about
            // twenty of them.
            if (beep && !was_beeping) beeps_.fetch_add(1);
            was_beeping = beep;
            // The phase follows the sample count rather than the estimated play time, which is
            // measured anew for each chunk and could jump.
            const double t = static_cast<double>(n) / kRate;
            const float v = beep ? 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * t))
                                 : 0.05f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * t));
            chunk[2 * i] = v;
            chunk[2 * i + 1] = v;
        }
        // The blocking write paces the loop, which has no sleep of its own.
        if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
    }
    pa_simple_free(s);
}

}  // namespace orvel::testing
