#include "webrtc_pub/publisher_session.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/build_config.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "encoder/h264_level.h"
#include "encoder/quality.h"
#include "net/url.h"
#include "webrtc_pub/adaptive_rate.h"
#include "webrtc_pub/gathered_candidates.h"
#include "webrtc_pub/rtc/sdp_offer.h"
#include "webrtc_pub/trickle.h"

namespace orvel::webrtc_pub {

namespace lt = orvel::log::target;

namespace {

constexpr auto kCaptureLoopPoll = std::chrono::milliseconds(100);

Result<std::thread> spawn(const char* name, std::function<void()> body) {
    return start_named_thread(name, std::move(body));
}

// What a task that could not be started means for the stream: the error its own exit would have
// reported, so the page learns of it the same way.
std::string_view start_failure_message(std::string_view task, const Error& why, std::string& own) {
    if (task == "orvelstream-vdrain") return kVideoPipelineStopped;
    if (task == "orvelstream-vsend") return kVideoSendPipelineStopped;
    if (task == "orvelstream-adrain") return kAudioPipelineStopped;
    own = fmt::format("cannot start the stream task {}: {}", task, why.full_text());
    return own;
}

// The connection-state handler is registered before capture exists; through this it asks the
// capture for a keyframe whenever the connection becomes connected, since the track drops video
// until a keyframe then (nothing sent before can be decoded by the receiver).
class KeyframeOnConnect {
public:
    void attach(const std::shared_ptr<CaptureControl>& capture) {
        std::lock_guard lock(mutex_);
        capture_ = capture;
    }
    void request() {
        std::shared_ptr<CaptureControl> capture;
        {
            std::lock_guard lock(mutex_);
            capture = capture_.lock();
        }
        if (capture) capture->request_keyframe();
    }

private:
    std::mutex mutex_;
    std::weak_ptr<CaptureControl> capture_;  // never keeps capture running by itself
};

// Everything the start hands over to the capture loop (moved, not copied).
struct CaptureLoopInputs {
    std::function<Result<std::thread>(const char*, std::function<void()>)> spawn;
    std::shared_ptr<EventSink> app;
    DoneFlag done;
    std::shared_ptr<CaptureControl> capture;
    std::shared_ptr<rtc::Track> video_track;
    std::shared_ptr<rtc::Track> audio_track;
    Receiver<EncodedVideoUnit> video;
    Receiver<PcmPacket> audio;
    EncodedVideoUnit first_video;
    PcmPacket first_audio;
    std::unique_ptr<OpusAudioEncoder> opus;
    // The path's estimate, and the stream's starting point for adapting to it.
    std::function<rtc::PeerConnection::SendEstimate()> estimate;
    AdaptiveRate rate;
};

// Ten times a second: the stream's rates follow the path's estimate (adaptive_rate.h).
RateStep adapt_to_path(std::function<rtc::PeerConnection::SendEstimate()> estimate, AdaptiveRate rate,
                       std::weak_ptr<CaptureControl> capture, std::shared_ptr<StreamCounters> counters) {
    auto plan = std::make_shared<AdaptiveRate>(rate);
    return [estimate = std::move(estimate), plan, capture = std::move(capture), counters = std::move(counters),
            set = CaptureControl::Rate{}, planned_kbps = uint32_t{0}]() mutable -> std::optional<RateSecond> {
        const std::shared_ptr<CaptureControl> held = capture.lock();
        if (!held || !estimate) return std::nullopt;
        const rtc::PeerConnection::SendEstimate path = estimate();
        if (path.rate_bps <= 0) return std::nullopt;
        const RatePlan& next = plan->on_estimate(path.rate_bps);
        // A cut goes to the encoder at once; a climb in steps of about 3 %, not ten small changes
        // a second, and where it stops (the preset's bitrate, or a limit), as it is.
        const bool settled = next.video_kbps == planned_kbps;
        planned_kbps = next.video_kbps;
        if (next.fps != set.fps || next.video_kbps < set.kbps || next.video_kbps >= set.kbps + set.kbps / 32 ||
            (settled && next.video_kbps != set.kbps)) {
            held->set_rate(next.video_kbps, next.fps);
            set = {next.video_kbps, next.fps, true};
        }
        counters->opus_target_bps.store(next.opus_bps, std::memory_order_relaxed);
        const CaptureControl::Rate running = held->rate();
        return RateSecond{path.rate_bps / 1000, running.kbps,         running.fps,
                          path.queue_ms,        next.opus_bps / 1000, next.at_floor || !running.adapts,
                          next.below_floor};
    };
}

void run_capture_loop(CaptureLoopInputs in) {
    auto counters = std::make_shared<StreamCounters>();
    in.capture->request_keyframe();

    std::vector<std::thread> tasks;
    auto start_task = [&](const char* name, auto body) {
        // Once the stream has ended (a task before failed to start) the rest are not started.
        if (in.done->load()) return;
        // Held in a shared body, since a std::function must be copyable and a task's inputs are not.
        auto held = std::make_shared<decltype(body)>(std::move(body));
        auto thread = in.spawn(name, [held] { (*held)(); });
        if (thread.ok()) {
            tasks.push_back(std::move(thread).value());
        } else {
            // A stream without one of its tasks is broken: it ends the way a dead pipeline does.
            log::error(lt::webrtc_pub, "[OrvelStream] cannot start task {}: {}", name, thread.error().full_text());
            std::string own;
            emit_stream_error(*in.app, *in.done, start_failure_message(name, thread.error(), own));
        }
    };

    start_task("orvelstream-rtcp", [done = in.done, track = in.video_track, capture = in.capture]() mutable {
        run_rtcp_reader(std::move(done), std::move(track), std::move(capture));
    });

    auto [batch_tx, batch_rx] = bounded_channel<BatchPtr>(kBatchChannelCapacity);
    auto [spare_tx, spare_rx] = unbounded_channel<BatchPtr>();
    start_task("orvelstream-vdrain",
               [done = in.done, app = in.app, video = std::move(in.video), first = std::move(in.first_video), counters,
                tx = std::move(batch_tx), spare = std::move(spare_rx)]() mutable {
                   run_video_drain(std::move(done), std::move(app), std::move(video), std::move(first),
                                   std::move(counters), std::move(tx), std::move(spare));
               });
    start_task("orvelstream-vsend", [done = in.done, app = in.app, rx = std::move(batch_rx), track = in.video_track,
                                     counters, spare = std::move(spare_tx)]() mutable {
        run_video_sender(std::move(done), std::move(app), std::move(rx), std::move(track), std::move(counters),
                         std::move(spare));
    });
    start_task("orvelstream-adrain",
               [done = in.done, app = in.app, audio = std::move(in.audio), first = std::move(in.first_audio),
                opus = std::move(in.opus), track = in.audio_track, counters]() mutable {
                   run_audio_drain(std::move(done), std::move(app), std::move(audio), std::move(first), std::move(opus),
                                   std::move(track), std::move(counters));
               });
    start_task("orvelstream-stats", [done = in.done, app = in.app, counters,
                                     step = adapt_to_path(std::move(in.estimate), in.rate, in.capture,
                                                          counters)]() mutable {
        run_stats_task(std::move(done), std::move(app), std::move(counters), std::chrono::seconds(1), std::move(step));
    });
    in.video_track.reset();
    in.audio_track.reset();
    counters.reset();

    while (!in.done->load()) std::this_thread::sleep_for(kCaptureLoopPoll);
    log::info(lt::webrtc_pub, "[OrvelStream] capture loop exiting");

    // Every task ends within one poll of the done flag; waiting here means that once the loop has
    // ended, nothing of the session runs any more and the capture is released below (or by the
    // RTCP reader, whichever lets go last).
    for (auto& t : tasks) t.join();
    in.capture.reset();
}

template <class T>
struct FirstItem {
    std::optional<T> item;
    std::optional<Error> error;
    uint64_t after_ms = 0;
};

constexpr const char* kVideoClosedEarly = "video capture channel closed before first frame";

template <class T>
FirstItem<T> wait_first(Receiver<T>& rx, std::chrono::steady_clock::time_point deadline, uint64_t since_ns,
                        const char* closed_message, const char* timeout_message) {
    FirstItem<T> r;
    T item;
    switch (rx.recv_until(deadline, item)) {
        case RecvStatus::Item:
            r.item = std::move(item);
            r.after_ms = (now_ns() - since_ns) / 1'000'000;
            break;
        case RecvStatus::Timeout: r.error = Error(timeout_message); break;
        case RecvStatus::Closed: r.error = Error(closed_message); break;
    }
    return r;
}

}  // namespace

PublisherBackend PublisherBackend::real() {
    PublisherBackend b;
    b.start_capture = [](uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
        return orvel::start_capture(w, h, fps, kbps);
    };
    b.create_peer_connection = [](const rtc::PeerConnection::Options& options) {
        return rtc::PeerConnection::create(options);
    };
    b.create_opus_encoder = [](int32_t bitrate_bps) { return OpusAudioEncoder::create(bitrate_bps); };
    b.spawn_thread = spawn;
    b.stun_server = std::string(config::stun_server);
    return b;
}

void on_connection_state(EventSink& app, std::atomic<bool>& done, rtc::PeerConnectionState state) {
    log::info(lt::webrtc_pub, "[OrvelStream] peer connection state -> {}", rtc::state_name(state));
    switch (state) {
        case rtc::PeerConnectionState::Connected: emit_warning_clear(app, kNetworkWarningId); break;
        case rtc::PeerConnectionState::Disconnected: emit_stream_warning(app, network_disconnected_warning()); break;
        case rtc::PeerConnectionState::Failed: emit_stream_error(app, done, kNetworkFailedMessage); break;
        default: break;
    }
}

Result<std::unique_ptr<PublisherSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                          const commands::StartArgs& args,
                                                          const PublisherBackend& backend) {
    // 1. The endpoint address.
    auto whip_url = net::parse_absolute_url(args.whip_url);
    if (!whip_url.ok()) return Error("bad whip_url", whip_url.error());

    // 2. The preset.
    const PresetSize size = preset_target_size(args.quality);
    const uint32_t bitrate_kbps = preset_bitrate_kbps(args.quality);

    // 3-4. The peer connection (codecs and interceptors are the layer's own), with the build's
    // STUN server and the configured ICE servers.
    rtc::PeerConnection::Options pc_options;
    pc_options.stun_url = backend.stun_server;
    if (backend.ice_servers_json) {
        auto configured = rtc::ice_servers_from_json(*backend.ice_servers_json);
        if (!configured.ok()) return Error("bad ORVELSTREAM_ICE_SERVERS", configured.error());
        pc_options.ice_servers = std::move(configured).value();
    }
    auto created = backend.create_peer_connection(pc_options);
    if (!created.ok()) return std::move(created).error();
    std::shared_ptr<rtc::PeerConnection> pc = std::move(created).value();
    auto gathered = std::make_shared<GatheredCandidates>();
    pc->on_local_candidate([gathered](const rtc::LocalCandidate& c) { gathered->add(c); });

    // 5. The done flag and the connection-state handler.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto keyframes = std::make_shared<KeyframeOnConnect>();
    pc->on_state_change([app, done, keyframes](rtc::PeerConnectionState state) {
        on_connection_state(*app, *done, state);
        if (state == rtc::PeerConnectionState::Connected) keyframes->request();
    });

    // 6-7. Two send-only tracks, video first.
    auto video_track = pc->add_track(rtc::MediaKind::Video);
    if (!video_track.ok()) return std::move(video_track).error();
    auto audio_track = pc->add_track(rtc::MediaKind::Audio);
    if (!audio_track.ok()) return std::move(audio_track).error();

    // 8. Capture.
    const uint64_t capture_start_ns = now_ns();
    auto handle = backend.start_capture(size.width, size.height, kFps, bitrate_kbps);
    if (!handle.ok()) return Error("starting screen + audio capture", handle.error());
    auto capture = std::make_shared<CaptureControl>(std::move(handle.value().control));
    keyframes->attach(capture);
    Receiver<EncodedVideoUnit> video_rx = std::move(handle.value().video_receiver);
    Receiver<PcmPacket> audio_rx = std::move(handle.value().audio_receiver);

    // 9. The first item of each channel, both waits at once, each with its own limit.
    const auto deadline = std::chrono::steady_clock::now() + backend.first_media_limit;
    FirstItem<PcmPacket> first_audio;
    auto audio_wait = backend.spawn_thread("orvelstream-firstaud", [&] {
        first_audio =
            wait_first(audio_rx, deadline, capture_start_ns, "audio capture channel closed before first sample",
                       "audio capture didn't deliver a buffer within 5s");
    });
    if (!audio_wait.ok()) return audio_wait.error();
    FirstItem<EncodedVideoUnit> first_video = wait_first(video_rx, deadline, capture_start_ns, kVideoClosedEarly,
                                                         "video capture didn't produce a frame within 5s");
    audio_wait.value().join();
    if (first_video.error) {
        // A pipeline that failed before its first picture says why (no portal, a cancelled choice, ...).
        if (first_video.error->message() == kVideoClosedEarly) {
            if (auto why = capture->video_exit_error()) return Error(kVideoClosedEarly, *why);
        }
        return *first_video.error;
    }
    if (first_audio.error) return *first_audio.error;

    // 10.
    log::info(
        lt::webrtc_pub,
        "[OrvelStream] capture ready: video first frame +{} ms, audio first buffer +{} ms (from capture-loop start)",
        first_video.after_ms, first_audio.after_ms);

    // 11. The Opus encoder.
    auto opus = backend.create_opus_encoder(kOpusBitrate);
    if (!opus.ok()) return Error("opus init", opus.error());

    // 12-14. The offer: the edited text is posted, the local description keeps the original. Both
    // name the H.264 level the encoder writes for this picture (h264_level.h). Gathering starts
    // with the local description; the posted offer carries what it found within a short bound, so
    // that a full ICE agent behind NAT can reach us too.
    auto created_offer = pc->create_offer();
    if (!created_offer.ok()) return std::move(created_offer).error();
    const std::string offer =
        rtc::with_h264_level(created_offer.value(), h264_level_idc(first_video.item->width, first_video.item->height,
                                                                   kFps, std::max(bitrate_kbps, kMinVideoBitrateKbps)));
    const uint64_t offer_created_ns = now_ns();
    if (Status st = pc->set_local_description(offer); !st.ok()) return st.error();
    gathered->wait_for_offer(backend.first_candidate_limit, backend.reflexive_wait);
    const GatheredCandidates::Snapshot in_offer = gathered->snapshot();
    const std::string munged =
        rtc::munge_opus_fmtp(rtc::offer_with_candidates(offer, in_offer.candidates, in_offer.complete));
    log::debug(lt::webrtc_pub, "[OrvelStream] offer carries {} candidate(s){}, {} ms after it was created",
               in_offer.candidates.size(), in_offer.complete ? " and their end" : "",
               (now_ns() - offer_created_ns) / 1'000'000);

    // 15. The WHIP exchange.
    WhipPostOptions post_options = backend.post_options;
    post_options.bearer_token = args.bearer_token;
    auto answer = whip_post_offer(whip_url.value(), munged, post_options);
    if (!answer.ok()) return std::move(answer).error();
    log_whip_answer(answer.value().resource_url, answer.value().answer_sdp);
    // The endpoint's own STUN/TURN servers join the configured ones; a relay that cannot be added
    // costs only that path.
    if (Status st = pc->add_ice_servers(answer.value().ice_servers); !st.ok()) {
        log::warn(lt::webrtc_pub, "[OrvelStream] ICE servers of the WHIP answer not used: {}", st.error().full_text());
    }
    // Where the resource's PATCHes and DELETE may go, and whether they carry the token.
    const WhipAuth auth = answer.value().auth;

    // 16. The answer. A failure here leaves the endpoint's resource in place: no DELETE is sent
    // by a failed start.
    if (Status st = pc->set_remote_description(answer.value().answer_sdp); !st.ok()) return st.error();

    // 17. The capture loop. The stream adapts to the path from the preset's start on.
    const AdaptiveRate start_rate(bitrate_kbps, kFps, first_video.item->width, first_video.item->height, kOpusBitrate);
    CaptureLoopInputs inputs{backend.spawn_thread,
                             app,
                             done,
                             capture,
                             video_track.value(),
                             audio_track.value(),
                             std::move(video_rx),
                             std::move(audio_rx),
                             std::move(*first_video.item),
                             std::move(*first_audio.item),
                             std::move(opus).value(),
                             [weak = std::weak_ptr<rtc::PeerConnection>(pc)] {
                                 const auto held = weak.lock();
                                 return held ? held->send_estimate() : rtc::PeerConnection::SendEstimate{};
                             },
                             start_rate};
    capture.reset();
    // The loop's inputs go into the thread through a shared holder: a std::function body must be
    // copyable, and the inputs are not.
    auto held = std::make_shared<CaptureLoopInputs>(std::move(inputs));
    auto loop = backend.spawn_thread("orvelstream-caploop", [held]() mutable { run_capture_loop(std::move(*held)); });
    if (!loop.ok()) return loop.error();

    // 18. Candidates found from now on go by trickle, when a relay may be among them.
    const bool relay_configured =
        std::any_of(pc_options.ice_servers.begin(), pc_options.ice_servers.end(), [](auto& s) {
            return std::any_of(s.urls.begin(), s.urls.end(), [](const std::string& url) {
                auto kind = rtc::ice_url_kind(url);
                return kind.ok() && kind.value() == rtc::IceUrlKind::Turn;
            });
        });
    const bool servers_announced = !answer.value().ice_servers.empty();
    std::optional<std::thread> trickle;
    if ((servers_announced || relay_configured) && !in_offer.complete) {
        TrickleInputs trickle_in{
            done, gathered, answer.value().resource_url, munged, in_offer.candidates.size(), false, servers_announced,
            {}};
        trickle_in.patch.auth = auth;
        trickle_in.patch.etag = answer.value().etag;
        auto held_trickle = std::make_shared<TrickleInputs>(std::move(trickle_in));
        auto spawned = backend.spawn_thread("orvelstream-trickle",
                                            [held_trickle]() mutable { run_trickle(std::move(*held_trickle)); });
        if (spawned.ok()) {
            trickle = std::move(spawned).value();
        } else {
            log::warn(lt::webrtc_pub, "[OrvelStream] cannot start the trickle task: {}", spawned.error().full_text());
        }
    }

    WhipDeleteOptions delete_options = backend.delete_options;
    delete_options.auth = auth;
    auto session = std::make_unique<PublisherSession>(std::move(answer.value().resource_url), std::move(pc),
                                                      std::move(done), std::move(loop).value(), delete_options);
    if (trickle) session->adopt_trickle(std::move(*trickle));
    return session;
}

