// JPEG (ITU-T T.81 §A.3.3) transforms and colour conversions, with SSE2 and AVX2 forms that give
// the portable ones' results bit for bit.
//
// The double-precision DCTs are sums of products taken in a fixed order. The vector forms compute
// two or four independent outputs at once, each one accumulating its products in exactly the
// portable order with a separate multiply and add (the build keeps -ffp-contract=off), so every
// rounding step is the same. The inverse transform also leaves out products of zero
// coefficients: each sum starts at +0, and in round-to-nearest a sum that starts at +0 never
// becomes -0 (x + y is -0 only when both are -0), so adding a zero product (+0 or -0) never
// changes it; the remaining products still come in the portable order. It skips the rows and
// columns past the last non-zero ones (whole rows of the intermediate are then +0 too).
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "images/jpeg_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Selects both the intrinsic implementations and the branches that reach them. On other processors
// best_level() reports the portable level and the public functions fall through to their last
// line.
#define VARNEL_JPEG_X86 1
#endif

namespace {

// -1 until the first use picks the best level the processor has.
constinit std::atomic<int> g_simd_level{-1};

// The SSE2 forms carry no target attribute, so a 32-bit build must already enable SSE2 for this
// file to compile. That is why only AVX2 is tested at run time and SSE2 is the unconditional
// fallback on x86.
int best_level() {
#ifdef VARNEL_JPEG_X86
    // Fills in the processor data that __builtin_cpu_supports reads. The explicit call matters
    // when this runs before the program's constructors have, and repeating it does no harm.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return jpeg::SIMD_AVX2;
    return jpeg::SIMD_SSE2;
#else
    return jpeg::SIMD_PORTABLE;
#endif
}

// One cosine matrix serves both directions, since with the c(u) / 2 scaling its inverse is its
// transpose. Both layouts are kept so that a vector load can take consecutive outputs of a pass:
// t[u] runs over samples x for the inverse, tt[x] over frequencies u for the forward transform.
struct dct_tables {
    double t[8][8];   // t[u][x] = c(u) / 2 * cos((2x + 1) u pi / 16)
    double tt[8][8];  // the transpose, tt[x][u] = t[u][x]
};

// Built on first use; the initialisation of a function-local static is thread-safe.
const dct_tables &tables() {
    // All forms read this one table, so a cos() that differs in the last bit between maths
    // libraries cannot make the vector forms disagree with the portable ones on the same machine.
    static const dct_tables tab = [] {
        dct_tables r;
        for (int u = 0; u < 8; ++u) {
            // c(0) is 1 / sqrt(2), which makes the constant basis row as long as the others. Its
            // entries come to about 0.35355, and two passes over a lone DC value multiply it by
            // 0.125.
            double cu = u == 0 ? 0.7071067811865476 : 1.0;
            for (int x = 0; x < 8; ++x) {
                r.t[u][x] = cu * 0.5 * cos(((2.0 * x + 1.0) * u * M_PI) / 16.0);
                // Copied, not computed again, so both layouts hold identical bits.
                r.tt[x][u] = r.t[u][x];
            }
        }
        return r;
    }();
    return tab;
}

// --- Portable forms: the reference every other form must match. ---

void idct_portable(const int32_t *coef, const int32_t *quant, uint8_t *out, size_t stride) {
    // Separable inverse: the first pass turns each row of frequencies into samples along x, the
    // second does the same down the columns. Rows must come first in every form, because swapping
    // the passes would round differently. coef and quant are both in row-major order, not zigzag.
    const double(*ct)[8] = tables().t;
    double f[64], tmp[64];
    for (int i = 0; i < 64; ++i) {
        // Widened to 64 bits before multiplying, since an int32_t product could overflow. A
        // quantiser below 2^16 keeps the product under 2^47, which a double holds exactly.
        f[i] = static_cast<double>(static_cast<int64_t>(coef[i]) * quant[i]);
    }
    for (int v = 0; v < 8; ++v) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += ct[u][x] * f[v * 8 + u];
            tmp[v * 8 + x] = s;
        }
    }
    for (int y = 0; y < 8; ++y) {
        uint8_t *row = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += ct[v][y] * tmp[v * 8 + x];
            // Undoes the level shift that the forward transform applies when it subtracts 128 from
            // each sample.
            s += 128;
            // Clamping comes before the cast, as converting an out-of-range double to uint8_t is
            // undefined. For example, a lone dequantised DC of 80 gives 80 * 0.125 = 10, then 138
            // after the shift, and about 138.5 truncates to 138. The largest value cast is 255.5,
            // which gives 255.
            row[x] = s < 0 ? 0 : s > 255 ? 255 : static_cast<uint8_t>(s + 0.5);
        }
    }
}

