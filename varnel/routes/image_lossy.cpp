// The lossy coding of images: the size an image is brought to (by the resolution the pages draw
// it at, or by the level's longest side), area-averaged resampling of its 8-bit samples, and a
// baseline JPEG (ITU-T T.81) with Huffman tables optimal for the image. This is where a search
// for the quality that keeps a stated fidelity goes.
#include "varnel/routes/image_impl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/resample.h"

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
uint8_t *encode_jpeg(const uint8_t *samples, int32_t w, int32_t h, int comps, int32_t quality,
                     bool exact_quality, bool subsample, uint64_t *out_len) {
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

}  // namespace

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
                    int32_t quality, bool exact_quality, bool subsample, bool resampled) {
    uint64_t jl = 0;
    uint8_t *j = encode_jpeg(samples, nw, nh, comps, quality, exact_quality, subsample, &jl);
    if (j == nullptr || (best->data != nullptr && jl >= best->len)) {
        free(j);
        return;
    }
    free(best->data);
    best->data = j;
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
