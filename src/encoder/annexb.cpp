/*
 * Splits an encoder's payload into NAL units and writes them out again behind uniform 4-byte start
 * codes. The first bytes decide whether a payload is read by start codes or by length prefixes.
 * The units are views into the payload, so it must outlive them; bytes are copied only when an
 * output is built. The header taken from an encoder's extradata is in the form that
 * build_access_unit() can put before a keyframe.
 */
#include "encoder/annexb.h"

namespace orvel::annexb {
namespace {

// Length of the start code at `i` (4 or 3), or 0.
size_t start_code_at(std::span<const uint8_t> p, size_t i) {
    const size_t n = p.size();
    // With the 3-byte form alone, the first zero of a 4-byte code would end up in the unit before
    // it.
    if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
    if (i + 3 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
    return 0;
}

}  // namespace

bool has_start_code(std::span<const uint8_t> payload) { return start_code_at(payload, 0) != 0; }

std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> payload) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = payload.size();
    if (has_start_code(payload)) {
        size_t i = start_code_at(payload, 0);
        size_t begin = i;
        while (i < n) {
            const size_t sc = start_code_at(payload, i);
            if (sc == 0) {
                ++i;
                continue;
            }
            // In 00 00 00 01 67 AA 00 00 01 68 the second code is found at 6, giving the unit 67
            // AA; begin becomes 9, and 68 is added after the loop.
            if (i > begin) units.push_back(payload.subspan(begin, i - begin));
            i += sc;
            begin = i;
        }
        if (n > begin) units.push_back(payload.subspan(begin, n - begin));
        return units;
    }
    size_t i = 0;
    // i never exceeds n, since each length is checked against the bytes left before i moves past
    // it, so n - i cannot wrap.
    while (n - i >= 4) {
        const uint32_t len = (uint32_t{payload[i]} << 24) | (uint32_t{payload[i + 1]} << 16) |
                             (uint32_t{payload[i + 2]} << 8) | uint32_t{payload[i + 3]};
        i += 4;
        if (len > n - i) break;
        units.push_back(payload.subspan(i, len));
        i += len;
    }
    return units;
}

int nal_type(std::span<const uint8_t> unit) { return unit.empty() ? -1 : (unit[0] & 0x1F); }

void build_access_unit(std::span<const uint8_t> payload, bool keyframe, std::span<const uint8_t> sequence_header,
                       std::vector<uint8_t>& out) {
    // The payload and the header must not lie in `out`, which is emptied and refilled while they
    // are still being read.
    out.clear();
    const auto units = split_nal_units(payload);
    if (keyframe && !sequence_header.empty()) {
        bool has_sps = false;
        for (const auto& u : units) has_sps = has_sps || nal_type(u) == kNalSps;
        if (!has_sps) out.insert(out.end(), sequence_header.begin(), sequence_header.end());
    }
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    for (const auto& u : units) {
        const int type = nal_type(u);
        if (type == kNalAud || type == kNalFiller) continue;
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), u.begin(), u.end());
    }
}

std::vector<uint8_t> build_access_unit(std::span<const uint8_t> payload, bool keyframe,
                                       std::span<const uint8_t> sequence_header) {
    std::vector<uint8_t> out;
    build_access_unit(payload, keyframe, sequence_header, out);
    return out;
}

std::vector<uint8_t> sequence_header_from_extradata(std::span<const uint8_t> extradata) {
    std::vector<uint8_t> out;
    if (has_start_code(extradata)) {
        // With no keyframe and no header nothing is put in front; the sets are only rewritten.
        build_access_unit(extradata, false, {}, out);
        return out;
    }
    // avcC: version, profile, compatibility, level, length size, SPS count, SPS..., PPS count, PPS...
    if (extradata.size() < 7 || extradata[0] != 1) return out;
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    size_t i = 5;
    for (int list = 0; list < 2; ++list) {
        if (i >= extradata.size()) return {};
        // The SPS count is the low 5 bits, so E1 means one; the PPS count is its whole byte.
        size_t count = list == 0 ? (extradata[i] & 0x1F) : extradata[i];
        ++i;
        for (; count > 0; --count) {
            if (extradata.size() - i < 2) return {};
            const size_t len = (size_t{extradata[i]} << 8) | extradata[i + 1];
            i += 2;
            // A set cut short also discards those already taken out, so the caller never gets a
            // partial header.
            if (len > extradata.size() - i) return {};
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), extradata.begin() + static_cast<std::ptrdiff_t>(i),
                       extradata.begin() + static_cast<std::ptrdiff_t>(i + len));
            i += len;
        }
    }
    return out;
}

}  // namespace orvel::annexb
