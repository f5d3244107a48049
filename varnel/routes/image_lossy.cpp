// The lossy coding of images: the size an image is brought to (by the resolution the pages draw
// it at, or by the level's longest side), area-averaged resampling of its 8-bit samples, and a
// baseline JPEG (ITU-T T.81) with Huffman tables optimal for the image, at the lowest quality
// whose decoded luma keeps a stated SSIM against the samples.
//
// The search works on the Annex K tables scaled for each whole quality from 1 to a cap (the
// level's preset, or 100 for a floor the caller gave). A mosaic of tiles spread over the image,
// at full resolution (so the 8 x 8 blocks see the detail the image has), is bisected first: a
// cheap estimate. A full encode at the estimate that keeps the floor is taken; one that does not
// steps up, widening the step, then bisects, until a quality that keeps the floor and one that
// does not lie at most SEARCH_STEP apart, or SEARCH_FULL encodes are spent. An image no larger
// than the mosaic is bisected whole. The smallest encoding that keeps the floor wins; only it and
// the current candidate are held, with the decoded candidate's luma.
#include "varnel/routes/image_impl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/resample.h"
#include "images/ssim.h"

namespace varnel {

namespace {

// Images of at most this many pixels are never resampled by resolution (64 x 64).
constexpr int64_t MIN_RESAMPLE_PIXELS = 4096;

// The size that brings an image of w x h pixels drawn at ppi_x x ppi_y pixels per inch down to
// `target`, per axis (never up); false when it is at most 1.5 times the target on both axes,
// where resampling would gain too little to be worth a generation of loss.
bool ppi_size(int32_t w, int32_t h, double ppi_x, double ppi_y, int32_t target, int32_t *nw,
              int32_t *nh) {
    *nw = w;
    *nh = h;
    const double limit = 1.5 * target;
    if (!(ppi_x > limit) && !(ppi_y > limit)) return false;
    auto side = [&](int32_t s, double ppi) -> int32_t {
        if (!(ppi > limit)) return s;
        const double v = ceil(static_cast<double>(s) * target / ppi);
        if (!(v >= 1)) return 1;
        return v < s ? static_cast<int32_t>(v) : s;
    };
    *nw = side(w, ppi_x);
    *nh = side(h, ppi_y);
    return *nw != w || *nh != h;
}

// A JPEG of w x h pixels of comps (1, 3 or 4) interleaved 8-bit components, with Huffman
// tables optimal for the image, and chroma at half resolution when `subsample` is set (colour
// only); null when it cannot be made. Four components are written as stored CMYK with the Adobe
// marker (transform 0), which readers of PDF render as /DeviceCMYK without a /Decode.
[[nodiscard]] uint8_t *encode_jpeg(const uint8_t *samples, int32_t w, int32_t h, int comps,
                                   int32_t quality, bool exact_quality, bool subsample,
                                   uint64_t *out_len) {
    jpeg::encode_params p{};
    p.quality = quality;
    p.continuous_quality = exact_quality;
    p.components = comps;
    p.subsample_420 = subsample && comps == 3;
    p.optimize_huffman = true;
    p.adobe_cmyk = comps == 4;
    uint8_t *out = nullptr;
    if (!jpeg::encode(samples, w, h, &p, &out, out_len)) return nullptr;
    return out;
}

// ---- The quality search ----

// The estimate's mosaic: MOSAIC_TILES x MOSAIC_TILES tiles of MOSAIC_TILE pixels spread evenly
// over the image (a multiple of the 16-pixel MCU of 4:2:0, so no block straddles two tiles), or
// the whole side where the image is no wider (or higher) than the mosaic. On the corpus' larger
// images 12 x 12 tiles of 32 predicted the quality the whole image needs within 5 on average
// (4 x 4 tiles of 64: within 10; the image at half size: within 10 and always too high, its
// blocks seeing coarser detail than the image's own).
constexpr int32_t MOSAIC_TILE = 32;
constexpr int32_t MOSAIC_TILES = 12;
// Full encodes the search may spend after the estimate, and the width of the bracket it stops
// at (qualities this close code within a few per cent of each other). An image no larger than
// its mosaic is bisected whole instead, to the exact quality, within SEARCH_BISECT encodes.
constexpr int SEARCH_FULL = 5;
constexpr int32_t SEARCH_STEP = 3;
constexpr int SEARCH_BISECT = 8;
// Images with a side under this keep the preset: the window's positions cover less than half of
// a smaller image (none under 11 pixels), so the mean says too little of its borders.
constexpr int32_t SEARCH_MIN_SIDE = 32;

// The SSIM of a JPEG's decoded luma against `luma` (w x h); -2 when it cannot be measured. The
// encoder writes grey or YCbCr, whose Y is the BT.601 luma of the pixels a full decode gives
// (the colour conversion's inverse, up to its rounding and clamping), so the decoder's Y plane
// is taken as it is, without the chroma's transform, upsampling and conversion.
double jpeg_ssim(const uint8_t *jpg, uint64_t len, const float *luma, int32_t w, int32_t h) {
    int32_t dw = 0, dh = 0;
    const char *message = nullptr;
    jpeg::decode_options opts{};
    opts.luma = true;
    mem::owner<uint8_t> y(jpeg::decode_mem(jpg, len, &opts, &dw, &dh, &message));
    if (!y || dw != w || dh != h) return -2;
    double v = -2;
    if (images::ssim_u8(luma, y.get(), w, h, &v) != images::SSIM_OK) return -2;
    return v;
}

// One side of the mosaic: the offsets of its tiles in the image, spread evenly; the count is
// 1 and the tile the whole side when the side is no longer than the mosaic.
int32_t mosaic_axis(int32_t side, int32_t at[MOSAIC_TILES], int32_t *tile) {
    if (side <= MOSAIC_TILE * MOSAIC_TILES) {
        at[0] = 0;
        *tile = side;
        return 1;
    }
    *tile = MOSAIC_TILE;
    for (int32_t i = 0; i < MOSAIC_TILES; ++i)
        at[i] = static_cast<int32_t>(static_cast<int64_t>(side - MOSAIC_TILE) * (2 * i + 1) /
                                     (2 * MOSAIC_TILES));
    return MOSAIC_TILES;
}

// Whether the image is its own mosaic (no side longer than the mosaic's).
bool fits_mosaic(int32_t w, int32_t h) {
    return w <= MOSAIC_TILE * MOSAIC_TILES && h <= MOSAIC_TILE * MOSAIC_TILES;
}

// The quality the mosaic of a larger image needs for the floor, by bisection over 1..req.cap:
// the first guess of the full search; req.cap without memory.
int32_t estimate_quality(const uint8_t *samples, int32_t w, int32_t h, int comps,
                         const jpeg_request &req) {
    int32_t ax[MOSAIC_TILES], ay[MOSAIC_TILES], tw = 0, th = 0;
    const int32_t nx = mosaic_axis(w, ax, &tw), ny = mosaic_axis(h, ay, &th);
    const int32_t mw = nx * tw, mh = ny * th;
    const size_t c = static_cast<size_t>(comps);
    mem::owner<uint8_t> m(
        mem::alloc_array<uint8_t>(static_cast<uint64_t>(mw) * static_cast<uint64_t>(mh) * c));
    if (!m) return req.cap;
    for (int32_t ty = 0; ty < ny; ++ty)
        for (int32_t y = 0; y < th; ++y)
            for (int32_t tx = 0; tx < nx; ++tx)
                memcpy(m.get() + ((static_cast<size_t>(ty * th + y) * static_cast<size_t>(mw)) +
                                  static_cast<size_t>(tx * tw)) *
                                     c,
                       samples + ((static_cast<size_t>(ay[ty] + y) * static_cast<size_t>(w)) +
                                  static_cast<size_t>(ax[tx])) *
                                     c,
                       static_cast<size_t>(tw) * c);
    mem::owner<float> luma(
        images::luma_plane(m.get(), static_cast<int64_t>(mw) * comps, comps, mw, mh));
    if (!luma) return req.cap;
    int32_t fail = 0, pass = req.cap + 1;  // the highest quality known to fail, the lowest to pass
    while (pass - fail > 1) {
        const int32_t q = (fail + pass) / 2;
        uint64_t len = 0;
        mem::owner<uint8_t> j(encode_jpeg(m.get(), mw, mh, comps, q, true, req.subsample, &len));
        if (!j) return req.cap;
        if (jpeg_ssim(j.get(), len, luma.get(), mw, mh) >= req.min_ssim)
            pass = q;
        else
            fail = q;
    }
    return pass > req.cap ? req.cap : pass;
}

// The smallest JPEG of the samples found to keep req.min_ssim, with *choice filled: new buffer
// of *out_len bytes, caller frees. Under the floor at a cap below 100, the cap's coding (the
// preset's) with choice->below_floor. Null with choice->unreachable when no quality up to 100
// keeps it, or when one under the floor already takes `bound` bytes or more (the shorter coding
// the caller holds wins); null with choice->searched false when the search could not run
// (memory).
uint8_t *search_jpeg(const uint8_t *samples, int32_t w, int32_t h, int comps,
                     const jpeg_request &req, uint64_t bound, uint64_t *out_len,
                     jpeg_choice *choice) {
    *out_len = 0;
    // Out of memory part way: as if no search had run, so the preset codes the image.
    auto give_up = [&]() -> uint8_t * {
        *choice = jpeg_choice{};
        return nullptr;
    };
    mem::owner<float> luma(
        images::luma_plane(samples, static_cast<int64_t>(w) * comps, comps, w, h));
    if (!luma) return give_up();
    const int32_t cap = req.cap;
    // A small image is bisected whole; a larger one starts from its mosaic's estimate, and from
    // there up, the steps widening, until the floor is kept.
    const bool bisect = fits_mosaic(w, h);
    const int budget = bisect ? SEARCH_BISECT : SEARCH_FULL;
    const int32_t width = bisect ? 1 : SEARCH_STEP;
    int32_t fail = 0, pass = cap + 1;  // the highest quality known to fail, the lowest to pass
    int32_t q = bisect ? (fail + pass) / 2 : estimate_quality(samples, w, h, comps, req);
    mem::owner<uint8_t> kept;  // the smallest encoding that keeps the floor
    uint64_t kept_len = 0;
    int32_t step = SEARCH_STEP;
    for (int n = 0; n < budget; ++n) {
        // The last encode settles whether the floor can be kept at all.
        if (pass > cap && n == budget - 1) q = cap;
        uint64_t len = 0;
        mem::owner<uint8_t> j(encode_jpeg(samples, w, h, comps, q, true, req.subsample, &len));
        if (!j) return give_up();
        const double v = jpeg_ssim(j.get(), len, luma.get(), w, h);
        if (v < -1) return give_up();
        choice->searched = true;
        choice->encodes += 1;
        if (v >= req.min_ssim) {
            pass = q;
            if (!kept || len < kept_len) {
                kept.reset(j.release());
                kept_len = len;
                choice->quality = q;
                choice->ssim = v;
            }
        } else {
            fail = q;
            // A higher quality codes longer still: nothing that keeps the floor beats `bound`.
            if (len >= bound) break;
            // Under the floor at a cap below 100: the cap's coding, the preset's, is taken as
            // it would be without a floor.
            if (q == cap && cap < 100) {
                kept.reset(j.release());
                kept_len = len;
                choice->quality = q;
                choice->ssim = v;
                choice->below_floor = true;
                break;
            }
        }
        // (pass = cap + 1 is no pass: the cap itself is still to be tried.)
        if ((pass <= cap && pass - fail <= width) || fail >= cap || pass <= 1) break;
        if (bisect || (fail > 0 && pass <= cap)) {
            q = (fail + pass) / 2;
        } else if (pass > cap) {
            q = q + step > cap ? cap : q + step;
            step *= 2;
        } else {
            // The estimate itself keeps the floor: taken. A probe lower would save a few per
            // cent of this image at the cost of two more encodes' time.
            break;
        }
    }
    // Without a pass the last encode was at quality 100, or one under the floor was already
    // longer than the bound.
    if (!kept) {
        choice->unreachable = fail >= 100;
        choice->quality = 0;
        return nullptr;
    }
    *out_len = kept_len;
    return kept.release();
}

}  // namespace

int32_t search_cap(int32_t quality, bool floor_given) {
    if (floor_given) return 100;
    // jpeg::encode_params: the presets of quality bands, each the Annex K tables scaled for its
    // nominal quality, so the search's tables at the cap are the preset's.
    if (quality < 58) return 45;
    if (quality <= 66) return 60;
    if (quality <= 77) return 70;
    return 85;
}

bool ssim_searchable(const jpeg_request &req, int32_t w, int32_t h, int comps) {
    // CMYK has no luma the pages show without a colour conversion the route does not make: it
    // keeps the preset, as small images do.
    static_assert(SEARCH_MIN_SIDE >= images::SSIM_WINDOW);
    return req.min_ssim > 0 && !req.exact_quality && (comps == 1 || comps == 3) &&
           w >= SEARCH_MIN_SIDE && h >= SEARCH_MIN_SIDE;
}

void image_level_params(int level, int32_t *quality, int32_t *max_side) {
    if (level < 1) {
        *quality = 85;
        *max_side = 0;
    } else if (level == 1) {
        *quality = 70;
        *max_side = 0;
    } else {
        *quality = 55;
        *max_side = 1536;
    }
}

bool image_shrink_size(int32_t w, int32_t h, int32_t max_side, int32_t *new_w, int32_t *new_h) {
    *new_w = w;
    *new_h = h;
    if (max_side == 0 || (w <= max_side && h <= max_side)) return false;
    // Product first, then the division, in double precision; truncated toward zero.
    if (w >= h) {
        *new_w = max_side;
        *new_h = static_cast<int32_t>(static_cast<double>(max_side) * h / w);
    } else {
        *new_h = max_side;
        *new_w = static_cast<int32_t>(static_cast<double>(max_side) * w / h);
    }
    if (*new_w < 8) *new_w = 8;
    if (*new_h < 8) *new_h = 8;
    return true;
}

uint8_t *to_8bit(const uint8_t *src, uint64_t count, int64_t bpc) {
    uint8_t *out = mem::alloc_array<uint8_t>(count ? count : 1);
    if (!out) return nullptr;
    if (bpc == 8) {
        memcpy(out, src, static_cast<size_t>(count));
        return out;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t v = (static_cast<uint32_t>(src[2 * i]) << 8) | src[2 * i + 1];
        out[i] = static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
    }
    return out;
}

uint8_t *resample(const uint8_t *src, int32_t w, int32_t h, int comps, int32_t nw, int32_t nh) {
    uint8_t *out = nullptr;
    if (images::resample_area(src, static_cast<uint32_t>(w), static_cast<uint32_t>(h), comps,
                              static_cast<uint32_t>(nw), static_cast<uint32_t>(nh),
                              &out) != images::RESAMPLE_OK)
        return nullptr;
    return out;
}

bool target_size(const image_target &t, int32_t sw, int32_t sh, int32_t *nw, int32_t *nh) {
    *nw = sw;
    *nh = sh;
    if (!t.resamplable) return false;
    if (t.target_ppi > 0 && t.placed) {
        // Small images gain a few bytes from resampling and lose much of what they show.
        if (static_cast<int64_t>(sw) * sh <= MIN_RESAMPLE_PIXELS) return false;
        return ppi_size(sw, sh, t.ppi_x * sw / static_cast<double>(t.w),
                        t.ppi_y * sh / static_cast<double>(t.h), t.target_ppi, nw, nh);
    }
    return t.jpeg_ok && image_shrink_size(sw, sh, t.max_side, nw, nh);
}

void jpeg_candidate(image_best *best, const uint8_t *samples, int32_t nw, int32_t nh, int comps,
                    const jpeg_request &req, bool resampled, jpeg_choice *choice) {
    *choice = jpeg_choice{};
    uint64_t jl = 0;
    mem::owner<uint8_t> j;
    // The length a new JPEG must come under to replace the coding found.
    const uint64_t bound =
        best->data == nullptr
            ? UINT64_MAX
            : best->len - best->len / 100 * static_cast<uint64_t>(req.min_gain_percent) -
                  best->len % 100 * static_cast<uint64_t>(req.min_gain_percent) / 100;
    if (ssim_searchable(req, nw, nh, comps)) {
        j.reset(search_jpeg(samples, nw, nh, comps, req, bound, &jl, choice));
        if (!j && choice->searched) return;
    }
    if (!j && !choice->searched) {
        j.reset(encode_jpeg(samples, nw, nh, comps, req.quality, req.exact_quality, req.subsample,
                            &jl));
        choice->quality = req.quality;
    }
    if (!j || (best->data != nullptr && jl >= bound)) return;
    free(best->data);
    best->data = j.release();
    best->len = jl;
    best->predicted = false;
    best->rewritten = false;
    best->lossy = true;
    best->resampled = resampled;
    best->bpc = 8;
    best->w = nw;
    best->h = nh;
}

}  // namespace varnel
