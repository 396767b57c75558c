// BGRA pictures for the video encoding tests and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "encoder/h264_encoder.h"

namespace orvel::testpic {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    std::vector<uint8_t> data;

    BgraFrame frame() const {
        return BgraFrame{data.data(), static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride)};
    }
    uint8_t* pixel(uint32_t x, uint32_t y) { return data.data() + size_t{y} * stride + size_t{x} * 4; }
    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = pixel(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    }
};

inline Picture blank(uint32_t w, uint32_t h, size_t stride = 0) {
    Picture p;
    p.width = w;
    p.height = h;
    p.stride = stride ? stride : size_t{w} * 4;
    // Padding bytes get a loud value so that reading them shows up.
    p.data.assign(p.stride * h, 0x5A);
    return p;
}

inline Picture solid_picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, size_t stride = 0) {
    Picture p = blank(w, h, stride);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p.set(x, y, r, g, b);
    return p;
}

inline Picture random_picture(uint32_t w, uint32_t h, size_t stride, std::mt19937& rng) {
    Picture p = blank(w, h, stride);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* q = p.pixel(x, y);
            for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(byte(rng));
        }
    return p;
}

// Each block x block square has one random colour; every pixel adds its own random grey offset.
// Adding the same amount to R, G and B moves luma but leaves both colour differences unchanged,
// so chroma is constant over a block while luma varies on every pixel.
inline Picture random_block_picture(uint32_t w, uint32_t h, uint32_t block, std::mt19937& rng) {
    Picture p = blank(w, h);
    std::uniform_int_distribution<int> base(40, 215), grey(-40, 40);
    const uint32_t bw = (w + block - 1) / block, bh = (h + block - 1) / block;
    std::vector<int> colours(size_t{bw} * bh * 3);
    for (auto& c : colours) c = base(rng);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int* c = &colours[(size_t{y / block} * bw + x / block) * 3];
            const int d = grey(rng);
            p.set(x, y, static_cast<uint8_t>(c[0] + d), static_cast<uint8_t>(c[1] + d), static_cast<uint8_t>(c[2] + d));
        }
    return p;
}

// Slowly varying colours over the whole picture.
inline Picture gradient_picture(uint32_t w, uint32_t h) {
    Picture p = blank(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            p.set(x, y, static_cast<uint8_t>(x * 255 / std::max(1u, w - 1)),
                  static_cast<uint8_t>(y * 255 / std::max(1u, h - 1)),
                  static_cast<uint8_t>((x + y) * 255 / std::max(1u, w + h - 2)));
        }
    return p;
}

// Something like a desktop: flat panels, window borders, lines of "text", a photo-like area;
// `frame` moves a few elements so consecutive frames differ the way a screen does.
inline Picture screen_picture(uint32_t w, uint32_t h, uint32_t frame = 0) {
    Picture p = blank(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p.set(x, y, 32, 40, 56);  // desktop background
    auto rect = [&](uint32_t x0, uint32_t y0, uint32_t rw, uint32_t rh, uint8_t r, uint8_t g, uint8_t b) {
        for (uint32_t y = y0; y < std::min(h, y0 + rh); ++y)
            for (uint32_t x = x0; x < std::min(w, x0 + rw); ++x) p.set(x, y, r, g, b);
    };
    // Two windows with title bars and text lines.
    const uint32_t win_w = w / 2, win_h = h * 2 / 3;
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t wx = w / 16 + k * w * 3 / 8, wy = h / 10 + k * h / 8;
        rect(wx, wy, win_w, win_h, 245, 245, 245);
        rect(wx, wy, win_w, 28, 60, 90, 160);
        std::mt19937 rng(77 + k);
        std::uniform_int_distribution<int> len(20, static_cast<int>(win_w) - 40);
        for (uint32_t line = 0; wy + 50 + line * 18 + 12 < wy + win_h; ++line) {
            const uint32_t lw = static_cast<uint32_t>(len(rng));
            for (uint32_t c = 0; c + 7 < lw; c += 9) {  // "glyphs"
                const uint32_t gx = wx + 20 + c, gy = wy + 50 + line * 18;
                rect(gx, gy + (c * 7 % 5), 6, 11 - (c * 3 % 5), 20, 20, 20);
            }
        }
    }
    // A photo-like area with noise, and a moving cursor-sized block and a scrolling bar.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-12, 12);
    const uint32_t px = w * 5 / 8, py = h / 2, pw = w / 4, ph = h / 3;
    for (uint32_t y = py; y < std::min(h, py + ph); ++y)
        for (uint32_t x = px; x < std::min(w, px + pw); ++x) {
            const int n = noise(rng);
            p.set(x, y, static_cast<uint8_t>(std::clamp(int(x % 256) + n, 0, 255)),
                  static_cast<uint8_t>(std::clamp(int(y % 256) + n, 0, 255)),
                  static_cast<uint8_t>(std::clamp(128 + n, 0, 255)));
        }
    rect((frame * 7) % (w - 24), (frame * 5) % (h - 24), 24, 24, 255, 255, 255);
    rect(0, (frame * 3) % h, w, 4, 200, 60, 60);
    return p;
}

}  // namespace orvel::testpic
