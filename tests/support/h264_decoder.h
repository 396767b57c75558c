// Decodes the capture's access units with libavcodec's H.264 decoder, for checks on the pictures.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace orvel::testing {

struct Rgb {
    int r, g, b;
};

// Whether `got` is `want` (0xRRGGBB) give or take what the encoder's loss leaves, per channel.
inline bool near(Rgb got, uint32_t want, int tolerance = 24) {
    // The bounds are inclusive. For a want of 0xFF8000 the channels are 255, 128 and 0, and with
    // the default tolerance a green from 104 to 152 passes.
    const int r = static_cast<int>((want >> 16) & 0xFF), g = static_cast<int>((want >> 8) & 0xFF),
              b = static_cast<int>(want & 0xFF);
    return std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance;
}

// "(r, g, b)", for a failed expectation's message.
inline std::string show(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// One decoded picture, kept as 8-bit 4:2:0 planes.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool key = false;
    std::vector<uint8_t> y, u, v;

    // BT.709 limited range back to RGB.
    Rgb rgb_at(int x, int yy) const {
        // The rows lie directly behind one another, so `x` and `yy` have to be inside the picture;
        // nothing here checks them.
        const double Y = y[static_cast<size_t>(yy * width + x)] - 16.0;
        // Rounded up as in decode(), which lays the chroma planes out with this row length: a
        // width of 5 has 3 chroma samples per row.
        const int cw = (width + 1) / 2;
        const double U = u[static_cast<size_t>((yy / 2) * cw + x / 2)] - 128.0;
        const double V = v[static_cast<size_t>((yy / 2) * cw + x / 2)] - 128.0;
        // Rounds to nearest after limiting. White, Y = 235 with neutral chroma, gives 1.164 * 219
        // = 254.9 and so 255.
        auto clamp = [](double c) { return c < 0 ? 0 : c > 255 ? 255 : static_cast<int>(c + 0.5); };
        return {clamp(1.164 * Y + 1.793 * V), clamp(1.164 * Y - 0.213 * U - 0.533 * V), clamp(1.164 * Y + 2.112 * U)};
    }
};

class H264Decoder {
public:
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        // Decoding frames on several threads would hold pictures back, and decode() could not
        // return a unit's picture at once.
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~H264Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // The constructor cannot return an error, so ask this before the first decode().
    bool ok() const { return ok_; }

    // Feeds one access unit; returns the pictures it completed (with low delay: exactly one).
    std::vector<DecodedPicture> decode(const std::vector<uint8_t>& unit) {
        std::vector<DecodedPicture> out;
        // The unit is copied because the decoder wants padding bytes behind the data, which
        // av_new_packet() allocates and a plain vector does not have.
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet_->data);
        const int sent = avcodec_send_packet(ctx_, packet_);
        // The decoder keeps what it needs of an accepted packet, so the packet can be emptied here
        // for the next call, whatever the result.
        av_packet_unref(packet_);
        if (sent < 0) {
            ++errors_;
            return out;
        }
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            DecodedPicture p;
            p.width = frame_->width;
            p.height = frame_->height;
            p.key = frame_->key_frame != 0;
            const int cw = (p.width + 1) / 2;
            const int ch = (p.height + 1) / 2;
            p.y.resize(static_cast<size_t>(p.width * p.height));
            p.u.resize(static_cast<size_t>(cw * ch));
            p.v.resize(static_cast<size_t>(cw * ch));
            for (int r = 0; r < p.height; ++r) {
                // Copied row by row, as the decoder's rows may be longer than the picture is wide
                // (linesize includes alignment).
                std::copy_n(frame_->data[0] + r * frame_->linesize[0], p.width, p.y.begin() + r * p.width);
            }
            for (int r = 0; r < ch; ++r) {
                std::copy_n(frame_->data[1] + r * frame_->linesize[1], cw, p.u.begin() + r * cw);
                std::copy_n(frame_->data[2] + r * frame_->linesize[2], cw, p.v.begin() + r * cw);
            }
            av_frame_unref(frame_);
            out.push_back(std::move(p));
        }
        return out;
    }
    int errors() const { return errors_; }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool ok_ = false;
    int errors_ = 0;
};

// NAL unit types present in an Annex B access unit.
inline std::vector<int> nal_types(const std::vector<uint8_t>& unit) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        // A four-byte start code matches from its second zero: in 00 00 00 01 67 the match is at
        // index 1 and the type is 0x67 & 0x1F = 7. Types are listed in stream order, repeats
        // included.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            types.push_back(unit[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

}  // namespace orvel::testing
