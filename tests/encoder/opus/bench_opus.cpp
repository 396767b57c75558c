// Prints how fast the Opus encoder runs on 10 s of stereo noise fed in capture-sized chunks.
#include "encoder/opus_encoder.h"
#include "encoder/quality.h"
#include "opus_test_util.h"

#include <chrono>
#include <cstdio>

// Encodes 960000 values in 1000 calls; two 10 ms chunks fill one 20 ms packet, so about 500
// packets are expected.
int main() {
    using namespace orvel;
    auto created = OpusAudioEncoder::create(kOpusBitrate);
    if (!created.ok()) {
        std::fprintf(stderr, "%s\n", created.error().full_text().c_str());
        return 1;
    }
    auto& encoder = *created.value();
    const size_t seconds = 10;
    // Built before the clock starts, so making the noise is not timed.
    const auto signal = opus_test::noise(seconds * 48000 * 2);
    const size_t chunk = 480 * 2;  // 10 ms, a common loopback period
    std::vector<EncodedAudioPacket> packets;
    size_t count = 0, bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; off < signal.size(); off += chunk) {
        // encode() appends, so the list is emptied to keep earlier packets from being counted
        // again.
        packets.clear();
        encoder.encode(std::span<const float>(signal.data() + off, std::min(chunk, signal.size() - off)), packets);
        count += packets.size();
        for (const auto& p : packets) bytes += p.data->size();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With 500 packets in 0.05 s this prints 100 us per frame and 200x real time. Dividing by the
    // packet count relies on one packet per frame.
    std::printf("opus encode: %zu packets, %.1f kbit/s, %.1f us per 20 ms frame, %.0fx real time\n", count,
                static_cast<double>(bytes) * 8 / seconds / 1000, elapsed / static_cast<double>(count) * 1e6,
                static_cast<double>(seconds) / elapsed);
    return 0;
}
