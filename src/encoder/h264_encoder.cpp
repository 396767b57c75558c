#include "encoder/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "encoder/annexb.h"
#include "encoder/h264_level.h"
#include "encoder/nv12_converter.h"
#include "encoder/quality.h"

namespace orvel {
namespace {

// 100-ns units, as the capture clock is carried through the encoder.
constexpr AVRational kTimeBase{1, 10'000'000};
// Real-time 1080p60 screen content (measured with tests/encoder/video/bench_video_encoding):
// on two cores only ultrafast leaves room for capture and conversion; with four or more, slice
// threads make superfast (deblocking, better motion search) affordable.
const char* default_x264_preset() { return std::thread::hardware_concurrency() >= 4 ? "superfast" : "ultrafast"; }

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return fmt::format("{} (averror {})", buf, err);
}

Error av_error(std::string context, int err) { return Error(std::move(context), Error(av_error_text(err))); }

// The last error libav reported on this thread: the real reason behind a generic failure code
// (for example the missing driver library behind a hardware encoder that does not open).
thread_local std::string last_av_error;

// libav's own chatter (a failing hardware probe is loud) goes to our log at debug level only.
void route_av_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void* avcl, int level, const char* fmt, va_list vl) {
            if (level > AV_LOG_VERBOSE) return;
            const log::Level ours = level <= AV_LOG_WARNING ? log::Level::Debug : log::Level::Trace;
            const bool logged = log::enabled(log::target::encoder, ours);
            if (level > AV_LOG_ERROR && !logged) return;
            char line[1024];
            int print_prefix = 0;
            va_list copy;
            va_copy(copy, vl);
            av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
            va_end(copy);
            std::string_view text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            if (text.empty()) return;
            if (level <= AV_LOG_ERROR) last_av_error.assign(text);
            if (logged) {
                const char* name = avcl ? av_default_item_name(avcl) : nullptr;
                log::write(ours, log::target::encoder, fmt::format("libav: [{}] {}", name ? name : "-", text));
            }
        });
    });
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct PoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;
using PoolPtr = std::unique_ptr<AVBufferPool, PoolDeleter>;

uint32_t even_floor(uint32_t v) { return std::max<uint32_t>(2, v & ~1u); }

// Everything one opened codec needs; the probe and the real encoder share it.
struct OpenCodec {
    CodecContextPtr ctx;
    BufferPtr hw_device;  // h264_vaapi only
    bool hardware = false;
};

Result<BufferPtr> vaapi_device() {
    std::error_code ec;
    std::string node;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0 && (node.empty() || entry.path().string() < node)) {
            node = entry.path().string();
        }
    }
    if (node.empty()) return Error("no DRM render node");
    AVBufferRef* dev = nullptr;
    const int rc = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
    if (rc < 0) return av_error(fmt::format("VAAPI device {} unavailable", node), rc);
    return BufferPtr(dev);
}

// The rate control's buffer: half a second at the bitrate. Over any stretch of time the encoder
// sends at most the bitrate plus what the buffer holds, and after a lower rate is set the buffer
// is full of the old rate's allowance: with a buffer of a whole second (the length of a GOP) the
// second after a cut carried up to twice the new rate, into a path that had just shown it could
// not take the old one.
int vbv_bits(int64_t bitrate_bps) {
    return static_cast<int>(std::min<int64_t>(bitrate_bps / 2, std::numeric_limits<int>::max()));
}

