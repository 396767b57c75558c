// The RTP packets of one video access unit, as the video drain hands them to the video sender.
//
// All packets live in one flat byte buffer so a batch costs one allocation at most, and batches are
// recycled between the two video tasks, so in steady state a unit costs none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel::webrtc_pub {

class PacketBatch {
public:
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::span<const uint8_t> packet(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + begin, ends_[i] - begin};
    }
    std::span<uint8_t> mutable_packet(size_t i) {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + begin, ends_[i] - begin};
    }
    size_t total_bytes() const { return bytes_.size(); }

    // Appends a packet of `length` bytes and returns where to write it.
    uint8_t* append(size_t length) {
        const size_t begin = bytes_.size();
        bytes_.resize(begin + length);
        ends_.push_back(bytes_.size());
        return bytes_.data() + begin;
    }
    // Pre-sizes for a unit of roughly `bytes`, so growing never reallocates mid-unit.
    void reserve(size_t bytes, size_t packets) {
        bytes_.reserve(bytes);
        ends_.reserve(packets);
    }
    size_t capacity_bytes() const { return bytes_.capacity(); }

    // The capture instant of the unit the packets carry (now_ns clock); the track stamps its
    // buffers with it.
    uint64_t capture_timestamp_ns = 0;

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> ends_;
};

}  // namespace orvel::webrtc_pub
