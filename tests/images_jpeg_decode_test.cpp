// Baseline JPEG decoder: agreement with libjpeg on its own streams, the message for each refused
// stream, scan-data recovery at markers and restart points, and hostile input under ASan.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "images/jpeg.h"

namespace {

using bytes = std::vector<uint8_t>;

// --- libjpeg oracle ---

struct lj_opts {
    int w, h;
    int comps;         // 1 grey, 3 colour
    int h0, v0;        // sampling of component 0 (chroma 1 x 1)
    int restart_mcus;  // 0 none
    int quality;
    bool progressive;
};

// Smooth gradients with some noise, so that every coefficient position gets used.
bytes test_pixels(int w, int h, int comps, unsigned seed) {
    std::mt19937 rng(seed);
    bytes px(static_cast<size_t>(w) * h * comps);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < comps; ++c) {
                int v = (x * 7 + y * 3 + c * 80) % 256;
                v = (v + static_cast<int>(rng() % 48)) % 256;
                px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return px;
}

bytes lj_encode(const lj_opts &o, const bytes &px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = static_cast<JDIMENSION>(o.w);
    c.image_height = static_cast<JDIMENSION>(o.h);
    c.input_components = o.comps;
    c.in_color_space = o.comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.comps == 3) {
        c.comp_info[0].h_samp_factor = o.h0;
        c.comp_info[0].v_samp_factor = o.v0;
    }
    c.restart_interval = static_cast<unsigned>(o.restart_mcus);
    if (o.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<uint8_t *>(px.data()) + static_cast<size_t>(c.next_scanline) * o.w * o.comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes r(out, out + out_len);
    free(out);
    return r;
}

// libjpeg's decode to RGBA, accurate integer IDCT, nearest-sample (replicating) upsampling.
bytes lj_decode(const bytes &jpg, int *w, int *h) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    *w = static_cast<int>(d.output_width);
    *h = static_cast<int>(d.output_height);
    bytes rgb(static_cast<size_t>(*w) * *h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(d.output_scanline) * *w * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    bytes rgba(static_cast<size_t>(*w) * *h * 4);
    for (size_t i = 0; i < static_cast<size_t>(*w) * *h; ++i) {
        memcpy(&rgba[i * 4], &rgb[i * 3], 3);
        rgba[i * 4 + 3] = 255;
    }
    return rgba;
}

struct decoded {
    bytes rgba;
    int32_t w = -1, h = -1;
    std::string err;  // empty on success
};

decoded decode(const bytes &in) {
    decoded r;
    const char *err = "untouched";
    uint8_t *px = nu_jpeg_decode_impl(in.data(), in.size(), &r.w, &r.h, &err);
    if (px == nullptr) {
        EXPECT_EQ(r.w, 0);
        EXPECT_EQ(r.h, 0);
        r.err = err;
        EXPECT_EQ(r.err.rfind("jpeg: ", 0), 0u) << r.err;
        return r;
    }
    EXPECT_STREQ(err, "untouched");
    r.rgba.assign(px, px + static_cast<size_t>(r.w) * r.h * 4);
    free(px);
    return r;
}

// --- Hand-built streams: every quantisation entry 1, a DC table holding categories 0..11 as
// the 4-bit codes 0000..1011, and an AC table with EOB = "0", 0x01 = "10", 0xF0 = "110". ---

void put_seg(bytes &o, uint8_t code, const bytes &payload) {
    size_t len = payload.size() + 2;
    o.insert(o.end(), {0xFF, code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    o.insert(o.end(), payload.begin(), payload.end());
}

bytes dqt_ones(uint8_t id) {
    bytes p{id};
    p.insert(p.end(), 64, 1);
    return p;
}

struct comp_spec {
    uint8_t id, hv, tq;
};

bytes sof_payload(int w, int h, const std::vector<comp_spec> &comps, uint8_t precision = 8) {
    bytes p{precision,
            static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h),
            static_cast<uint8_t>(w >> 8),
            static_cast<uint8_t>(w),
            static_cast<uint8_t>(comps.size())};
    for (const comp_spec &c : comps) p.insert(p.end(), {c.id, c.hv, c.tq});
    return p;
}

bytes dht_dc(uint8_t id) {
    bytes p{id};
    for (int l = 1; l <= 16; ++l) p.push_back(l == 4 ? 12 : 0);
    for (uint8_t s = 0; s < 12; ++s) p.push_back(s);
    return p;
}

bytes dht_ac(uint8_t id) {
    bytes p{static_cast<uint8_t>(0x10 | id), 1, 1, 1};
    p.insert(p.end(), 13, 0);
    p.insert(p.end(), {0x00, 0x01, 0xF0});
    return p;
}

bytes sos_payload(const std::vector<std::pair<uint8_t, uint8_t>> &comps) {
    bytes p{static_cast<uint8_t>(comps.size())};
    for (auto [id, sel] : comps) p.insert(p.end(), {id, sel});
    p.insert(p.end(), {0x00, 0x3F, 0x00});
    return p;
}

// Bit writer with T.81 byte stuffing; flush pads with 1-bits (T.81 §F.1.2.3).
struct bitw {
    bytes out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc * 2 + ((v >> i) & 1);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                if ((acc & 0xFF) == 0xFF) out.push_back(0);
                acc = 0;
                n = 0;
            }
        }
    }
    void flush() {
        if (n > 0) put(0x7F, 8 - n);
    }
    // A block whose DC difference is `diff` and whose AC coefficients are all zero.
    void dc_block(int diff) {
        int s = 0;
        while (s < 16 && std::abs(diff) >= (1 << s)) ++s;
        put(static_cast<uint32_t>(s), 4);
        if (s > 0) put(static_cast<uint32_t>(diff < 0 ? diff - 1 + (1 << s) : diff), s);
        put(0, 1);  // EOB
    }
};

