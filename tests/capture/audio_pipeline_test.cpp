// The audio pipeline against a real PulseAudio server with a null sink: a 440 Hz tone played into
// the sink must come out of the capture, as 48 kHz stereo float, stamped on the now_ns() clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "core/log.h"
#include "support/desktop.h"
#include "support/timecode_scene.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::SoundServer;
using testing::SoundServerOptions;
using testing::TonePlayer;

// Power of one frequency in a mono signal sampled at 48 kHz (Goertzel).
double power_at(const std::vector<float>& mono, double hz) {
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (float x : mono) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(mono.size());
}

struct RunningAudio {
    std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>(8000);
    Receiver<PcmPacket> receiver;
    std::thread thread;
    Status result;
    std::atomic<bool> ended{false};

    RunningAudio() {
        auto [tx, rx] = unbounded_channel<PcmPacket>();
        receiver = std::move(rx);
        thread = std::thread([this, sender = std::move(tx)]() mutable {
            result = run_audio_pipeline(shared, std::move(sender));
            ended.store(true);
        });
    }
    ~RunningAudio() { stop(); }
    void stop() {
        shared->stop_requested.store(true);
        if (thread.joinable()) thread.join();
    }
};

struct Format {
    uint32_t rate;
    uint32_t channels;
};

class AudioFormats : public ::testing::TestWithParam<Format> {};

TEST_P(AudioFormats, ToneInTheDefaultSinkArrivesAs48kStereo) {
    SoundServerOptions options;
    options.sink_rate = GetParam().rate;
    options.sink_channels = GetParam().channels;
    auto server = SoundServer::start(options);
    ASSERT_TRUE(server.ok()) << server.error().full_text();
    server.value()->export_env();
    auto tone = TonePlayer::start(server.value()->server(), 440.0, 0.5f);
    ASSERT_TRUE(tone.ok()) << tone.error().full_text();

    log::Capture logs;
    RunningAudio audio;
    std::vector<float> left;
    std::vector<size_t> frames_per_packet;
    uint64_t expected_next = 0;
    double worst_step_error_ms = 0;
    while (left.size() < 48000) {  // one second of sound
        PcmPacket packet;
        ASSERT_EQ(audio.receiver.recv_for(5s, packet), RecvStatus::Item) << "no audio within 5 s";
        const uint64_t arrived = now_ns();
        ASSERT_FALSE(packet.samples.empty());
        ASSERT_EQ(packet.samples.size() % 2, 0u);
        // Sound still in the output's buffer is stamped ahead, by at most the output's latency
        // (a few ms on the null sink while we record).
        EXPECT_LE(packet.timestamp_ns, arrived + 50'000'000ULL);
        EXPECT_LT(static_cast<int64_t>(arrived - packet.timestamp_ns), 1'000'000'000LL);
        frames_per_packet.push_back(packet.samples.size() / 2);
        // Packets that follow each other without a break carry stamps a packet's duration apart.
        if (expected_next != 0) {
            const double error_ms =
                std::abs(static_cast<double>(static_cast<int64_t>(packet.timestamp_ns - expected_next))) / 1e6;
            worst_step_error_ms = std::max(worst_step_error_ms, error_ms);
        }
        expected_next = packet.timestamp_ns + packet.samples.size() / 2 * 1'000'000'000ULL / 48000;
        for (size_t i = 0; i < packet.samples.size(); i += 2) left.push_back(packet.samples[i]);
    }
    audio.stop();
    ASSERT_TRUE(audio.result.ok()) << audio.result.error().full_text();

    // Skip the start (the stream may begin with silence before the tone reaches the monitor).
    std::vector<float> tail(left.end() - 24000, left.end());
    const double tone_power = power_at(tail, 440.0);
    EXPECT_GT(tone_power, 20 * power_at(tail, 1000.0));
    EXPECT_GT(tone_power, 20 * power_at(tail, 400.0));
    EXPECT_GT(tone_power, 20 * power_at(tail, 480.0));
    EXPECT_LT(worst_step_error_ms, 5.0);
    // Small fragments: the median packet is at most 20 ms.
    std::sort(frames_per_packet.begin(), frames_per_packet.end());
    EXPECT_LE(frames_per_packet[frames_per_packet.size() / 2], 960u);

    EXPECT_EQ(logs.count("[OrvelStream/win] audio loopback started, 48 kHz stereo Float32"), 1u);
    EXPECT_EQ(logs.count("[OrvelStream/win] audio loopback stopped"), 1u);
}

INSTANTIATE_TEST_SUITE_P(SinkFormats, AudioFormats,
                         ::testing::Values(Format{48000, 2}, Format{44100, 2}, Format{44100, 6}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.rate) + "Hz_" +
                                    std::to_string(param_info.param.channels) + "ch";
                         });

