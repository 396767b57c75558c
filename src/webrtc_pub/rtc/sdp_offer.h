// Everything the program says in its SDP offer, and every edit it makes to SDP text, in one place.
//
// What each media section offers — codec, format parameters, RTCP feedback, header extensions —
// starts as the track's caps (track_caps): webrtcbin writes the offer's sections from them. What
// webrtcbin then writes in a form other stacks misread, or leaves out, finish_offer mends. Before
// the offer is posted, munge_opus_fmtp asks the ingest for stereo, high-bitrate Opus; the local
// description keeps the unedited format line.
//
//   GstCaps* caps = gst_caps_from_string(track_caps(MediaKind::Video, ssrc, 125).c_str());
//   ... webrtcbin's create-offer ...
//   std::string offer = finish_offer(webrtcbin_text, {{MediaKind::Video, video_ssrc}, ...});
//   offer = with_h264_level(offer, h264_level_idc(width, height, fps, kbps));
//   set_local_description(offer);
//   whip_post_offer(url, munge_opus_fmtp(offer));
//
// Pure functions; any thread. They never fail: text they do not recognise passes unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "webrtc_pub/rtc/peer_connection.h"

namespace orvel::rtc {

// The caps of a track's packets (application/x-rtp with payload type `payload_type` and SSRC
// `ssrc`), from which webrtcbin also writes the track's media section: video H.264
// (packetization-mode=1, profile-level-id=42e01f, level-asymmetry-allowed=1) with feedback nack,
// nack pli, ccm fir and goog-remb; audio Opus 48000/2 (minptime=10;useinbandfec=1). The
// transport-wide congestion control that finish_offer adds is not in them: declared in the caps, the
// RTP session would number our packets itself, and the sender needs to know which number left when.
std::string track_caps(MediaKind kind, uint32_t ssrc, int payload_type);

// The header extension that carries the transport-wide sequence number, and the id our offer gives
// it (the one-byte form, RFC 8285).
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTransportWideCcOfferId = 3;

// The id a media section of an answer gives the transport-wide sequence number: its "a=extmap:"
// line naming kTransportWideCcUri, in `section` (the lines from its "m=" line up to the next one).
// 0 when it has none, or one the one-byte form cannot carry (outside 1 to 14): the packets then
// go without the number.
int transport_wide_cc_id(std::string_view section);

// A track as its media section in the offer names it.
struct OfferTrack {
    MediaKind kind;
    uint32_t ssrc;
};

// webrtcbin's offer text made into one every answerer reads; `tracks` in the order of the media
// sections. Line endings come out as CR LF.
//  - Every section on port 9, none "a=bundle-only": max-bundle makes webrtcbin put the sections
//    after the first on port 0 marked bundle-only, which answerers that do not implement
//    bundle-only (werift among them) read as rejected. The BUNDLE group still puts all on one
//    transport.
//  - The track ids in the msid: webrtcbin writes its transceiver names; ours are fixed (kStreamId,
//    kVideoTrackId, kAudioTrackId), and a media-level a=msid line is added for receivers that read
//    only that one.
//  - goog-remb after the video's feedback lines, which webrtcbin leaves out of the feedback it
//    derives from the caps.
//  - Transport-wide congestion control in every section: the header extension (as
//    kTransportWideCcOfferId) after the "a=mid:" line, and "transport-cc" feedback for the
//    section's first payload type. Receivers that take it up report when each packet arrived,
//    which shows a queue on the path within a tenth of a second.
//  - The codec name "opus" in lower case, as browsers write it.
//  - No "a=ice-options:trickle": this connection never sends a candidate after the offer, so an
//    answerer must put all of its own into the answer.
std::string finish_offer(std::string_view sdp, std::span<const OfferTrack> tracks);

// Names H.264 level `level_idc` (10 × the level, as in the SPS: 42 for 4.2) in every
// profile-level-id of the text's "a=fmtp:" lines, keeping profile and constraints: the offer made
// from track_caps says 3.1, and the publisher tells the level its encoder writes once it knows the
// picture size. A profile-level-id that is not six hexadecimal digits is left alone, and so is
// everything else, line endings included.
std::string with_h264_level(std::string_view sdp, uint8_t level_idc);

// Asks the endpoint for stereo, 256 kbit/s, in-band FEC and constant-bitrate Opus by appending the
// missing parameters to the audio section's Opus "a=fmtp:" line. Line endings come out as CR LF.
// Anything else is left as it was; a text without such a line only gets its line endings changed.
std::string munge_opus_fmtp(std::string_view sdp);

}  // namespace orvel::rtc