Result<OpenCodec> open_codec(const std::string& name, const H264EncoderConfig& cfg, uint32_t w, uint32_t h,
                             uint32_t bitrate_bps, bool hardware) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return Error("not in this libavcodec");

    OpenCodec out;
    out.hardware = hardware;
    if (name == "h264_vaapi") {
        auto dev = vaapi_device();
        if (!dev) return std::move(dev).error();
        out.hw_device = std::move(dev).value();
    }

    out.ctx.reset(avcodec_alloc_context3(codec));
    if (!out.ctx) return Error("out of memory");
    AVCodecContext* c = out.ctx.get();
    c->width = static_cast<int>(w);
    c->height = static_cast<int>(h);
    c->time_base = kTimeBase;
    c->framerate = AVRational{static_cast<int>(cfg.fps), 1};
    // One frame longer than the capture loop's one-second keyframe, so the loop's keyframe is the
    // one that lands each second; with both at exactly a second, two went out back to back now and
    // then.
    c->gop_size = static_cast<int>(cfg.fps) + 1;
    c->keyint_min = static_cast<int>(cfg.fps);
    c->max_b_frames = 0;
    c->bit_rate = bitrate_bps;
    c->rc_max_rate = bitrate_bps;
    c->rc_min_rate = bitrate_bps;
    c->rc_buffer_size = vbv_bits(bitrate_bps);
    c->color_range = AVCOL_RANGE_MPEG;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    // The converter averages each 2x2 block, so chroma sits between the luma samples.
    c->chroma_sample_location = AVCHROMA_LOC_CENTER;
    c->pix_fmt = AV_PIX_FMT_NV12;
    // SPS/PPS arrive once as the global header and are put in front of every keyframe by us, so
    // every encoder yields the same stream shape.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The SPS names the level the offer names for this size, rate and bitrate (h264_level.h);
    // left to itself an encoder picks its own, which need not be the negotiated one.
    const uint8_t level = h264_level_idc(w, h, cfg.fps, bitrate_bps / 1000);
    c->level = level;

    AVDictionary* opts = nullptr;
    if (name == "libx264") {
        av_dict_set(&opts, "preset", cfg.software_preset.empty() ? default_x264_preset() : cfg.software_preset.c_str(),
                    0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "profile", "baseline", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        // A changed screen is not a reason for an extra IDR: the GOP alone sets the keyframes.
        av_dict_set(&opts, "x264-params", "scenecut=0:aud=0", 0);
        int threads = cfg.software_threads;
        if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        c->thread_count = threads;
    } else if (name == "h264_vaapi") {
        c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        av_dict_set(&opts, "rc_mode", "CBR", 0);
        av_dict_set(&opts, "aud", "0", 0);
        AVBufferRef* frames = av_hwframe_ctx_alloc(out.hw_device.get());
        if (!frames) return Error("out of memory");
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = c->width;
        fc->height = c->height;
        fc->initial_pool_size = 4;
        if (const int rc = av_hwframe_ctx_init(frames); rc < 0) {
            av_buffer_unref(&frames);
            return av_error("VAAPI frames unavailable", rc);
        }
        c->hw_frames_ctx = frames;
    } else if (name == "h264_nvenc") {
        av_dict_set(&opts, "preset", "p1", 0);
        av_dict_set(&opts, "tune", "ull", 0);
        av_dict_set(&opts, "rc", "cbr", 0);
        av_dict_set(&opts, "profile", "baseline", 0);
        av_dict_set(&opts, "zerolatency", "1", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        av_dict_set(&opts, "delay", "0", 0);
        // NVENC takes the level from its own option, not from the context.
        av_dict_set(&opts, "level", std::string(h264_level_name(level)).c_str(), 0);
    } else if (name == "h264_qsv") {
        c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        av_dict_set(&opts, "forced_idr", "1", 0);
        av_dict_set(&opts, "async_depth", "1", 0);
        av_dict_set(&opts, "look_ahead", "0", 0);
    } else {
        c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
    }
    const int rc = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) return av_error("open failed", rc);
    return out;
}

