// Turning an encoder's output payload into the access units the packetiser expects: Annex B with
// 4-byte start codes, SPS/PPS in front of keyframes, no access unit delimiters and no filler.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel::annexb {

// True when the payload is in start-code form: it begins 00 00 00 01, or 00 00 01 (a payload of
// exactly three bytes must be exactly 00 00 01).
bool has_start_code(std::span<const uint8_t> payload);

// The NAL units of a payload. Start-code form: each unit runs from after its start code (4-byte
// form tried first) up to the next start code of either form or the end; empty units are skipped.
// Otherwise length-prefixed: 4-byte big-endian lengths, stopping when fewer than 4 bytes remain or
// a length runs past the end (units before it are kept; empty units are kept).
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> payload);

// The NAL unit type (low 5 bits of the first byte); -1 for an empty unit.
int nal_type(std::span<const uint8_t> unit);

inline constexpr int kNalSps = 7;
inline constexpr int kNalAud = 9;
inline constexpr int kNalFiller = 12;

// Builds one access unit into `out` (cleared first, capacity kept). A keyframe that carries no
// SPS gets `sequence_header` copied verbatim in front. Access unit delimiters and filler data are
// left out; every other unit, an empty one included, is written after 00 00 00 01.
void build_access_unit(std::span<const uint8_t> payload, bool keyframe, std::span<const uint8_t> sequence_header,
                       std::vector<uint8_t>& out);

std::vector<uint8_t> build_access_unit(std::span<const uint8_t> payload, bool keyframe,
                                       std::span<const uint8_t> sequence_header);

// SPS/PPS as an encoder reports them in its global header, in the form keyframes are prefixed
// with: start-code form is rewritten with 4-byte start codes; an avcC record (first byte 1) has its
// parameter sets taken out; anything else gives an empty header.
std::vector<uint8_t> sequence_header_from_extradata(std::span<const uint8_t> extradata);

}  // namespace orvel::annexb