// SOI, tables 0, a frame and a scan over all of its components with tables 0.
bytes header(int w, int h, const std::vector<comp_spec> &comps, int restart = 0) {
    bytes o{0xFF, 0xD8};
    put_seg(o, 0xDB, dqt_ones(0));
    put_seg(o, 0xC0, sof_payload(w, h, comps));
    bytes dht = dht_dc(0);
    bytes ac = dht_ac(0);
    dht.insert(dht.end(), ac.begin(), ac.end());  // two tables in one segment
    put_seg(o, 0xC4, dht);
    if (restart > 0) {
        put_seg(o, 0xDD, {static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart)});
    }
    std::vector<std::pair<uint8_t, uint8_t>> sc;
    for (const comp_spec &c : comps) sc.push_back({c.id, 0x00});
    put_seg(o, 0xDA, sos_payload(sc));
    return o;
}

const std::vector<comp_spec> GREY = {{1, 0x11, 0}};

void append(bytes &o, const bytes &tail) {
    o.insert(o.end(), tail.begin(), tail.end());
}

// Grey image whose blocks have the DC values `dcs` (in MCU order), ending with EOI.
bytes grey_dc_image(int w, int h, const std::vector<int> &dcs) {
    bytes o = header(w, h, GREY);
    bitw bw;
    int pred = 0;
    for (int d : dcs) {
        bw.dc_block(d - pred);
        pred = d;
    }
    bw.flush();
    append(o, bw.out);
    append(o, {0xFF, 0xD9});
    return o;
}

uint8_t pixel(const decoded &d, int x, int y, int ch) {
    return d.rgba[(static_cast<size_t>(y) * d.w + x) * 4 + ch];
}

// --- Agreement with libjpeg ---