// Forward transform, quantisation and reordering in one step. The block and q are row-major and
// only z is in the order given by jpeg::ZZ. Entries of q must not be zero, because each
// coefficient is divided by its entry.
void fdct_portable(const uint8_t *block, const int32_t *q, int32_t *z) {
    const double(*ct)[8] = tables().t;
    double s[8][8];
    for (int y = 0; y < 8; y++) {
        // Moves samples from 0..255 to -128..127, so a flat mid-grey block of 128 transforms to
        // all zeros.
        for (int x = 0; x < 8; x++) s[y][x] = static_cast<double>(block[8 * y + x] - 128);
    }
    double tmp[8][8];
    for (int y = 0; y < 8; y++) {
        for (int u = 0; u < 8; u++) {
            double sum = 0.0;
            // Transforms along x first, then along y below. The vector forms keep this order of
            // passes and of products, on which the exact rounding depends.
            for (int x = 0; x < 8; x++) sum += ct[u][x] * s[y][x];
            tmp[y][u] = sum;
        }
    }
    double f[64];
    for (int v = 0; v < 8; v++) {
        for (int u = 0; u < 8; u++) {
            double sum = 0.0;
            for (int y = 0; y < 8; y++) sum += ct[v][y] * tmp[y][u];
            f[v * 8 + u] = sum;
        }
    }
    for (int k = 0; k < 64; k++) {
        // n is the row-major index of the coefficient that belongs at position k. The same n picks
        // the quantiser, so q stays in row-major order.
        int n = jpeg::ZZ[k];
        double r = f[n] / q[n];
        // Rounds to nearest with halves away from zero, since the cast truncates. With q = 16, f =
        // 56 gives 3.5 + 0.5 = 4 and f = -56 gives -3.5 - 0.5 = -4, while f = -50 gives -3.125 -
        // 0.5 = -3.625 and so -3.
        z[k] = static_cast<int32_t>(f[n] >= 0.0 ? r + 0.5 : r - 0.5);
    }
}

