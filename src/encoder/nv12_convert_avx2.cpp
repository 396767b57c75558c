// AVX2 row kernel; this file alone is compiled with -mavx2 and only runs when the CPU has it.
#include "encoder/nv12_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace orvel::nv12 {
namespace {

// Turns pairs of BGRA rows into NV12 luma and chroma rows, and blends pixels along a row or
// between two rows for scaling. The three kernels keep nothing between calls: each works through
// whole vector blocks (16 pixels, 32 bytes or 8 output pixels) and hands the remainder to a
// portable routine. The small helpers serve the colour conversion, which multiplies packed 16-bit
// channel pairs by packed coefficient pairs. On processors other than x86 the same three entry
// points pass the whole row to the portable routines.
inline __m256i pair16(int32_t low, int32_t high) {
    // The mask stops the sign bits of a negative low coefficient from overwriting the high half:
    // (-1, 2) gives 0x0002FFFF.
    return _mm256_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xFFFFu)));
}

// 8 pixels -> 8 luma values in 32-bit lanes.
inline __m256i luma8(__m256i px, __m256i mask, __m256i k_br, __m256i k_g, __m256i offset) {
    const __m256i br = _mm256_and_si256(px, mask);                        // B | R << 16
    const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), mask);  // G | A << 16
    // Each madd lane gives B * kB + R * kR or G * kG + A * 0, so alpha never affects the result.
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, k_br), _mm256_madd_epi16(ga, k_g));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, offset), kShift);
}

// 16 luma values in 32-bit lanes (a: pixels 0-7, b: 8-15) -> 16 bytes in order.
inline void store_luma16(uint8_t* dst, __m256i a, __m256i b) {
    // packus works per 128-bit lane and leaves a0-3 b0-3 a4-7 b4-7; 0xD8 swaps the two middle
    // quarters to restore pixel order. Both packs also clamp values outside the target range.
    __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    w = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(w));
}

}  // namespace

// y1 may be null when there is no second luma row to write, but row1 is read regardless for chroma
// and must point to a readable row.
void rows_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
    const __m256i ky_br = pair16(kYB, kYR), ky_g = pair16(kYG, 0);
    const __m256i ku_br = pair16(kUB, kUR), ku_g = pair16(kUG, 0);
    const __m256i kv_br = pair16(kVB, kVR), kv_g = pair16(kVG, 0);
    const __m256i y_off = _mm256_set1_epi32(kYOffset);
    const __m256i c_off = _mm256_set1_epi32(kCOffset);

    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + size_t{x} * 4));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + size_t{x} * 4 + 32));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + size_t{x} * 4));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + size_t{x} * 4 + 32));

        store_luma16(y0 + x, luma8(a0, mask, ky_br, ky_g, y_off), luma8(b0, mask, ky_br, ky_g, y_off));
        if (y1) store_luma16(y1 + x, luma8(a1, mask, ky_br, ky_g, y_off), luma8(b1, mask, ky_br, ky_g, y_off));

        // Vertical sums per column, 16 bits each: B+B' | R+R' << 16 and G+G' | A+A' << 16.
        const __m256i br_a = _mm256_add_epi16(_mm256_and_si256(a0, mask), _mm256_and_si256(a1, mask));
        // A sum of two bytes is at most 510, so it neither carries into the neighbouring channel
        // nor turns negative as the signed 16-bit input of madd.
        const __m256i ga_a = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(a0, 8), mask),
                                              _mm256_and_si256(_mm256_srli_epi32(a1, 8), mask));
        const __m256i br_b = _mm256_add_epi16(_mm256_and_si256(b0, mask), _mm256_and_si256(b1, mask));
        const __m256i ga_b = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(b0, 8), mask),
                                              _mm256_and_si256(_mm256_srli_epi32(b1, 8), mask));

        const __m256i u_a = _mm256_add_epi32(_mm256_madd_epi16(br_a, ku_br), _mm256_madd_epi16(ga_a, ku_g));
        const __m256i u_b = _mm256_add_epi32(_mm256_madd_epi16(br_b, ku_br), _mm256_madd_epi16(ga_b, ku_g));
        const __m256i v_a = _mm256_add_epi32(_mm256_madd_epi16(br_a, kv_br), _mm256_madd_epi16(ga_a, kv_g));
        const __m256i v_b = _mm256_add_epi32(_mm256_madd_epi16(br_b, kv_br), _mm256_madd_epi16(ga_b, kv_g));

        // Horizontal pairs; hadd works per 128-bit lane, the permute puts the blocks in order.
        __m256i u = _mm256_permute4x64_epi64(_mm256_hadd_epi32(u_a, u_b), 0xD8);
        __m256i v = _mm256_permute4x64_epi64(_mm256_hadd_epi32(v_a, v_b), 0xD8);
        // Each lane now holds a weighted sum over a 2x2 block, four times a single pixel's scale,
        // so the extra 2 in the shift does the averaging. c_off is added once per block and must
        // be at that larger scale.
        u = _mm256_srai_epi32(_mm256_add_epi32(u, c_off), kShift + 2);
        v = _mm256_srai_epi32(_mm256_add_epi32(v, c_off), kShift + 2);

        // Cb | Cr << 16 per block, then bytes: Cb Cr Cb Cr ...
        const __m256i uv16 = _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(uv16, uv16), 0xD8);
        // 16 pixels give 8 Cb/Cr pairs, again 16 bytes, so x serves as the chroma byte offset too.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(bytes));
    }
    // The tail takes the full row pointers and a start column. x is a multiple of 16 here, so no
    // 2x2 block is split.
    rows_tail(row0, row1, x, width, y0, y1, uv);
}

