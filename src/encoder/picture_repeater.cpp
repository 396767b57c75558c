#include "encoder/picture_repeater.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "encoder/annexb.h"

namespace orvel {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalPps = 8;
constexpr uint32_t kSliceTypeP = 5;  // P, and every slice of the picture is P

// A slice header fits in this many bytes of payload with room to spare: the fields read here come
// first and take a few bytes.
constexpr size_t kSliceHeaderBytes = 32;

// NAL unit payload (after the one-byte header) without its emulation prevention bytes; of a long
// payload, only the first `limit` bytes are needed when nothing is rewritten.
void unescape(std::span<const uint8_t> payload, std::vector<uint8_t>& rbsp, size_t limit = SIZE_MAX) {
    rbsp.clear();
    int zeros = 0;
    for (uint8_t b : payload.first(std::min(limit, payload.size()))) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        rbsp.push_back(b);
    }
}

// Appends `rbsp` with emulation prevention bytes where the payload would otherwise look like a
// start code.
void escape_into(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
}

// Reads Exp-Golomb and fixed-width fields; reading past the end sets `failed`.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}
    uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            failed = true;
            return 0;
        }
        const uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    uint32_t bits(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        uint32_t zeros = 0;
        while (bit() == 0 && !failed) {
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : ((1u << zeros) - 1) + bits(zeros);
    }
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    size_t position() const { return pos_; }
    bool failed = false;

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
};

// Writes `n` bits of `value` at bit `pos` of `data`, over what is there.
void overwrite_bits(std::vector<uint8_t>& data, size_t pos, uint32_t n, uint32_t value) {
    for (uint32_t i = 0; i < n; ++i, ++pos) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (pos % 8));
        if ((value >> (n - 1 - i)) & 1u)
            data[pos / 8] |= mask;
        else
            data[pos / 8] &= static_cast<uint8_t>(~mask);
    }
}

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void bits(uint32_t n, uint32_t value) {
        for (uint32_t i = 0; i < n; ++i) bit((value >> (n - 1 - i)) & 1u);
    }
    void bit(uint32_t b) {
        if (used_ == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<uint8_t>(0x80u >> used_);
        used_ = (used_ + 1) % 8;
    }
    void ue(uint32_t v) {
        const uint64_t code = static_cast<uint64_t>(v) + 1;
        uint32_t length = 0;
        while ((code >> length) > 1) ++length;
        bits(length, 0);
        for (int i = static_cast<int>(length); i >= 0; --i) bit(static_cast<uint32_t>((code >> i) & 1u));
    }
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
    // rbsp_stop_one_bit and the zero bits up to the byte boundary.
    void trailing_bits() {
        bit(1);
        while (used_ != 0) bit(0);
    }

private:
    std::vector<uint8_t>& out_;
    uint32_t used_ = 0;
};

bool skip_scaling_list(BitReader& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.failed; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
    return !r.failed;
}

}  // namespace

bool PictureRepeater::read_parameter_sets(const std::vector<uint8_t>& access_unit, Stream& stream) {
    std::vector<uint8_t> rbsp;
    bool have_sps = false, have_pps = false;
    uint32_t sps_id = 0;
    for (auto unit : annexb::split_nal_units(access_unit)) {
        const int type = annexb::nal_type(unit);
        if (type != annexb::kNalSps && type != kNalPps) continue;
        unescape(unit.subspan(1), rbsp);
        BitReader r(rbsp);
        if (type == annexb::kNalSps) {
            const uint32_t profile = r.bits(8);
            r.bits(16);  // constraint flags, level
            sps_id = r.ue();
            if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
                profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
                profile == 139 || profile == 134 || profile == 135) {
                const uint32_t chroma_format = r.ue();
                if (chroma_format == 3 && r.bit()) return false;  // separate colour planes
                r.ue();                                           // bit depths
                r.ue();
                r.bit();
                if (r.bit()) {  // scaling matrices
                    for (int i = 0; i < (chroma_format != 3 ? 8 : 12); ++i) {
                        if (r.bit() && !skip_scaling_list(r, i < 6 ? 16 : 64)) return false;
                    }
                }
            }
            stream.log2_max_frame_num = r.ue() + 4;
            // Order count type 2 derives the order from the frame number, so renumbering frames
            // is all a repeat needs (the encoders here use it for streams without B-frames).
            if (r.ue() != 2) return false;
            const uint32_t max_ref_frames = r.ue();
            r.bit();  // gaps in frame_num allowed
            const uint32_t width_mbs = r.ue() + 1;
            const uint32_t height_units = r.ue() + 1;
            const bool frames_only = r.bit() != 0;
            // With more than one reference, the encoder's later pictures could name an older
            // reference that a repeat has pushed along.
            if (r.failed || !frames_only || max_ref_frames > 1 || stream.log2_max_frame_num > 16) {
                return false;
            }
            stream.macroblocks = width_mbs * height_units;
            have_sps = true;
        } else {
            stream.pps_id = r.ue();
            const uint32_t pps_sps = r.ue();
            const bool cabac = r.bit() != 0;
            r.bit();  // bottom field order count: fields only
            const uint32_t slice_groups = r.ue() + 1;
            r.ue();  // default reference counts
            r.ue();
            const bool weighted = r.bit() != 0;
            r.bits(2);
            r.se();  // initial QP, QS, chroma QP offset
            r.se();
            r.se();
            stream.deblocking_control_present = r.bit() != 0;
            r.bit();  // constrained intra prediction
            stream.redundant_pic_cnt_present = r.bit() != 0;
            if (r.failed || cabac || slice_groups != 1 || weighted || pps_sps != sps_id) return false;
            have_pps = true;
        }
    }
    return have_sps && have_pps;
}

