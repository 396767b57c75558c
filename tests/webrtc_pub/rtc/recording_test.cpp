// Real media through our tracks into the WHIP receiver fixture, whose recordings ffmpeg must then
// decode: an H.264 stream (packetised here as RFC 6184 mode 1) and an Opus tone.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/files.h"
#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/rtc/rtc_session.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::rtc {
namespace {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::WhipReceiver;

// Generates a short H.264 clip with ffmpeg, sends it and an Opus tone through a negotiated peer
// connection, and checks what the WHIP receiver wrote to disk. The clip is split into NAL units,
// grouped into pictures, cut into RTP payloads and written to the video track; the tone is encoded
// packet by packet for the audio track. The order matters: the connection must be up before the
// first write, the receiver must have counted the packets before the connection closes, and it
// must have stopped before ffprobe and ffmpeg read the recordings.
struct CommandResult {
    // The wait status from pclose, so 0 means a clean exit; it stays -1 when the shell could not
    // be started.
    int status;
    std::string output;
};

CommandResult run(const std::string& cmd) {
    CommandResult r{-1, {}};
    // Error output is merged into the pipe, so a failing command's message lands in `output`, and
    // an empty `output` later means that nothing was complained about.
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
    r.status = pclose(f);
    return r;
}

// Annex B → NAL units (without start codes).
std::vector<std::vector<uint8_t>> split_nals(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> nals;
    // `start` is the first byte after the latest start code, or npos before one is found, so bytes
    // ahead of the first start code are dropped. For 00 00 00 01 67 the match comes at i = 1 and
    // the unit starts at 4.
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        bool sc3 = s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
        if (sc3) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
                nals.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it and runs to the end of the data; a start code that
    // ends the data adds no empty unit.
    if (start != std::string::npos && start < s.size())
        nals.emplace_back(s.begin() + static_cast<long>(start), s.end());
    return nals;
}

// RFC 6184 packetisation mode 1 with 1188-byte payloads: one RTP payload per small NAL unit,
// FU-A fragments for larger ones.
std::vector<std::vector<uint8_t>> payloads_of(const std::vector<uint8_t>& nal) {
    constexpr size_t kMax = 1188;
    std::vector<std::vector<uint8_t>> out;
    if (nal.size() <= kMax) {
        out.push_back(nal);
        return out;
    }
    // The original header byte is not sent in fragments. Its top three bits go into the indicator
    // next to type 28 (FU-A), and its type goes into the second byte of each fragment, so that a
    // receiver can rebuild it. This is why `pos` starts at 1.
    uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | 28);
    uint8_t type = nal[0] & 0x1f;
    size_t pos = 1;
    while (pos < nal.size()) {
        // Two bytes go to the indicator and header. A 3000-byte unit has 2999 bytes left after its
        // own header and gives pieces of 1186, 1186 and 627.
        size_t len = std::min(kMax - 2, nal.size() - pos);
        uint8_t header = type;
        // Start bit on the first piece, end bit on the last. They can't meet in one fragment,
        // which RFC 6184 forbids: a unit that gets here has at least 1188 bytes to send, more than
        // one piece holds.
        if (pos == 1) header |= 0x80;
        if (pos + len == nal.size()) header |= 0x40;
        std::vector<uint8_t> p = {indicator, header};
        p.insert(p.end(), nal.begin() + static_cast<long>(pos), nal.begin() + static_cast<long>(pos + len));
        out.push_back(std::move(p));
        pos += len;
    }
    return out;
}