// A hardware encoder counts only once it has turned a picture into a packet.
Status probe_encode(OpenCodec& oc) {
    AVCodecContext* c = oc.ctx.get();
    FramePtr sw(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!sw || !pkt) return Error("out of memory");
    sw->format = AV_PIX_FMT_NV12;
    sw->width = c->width;
    sw->height = c->height;
    if (const int rc = av_frame_get_buffer(sw.get(), 0); rc < 0) return av_error("test frame", rc);
    for (int y = 0; y < c->height; ++y)
        std::memset(sw->data[0] + y * sw->linesize[0], 16, static_cast<size_t>(c->width));
    for (int y = 0; y < c->height / 2; ++y)
        std::memset(sw->data[1] + y * sw->linesize[1], 128, static_cast<size_t>(c->width));
    sw->pts = 0;
    AVFrame* submit = sw.get();
    FramePtr hw;
    if (c->hw_frames_ctx) {
        hw.reset(av_frame_alloc());
        if (!hw) return Error("out of memory");
        if (const int rc = av_hwframe_get_buffer(c->hw_frames_ctx, hw.get(), 0); rc < 0)
            return av_error("test surface", rc);
        if (const int rc = av_hwframe_transfer_data(hw.get(), sw.get(), 0); rc < 0) return av_error("test upload", rc);
        hw->pts = 0;
        submit = hw.get();
    }
    if (const int rc = avcodec_send_frame(c, submit); rc < 0) return av_error("test frame rejected", rc);
    if (const int rc = avcodec_send_frame(c, nullptr); rc < 0) return av_error("test flush rejected", rc);
    for (;;) {
        const int rc = avcodec_receive_packet(c, pkt.get());
        if (rc == 0) return {};
        if (rc == AVERROR_EOF) return Error("no packet for the test frame");
        if (rc != AVERROR(EAGAIN)) return av_error("test frame not encoded", rc);
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool force_software_encoder_requested(const char* value) {
    if (!value) return false;
    const std::string_view v(value);
    return v == "1" || ascii_iequals(v, "true");
}

struct H264Encoder::Impl {
    H264EncoderConfig config;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitrate_bps = 0;
    std::string codec_name;
    OpenCodec codec;
    Nv12Converter converter;
    PoolPtr pool;       // NV12 pictures; with a synchronous encoder one buffer goes round
    FramePtr frame;     // the system-memory picture handed to the encoder
    FramePtr hw_frame;  // its GPU copy (h264_vaapi)
    PacketPtr packet;
    std::vector<uint8_t> sequence_header;
    int64_t last_pts = std::numeric_limits<int64_t>::min();

    Impl(uint32_t w, uint32_t h) : converter(w, h) { converter.set_trim_odd_edge(true); }

    void set_sequence_header_from(const uint8_t* data, int size) {
        if (data && size > 0) {
            sequence_header =
                annexb::sequence_header_from_extradata(std::span<const uint8_t>(data, static_cast<size_t>(size)));
        } else {
            sequence_header.clear();
        }
    }

    // Puts the picture into `frame`: converted into a pool buffer, or (a picture converted
    // already) referenced where it lies, or copied when the encoder may keep it past the call.
    Status fill_from(const BgraFrame& in);
    Status fill_from_nv12(const uint8_t* nv12);
    void describe_frame(AVBufferRef* buf);
    Result<std::vector<EncodedFrame>> submit(uint64_t timestamp_ns, bool force_keyframe);
    Status receive_all(std::vector<EncodedFrame>& out);
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(uint32_t width, uint32_t height, uint32_t fps,
                                                         uint32_t bitrate_kbps) {
    H264EncoderConfig cfg;
    cfg.width = width;
    cfg.height = height;
    cfg.fps = fps;
    cfg.bitrate_kbps = bitrate_kbps;
    return create(cfg);
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(const H264EncoderConfig& cfg) {
    route_av_log();
    if (cfg.width == 0 || cfg.height == 0)
        return Error(fmt::format("invalid output size {}x{}", cfg.width, cfg.height));
    if (cfg.width > 16384 || cfg.height > 16384) {
        return Error(fmt::format("output size {}x{} is too large", cfg.width, cfg.height));
    }
    if (cfg.fps == 0) return Error("frame rate must not be 0");

    const uint32_t w = even_floor(cfg.width);
    const uint32_t h = even_floor(cfg.height);
    const uint32_t bitrate_bps = std::max(cfg.bitrate_kbps, kMinVideoBitrateKbps) * 1000u;

    auto impl = std::make_unique<Impl>(w, h);
    impl->config = cfg;
    impl->width = w;
    impl->height = h;
    impl->bitrate_bps = bitrate_bps;

    // Hardware first: the first candidate that opens and encodes a picture wins.
    Error hw_failure;
    bool have_hw = false;
    if (force_software_encoder_requested(std::getenv("ORVELSTREAM_FORCE_SW_ENCODER"))) {
        hw_failure = Error("ORVELSTREAM_FORCE_SW_ENCODER set \u2014 skipping HW path");
    } else if (cfg.hardware_encoders.empty()) {
        hw_failure = Error("no hardware H264 encoder configured");
    } else {
        std::string reasons;
        for (const auto& name : cfg.hardware_encoders) {
            last_av_error.clear();
            Status st = [&]() -> Status {
                auto probe = open_codec(name, cfg, w, h, bitrate_bps, true);
                if (!probe) return std::move(probe).error();
                if (auto enc = probe_encode(probe.value()); !enc) return enc.error();
                probe.value().ctx.reset();
                auto real = open_codec(name, cfg, w, h, bitrate_bps, true);
                if (!real) return std::move(real).error();
                impl->codec = std::move(real).value();
                return {};
            }();
            if (st) {
                impl->codec_name = name;
                have_hw = true;
                break;
            }
            if (!reasons.empty()) reasons += "; ";
            reasons += name + ": " + st.error().full_text();
            if (!last_av_error.empty()) reasons += ": " + last_av_error;
        }
        if (!have_hw) hw_failure = Error("no hardware H264 encoder works", Error(reasons));
    }

    if (have_hw) {
        log::info(log::target::encoder, "[OrvelStream/win] H264 encoder: hardware {}", impl->codec_name);
    } else {
        log::info(log::target::encoder, "[OrvelStream/win] H264 encoder: software {} ({})", cfg.software_encoder,
                  hw_failure.full_text());
        if (!avcodec_find_encoder_by_name(cfg.software_encoder.c_str())) {
            return Error("no libavcodec H264 encoder available");
        }
        auto sw = open_codec(cfg.software_encoder, cfg, w, h, bitrate_bps, false);
        if (!sw) return std::move(sw).error().context(fmt::format("{} open failed", cfg.software_encoder));
        impl->codec = std::move(sw).value();
        impl->codec_name = cfg.software_encoder;
    }

    AVCodecContext* c = impl->codec.ctx.get();
    impl->set_sequence_header_from(c->extradata, c->extradata_size);
    if (!impl->sequence_header.empty()) {
        log::info(log::target::encoder, "[OrvelStream/win] H264 SPS/PPS extracted ({} bytes)",
                  impl->sequence_header.size());
    }

    const size_t picture_size = nv12_buffer_size(w, h);
    impl->pool.reset(av_buffer_pool_init(picture_size, av_buffer_alloc));
    impl->frame.reset(av_frame_alloc());
    impl->packet.reset(av_packet_alloc());
    if (!impl->pool || !impl->frame || !impl->packet) return Error("out of memory");
    if (c->hw_frames_ctx) {
        impl->hw_frame.reset(av_frame_alloc());
        if (!impl->hw_frame) return Error("out of memory");
    }
    return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(impl)));
}

Result<std::vector<EncodedFrame>> H264Encoder::encode(const BgraFrame& frame, uint64_t timestamp_ns,
                                                      bool force_keyframe) {
    if (auto st = impl_->fill_from(frame); !st) return st.error();
    return impl_->submit(timestamp_ns, force_keyframe);
}

Result<std::vector<EncodedFrame>> H264Encoder::encode_nv12(const uint8_t* nv12, uint64_t timestamp_ns,
                                                           bool force_keyframe) {
    if (auto st = impl_->fill_from_nv12(nv12); !st) return st.error();
    return impl_->submit(timestamp_ns, force_keyframe);
}

uint32_t H264Encoder::coded_side(uint32_t side) { return even_floor(side); }

Status H264Encoder::Impl::fill_from(const BgraFrame& in) {
    AVFrame* f = frame.get();
    av_frame_unref(f);
    // A picture buffer no longer referenced by the encoder comes back from the pool, so a
    // synchronous encoder cycles through one buffer and nothing is allocated per frame.
    AVBufferRef* buf = av_buffer_pool_get(pool.get());
    if (!buf) return Error("out of memory");
    f->buf[0] = buf;
    if (auto st = converter.convert_into(in, buf->data); !st) {
        av_frame_unref(f);
        return st.error();
    }
    describe_frame(buf);
    return {};
}

Status H264Encoder::Impl::fill_from_nv12(const uint8_t* nv12) {
    AVFrame* f = frame.get();
    av_frame_unref(f);
    const size_t size = nv12_buffer_size(width, height);
    // libx264 copies the picture in while it encodes, and a hardware surface is filled from it
    // before submitting; another hardware encoder may keep a system-memory picture queued, so it
    // gets a copy of its own.
    if (codec.hardware && !hw_frame) {
        AVBufferRef* buf = av_buffer_pool_get(pool.get());
        if (!buf) return Error("out of memory");
        std::memcpy(buf->data, nv12, size);
        describe_frame(buf);
        return {};
    }
    auto* data = const_cast<uint8_t*>(nv12);  // libavcodec's frames are not const; nobody writes
    AVBufferRef* buf = av_buffer_create(
        data, size, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!buf) return Error("out of memory");
    describe_frame(buf);
    return {};
}

void H264Encoder::Impl::describe_frame(AVBufferRef* buf) {
    AVFrame* f = frame.get();
    uint8_t* data = buf->data;
    f->buf[0] = buf;
    f->format = AV_PIX_FMT_NV12;
    f->width = static_cast<int>(width);
    f->height = static_cast<int>(height);
    f->data[0] = data;
    f->linesize[0] = static_cast<int>(width);
    f->data[1] = data + nv12_luma_size(width, height);
    f->linesize[1] = static_cast<int>(nv12_chroma_stride(width));
    f->color_range = AVCOL_RANGE_MPEG;
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    f->colorspace = AVCOL_SPC_BT709;
    f->chroma_location = AVCHROMA_LOC_CENTER;
}

Result<std::vector<EncodedFrame>> H264Encoder::Impl::submit(uint64_t timestamp_ns, bool force_keyframe) {
    AVCodecContext* c = codec.ctx.get();
    AVFrame* f = frame.get();

    // Timestamps travel in 100-ns units; the encoder needs them strictly increasing.
    int64_t pts = static_cast<int64_t>(timestamp_ns / 100);
    if (last_pts != std::numeric_limits<int64_t>::min() && pts <= last_pts) pts = last_pts + 1;
    f->pts = pts;
    f->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    AVFrame* submit = f;
    if (hw_frame) {
        av_frame_unref(hw_frame.get());
        if (const int rc = av_hwframe_get_buffer(c->hw_frames_ctx, hw_frame.get(), 0); rc < 0) {
            return av_error("hardware surface unavailable", rc);
        }
        if (const int rc = av_hwframe_transfer_data(hw_frame.get(), f, 0); rc < 0) {
            return av_error("upload to the hardware surface failed", rc);
        }
        av_frame_copy_props(hw_frame.get(), f);
        submit = hw_frame.get();
    }

    std::vector<EncodedFrame> out;
    int rc = avcodec_send_frame(c, submit);
    if (rc == AVERROR(EAGAIN)) {
        // The encoder is full. What it has ready is kept (dropping an encoded picture would
        // break every picture that refers to it until the next keyframe).
        if (auto st = receive_all(out); !st) return st.error();
        if (codec.hardware) {
            // A hardware encoder paces its input itself: this picture is skipped.
            log::debug(log::target::encoder, "[OrvelStream/win] async avcodec_send_frame EAGAIN, dropping frame");
            av_frame_unref(f);
            if (hw_frame) av_frame_unref(hw_frame.get());
            return out;
        }
        rc = avcodec_send_frame(c, submit);
        if (rc < 0) return Error(av_error_text(rc));
    } else if (rc < 0) {
        return av_error("avcodec_send_frame failed", rc);
    }
    last_pts = pts;
    av_frame_unref(f);
    if (hw_frame) av_frame_unref(hw_frame.get());
    if (auto st = receive_all(out); !st) return st.error();
    return out;
}

Status H264Encoder::Impl::receive_all(std::vector<EncodedFrame>& out) {
    AVCodecContext* c = codec.ctx.get();
    AVPacket* p = packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(c, p);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return av_error("avcodec_receive_packet failed", rc);

        size_t side_size = 0;
        if (const uint8_t* side = av_packet_get_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, &side_size); side) {
            set_sequence_header_from(side, static_cast<int>(side_size));
            log::info(log::target::encoder, "[OrvelStream/win] H264 stream change ack, SPS/PPS = {} bytes",
                      sequence_header.size());
        }
        EncodedFrame ef;
        ef.keyframe = (p->flags & AV_PKT_FLAG_KEY) != 0;
        if (p->pts != AV_NOPTS_VALUE && p->pts >= 1) {
            const auto t = static_cast<uint64_t>(p->pts);
            ef.timestamp_ns =
                t > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : t * 100;
        }
        annexb::build_access_unit(std::span<const uint8_t>(p->data, static_cast<size_t>(p->size)), ef.keyframe,
                                  sequence_header, ef.data);
        av_packet_unref(p);
        out.push_back(std::move(ef));
    }
}

