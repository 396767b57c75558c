// A scene that lets a viewer's picture be read back to the time it was drawn: on top of whatever
// else the desktop shows, a small window carries the wall-clock time (milliseconds, low 32 bits,
// with a CRC-8) as a pattern of black and white cells, redrawn 60 times a second; next to it a
// square flashes white for 100 ms at every whole second, while a 1 kHz beep of the same length
// starts at that very instant in the sound (scheduled by the sound server's playback latency).
// Between beeps a quiet 440 Hz tone keeps the sound going.
//
// Layout on the screen (also in tests/fixtures/browser-receiver/public/receiver-page.js): two
// rows of 20 cells of 32 px from (16, 16); bit i (0 = least significant of the time, 32..39 the
// CRC) is cell i, row by row; white is 1. The flash square: 64 px at (688, 16).
//
// Cheap by design: a few rectangles per frame and one small sound stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace orvel::testing {

class TimecodeScene {
public:
    static constexpr int kCell = 32;
    static constexpr int kOrigin = 16;
    static constexpr int kColumns = 20;
    static constexpr int kRows = 2;
    static constexpr int kFlashX = 688;
    static constexpr int kFlashSize = 64;
    static constexpr int kFlashMs = 100;

    // Draws on `display_name` and plays into the default sink of `pulse_server` (either may be
    // empty: no picture, or no sound). `beep_shift_ms` moves the beep of every odd second that far
    // after its flash (before it when negative; at most 500 ms either way): an offset put in on
    // purpose, which a measurement of audio against video must read back as the difference
    // between odd and even seconds, both measured through the same stream at the same time.
    static Result<std::unique_ptr<TimecodeScene>> start(const std::string& display_name,
                                                        const std::string& pulse_server, int fps = 60,
                                                        double beep_shift_ms = 0);
    ~TimecodeScene();

    // The CRC-8 (polynomial 0x07) the pattern carries over the time's four bytes, low byte first.
    static uint8_t crc8(uint32_t value);
    // Whether the beep of the flash of whole second `second_ms` is the one moved by the shift.
    static bool shifted_second(double second_ms) { return static_cast<int64_t>(second_ms / 1000.0) % 2 != 0; }

    uint64_t frames_drawn() const { return frames_.load(); }
    uint64_t beeps_played() const { return beeps_.load(); }

private:
    TimecodeScene() = default;
    void draw_loop(std::string display_name, int fps);
    void sound_loop(void* stream);

    double beep_shift_ms_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> beeps_{0};
    std::thread draw_;
    std::thread sound_;
};

// Milliseconds of the wall clock (CLOCK_REALTIME), the clock the browser's timestamps are on.
double wall_ms();
// The wall clock minus the now_ns() clock, in milliseconds, read now.
double wall_minus_monotonic_ms();

// Finds where each beep of the scene starts in recorded sound: the first sample well above the
// quiet background after at least 300 ms of quiet. Fed packet by packet (interleaved stereo at
// 48 kHz, the wall-clock time of the packet's first sample).
class BeepOnsetFinder {
public:
    // Onsets found in this packet, as wall-clock milliseconds.
    std::vector<double> feed(const std::vector<float>& interleaved, double first_sample_wall_ms);

private:
    size_t quiet_samples_ = 0;
    bool armed_ = false;
};

}  // namespace orvel::testing
