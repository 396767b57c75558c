// Stand-ins for the WebRTC layer and the capture, for the publisher's own unit tests. They record
// what the publisher does to them; everything real (WebRTC, X11, PulseAudio) is covered by the
// end-to-end tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "core/events.h"
#include "support/process_stats.h"
#include "webrtc_pub/rtc/peer_connection.h"

namespace orvel::testing {

// Keeps events in the order they arrive, under a mutex, so a test can look while other threads
// still emit. Go through snapshot or count then; touch events directly only once the emitters have
// finished.
struct RecordingSink : EventSink {
    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    Status emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        // Stored before the refusal is looked at, so a test can tell an event that was refused
        // from one that was not sent.
        events.push_back({std::string(name), payload});
        if (!refuse_with.empty()) return orvel::Error(refuse_with);
        return {};
    }
    // When set, every event is still recorded but reported as not delivered, with this text.
    std::string refuse_with;
    std::vector<Event> snapshot() const {
        std::lock_guard lock(mutex);
        return events;
    }
    size_t count(std::string_view name) const {
        // Counts on a copy, since snapshot takes and releases the lock itself. Do not call this
        // with mutex held: std::mutex is not recursive.
        auto e = snapshot();
        return static_cast<size_t>(std::count_if(e.begin(), e.end(), [&](const Event& x) { return x.name == name; }));
    }
    mutable std::mutex mutex;
    std::vector<Event> events;
};

// Stores what the publisher writes and hands it the feedback a test queues. One mutex and one
// condition variable serve both directions, so wake-ups use notify_all: an RTCP reader and a test
// in wait_packets may sleep at once, and notify_one could wake the wrong one.
class FakeTrack : public rtc::Track {
public:
    explicit FakeTrack(rtc::MediaKind kind) : kind_(kind) {}

    rtc::MediaKind kind() const override { return kind_; }
    std::string_view id() const override {
        return kind_ == rtc::MediaKind::Video ? rtc::kVideoTrackId : rtc::kAudioTrackId;
    }
    uint32_t ssrc() const override { return 0x11223344; }
    uint64_t dropped() const override { return 0; }
    std::optional<uint8_t> payload_type() const override { return 102; }

    Status write(std::span<const uint8_t> packet, uint64_t capture_timestamp_ns) override {
        std::lock_guard lock(mutex_);
        // A failed write leaves neither packet nor timestamp. After fail_next_writes(2), two
        // writes return the error and the third is stored.
        if (fail_writes_ > 0) {
            --fail_writes_;
            return Error("track closed");
        }
        // Both vectors grow under the same lock, so equal indexes belong to the same write.
        // Fetching them takes two calls, though, and a write in between makes the second copy
        // longer.
        packets_.emplace_back(packet.begin(), packet.end());
        capture_ts_.push_back(capture_timestamp_ns);
        cv_.notify_all();
        return {};
    }

    // The hour stands in for no time limit: a reader sleeps until feedback arrives or the track is
    // closed.
    Result<std::vector<rtc::RtcpFeedback>> read_rtcp() override { return read_rtcp_for(std::chrono::hours(1)); }
    Result<std::vector<rtc::RtcpFeedback>> read_rtcp_for(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        // A timeout is not an error: it falls through and returns an empty list. Closing wins over
        // queued feedback, which is then not handed out.
        cv_.wait_for(lock, timeout, [&] { return closed_ || !feedback_.empty(); });
        if (closed_) return Error("peer connection closed");
        std::vector<rtc::RtcpFeedback> out(feedback_.begin(), feedback_.end());
        feedback_.clear();
        return out;
    }
    void on_rtcp_feedback(std::function<void(const rtc::RtcpFeedback&)>) override {}

    // Test controls.
    void push_feedback(std::vector<rtc::RtcpFeedback> fb) {
        std::lock_guard lock(mutex_);
        feedback_.insert(feedback_.end(), fb.begin(), fb.end());
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        // Stays set for the life of the track. It ends the RTCP reads, while write does not look
        // at it.
        closed_ = true;
        cv_.notify_all();
    }
    void fail_next_writes(int n) {
        std::lock_guard lock(mutex_);
        fail_writes_ = n;
    }
    std::vector<std::vector<uint8_t>> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<uint64_t> capture_timestamps() const {
        std::lock_guard lock(mutex_);
        return capture_ts_;
    }
    bool wait_packets(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // Counts from the creation of the track, not from this call: to wait for three more, pass
        // packets().size() + 3. False means the limit passed first.
        return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
    }

private:
    rtc::MediaKind kind_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> packets_;
    std::vector<uint64_t> capture_ts_;
    std::deque<rtc::RtcpFeedback> feedback_;
    bool closed_ = false;
    int fail_writes_ = 0;
};

struct FakePeerConnectionOptions {
    bool fail_add_video = false;
    bool fail_add_audio = false;
    bool fail_offer = false;
    bool fail_remote = false;
    // Gathering goes on after the offer: it ends only once a TURN server is added, which yields a
    // relay candidate first.
    bool gathering_open = false;
};

// Works without a network and on the caller's thread: candidate and state callbacks run inside the
// call that triggers them, so one registered later misses the event. The public fields have no
// lock; read them when the publisher is not changing them.
class FakePeerConnection : public rtc::PeerConnection {
public:
    explicit FakePeerConnection(FakePeerConnectionOptions o = {}) : options_(o) {}
    ~FakePeerConnection() override { alive_count()--; }

