// SSIM of luma planes against scikit-image's structural_similarity (gaussian_weights, sigma 1.5,
// population covariance, data_range 255) run on the same samples, and the luma of RGB pixels.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/ssim.h"
#include "support/image_fixtures.h"
#include "support/shell.h"

namespace {

using pdftest::scratch_dir;
using pdftest::shell;
using pdftest::spit;

// Both strings hold packed rows of w * h * comps interleaved bytes with no padding. The main test
// asserts these sizes before anything indexes into them.
struct pair_case {
    const char *name;
    int w, h;
    int comps;  // of the samples given to luma_plane (1 or 3)
    std::string a, b;
};

// b after a JPEG round trip of a at `quality` through the library's own codec.
std::string jpeg_round_trip(const std::string &a, int w, int h, int comps, int quality) {
    // The braces zero every field that is not set below.
    jpeg::encode_params p{};
    p.quality = quality;
    p.continuous_quality = true;
    p.components = comps;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    // A failed encode or decode gives an empty string. The main test's size check then fails under
    // the case's name, so a codec error is not mistaken for a bad index.
    if (!jpeg::encode(reinterpret_cast<const uint8_t *>(a.data()), w, h, &p, &out, &len)) return {};
    int32_t dw = 0, dh = 0;
    const char *msg = nullptr;
    uint8_t *rgba = jpeg::decode_mem(out, len, nullptr, &dw, &dh, &msg);
    free(out);
    std::string b;
    if (rgba == nullptr) return b;
    // The decoder writes four bytes per pixel whatever comps is, so the loop keeps the first comps
    // channels and drops the rest. Its bounds are the decoded dimensions, so a changed image size
    // shows up as a wrong length.
    for (size_t i = 0; i < static_cast<size_t>(dw) * static_cast<size_t>(dh); ++i)
        for (int c = 0; c < comps; ++c)
            b += static_cast<char>(rgba[i * 4 + static_cast<size_t>(c)]);
    free(rgba);
    return b;
}

// Adds `by` to bytes 0, every, 2 * every and so on, clamped to 0..255. The step counts bytes, not
// pixels, and must be positive or the loop would not advance.
std::string shifted(std::string s, int by, int every) {
    for (size_t i = 0; i < s.size(); i += static_cast<size_t>(every)) {
        // Plain char may be signed, and then 128 would read as -128 and clamp to 0 instead of
        // becoming 131, hence the cast first.
        const int v = static_cast<uint8_t>(s[i]) + by;
        s[i] = static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return s;
}

std::vector<pair_case> cases() {
    std::vector<pair_case> t;
    const std::string flat(64 * 48, static_cast<char>(128));
    // Neither plane has any variance, so only the brightness term of the index moves: 128 against
    // 131 gives about 0.9997.
    t.push_back({"flat vs flat plus 3", 64, 48, 1, flat, shifted(flat, 3, 1)});
    // 64 leaves a remainder of 1 when divided by 7, so the dots move one column to the left on
    // each row instead of forming vertical stripes.
    t.push_back({"flat vs sparse dots", 64, 48, 1, flat, shifted(flat, 40, 7)});
    const std::string noise = pdftest::noise_bytes(80 * 70, 11);
    t.push_back({"noise vs other noise", 80, 70, 1, noise, pdftest::noise_bytes(80 * 70, 12)});
    // Samples below 20 clamp to 0, so this is not a pure offset.
    t.push_back({"noise vs itself shifted", 80, 70, 1, noise, shifted(noise, -20, 3)});
    const std::string tex = pdftest::texture(96, 80, 1);
    t.push_back({"texture, grey, JPEG q30", 96, 80, 1, tex, jpeg_round_trip(tex, 96, 80, 1, 30)});
    const std::string photo = pdftest::photo(120, 90, 3);
    t.push_back(
        {"photo, RGB, JPEG q20", 120, 90, 3, photo, jpeg_round_trip(photo, 120, 90, 3, 20)});
    const std::string rgb_tex = pdftest::texture(72, 64, 3, 9);
    t.push_back(
        {"texture, RGB, JPEG q75", 72, 64, 3, rgb_tex, jpeg_round_trip(rgb_tex, 72, 64, 3, 75)});
    const std::string tiny = pdftest::texture(11, 11, 1, 5);
    // The window is 11 samples wide and high, so it fits here exactly once and the mean is over a
    // single value.
    t.push_back({"11 x 11: one position", 11, 11, 1, tiny, shifted(tiny, 9, 2)});
    const std::string thin = pdftest::texture(200, 11, 1, 6);
    // The window fits at 200 - 11 + 1 = 190 places across and one down.
    t.push_back({"200 x 11: one row of positions", 200, 11, 1, thin, shifted(thin, -15, 5)});
    return t;
}

TEST(SsimTest, MatchesScikitImageOnTheSameSamples) {
    if (system("/usr/bin/python3 -c 'import skimage.metrics, numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "scikit-image not installed";
    scratch_dir dir;
    const std::vector<pair_case> t = cases();
    // The oracle reads the RGB samples and makes the luma itself, so luma_plane is checked too.
    std::string list;
    for (size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(t[i].a.size(), static_cast<size_t>(t[i].w * t[i].h * t[i].comps)) << t[i].name;
        ASSERT_EQ(t[i].b.size(), t[i].a.size()) << t[i].name;
        spit(dir.dir + "/a" + std::to_string(i), t[i].a);
        spit(dir.dir + "/b" + std::to_string(i), t[i].b);
        // One line per case in index order, such as "5 120 90 3" for the photo. The index also
        // names the a and b files.
        list += std::to_string(i) + " " + std::to_string(t[i].w) + " " + std::to_string(t[i].h) +
                " " + std::to_string(t[i].comps) + "\n";
    }
    spit(dir.dir + "/list", list);
    // Prints one index per list line, in the same order, so results pair with cases by position.
    spit(dir.dir + "/oracle.py",
         "import sys, numpy as np\n"
         "from skimage.metrics import structural_similarity as ssim\n"
         "d = sys.argv[1]\n"
         "def luma(p, w, h, c):\n"
         "    x = np.fromfile(p, dtype=np.uint8).astype(np.float64).reshape(h, w, c)\n"
         "    return x[:, :, 0] if c == 1 else "
         "0.299 * x[:, :, 0] + 0.587 * x[:, :, 1] + 0.114 * x[:, :, 2]\n"
         "for line in open(d + '/list'):\n"
         "    i, w, h, c = line.split()\n"
         "    w, h, c = int(w), int(h), int(c)\n"
         "    a = luma(d + '/a' + i, w, h, c)\n"
         "    b = luma(d + '/b' + i, w, h, c)\n"
         "    print('%.9f' % ssim(a, b, gaussian_weights=True, sigma=1.5,\n"
         "          use_sample_covariance=False, data_range=255))\n");
    const std::string out = shell("/usr/bin/python3 " + dir.dir + "/oracle.py " + dir.dir);
    std::vector<double> want;
    // strtod skips the newlines between numbers. At the last newline, or at text such as a Python
    // error, it converts nothing and leaves end at p. The loop then stops, and the count check
    // below prints the whole output.
    for (const char *p = out.c_str(); *p != '\0';) {
        char *end = nullptr;
        const double v = strtod(p, &end);
        if (end == p) break;
        want.push_back(v);
        p = end;
    }
    ASSERT_EQ(want.size(), t.size()) << out;
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(t[i].name);
        const auto *a = reinterpret_cast<const uint8_t *>(t[i].a.data());
        const auto *b = reinterpret_cast<const uint8_t *>(t[i].b.data());
        // The second argument is the row stride in bytes, which is w * comps for packed rows.
        float *la = images::luma_plane(a, t[i].w * t[i].comps, t[i].comps, t[i].w, t[i].h);
        float *lb = images::luma_plane(b, t[i].w * t[i].comps, t[i].comps, t[i].w, t[i].h);
        // An index lies between -1 and 1, so -2 cannot pass the comparison if ssim leaves the
        // output unwritten.
        double got = -2;
        EXPECT_EQ(images::ssim(la, lb, t[i].w, t[i].h, &got), images::SSIM_OK);
        EXPECT_NEAR(got, want[i], 0.002);
        double self = -2;
        EXPECT_EQ(images::ssim(la, la, t[i].w, t[i].h, &self), images::SSIM_OK);
        EXPECT_NEAR(self, 1.0, 1e-6);
        free(la);
        free(lb);
    }
}

TEST(SsimTest, RefusesImagesSmallerThanTheWindow) {
    const std::string s = pdftest::texture(30, 30, 1);
    // The plane is 30 x 30, larger than every size claimed below, so the refusals depend on the
    // dimensions passed alone.
    float *p = images::luma_plane(reinterpret_cast<const uint8_t *>(s.data()), 30, 1, 30, 30);
    ASSERT_NE(p, nullptr);
    // 10 is one short of the window, tried on each side in turn.
    const struct { int w, h; } sides[] = {{10, 30}, {30, 10}, {1, 1}};
    for (const auto &sd : sides) {
        // Starting at 5 shows that a refusal still writes 0 to the output.
        double v = 5;
        EXPECT_EQ(images::ssim(p, p, sd.w, sd.h, &v), images::SSIM_TOO_SMALL)
            << sd.w << "x" << sd.h;
        EXPECT_EQ(v, 0);
    }
    free(p);
}

// The in-place luma of decoded RGBA pixels is the luma luma_plane computes from the same bytes.
TEST(SsimTest, LumaInPlaceMatchesLumaPlane) {
    const std::string rgba = pdftest::texture(23, 17, 4, 2);
    float *want =
        images::luma_plane(reinterpret_cast<const uint8_t *>(rgba.data()), 23 * 4, 4, 23, 17);
    ASSERT_NE(want, nullptr);
    // The conversion overwrites its input, so it gets a copy. One float takes the four bytes of
    // one RGBA pixel, and malloc's alignment suits floats.
    uint8_t *buf = static_cast<uint8_t *>(malloc(rgba.size()));
    memcpy(buf, rgba.data(), rgba.size());
    const float *got = images::luma_in_place(buf, 23, 17);
    // The comparison is exact, so both routines must round alike.
    for (int i = 0; i < 23 * 17; ++i) ASSERT_EQ(got[i], want[i]) << i;
    free(buf);
    free(want);
}

// Against an 8-bit plane, the SSIM is exactly that of the plane made floats.
TEST(SsimTest, EightBitPlaneGivesTheSameIndex) {
    const std::string a = pdftest::texture(41, 29, 3, 5), b = pdftest::texture(41, 29, 1, 6);
    float *la = images::luma_plane(reinterpret_cast<const uint8_t *>(a.data()), 41 * 3, 3, 41, 29);
    float *lb = images::luma_plane(reinterpret_cast<const uint8_t *>(b.data()), 41, 1, 41, 29);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    // The different starting values keep the final equality from holding if neither call writes
    // its output.
    double want = 0, got = 1;
    ASSERT_EQ(images::ssim(la, lb, 41, 29, &want), images::SSIM_OK);
    // Here b goes in as raw bytes with no stride, so its rows must be packed.
    ASSERT_EQ(images::ssim_u8(la, reinterpret_cast<const uint8_t *>(b.data()), 41, 29, &got),
              images::SSIM_OK);
    EXPECT_EQ(got, want);
    free(la);
    free(lb);
}

}  // namespace
