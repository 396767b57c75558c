// Shows the last coded picture again without running the encoder: a few bytes of H.264 (one P slice
// whose every macroblock is skipped, so the decoder copies its reference unchanged) instead of a
// full encode of an unchanged screen.
//
//   PictureRepeater repeater;
//   repeater.pass(unit.data);                  // every access unit the encoder produces, in order
//   if (repeater.can_repeat()) repeater.write_repeat(unit.data);   // instead of encoding again
//
// The repeat is a reference picture, so it takes a frame number of its own (and with it, under
// picture order count type 2, its place in the order); the encoder knows nothing of it. pass()
// therefore moves the frame numbers of the encoder's later slices on by the repeats written since
// the last IDR, so that the decoder sees one unbroken sequence. Decoding with references to a repeat is exact: skipped
// macroblocks with no motion copy the reference and the deblocking filter leaves them alone.
//
// Repeats are offered only for streams this writer fully understands: parameter sets seen in a
// keyframe, one slice group, CAVLC (Baseline), frames only, picture order count type 2, one
// reference frame, no weighted prediction; anything else (CABAC from a hardware encoder, say) makes can_repeat()
// false until the next IDR brings parameter sets it can use. A unit that cannot be read is passed
// through unchanged and stops repeats until the next IDR.
//
// Not thread-safe: used on the video thread, next to the encoder.
#pragma once

#include <cstdint>
#include <vector>

namespace orvel {

class PictureRepeater {
public:
    // Reads (and, after repeats, renumbers in place) one access unit of the encoder: Annex B with
    // start codes, SPS/PPS in front of keyframes.
    void pass(std::vector<uint8_t>& access_unit);
    // True when a repeat of the last passed picture can be written.
    bool can_repeat() const;
    // Writes the repeat access unit into `out` (cleared first). Only when can_repeat().
    void write_repeat(std::vector<uint8_t>& out);

private:
    struct Stream {
        uint32_t log2_max_frame_num = 0;
        uint32_t macroblocks = 0;
        uint32_t pps_id = 0;
        bool redundant_pic_cnt_present = false;
        bool deblocking_control_present = false;
    };
    // Reads the unit's SPS and PPS; false when either is missing or asks for what repeats cannot do.
    static bool read_parameter_sets(const std::vector<uint8_t>& access_unit, Stream& stream);
    // Reads one slice header in rbsp_ and renumbers it when repeats were written; false when it
    // cannot be read.
    bool renumber_slice(bool idr, bool reference);

    Stream stream_;
    bool usable_ = false;              // parameter sets understood, since the last IDR
    bool have_picture_ = false;        // a picture was passed since those parameter sets
    uint32_t repeats_ = 0;             // written since the last IDR
    uint32_t last_frame_num_ = 0;      // of the last reference picture sent, after renumbering
    std::vector<uint8_t> rbsp_;        // reused between units
    std::vector<uint8_t> renumbered_;  // the same
};

}  // namespace orvel
