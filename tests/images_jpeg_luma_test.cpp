// The luma-only decode (jpeg::decode_options::luma): the Y plane of grey and YCbCr frames against
// libjpeg's greyscale output of the same stream, the frames it refuses, and the SSIM the quality
// search measures on it against the one of the full RGBA decode.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <algorithm>

#include <string>

#include "images/jpeg.h"
#include "images/ssim.h"
#include "support/image_fixtures.h"

namespace {

std::string encode(const std::string &px, int w, int h, int comps, int quality, bool sub) {
    jpeg::encode_params p{};
    p.quality = quality;
    p.continuous_quality = true;
    p.components = comps;
    p.subsample_420 = sub;
    p.optimize_huffman = true;
    p.adobe_cmyk = comps == 4;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(reinterpret_cast<const uint8_t *>(px.data()), w, h, &p, &out, &len))
        return {};
    std::string s(reinterpret_cast<char *>(out), len);
    free(out);
    return s;
}

// libjpeg's decode with a greyscale output: for YCbCr it hands back the Y component as coded.
std::string libjpeg_grey(const std::string &data) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    std::string out(static_cast<size_t>(d.output_width) * d.output_height, '\0');
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(
            &out[static_cast<size_t>(d.output_scanline) * d.output_width]);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

uint8_t *decode_luma(const std::string &j, int32_t *w, int32_t *h, const char **msg,
                     bool progressive = false) {
    jpeg::decode_options o{};
    o.luma = true;
    o.progressive = progressive;
    return jpeg::decode_mem(reinterpret_cast<const uint8_t *>(j.data()), j.size(), &o, w, h, msg);
}

TEST(JpegLuma, YPlaneOfGreyAndYcbcrFramesAsLibjpegGivesIt) {
    struct c {
        const char *name;
        int w, h, comps;
        bool sub;
        bool progressive;
    };
    // Odd sides, so the last MCU row and column are partial; 4:2:0 puts two luma blocks per
    // MCU side, which the plane's column map must not scale.
    const c cases[] = {{"grey", 45, 37, 1, false, false},
                       {"ycc 4:4:4", 45, 37, 3, false, false},
                       {"ycc 4:2:0", 45, 37, 3, true, false},
                       {"ycc 4:2:0 recommended", 45, 37, 3, true, true}};
    for (const c &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string px = pdftest::photo(t.w, t.h, t.comps);
        const std::string j = encode(px, t.w, t.h, t.comps, 60, t.sub);
        ASSERT_FALSE(j.empty());
        int32_t w = 0, h = 0;
        const char *msg = nullptr;
        uint8_t *y = decode_luma(j, &w, &h, &msg, t.progressive);
        ASSERT_NE(y, nullptr) << msg;
        ASSERT_EQ(w, t.w);
        ASSERT_EQ(h, t.h);
        const std::string ref = libjpeg_grey(j);
        ASSERT_EQ(ref.size(), static_cast<size_t>(w) * static_cast<size_t>(h));
        // The two inverse transforms round differently: at most 1 apart.
        int worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, abs(y[i] - static_cast<uint8_t>(ref[i])));
        EXPECT_LE(worst, 1);
        free(y);
    }
}

TEST(JpegLuma, RefusesFramesWithoutALumaComponent) {
    const std::string px = pdftest::photo(24, 16, 4);
    const std::string j = encode(px, 24, 16, 4, 60, false);
    ASSERT_FALSE(j.empty());
    for (bool progressive : {false, true}) {
        int32_t w = 0, h = 0;
        const char *msg = nullptr;
        EXPECT_EQ(decode_luma(j, &w, &h, &msg, progressive), nullptr);
        EXPECT_STREQ(msg, "jpeg: no luma plane");
    }
}

// The quality search used to take the luma of the RGBA decode, whose channels the YCbCr
// conversion truncates; the Y plane is what that conversion inverts, so the two SSIMs differ by
// the conversion's rounding only: well under the steps between qualities.
TEST(JpegLuma, SsimOnTheYPlaneIsNearTheOneOnTheRgbLuma) {
    const int w = 96, h = 80;
    const std::string px = pdftest::photo(w, h, 3);
    float *src = images::luma_plane(reinterpret_cast<const uint8_t *>(px.data()), 3 * w, 3, w, h);
    ASSERT_NE(src, nullptr);
    for (int q : {20, 50, 85}) {
        SCOPED_TRACE(q);
        const std::string j = encode(px, w, h, 3, q, true);
        int32_t dw = 0, dh = 0;
        const char *msg = nullptr;
        uint8_t *rgba = jpeg::decode_mem(reinterpret_cast<const uint8_t *>(j.data()), j.size(),
                                         nullptr, &dw, &dh, &msg);
        uint8_t *y = decode_luma(j, &dw, &dh, &msg);
        ASSERT_NE(rgba, nullptr);
        ASSERT_NE(y, nullptr);
        float *yf = images::luma_plane(y, w, 1, w, h);
        double full = 0, plane = 0;
        ASSERT_EQ(images::ssim(src, images::luma_in_place(rgba, w, h), w, h, &full),
                  images::SSIM_OK);
        ASSERT_EQ(images::ssim(src, yf, w, h, &plane), images::SSIM_OK);
        EXPECT_NEAR(plane, full, 0.01);
        free(rgba);
        free(y);
        free(yf);
    }
    free(src);
}

}  // namespace
