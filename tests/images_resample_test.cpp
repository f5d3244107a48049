// Area-averaging downsampling against a floating-point reference of the same box filter.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "images/resample.h"

namespace {

// Checks resample_area against a slow model and fixed patterns. The wrapper here turns the
// malloc-style buffer it returns into a vector and frees it, giving an empty vector when no buffer
// came back. The first test feeds random pixels through the wrapper and compares each output byte
// with the double-precision mean; the others pin flat colours, the rounding of ties and the
// refusal of bad arguments.
std::vector<uint8_t> shrink(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, int n,
                            uint32_t nw, uint32_t nh) {
    uint8_t *out = nullptr;
    EXPECT_EQ(images::resample_area(src.data(), w, h, n, nw, nh, &out), images::RESAMPLE_OK);
    if (out == nullptr) return {};
    std::vector<uint8_t> v(out, out + static_cast<size_t>(nw) * nh * static_cast<size_t>(n));
    free(out);
    return v;
}

// The exact mean under each output pixel's footprint, in doubles over real coordinates.
double reference(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, int n, uint32_t nw,
                 uint32_t nh, uint32_t k, uint32_t j, int c) {
    double sx = double(w) / nw, sy = double(h) / nh, sum = 0;
    for (uint32_t y = 0; y < h; y++) {
        // Height of source row y inside the output row's span; zero or negative means no overlap.
        // With h=5 and nh=2, output row 0 spans 0 to 2.5, so rows 0 and 1 weigh 1 and row 2 weighs
        // 0.5.
        double oy = fmin(y + 1.0, (j + 1) * sy) - fmax(double(y), j * sy);
        if (oy <= 0) continue;
        for (uint32_t x = 0; x < w; x++) {
            double ox = fmin(x + 1.0, (k + 1) * sx) - fmax(double(x), k * sx);
            if (ox > 0) sum += ox * oy * src[(size_t(y) * w + x) * size_t(n) + size_t(c)];
        }
    }
    // The weights add up to the footprint's area, so this division yields a mean.
    return sum / (sx * sy);
}

TEST(Resample, MatchesBoxFilterReference) {
    struct row {
        uint32_t w, h, nw, nh;
        int n;
    };
    // Whole, odd and prime ratios, single rows and columns, every component count.
    const row rows[] = {{8, 8, 4, 4, 1},  {7, 5, 3, 2, 1},   {10, 10, 3, 7, 3},
                        {13, 1, 5, 1, 4}, {1, 9, 1, 4, 2},   {17, 11, 16, 10, 3},
                        {6, 6, 6, 6, 1},  {31, 29, 1, 1, 4}, {100, 3, 7, 2, 2}};
    // The fixed seed gives the same pixels on each run.
    std::mt19937 rng(5);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.w << "x" << r.h << " -> " << r.nw << "x" << r.nh << " n=" << r.n);
        std::vector<uint8_t> src(size_t(r.w) * r.h * size_t(r.n));
        for (auto &b : src) b = static_cast<uint8_t>(rng());
        auto out = shrink(src, r.w, r.h, r.n, r.nw, r.nh);
        // Must stop the test here, since the loops below index out and a failed shrink returns it
        // empty.
        ASSERT_EQ(out.size(), size_t(r.nw) * r.nh * size_t(r.n));
        double in_sum = 0, out_sum = 0;
        for (auto b : src) in_sum += b;
        for (uint32_t j = 0; j < r.nh; j++)
            for (uint32_t k = 0; k < r.nw; k++)
                for (int c = 0; c < r.n; c++) {
                    double want = reference(src, r.w, r.h, r.n, r.nw, r.nh, k, j, c);
                    uint8_t got = out[(size_t(j) * r.nw + k) * size_t(r.n) + size_t(c)];
                    // Rounding to nearest moves a value by at most half; 1e-9 absorbs error in the
                    // doubles.
                    EXPECT_NEAR(got, want, 0.5 + 1e-9) << k << "," << j << " c" << c;
                    out_sum += got;
                }
        // The mean level is kept within half a level.
        EXPECT_NEAR(out_sum / double(out.size()), in_sum / double(src.size()), 0.5);
        if (r.nw == r.w && r.nh == r.h) {
            EXPECT_EQ(out, src);
        }
    }
}

TEST(Resample, ConstantAndCheckerboard) {
    for (int n = 1; n <= 4; n++) {
        std::vector<uint8_t> flat(size_t(23) * 19 * size_t(n));
        // Components get 7, 47, 87 and 127, so mixing neighbouring channels would change the
        // result.
        for (size_t i = 0; i < flat.size(); i++) flat[i] = static_cast<uint8_t>(40 * (i % n) + 7);
        auto out = shrink(flat, 23, 19, n, 5, 4);
        for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], 40 * (i % n) + 7);
    }
    std::vector<uint8_t> board(64);
    for (int i = 0; i < 64; i++) board[size_t(i)] = ((i % 8 + i / 8) % 2) ? 255 : 0;
    // Each 2x2 box holds two 255s and two 0s: 510 / 4 = 127.5.
    for (auto b : shrink(board, 8, 8, 1, 4, 4)) EXPECT_EQ(b, 128);  // 127.5 rounds up
    for (auto b : shrink(board, 8, 8, 1, 2, 2)) EXPECT_EQ(b, 128);
}

TEST(Resample, RejectsBadArguments) {
    std::vector<uint8_t> src(16, 1);
    struct row {
        uint32_t w, h, nw, nh;
        int n;
    };
    const row rows[] = {{4, 4, 2, 2, 0}, {4, 4, 2, 2, 5},
                        {4, 4, 5, 2, 1}, {4, 4, 2, 0, 1},
                        {0, 4, 0, 2, 1}, {images::RESAMPLE_MAX_SIDE + 1, 1, 1, 1, 1}};
    for (const row &r : rows) {
        // Starts non-null so the check below proves the call cleared it.
        uint8_t *out = reinterpret_cast<uint8_t *>(&src);
        EXPECT_EQ(images::resample_area(src.data(), r.w, r.h, r.n, r.nw, r.nh, &out),
                  images::RESAMPLE_BAD_ARGS);
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
