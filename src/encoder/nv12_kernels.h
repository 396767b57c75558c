// Row kernels of the NV12 converter and the fixed-point BT.709 coefficients they share.
// Every kernel computes bit-identical results, so the choice of kernel is a matter of speed only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::nv12 {

// Full-range RGB to limited-range (studio) BT.709 Y'CbCr, coefficients in Q15:
//   Y  = 16  + 219/255 * (0.2126 R + 0.7152 G + 0.0722 B)
//   Cb = 128 + 224/255 * (B - Y') / 1.8556
//   Cr = 128 + 224/255 * (R - Y') / 1.5748
inline constexpr int kShift = 15;
inline constexpr int32_t kYR = 5983;    // 0.2126 * 219/255 * 32768
inline constexpr int32_t kYG = 20127;   // 0.7152 * 219/255 * 32768
inline constexpr int32_t kYB = 2032;    // 0.0722 * 219/255 * 32768
inline constexpr int32_t kUR = -3298;   // -0.2126/1.8556 * 224/255 * 32768
inline constexpr int32_t kUG = -11094;  // -0.7152/1.8556 * 224/255 * 32768
inline constexpr int32_t kUB = 14392;   //  0.5 * 224/255 * 32768
inline constexpr int32_t kVR = 14392;   //  0.5 * 224/255 * 32768
inline constexpr int32_t kVG = -13073;  // -0.7152/1.5748 * 224/255 * 32768
inline constexpr int32_t kVB = -1319;   // -0.0722/1.5748 * 224/255 * 32768, rounded so grey stays at 128

inline constexpr int32_t kYOffset = (16 << kShift) + (1 << (kShift - 1));
// Chroma works on the sum of four pixels, hence two more bits of shift.
inline constexpr int32_t kCOffset = (128 << (kShift + 2)) + (1 << (kShift + 1));

inline uint8_t luma(int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
}
// r, g, b are sums over four pixels (a 2x2 block, edge pixels counted twice where it is smaller).
inline uint8_t chroma_u(int32_t r4, int32_t g4, int32_t b4) {
    return static_cast<uint8_t>((kUR * r4 + kUG * g4 + kUB * b4 + kCOffset) >> (kShift + 2));
}
inline uint8_t chroma_v(int32_t r4, int32_t g4, int32_t b4) {
    return static_cast<uint8_t>((kVR * r4 + kVG * g4 + kVB * b4 + kCOffset) >> (kShift + 2));
}

// Converts one pair of BGRA rows: luma of `row0` into `y0`, of `row1` into `y1` (skipped when
// null), and one row of interleaved chroma into `uv` (ceil(width / 2) pairs). For a picture's
// lone last row, pass it as both rows.
void rows_portable(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0, uint8_t* y1, uint8_t* uv);
void rows_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0, uint8_t* y1, uint8_t* uv);
// Scalar tail shared by the kernels: pixels [x, width) of a row pair, x even.
void rows_tail(const uint8_t* row0, const uint8_t* row1, uint32_t x, uint32_t width, uint8_t* y0, uint8_t* y1,
               uint8_t* uv);

// Bilinear scaling, done a row at a time just before conversion so the scaled picture never
// exists as a whole. Vertical step: dst = (a * (128 - f) + b * f + 64) >> 7 over `bytes` bytes,
// f in 1..127 (f == 0 is a plain copy the caller skips). Horizontal step: output pixel x is
// (src[left[x]] * (64 - w) + src[right[x]] * w + 32) >> 6 per channel, where `weights[x]` holds the
// bytes (64 - w, w, 64 - w, w). Both are exact on flat areas.
void blend_rows_portable(const uint8_t* a, const uint8_t* b, uint32_t f, size_t bytes, uint8_t* dst);
void blend_rows_avx2(const uint8_t* a, const uint8_t* b, uint32_t f, size_t bytes, uint8_t* dst);
void scale_row_portable(const uint8_t* src, uint32_t src_width, const int32_t* left, const int32_t* right,
                        const uint32_t* weights, uint32_t out_width, uint8_t* dst);
void scale_row_avx2(const uint8_t* src, uint32_t src_width, const int32_t* left, const int32_t* right,
                    const uint32_t* weights, uint32_t out_width, uint8_t* dst);

}  // namespace orvel::nv12
