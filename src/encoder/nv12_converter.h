// BGRA to NV12 (BT.709, limited range) at a fixed output size, into one reused buffer.
//
// Captured frames arrive as full-range BGRA of the monitor's size; the encoder wants NV12 pictures
// of its own fixed size. A frame of another size is scaled (bilinear, whole picture onto whole
// picture) in the same pass: each pair of output rows is scaled into a small row buffer and
// converted straight away. The packed picture has no padding: `height` rows of `width` luma bytes, then
// the interleaved Cb/Cr rows. Chroma is the average of each 2x2 block (a lone edge column or row
// averages what it has), so for even sizes the buffer is exactly width * height * 3 / 2 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "encoder/h264_encoder.h"

namespace orvel {

// Which row converter runs; chosen once per process from what the CPU supports.
enum class Nv12Kernel { Portable, Avx2 };

// The fastest kernel this CPU runs.
Nv12Kernel best_nv12_kernel();
std::string_view nv12_kernel_name(Nv12Kernel kernel);

// Packed NV12 sizes for a picture; chroma covers ceil(width / 2) x ceil(height / 2) samples.
size_t nv12_luma_size(uint32_t width, uint32_t height);
size_t nv12_chroma_stride(uint32_t width);
size_t nv12_buffer_size(uint32_t width, uint32_t height);

// Converts one BGRA picture of exactly width x height into the packed NV12 buffer `dst`
// (nv12_buffer_size bytes). No scaling. Exposed for tests and benchmarks.
void convert_bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst,
                          Nv12Kernel kernel);

class Nv12Converter {
public:
    Nv12Converter(uint32_t output_width, uint32_t output_height);
    Nv12Converter(uint32_t output_width, uint32_t output_height, Nv12Kernel kernel);

    // Rebuilds the scaling stage when the input size differs from the last one (logging the
    // change), then converts. On success the picture is in buffer().
    Status convert(const BgraFrame& frame);
    // The same into a caller's buffer of nv12_buffer_size(output size) bytes (buffer() untouched).
    Status convert_into(const BgraFrame& frame, uint8_t* dst);

    // An input whose odd side is exactly one pixel longer than the output's loses its last column
    // or row instead of being resampled (which would soften every pixel). The H.264 encoder sets
    // this: it codes an odd monitor side one pixel shorter.
    void set_trim_odd_edge(bool trim) { trim_odd_edge_ = trim; }

    std::span<const uint8_t> buffer() const { return buffer_; }
    uint32_t output_width() const { return out_w_; }
    uint32_t output_height() const { return out_h_; }
    Nv12Kernel kernel() const { return kernel_; }
    // How many times the conversion stages were rebuilt for a new input size.
    uint64_t rebuild_count() const { return rebuilds_; }

private:
    void prepare(uint32_t in_w, uint32_t in_h);
    const uint8_t* scaled_row(const BgraFrame& frame, uint32_t y, uint8_t* out);

    uint32_t out_w_;
    uint32_t out_h_;
    Nv12Kernel kernel_;
    bool trim_odd_edge_ = false;
    uint32_t last_in_w_ = 0;
    uint32_t last_in_h_ = 0;
    uint32_t src_w_ = 0;  // the part of the input that is used
    uint32_t src_h_ = 0;
    uint64_t rebuilds_ = 0;
    // Scaling tables for the current input size; empty when input and output sizes are equal.
    bool scaling_ = false;
    std::vector<int32_t> left_, right_;  // source columns of each output column
    std::vector<uint32_t> weights_;      // (64 - w, w, 64 - w, w) byte weights of each output column
    std::vector<int32_t> top_;           // upper source row of each output row
    std::vector<int32_t> bottom_;        // lower source row
    std::vector<uint8_t> fraction_;      // weight of the lower row, 0..127
    std::vector<uint8_t> blended_;       // one vertically blended source row
    std::vector<uint8_t> rows_;          // two scaled output rows
    std::vector<uint8_t> buffer_;        // packed NV12, allocated by the first convert()
};

}  // namespace orvel