TEST(JpegDecode, MatchesLibjpegAcrossSamplingsSizesAndRestarts) {
    const lj_opts cases[] = {
        {1, 1, 3, 1, 1, 0, 90, false},     {17, 9, 3, 1, 1, 0, 75, false},
        {17, 9, 3, 2, 1, 0, 75, false},    {17, 9, 3, 2, 2, 0, 75, false},
        {333, 101, 3, 2, 2, 0, 85, false}, {333, 101, 3, 2, 1, 3, 60, false},
        {333, 101, 3, 1, 2, 0, 95, false}, {64, 48, 3, 1, 1, 1, 100, false},
        {1, 1, 1, 1, 1, 0, 75, false},     {333, 101, 1, 1, 1, 7, 80, false},
        {40, 40, 3, 2, 2, 2, 30, false},   {16, 16, 3, 2, 2, 1, 75, false},
    };
    int worst = 0;
    for (const lj_opts &o : cases) {
        SCOPED_TRACE(testing::Message() << o.w << "x" << o.h << " comps " << o.comps << " samp "
                                        << o.h0 << "x" << o.v0 << " restart " << o.restart_mcus);
        bytes jpg = lj_encode(o, test_pixels(o.w, o.h, o.comps, 7));
        int lw = 0, lh = 0;
        bytes ref = lj_decode(jpg, &lw, &lh);
        decoded got = decode(jpg);
        ASSERT_EQ(got.err, "");
        ASSERT_EQ(got.w, o.w);
        ASSERT_EQ(got.h, o.h);
        int maxd = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            maxd = std::max(maxd, std::abs(int(ref[i]) - int(got.rgba[i])));
        }
        EXPECT_LE(maxd, 2);
        worst = std::max(worst, maxd);
        if (o.comps == 1) {
            for (size_t i = 0; i < got.rgba.size(); i += 4) {
                ASSERT_EQ(got.rgba[i], got.rgba[i + 1]);
                ASSERT_EQ(got.rgba[i], got.rgba[i + 2]);
            }
        }
        for (size_t i = 3; i < got.rgba.size(); i += 4) ASSERT_EQ(got.rgba[i], 255);
    }
    RecordProperty("worst_difference", worst);
}

// Progressive frames decode (their tests are with the other tools); 12-bit ones are refused.
// The baseline decoder refuses a progressive frame at its first scan, as it was designed to
// (jpeg::decode_mem decodes it: its tests are with the other tools); 12-bit frames are refused.
TEST(JpegDecode, ProgressiveAndTwelveBitFramesAreRefused) {
    bytes px = test_pixels(32, 32, 3, 1);
    EXPECT_EQ(decode(lj_encode({32, 32, 3, 2, 2, 0, 75, true}, px)).err,
              "jpeg: missing Huffman table");
    bytes jpg = lj_encode({32, 32, 3, 2, 2, 0, 75, false}, px);
    for (size_t i = 2; i + 4 < jpg.size(); ++i) {
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
            jpg[i + 4] = 12;  // sample precision
            break;
        }
    }
    EXPECT_EQ(decode(jpg).err, "jpeg: only 8-bit samples supported");
}

// --- Refused streams, one message each ---

