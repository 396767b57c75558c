// A bad network in user space (the kernel's netem is not available to the tests): a UDP relay put
// between a WebRTC publisher and its receiver, which loses, delays (with jitter, and so reorders),
// rate-limits and cuts the packets passing through it.
//
// It sits in the signalling path too: its WHIP address forwards the offer to the real receiver's
// WHIP address and hands back the answer with the receiver's candidates replaced by the relay's
// own, so the publisher's media can only go through the relay. Every address the publisher sends
// from gets a socket of its own towards the receiver (as a NAT would), so ICE works unchanged.
//
//   auto relay = ImpairmentRelay::start(receiver->whip_url());
//   relay.value()->set({.loss = 0.05, .delay_ms = 30, .jitter_ms = 15});
//   publish to relay.value()->whip_url() ...
//   relay.value()->cut_for(std::chrono::seconds(3));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace orvel::testing {

struct Impairment {
    double loss = 0;          // probability that a packet is lost, in each direction
    uint32_t delay_ms = 0;    // one-way delay, in each direction
    uint32_t jitter_ms = 0;   // the delay varies uniformly within +- this (packets then overtake each other)
    uint32_t rate_kbps = 0;   // capacity of the publisher -> receiver link; 0: unlimited
    uint32_t queue_ms = 200;  // how much the capped link buffers before it drops (as a router does)
};

struct RelayCounters {
    uint64_t up_packets = 0;  // publisher -> receiver, arrived at the relay
    uint64_t up_bytes = 0;
    uint64_t up_sent = 0;       // ... and passed on
    uint64_t up_lost = 0;       // lost at random
    uint64_t up_overflow = 0;   // dropped by the capped link's full buffer
    uint64_t up_cut = 0;        // dropped while the link was cut
    uint64_t down_packets = 0;  // receiver -> publisher
    uint64_t down_sent = 0;
    uint64_t down_lost = 0;
    uint64_t down_cut = 0;
};

class ImpairmentRelay {
public:
    // Starts the relay in front of `upstream_whip_url` (a plain-HTTP WHIP address on this machine).
    static Result<std::unique_ptr<ImpairmentRelay>> start(const std::string& upstream_whip_url);
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    // The relay's own WHIP address: hand this to the publisher.
    const std::string& whip_url() const;

    // Takes effect for every packet from now on.
    void set(const Impairment& impairment);
    // Nothing passes, in either direction, until uncut (or for the given time).
    void cut(bool on);
    void cut_for(std::chrono::milliseconds duration);

    RelayCounters counters() const;

    class Impl;

private:
    explicit ImpairmentRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::testing