// The cast comes before the clamp, so v must fit in an int32_t. The weighted sums of bytes passed
// here stay close to 0..255.
inline uint8_t clamp_sample(double v) {
    int32_t i = static_cast<int32_t>(v);  // truncation toward zero
    return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

void rgb_to_ycc_portable(const uint8_t *px, size_t step, size_t n, uint8_t *y, uint8_t *cb,
                         uint8_t *cr) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = px + step * i;
        double r = p[0], g = p[1], b = p[2];
        // The 0.5 makes the truncation in clamp_sample round to nearest. Luma has it but the
        // chroma sums below do not, so those are truncated after the shift by 128.
        y[i] = clamp_sample(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
        // A null cb asks for luma only, and cr is then never touched. When cb is given, cr must be
        // given too.
        if (cb == nullptr) continue;
        // The three weights sum to zero, so any grey lands at 128, right on a truncation boundary,
        // where a difference in the last bit could decide between 127 and 128. The vector forms
        // therefore repeat this exact order of operations. Pure blue reaches 127.5 + 128 = 255.5,
        // stored as 255.
        cb[i] = clamp_sample(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
        cr[i] = clamp_sample(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
}

// Tests the range before converting, because a double outside the range of uint8_t has no defined
// conversion.
inline uint8_t clamp_trunc(double v) {
    if (v <= 0) return 0;  // truncation toward zero sends (-1, 0) to 0 as well
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
}

// bias is 0 (truncate) or 0.5 (round), added to Y before the sums.
void ycc_to_rgba_portable(const uint8_t *ys, const uint8_t *cbs, const uint8_t *crs, size_t n,
                          uint8_t *o, double bias) {
    for (size_t i = 0; i < n; i++) {
        // Adding the bias to Y once serves all three channels, but it also fixes where rounding
        // happens, so it cannot be moved after the sums. With Y = 100 and Cr = 130, red is 2.804 +
        // 100 = 102.804: bias 0 stores 102 and bias 0.5 stores 103.
        double yy = ys[i] + bias, cb = cbs[i] - 128.0, cr = crs[i] - 128.0;
        o[4 * i] = clamp_trunc(1.402 * cr + yy);
        o[4 * i + 1] = clamp_trunc(yy - 0.344136 * cb - 0.714136 * cr);
        o[4 * i + 2] = clamp_trunc(1.772 * cb + yy);
        o[4 * i + 3] = 255;
    }
}

#ifdef VARNEL_JPEG_X86

// --- SSE2: two outputs per vector. ---

// Dequantised coefficients as doubles: the integer product is exact in double (|coef| < 2^31,
// quant < 2^16), so converting both and multiplying gives the portable value.
// Four doubles (two vectors) to four clamped bytes packed in the low 32 bits, as the portable
// rounding: s < 0 gives 0, s > 255 gives 255, else s + 0.5 truncated.
inline __m128i idct_round_sse2(__m128d a, __m128d b) {
    // The result is four int32 lanes already within 0..255, which the caller narrows to bytes.
    // Clamping first and adding 0.5 afterwards matches the portable branches: a negative value
    // becomes 0.5 and then 0, and one above 255 becomes 255.5 and then 255.
    const __m128d lo = _mm_setzero_pd(), hi = _mm_set1_pd(255.0), half = _mm_set1_pd(0.5);
    a = _mm_add_pd(_mm_min_pd(_mm_max_pd(a, lo), hi), half);
    b = _mm_add_pd(_mm_min_pd(_mm_max_pd(b, lo), hi), half);
    __m128i ia = _mm_cvttpd_epi32(a), ib = _mm_cvttpd_epi32(b);
    // Each conversion leaves its two integers in the low half of the register, so joining the low
    // halves gives the four in order.
    return _mm_unpacklo_epi64(ia, ib);
}

// The last row and column holding a non-zero coefficient (0 for none).
inline void extent(const int32_t *coef, int *last_row, int *last_col) {
    // Builds one bit per row and per column that holds a non-zero value, then takes the highest
    // set bit. With non-zeros only at indices 0 and 10, the row masks are 1 and 4, so rows = 3 and
    // cols = 5, giving last row 1 and last column 2. An empty block needs its own case because
    // __builtin_clz(0) is undefined.
    uint32_t rows = 0, cols = 0;
    for (int v = 0; v < 8; ++v) {
        uint32_t m = 0;
        for (int u = 0; u < 8; ++u) m |= static_cast<uint32_t>(coef[8 * v + u] != 0) << u;
        cols |= m;
        rows |= static_cast<uint32_t>(m != 0) << v;
    }
    *last_row = rows == 0 ? 0 : 31 - __builtin_clz(rows);
    *last_col = cols == 0 ? 0 : 31 - __builtin_clz(cols);
}

// Both passes stop at the extent found first. An all-zero block still processes row 0 and column
// 0, giving zero sums and a uniform output of 128.
void idct_sse2(const int32_t *coef, const int32_t *quant, uint8_t *out, size_t stride) {
    const dct_tables &tb = tables();
    // Only rows 0..nv of f and tmp are ever written; the rest stay uninitialised, so every later
    // loop over v has to stop at nv as well. The alignment is needed by the aligned loads and
    // stores.
    alignas(16) double f[64];
    alignas(16) double tmp[64];
    int nv, nu;
    extent(coef, &nv, &nu);
    for (int v = 0; v <= nv; ++v) {
        for (int u = 0; u < 8; u += 4) {
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coef + 8 * v + u));
            __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(quant + 8 * v + u));
            // The conversion reads only the two low integers, so shuffle 0x0E brings lanes 2 and 3
            // down for the second half.
            __m128d c0 = _mm_cvtepi32_pd(c), c1 = _mm_cvtepi32_pd(_mm_shuffle_epi32(c, 0x0E));
            __m128d q0 = _mm_cvtepi32_pd(q), q1 = _mm_cvtepi32_pd(_mm_shuffle_epi32(q, 0x0E));
            _mm_store_pd(f + 8 * v + u, _mm_mul_pd(c0, q0));
            _mm_store_pd(f + 8 * v + u + 2, _mm_mul_pd(c1, q1));
        }
    }
    for (int v = 0; v <= nv; ++v) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        // a0 to a3 hold the eight outputs x = 0..7 of row v. Each step adds the contribution of
        // one frequency u to all of them, so every lane sums over u in ascending order, as the
        // portable inner loop does.
        for (int u = 0; u <= nu; ++u) {
            __m128d c = _mm_set1_pd(f[8 * v + u]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(&tb.t[u][0]), c));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(&tb.t[u][2]), c));
            a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(&tb.t[u][4]), c));
            a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(&tb.t[u][6]), c));
        }
        _mm_store_pd(tmp + 8 * v, a0);
        _mm_store_pd(tmp + 8 * v + 2, a1);
        _mm_store_pd(tmp + 8 * v + 4, a2);
        _mm_store_pd(tmp + 8 * v + 6, a3);
    }
    const __m128d k128 = _mm_set1_pd(128.0);
    for (int y = 0; y < 8; ++y) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        // The same scheme down the columns: for output row y, the weight of frequency row v is
        // broadcast and multiplies the whole of tmp row v. Going through tt keeps the weights for
        // one y next to each other in memory.
        for (int v = 0; v <= nv; ++v) {
            __m128d c = _mm_set1_pd(tb.tt[y][v]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * v)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * v + 2)));
            a2 = _mm_add_pd(a2, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * v + 4)));
            a3 = _mm_add_pd(a3, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * v + 6)));
        }
        __m128i i0 = idct_round_sse2(_mm_add_pd(a0, k128), _mm_add_pd(a1, k128));
        __m128i i1 = idct_round_sse2(_mm_add_pd(a2, k128), _mm_add_pd(a3, k128));
        __m128i b = _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_setzero_si128());
        // Stores exactly eight bytes, so whatever lies beside the block in each output row is left
        // alone.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + static_cast<size_t>(y) * stride), b);
    }
}

