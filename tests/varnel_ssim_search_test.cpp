// The JPEG quality search of the image route: the floor kept, measured independently with
// libjpeg; the lowest quality for images bisected whole; the level's preset as the cap; the
// lossless coding kept where a caller's floor is out of reach; the preset where no search runs;
// and the option's range.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium.h"
#include "images/jpeg.h"
#include "images/ssim.h"
#include "support/image_fixtures.h"
#include "support/image_route_fixture.h"
#include "support/pdf_builder.h"
#include "varnel/api/api.h"
#include "varnel/report/report.h"
#include "varnel/routes/image_impl.h"
#include "varnel/routes/routes.h"
#include "varnel/varnel.h"

namespace {

struct outcome {
    std::string dict, data;
    varnel::image_report log = {};
};

// The route's result for a one-page document whose object 5 is the image, with settings made
// from `opts` (null: the recommended ones) at `level`.
outcome run_route(const std::string &dict, const std::string &samples, int level,
                  const varnel_options *opts = nullptr) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    if (opts != nullptr) o = *opts;
    o.level = level;
    o.target_ppi = 0;
    const pdftest::image_route_run run =
        pdftest::run_image_route(dict, samples, varnel::settings_from(&o), true);
    outcome out;
    out.dict = run.dict;
    out.data = run.data;
    out.log = run.log;
    return out;
}

bool is_jpeg(const outcome &o) {
    return o.dict.find("/DCTDecode") != std::string::npos;
}

// The samples libjpeg decodes (grey or RGB, as stored).
std::string libjpeg_decode(const std::string &data, int *comps) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    *comps = d.output_components;
    std::string out(static_cast<size_t>(d.output_width) * d.output_height * d.output_components,
                    '\0');
    while (d.output_scanline < d.output_height) {
        JSAMPROW row =
            reinterpret_cast<JSAMPROW>(out.data()) +
            static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// SSIM of the luma of two images of w x h pixels, comps components each.
double luma_ssim(const std::string &a, const std::string &b, int w, int h, int comps) {
    float *la =
        images::luma_plane(reinterpret_cast<const uint8_t *>(a.data()), w * comps, comps, w, h);
    float *lb =
        images::luma_plane(reinterpret_cast<const uint8_t *>(b.data()), w * comps, comps, w, h);
    double v = -2;
    if (images::ssim(la, lb, w, h, &v) != images::SSIM_OK) v = -2;
    free(la);
    free(lb);
    return v;
}

// The SSIM our own codec reaches on the samples at one quality, as the route codes them.
double ssim_at(const std::string &s, int w, int h, int comps, int quality, bool subsample) {
    jpeg::encode_params p{};
    p.quality = quality;
    p.continuous_quality = true;
    p.components = comps;
    p.subsample_420 = subsample && comps == 3;
    p.optimize_huffman = true;
    uint8_t *j = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(reinterpret_cast<const uint8_t *>(s.data()), w, h, &p, &j, &len)) return -2;
    int32_t dw = 0, dh = 0;
    const char *msg = nullptr;
    uint8_t *rgba = jpeg::decode_mem(j, len, nullptr, &dw, &dh, &msg);
    free(j);
    std::string d;
    for (int i = 0; i < dw * dh; ++i)
        for (int c = 0; c < comps; ++c)
            d += static_cast<char>(rgba[static_cast<size_t>(i) * 4 + static_cast<size_t>(c)]);
    free(rgba);
    return luma_ssim(s, d, w, h, comps);
}

// A smooth image with a few sharp edges and no noise, like a scanned chart or a flat photo: far
// more than the floor needs at the preset.
std::string smooth(int w, int h, int comps) {
    std::string s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                double v = 60 + 100.0 * x / w + 40 * sin(y * 0.05 + c) + 20 * cos(x * 0.03);
                if ((x / 50 + y / 40) % 4 == 0) v += 50;
                s += static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)));
            }
    return s;
}

std::string dims(int w, int h, const char *space) {
    return "/Width " + std::to_string(w) + "/Height " + std::to_string(h) + "/ColorSpace/" + space +
           "/BitsPerComponent 8";
}