    static std::atomic<int>& alive_count() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::shared_ptr<FakePeerConnection> make(FakePeerConnectionOptions o = {}) {
        // The matching decrement is in the destructor. An object built without make would only
        // subtract, and leak checks on the count would be off by one.
        alive_count()++;
        return std::make_shared<FakePeerConnection>(o);
    }

    void on_state_change(std::function<void(rtc::PeerConnectionState)> cb) override { state_cb_ = std::move(cb); }
    rtc::PeerConnectionState state() const override { return rtc::PeerConnectionState::New; }
    Result<std::shared_ptr<rtc::Track>> add_track(rtc::MediaKind kind) override {
        if (kind == rtc::MediaKind::Video && options_.fail_add_video) return Error("cannot add video track");
        if (kind == rtc::MediaKind::Audio && options_.fail_add_audio) return Error("cannot add audio track");
        // Ownership is shared with the caller, so a test can still read the packets after the
        // publisher drops its track. Adding the same kind again replaces the pointer here, and
        // close then reaches the newer track only.
        auto t = std::make_shared<FakeTrack>(kind);
        (kind == rtc::MediaKind::Video ? video : audio) = t;
        return std::shared_ptr<rtc::Track>(t);
    }
    Result<std::string> create_offer() override {
        if (options_.fail_offer) return Error("cannot create offer");
        return std::string(
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\nm=audio 9 "
            "UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n");
    }
    void on_local_candidate(std::function<void(const rtc::LocalCandidate&)> cb) override {
        candidate_cb_ = std::move(cb);
    }
    // Gathering as on a machine with one address and no servers: one host candidate, then the end.
    Status set_local_description(std::string_view sdp) override {
        // Set before the callback runs, so a candidate handler that asks for local_description
        // gets the new text.
        local = std::string(sdp);
        if (candidate_cb_) {
            candidate_cb_({0, "candidate:1 1 UDP 2015363327 192.0.2.7 50000 typ host", false});
            if (!options_.gathering_open) candidate_cb_({0, {}, true});
        }
        return {};
    }
    Status add_ice_servers(const std::vector<rtc::IceServer>& servers) override {
        added_servers.insert(added_servers.end(), servers.begin(), servers.end());
        for (const auto& server : servers) {
            // Looks at the first URL only, so urls must not be empty. The prefix also matches
            // "turns:"; a STUN server is recorded but yields no candidate.
            if (!server.urls.front().starts_with("turn") || !candidate_cb_) continue;
            candidate_cb_({0, "candidate:2 1 UDP 33562623 198.51.100.4 61000 typ relay raddr 0.0.0.0 rport 0", false});
            candidate_cb_({0, {}, true});
        }
        return {};
    }
    Status set_remote_description(std::string_view sdp) override {
        if (options_.fail_remote) return Error("answer has no H264");
        remote = std::string(sdp);
        return {};
    }
    std::string local_description() const override { return local; }
    Status close() override {
        // A count rather than a flag, so a test can notice a second close. Closing the tracks is
        // what releases a thread blocked in read_rtcp.
        closed++;
        if (video) video->close();
        if (audio) audio->close();
        return {};
    }
    void change_state(rtc::PeerConnectionState s) {
        // Reaches the publisher through the callback alone; state() goes on answering New.
        if (state_cb_) state_cb_(s);
    }

    std::shared_ptr<FakeTrack> video, audio;
    std::string local, remote;
    std::vector<rtc::IceServer> added_servers;
    std::atomic<int> closed{0};

private:
    FakePeerConnectionOptions options_;
    std::function<void(rtc::PeerConnectionState)> state_cb_;
    std::function<void(const rtc::LocalCandidate&)> candidate_cb_;
};

// A capture whose channels the test feeds by hand. No threads: stopping only raises the flag.
struct FakeCapture {
    std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>(8000);
    Sender<EncodedVideoUnit> video_tx;
    Sender<PcmPacket> audio_tx;

    // Call before sending: this is what connects the two senders to the returned handle. A second
    // call replaces them, and the earlier handle receives nothing further from the test.
    CaptureHandle start() {
        auto [vtx, vrx] = unbounded_channel<EncodedVideoUnit>();
        auto [atx, arx] = unbounded_channel<PcmPacket>();
        video_tx = std::move(vtx);
        audio_tx = std::move(atx);
        return CaptureHandle{CaptureControl(shared), std::move(vrx), std::move(arx)};
    }
};

inline EncodedVideoUnit video_unit(size_t bytes, uint64_t ts, bool key = false) {
    std::vector<uint8_t> data = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    // The size excludes the four-byte start code but includes the header byte: 100 gives 104
    // bytes, 99 of them filler. Zero would cut the header off. The filler has no zero bytes, so no
    // second start code can appear.
    data.resize(4 + bytes, 0x5A);
    EncodedVideoUnit u;
    u.data = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    u.timestamp_ns = ts;
    u.width = 1920;
    u.height = 1080;
    u.keyframe = key;
    return u;
}

inline PcmPacket pcm(size_t frames, uint64_t ts, float level = 0.1f) {
    PcmPacket p;
    // Two samples per frame, one for each stereo channel: 480 frames make 960 floats.
    p.samples.assign(frames * 2, level);
    p.timestamp_ns = ts;
    return p;
}

}  // namespace orvel::testing
