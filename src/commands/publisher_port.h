// What the stream commands need from a publisher, and nothing more: the port the WebRTC publisher
// implements (webrtc_pub::WebrtcPublisher) and tests replace. It includes no dispatcher, so the
// publisher depends on this header alone of the command layer.
//
// Threads: both are called from whatever thread runs the stream commands; two starts may run
// start_publisher at once.
#pragma once

#include <memory>
#include <string>

#include "capture/pipewire/screen_consent.h"
#include "core/error.h"
#include "core/events.h"
#include "encoder/quality.h"

namespace orvel::commands {

// `start_stream`'s argument record: all three keys are required. The bearer token is never one of
// them: the program fills it in for a WHIP server of the user's own (stream_commands.h), as
// `orvelstream publish` does for its endpoint.
struct StartArgs {
    std::string access_token;  // accepted, used for nothing: no request of ours carries it
    std::string whip_url;
    Quality quality = Quality::p1080;
    std::string bearer_token;  // empty: none; sent to the WHIP address's origin only
};

// One live stream as the commands see it. `stop` runs the whole stop sequence, blocks until it is
// done and cannot fail.
class StreamSession {
public:
    virtual ~StreamSession() = default;
    virtual void stop() = 0;
};

// Starts sessions. Returns once the stream is negotiated and its media runs, or with the first
// error of the start (everything created before the error already released).
class Publisher {
public:
    virtual ~Publisher() = default;
    virtual Result<std::unique_ptr<StreamSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                                   const StartArgs& args) = 0;
};

// The window's publisher comes in a library of its own, loaded when the first stream starts, so
// that a window that only waits in the tray never loads the encoders, the WebRTC stack and the
// capture libraries. The library is a companion file of the program (core/companion_file.h) and
// has one entry, a C function of this name and type: the engine's publisher, which lives as long
// as the process, or null when the library is of another version than `version` (the program
// and the library are only used together as they were built).
//
// The library carries its own copy of the modules below the publisher. What of their state the
// process must hold once, the program lends it through `EngineHost` (see engine_host() in
// commands/permissions.h).
struct EngineHost {
    pipewire::StartScreenCast start_screen_cast = nullptr;
    // ORVELSTREAM_ICE_SERVERS as the program took it out of its environment (core/
    // secret_environment.h); null when unset. Alive as long as the process.
    const char* ice_servers_json = nullptr;
};
inline constexpr const char* kEngineLibrary = "orvelstream-engine.so";
inline constexpr const char* kEngineEntry = "orvelstream_engine_publisher";
using EngineEntry = Publisher* (*)(const char* version, const EngineHost* host);

}  // namespace orvel::commands
