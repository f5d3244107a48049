// Structural similarity of two luma planes (Wang, Bovik, Sheikh, Simoncelli 2004).
//
// At each position the window gives the weighted means mu_a, mu_b, the variances s_a, s_b and
// the covariance s_ab (population moments: E[x^2] - E[x]^2 under the window's weights), and
//   SSIM = (2 mu_a mu_b + C1) (2 s_ab + C2) / ((mu_a^2 + mu_b^2 + C1) (s_a + s_b + C2)).
// The window is the 11 x 11 Gaussian of sigma 1.5 (radius 5, weights normalised to sum 1),
// which factors into one 11-tap filter along x and one along y. Only positions whose window lies
// inside the image are averaged, so no border rule is needed. Each row of the five moments
// (a, b, a^2, b^2, ab) is filtered along x once into a ring of the last 11 rows; the vertical
// taps then run over the ring, so the scratch is 60 rows of w - 10 floats whatever the height.
// Floats hold the sums: the largest term, 255^2, keeps an absolute error near 0.004 in a
// variance, far under C2 = 58.5.
#include "images/ssim.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace images {

namespace {

constexpr int TAPS = SSIM_WINDOW;
constexpr int RADIUS = TAPS / 2;
constexpr int MOMENTS = 5;  // a, b, a^2, b^2, ab
constexpr double C1 = (0.01 * 255) * (0.01 * 255);
constexpr double C2 = (0.03 * 255) * (0.03 * 255);

// The Gaussian's taps, exp(-x^2 / (2 sigma^2)) for x = -5..5, normalised.
struct taps {
    float g[TAPS];
};

taps gaussian_taps() {
    taps t{};
    double w[TAPS];
    double sum = 0;
    for (int k = 0; k < TAPS; ++k) {
        const double x = k - RADIUS;
        w[k] = exp(-x * x / (2 * 1.5 * 1.5));
        sum += w[k];
    }
    for (int k = 0; k < TAPS; ++k) t.g[k] = static_cast<float>(w[k] / sum);
    return t;
}

// Row y of a and b filtered along x into the five moment rows at `out` (each vw wide).
void filter_row(const float *a, const float *b, int32_t vw, const taps &t, float *out) {
    float *ma = out, *mb = out + vw, *maa = out + 2 * vw, *mbb = out + 3 * vw, *mab = out + 4 * vw;
    for (int32_t x = 0; x < vw; ++x) {
        float sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (int k = 0; k < TAPS; ++k) {
            const float va = a[x + k], vb = b[x + k], g = t.g[k];
            sa += g * va;
            sb += g * vb;
            saa += g * va * va;
            sbb += g * vb * vb;
            sab += g * va * vb;
        }
        ma[x] = sa;
        mb[x] = sb;
        maa[x] = saa;
        mbb[x] = sbb;
        mab[x] = sab;
    }
}

}  // namespace

float *luma_plane(const uint8_t *px, int64_t stride, int comps, int32_t w, int32_t h) {
    if (px == nullptr || w <= 0 || h <= 0 || (comps != 1 && comps != 3 && comps != 4))
        return nullptr;
    float *out = mem::alloc_array<float>(static_cast<uint64_t>(w) * static_cast<uint64_t>(h));
    if (out == nullptr) return nullptr;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *row = px + static_cast<ptrdiff_t>(y) * stride;
        float *o = out + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (comps == 1) {
            for (int32_t x = 0; x < w; ++x) o[x] = row[x];
            continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *p = row + static_cast<size_t>(x) * static_cast<size_t>(comps);
            o[x] = static_cast<float>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
        }
    }
    return out;
}

float *luma_in_place(uint8_t *rgba, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Pixel i's float goes into the four bytes pixel i was read from, so nothing unread is
    // overwritten.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = rgba + 4 * i;
        const float y = static_cast<float>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
        memcpy(rgba + 4 * i, &y, sizeof y);
    }
    return reinterpret_cast<float *>(rgba);
}

int ssim(const float *a, const float *b, int32_t w, int32_t h, double *out) {
    *out = 0;
    if (a == nullptr || b == nullptr || w < SSIM_WINDOW || h < SSIM_WINDOW) return SSIM_TOO_SMALL;
    const int32_t vw = w - (TAPS - 1);
    const uint64_t row_floats = static_cast<uint64_t>(vw) * MOMENTS;
    mem::owner<float> ring(mem::alloc_array<float>(row_floats * TAPS));
    mem::owner<float> acc(mem::alloc_array<float>(row_floats));
    if (!ring || !acc) return SSIM_NO_MEMORY;
    const taps t = gaussian_taps();
    const size_t uw = static_cast<size_t>(w);
    double total = 0;
    for (int32_t y = 0; y < h; ++y) {
        float *slot = ring.get() + static_cast<size_t>(y % TAPS) * row_floats;
        filter_row(a + static_cast<size_t>(y) * uw, b + static_cast<size_t>(y) * uw, vw, t, slot);
        if (y < TAPS - 1) continue;
        // Rows y - 10 .. y are in the ring: the window centred on row y - 5.
        const float *rows[TAPS];
        for (int k = 0; k < TAPS; ++k)
            rows[k] = ring.get() + static_cast<size_t>((y - (TAPS - 1) + k) % TAPS) * row_floats;
        // The vertical taps over whole rows (contiguous, so the compiler can vectorise them).
        for (uint64_t i = 0; i < row_floats; ++i) acc[i] = 0;
        for (int k = 0; k < TAPS; ++k) {
            const float g = t.g[k];
            const float *r = rows[k];
            for (uint64_t i = 0; i < row_floats; ++i) acc[i] += g * r[i];
        }
        const float *ma = acc.get(), *mb = ma + vw, *maa = mb + vw, *mbb = maa + vw,
                    *mab = mbb + vw;
        double row_sum = 0;
        for (int32_t x = 0; x < vw; ++x) {
            const double ua = ma[x], ub = mb[x];
            const double va = maa[x] - ua * ua, vb = mbb[x] - ub * ub, cab = mab[x] - ua * ub;
            row_sum += ((2 * ua * ub + C1) * (2 * cab + C2)) /
                       ((ua * ua + ub * ub + C1) * (va + vb + C2));
        }
        total += row_sum;
    }
    const int32_t vh = h - (TAPS - 1);
    *out = total / (static_cast<double>(vw) * static_cast<double>(vh));
    return SSIM_OK;
}

}  // namespace images
