// The JPEG codec's vector paths (SSE2, AVX2 where the processor has them) against its portable
// path: transforms, colour conversions and whole encodes and decodes, bit for bit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// libjpeg needs size_t and FILE declared first.
#include <jpeglib.h>

#include <random>
#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// Every level this processor runs, the portable one first.
std::vector<int> levels() {
    // A request for -1 selects the best level and returns it. Calling levels() therefore changes
    // the active level, so it must not be called inside a level_scope whose level still matters.
    int best = jpeg::set_simd_level(-1);
    std::vector<int> v;
    for (int l = 0; l <= best; ++l) v.push_back(l);
    return v;
}

// Selects a level for the scope, then the best one again.
struct level_scope {
    // The returned level is compared with the request; otherwise a level the processor lacks could
    // be replaced by another and the test would compare the wrong path.
    explicit level_scope(int l) { EXPECT_EQ(jpeg::set_simd_level(l), l); }
    // Goes back to the best level, not to the one active before. Scopes must not nest: the end of
    // an inner one would leave the outer one running at the best level.
    ~level_scope() { jpeg::set_simd_level(-1); }
};

TEST(JpegPaths, AtLeastOneVectorLevelIsTested) {
#if defined(__x86_64__)
    // SSE2 is part of x86-64, so a vector level has to exist besides level 0. Without this check
    // the comparisons below could pass by holding the portable path against itself.
    EXPECT_GE(levels().size(), 2u);
#endif
    // A level above the best one is clamped to it, so both calls return the same number.
    EXPECT_EQ(jpeg::set_simd_level(99), jpeg::set_simd_level(-1));
}

// Coefficient blocks of every kind the decoders hand over: sparse as in photographs, dense,
// DC only, the int16 range of the progressive store with 16-bit tables, and the extremes of the
// sequential decoder's 32-bit predictor.
TEST(JpegPaths, InverseTransformMatchesThePortableForm) {
    // The fixed seed makes each run produce the same blocks, so the block number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(5);
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, -32768, 32767, -1, 1, 0, 2047, -2048};
    for (int n = 0; n < 4000; ++n) {
        // The coefficients start at zero because the sparse, DC-only and single-line kinds set
        // only some of them. The quantisers are all filled in the loop.
        int32_t coef[64] = {}, quant[64];
        const int kind = n % 6;
        for (int i = 0; i < 64; ++i) {
            // Adding 1 keeps the quantiser away from zero: 1 to 65535 for the 16-bit kind, 1 to
            // 255 for the others.
            quant[i] = kind == 3 ? static_cast<int32_t>(rng() % 65535 + 1)
                                 : static_cast<int32_t>(rng() % 255 + 1);
            switch (kind) {
                case 0:  // sparse, small
                    if (rng() % 6 == 0) coef[i] = static_cast<int32_t>(rng() % 41) - 20;
                    break;
                case 1:  // dense
                    coef[i] = static_cast<int32_t>(rng() % 2048) - 1024;
                    break;
                case 2:  // DC only
                    if (i == 0) coef[i] = static_cast<int32_t>(rng() % 4096) - 2048;
                    break;
                case 3:  // the 16-bit store
                    coef[i] = static_cast<int32_t>(rng() % 65536) - 32768;
                    break;
                case 4:  // extremes, sparse
                    if (rng() % 3 == 0) coef[i] = extremes[rng() % 9];
                    break;
                default:  // one row or one column
                    // The condition chooses between two tests on i. Block 5 has n / 6 = 1 less
                    // than block 11's quotient parity, namely 0, and fills indexes 24 to 31; block
                    // 11 has 1 and fills 5, 13 and so on up to 61.
                    if ((n / 6) % 2 == 0 ? i / 8 == 3 : i % 8 == 5) {
                        coef[i] = static_cast<int32_t>(rng() % 512) - 256;
                    }
                    break;
            }
        }
        // Eight rows at a stride of 11 leave three bytes after each row that belong to no sample.
        // The buffers are prefilled with 0xAA and compared whole, so a vector store that spills
        // into those gaps shows up as well.
        uint8_t want[8 * 11], got[8 * 11];
        {
            // The inner block ends the scope before levels() runs, and the portable result it
            // leaves in want is the reference for every level.
            level_scope s(0);
            memset(want, 0xAA, sizeof want);
            jpeg::idct_block(coef, quant, want, 11);
        }
        for (int l : levels()) {
            level_scope s(l);
            memset(got, 0xAA, sizeof got);
            jpeg::idct_block(coef, quant, got, 11);
            ASSERT_EQ(memcmp(want, got, sizeof got), 0) << "block " << n << " level " << l;
        }
    }
}

