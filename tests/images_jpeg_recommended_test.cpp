// The recommended JPEG decoding (jpeg::decode_mem with progressive on) against libjpeg: the
// sequential layouts the single-scan walk cannot take, extended-sequential frames, damaged scan
// data, the colour spaces, and the work budget on progressive scans; with what
// nu_jpeg_decode_impl keeps doing with each.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "images/jpeg.h"

namespace {

using bytes = std::vector<uint8_t>;

// Smooth waves with noise: every coefficient position gets used.
bytes photo(int w, int h, int nc, unsigned seed) {
    std::mt19937 rng(seed);
    bytes px(static_cast<size_t>(w) * h * nc);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < nc; ++c) {
                int v = (x * 5 + y * 3 + c * 70 + static_cast<int>(rng() % 40)) % 256;
                px[(static_cast<size_t>(y) * w + x) * nc + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return px;
}

// A libjpeg encoding: colour space, per-component sampling, scan script and quantisation.
struct lj_opts {
    int nc = 3;
    J_COLOR_SPACE space = JCS_YCbCr;  // as stored: JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB, CMYK, YCCK
    int samp[4][2] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    int restart = 0;
    int quality = 80;
    bool baseline = true;  // false with a low quality: 16-bit quantisation entries, SOF1
    bool progressive = false;
    bool apart = false;  // sequential, one scan per component
};

bytes lj_encode(const lj_opts &o, int w, int h) {
    bytes px = photo(w, h, o.nc, 7);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    err.emit_message = [](j_common_ptr, int) {};
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = o.nc;
    c.in_color_space = o.nc == 1 ? JCS_GRAYSCALE : o.nc == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, o.space);
    jpeg_set_quality(&c, o.quality, o.baseline ? TRUE : FALSE);
    for (int i = 0; i < o.nc; ++i) {
        c.comp_info[i].h_samp_factor = o.samp[i][0];
        c.comp_info[i].v_samp_factor = o.samp[i][1];
    }
    c.restart_interval = static_cast<unsigned>(o.restart);
    jpeg_scan_info apart[4];
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.apart) {
        for (int i = 0; i < o.nc; ++i) apart[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
        c.scan_info = apart;
        c.num_scans = o.nc;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + static_cast<size_t>(c.next_scanline) * w * o.nc;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes r(out, out + out_len);
    free(out);
    return r;
}

struct lj_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's RGBA: float IDCT, replicating upsampling; CMYK and YCCK as CMYK samples, combined
// with K as the decoder combines them. Empty when libjpeg fails.
bytes lj_decode(const bytes &jpg) {
    jpeg_decompress_struct d;
    lj_error err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) {
        longjmp(reinterpret_cast<lj_error *>(c->err)->jump, 1);
    };
    err.mgr.emit_message = [](j_common_ptr, int) {};
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    const bool cmyk = d.num_components == 4;
    d.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    const size_t w = d.output_width, nc = static_cast<size_t>(d.output_components);
    bytes rgba(w * d.output_height * 4, 255), row(w * nc);
    while (d.output_scanline < d.output_height) {
        const size_t y = d.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (size_t x = 0; x < w; ++x) {
            uint8_t *o = &rgba[(y * w + x) * 4];
            for (int i = 0; i < 3; ++i) {
                const int s = row[x * nc + static_cast<size_t>(i)];
                o[i] =
                    cmyk ? static_cast<uint8_t>(255 - s - row[x * 4 + 3] + s * row[x * 4 + 3] / 255)
                         : static_cast<uint8_t>(s);
            }
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rgba;
}

struct ours {
    bytes rgba;
    int32_t w = 0, h = 0;
    std::string err;
};

ours decode(const bytes &jpg, bool recommended) {
    ours r;
    const char *err = nullptr;
    jpeg::decode_options opts{};
    opts.progressive = true;
    uint8_t *px = recommended ? jpeg::decode_mem(jpg.data(), jpg.size(), &opts, &r.w, &r.h, &err)
                              : nu_jpeg_decode_impl(jpg.data(), jpg.size(), &r.w, &r.h, &err);
    if (px == nullptr) {
        r.err = err;
        return r;
    }
    r.rgba.assign(px, px + static_cast<size_t>(r.w) * r.h * 4);
    free(px);
    return r;
}

int max_diff(const bytes &a, const bytes &b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

struct layout_case {
    const char *name;
    int w, h;
    lj_opts o;
    // nu_jpeg_decode_impl's designed result: "" decodes (samples not compared), else the message.
    const char *classic;
};

std::vector<layout_case> layouts() {
    std::vector<layout_case> v;
    lj_opts o;
    o.nc = 1;
    o.space = JCS_GRAYSCALE;
    // T.81 §A.2.2: one component is one block per MCU whatever its sampling. The classic walk
    // reads h x v blocks per MCU: it runs out of data, or it would misplace blocks and refuses.
    struct grey_case {
        int w, h, hs, vs;
        const char *classic;
    };
    for (grey_case g : {grey_case{37, 29, 2, 2, "jpeg: decode error in scan data"},
                        grey_case{37, 29, 2, 1, "jpeg: decode error in scan data"},
                        grey_case{37, 29, 1, 2, "jpeg: one component sampled other than 1 x 1"},
                        grey_case{64, 64, 2, 2, "jpeg: one component sampled other than 1 x 1"},
                        grey_case{64, 64, 2, 1, ""}, grey_case{16, 16, 2, 2, ""}}) {
        o.samp[0][0] = g.hs;
        o.samp[0][1] = g.vs;
        v.push_back({"grey sampled", g.w, g.h, o, g.classic});
    }
    o.samp[0][0] = o.samp[0][1] = 2;
    o.restart = 2;
    v.push_back({"grey 2x2 restart 2", 53, 41, o, "jpeg: decode error in scan data"});
    o.restart = 0;
    o.progressive = true;
    v.push_back({"grey 2x2 progressive", 37, 29, o, "jpeg: missing Huffman table"});
    o.progressive = false;
    o.quality = 2;
    o.baseline = false;
    v.push_back({"grey 2x2 extended sequential", 37, 29, o, "jpeg: bad quant value"});
    o = lj_opts{};
    o.samp[0][0] = o.samp[0][1] = 2;
    o.apart = true;
    v.push_back({"420 a scan per component", 77, 45, o, "jpeg: scan misses a frame component"});
    o.samp[0][0] = o.samp[0][1] = 1;
    v.push_back({"444 a scan per component", 77, 45, o, "jpeg: scan misses a frame component"});
    o = lj_opts{};
    o.samp[0][0] = o.samp[0][1] = 2;
    o.quality = 2;
    o.baseline = false;
    v.push_back({"420 extended sequential", 77, 45, o, "jpeg: bad quant value"});
    o = lj_opts{};
    o.samp[1][0] = o.samp[1][1] = 2;  // the largest factors are not component 0's
    v.push_back({"chroma sampled above luma", 37, 29, o, ""});
    o = lj_opts{};
    o.space = JCS_RGB;  // Adobe transform 0: the samples are R, G, B
    v.push_back({"adobe rgb", 37, 29, o, ""});
    o = lj_opts{};
    o.nc = 4;
    o.space = JCS_CMYK;
    v.push_back({"adobe cmyk", 37, 29, o, ""});
    o.space = JCS_YCCK;
    o.samp[0][0] = o.samp[0][1] = o.samp[3][0] = o.samp[3][1] = 2;
    v.push_back({"adobe ycck", 37, 29, o, ""});
    return v;
}

// The recommended decoding gives libjpeg's image, to within one level, for every layout; the
// classic one keeps its designed message.
TEST(JpegRecommended, LayoutsDecodeLikeLibjpeg) {
    for (const layout_case &c : layouts()) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " " + std::to_string(c.o.samp[0][0]) + "x" + std::to_string(c.o.samp[0][1]));
        const bytes jpg = lj_encode(c.o, c.w, c.h);
        const bytes ref = lj_decode(jpg);
        ASSERT_FALSE(ref.empty());
        const ours got = decode(jpg, true);
        ASSERT_EQ(got.err, "");
        ASSERT_EQ(got.w, c.w);
        ASSERT_EQ(got.h, c.h);
        EXPECT_LE(max_diff(ref, got.rgba), 1);
        const ours classic = decode(jpg, false);
        EXPECT_EQ(classic.err, c.classic);
        // Where the classic walk's layout coincides with T.81's, so do the samples.
        if (classic.err.empty() && c.o.nc == 1) {
            EXPECT_EQ(classic.rgba, got.rgba);
        }
    }
}

// Scan data cut short or damaged: libjpeg still gives an image, so the recommended decoding
// does, with what decodes before the damage (the rows above it match the whole stream's) and
// its frame's size; the classic one refuses it.
TEST(JpegRecommended, DamagedScanDataKeepsWhatDecodes) {
    for (int nc : {1, 3}) {
        lj_opts o;
        o.nc = nc;
        o.space = nc == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        const int w = 160, h = 120;
        const bytes whole = lj_encode(o, w, h);
        const ours full = decode(whole, true);
        ASSERT_EQ(full.err, "");
        for (int pct : {40, 70}) {
            SCOPED_TRACE(std::to_string(nc) + " components, cut at " + std::to_string(pct));
            const bytes cut(whole.begin(), whole.begin() + whole.size() * pct / 100);
            const ours got = decode(cut, true);
            ASSERT_EQ(got.err, "");
            ASSERT_EQ(got.w, w);
            ASSERT_EQ(got.h, h);
            // Half of the data holds at least the first fifth of the rows.
            const size_t top = static_cast<size_t>(w) * (h / 5) * 4;
            EXPECT_TRUE(std::equal(got.rgba.begin(), got.rgba.begin() + top, full.rgba.begin()));
            EXPECT_EQ(decode(cut, false).err, "jpeg: decode error in scan data");
        }
    }
}

// A sequential frame coded a scan per component whose last scan is missing: the recommended
// decoding gives what the other scans hold (the missing component's samples 128, as its
// coefficients stay 0), the lossless rewrite refuses it (it would write a frame without that
// component's quantisation table), and the classic walk refuses the first scan.
TEST(JpegRecommended, ComponentWithoutAScan) {
    lj_opts o;
    o.apart = true;
    bytes jpg = lj_encode(o, 40, 24);
    size_t last_sos = 0;
    for (size_t i = 0; i + 1 < jpg.size(); ++i) {
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) last_sos = i;
    }
    ASSERT_GT(last_sos, 0u);
    jpg.resize(last_sos);
    jpg.push_back(0xFF);
    jpg.push_back(0xD9);
    const ours got = decode(jpg, true);
    ASSERT_EQ(got.err, "");
    EXPECT_EQ(got.w, 40);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_FALSE(jpeg::optimize_lossless(jpg.data(), jpg.size(), &out, &out_len));
    EXPECT_EQ(decode(jpg, false).err, "jpeg: scan misses a frame component");
}

// A progressive grey frame of 1024 x 1024 (16384 blocks) followed by `extra` scans of 12 bytes
// each, every one an end-of-band run over all blocks of the last coefficient (Ss = Se = 63):
// each visits every block again.
bytes with_empty_scans(int extra) {
    lj_opts o;
    o.nc = 1;
    o.space = JCS_GRAYSCALE;
    o.progressive = true;
    bytes jpg = lj_encode(o, 1024, 1024);
    const bytes eoi(jpg.end() - 2, jpg.end());
    jpg.resize(jpg.size() - 2);
    // AC table 1 with one code, '0', for EOB14 (T.81 §G.1.2.2: a run of 2^14 + 14 bits).
    const uint8_t dht[] = {0xFF, 0xC4, 0x00, 0x14, 0x11, 1, 0, 0, 0, 0, 0,
                           0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0xE0};
    jpg.insert(jpg.end(), dht, dht + sizeof dht);
    // One component (id 1, AC table 1), Ss = Se = 63, Ah = Al = 0; the code and 14 zero bits,
    // then a 1 of padding.
    const uint8_t scan[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x01, 0x3F, 0x3F, 0x00, 0x00, 0x01};
    for (int i = 0; i < extra; ++i) jpg.insert(jpg.end(), scan, scan + sizeof scan);
    jpg.insert(jpg.end(), eoi.begin(), eoi.end());
    return jpg;
}

// Scans within the budget decode as before; thousands of them are refused at once, through
// both coefficient readers (decoding and the lossless rewrite).
TEST(JpegRecommended, ScansBeyondTheWorkBudgetAreRefusedQuickly) {
    const ours few = decode(with_empty_scans(100), true);
    ASSERT_EQ(few.err, "");
    EXPECT_EQ(few.rgba, decode(with_empty_scans(0), true).rgba);

    const bytes many = with_empty_scans(20000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(decode(many, true).err, "jpeg: scans exceed the work budget");
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_FALSE(jpeg::optimize_lossless(many.data(), many.size(), &out, &out_len));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 1.0);
}

}  // namespace