// Quantised values of four outputs (two vectors) against their table entries: r = f / q,
// then r + 0.5 or r - 0.5 by the sign of f, truncated.
inline __m128i quant_sse2(__m128d f0, __m128d f1, const int32_t *q) {
    __m128i qi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    __m128d r0 = _mm_div_pd(f0, _mm_cvtepi32_pd(qi));
    __m128d r1 = _mm_div_pd(f1, _mm_cvtepi32_pd(_mm_shuffle_epi32(qi, 0x0E)));
    const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5);
    // The choice follows the sign of f, as in the portable form. Each comparison yields an
    // all-ones or all-zeros lane, and the and/andnot pair below uses it to keep either r + 0.5 or
    // r - 0.5.
    __m128d p0 = _mm_cmpge_pd(f0, zero), p1 = _mm_cmpge_pd(f1, zero);
    __m128d s0 =
        _mm_or_pd(_mm_and_pd(p0, _mm_add_pd(r0, half)), _mm_andnot_pd(p0, _mm_sub_pd(r0, half)));
    __m128d s1 =
        _mm_or_pd(_mm_and_pd(p1, _mm_add_pd(r1, half)), _mm_andnot_pd(p1, _mm_sub_pd(r1, half)));
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(s0), _mm_cvttpd_epi32(s1));
}

// Has no shortcut for zeros, unlike the inverse: all 64 samples and all 64 outputs go through both
// passes.
void fdct_sse2(const uint8_t *block, const int32_t *q, int32_t *z) {
    const dct_tables &tb = tables();
    alignas(16) double s[64];
    alignas(16) double tmp[64];
    for (int i = 0; i < 64; i += 4) {
        // Gathers four samples with the first in the lowest byte, so the unpacking below keeps
        // their order. The last byte is made unsigned before its shift because a value of 128 or
        // more shifted by 24 does not fit in an int.
        __m128i b = _mm_cvtsi32_si128(
            static_cast<int32_t>(static_cast<uint32_t>(block[i]) | block[i + 1] << 8 |
                                 block[i + 2] << 16 | static_cast<uint32_t>(block[i + 3]) << 24));
        __m128i w =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, _mm_setzero_si128()), _mm_setzero_si128());
        w = _mm_sub_epi32(w, _mm_set1_epi32(128));
        _mm_store_pd(s + i, _mm_cvtepi32_pd(w));
        _mm_store_pd(s + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(w, 0x0E)));
    }
    for (int y = 0; y < 8; ++y) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        // Here tt[x] supplies the weights of sample x for eight consecutive frequencies, so a0 to
        // a3 build up u = 0..7 together while each lane sums over x in order.
        for (int x = 0; x < 8; ++x) {
            __m128d c = _mm_set1_pd(s[8 * y + x]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(&tb.tt[x][0]), c));
            a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(&tb.tt[x][2]), c));
            a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(&tb.tt[x][4]), c));
            a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(&tb.tt[x][6]), c));
        }
        _mm_store_pd(tmp + 8 * y, a0);
        _mm_store_pd(tmp + 8 * y + 2, a1);
        _mm_store_pd(tmp + 8 * y + 4, a2);
        _mm_store_pd(tmp + 8 * y + 6, a3);
    }
    // Vectors produce neighbouring row-major coefficients, so the quantised values are kept in
    // that order first and moved to their jpeg::ZZ positions one at a time at the end.
    alignas(16) int32_t nat[64];
    for (int v = 0; v < 8; ++v) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (int y = 0; y < 8; ++y) {
            __m128d c = _mm_set1_pd(tb.t[v][y]);
            a0 = _mm_add_pd(a0, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 2)));
            a2 = _mm_add_pd(a2, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 4)));
            a3 = _mm_add_pd(a3, _mm_mul_pd(c, _mm_load_pd(tmp + 8 * y + 6)));
        }
        _mm_store_si128(reinterpret_cast<__m128i *>(nat + 8 * v), quant_sse2(a0, a1, q + 8 * v));
        _mm_store_si128(reinterpret_cast<__m128i *>(nat + 8 * v + 4),
                        quant_sse2(a2, a3, q + 8 * v + 4));
    }
    for (int k = 0; k < 64; ++k) z[k] = nat[jpeg::ZZ[k]];
}

// Four truncated-and-clamped samples of the encoder's conversion (int32 lanes, then saturating
// packs: clamp to 0..255 of the truncated value, as clamp_sample).
inline __m128i trunc4_sse2(__m128d a, __m128d b) {
    // Only truncates and joins, leaving four int32 lanes; any clamping is up to the packs that a
    // caller applies afterwards.
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
}

