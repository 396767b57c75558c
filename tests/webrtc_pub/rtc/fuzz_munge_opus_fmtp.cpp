// The Opus format-line edit takes an SDP text the WebRTC layer produced; it must accept any bytes,
// always produce CR LF line breaks only, never shrink the text, and change nothing on a second pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc_pub/rtc/sdp_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string once = orvel::rtc::munge_opus_fmtp(input);
    if (once.size() < input.size()) std::abort();
    for (size_t i = 0; i < once.size(); ++i) {
        if (once[i] == '\r' && (i + 1 == once.size() || once[i + 1] != '\n')) std::abort();
        if (once[i] == '\n' && (i == 0 || once[i - 1] != '\r')) std::abort();
    }
    if (orvel::rtc::munge_opus_fmtp(once) != once) std::abort();
    return 0;
}