TEST(AudioPipeline, SilenceStillFlowsAndStampsIncrease) {
    auto server = SoundServer::start();
    ASSERT_TRUE(server.ok()) << server.error().full_text();
    server.value()->export_env();
    RunningAudio audio;
    uint64_t last = 0;
    for (int i = 0; i < 20; ++i) {
        PcmPacket packet;
        ASSERT_EQ(audio.receiver.recv_for(5s, packet), RecvStatus::Item);
        EXPECT_GT(packet.timestamp_ns, last);
        last = packet.timestamp_ns;
        for (float s : packet.samples) ASSERT_EQ(s, 0.0f);
    }
}

// The scene starts a beep exactly at every whole second of the wall clock by the sound server's
// own account of when the written sound plays; the stamps of the recorded packets must put each
// beep's start there. The first two seconds are left out: an idle null sink holds 0.7 s, and while
// it comes down to what the recording asks for, the sound written before plays out of step with
// the scene's schedule.
TEST(AudioPipeline, StampsSayWhenTheSoundWasPlayed) {
    auto server = SoundServer::start();
    ASSERT_TRUE(server.ok()) << server.error().full_text();
    server.value()->export_env();
    auto scene = testing::TimecodeScene::start("", server.value()->server());
    ASSERT_TRUE(scene.ok()) << scene.error().full_text();
    RunningAudio audio;

    const double wall_minus_monotonic_ms = testing::wall_minus_monotonic_ms();
    const double settled_ms = testing::wall_ms() + 2000;
    testing::BeepOnsetFinder finder;
    std::vector<double> errors_ms;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         errors_ms.size() < 4 && std::chrono::steady_clock::now() < until;) {
        PcmPacket packet;
        if (audio.receiver.recv_for(1s, packet) != RecvStatus::Item) continue;
        const double first_ms = static_cast<double>(packet.timestamp_ns) / 1e6 + wall_minus_monotonic_ms;
        for (double onset : finder.feed(packet.samples, first_ms)) {
            if (onset > settled_ms) errors_ms.push_back(onset - std::round(onset / 1000.0) * 1000.0);
        }
    }
    ASSERT_EQ(errors_ms.size(), 4u) << "the beeps were not found in the recording";
    // The median: on a loaded machine the scene's own stream may run dry now and then, and a beep
    // written late then really plays late.
    std::sort(errors_ms.begin(), errors_ms.end());
    std::string all;
    for (double e : errors_ms) all += std::to_string(e) + " ";
    EXPECT_LT(std::fabs((errors_ms[1] + errors_ms[2]) / 2), 10.0)
        << "beeps stamped this far (ms) from when they played: " << all;
}

TEST(AudioPipeline, GoneReceiverOnlyDiscardsUntilStop) {
    auto server = SoundServer::start();
    ASSERT_TRUE(server.ok());
    server.value()->export_env();
    auto tone = TonePlayer::start(server.value()->server(), 440.0);
    ASSERT_TRUE(tone.ok());
    RunningAudio audio;
    PcmPacket packet;
    ASSERT_EQ(audio.receiver.recv_for(5s, packet), RecvStatus::Item);
    audio.receiver.close();
    const uint64_t frames = tone.value()->frames_written();
    while (tone.value()->frames_written() < frames + 48000 / 4) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(audio.ended.load());  // still capturing a quarter second of sound later
    audio.stop();
    EXPECT_TRUE(audio.result.ok());
}

TEST(AudioPipeline, ServerGoingAwayDoesNotEndCaptureBeforeTheStop) {
    auto server = SoundServer::start();
    ASSERT_TRUE(server.ok());
    server.value()->export_env();
    RunningAudio audio;
    PcmPacket packet;
    ASSERT_EQ(audio.receiver.recv_for(5s, packet), RecvStatus::Item);
    server.value().reset();  // kills the server
    // Whatever was still queued may arrive; then nothing, and the thread waits for its stop.
    while (audio.receiver.recv_for(500ms, packet) == RecvStatus::Item) {
    }
    EXPECT_FALSE(audio.ended.load());
    audio.stop();
    EXPECT_TRUE(audio.result.ok());
}

TEST(AudioPipeline, StartupFailuresAreClearErrors) {
    auto no_sink = SoundServer::start(SoundServerOptions{.null_sink = false});
    ASSERT_TRUE(no_sink.ok()) << no_sink.error().full_text();
    struct Case {
        std::string server;
        std::string text;
    };
    const Case cases[] = {
        {"unix:/nonexistent/orvel-test-socket", "cannot connect to the PulseAudio server: Connection refused"},
        {no_sink.value()->server(), "the PulseAudio server has no default sink (no sound output)"},
    };
    for (const Case& c : cases) {
        setenv("PULSE_SERVER", c.server.c_str(), 1);
        RunningAudio audio;
        audio.thread.join();
        ASSERT_FALSE(audio.result.ok()) << c.server;
        EXPECT_EQ(audio.result.error().full_text(), c.text);
        PcmPacket packet;
        EXPECT_EQ(audio.receiver.recv_for(1s, packet), RecvStatus::Closed);  // the channel ended
    }
}

}  // namespace
}  // namespace orvel
