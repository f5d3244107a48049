// The JBIG2 generic-region encoder (ITU-T T.88): streams decoded by jbig2dec (an independent
// decoder, skipped when missing) give back the input's bits, the stream holds the segments
// ISO 32000-1 §7.4.7 wants, and typical prediction codes repeated rows as almost nothing.
#include "codecs/jbig2.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

// A w x h bilevel image, rows `stride` bytes apart (1 = black as T.88 reads it).
struct bitmap {
    uint32_t w = 0, h = 0;
    uint64_t stride = 0;
    std::vector<uint8_t> bits;
};

uint64_t row_bytes(uint32_t w) {
    return (static_cast<uint64_t>(w) + 7) / 8;
}

bool get(const bitmap &b, uint32_t x, uint32_t y) {
    return (b.bits[y * b.stride + x / 8] >> (7 - x % 8)) & 1;
}

// The image of pixel(x, y), with `pad` bytes of noise after each row and noise in the bits past
// w, which the encoder must ignore.
bitmap make(uint32_t w, uint32_t h, uint64_t pad,
            const std::function<bool(uint32_t, uint32_t)> &pixel) {
    bitmap b;
    b.w = w;
    b.h = h;
    b.stride = row_bytes(w) + pad;
    b.bits.resize(b.stride * h);
    std::mt19937 noise(w * 31 + h);
    for (uint8_t &v : b.bits) v = static_cast<uint8_t>(noise());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t &v = b.bits[y * b.stride + x / 8];
            const uint8_t m = static_cast<uint8_t>(0x80 >> (x % 8));
            v = pixel(x, y) ? static_cast<uint8_t>(v | m) : static_cast<uint8_t>(v & ~m);
        }
    return b;
}

std::string encode(const bitmap &b, uint32_t flags) {
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (jbig2_encode_generic(b.bits.data(), b.stride, b.w, b.h, flags, &out, &len) != 0) return {};
    std::string s(reinterpret_cast<char *>(out), len);
    free(out);
    return s;
}

uint32_t be32(const std::string &s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
           static_cast<uint8_t>(s[at + 3]);
}

// The pixels of a binary PBM (P4) that jbig2dec wrote, as a bitmap; w 0 when it is none.
bitmap read_pbm(const std::string &s) {
    bitmap b;
    size_t p = 0;
    unsigned vals[2] = {};
    if (s.compare(0, 2, "P4") != 0) return b;
    p = 2;
    for (unsigned &v : vals) {
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
        while (p < s.size() && isdigit(static_cast<unsigned char>(s[p])))
            v = v * 10 + static_cast<unsigned>(s[p++] - '0');
    }
    ++p;  // the one white-space byte before the raster
    b.w = vals[0];
    b.h = vals[1];
    b.stride = row_bytes(b.w);
    if (s.size() < p + b.stride * b.h) return bitmap{};
    b.bits.assign(s.begin() + static_cast<std::ptrdiff_t>(p), s.end());
    return b;
}

struct image_case {
    const char *name;
    uint32_t w, h;
    uint64_t pad;
    std::function<bool(uint32_t, uint32_t)> pixel;
};

// Strokes like a page of text: short runs of black on white, lines of glyphs with gaps.
bool text_like(uint32_t x, uint32_t y) {
    const uint32_t line = y % 40, col = x % 23;
    if (line < 8 || line > 30) return false;
    const uint32_t glyph = (x / 23 * 7 + y / 40 * 13) % 5;
    return (col == 3 + glyph) || (col > 5 && col < 16 && line == 10 + glyph * 4) ||
           (glyph == 2 && col == 15);
}

bool noise_pixel(uint32_t x, uint32_t y) {
    uint32_t v = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    return v & 1;
}

const std::vector<image_case> &cases() {
    static const std::vector<image_case> c = {
        {"all white", 100, 50, 0, [](uint32_t, uint32_t) { return false; }},
        {"all black", 100, 50, 1, [](uint32_t, uint32_t) { return true; }},
        {"1x1 black", 1, 1, 0, [](uint32_t, uint32_t) { return true; }},
        {"width 1", 1, 97, 2, [](uint32_t, uint32_t y) { return y % 3 == 0; }},
        {"width 7", 7, 40, 0, noise_pixel},
        {"width 8", 8, 40, 3, noise_pixel},
        {"width 9", 9, 40, 0, noise_pixel},
        {"width 65", 65, 33, 1, text_like},
        {"fax width 1728", 1728, 300, 0, text_like},
        {"noise", 321, 211, 0, noise_pixel},
        {"checkerboard", 64, 64, 0, [](uint32_t x, uint32_t y) { return (x + y) % 2 == 1; }},
        {"sparse dots", 500, 200, 0,
         [](uint32_t x, uint32_t y) { return (x * 7 + y * 13) % 97 == 0; }},
        {"letter at 300 dpi", 2500, 3300, 0, text_like},
    };
    return c;
}

