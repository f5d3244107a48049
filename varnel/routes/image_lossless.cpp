// The lossless codings of images: samples deflated with PNG row filters chosen per row
// (ISO 32000-1 §7.4.4.4, /Predictor 15) or without them, whichever is shorter, and JPEG data
// whose coefficients are coded again with optimal Huffman tables, the pixels bit for bit.
#include "varnel/routes/image_impl.h"

#include <stdlib.h>

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "codecs/mem.h"
#include "images/jpeg.h"

namespace varnel {

namespace {

// The filtered byte of type T at x (ISO/IEC 15948 §9.2), the type a constant so that each
// filter is its own loop without a branch on the type per byte. `prev` is the row above (a row
// of zeros for the first row).
template <int T>
inline uint8_t filtered(const uint8_t *cur, const uint8_t *prev, uint64_t x, uint64_t bpp) {
    const int left = x >= bpp ? cur[x - bpp] : 0;
    const int ul = x >= bpp ? prev[x - bpp] : 0;
    return static_cast<uint8_t>(cur[x] - codecs::png_filter_add(T, left, prev[x], ul));
}

// The row's sum of absolute filtered values (bytes read as signed), given up once it reaches
// `limit`, which then loses anyway.
template <int T>
uint64_t row_sum(const uint8_t *cur, const uint8_t *prev, uint64_t row, uint64_t bpp,
                 uint64_t limit) {
    uint64_t sum = 0;
    for (uint64_t x = 0; x < row && sum < limit; ++x) {
        const uint8_t v = filtered<T>(cur, prev, x, bpp);
        sum += v < 128 ? v : 256u - v;
    }
    return sum;
}

template <int T>
void filter_row(const uint8_t *cur, const uint8_t *prev, uint64_t row, uint64_t bpp, uint8_t *out) {
    for (uint64_t x = 0; x < row; ++x) out[x] = filtered<T>(cur, prev, x, bpp);
}

// ISO/IEC 15948 §9.6-style per-row choice: the filter whose output has the smallest sum of
// absolute values (bytes read as signed), ties to the lower type. `above` is the row above the
// first (null: a row of zeros, as at the top of an image). False without memory for the zeros.
bool filter_rows(const uint8_t *src, uint64_t row, uint64_t rows, uint64_t bpp, uint8_t *out,
                 const uint8_t *above = nullptr) {
    mem::owner<uint8_t> zeros;
    if (above == nullptr) {
        zeros.reset(mem::calloc_array<uint8_t>(row > 0 ? row : 1));
        if (!zeros) return false;
        above = zeros.get();
    }
    using sum_fn = uint64_t (*)(const uint8_t *, const uint8_t *, uint64_t, uint64_t, uint64_t);
    using row_fn = void (*)(const uint8_t *, const uint8_t *, uint64_t, uint64_t, uint8_t *);
    static constexpr sum_fn sums[5] = {row_sum<0>, row_sum<1>, row_sum<2>, row_sum<3>, row_sum<4>};
    static constexpr row_fn rows_of[5] = {filter_row<0>, filter_row<1>, filter_row<2>,
                                          filter_row<3>, filter_row<4>};
    const uint8_t *prev = above;
    for (uint64_t y = 0; y < rows; ++y) {
        const uint8_t *cur = src + y * row;
        uint8_t *best_row = out + y * (row + 1);
        uint64_t best_sum = UINT64_MAX;
        int best = 0;
        for (int type = 0; type <= 4; ++type) {
            const uint64_t sum = sums[type](cur, prev, row, bpp, best_sum);
            if (sum < best_sum) {
                best_sum = sum;
                best = type;
            }
        }
        best_row[0] = static_cast<uint8_t>(best);
        rows_of[best](cur, prev, row, bpp, best_row + 1);
        prev = cur;
    }
    return true;
}

// The filtered coding's length foreseen from a band of rows across the middle of the image
// (an eighth of them, at least FAR_BAND_ROWS), scaled to all rows; UINT64_MAX for an image too
// short to sample or without memory. Over the corpus's images it came within a few percent of
// the whole image's coding for the median image, between a quarter and five times it at the
// extremes (small images, where the block headers weigh): hence the wide JPEG_FAR margin.
constexpr uint64_t FAR_BAND_ROWS = 16;
uint64_t filtered_estimate(const uint8_t *samples, uint64_t row, uint64_t rows, uint64_t bpp) {
    const uint64_t band = rows / 8 > FAR_BAND_ROWS ? rows / 8 : FAR_BAND_ROWS;
    if (band * 2 > rows) return UINT64_MAX;
    const uint64_t first = (rows - band) / 2;
    uint64_t n = 0;
    if (!mem::mul_ok(row + 1, band, &n)) return UINT64_MAX;
    mem::owner<uint8_t> filtered(mem::alloc_array<uint8_t>(n));
    if (!filtered || !filter_rows(samples + first * row, row, band, bpp, filtered.get(),
                                  samples + (first - 1) * row))
        return UINT64_MAX;
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(filtered.get(), n, &z, &z_len) != 0) return UINT64_MAX;
    free(z);
    uint64_t whole = 0;
    return mem::mul_ok(z_len, rows, &whole) ? whole / band : UINT64_MAX;
}

}  // namespace