TEST(JpegDecode, MessagesForMalformedHeaders) {
    const bytes soi{0xFF, 0xD8};
    auto with = [&](std::initializer_list<std::pair<uint8_t, bytes>> segs, bytes tail = {}) {
        bytes o = soi;
        for (const auto &[code, p] : segs) put_seg(o, code, p);
        append(o, tail);
        return o;
    };
    const bytes frame = sof_payload(8, 8, GREY);
    const bytes q = dqt_ones(0), dc = dht_dc(0), ac = dht_ac(0);
    const bytes scan = sos_payload({{1, 0x00}});
    bytes dqt16{0x10};
    for (int k = 0; k < 64; ++k) dqt16.insert(dqt16.end(), {0, 255});
    bytes dqt256 = dqt16;
    dqt256[1 + 2 * 63] = 1;
    dqt256[2 + 2 * 63] = 0;
    bytes dht_overflow{0x00, 3};  // three codes of length 1
    dht_overflow.insert(dht_overflow.end(), 15, 0);
    dht_overflow.insert(dht_overflow.end(), {0, 1, 2});
    // Two codes of length 1 use up the code space: a length-16 code would need value 65536.
    bytes dht_full16{0x10, 2};
    dht_full16.insert(dht_full16.end(), 14, 0);
    dht_full16.insert(dht_full16.end(), {1, 0, 1, 2});
    bytes dht_fits{0x10};  // 255 codes of length 16 fit
    dht_fits.insert(dht_fits.end(), 15, 0);
    dht_fits.push_back(255);
    dht_fits.insert(dht_fits.end(), 255, 0);

    struct tc {
        const char *name;
        bytes in;
        const char *msg;
    };
    std::vector<tc> cases = {
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xD9, 0x00}, "jpeg: no scan data"},
        {"zero after SOI", {0xFF, 0xD8, 0x00, 0xFF, 0xD9, 0x00}, "jpeg: corrupt stream"},
        {"only SOI and EOI", {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9}, "jpeg: no scan data"},
        {"fill bytes to the end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF}, "jpeg: no scan data"},
        {"stuffed zero as marker",
         {0xFF, 0xD8, 0xFF, 0x00, 0x00, 0x00, 0x00},
         "jpeg: corrupt stream"},
        {"segment length 1",
         {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0},
         "jpeg: bad segment length"},
        {"segment past the end",
         {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 0, 0},
         "jpeg: truncated segment"},
        {"garbage between segments", with({{0xE1, {1, 2}}}, {0x12, 0xFF, 0xD9, 0, 0}),
         "jpeg: corrupt stream"},
        {"SOF of 6 bytes", with({{0xC0, {8, 0, 8, 0, 8, 1}}}), "jpeg: bad SOF"},
        {"SOF shorter than its components", with({{0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0}}}),
         "jpeg: bad SOF"},
        {"SOF precision 12", with({{0xC0, sof_payload(8, 8, GREY, 12)}}),
         "jpeg: only 8-bit samples supported"},
        {"zero width", with({{0xC0, sof_payload(0, 8, GREY)}}), "jpeg: unsupported SOF"},
        {"zero height", with({{0xC0, sof_payload(8, 0, GREY)}}), "jpeg: unsupported SOF"},
        {"five components", with({{0xC0, {8, 0, 8,    0, 8, 5,    1, 0x11, 0,    2, 0x11,
                                          0, 3, 0x11, 0, 4, 0x11, 0, 5,    0x11, 0}}}),
         "jpeg: unsupported SOF"},
        {"two components", with({{0xC0, sof_payload(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}})}}),
         "jpeg: unsupported SOF"},
        {"65535 x 65535", with({{0xC0, sof_payload(65535, 65535, GREY)}}), "jpeg: unsupported SOF"},
        {"20001 x 10000", with({{0xC0, sof_payload(20001, 10000, GREY)}}), "jpeg: unsupported SOF"},
        {"tq 4", with({{0xC0, sof_payload(8, 8, {{1, 0x11, 4}})}}), "jpeg: bad component spec"},
        {"h 0", with({{0xC0, sof_payload(8, 8, {{1, 0x01, 0}})}}), "jpeg: bad component spec"},
        {"v 0", with({{0xC0, sof_payload(8, 8, {{1, 0x10, 0}})}}), "jpeg: bad component spec"},
        {"quant id 4", with({{0xDB, dqt_ones(4)}}), "jpeg: bad quant table id"},
        {"quant short", with({{0xDB, bytes(q.begin(), q.end() - 1)}}), "jpeg: truncated DQT"},
        {"16-bit quant short", with({{0xDB, bytes(dqt16.begin(), dqt16.end() - 1)}}),
         "jpeg: truncated DQT"},
        {"quant entry 0", with({{0xDB, bytes(65, 0)}}), "jpeg: bad quant value"},
        {"16-bit quant entry 256", with({{0xDB, dqt256}}), "jpeg: bad quant value"},
        {"Huffman class 2", with({{0xC4, {0x20}}}), "jpeg: bad DHT"},
        {"Huffman id 4", with({{0xC4, {0x04}}}), "jpeg: bad DHT"},
        {"Huffman counts cut", with({{0xC4, bytes(dc.begin(), dc.begin() + 10)}}),
         "jpeg: truncated DHT"},
        {"Huffman symbols cut", with({{0xC4, bytes(dc.begin(), dc.end() - 1)}}),
         "jpeg: truncated DHT"},
        {"Huffman codes overflow", with({{0xC4, dht_overflow}}), "jpeg: bad DHT"},
        {"Huffman 16-bit overflow", with({{0xC4, dht_full16}}), "jpeg: bad DHT"},
        {"empty SOS", with({{0xC0, frame}, {0xDA, {}}}), "jpeg: bad SOS"},
        {"SOS count 5", with({{0xC0, frame}, {0xDA, {5}}}), "jpeg: bad SOS count"},
        {"SOS count 0", with({{0xDB, q}, {0xC0, frame}, {0xDA, {0, 0, 0x3F, 0}}}),
         "jpeg: bad SOS count"},
        {"SOS list cut", with({{0xC0, frame}, {0xDA, {2, 1, 0}}}), "jpeg: bad SOS"},
        {"SOS before SOF", with({{0xDA, scan}}), "jpeg: unknown SOS component"},
        {"SOS unknown id", with({{0xC0, frame}, {0xDA, sos_payload({{9, 0}})}}),
         "jpeg: unknown SOS component"},
        {"no quant table", with({{0xC0, frame}, {0xC4, dc}, {0xC4, ac}, {0xDA, scan}}),
         "jpeg: missing quant table"},
        {"no AC table", with({{0xDB, q}, {0xC0, frame}, {0xC4, dc}, {0xDA, scan}}),
         "jpeg: missing Huffman table"},
        {"selector 4",
         with({{0xDB, q}, {0xC0, frame}, {0xC4, dc}, {0xC4, ac}, {0xDA, sos_payload({{1, 0x40}})}}),
         "jpeg: missing Huffman table"},
        {"scan misses a component",
         with({{0xDB, q},
               {0xC4, dc},
               {0xC4, ac},
               {0xC0, sof_payload(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}})},
               {0xDA, sos_payload({{1, 0}, {2, 0}})}}),
         "jpeg: scan misses a frame component"},
        {"duplicate frame ids",
         with({{0xDB, q},
               {0xC4, dc},
               {0xC4, ac},
               {0xC0, sof_payload(8, 8, {{1, 0x11, 0}, {1, 0x11, 0}, {3, 0x11, 0}})},
               {0xDA, sos_payload({{1, 0}, {1, 0}, {3, 0}})}}),
         "jpeg: scan misses a frame component"},
        {"scan data empty", with({{0xDB, q}, {0xC4, dc}, {0xC4, ac}, {0xC0, frame}, {0xDA, scan}}),
         "jpeg: decode error in scan data"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.in).err, c.msg);
    }
    // Accepted variants of the same segments.
    bytes ok16 = header(8, 8, GREY);
    ok16.erase(ok16.begin() + 2, ok16.begin() + 2 + 4 + 65);  // drop the 8-bit DQT
    bytes seg16;
    put_seg(seg16, 0xDB, dqt16);
    ok16.insert(ok16.begin() + 2, seg16.begin(), seg16.end());
    bitw bw;
    bw.dc_block(0);
    bw.flush();
    append(ok16, bw.out);
    EXPECT_EQ(decode(ok16).err, "");
    bytes fits = header(8, 8, GREY);
    bytes extra;
    put_seg(extra, 0xC4, dht_fits);
    fits.insert(fits.begin() + 2, extra.begin(), extra.end());
    append(fits, bw.out);
    EXPECT_EQ(decode(fits).err, "");
}

