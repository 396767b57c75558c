// Cost of Track::write on a connected peer connection (werift receiver on loopback): time per
// write and heap allocations per write on the writing thread, for video-sized and audio-sized
// packets. Prints figures; not a test.
//
//   build-rtc/tests/webrtc_pub/rtc/rtc_track_write_bench [packets]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

// Counting allocations of this thread only, while `counting` is set: every heap allocation the
// write path makes (ours, GLib's, GStreamer's) goes through these.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}
static thread_local bool counting = false;
static thread_local uint64_t allocations = 0;
extern "C" void* malloc(size_t n) {
    if (counting) ++allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (counting) ++allocations;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (counting) ++allocations;
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
    if (counting) ++allocations;
    *out = __libc_memalign(align, n);
    return *out ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
    if (counting) ++allocations;
    return __libc_memalign(align, n);
}
extern "C" void* memalign(size_t align, size_t n) {
    if (counting) ++allocations;
    return __libc_memalign(align, n);
}

using namespace orvel;
using namespace std::chrono_literals;

static std::vector<uint8_t> packet(uint16_t seq, uint32_t ts, size_t payload) {
    std::vector<uint8_t> p(12 + payload, 0x5a);
    p[0] = 0x80;
    p[1] = 0x80;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
    p[12] = 0x41;
    return p;
}

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    auto rx = testing::WhipReceiver::start();
    if (!rx) {
        std::fprintf(stderr, "receiver: %s\n", rx.error().full_text().c_str());
        return 1;
    }
    auto pc = rtc::PeerConnection::create("");
    if (!pc) return 1;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    (*pc)->on_state_change([&](rtc::PeerConnectionState s) {
        std::lock_guard lock(mu);
        connected = connected || s == rtc::PeerConnectionState::Connected;
        cv.notify_all();
    });
    auto video = (*pc)->add_track(rtc::MediaKind::Video);
    auto audio = (*pc)->add_track(rtc::MediaKind::Audio);
    auto offer = (*pc)->create_offer();
    if (!video || !audio || !offer || !(*pc)->set_local_description(*offer)) return 1;
    auto resp = (*rx)->post_offer(*offer);
    if (!resp || !(*pc)->set_remote_description(resp->body)) return 1;
    {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 10s, [&] { return connected; })) {
            std::fprintf(stderr, "not connected\n");
            return 1;
        }
    }

    struct Kind {
        const char* name;
        std::shared_ptr<rtc::Track> track;
        size_t payload;
    };
    for (const Kind& k : {Kind{"video 1200-byte packets", *video, 1188}, Kind{"audio 160-byte packets", *audio, 160}}) {
        std::vector<std::vector<uint8_t>> packets;
        for (int i = 0; i < 256; ++i) packets.push_back(packet(static_cast<uint16_t>(i), 0, k.payload));
        // The video after a connect waits for a keyframe's start: without one, every write would
        // only measure the drop. The first packet of each round carries an IDR slice.
        if (k.track->kind() == rtc::MediaKind::Video) packets[0][12] = 0x65;
        std::vector<double> us;
        us.reserve(static_cast<size_t>(count));
        uint64_t allocs = 0;
        auto t_start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            auto& p = packets[static_cast<size_t>(i) % packets.size()];
            p[2] = static_cast<uint8_t>(i >> 8);
            p[3] = static_cast<uint8_t>(i);
            uint64_t ts = now_ns();
            auto t0 = std::chrono::steady_clock::now();
            allocations = 0;
            counting = i >= 2048;  // after the history and the pool have filled once
            auto st = k.track->write(p, ts);
            counting = false;
            auto t1 = std::chrono::steady_clock::now();
            if (i >= 2048) allocs += allocations;
            if (!st) {
                std::fprintf(stderr, "write failed: %s\n", st.error().full_text().c_str());
                return 1;
            }
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            // Bursts of a frame's packets, about 5000 packets/s: 48 Mbit/s of video, more than
            // the largest preset sends.
            if (i % 50 == 49) std::this_thread::sleep_for(10ms);
        }
        double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
        std::sort(us.begin(), us.end());
        double sum = 0;
        for (double v : us) sum += v;
        auto pct = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
        std::printf(
            "%s: %d writes in %.2f s; write time mean %.2f us, p50 %.2f us, p99 %.2f us, max %.1f us; "
            "heap allocations per write (steady state) %.3f\n",
            k.name, count, total_s, sum / static_cast<double>(us.size()), pct(0.5), pct(0.99), us.back(),
            static_cast<double>(allocs) / static_cast<double>(count - 2048));
    }
    std::this_thread::sleep_for(500ms);
    auto s = (*rx)->summary();
    if (s) {
        std::printf("receiver got: video %d packets, audio %d packets\n", (*s)["tracks"]["video"]["packets"].get<int>(),
                    (*s)["tracks"]["audio"]["packets"].get<int>());
    }
    (void)(*pc)->close();
    return 0;
}
