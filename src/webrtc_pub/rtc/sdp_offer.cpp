/*
 * Builds the RTP caps for the H.264 and Opus tracks and edits SDP as plain text. track_caps turns
 * webrtcbin's own transport-wide feedback off and finish_offer declares it in the offer text, so
 * the two must change together. finish_offer reads the lines twice, because what it writes near
 * the top of a section depends on lines further down. The other functions take SDP text on its
 * own: one looks up the transport-wide extension id, one rewrites H.264 level digits, and one
 * fills in missing Opus parameters. Nothing is kept between calls.
 */
#include "webrtc_pub/rtc/sdp_offer.h"

#include <array>
#include <optional>
#include <vector>

#include "core/ascii.h"

namespace orvel::rtc {

namespace {

// Returns copies, so finish_offer can edit a line in place. Blank lines come back as empty
// strings; a final line feed adds none.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(pos, end - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

// `key` is what is looked for in the line, `text` what is appended when it is absent. A value
// already in the line therefore wins over ours.
struct OpusParam {
    std::string_view key;
    std::string_view text;
};
constexpr std::array<OpusParam, 7> kOpusParams{{
    {"stereo", "stereo=1"},
    {"sprop-stereo", "sprop-stereo=1"},
    {"maxaveragebitrate", "maxaveragebitrate=256000"},
    {"maxplaybackrate", "maxplaybackrate=48000"},
    {"useinbandfec", "useinbandfec=1"},
    {"usedtx", "usedtx=0"},
    {"cbr", "cbr=1"},
}};

// For "a=fmtp:111 minptime=10;useinbandfec=1" the keys are minptime and useinbandfec, so the other
// six parameters of the table are appended in its order, from stereo=1 to cbr=1.
std::string with_opus_params(const std::string& line) {
    std::vector<std::string_view> keys;
    std::string_view view(line);
    if (size_t space = view.find(' '); space != std::string_view::npos) {
        std::string_view rest = view.substr(space + 1);
        while (true) {
            size_t semi = rest.find(';');
            std::string_view piece = rest.substr(0, semi);
            // For a piece without '=', find gives npos and substr takes the whole piece as the
            // key.
            keys.push_back(piece.substr(0, piece.find('=')));
            if (semi == std::string_view::npos) break;
            rest = rest.substr(semi + 1);
        }
    }
    std::string out = line;
    for (const auto& param : kOpusParams) {
        bool present = false;
        for (auto key : keys) present = present || key == param.key;
        if (!present) {
            out += ';';
            out += param.text;
        }
    }
    return out;
}

}  // namespace

// Both branches must end in a comma and a space, since the shared fields are appended to either.
// The SSRC is typed uint because values from 2147483648 up do not fit a signed int.
std::string track_caps(MediaKind kind, uint32_t ssrc, int payload_type) {
    std::string s;
    if (kind == MediaKind::Video) {
        s = "application/x-rtp, media=(string)video, encoding-name=(string)H264, clock-rate=(int)90000, "
            "packetization-mode=(string)1, profile-level-id=(string)42e01f, level-asymmetry-allowed=(string)1, "
            "rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true, "
            "rtcp-fb-goog-remb=(boolean)true, ";
    } else {
        s = "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, clock-rate=(int)48000, "
            "encoding-params=(string)2, minptime=(string)10, useinbandfec=(string)1, ";
    }
    // webrtcbin offers transport-wide feedback unless the caps say false; finish_offer declares it
    // with its header extension instead (sdp_offer.h says why).
    s += "rtcp-fb-transport-cc=(boolean)false, payload=(int)" + std::to_string(payload_type) + ", ssrc=(uint)" +
         std::to_string(ssrc);
    return s;
}

// Section n belongs to tracks[n], so the tracks must come in the order of the offer's "m=" lines.
// Sections beyond the last track get no msid, transport-wide or REMB lines.
std::string finish_offer(std::string_view sdp, std::span<const OfferTrack> tracks) {
    std::vector<std::string> lines = split_lines(sdp);
    std::vector<std::string> out;
    out.reserve(lines.size() + 8);
    int section = -1;
    bool bundle_only = false;
    bool msid_written = false;
    // goog-remb goes after the video section's feedback lines: the payload type they are about,
    // while they last, and whether the section has the line already.
    std::string feedback_pt;
    bool remb_written = false;
    // Runs before each line that is not feedback and once after the loop, which puts goog-remb
    // directly behind the feedback lines. Clearing the payload type makes further calls do nothing
    // until another feedback line is read.
    auto end_of_feedback = [&] {
        if (!feedback_pt.empty() && !remb_written) out.push_back("a=rtcp-fb:" + feedback_pt + " goog-remb");
        feedback_pt.clear();
    };
    auto track_of = [&](int idx) -> const OfferTrack* {
        return idx >= 0 && static_cast<size_t>(idx) < tracks.size() ? &tracks[static_cast<size_t>(idx)] : nullptr;
    };
    auto track_id = [](MediaKind k) { return std::string(k == MediaKind::Video ? kVideoTrackId : kAudioTrackId); };
    // First pass: which sections are bundle-only, and which declare transport-wide congestion
    // control already (a second pass must change nothing).
    struct SectionFacts {
        bool bundle_only = false;
        bool has_twcc_extension = false;
        bool has_twcc_feedback = false;
        std::string first_pt;
    };
    std::vector<SectionFacts> facts;
    for (auto& l : lines) {
        if (l.starts_with("m=")) {
            SectionFacts f;
            // "m=<kind> <port> <proto> <first format> ..."
            size_t at = 0;
            // Three steps reach the space before the first format: "m=video 9 UDP/TLS/RTP/SAVPF 96
            // 97" gives 96. With fewer fields first_pt stays empty, and add_twcc then writes no
            // feedback line.
            for (int field = 0; field < 3 && at != std::string::npos; ++field) at = l.find(' ', at + 1);
            if (at != std::string::npos) f.first_pt = l.substr(at + 1, l.find(' ', at + 1) - at - 1);
            facts.push_back(std::move(f));
        } else if (!facts.empty()) {
            if (l == "a=bundle-only") facts.back().bundle_only = true;
            if (l.starts_with("a=extmap:") && l.find(kTransportWideCcUri) != std::string::npos)
                facts.back().has_twcc_extension = true;
            if (l.starts_with("a=rtcp-fb:") && l.ends_with(" transport-cc")) facts.back().has_twcc_feedback = true;
        }
    }
    // The extension and the feedback line are checked separately, so a section that has one of
    // them gets just the other.
    auto add_twcc = [&](int idx) {
        if (idx < 0 || static_cast<size_t>(idx) >= facts.size()) return;
        const SectionFacts& f = facts[static_cast<size_t>(idx)];
        if (!f.has_twcc_extension) {
            out.push_back("a=extmap:" + std::to_string(kTransportWideCcOfferId) + " " +
                          std::string(kTransportWideCcUri));
        }
        if (!f.has_twcc_feedback && !f.first_pt.empty()) out.push_back("a=rtcp-fb:" + f.first_pt + " transport-cc");
    };
    for (auto& line : lines) {
        if (line.empty()) continue;
        if (!line.starts_with("a=rtcp-fb:")) end_of_feedback();
        if (line.starts_with("m=")) {
            ++section;
            remb_written = false;
            // Taken from the first pass, because a=bundle-only stands below the "m=" line whose
            // port depends on it.
            bundle_only =
                static_cast<size_t>(section) < facts.size() && facts[static_cast<size_t>(section)].bundle_only;
            msid_written = false;
            std::string l = line;
            // "m=<kind> 0 <proto> ..." → "m=<kind> 9 ..." for a bundle-only section.
            size_t sp1 = l.find(' ');
            size_t sp2 = sp1 == std::string::npos ? std::string::npos : l.find(' ', sp1 + 1);
            // Port 0 without a=bundle-only means a rejected section, so this change and the
            // dropping of that attribute below belong together.
            if (bundle_only && sp2 != std::string::npos && l.substr(sp1 + 1, sp2 - sp1 - 1) == "0") {
                l = l.substr(0, sp1 + 1) + "9" + l.substr(sp2);
            }
            out.push_back(l);
            continue;
        }
        if (section >= 0 && line == "a=bundle-only") continue;
        // We never trickle: an answerer told we do might hold its own candidates back for later.
        if (line == "a=ice-options:trickle") continue;
        const OfferTrack* t = track_of(section);
        if (t && line.starts_with("a=ssrc:")) {
            std::string prefix = "a=ssrc:" + std::to_string(t->ssrc) + " msid:";
            // Our a=msid line goes ahead of the section's first a=ssrc line; a section with no
            // a=ssrc line gets none.
            if (!msid_written) {
                out.push_back("a=msid:" + std::string(kStreamId) + " " + track_id(t->kind));
                msid_written = true;
            }
            // Other a=ssrc attributes, such as cname, fall through and are kept.
            if (line.starts_with(prefix)) {
                out.push_back(prefix + std::string(kStreamId) + " " + track_id(t->kind));
                continue;
            }
        }
        if (line.starts_with("a=msid:")) continue;  // replaced by ours above
        if (line.starts_with("a=rtpmap:")) {
            size_t sp = line.find(' ');
            if (sp != std::string::npos && line.compare(sp + 1, 5, "OPUS/") == 0) {
                line.replace(sp + 1, 4, "opus");
            }
        }
        out.push_back(line);
        // Called after the push, so the additions follow the a=mid line; they depend on that line
        // being there.
        if (t && line.starts_with("a=mid:")) add_twcc(section);
        if (t && t->kind == MediaKind::Video && line.starts_with("a=rtcp-fb:")) {
            feedback_pt = line.substr(10, line.find(' ') - 10);
            remb_written = remb_written || line.ends_with(" goog-remb");
        }
    }
    end_of_feedback();
    std::string text;
    for (auto& l : out) {
        text += l;
        text += "\r\n";
    }
    return text;
}

// The first line with the URI decides: if its id is unusable the result is 0, and later lines are
// not tried.
int transport_wide_cc_id(std::string_view section) {
    for (const std::string& line : split_lines(section)) {
        if (!line.starts_with("a=extmap:")) continue;
        // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const size_t uri_end = line.find(' ', space + 1);
        if (std::string_view(line).substr(space + 1, uri_end - space - 1) != kTransportWideCcUri) continue;
        int id = 0;
        for (size_t i = 9; i < space && line[i] != '/'; ++i) {
            // Testing `id` before each digit keeps it at 2559 or less, so a long number cannot
            // overflow it.
            if (line[i] < '0' || line[i] > '9' || id > 255) return 0;
            id = id * 10 + (line[i] - '0');
        }
        // One-byte RTP header extensions can use ids 1 to 14 only.
        return id >= 1 && id <= 14 ? id : 0;
    }
    return 0;
}

// The last two of the six digits are the level: level_idc 40 (0x28) turns 42e01f into 42e028,
// leaving the profile digits alone.
std::string with_h264_level(std::string_view sdp, uint8_t level_idc) {
    static constexpr std::string_view kKey = "profile-level-id=";
    static constexpr char kHex[] = "0123456789abcdef";
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out(sdp);
    for (size_t line = 0; line < out.size();) {
        size_t end = out.find('\n', line);
        if (end == std::string::npos) end = out.size();
        // A view into `out`, which stays valid because the writes below replace single characters
        // and do not change the length.
        const std::string_view text = std::string_view(out).substr(line, end - line);
        if (text.starts_with("a=fmtp:")) {
            for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
                // The key must start a parameter: after the payload type's space or a ';'.
                if (text[at - 1] != ' ' && text[at - 1] != ';') continue;
                const size_t value = at + kKey.size();
                size_t digits = 0;
                while (value + digits < text.size() && is_hex(text[value + digits])) ++digits;
                const bool ends = value + digits == text.size() || text[value + digits] == ';' ||
                                  text[value + digits] == '\r' || text[value + digits] == ' ';
                // A shorter value must be skipped, or the two writes would land on whatever
                // follows it.
                if (digits != 6 || !ends) continue;
                out[line + value + 4] = kHex[level_idc >> 4];
                out[line + value + 5] = kHex[level_idc & 0xf];
            }
        }
        line = end + 1;
    }
    return out;
}

