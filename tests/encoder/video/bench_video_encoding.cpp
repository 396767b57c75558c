// Figures for the video path: BGRA -> NV12 conversion (with and without scaling) against
// libswscale on the same frames, and libx264 encoding of screen-like 1080p content.
//
//   bench_video_encoding [iterations] [convert|encode]   (both parts by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "core/clock.h"
#include "core/log.h"
#include "encoder/h264_encoder.h"
#include "encoder/nv12_converter.h"
#include "encoder/video/test_pictures.h"

using namespace orvel;

namespace {

// Measures BGRA to NV12 conversion and H.264 encoding on prepared pictures and prints one line of
// figures per setup. main runs the conversion part first, where time_ms drives three converters
// over the same frames, then the encoding part, where bench_x264 times each encode call itself and
// adds up the output bytes. Pictures are built before the clocks start, so drawing them is not
// part of a figure. median_ms sorts its own copy, takes the upper middle value for an even count
// and gives 0 for an empty list.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Sums the time of all threads in the process, so work by x264's own threads is included; only the
// difference of two readings is of use.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Counts the calling thread alone, so work that a body hands to other threads is missing from it.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall-clock median and best, and the median of the CPU time this thread spent: on a shared,
// busy machine the CPU figure is the one that does not depend on what else runs.
struct Timing {
    double median = 0, best = 0, cpu = 0;
};

// iterations must be at least 1, because the minimum of an empty list is dereferenced below; main
// passes 5 or more. Iteration 0 runs twice, and its first run goes unrecorded.
Timing time_ms(int iterations, const std::function<void(int)>& body) {
    body(0);  // warm up caches and first-use allocations
    std::vector<double> t, cpu;
    t.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        // The CPU clock is read outside the two wall-clock readings, so its own call does not add
        // to the wall time.
        const double c = thread_cpu_ms();
        const uint64_t a = now_ns();
        body(i);
        t.push_back(static_cast<double>(now_ns() - a) / 1e6);
        cpu.push_back(thread_cpu_ms() - c);
    }
    Timing r;
    r.cpu = median_ms(std::move(cpu));
    // Must come before t is moved away in the next step.
    r.best = *std::min_element(t.begin(), t.end());
    r.median = median_ms(std::move(t));
    return r;
}