TEST(Jbig2Encode, JbigDecodesEveryImageToItsBits) {
    if (!pdftest::have("jbig2dec")) GTEST_SKIP() << "jbig2dec is not installed";
    pdftest::scratch_dir tmp;
    const std::string in = tmp.dir + "/in.jb2", out = tmp.dir + "/out.pbm";
    for (const image_case &c : cases()) {
        // Each image coded as it stands and inverted: the flag flips every pixel.
        for (const uint32_t flags : {0u, JBIG2_INVERT}) {
            SCOPED_TRACE(std::string(c.name) + (flags ? ", inverted" : ""));
            const bitmap b = make(c.w, c.h, c.pad, c.pixel);
            const std::string js = encode(b, flags);
            ASSERT_FALSE(js.empty());
            pdftest::spit(in, js);
            remove(out.c_str());
            const std::string err =
                pdftest::shell("jbig2dec -e -t pbm -o '" + out + "' '" + in + "' 2>&1");
            EXPECT_EQ(err, "");
            const bitmap d = read_pbm(pdftest::slurp(out));
            ASSERT_EQ(d.w, c.w);
            ASSERT_EQ(d.h, c.h);
            uint64_t wrong = 0;
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x)
                    wrong += get(d, x, y) != (get(b, x, y) != (flags != 0));
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The embedded organisation of ISO 32000-1 §7.4.7: no file header, a page information segment
// and one immediate lossless generic region (T.88 §7.4.6) whose length covers the rest, both of
// page 1, and no end-of-page segment.
TEST(Jbig2Encode, WritesPageInformationAndOneLosslessGenericRegion) {
    const bitmap b = make(1728, 41, 0, text_like);
    const std::string s = encode(b, JBIG2_INVERT);
    ASSERT_GT(s.size(), 30u + 11u + 26u);
    EXPECT_EQ(be32(s, 0), 0u);              // segment number
    EXPECT_EQ(s[4], 48);                    // page information
    EXPECT_EQ(s[6], 1);                     // page 1
    EXPECT_EQ(be32(s, 7), 19u);             // its data length
    EXPECT_EQ(be32(s, 11), 1728u);          // page width
    EXPECT_EQ(be32(s, 15), 41u);            // page height, known: no end of stripe is needed
    EXPECT_EQ(be32(s, 30), 1u);             // the region's segment number
    EXPECT_EQ(s[34], 39);                   // immediate lossless generic region
    EXPECT_EQ(s[36], 1);                    // page 1
    EXPECT_EQ(be32(s, 37), s.size() - 41);  // its data run to the end of the stream
    EXPECT_EQ(be32(s, 41), 1728u);          // region width, height, at (0, 0)
    EXPECT_EQ(be32(s, 45), 41u);
    EXPECT_EQ(be32(s, 49) | be32(s, 53), 0u);
    EXPECT_EQ(s[58], 0x08);  // MMR 0, template 0, TPGDON
    const std::string at("\x03\xff\xfd\xff\x02\xfe\xfe\xfe", 8);
    EXPECT_EQ(s.substr(59, 8), at);
    EXPECT_EQ(s.substr(s.size() - 2), std::string("\xff\xac", 2));  // T.88 §E.2.9's marker
}

// Typical prediction (T.88 §6.2.5.7): rows equal to the row above cost one decision each, so a
// thousand copies of one noisy row code to little more than the row itself.
TEST(Jbig2Encode, RepeatedRowsCostAlmostNothing) {
    const bitmap one = make(1000, 1, 0, noise_pixel);
    const bitmap many = make(1000, 1000, 0, [](uint32_t x, uint32_t) { return noise_pixel(x, 0); });
    const std::string a = encode(one, 0), b = encode(many, 0);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_LT(b.size(), a.size() + 40);
}

TEST(Jbig2Encode, RefusesBadArguments) {
    const uint8_t row[4] = {0xF0, 0, 0, 0};
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint64_t len = 7;
    struct bad {
        const char *why;
        const uint8_t *rows;
        uint64_t stride;
        uint32_t w, h;
    };
    const bad cases[] = {
        {"no rows", nullptr, 4, 8, 1},
        {"width 0", row, 4, 0, 1},
        {"height 0", row, 4, 8, 0},
        {"stride shorter than a row", row, 1, 9, 1},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(jbig2_encode_generic(c.rows, c.stride, c.w, c.h, 0, &out, &len), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(jbig2_encode_generic(row, 4, 8, 1, 0, nullptr, &len), -1);
}

}  // namespace
