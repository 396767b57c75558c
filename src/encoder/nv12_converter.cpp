/*
 * Turns BGRA frames of varying size into packed NV12 of one fixed output size. Each frame is
 * checked first, then the scaling tables are rebuilt if the input size changed. Equal sizes go
 * straight through the row-pair converter; otherwise two output rows at a time are scaled into
 * small buffers and converted at once. The tables and row buffers belong to the converter object
 * and are rewritten as it works, so one object serves one call at a time.
 */
#include "encoder/nv12_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "encoder/nv12_kernels.h"

namespace orvel {

Nv12Kernel best_nv12_kernel() {
    static const Nv12Kernel kernel = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Nv12Kernel::Avx2 : Nv12Kernel::Portable;
#else
        return Nv12Kernel::Portable;
#endif
    }();
    return kernel;
}

std::string_view nv12_kernel_name(Nv12Kernel kernel) { return kernel == Nv12Kernel::Avx2 ? "avx2" : "portable"; }

size_t nv12_luma_size(uint32_t width, uint32_t height) { return size_t{width} * height; }
size_t nv12_chroma_stride(uint32_t width) { return (size_t{width} + 1) / 2 * 2; }
// Both chroma dimensions round up: 5x3 takes 15 luma bytes plus 2 rows of 6, 27 in all.
size_t nv12_buffer_size(uint32_t width, uint32_t height) {
    return nv12_luma_size(width, height) + nv12_chroma_stride(width) * ((size_t{height} + 1) / 2);
}

void convert_bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst,
                          Nv12Kernel kernel) {
    // A kernel the CPU lacks is never run, whatever the caller asked for.
    if (kernel == Nv12Kernel::Avx2 && best_nv12_kernel() != Nv12Kernel::Avx2) kernel = Nv12Kernel::Portable;
    auto rows = kernel == Nv12Kernel::Avx2 ? nv12::rows_avx2 : nv12::rows_portable;
    uint8_t* y = dst;
    uint8_t* uv = dst + nv12_luma_size(width, height);
    const size_t uv_stride = nv12_chroma_stride(width);
    uint32_t r = 0;
    for (; r + 1 < height; r += 2) {
        rows(src + r * src_stride, src + (r + 1) * src_stride, width, y + size_t{r} * width, y + size_t{r + 1} * width,
             uv + size_t{r / 2} * uv_stride);
    }
    if (r < height) {
        const uint8_t* last = src + r * src_stride;
        rows(last, last, width, y + size_t{r} * width, nullptr, uv + size_t{r / 2} * uv_stride);
    }
}

Nv12Converter::Nv12Converter(uint32_t output_width, uint32_t output_height)
    : Nv12Converter(output_width, output_height, best_nv12_kernel()) {}

// An Avx2 request becomes the best kernel the CPU has, so later code can pick functions by kernel_
// without asking the CPU again.
Nv12Converter::Nv12Converter(uint32_t output_width, uint32_t output_height, Nv12Kernel kernel)
    : out_w_(output_width),
      out_h_(output_height),
      kernel_(kernel == Nv12Kernel::Avx2 ? best_nv12_kernel() : Nv12Kernel::Portable) {}