TEST(Recording, H264AndOpusWrittenToTheTracksDecodeWithFfmpeg) {
    if (run("ffmpeg -version").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
    auto rx = WhipReceiver::start();
    ASSERT_TRUE(rx.ok()) << rx.error().full_text();

    // 30 frames of 320x240 test picture, constrained baseline, a keyframe every 10 frames.
    const std::string h264 = (*rx)->out_dir() + "/source.h264";
    auto gen =
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 -c:v libx264 "
            "-pix_fmt yuv420p -profile:v baseline -g 10 -bf 0 -f h264 " +
            h264);
    ASSERT_EQ(gen.status, 0) << gen.output;
    auto nals = split_nals(read_bytes(h264));
    // Each of the 30 pictures needs a slice, and the parameter sets come on top.
    ASSERT_GT(nals.size(), 30u);

    // Declared before `c` so that it outlives it: the connection's callback holds a pointer to the
    // recorder. The recorder keeps every state it is told, so a Connected reported before the wait
    // begins is still found.
    StateRecorder states;
    Connected c = negotiate(**rx, &states);
    ASSERT_TRUE(c.pc && c.video && c.audio);
    ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 10s));

    // Video: access units end at each slice (one slice per picture here).
    const uint64_t t0 = now_ns();
    uint16_t vseq = 0;
    int frame = 0;
    std::vector<std::vector<uint8_t>> au;
    int video_packets = 0;
    for (auto& nal : nals) {
        au.push_back(nal);
        uint8_t type = nal[0] & 0x1f;
        // Only slices (1, or 5 for a keyframe) complete a picture. Parameter sets and other units
        // wait in `au` and leave with the slice that follows, under its timestamp.
        if (type != 1 && type != 5) continue;
        std::vector<std::vector<uint8_t>> payloads;
        for (auto& n : au) {
            for (auto& p : payloads_of(n)) payloads.push_back(std::move(p));
        }
        au.clear();
        // RTP video time runs at 90 kHz, so a picture at 30 per second lasts 3000 ticks; picture
        // 29 gets 87000. The time passed beside the packet is the same instant in nanoseconds.
        auto ts = static_cast<uint32_t>(frame * 3000);
        for (size_t i = 0; i < payloads.size(); ++i) {
            // The sequence number runs on across pictures, while the marker is set only on a
            // picture's last payload.
            ASSERT_TRUE(c.video
                            ->write(rtp_packet(vseq++, ts, i + 1 == payloads.size(), payloads[i]),
                                    t0 + static_cast<uint64_t>(frame) * 33'333'333)
                            .ok());
            ++video_packets;
        }
        ++frame;
        std::this_thread::sleep_for(2ms);  // a little pacing, as a real stream has
    }
    ASSERT_EQ(frame, 30);

    // Audio: one second of a 440 Hz tone, 20 ms packets.
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    // 20 ms at 48 kHz is 960 samples per channel, interleaved left and right. The encoder is given
    // the count per channel, 960, not 1920.
    std::vector<float> pcm(960 * 2);
    std::vector<unsigned char> packet(4000);
    uint16_t aseq = 0;
    for (int n = 0; n < 50; ++n) {
        for (int i = 0; i < 960; ++i) {
            // The phase counts samples from the start of the tone, not of the packet, so the wave
            // has no jump at packet borders.
            float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(n * 960 + i) / 48000.0f);
            pcm[2 * static_cast<size_t>(i)] = v;
            pcm[2 * static_cast<size_t>(i) + 1] = v;
        }
        int len = opus_encode_float(enc, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
        ASSERT_GT(len, 0);
        std::vector<uint8_t> payload(packet.begin(), packet.begin() + len);
        // Audio is written after all the video but is timed from the same `t0`, so both streams
        // begin at the same moment. The timestamp steps by 960 a packet, as the Opus RTP clock is
        // 48 kHz.
        ASSERT_TRUE(c.audio
                        ->write(rtp_packet(aseq++, static_cast<uint32_t>(n * 960), false, payload),
                                t0 + static_cast<uint64_t>(n) * 20'000'000)
                        .ok());
        std::this_thread::sleep_for(1ms);
    }
    opus_encoder_destroy(enc);

    // Writing returns before the packets have arrived, so closing at once could cut off the end of
    // the streams.
    auto s = (*rx)->wait_for(
        [&](const nlohmann::json& j) {
            return j["tracks"]["video"]["packets"].get<int>() >= video_packets &&
                   j["tracks"]["audio"]["packets"].get<int>() >= 50;
        },
        10s);
    EXPECT_EQ(s["tracks"]["video"]["frames"], 30) << s.dump(2);
    // A keyframe every 10 pictures puts them at 0, 10 and 20.
    EXPECT_EQ(s["tracks"]["video"]["keyframes"], 3);
    EXPECT_TRUE(c.pc->close().ok());

    std::string dir = (*rx)->out_dir();
    auto summary = (*rx)->stop();
    ASSERT_TRUE(summary.ok());

    auto vprobe =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=codec_name,width,height,nb_read_frames -of json " +
            dir + "/video.h264");
    ASSERT_EQ(vprobe.status, 0) << vprobe.output;
    // Error output shares the string with the JSON, so parsing starts at the first brace.
    auto vj = nlohmann::json::parse(vprobe.output.substr(vprobe.output.find('{')));
    EXPECT_EQ(vj["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(vj["streams"][0]["width"], 320);
    // ffprobe prints counted frames and packets as JSON strings, hence the quotes.
    EXPECT_EQ(vj["streams"][0]["nb_read_frames"], "30");

    auto aprobe =
        run("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
            "stream=codec_name,channels,sample_rate,nb_read_packets -of json " +
            dir + "/audio.ogg");
    ASSERT_EQ(aprobe.status, 0) << aprobe.output;
    auto aj = nlohmann::json::parse(aprobe.output.substr(aprobe.output.find('{')));
    EXPECT_EQ(aj["streams"][0]["codec_name"], "opus");
    EXPECT_EQ(aj["streams"][0]["channels"], 2);
    EXPECT_EQ(aj["streams"][0]["nb_read_packets"], "50");
    // Both decode without a single complaint.
    for (const char* f : {"/video.h264", "/audio.ogg"}) {
        // Decodes to nowhere and prints errors only. The output is checked beside the status
        // because ffmpeg can report damaged data and still exit with 0.
        auto dec = run("ffmpeg -v error -i " + dir + f + " -f null -");
        EXPECT_EQ(dec.status, 0) << f;
        EXPECT_EQ(dec.output, "") << f;
    }
}

}  // namespace
}  // namespace orvel::rtc