bool PictureRepeater::renumber_slice(bool idr, bool reference) {
    BitReader r(rbsp_);
    r.ue();  // first macroblock
    r.ue();  // slice type
    if (r.ue() != stream_.pps_id) return false;
    const size_t frame_num_at = r.position();
    uint32_t frame_num = r.bits(stream_.log2_max_frame_num);
    if (r.failed) return false;
    if (repeats_ > 0 && !idr) {
        frame_num = (frame_num + repeats_) & ((1u << stream_.log2_max_frame_num) - 1);
        overwrite_bits(rbsp_, frame_num_at, stream_.log2_max_frame_num, frame_num);
    }
    if (reference) last_frame_num_ = frame_num;
    return true;
}

void PictureRepeater::pass(std::vector<uint8_t>& access_unit) {
    const auto units = annexb::split_nal_units(access_unit);
    bool idr = false;
    for (auto unit : units) idr = idr || annexb::nal_type(unit) == kNalIdr;
    if (idr) {
        repeats_ = 0;
        usable_ = read_parameter_sets(access_unit, stream_);
        have_picture_ = false;
    }
    if (!usable_) return;

    // After repeats, the unit is rebuilt in `renumbered_` with the encoder's slices renumbered;
    // otherwise it stays as it is and only the slice headers are read.
    const bool renumber = repeats_ > 0 && !idr;
    std::vector<uint8_t>& renumbered = renumbered_;
    renumbered.clear();
    for (auto unit : units) {
        const int type = annexb::nal_type(unit);
        if (type == kNalSlice || type == kNalIdr) {
            unescape(unit.subspan(1), rbsp_, renumber ? SIZE_MAX : kSliceHeaderBytes);
            if (!renumber_slice(type == kNalIdr, (unit[0] & 0x60) != 0)) {
                usable_ = false;  // until the next IDR
                return;
            }
            have_picture_ = true;
            if (renumber) {
                renumbered.insert(renumbered.end(), {0, 0, 0, 1, unit[0]});
                escape_into(rbsp_, renumbered);
                continue;
            }
        }
        if (renumber) {
            renumbered.insert(renumbered.end(), {0, 0, 0, 1});
            renumbered.insert(renumbered.end(), unit.begin(), unit.end());
        }
    }
    if (renumber) access_unit.swap(renumbered);
}

bool PictureRepeater::can_repeat() const { return usable_ && have_picture_; }

void PictureRepeater::write_repeat(std::vector<uint8_t>& out) {
    out.clear();
    rbsp_.clear();
    const uint32_t frame_num = (last_frame_num_ + 1) & ((1u << stream_.log2_max_frame_num) - 1);
    BitWriter w(rbsp_);
    w.ue(0);  // first macroblock
    w.ue(kSliceTypeP);
    w.ue(stream_.pps_id);
    w.bits(stream_.log2_max_frame_num, frame_num);
    if (stream_.redundant_pic_cnt_present) w.ue(0);
    w.bit(1);  // one reference: the last picture
    w.ue(0);
    w.bit(0);                                         // no reference list modification
    w.bit(0);                                         // sliding-window reference marking
    w.se(0);                                          // slice QP as the PPS says (nothing is coded)
    if (stream_.deblocking_control_present) w.ue(1);  // no deblocking: nothing to smooth
    w.ue(stream_.macroblocks);                        // every macroblock skipped
    w.trailing_bits();

    out.insert(out.end(), {0, 0, 0, 1, 0x40 | kNalSlice});  // nal_ref_idc 2: a reference picture
    escape_into(rbsp_, out);
    last_frame_num_ = frame_num;
    ++repeats_;
}

}  // namespace orvel
