/*
 * Cuts the text into scheme, host and port as views into the caller's string, checks each part,
 * and joins host and port again. A failed check returns an empty string, so the caller learns that
 * the text was refused but not why.
 */
#include "webrtc_pub/rtc/stun_url.h"

namespace orvel::rtc {

std::string stun_for_webrtcbin(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("stun://")) {
        rest = url.substr(7);
    } else if (url.starts_with("stun:")) {
        rest = url.substr(5);
    } else {
        return {};
    }
    std::string_view host = rest, port;
    if (rest.starts_with("[")) {  // [IPv6]:port
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) return {};
            port = after.substr(1);
        }
    } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return {};
    }
    if (host.empty()) return {};
    for (char c : host) {
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == 0x7f) return {};
    }
    unsigned long port_number = 3478;
    if (!port.empty()) {
        // Five digits keep the sum below 100000, so it cannot overflow before the range check;
        // "00080" passes and becomes 80.
        if (port.size() > 5) return {};
        port_number = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return {};
            port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port_number == 0 || port_number > 65535) return {};
    }
    return "stun://" + std::string(host) + ":" + std::to_string(port_number);
}

}  // namespace orvel::rtc