namespace {

// Bilinear sample positions with pixel centres aligned: output i samples the input at
// (i + 0.5) * in / out - 0.5, clamped to the picture.
struct Tap {
    int32_t first, second;
    double fraction;
};
Tap tap(uint32_t i, uint32_t in, uint32_t out) {
    double pos = (i + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
    // Edge samples can fall outside the picture: going from 2 to 4 pixels, output 0 lands at -0.25
    // and output 3 at 1.25, clamped to 0 and 1. The input must be at least 1, since in - 1 is
    // unsigned.
    pos = std::clamp(pos, 0.0, static_cast<double>(in - 1));
    const auto first = static_cast<int32_t>(std::floor(pos));
    return {first, std::min<int32_t>(first + 1, static_cast<int32_t>(in) - 1), pos - first};
}

}  // namespace

void Nv12Converter::prepare(uint32_t in_w, uint32_t in_h) {
    // The trim setting is read only during a rebuild, so it has to be set before the first frame
    // of a size.
    if (in_w == last_in_w_ && in_h == last_in_h_) return;
    log::info(log::target::encoder, "[OrvelStream/win] color converter rebuild: {}x{} -> {}x{} (NV12, BT.709 limited)",
              in_w, in_h, out_w_, out_h_);
    last_in_w_ = in_w;
    last_in_h_ = in_h;
    ++rebuilds_;
    // With trimming on, 1367 to 1366 becomes 1366 to 1366 and that axis needs no resampling; 1368
    // to 1367 is still scaled because the input is even.
    auto trimmed = [this](uint32_t in, uint32_t out) { return trim_odd_edge_ && (in & 1) && in == out + 1 ? out : in; };
    src_w_ = trimmed(in_w, out_w_);
    src_h_ = trimmed(in_h, out_h_);
    in_w = src_w_;
    in_h = src_h_;
    scaling_ = in_w != out_w_ || in_h != out_h_;
    left_.clear();
    right_.clear();
    weights_.clear();
    top_.clear();
    bottom_.clear();
    fraction_.clear();
    if (!scaling_) {
        std::vector<uint8_t>().swap(blended_);
        std::vector<uint8_t>().swap(rows_);
        return;
    }
    // With equal widths the column tables stay empty, and scaled_row() takes that as the sign to
    // skip the horizontal step.
    if (in_w != out_w_) {
        for (uint32_t x = 0; x < out_w_; ++x) {
            Tap t = tap(x, in_w, out_w_);
            auto w = static_cast<uint32_t>(std::lround(t.fraction * 64));
            if (w == 64) {
                t.first = t.second;
                w = 0;
            }
            left_.push_back(t.first);
            right_.push_back(t.second);
            // A fraction of 0.25 gives w = 16 and the bytes 48, 16, 48, 16 from the lowest up, or
            // 0x10301030.
            weights_.push_back((64 - w) | (w << 8) | ((64 - w) << 16) | (w << 24));
        }
    }
    // Row tables are filled even when the heights match; each fraction is then 0, so no blending
    // happens.
    for (uint32_t y = 0; y < out_h_; ++y) {
        Tap t = tap(y, in_h, out_h_);
        auto f = static_cast<uint32_t>(std::lround(t.fraction * 128));
        // A weight of 128 lies outside the blend kernels' 1..127 range, so a fraction that rounds
        // up to it becomes a plain read of the lower row.
        if (f == 128) {
            t.first = t.second;
            f = 0;
        }
        if (t.first == t.second) f = 0;
        top_.push_back(t.first);
        bottom_.push_back(t.second);
        fraction_.push_back(static_cast<uint8_t>(f));
    }
    blended_.assign(size_t{in_w} * 4, 0);
    rows_.assign(size_t{out_w_} * 4 * 2, 0);
}

// Output row y at the output size: the two source rows blended, then resampled across.
const uint8_t* Nv12Converter::scaled_row(const BgraFrame& frame, uint32_t y, uint8_t* out) {
    const bool avx2 = kernel_ == Nv12Kernel::Avx2;
    const size_t stride = static_cast<size_t>(frame.stride);
    const uint8_t* row = frame.data + size_t(top_[y]) * stride;
    // Start fetching the next source row while this one is worked on; rows of a big capture
    // come from memory, not from the cache.
    if (y + 1 < out_h_ && bottom_[y + 1] != bottom_[y]) {
        const uint8_t* next = frame.data + size_t(bottom_[y + 1]) * stride;
        for (size_t i = 0; i < size_t{src_w_} * 4; i += 64) __builtin_prefetch(next + i);
    }
    if (fraction_[y] != 0) {
        const uint8_t* lower = frame.data + size_t(bottom_[y]) * stride;
        (avx2 ? nv12::blend_rows_avx2 : nv12::blend_rows_portable)(row, lower, fraction_[y], blended_.size(),
                                                                   blended_.data());
        row = blended_.data();
    }
    if (left_.empty()) return row;  // same width: nothing to resample
    (avx2 ? nv12::scale_row_avx2 : nv12::scale_row_portable)(row, src_w_, left_.data(), right_.data(), weights_.data(),
                                                             out_w_, out);
    return out;
}

Status Nv12Converter::convert(const BgraFrame& frame) {
    if (buffer_.empty()) buffer_.resize(nv12_buffer_size(out_w_, out_h_));
    return convert_into(frame, buffer_.data());
}

Status Nv12Converter::convert_into(const BgraFrame& frame, uint8_t* dst) {
    if (out_w_ == 0 || out_h_ == 0) return Error("nv12 texture not initialized");
    if (!frame.data) return Error("frame has no pixels");
    if (frame.width <= 0 || frame.height <= 0) {
        return Error(fmt::format("frame size {}x{} is empty", frame.width, frame.height));
    }
    if (frame.width > 16384 || frame.height > 16384) {
        return Error(fmt::format("frame size {}x{} is too large", frame.width, frame.height));
    }
    if (frame.stride < frame.width * 4) {
        return Error(fmt::format("frame stride {} is shorter than a row of {} pixels", frame.stride, frame.width));
    }
    // Runs only after the checks: a rejected frame leaves the tables as they were, and tap() never
    // sees an empty input side.
    prepare(static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));

    if (!scaling_) {
        // A trimmed frame also comes here: the output size limits what is read, while the stride
        // still steps over the full source row.
        convert_bgra_to_nv12(frame.data, static_cast<size_t>(frame.stride), out_w_, out_h_, dst, kernel_);
        return {};
    }
    auto rows = kernel_ == Nv12Kernel::Avx2 ? nv12::rows_avx2 : nv12::rows_portable;
    uint8_t* y_plane = dst;
    uint8_t* uv_plane = dst + nv12_luma_size(out_w_, out_h_);
    const size_t uv_stride = nv12_chroma_stride(out_w_);
    uint8_t* out0 = rows_.data();
    uint8_t* out1 = rows_.data() + size_t{out_w_} * 4;
    for (uint32_t r = 0; r < out_h_; r += 2) {
        // The first row may sit in the blend buffer, which the second row reuses: keep a copy.
        const uint8_t* row0 = scaled_row(frame, r, out0);
        if (row0 == blended_.data()) {
            // Only equal widths get here, so the blended row is exactly as long as the first half
            // of rows_.
            std::memcpy(out0, row0, size_t{out_w_} * 4);
            row0 = out0;
        }
        // An odd height leaves a lone last row; it stands in for both rows of the chroma average,
        // and the null pointer skips the second luma row.
        const bool pair = r + 1 < out_h_;
        const uint8_t* row1 = pair ? scaled_row(frame, r + 1, out1) : row0;
        rows(row0, row1, out_w_, y_plane + size_t{r} * out_w_, pair ? y_plane + size_t{r + 1} * out_w_ : nullptr,
             uv_plane + size_t{r / 2} * uv_stride);
    }
    return {};
}

}  // namespace orvel