TEST(JpegPaths, ForwardTransformMatchesThePortableForm) {
    std::mt19937 rng(9);
    for (int n = 0; n < 4000; ++n) {
        uint8_t block[64];
        int32_t q[64];
        // The kind repeats every 4 blocks and the unit quantiser every 5, so all 20 combinations
        // come up.
        const int kind = n % 4;
        for (int i = 0; i < 64; ++i) {
            // A quantiser of 1 hides nothing: a difference of a single unit in the transform
            // survives, where a larger divisor could round it away.
            q[i] = n % 5 == 0 ? 1 : static_cast<int32_t>(rng() % 255 + 1);
            // In order: noise, only 0 and 255 for the steepest edges, one flat value per block,
            // and a ramp. The ramp peaks at 63 * 3 + 4 = 193, so it does not wrap.
            block[i] = kind == 0   ? static_cast<uint8_t>(rng())
                       : kind == 1 ? static_cast<uint8_t>(rng() % 2 != 0 ? 255 : 0)
                       : kind == 2 ? static_cast<uint8_t>(n % 256)
                                   : static_cast<uint8_t>(i * 3 + (rng() % 5));
        }
        int32_t want[64], got[64];
        {
            level_scope s(0);
            jpeg::fdct_quant_block(block, q, want);
        }
        for (int l : levels()) {
            level_scope s(l);
            jpeg::fdct_quant_block(block, q, got);
            ASSERT_EQ(memcmp(want, got, sizeof got), 0) << "block " << n << " level " << l;
        }
    }
}

// Every run length up to a few vectors (the tails) and a grid over all sample values.
TEST(JpegPaths, ColourConversionsMatchThePortableForm) {
    // Four bytes per pixel, the fourth being filler. The same bytes are read again with step 3
    // below, where the filler shifts through the channels and gives other colours.
    bytes px;
    for (int r = 0; r < 256; r += 5) {
        for (int g = 0; g < 256; g += 3) {
            for (int b = 0; b < 256; b += 7)
                px.insert(px.end(), {uint8_t(r), uint8_t(g), uint8_t(b), 9});
        }
    }
    for (int v : {0, 255}) px.insert(px.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v), 0});
    const size_t npx = px.size() / 4;
    for (size_t step : {size_t{3}, size_t{4}}) {
        // The short counts are there for the leftover pixels after whole vectors. The last one
        // covers nearly the whole buffer: 165466 pixels are 661864 bytes, so step 3 gives 220620
        // and step 4 gives 165465, both ending 4 bytes before the end.
        for (size_t n :
             {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{13}, npx * 4 / step - 1}) {
            // The three planes lie one after another in one buffer, n bytes each, so a single
            // comparison covers Y, Cb and Cr.
            bytes want(3 * n), got(3 * n);
            {
                level_scope s(0);
                jpeg::rgb_to_ycc(px.data(), step, n, want.data(), want.data() + n,
                                 want.data() + 2 * n);
            }
            for (int l : levels()) {
                level_scope s(l);
                jpeg::rgb_to_ycc(px.data(), step, n, got.data(), got.data() + n,
                                 got.data() + 2 * n);
                ASSERT_EQ(want, got) << "step " << step << " n " << n << " level " << l;
                // Cleared first, because got still holds the right luma from the call above and a
                // call that wrote nothing would pass.
                std::fill(got.begin(), got.end(), 0);
                // Null chroma pointers ask for luma alone, which must equal the first n bytes of
                // the full conversion.
                jpeg::rgb_to_ycc(px.data(), step, n, got.data(), nullptr, nullptr);
                ASSERT_TRUE(
                    std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(n), want.begin()));
            }
        }
    }
    // All luma values against a grid of chroma pairs.
    bytes ys, cbs, crs;
    for (int y = 0; y < 256; ++y) {
        // 255 is a multiple of both 3 and 5, so each chroma grid includes 0 and 255. That makes
        // 256 * 86 * 52 = 1144832 triples.
        for (int cb = 0; cb < 256; cb += 3) {
            for (int cr = 0; cr < 256; cr += 5) {
                ys.push_back(uint8_t(y));
                cbs.push_back(uint8_t(cb));
                crs.push_back(uint8_t(cr));
            }
        }
    }
    // The flag changes how the conversion rounds, so each setting gets its own portable reference.
    for (bool round : {false, true}) {
        for (size_t n : {size_t{1}, size_t{5}, size_t{8}, size_t{11}, ys.size()}) {
            bytes want(4 * n), got(4 * n);
            {
                level_scope s(0);
                jpeg::ycc_to_rgba(ys.data(), cbs.data(), crs.data(), n, want.data(), round);
            }
            for (int l : levels()) {
                level_scope s(l);
                jpeg::ycc_to_rgba(ys.data(), cbs.data(), crs.data(), n, got.data(), round);
                ASSERT_EQ(want, got) << "n " << n << " level " << l << " round " << round;
            }
        }
    }
}