// --- Scan data ---

TEST(JpegDecode, DcOnlyBlocksGiveTheRoundedMean) {
    // Unit quantisation: a block with DC value D alone has every sample 128 + D / 8.
    struct tc {
        int dc;
        uint8_t sample;
    } cases[] = {{0, 128},   {8, 129},   {-8, 127}, {800, 228}, {1016, 255}, {1600, 255},
                 {-1024, 0}, {-2047, 0}, {3, 128},  {5, 129},   {-5, 127}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.dc);
        decoded d = decode(grey_dc_image(8, 8, {c.dc}));
        ASSERT_EQ(d.err, "");
        for (size_t i = 0; i < 64; ++i) ASSERT_EQ(d.rgba[i * 4], c.sample);
    }
}

TEST(JpegDecode, OneComponentFrameUsesTheMcuGridAndCropsTheRight) {
    // 12 x 12 grey: 2 x 2 blocks; each block's samples land in their own quadrant.
    decoded d = decode(grey_dc_image(12, 12, {-800, 0, 400, 800}));
    ASSERT_EQ(d.err, "");
    ASSERT_EQ(d.w, 12);
    EXPECT_EQ(pixel(d, 0, 0, 0), 28);
    EXPECT_EQ(pixel(d, 11, 0, 1), 128);
    EXPECT_EQ(pixel(d, 0, 11, 2), 178);
    EXPECT_EQ(pixel(d, 11, 11, 0), 228);
    EXPECT_EQ(pixel(d, 11, 11, 3), 255);
}

