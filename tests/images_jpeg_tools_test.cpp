// The JPEG codec's tools against libjpeg as the oracle: optimal Huffman tables, 4:2:0 chroma,
// CMYK with the Adobe marker, progressive decoding and the lossless rewrite of existing streams.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// Smooth waves with noise, like a photograph: every coefficient position and most symbols occur.
bytes photo(int w, int h, int nc, unsigned seed) {
    std::mt19937 rng(seed);
    bytes px(static_cast<size_t>(w) * h * nc);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < nc; ++c) {
                double v =
                    128 + 70 * sin(x * 0.11 + c) * cos(y * 0.07 - c) + 30 * sin((x + y) * 0.3);
                v += static_cast<double>(rng() % 25) - 12;
                px[(static_cast<size_t>(y) * w + x) * nc + c] = static_cast<uint8_t>(v < 0     ? 0
                                                                                     : v > 255 ? 255
                                                                                               : v);
            }
        }
    }
    return px;
}

struct lj_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void lj_fail(j_common_ptr c) {
    longjmp(reinterpret_cast<lj_error *>(c->err)->jump, 1);
}

// What libjpeg makes of a stream: samples in the output colour space (grey, RGB or CMYK, the
// stream's own component count), decoded with the float IDCT and, unless `fancy`, replicating
// upsampling. ok false when libjpeg fails or warns.
struct lj_image {
    bool ok = false;
    int w = 0, h = 0, nc = 0;
    bool adobe = false;
    int transform = -1;
    bool progressive = false;
    bytes px;
};

lj_image lj_decode(const bytes &jpg, bool fancy = false) {
    lj_image r;
    jpeg_decompress_struct d;
    lj_error err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = lj_fail;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return lj_image{};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    r.adobe = d.saw_Adobe_marker != 0;
    r.transform = d.Adobe_transform;
    r.progressive = d.progressive_mode != 0;
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = fancy ? TRUE : FALSE;
    if (d.num_components == 3) d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    r.w = static_cast<int>(d.output_width);
    r.h = static_cast<int>(d.output_height);
    r.nc = d.output_components;
    r.px.resize(static_cast<size_t>(r.w) * r.h * r.nc);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = r.px.data() + static_cast<size_t>(d.output_scanline) * r.w * r.nc;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    r.ok = err.mgr.num_warnings == 0;
    jpeg_destroy_decompress(&d);
    return r;
}

// libjpeg's encoder, for sources the tools must read.
struct lj_opts {
    int nc = 3;          // 1, 3 or 4
    int h0 = 1, v0 = 1;  // sampling of component 0, the others 1 x 1
    int restart = 0;     // MCUs per interval
    int quality = 75;
    bool progressive = false;
    const jpeg_scan_info *scans = nullptr;  // a custom scan script
    int nscans = 0;
    bool optimize = false;
    bool extras = false;   // a COM, an APP1 and an APP2 segment
    bool rgb_ids = false;  // 3 components stored as RGB (ids 'R', 'G', 'B'), no JFIF, no APP14
};

[[maybe_unused]] bytes lj_encode(const lj_opts &o, int w, int h, const bytes &px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = o.nc;
    c.in_color_space = o.nc == 1 ? JCS_GRAYSCALE : o.nc == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    if (o.rgb_ids) jpeg_set_colorspace(&c, JCS_RGB);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.nc > 1) {
        for (int i = 0; i < o.nc; ++i) {
            c.comp_info[i].h_samp_factor = i == 0 ? o.h0 : 1;
            c.comp_info[i].v_samp_factor = i == 0 ? o.v0 : 1;
        }
    }
    c.restart_interval = static_cast<unsigned>(o.restart);
    c.optimize_coding = o.optimize ? TRUE : FALSE;
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.scans != nullptr) {
        c.scan_info = o.scans;
        c.num_scans = o.nscans;
    }
    jpeg_start_compress(&c, TRUE);
    if (o.extras) {
        static const uint8_t text[] = "a comment";
        jpeg_write_marker(&c, JPEG_COM, text, sizeof text);
        jpeg_write_marker(&c, JPEG_APP0 + 1, text, sizeof text);
        jpeg_write_marker(&c, JPEG_APP0 + 2, text, sizeof text);
    }
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(px.data()) +
                       static_cast<size_t>(c.next_scanline) * static_cast<size_t>(w * o.nc);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes r(out, out + out_len);
    free(out);
    return r;
}

