/*
 * Scalar row kernels: one pair of BGRA rows to NV12, and the vertical and horizontal steps of
 * bilinear scaling. Whole-row conversion is the tail routine started at column 0. Both scaling
 * steps share a helper that weighs two pixels in 32-bit words. No state is kept between calls.
 */
#include <cstring>

#include "encoder/nv12_kernels.h"

namespace orvel::nv12 {

void rows_tail(const uint8_t* row0, const uint8_t* row1, uint32_t x, uint32_t width, uint8_t* y0, uint8_t* y1,
               uint8_t* uv) {
    // Because x is even, it is also the byte offset of the block's Cb/Cr pair. Width 5 ends with x
    // = 4 and fills uv[4] and uv[5], so a chroma row needs the width rounded up to even.
    for (; x < width; x += 2) {
        const uint8_t* a = row0 + size_t{x} * 4;
        const uint8_t* c = row1 + size_t{x} * 4;
        // A lone last column stands in for its missing right neighbour.
        const bool pair = x + 1 < width;
        const uint8_t* b = pair ? a + 4 : a;
        const uint8_t* d = pair ? c + 4 : c;
        y0[x] = luma(a[2], a[1], a[0]);
        if (pair) y0[x + 1] = luma(b[2], b[1], b[0]);
        if (y1) {
            y1[x] = luma(c[2], c[1], c[0]);
            if (pair) y1[x + 1] = luma(d[2], d[1], d[0]);
        }
        const int32_t r4 = a[2] + b[2] + c[2] + d[2];
        const int32_t g4 = a[1] + b[1] + c[1] + d[1];
        const int32_t b4 = a[0] + b[0] + c[0] + d[0];
        uv[x] = chroma_u(r4, g4, b4);
        uv[x + 1] = chroma_v(r4, g4, b4);
    }
}

void rows_portable(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    rows_tail(row0, row1, 0, width, y0, y1, uv);
}

namespace {

// Two channels at once in one 32-bit word (bytes 0 and 2, or 1 and 3 after a shift): every
// per-channel sum stays below 1 << 16, so the halves never carry into each other and the
// result equals the per-byte formula exactly.
inline uint32_t mix(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, uint32_t round, int shift) {
    constexpr uint32_t kMask = 0x00FF00FFu;
    // The shift slides low bits of the upper channel into the top of the lower half; the last mask
    // removes them. With weights summing to 128, a sum peaks at 255 * 128 + 64 = 32704.
    const uint32_t lo = (((a & kMask) * wa + (b & kMask) * wb + round) >> shift) & kMask;
    const uint32_t hi = ((((a >> 8) & kMask) * wa + ((b >> 8) & kMask) * wb + round) >> shift) & kMask;
    return lo | (hi << 8);
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

void blend_rows_portable(const uint8_t* a, const uint8_t* b, uint32_t f, size_t bytes, uint8_t* dst) {
    const uint32_t g = 128 - f;
    size_t i = 0;
    for (; i + 4 <= bytes; i += 4) {
        // Bytes 100 and 200 with f = 32 give (9600 + 6400 + 64) >> 7 = 125.
        const uint32_t v = mix(load32(a + i), load32(b + i), g, f, 0x00400040u, 7);
        std::memcpy(dst + i, &v, 4);
    }
    for (; i < bytes; ++i) dst[i] = static_cast<uint8_t>((a[i] * g + b[i] * f + 64) >> 7);
}

void scale_row_portable(const uint8_t* src, uint32_t src_width, const int32_t* left, const int32_t* right,
                        const uint32_t* weights, uint32_t out_width, uint8_t* dst) {
    (void)src_width;
    for (uint32_t x = 0; x < out_width; ++x) {
        // Only the low two bytes are read; the upper two repeat them.
        const uint32_t wl = weights[x] & 0xFF, wr = (weights[x] >> 8) & 0xFF;
        const uint32_t v =
            mix(load32(src + size_t(left[x]) * 4), load32(src + size_t(right[x]) * 4), wl, wr, 0x00200020u, 6);
        std::memcpy(dst + size_t{x} * 4, &v, 4);
    }
}

}  // namespace orvel::nv12