// Smooth images need far less than the preset; the floor holds when libjpeg decodes the result;
// a small image, bisected whole, gets the lowest quality that keeps it; and nothing is coded
// longer than the level's preset codes it.
TEST(SsimSearch, KeepsTheFloorBelowThePreset) {
    struct image_case {
        const char *name;
        int w, h, comps, level;
        double floor;
        int preset;
        bool bisected;  // no side beyond the 384-pixel mosaic
    } cases[] = {
        {"smooth RGB, level 0", 200, 160, 3, 0, 0.98, 85, true},
        {"smooth grey, level 1", 150, 120, 1, 1, 0.97, 70, true},
        {"smooth RGB 4:2:0, level 2", 640, 420, 3, 2, 0.93, 45, false},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string px = smooth(c.w, c.h, c.comps);
        const std::string d = dims(c.w, c.h, c.comps == 1 ? "DeviceGray" : "DeviceRGB");
        const outcome searched = run_route(d, px, c.level);
        varnel_options fixed;
        varnel_options_init(&fixed, sizeof fixed);
        fixed.jpeg_quality = c.preset;
        const outcome preset = run_route(d, px, c.level, &fixed);
        ASSERT_TRUE(is_jpeg(searched)) << searched.log.reason;
        ASSERT_TRUE(is_jpeg(preset));
        EXPECT_EQ(searched.log.ssim_state, 1);
        EXPECT_DOUBLE_EQ(searched.log.ssim_floor, c.floor);
        EXPECT_LT(searched.log.jpeg_quality, c.preset);
        EXPECT_LT(searched.data.size(), preset.data.size());
        EXPECT_GE(searched.log.ssim, c.floor);
        int comps = 0;
        const std::string back = libjpeg_decode(searched.data, &comps);
        ASSERT_EQ(comps, c.comps);
        // libjpeg's IDCT and upsampling differ from ours by a level here and there.
        EXPECT_GE(luma_ssim(px, back, c.w, c.h, c.comps), c.floor - 0.002);
        if (c.bisected) {
            EXPECT_LT(ssim_at(px, c.w, c.h, c.comps, searched.log.jpeg_quality - 1, c.level >= 1),
                      c.floor);
        }
    }
}

// A texture the level's floor asks more of than the preset gives keeps the preset's coding
// (nothing grows); a caller's floor is searched beyond it.
TEST(SsimSearch, LevelFloorIsCappedAtThePresetAndACallersIsNot) {
    const int w = 96, h = 96;
    const std::string px = pdftest::texture(w, h, 3, 8);
    const std::string d = dims(w, h, "DeviceRGB");
    const outcome level2 = run_route(d, px, 2);
    varnel_options fixed;
    varnel_options_init(&fixed, sizeof fixed);
    fixed.jpeg_quality = 45;
    const outcome preset = run_route(d, px, 2, &fixed);
    ASSERT_TRUE(is_jpeg(level2)) << level2.log.reason;
    EXPECT_EQ(level2.log.ssim_state, 4);
    EXPECT_EQ(level2.log.jpeg_quality, 45);
    EXPECT_LT(level2.log.ssim, 0.93);
    EXPECT_TRUE(level2.data == preset.data);

    varnel_options given;
    varnel_options_init(&given, sizeof given);
    given.min_ssim = 0.93;
    const outcome beyond = run_route(d, px, 2, &given);
    ASSERT_TRUE(is_jpeg(beyond)) << beyond.log.reason;
    EXPECT_EQ(beyond.log.ssim_state, 1);
    EXPECT_GT(beyond.log.jpeg_quality, 45);
    EXPECT_GE(beyond.log.ssim, 0.93);
}

// A caller's floor that even quality 100 cannot keep leaves the lossless coding: the samples
// exactly.
TEST(SsimSearch, FloorOutOfReachLeavesTheLosslessCoding) {
    const int w = 64, h = 64;
    const std::string px = pdftest::noise_bytes(static_cast<size_t>(w) * h * 3, 21);
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.min_ssim = 0.99999;
    const outcome r = run_route(dims(w, h, "DeviceRGB"), px, 1, &o);
    EXPECT_EQ(r.log.ssim_state, 2) << r.log.reason;
    EXPECT_FALSE(is_jpeg(r)) << r.dict;
    EXPECT_EQ(r.log.lossy, 0);
}