bytes our_encode(const bytes &px, int w, int h, int nc, int quality, bool opt, bool s420,
                 bool adobe = false) {
    jpeg::encode_params p = {};
    p.quality = quality;
    p.components = nc;
    p.optimize_huffman = opt;
    p.subsample_420 = s420;
    p.adobe_cmyk = adobe;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(px.data(), w, h, &p, &out, &len)) return {};
    bytes r(out, out + len);
    free(out);
    return r;
}

// Offset of the first segment with this marker (its FF byte), 0 when there is none before the
// first scan.
size_t segment(const bytes &jpg, uint8_t marker) {
    size_t at = 2;
    while (at + 4 <= jpg.size() && jpg[at] == 0xFF) {
        if (jpg[at + 1] == marker) return at;
        if (jpg[at + 1] == 0xDA) break;
        at += 2 + (static_cast<size_t>(jpg[at + 2]) << 8 | jpg[at + 3]);
    }
    return 0;
}

double psnr(const bytes &a, const bytes &b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// --- Encoder tools ---

TEST(JpegTools, OptimalTablesDecodeToTheSamePixelsAndAreSmaller) {
    struct shape {
        int w, h;
    };
    const shape shapes[] = {{1, 1}, {13, 7}, {64, 64}, {123, 77}};
    for (int nc : {1, 3, 4}) {
        for (bool s420 : {false, true}) {
            if (s420 && nc != 3) continue;
            for (const shape &s : shapes) {
                bytes px = photo(s.w, s.h, nc, static_cast<unsigned>(s.w * nc));
                for (int q : {40, 70, 90}) {
                    SCOPED_TRACE(testing::Message() << nc << " comps " << s.w << "x" << s.h << " q"
                                                    << q << (s420 ? " 4:2:0" : ""));
                    bytes std_jpg = our_encode(px, s.w, s.h, nc, q, false, s420, nc == 4);
                    bytes opt_jpg = our_encode(px, s.w, s.h, nc, q, true, s420, nc == 4);
                    ASSERT_FALSE(std_jpg.empty());
                    ASSERT_FALSE(opt_jpg.empty());
                    lj_image a = lj_decode(std_jpg), b = lj_decode(opt_jpg);
                    ASSERT_TRUE(a.ok && b.ok);
                    EXPECT_EQ(a.px, b.px);
                    if (s.w * s.h >= 64 * 64) {
                        EXPECT_LT(opt_jpg.size(), std_jpg.size());
                    }
                }
            }
        }
    }
}

TEST(JpegTools, OptimalCodeLengthsStayWithinSixteenBits) {
    // Fibonacci counts give the deepest Huffman tree: unlimited, 40 symbols would reach 39 bits.
    uint64_t freq[256] = {};
    uint64_t a = 1, b = 1;
    for (int i = 0; i < 40; ++i) {
        freq[i * 3] = a;
        uint64_t c = a + b;
        a = b;
        b = c;
    }
    uint8_t counts[16], syms[256];
    int32_t n = 0;
    jpeg::huffman_table(freq, counts, syms, &n);
    EXPECT_EQ(n, 40);
    // Kraft sum strictly below 1: a prefix code with the all-1 code left free (T.81 Annex C).
    double kraft = 0;
    int total = 0;
    for (int l = 0; l < 16; ++l) {
        kraft += counts[l] / static_cast<double>(1 << (l + 1));
        total += counts[l];
    }
    EXPECT_EQ(total, 40);
    EXPECT_LT(kraft, 1.0);
    // The most frequent symbol is among those of the shortest length.
    int shortest = 0;
    while (counts[shortest] == 0) ++shortest;
    EXPECT_NE(std::find(syms, syms + counts[shortest], 39 * 3), syms + counts[shortest]);

    // One symbol alone still gets a code (of one bit), and no symbol is left out or repeated.
    uint64_t one[256] = {};
    one[7] = 1000;
    jpeg::huffman_table(one, counts, syms, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(syms[0], 7);
}

TEST(JpegTools, Subsampled420DecodesCloseToTheSource) {
    struct shape {
        int w, h;
        double floor_db;
    };
    // Odd sides exercise the repeated last row and column of the chroma squares.
    const shape shapes[] = {{1, 1, 30}, {17, 9, 28}, {33, 31, 28}, {200, 150, 30}};
    for (const shape &s : shapes) {
        bytes px = photo(s.w, s.h, 3, 5);
        bytes jpg = our_encode(px, s.w, s.h, 3, 85, true, true);
        lj_image d = lj_decode(jpg, true);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.w, s.w);
        ASSERT_EQ(d.h, s.h);
        double db = psnr(px, d.px);
        bytes full = our_encode(px, s.w, s.h, 3, 85, true, false);
        double db444 = psnr(px, lj_decode(full, true).px);
        printf("4:2:0 %dx%d q85: %.2f dB (4:4:4 %.2f dB), %zu bytes (4:4:4 %zu)\n", s.w, s.h, db,
               db444, jpg.size(), full.size());
        EXPECT_GT(db, s.floor_db) << s.w << "x" << s.h;
        // The frame header says Y 2 x 2, Cb and Cr 1 x 1.
        size_t sof = segment(jpg, 0xC0);
        ASSERT_NE(sof, 0u);
        EXPECT_EQ(jpg[sof + 11], 0x22);
        EXPECT_EQ(jpg[sof + 14], 0x11);
        EXPECT_EQ(jpg[sof + 17], 0x11);
    }
}

TEST(JpegTools, CmykKeepsItsSamplesUnderTheAdobeMarker) {
    const int w = 45, h = 29;
    bytes px = photo(w, h, 4, 9);
    for (bool opt : {false, true}) {
        bytes jpg = our_encode(px, w, h, 4, 85, opt, false, true);
        lj_image d = lj_decode(jpg);
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(d.adobe);
        EXPECT_EQ(d.transform, 0);
        ASSERT_EQ(d.nc, 4);
        // Not inverted: libjpeg hands back the stored samples, which stay close to the input.
        EXPECT_GT(psnr(px, d.px), 32.0);
        EXPECT_EQ(segment(jpg, 0xE0), 0u) << "no JFIF APP0 on a CMYK stream";
        // Without the marker libjpeg still takes four components for CMYK.
        bytes bare = our_encode(px, w, h, 4, 85, opt, false, false);
        lj_image e = lj_decode(bare);
        ASSERT_TRUE(e.ok);
        EXPECT_FALSE(e.adobe);
        EXPECT_EQ(e.px, d.px);
    }
}

TEST(JpegTools, EncodeRefusesBadArguments) {
    bytes px(64 * 4, 100);
    struct bad {
        int w, h, nc;
        bool s420;
    };
    const bad cases[] = {{0, 4, 3, false}, {4, 0, 3, false}, {65536, 1, 1, false},
                         {4, 4, 2, false}, {4, 4, 5, false}, {4, 4, 1, true},
                         {4, 4, 4, true},  {-1, 4, 1, false}};
    for (const bad &b : cases) {
        jpeg::encode_params p = {};
        p.quality = 70;
        p.components = b.nc;
        p.subsample_420 = b.s420;
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint64_t len = 1;
        EXPECT_FALSE(jpeg::encode(px.data(), b.w, b.h, &p, &out, &len)) << b.w << "x" << b.h;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
    jpeg::encode_params p = {};
    p.components = 1;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    EXPECT_FALSE(jpeg::encode(nullptr, 4, 4, &p, &out, &len));
    EXPECT_FALSE(jpeg::encode(px.data(), 4, 4, nullptr, &out, &len));
}

// --- Progressive decoding ---

struct ours {
    bool ok = false;
    int w = 0, h = 0;
    bytes rgba;
    std::string err;
};

// The decoder with progressive decoding, as the recommended image route asks for it; `baseline`:
// nu_jpeg_decode_impl, which refuses progressive frames.
ours our_decode(const bytes &jpg, bool baseline = false) {
    ours r;
    int32_t w = 0, h = 0;
    const char *err = nullptr;
    jpeg::decode_options opts{};
    opts.progressive = true;
    uint8_t *px = baseline ? nu_jpeg_decode_impl(jpg.data(), jpg.size(), &w, &h, &err)
                           : jpeg::decode_mem(jpg.data(), jpg.size(), &opts, &w, &h, &err);
    if (px == nullptr) {
        r.err = err != nullptr ? err : "";
        return r;
    }
    r.ok = true;
    r.w = w;
    r.h = h;
    r.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    free(px);
    return r;
}

// Largest difference between libjpeg's grey or RGB samples and our RGBA.
int max_diff(const lj_image &ref, const bytes &rgba) {
    int worst = 0;
    const size_t npix = static_cast<size_t>(ref.w) * ref.h;
    for (size_t i = 0; i < npix; ++i) {
        for (int c = 0; c < 3; ++c) {
            int a = ref.px[i * ref.nc + (ref.nc == 1 ? 0 : c)], b = rgba[i * 4 + c];
            worst = std::max(worst, std::abs(a - b));
        }
    }
    return worst;
}

// Scan scripts beyond jpeg_simple_progression: spectral selection alone, deep successive
// approximation, and DC coded one component at a time.
const jpeg_scan_info s_spectral[] = {
    {3, {0, 1, 2, 0}, 0, 0, 0, 0}, {1, {0}, 1, 5, 0, 0},  {1, {0}, 6, 63, 0, 0},
    {1, {1}, 1, 63, 0, 0},         {1, {2}, 1, 20, 0, 0}, {1, {2}, 21, 63, 0, 0},
};
const jpeg_scan_info s_approx[] = {
    {3, {0, 1, 2, 0}, 0, 0, 0, 3}, {1, {0}, 1, 63, 0, 3},         {1, {1}, 1, 63, 0, 2},
    {1, {2}, 1, 63, 0, 2},         {3, {0, 1, 2, 0}, 0, 0, 3, 2}, {1, {0}, 1, 63, 3, 2},
    {1, {0}, 1, 63, 2, 1},         {1, {1}, 1, 63, 2, 1},         {1, {2}, 1, 63, 2, 1},
    {3, {0, 1, 2, 0}, 0, 0, 2, 1}, {3, {0, 1, 2, 0}, 0, 0, 1, 0}, {1, {0}, 1, 63, 1, 0},
    {1, {1}, 1, 63, 1, 0},         {1, {2}, 1, 63, 1, 0},
};
const jpeg_scan_info s_dc_apart[] = {
    {1, {0}, 0, 0, 0, 1},  {1, {1}, 0, 0, 0, 1},  {1, {2}, 0, 0, 0, 1},
    {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0},
    {1, {0}, 0, 0, 1, 0},  {1, {1}, 0, 0, 1, 0},  {1, {2}, 0, 0, 1, 0},
};

// Sequential, one scan per component (T.81 §A.2.2 non-interleaved order).
const jpeg_scan_info s_sequential_apart[] = {
    {1, {0}, 0, 63, 0, 0},
    {1, {1}, 0, 63, 0, 0},
    {1, {2}, 0, 63, 0, 0},
};

struct source_case {
    const char *name;
    int w, h;
    lj_opts o;
};

// Streams made by libjpeg that the tools must take: sequential and progressive, every sampling,
// restart intervals, grey, CMYK, metadata.
std::vector<source_case> sources() {
    std::vector<source_case> v;
    auto add = [&](const char *name, int w, int h, lj_opts o) { v.push_back({name, w, h, o}); };
    lj_opts o;
    add("444", 61, 37, o);
    o.h0 = 2;
    add("422", 61, 37, o);
    o.v0 = 2;
    add("420", 61, 37, o);
    o.restart = 3;
    add("420 restart 3", 95, 50, o);
    o.restart = 0;
    o.extras = true;
    add("420 with COM APP1 APP2", 33, 17, o);
    o = lj_opts{};
    o.nc = 1;
    add("grey", 50, 21, o);
    o.restart = 1;
    add("grey restart 1", 50, 21, o);
    o = lj_opts{};
    o.nc = 4;
    add("cmyk", 40, 24, o);
    o = lj_opts{};
    o.rgb_ids = true;
    add("rgb ids", 24, 24, o);
    o = lj_opts{};
    o.optimize = true;
    o.quality = 95;
    add("already optimal", 64, 64, o);
    o = lj_opts{};
    o.h0 = o.v0 = 2;
    o.scans = s_sequential_apart;
    o.nscans = 3;
    add("sequential scan per component", 61, 37, o);
    o = lj_opts{};
    o.progressive = true;
    add("progressive 444", 61, 37, o);
    o.h0 = o.v0 = 2;
    add("progressive 420", 77, 45, o);
    o.restart = 2;
    add("progressive 420 restart 2", 77, 45, o);
    o.restart = 0;
    o.nc = 1;
    o.h0 = o.v0 = 1;
    add("progressive grey", 45, 33, o);
    o = lj_opts{};
    o.nc = 4;
    o.progressive = true;
    add("progressive cmyk", 31, 18, o);
    o = lj_opts{};
    o.h0 = o.v0 = 2;
    o.scans = s_spectral;
    o.nscans = sizeof s_spectral / sizeof s_spectral[0];
    add("spectral selection", 70, 39, o);
    o.scans = s_approx;
    o.nscans = sizeof s_approx / sizeof s_approx[0];
    add("successive approximation", 70, 39, o);
    o.restart = 1;
    add("successive approximation restart 1", 70, 39, o);
    o.restart = 0;
    o.scans = s_dc_apart;
    o.nscans = sizeof s_dc_apart / sizeof s_dc_apart[0];
    o.h0 = 2;
    o.v0 = 1;
    add("dc one component at a time", 70, 39, o);
    return v;
}

TEST(JpegTools, ProgressiveDecodesLikeLibjpeg) {
    int worst = 0;
    for (const source_case &sc : sources()) {
        if (!sc.o.progressive && sc.o.scans != s_spectral && sc.o.scans != s_approx &&
            sc.o.scans != s_dc_apart) {
            continue;
        }
        if (sc.o.nc == 4) continue;  // CMYK goes through the lossless checks below
        SCOPED_TRACE(sc.name);
        bytes px = photo(sc.w, sc.h, sc.o.nc, 3);
        bytes jpg = lj_encode(sc.o, sc.w, sc.h, px);
        lj_image ref = lj_decode(jpg);
        ASSERT_TRUE(ref.ok && ref.progressive);
        ours got = our_decode(jpg);
        ASSERT_TRUE(got.ok) << got.err;
        ASSERT_EQ(got.w, sc.w);
        ASSERT_EQ(got.h, sc.h);
        int d = max_diff(ref, got.rgba);
        EXPECT_LE(d, 1);
        worst = std::max(worst, d);
    }
    RecordProperty("worst_difference", worst);
}

// nu_jpeg_decode_impl has no progressive mode: it reads a progressive frame's header and
// tables as a baseline one and refuses the frame at its first scan header. The walk's own
// messages before that scan stay as they were; where the tables the scan names happen to be
// defined, the same text stands, not a sequential reading of a progressive scan.
TEST(JpegTools, BaselineDecoderRefusesProgressiveFrames) {
    for (const source_case &sc : sources()) {
        if (!sc.o.progressive && sc.o.scans != s_spectral && sc.o.scans != s_approx &&
            sc.o.scans != s_dc_apart) {
            continue;
        }
        SCOPED_TRACE(sc.name);
        const bytes jpg = lj_encode(sc.o, sc.w, sc.h, photo(sc.w, sc.h, sc.o.nc, 3));
        ours r = our_decode(jpg, true);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "jpeg: missing Huffman table");
        int32_t w = -1, h = -1;
        const char *err = nullptr;
        const jpeg::decode_options off{};
        EXPECT_EQ(jpeg::decode_mem(jpg.data(), jpg.size(), &off, &w, &h, &err), nullptr);
        EXPECT_STREQ(err, "jpeg: missing Huffman table");
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }

    lj_opts o;
    o.progressive = true;
    const bytes jpg = lj_encode(o, 40, 24, photo(40, 24, 3, 5));
    const size_t sos = segment(jpg, 0xDA);
    const size_t dqt = segment(jpg, 0xDB);
    ASSERT_NE(sos, 0u);
    ASSERT_NE(dqt, 0u);
    // AC table 0, one code of length 1 for EOB, defined before the first scan: every table
    // that scan's header names is there.
    bytes ac_first = jpg;
    const bytes dht_ac{0xFF, 0xC4, 0, 20, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ac_first.insert(ac_first.begin() + static_cast<long>(sos), dht_ac.begin(), dht_ac.end());
    // The first quantisation table left out: the scan header's check of it comes first.
    bytes no_dqt = jpg;
    const size_t dqt_len = 2 + (static_cast<size_t>(jpg[dqt + 2]) << 8 | jpg[dqt + 3]);
    no_dqt.erase(no_dqt.begin() + static_cast<long>(dqt),
                 no_dqt.begin() + static_cast<long>(dqt + dqt_len));
    struct refused {
        const char *name;
        bytes data;
        const char *err;
    };
    const refused cases[] = {
        {"AC table before the first scan", ac_first, "jpeg: missing Huffman table"},
        {"no quantisation table 0", no_dqt, "jpeg: missing quant table"},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(our_decode(c.data, true).err, c.err);
    }
    // The progressive decoder takes the stream with the extra table.
    EXPECT_TRUE(our_decode(ac_first).ok);
}

TEST(JpegTools, DamagedProgressiveStreamsFailOrDecode) {
    lj_opts o;
    o.progressive = true;
    o.h0 = o.v0 = 2;
    bytes jpg = lj_encode(o, 40, 40, photo(40, 40, 3, 1));
    // Every cut: a message, or an image of the frame's size (what was decoded up to the cut).
    for (size_t cut = 0; cut < jpg.size(); ++cut) {
        bytes part(jpg.begin(), jpg.begin() + static_cast<long>(cut));
        ours r = our_decode(part);
        if (r.ok) {
            EXPECT_EQ(r.w, 40);
        } else {
            EXPECT_FALSE(r.err.empty());
        }
        // A cut stream has lost its EOI at least: the rewrite refuses it.
        uint8_t *out = nullptr;
        uint64_t len = 0;
        EXPECT_FALSE(jpeg::optimize_lossless(part.data(), part.size(), &out, &len)) << cut;
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        bytes bad = jpg;
        for (int k = 0; k < 3; ++k)
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        ours r = our_decode(bad);
        if (!r.ok) {
            EXPECT_FALSE(r.err.empty());
        }
        uint8_t *out = nullptr;
        uint64_t len = 0;
        if (jpeg::optimize_lossless(bad.data(), bad.size(), &out, &len)) {
            // Whatever it accepts must decode exactly as the damaged source does.
            bytes opt(out, out + len);
            free(out);
            lj_image a = lj_decode(bad), b = lj_decode(opt);
            if (a.ok) {
                EXPECT_EQ(a.px, b.px);
            }
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

// --- Lossless optimisation ---

TEST(JpegTools, LosslessRewriteDecodesBitForBitAsTheSource) {
    for (const source_case &sc : sources()) {
        SCOPED_TRACE(sc.name);
        bytes px = photo(sc.w, sc.h, sc.o.nc, 8);
        bytes src = lj_encode(sc.o, sc.w, sc.h, px);
        uint8_t *out = nullptr;
        uint64_t len = 0;
        ASSERT_TRUE(jpeg::optimize_lossless(src.data(), src.size(), &out, &len));
        bytes opt(out, out + len);
        free(out);
        for (bool fancy : {false, true}) {
            lj_image a = lj_decode(src, fancy), b = lj_decode(opt, fancy);
            ASSERT_TRUE(a.ok && b.ok);
            EXPECT_EQ(a.px, b.px);
            EXPECT_EQ(a.adobe, b.adobe);
            EXPECT_EQ(a.transform, b.transform);
            EXPECT_FALSE(b.progressive);
        }
        // Baseline, no restart interval, none of the dropped segments.
        EXPECT_NE(segment(opt, 0xC0), 0u);
        EXPECT_EQ(segment(opt, 0xDD), 0u);
        EXPECT_EQ(segment(opt, 0xFE), 0u);
        EXPECT_EQ(segment(opt, 0xE1), 0u);
        EXPECT_EQ(segment(opt, 0xE2), 0u);
        // JFIF stays only where it decides the colours: identifiers other than 1, 2, 3.
        EXPECT_EQ(segment(opt, 0xE0) != 0, sc.o.rgb_ids && segment(src, 0xE0) != 0);
        if (!sc.o.optimize) {
            EXPECT_LT(opt.size(), src.size());
        } else {
            EXPECT_LE(opt.size(), src.size() + 16);
        }
        // Our decoder sees the same samples in both (progressive sources through its own path;
        // it reads only the first scan of a sequential frame, so not a scan per component).
        ours x = our_decode(src), y = our_decode(opt);
        ASSERT_TRUE(y.ok) << y.err;
        if (sc.o.scans != s_sequential_apart) {
            ASSERT_TRUE(x.ok) << x.err;
            EXPECT_EQ(x.rgba, y.rgba);
        }
        // The output is its own fixed point.
        ASSERT_TRUE(jpeg::optimize_lossless(opt.data(), opt.size(), &out, &len));
        EXPECT_EQ(bytes(out, out + len), opt);
        free(out);
    }
}

// The legacy entries end their data with eleven 1-bits and 0-bit padding, which may fill whole
// bytes after the last block: they are skipped like padding.
TEST(JpegTools, LosslessRewriteTakesTheLegacyEncodersOutput) {
    for (int grey = 0; grey < 2; ++grey) {
        for (int w : {1, 9, 30}) {
            bytes px = photo(w, 11, 4, static_cast<unsigned>(w));
            uint64_t len = 0;
            uint8_t *p = grey != 0 ? jpeg::write_mem_grey(w, 11, px.data(), 70, &len)
                                   : nu_jpeg_write_mem(w, 11, px.data(), 70, &len);
            ASSERT_NE(p, nullptr);
            bytes src(p, p + len);
            free(p);
            uint8_t *out = nullptr;
            ASSERT_TRUE(jpeg::optimize_lossless(src.data(), src.size(), &out, &len));
            bytes opt(out, out + len);
            free(out);
            EXPECT_EQ(lj_decode(src).px, lj_decode(opt).px);
            EXPECT_EQ(our_decode(src).rgba, our_decode(opt).rgba);
            EXPECT_LT(opt.size(), src.size());
        }
    }
}

bytes from_hex(const char *hex) {
    bytes b;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        b.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return b;
}

// Patches the frame marker or adds a segment, to make streams the rewrite must refuse.
TEST(JpegTools, LosslessRewriteRefusesWhatItCannotReproduce) {
    bytes px = photo(32, 16, 3, 2);
    const bytes good = lj_encode(lj_opts{}, 32, 16, px);
    const size_t sof = segment(good, 0xC0);
    ASSERT_NE(sof, 0u);
    auto with_marker = [&](uint8_t m) {
        bytes b = good;
        b[sof + 1] = m;
        return b;
    };
    auto with_precision = [&](uint8_t p) {
        bytes b = good;
        b[sof + 4] = p;
        return b;
    };
    bytes cut(good.begin(), good.end() - 40);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    bytes no_eoi(good.begin(), good.end() - 2);
    // The scan lists Cr before Cb: decoders that take the MCU in frame order read it otherwise.
    bytes scan_order = good;
    const size_t sos = segment(good, 0xDA);
    ASSERT_NE(sos, 0u);
    std::swap(scan_order[sos + 7], scan_order[sos + 9]);
    std::swap(scan_order[sos + 8], scan_order[sos + 10]);
    // An 8 x 8 grey stream whose AC table holds 7/0, a size-0 symbol T.81 leaves undefined: one
    // decoder skips seven zeros, another ends the block.
    bytes undefined_symbol = from_hex(
        "ffd8ffdb004300100b0c0e0c0a100e0d0e121110c218281a181616183123251d283a333d3c3933383740485c4e"
        "404457453738506d51575f626768673e4d71797064785c656763ffc0000b080008000801011100ffc400140001"
        "00"
        "000000000000000000000000000000ffc4001710000301000000000000000000000000007063a100ffda000801"
        "0100003f00042a6fffd9");
    bytes dnl = good;
    dnl[sof + 5] = 0;
    dnl[sof + 6] = 0;  // height 0: the DNL segment would give it
    struct bad {
        const char *name;
        bytes data;
    };
    const bad cases[] = {
        {"12-bit", with_precision(12)},
        {"lossless", with_marker(0xC3)},
        {"arithmetic", with_marker(0xC9)},
        {"hierarchical", with_marker(0xC5)},
        {"cut scan", cut},
        {"scan out of frame order", scan_order},
        {"undefined AC symbol", undefined_symbol},

        {"no EOI", no_eoi},
        {"height from DNL", dnl},
        {"empty", bytes{}},
        {"not a JPEG", bytes{1, 2, 3, 4, 5, 6}},
    };
    for (const bad &b : cases) {
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint64_t len = 1;
        EXPECT_FALSE(jpeg::optimize_lossless(b.data.data(), b.data.size(), &out, &len)) << b.name;
        EXPECT_EQ(out, nullptr) << b.name;
        EXPECT_EQ(len, 0u) << b.name;
    }
    // Two components: no colour interpretation a PDF reader agrees on.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long mem_len = 0;
    jpeg_mem_dest(&c, &mem, &mem_len);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 2;
    c.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    uint8_t row[16] = {};
    JSAMPROW rp = row;
    while (c.next_scanline < 8) jpeg_write_scanlines(&c, &rp, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    uint8_t *out = nullptr;
    uint64_t len = 0;
    EXPECT_FALSE(jpeg::optimize_lossless(mem, mem_len, &out, &len));
    free(mem);
}

}  // namespace