// Computes (a * (128 - f) + b * f + 64) >> 7 per byte: 100 and 200 with f = 32 give 16064 >> 7 =
// 125. f must be 1 to 127, because maddubs reads the weights as signed bytes and 128 would become
// -128.
void blend_rows_avx2(const uint8_t* a, const uint8_t* b, uint32_t f, size_t bytes, uint8_t* dst) {
    const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(((f & 0xFF) << 8) | ((128 - f) & 0xFF)));
    const __m256i round = _mm256_set1_epi16(64);
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        // (a, b) byte pairs times (128 - f, f); at most 255 * 128, inside int16.
        __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), w);
        __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), w);
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 7);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 7);
        // Unpack and pack both work per 128-bit lane, so the bytes return to their order without a
        // permute.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_packus_epi16(lo, hi));
    }
    if (i < bytes) blend_rows_portable(a + i, b + i, f, bytes - i, dst + i);
}

// Output x mixes source pixels left[x] and right[x] in 64ths: 10 and 20 with w = 16 give (480 +
// 320 + 32) >> 6 = 13. Indices must ascend along the row, since the test for the fast path looks
// only at the first left and last right one.
void scale_row_avx2(const uint8_t* src, uint32_t src_width, const int32_t* left, const int32_t* right,
                    const uint32_t* weights, uint32_t out_width, uint8_t* dst) {
    const __m256i round = _mm256_set1_epi16(32);
    const __m256i seven = _mm256_set1_epi32(7);
    const int* base = reinterpret_cast<const int*>(src);
    uint32_t x = 0;
    for (; x + 8 <= out_width; x += 8) {
        const __m256i li = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + x));
        const __m256i ri = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + x));
        __m256i l, r;
        const int32_t first = left[x];
        // The second condition keeps the 64-byte load inside the row: with src_width 116, first =
        // 100 passes and 101 goes to the gathers.
        if (right[x + 7] - first <= 15 && uint32_t(first) + 16 <= src_width) {
            // The 8 outputs read from 16 neighbouring pixels (any ratio up to about 2:1):
            // two loads and permutes instead of gathers, which are slow on many cores.
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + size_t(first) * 4));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + size_t(first) * 4 + 32));
            const __m256i f = _mm256_set1_epi32(first);
            const __m256i lr = _mm256_sub_epi32(li, f), rr = _mm256_sub_epi32(ri, f);
            // The permute uses only the low three bits of an index, so 11 selects element 3 of
            // both a and b; the compare with seven then takes b's.
            l = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(a, lr), _mm256_permutevar8x32_epi32(b, lr),
                                   _mm256_cmpgt_epi32(lr, seven));
            r = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(a, rr), _mm256_permutevar8x32_epi32(b, rr),
                                   _mm256_cmpgt_epi32(rr, seven));
        } else {
            // Gathers read just the four bytes of each indexed pixel, so they also work near the
            // row's end.
            l = _mm256_i32gather_epi32(base, li, 4);
            r = _mm256_i32gather_epi32(base, ri, 4);
        }
        // Each 32-bit weight is doubled by the unpacks below to cover the eight interleaved bytes
        // of its pixel pair.
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + x));
        // Per pixel the bytes L.b R.b L.g R.g L.r R.r L.a R.a against (64 - w, w) four times.
        __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(l, r), _mm256_unpacklo_epi32(w, w));
        __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(l, r), _mm256_unpackhi_epi32(w, w));
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 6);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 6);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + size_t{x} * 4), _mm256_packus_epi16(lo, hi));
    }
    // The index and weight arrays advance with dst, but src does not, because the indices count
    // from the row's start.
    if (x < out_width)
        scale_row_portable(src, src_width, left + x, right + x, weights + x, out_width - x, dst + size_t{x} * 4);
}

}  // namespace orvel::nv12

#else

namespace orvel::nv12 {
// Never chosen on other processors.
void rows_avx2(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    rows_portable(row0, row1, width, y0, y1, uv);
}
void blend_rows_avx2(const uint8_t* a, const uint8_t* b, uint32_t f, size_t bytes, uint8_t* dst) {
    blend_rows_portable(a, b, f, bytes, dst);
}
void scale_row_avx2(const uint8_t* src, uint32_t src_width, const int32_t* left, const int32_t* right,
                    const uint32_t* weights, uint32_t out_width, uint8_t* dst) {
    scale_row_portable(src, src_width, left, right, weights, out_width, dst);
}
}  // namespace orvel::nv12

#endif
