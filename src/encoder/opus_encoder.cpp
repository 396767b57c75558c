#include "encoder/opus_encoder.h"

#include "core/log.h"

#include <opus/opus.h>

#include <algorithm>
#include <string>

namespace orvel {
namespace {

// "<call>: <libopus text>", the form every libopus failure is reported in.
std::string opus_failure(std::string_view call, int code) { return fmt::format("{}: {}", call, opus_strerror(code)); }

}  // namespace

bool OpusAudioEncoder::set_bitrate(int32_t bitrate_bps) {
    return opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_bps)) == OPUS_OK;
}

Result<std::unique_ptr<OpusAudioEncoder>> OpusAudioEncoder::create(int32_t bitrate_bps) {
    int status = OPUS_OK;
    ::OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &status);
    if (status != OPUS_OK || encoder == nullptr) {
        if (encoder != nullptr) opus_encoder_destroy(encoder);
        return Error("opus init",
                     Error(opus_failure("opus_encoder_create", status == OPUS_OK ? OPUS_ALLOC_FAIL : status)));
    }
    status = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate_bps));
    if (status != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return Error("opus bitrate", Error(opus_failure("opus_encoder_ctl", status)));
    }
    // In-band FEC lets a receiver rebuild a lost frame from the next one; a refusal only costs that.
    (void)opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    return std::unique_ptr<OpusAudioEncoder>(new OpusAudioEncoder(encoder));
}

OpusAudioEncoder::OpusAudioEncoder(::OpusEncoder* encoder) : encoder_(encoder) {
    pending_.reserve(kInitialPendingCapacity);
}

OpusAudioEncoder::~OpusAudioEncoder() { opus_encoder_destroy(encoder_); }

uint64_t OpusAudioEncoder::delay_ns() const {
    opus_int32 samples = 0;
    if (opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&samples)) != OPUS_OK || samples < 0) return 0;
    return static_cast<uint64_t>(samples) * 1'000'000'000ULL / kSampleRate;
}

void OpusAudioEncoder::encode(std::span<const float> interleaved, std::vector<EncodedAudioPacket>& out) {
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());

    // Frames are encoded straight out of `pending` and the consumed prefix is dropped once at the
    // end, so the leftover moves to the front a single time per call.
    size_t consumed = 0;
    while (pending_.size() - consumed >= kFrameValues) {
        auto packet = std::make_shared<std::vector<uint8_t>>(kMaxPacketBytes);
        const opus_int32 written =
            opus_encode_float(encoder_, pending_.data() + consumed, static_cast<int>(kFrameSamples), packet->data(),
                              static_cast<opus_int32>(kMaxPacketBytes));
        consumed += kFrameValues;
        if (written < 0) {
            log::warn(log::target::opus, "[OrvelStream] opus encode failed: {}",
                      opus_failure("opus_encode_float", written));
            continue;
        }
        packet->resize(std::min(static_cast<size_t>(written), kMaxPacketBytes));
        out.push_back(EncodedAudioPacket{std::move(packet), kPacketDurationNs});
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

std::vector<EncodedAudioPacket> OpusAudioEncoder::encode(std::span<const float> interleaved) {
    std::vector<EncodedAudioPacket> out;
    encode(interleaved, out);
    return out;
}

}  // namespace orvel
