// Bilevel image fixtures for tests: pages like scanned text, packed a bit a pixel.
//
// Tests only: uses the standard library.
#ifndef VARNEL_TESTS_SUPPORT_BILEVEL_FIXTURES_H
#define VARNEL_TESTS_SUPPORT_BILEVEL_FIXTURES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace pdftest {

inline uint32_t bilevel_mix(uint32_t a) {
    a *= 0x9E3779B1u;
    a ^= a >> 15;
    a *= 0x2C1B3C6Du;
    return a ^ (a >> 12);
}

// Like a scanned page of text: lines of glyphs drawn from a few strokes chosen by a hash, words
// apart, each line shifted a little, and stroke edges roughened as a scanner does, so that
// JBIG2 codes it well below DEFLATE, as real scans. Rows of ceil(w/8) bytes, the first pixel in
// the high bit; ink is 1 when one_is_black, else 0 (the row padding then 1s).
inline std::string text_page(int w, int h, bool one_is_black) {
    const auto stroke = [](int x, int y) {
        const uint32_t line = static_cast<uint32_t>(y / 20), ly = static_cast<uint32_t>(y % 20);
        const uint32_t sx = static_cast<uint32_t>(x) + bilevel_mix(line) % 7, lx = sx % 9;
        const uint32_t g = bilevel_mix(line * 1000 + sx / 9);
        if (g % 6 == 0 || ly < 4 || ly > 15) return false;
        return ((g >> 3 & 1) && lx == 1) || ((g >> 4 & 1) && lx == 6) ||
               ((g >> 5 & 1) && ly == 4 && lx >= 1 && lx <= 6) ||
               ((g >> 6 & 1) && ly == 9 && lx >= 1 && lx <= 6) ||
               ((g >> 7 & 1) && ly == 15 && lx >= 1 && lx <= 6) ||
               ((g >> 8 & 1) && lx == 3 && ly > 9);
    };
    const int row = (w + 7) / 8;
    std::string s(static_cast<size_t>(row) * h, one_is_black ? '\0' : '\xff');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool edge = (x > 0 && stroke(x - 1, y)) || (y > 0 && stroke(x, y - 1));
            const bool rough = edge && bilevel_mix(static_cast<uint32_t>(y * 65536 + x)) % 3 == 0;
            if (stroke(x, y) || rough)
                s[static_cast<size_t>(y * row + x / 8)] ^= static_cast<char>(0x80 >> (x % 8));
        }
    return s;
}

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_BILEVEL_FIXTURES_H
