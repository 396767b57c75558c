// Starts and stops a stream over and over in this process, through the stream commands, each time
// against a fresh werift receiver: what every cycle took, and what the process holds once the
// cycle is over (threads, descriptors, memory). For the test and the benchmark that check a
// program running for days returns to where it was after its first stream.
//
// The caller provides the desktop (DISPLAY and PULSE_SERVER of a virtual desktop, a moving scene
// and a tone) and the publisher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/stream_commands.h"
#include "encoder/quality.h"

namespace orvel::testing {

// What the process holds at one moment.
struct ProcessLevel {
    int threads = 0;  // without the process-wide helpers that are started once (see session_thread_count)
    int fds = 0;
    long rss_kb = 0;
    long hwm_kb = 0;  // peak resident memory so far
    // Bytes malloc has handed out and not had back (all arenas, mmapped blocks included): unlike
    // the resident size it does not count freed memory the allocator keeps for reuse, so it is
    // the figure that shows a leak.
    long heap_kb = 0;
};

// Threads of this process, less GStreamer's system clock thread: it is started when a clock is
// first waited on (not necessarily in the first stream) and then lives as long as the process.
int session_thread_count();
// The names of this process's threads, one a line (for messages when a count is off).
std::string thread_name_list();
ProcessLevel process_level();

struct CycleRecord {
    int cycle = 0;                 // counted from 1
    bool started = false;          // start_stream returned ok
    bool media_arrived = false;    // the receiver counted the video frames asked for
    bool delete_received = false;  // the receiver saw the stop's DELETE
    std::string error;             // the first thing that went wrong in the cycle; empty when nothing did
    double start_ms = 0;           // start_stream's call until its return
    double media_ms = 0;           // start_stream's return until the receiver had the frames
    double stop_ms = 0;            // stop_stream's call until its return
    size_t stream_errors = 0;      // "stream://error" events during the cycle
    ProcessLevel after;            // once the receiver is gone and the stream's threads have ended
};

struct CycleOptions {
    int cycles = 200;
    Quality quality = Quality::p540;
    // Video frames the receiver must have counted before the stop, and how long that may take.
    uint64_t frames = 10;
    std::chrono::milliseconds media_limit{15000};
    // How long threads that were told to end may take to be gone before the level is read.
    std::chrono::milliseconds settle_limit{3000};
    // Called after each cycle (for a progress line).
    std::function<void(const CycleRecord&)> on_cycle;
};

// Runs the cycles one after the other and returns their records. A failed cycle is recorded and
// the next one runs.
std::vector<CycleRecord> run_stream_cycles(commands::Publisher& publisher, commands::StreamState& state,
                                           const CycleOptions& options);

}  // namespace orvel::testing