void rgb_to_ycc_sse2(const uint8_t *px, size_t step, size_t n, uint8_t *y, uint8_t *cb,
                     uint8_t *cr) {
    size_t i = 0;
    const __m128d ky0 = _mm_set1_pd(0.299), ky1 = _mm_set1_pd(0.587), ky2 = _mm_set1_pd(0.114);
    // kb0 carries its minus sign while kb1, kr1 and kr2 are positive and subtracted, which mirrors
    // the portable expressions term by term.
    const __m128d kb0 = _mm_set1_pd(-0.168736), kb1 = _mm_set1_pd(0.331264);
    const __m128d kr1 = _mm_set1_pd(0.418688), kr2 = _mm_set1_pd(0.081312);
    const __m128d half = _mm_set1_pd(0.5), k128 = _mm_set1_pd(128.0);
    // Written as i + 4 <= n because n - 4 would wrap around for fewer than four pixels.
    for (; i + 4 <= n; i += 4) {
        __m128i yv[2], bv[2], rv[2];
        for (int h = 0; h < 2; ++h) {
            // h = 0 covers pixels i and i + 1, h = 1 covers i + 2 and i + 3. _mm_set_pd takes the
            // high lane first, hence p1 before p0. Bytes are fetched singly, so nothing beyond the
            // third byte of the last pixel is read.
            const uint8_t *p0 = px + step * (i + 2 * static_cast<size_t>(h)), *p1 = p0 + step;
            __m128d r = _mm_set_pd(p1[0], p0[0]), g = _mm_set_pd(p1[1], p0[1]),
                    b = _mm_set_pd(p1[2], p0[2]);
            __m128d yy = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(ky0, r), _mm_mul_pd(ky1, g)), _mm_mul_pd(ky2, b)),
                half);
            yv[h] = _mm_cvttpd_epi32(yy);
            // Leaves bv and rv unset, which is fine only because the second null test below skips
            // the code that reads them.
            if (cb == nullptr) continue;
            __m128d c1 = _mm_add_pd(
                _mm_add_pd(_mm_sub_pd(_mm_mul_pd(kb0, r), _mm_mul_pd(kb1, g)), _mm_mul_pd(half, b)),
                k128);
            __m128d c2 = _mm_add_pd(
                _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(half, r), _mm_mul_pd(kr1, g)), _mm_mul_pd(kr2, b)),
                k128);
            bv[h] = _mm_cvttpd_epi32(c1);
            rv[h] = _mm_cvttpd_epi32(c2);
        }
        // The two saturating packs do the clamping: int32 to int16, then int16 to 0..255. The
        // second yv[0] merely fills the unused upper half, as only the low four bytes are stored.
        __m128i y4 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(yv[0], yv[1]), yv[0]),
                                      _mm_setzero_si128());
        uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(y4));
        memcpy(y + i, &w, 4);
        if (cb == nullptr) continue;
        __m128i b4 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(bv[0], bv[1]), bv[0]),
                                      _mm_setzero_si128());
        __m128i r4 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(rv[0], rv[1]), rv[0]),
                                      _mm_setzero_si128());
        w = static_cast<uint32_t>(_mm_cvtsi128_si32(b4));
        memcpy(cb + i, &w, 4);
        w = static_cast<uint32_t>(_mm_cvtsi128_si32(r4));
        memcpy(cr + i, &w, 4);
    }
    // Finishes the last 0 to 3 pixels. The null tests keep a null pointer null; with an offset
    // added it would no longer compare equal to nullptr, and the portable form would try to write
    // chroma.
    rgb_to_ycc_portable(px + step * i, step, n - i, y + i, cb == nullptr ? nullptr : cb + i,
                        cr == nullptr ? nullptr : cr + i);
}

void ycc_to_rgba_sse2(const uint8_t *ys, const uint8_t *cbs, const uint8_t *crs, size_t n,
                      uint8_t *o, double bias) {
    size_t i = 0;
    const __m128d k128 = _mm_set1_pd(128.0), kr = _mm_set1_pd(1.402), kg1 = _mm_set1_pd(0.344136),
                  kg2 = _mm_set1_pd(0.714136), kb = _mm_set1_pd(1.772);
    for (; i + 4 <= n; i += 4) {
        __m128i rr[2], gg[2], bb[2];
        for (int h = 0; h < 2; ++h) {
            size_t j = i + 2 * static_cast<size_t>(h);
            __m128d yy = _mm_add_pd(_mm_set_pd(ys[j + 1], ys[j]), _mm_set1_pd(bias));
            __m128d cb = _mm_sub_pd(_mm_set_pd(cbs[j + 1], cbs[j]), k128);
            __m128d cr = _mm_sub_pd(_mm_set_pd(crs[j + 1], crs[j]), k128);
            // The extremes fit easily in 16 bits, so the first pack loses nothing. With bias 0.5,
            // red runs from 1.402 * -128 = -179.456 up to 178.054 + 255.5 = 433.554, which become
            // -179 and 433 and are then clamped to 0 and 255.
            rr[h] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(kr, cr), yy));
            gg[h] = _mm_cvttpd_epi32(
                _mm_sub_pd(_mm_sub_pd(yy, _mm_mul_pd(kg1, cb)), _mm_mul_pd(kg2, cr)));
            bb[h] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(kb, cb), yy));
        }
        // Saturating packs clamp the truncated values to 0..255 as clamp_trunc does.
        __m128i r8 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(rr[0], rr[1]), rr[0]),
                                      _mm_setzero_si128());
        __m128i g8 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(gg[0], gg[1]), gg[0]),
                                      _mm_setzero_si128());
        __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(bb[0], bb[1]), bb[0]),
                                      _mm_setzero_si128());
        // Interleaves bytes into r g and b 255 pairs, then the pairs into r g b 255 pixels. The
        // constant -1 is the byte 0xFF, the opaque alpha of the portable form.
        __m128i rg = _mm_unpacklo_epi8(r8, g8);
        __m128i ba = _mm_unpacklo_epi8(b8, _mm_set1_epi8(-1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 4 * i), _mm_unpacklo_epi16(rg, ba));
    }
    ycc_to_rgba_portable(ys + i, cbs + i, crs + i, n - i, o + 4 * i, bias);
}