// CR LF, a lone CR and a lone LF all count as line breaks and come out as CR LF, even when no Opus
// line is edited.
std::string munge_opus_fmtp(std::string_view sdp) {
    std::string text;
    text.reserve(sdp.size() + 128);
    for (size_t i = 0; i < sdp.size(); ++i) {
        if (sdp[i] == '\r') {
            text += '\n';
            if (i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
        } else {
            text += sdp[i];
        }
    }

    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }

    bool in_audio = false;
    // Set by the rtpmap line, so an fmtp line counts only when it comes after that line in the
    // same audio section.
    std::optional<std::string> opus_pt;
    std::optional<size_t> target;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("m=")) {
            in_audio = line.starts_with("m=audio");
            opus_pt.reset();
            continue;
        }
        if (!in_audio) continue;
        if (line.starts_with("a=rtpmap:") && ascii_lower(line).find("opus/48000") != std::string::npos) {
            size_t end = 9;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            if (end > 9) opus_pt = line.substr(9, end - 9);
        }
        // The space after the payload type keeps 11 from matching "a=fmtp:111".
        if (opus_pt && line.starts_with("a=fmtp:" + *opus_pt + " ")) target = i;
    }

    // A target is only ever recorded while an Opus payload is known, so it stands on its own: a
    // later section (video after audio, say) that resets the payload must not cancel the edit.
    if (target) lines[*target] = with_opus_params(lines[*target]);

    std::string out;
    out.reserve(text.size() + lines.size() + 160);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Breaks go between lines, not after each. Text that ended in a break left an empty last
        // piece above, which gives the break back; text without one gains none.
        if (i > 0) out += "\r\n";
        out += lines[i];
    }
    return out;
}

}  // namespace orvel::rtc
