// One live stream: its start (`start_publisher`), what it keeps (`PublisherSession`), the capture
// loop that supervises its tasks, and its stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture.h"
#include "commands/publisher_port.h"
#include "core/error.h"
#include "core/events.h"
#include "webrtc_pub/media_tasks.h"
#include "webrtc_pub/rtc/peer_connection.h"
#include "webrtc_pub/whip.h"

namespace orvel::webrtc_pub {

// What a session is built from. The defaults are the real components; tests replace one at a time
// (an endpoint with a short time limit, a capture that never delivers audio).
struct PublisherBackend {
    std::function<Result<CaptureHandle>(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps)>
        start_capture;
    std::function<Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::PeerConnection::Options& options)>
        create_peer_connection;
    std::function<Result<std::unique_ptr<OpusAudioEncoder>>(int32_t bitrate_bps)> create_opus_encoder;
    // Starts one of the session's threads under its name (at most 15 characters).
    std::function<Result<std::thread>(const char* name, std::function<void()> body)> spawn_thread;
    std::string stun_server;
    // ORVELSTREAM_ICE_SERVERS as it was set (the browser's `iceServers` JSON form), handed in by
    // the program that took it from its environment; checked by each start, whose error is "bad
    // ORVELSTREAM_ICE_SERVERS: <reason>" (a reason without the text, which may hold a password).
    std::optional<std::string> ice_servers_json;
    // The offer goes out once the first candidates (host ones) are in and server-reflexive ones had
    // `reflexive_wait`, or once gathering is complete; with no candidate at all, after
    // `first_candidate_limit`. Later ones are trickled (trickle.h).
    std::chrono::milliseconds first_candidate_limit{1000};
    std::chrono::milliseconds reflexive_wait{300};
    WhipPostOptions post_options;
    WhipDeleteOptions delete_options;
    // Each first-media wait's own limit.
    std::chrono::milliseconds first_media_limit{5000};

    static PublisherBackend real();
};

class PublisherSession final : public commands::StreamSession {
public:
    PublisherSession(std::optional<std::string> resource_url, std::shared_ptr<rtc::PeerConnection> peer_connection,
                     DoneFlag done, std::thread capture_loop, WhipDeleteOptions delete_options);
    // The task that trickles later candidates (trickle.h); ends with the session.
    void adopt_trickle(std::thread trickle) { trickle_ = std::move(trickle); }
    // A session released without stop(): its tasks are told to end and are waited for, and the
    // peer connection is released, but no DELETE is sent.
    ~PublisherSession() override;

    // Raise the done flag, wait for the capture loop and the trickle task, DELETE the resource, close
    // the connection.
    // Cannot fail; a second call does nothing.
    void stop() override;

    const std::optional<std::string>& resource_url() const { return resource_url_; }
    const DoneFlag& done() const { return done_; }
    const std::shared_ptr<rtc::PeerConnection>& peer_connection() const { return peer_connection_; }

private:
    std::optional<std::string> resource_url_;
    std::shared_ptr<rtc::PeerConnection> peer_connection_;
    DoneFlag done_;
    std::optional<std::thread> capture_loop_;
    std::optional<std::thread> trickle_;
    WhipDeleteOptions delete_options_;
};

// Starts one stream. Returns once the offer/answer exchange is done and media flows, or with the
// first error of the start; whatever the start had created is released by then.
Result<std::unique_ptr<PublisherSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                          const commands::StartArgs& args,
                                                          const PublisherBackend& backend = PublisherBackend::real());

// The connection-state handler's reaction to one change (also used on its own by tests).
void on_connection_state(EventSink& app, std::atomic<bool>& done, rtc::PeerConnectionState state);

// The stream commands' publisher.
class WebrtcPublisher final : public commands::Publisher {
public:
    explicit WebrtcPublisher(PublisherBackend backend = PublisherBackend::real()) : backend_(std::move(backend)) {}
    Result<std::unique_ptr<commands::StreamSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                                     const commands::StartArgs& args) override;

private:
    PublisherBackend backend_;
};

}  // namespace orvel::webrtc_pub