PublisherSession::PublisherSession(std::optional<std::string> resource_url,
                                   std::shared_ptr<rtc::PeerConnection> peer_connection, DoneFlag done,
                                   std::thread capture_loop, WhipDeleteOptions delete_options)
    : resource_url_(std::move(resource_url)),
      peer_connection_(std::move(peer_connection)),
      done_(std::move(done)),
      capture_loop_(std::move(capture_loop)),
      delete_options_(delete_options) {}

PublisherSession::~PublisherSession() {
    done_->store(true);
    if (capture_loop_ && capture_loop_->joinable()) capture_loop_->join();
    if (trickle_ && trickle_->joinable()) trickle_->join();
}

void PublisherSession::stop() {
    done_->store(true);
    if (capture_loop_) {
        if (capture_loop_->joinable()) capture_loop_->join();
        capture_loop_.reset();
    }
    if (trickle_) {
        if (trickle_->joinable()) trickle_->join();
        trickle_.reset();
    }
    if (resource_url_) {
        if (Status st = whip_delete(*resource_url_, delete_options_); !st.ok()) {
            log::warn(lt::webrtc_pub, "[OrvelStream] WHIP DELETE failed: {}", st.error().full_text());
        }
        resource_url_.reset();
    }
    if (peer_connection_) {
        (void)peer_connection_->close();
        peer_connection_.reset();
    }
}

Result<std::unique_ptr<commands::StreamSession>> WebrtcPublisher::start_publisher(std::shared_ptr<EventSink> app,
                                                                                  const commands::StartArgs& args) {
    auto session = webrtc_pub::start_publisher(std::move(app), args, backend_);
    if (!session.ok()) return std::move(session).error();
    return std::unique_ptr<commands::StreamSession>(std::move(session).value());
}

}  // namespace orvel::webrtc_pub