uint32_t H264Encoder::width() const { return impl_->width; }
uint32_t H264Encoder::height() const { return impl_->height; }
uint32_t H264Encoder::bitrate_bps() const { return impl_->bitrate_bps; }

bool H264Encoder::adapts_rate() const { return impl_->codec_name == "libx264" || impl_->codec_name == "h264_nvenc"; }

bool H264Encoder::set_rate(uint32_t bitrate_kbps, uint32_t fps) {
    if (!adapts_rate() || fps == 0) return false;
    const uint32_t bitrate_bps = std::max(bitrate_kbps, kMinVideoBitrateKbps) * 1000u;
    fps = std::min(fps, impl_->config.fps);
    impl_->bitrate_bps = bitrate_bps;
    // Their rate control gives each picture bitrate / frame rate, the frame rate being the one
    // opened with (zero latency does not read the timestamps): fewer pictures a second are each
    // given their share by scaling the figure it divides. libavcodec compares these fields before
    // every picture and reconfigures the running encoder when they changed.
    const int64_t scaled = int64_t{bitrate_bps} * impl_->config.fps / fps;
    AVCodecContext* c = impl_->codec.ctx.get();
    c->bit_rate = scaled;
    c->rc_max_rate = scaled;
    c->rc_min_rate = scaled;
    c->rc_buffer_size = vbv_bits(scaled);
    return true;
}
const std::string& H264Encoder::codec_name() const { return impl_->codec_name; }
bool H264Encoder::is_hardware() const { return impl_->codec.hardware; }
const std::vector<uint8_t>& H264Encoder::sequence_header() const { return impl_->sequence_header; }

}  // namespace orvel