// Where no search runs the preset codes the image, as a fixed quality equal to it does: CMYK,
// an image with a side under 32 pixels, and a quality the caller gave beside a floor.
TEST(SsimSearch, PresetWhereNoSearchRuns) {
    struct no_search {
        const char *name;
        int w, h, comps;
        const char *space;
        double min_ssim;
        int quality;
    } cases[] = {
        {"CMYK", 128, 128, 4, "DeviceCMYK", 0, 0},
        {"a side under 32", 24, 400, 3, "DeviceRGB", 0, 0},
        {"a quality beside a floor", 128, 128, 3, "DeviceRGB", 0.5, 60},
    };
    for (const no_search &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string px = pdftest::texture(c.w, c.h, c.comps, 4);
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.min_ssim = c.min_ssim;
        o.jpeg_quality = c.quality;
        const outcome r = run_route(dims(c.w, c.h, c.space), px, 0, &o);
        varnel_options fixed;
        varnel_options_init(&fixed, sizeof fixed);
        fixed.jpeg_quality = c.quality > 0 ? c.quality : 85;
        const outcome want = run_route(dims(c.w, c.h, c.space), px, 0, &fixed);
        ASSERT_TRUE(is_jpeg(want)) << want.log.reason;
        EXPECT_EQ(r.log.ssim_state, 0);
        EXPECT_TRUE(r.data == want.data);
    }
}

// A new JPEG replaces a coding found only when it is min_gain_percent shorter: JPEG data keep
// their lossless repack rather than lose detail again for a few bytes.
TEST(SsimSearch, ANewGenerationMustSaveItsShare) {
    const int w = 120, h = 90;
    const std::string px = smooth(w, h, 3);
    const uint8_t *samples = reinterpret_cast<const uint8_t *>(px.data());
    varnel::jpeg_request req{60, true, false, 0, 100};
    varnel::image_best probe{};
    varnel::jpeg_choice choice{};
    varnel::jpeg_candidate(&probe, samples, w, h, 3, req, false, &choice);
    ASSERT_TRUE(probe.lossy);
    const uint64_t jl = probe.len;
    free(probe.data);
    const struct {
        uint64_t found;  // the length of the coding found before
        int32_t gain;
        bool replaced;
    } cases[] = {
        {jl + 1, 0, true},          // shorter at all is enough without a share
        {jl + jl / 20, 10, false},  // 5 % shorter: not a tenth
        {jl + jl / 5, 10, true},    // a sixth shorter
        {jl, 0, false},             // as long: never
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.found);
        varnel::image_best best{};
        best.data = static_cast<uint8_t *>(calloc(c.found, 1));
        best.len = c.found;
        best.rewritten = true;
        req.min_gain_percent = c.gain;
        varnel::jpeg_candidate(&best, samples, w, h, 3, req, false, &choice);
        EXPECT_EQ(best.lossy, c.replaced);
        EXPECT_EQ(best.len, c.replaced ? jl : c.found);
        free(best.data);
    }
}

TEST(SsimSearch, OptionRangeIsTheOpenInterval) {
    const struct {
        double v;
        bool ok;
    } cases[] = {{0, true},    {0.5, true},  {0.999, true}, {-0.1, false},
                 {1.0, false}, {1.5, false}, {NAN, false}};
    for (const auto &c : cases) {
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.min_ssim = c.v;
        EXPECT_EQ(varnel::options_valid(&o), c.ok) << c.v;
        if (!c.ok) {
            EXPECT_NE(strstr(varnel::error_text(), "min_ssim"), nullptr) << varnel::error_text();
        }
    }
    // A record that ends before the field (an older caller's) gets the level's floor.
    varnel_options old;
    varnel_options_init(&old, sizeof old);
    old.min_ssim = 7;
    old.size = offsetof(varnel_options, min_ssim);
    EXPECT_TRUE(varnel::options_valid(&old));
    EXPECT_DOUBLE_EQ(varnel::settings_from(&old).min_ssim, 0.98);
}

}  // namespace