// --- AVX2: four outputs per vector. ---

__attribute__((target("avx2"))) void idct_avx2(const int32_t *coef, const int32_t *quant,
                                               uint8_t *out, size_t stride) {
    // This and the other functions with the avx2 target may run only on a processor that has AVX2;
    // the level check in the public functions ensures that. The method is that of idct_sse2 with
    // four lanes per vector, including the limit of f and tmp to rows 0..nv.
    const dct_tables &tb = tables();
    alignas(32) double f[64];
    alignas(32) double tmp[64];
    // The extent from the zero masks of the rows: bit u of each row's mask, and the rows' union.
    uint32_t rows = 0, cols = 0;
    for (int v = 0; v < 8; ++v) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef + 8 * v));
        __m256i z = _mm256_cmpeq_epi32(c, _mm256_setzero_si256());
        // The comparison marks the zero lanes, so the mask is inverted and cut to eight bits. A
        // row with non-zeros in columns 0 and 3 gives a movemask of 0xF6 and m = 0x09.
        uint32_t m = ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(z))) & 0xFFu;
        cols |= m;
        rows |= static_cast<uint32_t>(m != 0) << v;
    }
    const int nv = rows == 0 ? 0 : 31 - __builtin_clz(rows);
    const int nu = cols == 0 ? 0 : 31 - __builtin_clz(cols);
    for (int v = 0; v <= nv; ++v) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef + 8 * v));
        __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(quant + 8 * v));
        _mm256_store_pd(f + 8 * v, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(c)),
                                                 _mm256_cvtepi32_pd(_mm256_castsi256_si128(q))));
        _mm256_store_pd(f + 8 * v + 4,
                        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(c, 1)),
                                      _mm256_cvtepi32_pd(_mm256_extracti128_si256(q, 1))));
    }
    for (int v = 0; v <= nv; ++v) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0;
        for (int u = 0; u <= nu; ++u) {
            __m256d c = _mm256_broadcast_sd(&f[8 * v + u]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(&tb.t[u][0]), c));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(&tb.t[u][4]), c));
        }
        _mm256_store_pd(tmp + 8 * v, a0);
        _mm256_store_pd(tmp + 8 * v + 4, a1);
    }
    const __m256d k128 = _mm256_set1_pd(128.0), lo = _mm256_setzero_pd(),
                  hi = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
    for (int y = 0; y < 8; ++y) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0;
        for (int v = 0; v <= nv; ++v) {
            __m256d c = _mm256_broadcast_sd(&tb.tt[y][v]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * v)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * v + 4)));
        }
        a0 = _mm256_add_pd(a0, k128);
        a1 = _mm256_add_pd(a1, k128);
        // Same clamp, then 0.5, then truncation as idct_round_sse2, written out here for four
        // lanes.
        a0 = _mm256_add_pd(_mm256_min_pd(_mm256_max_pd(a0, lo), hi), half);
        a1 = _mm256_add_pd(_mm256_min_pd(_mm256_max_pd(a1, lo), hi), half);
        __m128i i0 = _mm256_cvttpd_epi32(a0), i1 = _mm256_cvttpd_epi32(a1);
        __m128i b = _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + static_cast<size_t>(y) * stride), b);
    }
}

__attribute__((target("avx2"))) void fdct_avx2(const uint8_t *block, const int32_t *q, int32_t *z) {
    const dct_tables &tb = tables();
    alignas(32) double s[64];
    alignas(32) double tmp[64];
    for (int i = 0; i < 64; i += 8) {
        // Loads just the eight bytes of one row, so the read never goes past the 64-byte block.
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + i));
        __m256i w = _mm256_sub_epi32(_mm256_cvtepu8_epi32(b), _mm256_set1_epi32(128));
        _mm256_store_pd(s + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(w)));
        _mm256_store_pd(s + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1)));
    }
    for (int y = 0; y < 8; ++y) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0;
        for (int x = 0; x < 8; ++x) {
            __m256d c = _mm256_broadcast_sd(&s[8 * y + x]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(&tb.tt[x][0]), c));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(&tb.tt[x][4]), c));
        }
        _mm256_store_pd(tmp + 8 * y, a0);
        _mm256_store_pd(tmp + 8 * y + 4, a1);
    }
    alignas(32) int32_t nat[64];
    const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5);
    for (int v = 0; v < 8; ++v) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0;
        for (int y = 0; y < 8; ++y) {
            __m256d c = _mm256_broadcast_sd(&tb.t[v][y]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * y)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(c, _mm256_load_pd(tmp + 8 * y + 4)));
        }
        __m256i qi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 8 * v));
        __m256d r0 = _mm256_div_pd(a0, _mm256_cvtepi32_pd(_mm256_castsi256_si128(qi)));
        __m256d r1 = _mm256_div_pd(a1, _mm256_cvtepi32_pd(_mm256_extracti128_si256(qi, 1)));
        __m256d p0 = _mm256_cmp_pd(a0, zero, _CMP_GE_OQ), p1 = _mm256_cmp_pd(a1, zero, _CMP_GE_OQ);
        // blendv takes its second operand where the mask is set, so lanes with f >= 0 get r + 0.5
        // and the others r - 0.5.
        __m256d s0 = _mm256_blendv_pd(_mm256_sub_pd(r0, half), _mm256_add_pd(r0, half), p0);
        __m256d s1 = _mm256_blendv_pd(_mm256_sub_pd(r1, half), _mm256_add_pd(r1, half), p1);
        _mm_store_si128(reinterpret_cast<__m128i *>(nat + 8 * v), _mm256_cvttpd_epi32(s0));
        _mm_store_si128(reinterpret_cast<__m128i *>(nat + 8 * v + 4), _mm256_cvttpd_epi32(s1));
    }
    for (int k = 0; k < 64; ++k) z[k] = nat[jpeg::ZZ[k]];
}