struct Swscale {
    SwsContext* ctx = nullptr;
    uint32_t out_w, out_h;
    std::vector<uint8_t> out;
    Swscale(uint32_t in_w, uint32_t in_h, uint32_t ow, uint32_t oh) : out_w(ow), out_h(oh) {
        ctx = sws_getContext(static_cast<int>(in_w), static_cast<int>(in_h), AV_PIX_FMT_BGRA, static_cast<int>(ow),
                             static_cast<int>(oh), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
        const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range input (1) and limited-range output (0) with BT.709 coefficients; 1 << 16 is a
        // factor of 1.0 for contrast and saturation, so neither is changed.
        sws_setColorspaceDetails(ctx, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
        out.resize(nv12_buffer_size(ow, oh));
    }
    ~Swscale() { sws_freeContext(ctx); }
    void run(const testpic::Picture& p) {
        const uint8_t* src[4] = {p.data.data(), nullptr, nullptr, nullptr};
        const int ss[4] = {static_cast<int>(p.stride), 0, 0, 0};
        uint8_t* dst[4] = {out.data(), out.data() + nv12_luma_size(out_w, out_h), nullptr, nullptr};
        const int ds[4] = {static_cast<int>(out_w), static_cast<int>(nv12_chroma_stride(out_w)), 0, 0};
        sws_scale(ctx, src, ss, 0, static_cast<int>(p.height), dst, ds);
    }
};

void bench_conversion(const char* label, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, int iterations) {
    std::vector<testpic::Picture> frames;
    // Four different pictures are taken in turn, and the three converters get them in the same
    // order.
    for (uint32_t i = 0; i < 4; ++i) frames.push_back(testpic::screen_picture(in_w, in_h, i * 17));
    Nv12Converter best(out_w, out_h);
    Nv12Converter portable(out_w, out_h, Nv12Kernel::Portable);
    Swscale sws(in_w, in_h, out_w, out_h);
    const Timing t_best = time_ms(iterations, [&](int i) { (void)best.convert(frames[size_t(i) % 4].frame()); });
    const Timing t_port = time_ms(iterations, [&](int i) { (void)portable.convert(frames[size_t(i) % 4].frame()); });
    const Timing t_sws = time_ms(iterations, [&](int i) { sws.run(frames[size_t(i) % 4]); });
    // Each speed-up is libswscale's time over the chosen kernel's: 3 ms against 1 ms prints 3.0x.
    std::printf(
        "%s, per frame median/best/CPU-median ms: %s %.3f/%.3f/%.3f | portable %.3f/%.3f/%.3f"
        " | libswscale %.3f/%.3f/%.3f | speed-up vs libswscale %.1fx/%.1fx/%.1fx\n",
        label, std::string(nv12_kernel_name(best.kernel())).c_str(), t_best.median, t_best.best, t_best.cpu,
        t_port.median, t_port.best, t_port.cpu, t_sws.median, t_sws.best, t_sws.cpu, t_sws.median / t_best.median,
        t_sws.best / t_best.best, t_sws.cpu / t_best.cpu);
}

void bench_x264(const char* content, const char* preset, int threads, int frames_count,
                const std::vector<testpic::Picture>& frames) {
    H264EncoderConfig cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.fps = 60;
    cfg.bitrate_kbps = 8000;
    // With no hardware candidates, create goes straight to the software encoder.
    cfg.hardware_encoders.clear();
    cfg.software_preset = preset;
    cfg.software_threads = threads;
    auto enc = H264Encoder::create(cfg);
    if (!enc) {
        std::printf("libx264 %s: %s\n", preset, enc.error().full_text().c_str());
        return;
    }
    size_t bytes = 0;
    std::vector<double> t;
    // CPU time of the whole process (all encoder threads): the cost on a machine of its own,
    // whatever else runs here at the same time.
    const double cpu_start = cpu_ms();
    for (int i = 0; i < frames_count; ++i) {
        const uint64_t a = now_ns();
        auto r = enc.value()->encode(frames[size_t(i) % frames.size()].frame(),
                                     1'000'000'000ULL + uint64_t(i) * 16'666'667ULL, false);
        t.push_back(static_cast<double>(now_ns() - a) / 1e6);
        if (r)
            for (const auto& f : r.value()) bytes += f.data.size();
    }
    const double cpu_per_frame = (cpu_ms() - cpu_start) / frames_count;
    // Drops the first ten calls from the median, where start-up costs would sit. The copy must be
    // made before t is sorted, or the ten fastest calls would go instead.
    std::vector<double> steady(t.begin() + std::min<size_t>(t.size(), 10), t.end());
    std::sort(t.begin(), t.end());
    const double p90 = t.empty() ? 0 : t[t.size() * 9 / 10];
    // The output rate is bits per frame times 60: 3,333,333 bytes over 200 frames give about 8000
    // kbit/s.
    std::printf(
        "libx264 1920x1080 8000 kbit/s %-9s %-9s threads %d: median %6.2f ms/frame, best %6.2f, p90 %6.2f ms,"
        " CPU %6.2f ms/frame, output %5.0f kbit/s (conversion included)\n",
        content, preset[0] ? preset : "(default)", threads, median_ms(steady), t.empty() ? 0 : t[0], p90, cpu_per_frame,
        double(bytes) * 8 * 60 / frames_count / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    log::init_with("warn", "never");
    // atoi gives 0 for text that is no number, which the lower bound turns into 5.
    const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
    const std::string part = argc > 2 ? argv[2] : "";
    if (part != "encode") {
        bench_conversion("BGRA 1920x1080 -> NV12 1920x1080", 1920, 1080, 1920, 1080, iterations);
        bench_conversion("BGRA 2560x1440 -> NV12 1920x1080", 2560, 1440, 1920, 1080, iterations);
    }
    if (part == "convert") return 0;
    // Moving screen content: a cursor-sized block and a bar move, the rest stays.
    std::vector<testpic::Picture> frames;
    for (uint32_t i = 0; i < 16; ++i) frames.push_back(testpic::screen_picture(1920, 1080, i));
    // The default 100 iterations give 200 frames; the floor of 60 is one second at 60 fps.
    const int encode_frames = std::max(60, iterations * 2);
    for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
        for (int threads : {1, 2, 4}) bench_x264("desktop", preset, threads, encode_frames, frames);
    }
    bench_x264("desktop", "", 0, encode_frames, frames);  // the built-in choice

    // The whole desktop scrolling by 6 rows a frame: every macroblock changes.
    const testpic::Picture tall = testpic::screen_picture(1920, 1080 + 16 * 6, 0);
    std::vector<testpic::Picture> scrolling;
    for (uint32_t i = 0; i < 16; ++i) {
        testpic::Picture p = testpic::blank(1920, 1080);
        // Picture i starts i * 6 rows down: the last one covers rows 90 to 1169 of 1176. The flat
        // copy keeps rows aligned only while both pictures, each 1920 wide, have the same stride.
        std::copy_n(tall.data.begin() + static_cast<std::ptrdiff_t>(size_t{i} * 6 * tall.stride), p.data.size(),
                    p.data.begin());
        scrolling.push_back(std::move(p));
    }
    for (const char* preset : {"ultrafast", "superfast", ""})
        bench_x264("scrolling", preset, 0, encode_frames, scrolling);
    return 0;
}