TEST(JpegDecode, NearestChromaSampleServesEachPixel) {
    // 4:2:0 at 20 x 10 (not a multiple of 16): Y blocks of 2 x 2 per MCU, one Cb and Cr block.
    // Y is flat 128, Cb varies per MCU, Cr stays 128: B = Y + 1.772 (Cb - 128).
    const std::vector<comp_spec> c420 = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
    bytes o = header(20, 10, c420);
    bitw bw;
    int cb_pred = 0;
    const int mcus = 2 * 1;  // ceil(20 / 16) x ceil(10 / 16)
    for (int m = 0; m < mcus; ++m) {
        for (int b = 0; b < 4; ++b) bw.dc_block(0);
        int cb = m == 0 ? 80 : -80;  // Cb 138 then 118
        bw.dc_block(cb - cb_pred);
        cb_pred = cb;
        bw.dc_block(0);
    }
    bw.flush();
    append(o, bw.out);
    decoded d = decode(o);
    ASSERT_EQ(d.err, "");
    ASSERT_EQ(d.w, 20);
    ASSERT_EQ(d.h, 10);
    // Chroma plane is 16 wide for a 32-wide luma plane: pixel x takes chroma column x / 2.
    EXPECT_EQ(pixel(d, 0, 0, 2), 145);   // 128 + 1.772 * 10 = 145.72
    EXPECT_EQ(pixel(d, 15, 9, 2), 145);  // chroma column 7, first MCU
    EXPECT_EQ(pixel(d, 16, 0, 2), 110);  // 128 - 17.72, second MCU
    EXPECT_EQ(pixel(d, 19, 9, 2), 110);
    EXPECT_EQ(pixel(d, 16, 0, 0), 128);
}

TEST(JpegDecode, RestartMarkersAndTheEndOfImage) {
    // 64 x 8 grey with restart interval 4: 8 MCUs, RSTm after the fourth, EOI after the eighth.
    auto build = [](uint8_t rst, const bytes &tail) {
        bytes o = header(64, 8, GREY, 4);
        bitw bw;
        for (int half = 0; half < 2; ++half) {
            int pred = 0;
            for (int i = 0; i < 4; ++i) {
                int dc = (half * 4 + i) * 80;
                bw.dc_block(dc - pred);  // the predictor starts again at each interval
                pred = dc;
            }
            bw.flush();
            if (half == 0) bw.out.insert(bw.out.end(), {0xFF, rst});
        }
        append(o, bw.out);
        append(o, tail);
        return o;
    };
    for (uint8_t rst : {0xD0, 0xD5, 0xD7}) {
        SCOPED_TRACE(int(rst));
        decoded d = decode(build(rst, {0xFF, 0xD9}));
        ASSERT_EQ(d.err, "");
        for (int m = 0; m < 8; ++m) EXPECT_EQ(pixel(d, m * 8 + 3, 4, 0), 128 + m * 10);
    }
    EXPECT_EQ(decode(build(0xD8, {0xFF, 0xD9})).err, "jpeg: decode error in scan data");
    EXPECT_EQ(decode(build(0xD0, {0xFF, 0xD0})).err, "");  // a restart marker after the last MCU
    EXPECT_EQ(decode(build(0xD0, {0x12, 0x34})).err, "jpeg: decode error in scan data");
    EXPECT_EQ(decode(build(0xD0, {})).err, "jpeg: decode error in scan data");
}

