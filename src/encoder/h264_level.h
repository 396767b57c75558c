// The H.264 level a stream needs: the lowest level of the standard's level table (ITU-T H.264,
// Annex A) whose limits hold the picture size, the frame rate and the bitrate. The encoder writes
// it into the SPS, and the SDP offer names the same level in its profile-level-id, so a receiver
// that sizes its decoder from what was negotiated is never handed more than that.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel {

// The level that the offer and the SPS name for a stream of `width` x `height` coded pixels at
// `fps` frames a second and `bitrate_kbps` kbit/s, as its level_idc (10 × the level: 31 for 3.1).
// The lowest level that fits, but never below 3.1: 42e01f is the H.264 form every WebRTC stack
// offers by default, and an answerer that compares the text exactly keeps working for every
// stream that level covers. A stream beyond every level (larger than 8192 x 4320 at 120) gets the
// highest, 6.2.
uint8_t h264_level_idc(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps);

// "4.2" for 42 (log lines and encoders that take the level as text).
std::string_view h264_level_name(uint8_t level_idc);

}  // namespace orvel