// --- Whole encodes and decodes ---

bytes pixels(int w, int h, int comps, uint32_t seed) {
    // Builds a repeatable test picture: a diagonal gradient, offset by 70 per component, with a
    // little noise and scattered outliers. The same arguments give the same samples.
    bytes v(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(comps));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < comps; ++c) {
                // The generator relies on unsigned wraparound. The uses below mostly take the high
                // bits, since the low bits of such a generator repeat after short periods.
                seed = seed * 1664525u + 1013904223u;
                // The top five bits taken modulo 24 give 0 to 23, so the noise is -12 to 11 and t
                // can run from -12 to 266.
                int t = (x * 5 + y * 3 + c * 70) % 256 + static_cast<int>((seed >> 27) % 24) - 12;
                if (seed % 97 == 0) t = static_cast<int>(seed >> 24);  // some sharp edges
                // Clamps instead of letting the cast wrap: 250 + 11 = 261 becomes 255, where
                // wrapping would give 5.
                v[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) *
                      static_cast<size_t>(comps) +
                  static_cast<size_t>(c)] = static_cast<uint8_t>(t < 0     ? 0
                                                                 : t > 255 ? 255
                                                                           : t);
            }
        }
    }
    return v;
}

// A stream from libjpeg: component 0 sampled h0 x v0 (h1 x v1 for component 1), restart every
// `restart` MCUs.
bytes lj_encode(int w, int h, int comps, int h0, int v0, int restart, bool progressive,
                const bytes &px, int h1 = 1, int v1 = 1) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = comps;
    c.in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    // The TRUE argument limits the quantisers to 255, as baseline streams require.
    jpeg_set_quality(&c, 80, TRUE);
    // jpeg_set_defaults assigns sampling factors of its own, so these must follow it. Components 2
    // and 3 keep their defaults.
    c.comp_info[0].h_samp_factor = h0;
    c.comp_info[0].v_samp_factor = v0;
    if (comps > 1) {
        c.comp_info[1].h_samp_factor = h1;
        c.comp_info[1].v_samp_factor = v1;
    }
    c.restart_interval = static_cast<unsigned>(restart);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg declares rows as non-const although compression only reads them, hence the cast.
        JSAMPROW row = const_cast<JSAMPROW>(px.data()) +
                       static_cast<size_t>(c.next_scanline) * static_cast<size_t>(w * comps);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + size);
    free(mem);
    return out;
}