void lossless_candidate(image_best *best, const uint8_t *samples, uint64_t row, uint64_t rows) {
    // nu_deflate is fast enough to choose with; lossless_finish codes the winner anew.
    uint8_t *plain = nullptr;
    uint64_t n = 0;
    if (nu_deflate(samples, row * rows, &plain, &n) != 0) return;
    best->data = plain;
    best->len = n;
}

void lossless_finish(image_best *best, const image_best &plain, const uint8_t *samples,
                     uint64_t row, uint64_t rows, uint64_t bpp, int effort) {
    const uint64_t plain_len = plain.data != nullptr ? plain.len : UINT64_MAX;
    // A JPEG far below what the row filters foresee from a band of rows is not reached by them:
    // the filter search and the second nu_deflate pass over the whole image are saved on the
    // images that most often go to JPEG, photographs. The plain coding alone would not do as
    // the measure: on smooth synthetic images the filters gain many times over it.
    if (best->lossy && best->len <= plain_len / JPEG_FAR) {
        const uint64_t foreseen = filtered_estimate(samples, row, rows, bpp);
        if (foreseen != UINT64_MAX && best->len <= foreseen / JPEG_FAR) return;
    }
    uint64_t filtered_bytes = 0;
    mem::owner<uint8_t> filtered;
    if (mem::mul_ok(row + 1, rows, &filtered_bytes)) {
        filtered.reset(mem::alloc_array<uint8_t>(filtered_bytes ? filtered_bytes : 1));
        if (filtered && !filter_rows(samples, row, rows, bpp, filtered.get())) filtered.reset();
    }
    uint8_t *f = nullptr;
    uint64_t f_len = 0;
    if (filtered && nu_deflate(filtered.get(), filtered_bytes, &f, &f_len) == 0) {
        // The filtered coding is the lossless one when shorter than the plain; it then wins
        // over a JPEG unless the JPEG is shorter still (ties to the lossless coding), and over
        // the plain coding itself when that is *best.
        const bool wins = f_len < plain_len && (best->data == nullptr || f_len < best->len ||
                                                (best->lossy && f_len == best->len));
        if (wins) {
            free(best->data);
            *best = plain;  // the lossless coding's sides and sample depth, not the JPEG's
            best->data = f;
            best->len = f_len;
            best->predicted = true;
        } else {
            free(f);
        }
    }
    if (effort <= 0 || best->data == nullptr || best->lossy) return;
    const uint8_t *in = samples;
    uint64_t n = row * rows;
    if (best->predicted) {
        if (!filtered) return;
        in = filtered.get();
        n = filtered_bytes;
    } else {
        filtered.reset();  // not needed: the plain samples are coded again
    }
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (codecs::deflate_at(effort, in, n, &z, &z_len) != 0) return;
    if (z_len < best->len) {
        free(best->data);
        best->data = z;
        best->len = z_len;
    } else {
        free(z);
    }
}

void jpeg_rewrite_candidate(image_best *best, const uint8_t *jpeg, uint64_t len) {
    uint8_t *re = nullptr;
    uint64_t re_len = 0;
    // Baseline and progressive (ITU-T T.81 Annex G) codings of the same coefficients decode to
    // the same samples; the shorter is kept.
    if (!jpeg::optimize_lossless_mode(jpeg, len, jpeg::PROGRESSIVE_SHORTER, &re, &re_len)) return;
    best->data = re;
    best->len = re_len;
    best->rewritten = true;
}

}  // namespace varnel
