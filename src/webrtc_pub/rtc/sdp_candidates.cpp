/*
 * Writes local ICE candidates into SDP text. Both public writers cut the offer into lines and
 * match a candidate to a section by counting "m=" lines from zero. offer_with_candidates copies
 * the whole offer and adds to it, while trickle_fragment picks out the few lines a fragment needs.
 */
#include "webrtc_pub/rtc/sdp_candidates.h"

namespace orvel::rtc {
namespace {

// The lines are views into `text`, so they and the sections made from them must not outlive the
// offer. Blank lines are kept, and a final line feed adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

void add_line(std::string& out, std::string_view line) {
    out += line;
    out += "\r\n";
}

struct Section {
    std::string_view m_line;
    std::string_view mid;
};

std::vector<Section> sections_of(const std::vector<std::string_view>& lines) {
    std::vector<Section> sections;
    for (std::string_view line : lines) {
        if (line.starts_with("m=")) {
            sections.push_back({line, {}});
        } else if (!sections.empty() && line.starts_with("a=mid:") && sections.back().mid.empty()) {
            sections.back().mid = line.substr(6);
        }
    }
    return sections;
}

}  // namespace

bool is_relay_candidate(std::string_view candidate) { return candidate.find(" typ relay") != std::string_view::npos; }

std::string offer_with_candidates(std::string_view offer, const std::vector<LocalCandidate>& candidates,
                                  bool complete) {
    const std::vector<std::string_view> lines = lines_of(offer);
    std::string out;
    out.reserve(offer.size() + candidates.size() * 96);
    // Stays -1 through the session-level lines, for which close_section does nothing.
    int section = -1;
    auto close_section = [&] {
        if (section < 0) return;
        bool any = false;
        for (const auto& c : candidates) {
            if (c.end_of_candidates || c.mline != static_cast<unsigned>(section)) continue;
            add_line(out, "a=" + c.candidate);
            any = true;
        }
        // With one candidate, for section 1, and `complete` set, section 0 gets just the end line
        // and section 1 gets the candidate and its end line.
        if (complete && (any || section == 0)) add_line(out, "a=end-of-candidates");
    };
    for (std::string_view line : lines) {
        if (line.starts_with("m=")) {
            close_section();
            ++section;
        }
        add_line(out, line);
    }
    // No "m=" line follows the last section to close it.
    close_section();
    return out;
}

std::string trickle_fragment(std::string_view offer, const std::vector<LocalCandidate>& candidates, bool complete) {
    const std::vector<std::string_view> lines = lines_of(offer);
    std::string out;
    std::string_view ufrag, pwd;
    for (std::string_view line : lines) {
        // `out` is still empty only until the first group line is written, so a second one is
        // skipped.
        if (line.starts_with("a=group:BUNDLE") && out.empty()) add_line(out, line);
        if (line.starts_with("a=ice-ufrag:") && ufrag.empty()) ufrag = line;
        if (line.starts_with("a=ice-pwd:") && pwd.empty()) pwd = line;
    }
    if (!ufrag.empty()) add_line(out, ufrag);
    if (!pwd.empty()) add_line(out, pwd);
    const std::vector<Section> sections = sections_of(lines);
    for (size_t i = 0; i < sections.size(); ++i) {
        bool any = false;
        for (const auto& c : candidates) any = any || (!c.end_of_candidates && c.mline == i);
        // Section 0 stands in when gathering ended with nothing to report, so the end line still
        // has a section to sit in.
        if (!any && !(complete && i == 0)) continue;
        add_line(out, sections[i].m_line);
        if (!sections[i].mid.empty()) add_line(out, std::string("a=mid:") + std::string(sections[i].mid));
        for (const auto& c : candidates) {
            if (!c.end_of_candidates && c.mline == i) add_line(out, "a=" + c.candidate);
        }
        if (complete) add_line(out, "a=end-of-candidates");
    }
    return out;
}

}  // namespace orvel::rtc