// What the decoder (progressive frames included) and the lossless rewrite make of a stream, as
// one comparable text.
std::string outcome(const bytes &jpg) {
    std::string r;
    int32_t w = 0, h = 0;
    const char *err = nullptr;
    jpeg::decode_options opts{};
    // Without this option the progressive streams would not be decoded, and the levels would only
    // be compared on a refusal.
    opts.progressive = true;
    uint8_t *px = jpeg::decode_mem(jpg.data(), jpg.size(), &opts, &w, &h, &err);
    if (px == nullptr) {
        r = std::string("error ") + err;
    } else {
        r = std::to_string(w) + "x" + std::to_string(h) + ":";
        // Appended with an explicit length because pixel data contains zero bytes, which would end
        // a plain C string early.
        r.append(reinterpret_cast<const char *>(px),
                 static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        free(px);
    }
    uint8_t *o = nullptr;
    uint64_t n = 0;
    // Runs even when the decode failed, so a damaged stream has to get the same verdict and the
    // same bytes from the rewrite at each level.
    if (jpeg::optimize_lossless(jpg.data(), jpg.size(), &o, &n)) {
        r += "|rewrite:";
        r.append(reinterpret_cast<const char *>(o), static_cast<size_t>(n));
        free(o);
    } else {
        r += "|no rewrite";
    }
    return r;
}

// Every encoder entry on one image, as one text.
std::string encodings(int w, int h, const bytes &rgba, const bytes &rgb, const bytes &grey) {
    std::string r;
    for (int q : {50, 85}) {
        uint64_t n = 0;
        uint8_t *j = nu_jpeg_write_mem(w, h, rgba.data(), q, &n);
        r.append(reinterpret_cast<const char *>(j), static_cast<size_t>(n));
        free(j);
        j = jpeg::write_mem_grey(w, h, rgba.data(), q, &n);
        r.append(reinterpret_cast<const char *>(j), static_cast<size_t>(n));
        free(j);
        // Mode 0 is grey, 1 to 4 take RGB and 5 takes four components. Mode 1 alone goes without
        // optimised Huffman tables, and 3 and 4 subsample chroma.
        for (int mode = 0; mode < 6; ++mode) {
            jpeg::encode_params p = {};
            p.quality = q;
            p.components = mode == 0 ? 1 : mode == 5 ? 4 : 3;
            p.optimize_huffman = mode != 1;
            p.subsample_420 = mode == 3 || mode == 4;
            p.adobe_cmyk = mode == 5;
            // The source must have as many samples per pixel as p.components; mode 5 simply reads
            // the RGBA bytes as four colour channels.
            const uint8_t *src = mode == 0 ? grey.data() : mode == 5 ? rgba.data() : rgb.data();
            uint8_t *o = nullptr;
            EXPECT_TRUE(jpeg::encode(src, w, h, &p, &o, &n));
            r += "|";
            r.append(reinterpret_cast<const char *>(o), static_cast<size_t>(n));
            free(o);
        }
    }
    return r;
}

// Damaged forms of a stream: cut at a spread of points, and single bytes changed (some into
// markers) in the entropy-coded data.
std::vector<bytes> damaged(const bytes &jpg, uint32_t seed) {
    std::vector<bytes> v;
    std::mt19937 rng(seed);
    // The cuts fall at 1/13 to 12/13 of the length, so the full stream is not among them: 1300
    // bytes are cut at 100, 200 and so on to 1200.
    for (int k = 1; k <= 12; ++k)
        v.emplace_back(jpg.begin(), jpg.begin() + static_cast<ptrdiff_t>(
                                                      jpg.size() * static_cast<size_t>(k) / 13));
    // Damage starts at byte 600 in longer streams, to leave most of the headers intact, and at the
    // middle in short ones.
    const size_t head = jpg.size() > 700 ? 600 : jpg.size() / 2;
    for (int k = 0; k < 24; ++k) {
        bytes d = jpg;
        // at ends at size - 3, so writing at + 1 stays inside and the last byte is never touched.
        // For 1000 bytes, at is 600 to 997. The stream needs at least 5 bytes, or the modulus is
        // not positive.
        size_t at = head + rng() % (d.size() - head - 2);
        switch (k % 4) {
            case 0:
                d[at] = static_cast<uint8_t>(rng());
                break;
            case 1:
                d[at] = 0xFF;
                // Gives a second byte from 0xC0 to 0xFE, so a marker appears in the middle of the
                // data.
                d[at + 1] = static_cast<uint8_t>(0xC0 + rng() % 0x3F);
                break;
            case 2:
                d[at] = 0xFF;
                // 0xD0 to 0xD7 are the restart markers, here at places where none is due.
                d[at + 1] = static_cast<uint8_t>(0xD0 + rng() % 8);
                break;
            default:
                // Flipping one bit always changes the byte, while the random value of the first
                // kind may happen to equal the old one.
                d[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
        }
        v.push_back(d);
    }
    return v;
}

TEST(JpegPaths, EncodersGiveThePortableBytes) {
    // Sizes around the 8 and 16 pixel block edges: smaller than a block, one past a multiple of 16
    // (17 and 33), large and odd, and 64 x 48, which divides evenly.
    const int sizes[][2] = {{1, 1}, {7, 9}, {17, 33}, {333, 101}, {64, 48}};
    for (const auto &sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        bytes rgba = pixels(w, h, 4, 3), rgb = pixels(w, h, 3, 4), grey = pixels(w, h, 1, 5);
        std::string want;
        {
            level_scope s(0);
            want = encodings(w, h, rgba, rgb, grey);
        }
        for (int l : levels()) {
            level_scope s(l);
            // Compared inside EXPECT_TRUE so that a failure does not print two long binary
            // strings.
            EXPECT_TRUE(encodings(w, h, rgba, rgb, grey) == want) << "level " << l;
        }
    }
}

// Odd sizes, every sampling of component 0 the decoders read (chroma 1 x 1), restart
// intervals, progressive streams, and damaged forms of some: samples, messages and rewrites.
TEST(JpegPaths, DecodersGiveThePortableResults) {
    struct stream_case {
        int w, h, comps, h0, v0, restart;
        bool progressive, damage;
        // The defaults let most rows omit the sampling of component 1; only the last three set it.
        int h1 = 1, v1 = 1;
    };
    const stream_case cases[] = {
        {1, 1, 3, 1, 1, 0, false, false},
        {7, 9, 3, 2, 2, 0, false, false},
        {17, 33, 3, 2, 1, 1, false, false},
        {17, 33, 3, 1, 2, 3, false, false},
        {333, 101, 3, 2, 2, 0, false, true},
        {333, 101, 3, 1, 1, 5, false, true},
        {333, 101, 3, 4, 1, 0, false, false},
        {333, 101, 3, 4, 2, 2, false, false},
        {333, 101, 3, 3, 1, 0, false, false},
        {333, 101, 1, 1, 1, 7, false, true},
        {333, 101, 4, 1, 1, 0, false, false},
        {333, 101, 4, 2, 2, 4, false, false},
        {7, 9, 3, 2, 2, 0, true, false},
        {333, 101, 3, 2, 2, 0, true, true},
        {333, 101, 3, 1, 1, 2, true, true},
        {333, 101, 1, 1, 1, 0, true, false},
        // Component 0 below the largest sampling: its plane is narrower and shorter than the
        // image, so the last columns and rows repeat.
        {333, 101, 3, 1, 1, 0, false, false, 2, 2},
        {333, 101, 3, 1, 2, 0, true, true, 2, 1},
        {17, 33, 3, 1, 1, 0, true, false, 1, 2},
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " comps " << c.comps << " samp " << c.h0 << "x" << c.v0
                     << " and " << c.h1 << "x" << c.v1 << " restart " << c.restart
                     << " progressive " << c.progressive);
        bytes jpg = lj_encode(c.w, c.h, c.comps, c.h0, c.v0, c.restart, c.progressive,
                              pixels(c.w, c.h, c.comps, 11), c.h1, c.v1);
        // Entry 0 is the intact stream, and damage adds 12 cuts and 24 changed copies. The list is
        // built once, before any level is selected, so all levels see the same bytes.
        std::vector<bytes> inputs = {jpg};
        if (c.damage) {
            std::vector<bytes> d = damaged(jpg, static_cast<uint32_t>(c.w + c.restart));
            inputs.insert(inputs.end(), d.begin(), d.end());
        }
        std::vector<std::string> want;
        {
            level_scope s(0);
            for (const bytes &in : inputs) want.push_back(outcome(in));
        }
        // The intact stream has to decode. Otherwise all levels could agree on the same error and
        // the case would pass without comparing a pixel. Damaged inputs may fail, as long as they
        // fail alike.
        EXPECT_EQ(want[0].rfind("error", 0), std::string::npos) << want[0].substr(0, 60);
        for (int l : levels()) {
            level_scope s(l);
            for (size_t i = 0; i < inputs.size(); ++i) {
                std::string got = outcome(inputs[i]);
                // Only the first 60 characters are shown, enough for the size or the error
                // message, because the rest is raw pixels.
                ASSERT_TRUE(got == want[i]) << "input " << i << " level " << l << ": "
                                            << got.substr(0, 60) << " / " << want[i].substr(0, 60);
            }
        }
    }
}

}  // namespace