TEST(JpegDecode, EndOfDataAndMarkersInsideTheScan) {
    // Without restarts, data ending right after the last MCU is a complete image.
    bytes full = grey_dc_image(16, 8, {80, 160});
    bytes bare(full.begin(), full.end() - 2);
    decoded d = decode(bare);
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(pixel(d, 12, 0, 0), 148);

    // A stop inside the scan fails unless an EOI is where the reader stopped: here four ZRL
    // codes run past coefficient 63 in the first block, leaving the reader before FF D9.
    bytes o = header(16, 8, GREY);
    bitw bw;
    bw.put(4, 4);                              // DC category 4
    bw.put(10, 4);                             // +10
    for (int i = 0; i < 4; ++i) bw.put(6, 3);  // 0xF0: 16 more zeros each
    bw.flush();
    append(o, bw.out);
    append(o, {0xFF, 0xD9});
    d = decode(o);
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(pixel(d, 0, 0, 0), 129);  // 128 + 10 / 8, stored before the stop
    EXPECT_EQ(pixel(d, 15, 7, 0), 0);   // never decoded: the plane was zero-filled
    o.back() = 0x00;                    // FF 00 instead of FF D9
    EXPECT_EQ(decode(o).err, "jpeg: decode error in scan data");

    // A marker met at a DC code skips the rest of that block row (all of MCU 1 here); decoding
    // goes on with the bits of the byte after the marker's FF: 0x04 is DC category 0 and EOB
    // for MCU 2, which keeps the predictor.
    o = header(24, 8, GREY);
    bw = bitw();
    bw.dc_block(80);
    bw.flush();
    append(o, bw.out);
    append(o, {0xFF, 0x04, 0xFF, 0xD9});
    d = decode(o);
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(pixel(d, 0, 0, 0), 138);
    EXPECT_EQ(pixel(d, 8, 0, 0), 0);  // the block row skipped at the marker
    EXPECT_EQ(pixel(d, 16, 0, 0), 138);
}