// Four pixels' r, g, b as double vectors from `step`-byte pixels (3 or 4); the 16 bytes from p
// must be readable.
__attribute__((target("avx2"))) inline void load_rgb4(const uint8_t *p, size_t step, __m256d *r,
                                                      __m256d *g, __m256d *b) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Any step other than 4 is treated as 3, so no other pixel size may reach this function.
    const bool four = step == 4;
    const __m128i sr =
        four ? _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
             : _mm_setr_epi8(0, 3, 6, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // Green and blue follow red by one and two bytes, so adding 1 to the first four shuffle
    // indices moves on to the next channel. The remaining indices stay at -1, which makes the
    // shuffle write zeros there.
    const __m128i sg =
        _mm_add_epi8(sr, _mm_setr_epi8(1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m128i sb =
        _mm_add_epi8(sg, _mm_setr_epi8(1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    *r = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_shuffle_epi8(v, sr)));
    *g = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_shuffle_epi8(v, sg)));
    *b = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_shuffle_epi8(v, sb)));
}

// Truncates four doubles, clamps them through the saturating packs and returns them as bytes with
// lane 0 lowest, so copying the word to memory puts them in pixel order.
__attribute__((target("avx2"))) inline uint32_t pack4(__m256d v) {
    __m128i i = _mm256_cvttpd_epi32(v);
    return static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128())));
}

__attribute__((target("avx2"))) void rgb_to_ycc_avx2(const uint8_t *px, size_t step, size_t n,
                                                     uint8_t *y, uint8_t *cb, uint8_t *cr) {
    size_t i = 0;
    const __m256d ky0 = _mm256_set1_pd(0.299), ky1 = _mm256_set1_pd(0.587),
                  ky2 = _mm256_set1_pd(0.114);
    const __m256d kb0 = _mm256_set1_pd(-0.168736), kb1 = _mm256_set1_pd(0.331264);
    const __m256d kr1 = _mm256_set1_pd(0.418688), kr2 = _mm256_set1_pd(0.081312);
    const __m256d half = _mm256_set1_pd(0.5), k128 = _mm256_set1_pd(128.0);
    // Whole 16-byte loads while they stay inside the n pixels (step 3 reads 4 bytes beyond the
    // four pixels); the rest goes through the portable form.
    const size_t stop = step == 4 ? n : n >= 6 ? n - 2 : 0;
    for (; i + 4 <= stop; i += 4) {
        __m256d r, g, b;
        load_rgb4(px + step * i, step, &r, &g, &b);
        __m256d yy =
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ky0, r), _mm256_mul_pd(ky1, g)),
                                        _mm256_mul_pd(ky2, b)),
                          half);
        uint32_t w = pack4(yy);
        memcpy(y + i, &w, 4);
        if (cb == nullptr) continue;
        __m256d c1 =
            _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(kb0, r), _mm256_mul_pd(kb1, g)),
                                        _mm256_mul_pd(half, b)),
                          k128);
        __m256d c2 = _mm256_add_pd(
            _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(half, r), _mm256_mul_pd(kr1, g)),
                          _mm256_mul_pd(kr2, b)),
            k128);
        w = pack4(c1);
        memcpy(cb + i, &w, 4);
        w = pack4(c2);
        memcpy(cr + i, &w, 4);
    }
    // With step 3 up to five pixels can be left for this call, with step 4 at most three.
    rgb_to_ycc_portable(px + step * i, step, n - i, y + i, cb == nullptr ? nullptr : cb + i,
                        cr == nullptr ? nullptr : cr + i);
}