TEST(JpegDecode, AdobeTransformTwoCombinesWithK) {
    auto build = [](bool adobe_long) {
        const std::vector<comp_spec> cmyk = {
            {1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}};
        bytes h = header(8, 8, cmyk);
        // The usual 12-byte payload ends before byte 12, which carries the transform.
        bytes app{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
        if (adobe_long) app.insert(app.end(), {2, 0});
        bytes seg;
        put_seg(seg, 0xEE, app);
        h.insert(h.begin() + 2, seg.begin(), seg.end());
        bitw bw;
        for (int dc : {400, -400, 0, 800}) bw.dc_block(dc);  // 178, 78, 128, 228
        bw.flush();
        append(h, bw.out);
        return h;
    };
    decoded d = decode(build(true));
    ASSERT_EQ(d.err, "");
    // 255 - C - K + C K / 255 with K = 228.
    EXPECT_EQ(pixel(d, 0, 0, 0), 255 - 178 - 228 + 178 * 228 / 255);
    EXPECT_EQ(pixel(d, 0, 0, 1), 255 - 78 - 228 + 78 * 228 / 255);
    EXPECT_EQ(pixel(d, 0, 0, 2), 255 - 128 - 228 + 128 * 228 / 255);
    // A 12-byte payload leaves the transform unset: YCbCr from the first three, K unused.
    d = decode(build(false));
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(pixel(d, 0, 0, 0), static_cast<int>(1.402 * 0 + 178));
    EXPECT_EQ(pixel(d, 0, 0, 2), static_cast<int>(1.772 * -50 + 178));
}

TEST(JpegDecode, OnlyTheFirstScanIsRead) {
    bytes o = grey_dc_image(8, 8, {160});
    bytes junk;
    put_seg(junk, 0xC0, {12, 0, 0, 0, 0, 9});  // would be refused if it were read
    o.insert(o.end() - 2, junk.begin(), junk.end());
    decoded d = decode(o);
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(pixel(d, 0, 0, 0), 148);
}

// --- Hostile input ---

const std::set<std::string> &known_messages() {
    static const std::set<std::string> m = {
        "jpeg: no scan data",
        "jpeg: corrupt stream",
        "jpeg: bad segment length",
        "jpeg: truncated segment",
        "jpeg: bad SOF",
        "jpeg: only 8-bit samples supported",
        "jpeg: unsupported SOF",
        "jpeg: bad component spec",
        "jpeg: bad quant table id",
        "jpeg: truncated DQT",
        "jpeg: bad quant value",
        "jpeg: bad DHT",
        "jpeg: truncated DHT",
        "jpeg: bad SOS",
        "jpeg: bad SOS count",
        "jpeg: unknown SOS component",
        "jpeg: missing quant table",
        "jpeg: missing Huffman table",
        "jpeg: out of memory",
        "jpeg: decode error in scan data",
        "jpeg: scan misses a frame component",
    };
    return m;
}

// Copies into an exact-size heap block so that ASan sees any read past the end.
decoded decode_exact(const bytes &in, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    memcpy(p, in.data(), n);
    decoded r;
    const char *err = nullptr;
    uint8_t *px = nu_jpeg_decode_impl(p, n, &r.w, &r.h, &err);
    free(p);
    if (px == nullptr) {
        r.err = err;
    } else {
        r.rgba.assign(px, px + static_cast<size_t>(r.w) * r.h * 4);
        free(px);
    }
    return r;
}

TEST(JpegDecode, EveryTruncationFailsWithAMessageOrDecodes) {
    bytes jpg = lj_encode({17, 9, 3, 2, 2, 1, 75, false}, test_pixels(17, 9, 3, 3));
    bytes grey = lj_encode({9, 17, 1, 1, 1, 0, 75, false}, test_pixels(9, 17, 1, 3));
    for (const bytes *in : {&jpg, &grey}) {
        for (size_t n = 0; n <= in->size(); ++n) {
            decoded d = decode_exact(*in, n);
            if (d.err.empty()) {
                ASSERT_GT(d.w, 0);
            } else {
                ASSERT_TRUE(known_messages().count(d.err)) << n << ": " << d.err;
                ASSERT_EQ(d.w, 0);
                ASSERT_EQ(d.h, 0);
            }
        }
    }
}

TEST(JpegDecode, RandomByteFlipsFailSafely) {
    const bytes seeds[] = {
        lj_encode({33, 21, 3, 2, 2, 2, 75, false}, test_pixels(33, 21, 3, 5)),
        lj_encode({24, 16, 3, 1, 1, 0, 90, false}, test_pixels(24, 16, 3, 6)),
        lj_encode({20, 12, 1, 1, 1, 1, 50, false}, test_pixels(20, 12, 1, 7)),
        grey_dc_image(16, 8, {80, 160}),
    };
    std::mt19937 rng(12345);
    int failures = 0;
    for (const bytes &seed : seeds) {
        for (int iter = 0; iter < 1500; ++iter) {
            bytes m = seed;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Favour the headers, where the sizes and tables live.
                size_t at = rng() % 2 ? rng() % std::min<size_t>(m.size(), 340) : rng() % m.size();
                m[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
            }
            decoded d = decode_exact(m, m.size());
            if (!d.err.empty()) {
                ++failures;
                ASSERT_TRUE(known_messages().count(d.err)) << d.err;
            } else {
                ASSERT_EQ(d.rgba.size(), static_cast<size_t>(d.w) * d.h * 4);
            }
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