__attribute__((target("avx2"))) void ycc_to_rgba_avx2(const uint8_t *ys, const uint8_t *cbs,
                                                      const uint8_t *crs, size_t n, uint8_t *o,
                                                      double bias) {
    size_t i = 0;
    const __m256d k128 = _mm256_set1_pd(128.0), kr = _mm256_set1_pd(1.402),
                  kg1 = _mm256_set1_pd(0.344136), kg2 = _mm256_set1_pd(0.714136),
                  kb = _mm256_set1_pd(1.772);
    for (; i + 4 <= n; i += 4) {
        uint32_t wy, wb, wr;
        // Copies exactly four bytes from each plane, so unlike the RGB loader this needs no spare
        // bytes after the samples, and the loop can run up to the last full group.
        memcpy(&wy, ys + i, 4);
        memcpy(&wb, cbs + i, 4);
        memcpy(&wr, crs + i, 4);
        __m256d yy = _mm256_add_pd(
            _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(wy)))),
            _mm256_set1_pd(bias));
        __m256d cb = _mm256_sub_pd(
            _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(wb)))), k128);
        __m256d cr = _mm256_sub_pd(
            _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(wr)))), k128);
        __m128i r = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(kr, cr), yy));
        __m128i g = _mm256_cvttpd_epi32(
            _mm256_sub_pd(_mm256_sub_pd(yy, _mm256_mul_pd(kg1, cb)), _mm256_mul_pd(kg2, cr)));
        __m128i b = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(kb, cb), yy));
        __m128i r8 = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
        __m128i g8 = _mm_packus_epi16(_mm_packs_epi32(g, g), _mm_setzero_si128());
        __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(b, b), _mm_setzero_si128());
        __m128i rg = _mm_unpacklo_epi8(r8, g8);
        __m128i ba = _mm_unpacklo_epi8(b8, _mm_set1_epi8(-1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 4 * i), _mm_unpacklo_epi16(rg, ba));
    }
    // Handles the 0 to 3 pixels left over and passes the same bias, so no seam shows where the
    // vector loop stops.
    ycc_to_rgba_portable(ys + i, cbs + i, crs + i, n - i, o + 4 * i, bias);
}

#endif  // VARNEL_JPEG_X86

}  // namespace

namespace jpeg {

// Relaxed ordering is enough because the level guards no other data. Threads that meet on the
// first use may each run best_level(), but they all arrive at the same answer.
int simd_level() {
    int l = g_simd_level.load(std::memory_order_relaxed);
    if (l < 0) {
        l = best_level();
        g_simd_level.store(l, std::memory_order_relaxed);
    }
    return l;
}

// A request is lowered to what the processor can run: asking for AVX2 where it is absent gives
// SSE2, and a negative level restores the best one. The return value is the level actually set.
// This relies on the level constants rising from portable to SSE2 to AVX2.
int set_simd_level(int level) {
    int best = best_level();
    int l = level < 0 || level > best ? best : level;
    g_simd_level.store(l, std::memory_order_relaxed);
    return l;
}

// Reads 64 row-major values from coef and from quant and writes eight bytes at each of eight rows
// spaced stride apart. None of the pointers needs special alignment, since the vector forms use
// unaligned accesses on them.
void idct_block(const int32_t *coef, const int32_t *quant, uint8_t *out, size_t stride) {
#ifdef VARNEL_JPEG_X86
    int l = simd_level();
    if (l >= SIMD_AVX2) return idct_avx2(coef, quant, out, stride);
    if (l >= SIMD_SSE2) return idct_sse2(coef, quant, out, stride);
#endif
    idct_portable(coef, quant, out, stride);
}

// Takes 64 contiguous samples, with no stride, so the caller has to gather a block from the image
// first.
void fdct_quant_block(const uint8_t *block, const int32_t *q, int32_t *z) {
#ifdef VARNEL_JPEG_X86
    int l = simd_level();
    if (l >= SIMD_AVX2) return fdct_avx2(block, q, z);
    if (l >= SIMD_SSE2) return fdct_sse2(block, q, z);
#endif
    fdct_portable(block, q, z);
}

// step is the distance in bytes between pixels and has to be 3 or 4 for the AVX2 form. Pass null
// for both cb and cr to get luma alone.
void rgb_to_ycc(const uint8_t *px, size_t step, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr) {
#ifdef VARNEL_JPEG_X86
    int l = simd_level();
    if (l >= SIMD_AVX2) return rgb_to_ycc_avx2(px, step, n, y, cb, cr);
    if (l >= SIMD_SSE2) return rgb_to_ycc_sse2(px, step, n, y, cb, cr);
#endif
    rgb_to_ycc_portable(px, step, n, y, cb, cr);
}

// Expects one Cb and one Cr sample for each Y, so subsampled chroma must be expanded beforehand,
// and writes 4 * n bytes to out.
void ycc_to_rgba(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n, uint8_t *out,
                 bool round) {
    // With round unset the sums are truncated; with it set they are rounded to nearest, through
    // the same code in every form.
    const double bias = round ? 0.5 : 0.0;
#ifdef VARNEL_JPEG_X86
    int l = simd_level();
    if (l >= SIMD_AVX2) return ycc_to_rgba_avx2(y, cb, cr, n, out, bias);
    if (l >= SIMD_SSE2) return ycc_to_rgba_sse2(y, cb, cr, n, out, bias);
#endif
    ycc_to_rgba_portable(y, cb, cr, n, out, bias);
}

}  // namespace jpeg
