// Image routes of the recommended settings: every raster image (ISO 32000-1 §8.9.5) whose data
// can be decoded is offered the routes its kind allows, and the shortest result that is shorter
// than the stream as stored replaces it:
//   - a baseline JPEG (ITU-T T.81) of its samples, for 8- and 16-bit grey, RGB and their
//     /ICCBased forms, unless the image must stay exact;
//   - its samples deflated with PNG row filters chosen per row (ISO 32000-1 §7.4.4.4,
//     /Predictor 15) or without them, whichever is shorter.
// Images that must stay exact (an /ImageMask, /Indexed or other palette spaces, a /Decode that
// changes what the samples mean, colour-key /Mask arrays, /SMaskInData, images used as soft
// masks or stencil masks of other images, images whose soft mask has another size) take only
// the lossless route. An image whose data disagree with its dictionary (too few samples, a JPEG
// frame far larger than the dictionary says) is left as it was.
//
// The classic path (image.cpp) stays as it is; nothing here changes varnel_file's output.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/resample.h"
#include "varnel/varnel_impl.h"

namespace varnel {

namespace {

// ---- Reading the image dictionary ----

// A record's bytes: its dictionary span for a plain object, its text for a member.
struct obj_bytes {
    const uint8_t *data;
    int64_t start;
    int64_t bound;
};

obj_bytes bytes_of(const folium_doc *doc, const folium_obj *rec) {
    if (rec->in_objstm) return {rec->text, 0, rec->text_len};
    const int64_t start = rec->dict_pos >= 0 ? rec->dict_pos : rec->head_pos;
    return {doc->data, start < 0 ? 0 : start, folium::span_bound(rec, doc->len)};
}

enum space_class : int32_t {
    SPACE_UNKNOWN = 0,
    SPACE_GRAY = 1,
    SPACE_RGB = 2,
    SPACE_CMYK = 3,
    SPACE_PALETTE = 4,  // /Indexed, /Separation, /DeviceN, /Pattern: samples are not colours
};

struct space_info {
    space_class kind = SPACE_UNKNOWN;
    int comps = 0;
};

const folium_obj *lookup(const image_context *ctx, const folium_doc *doc, int64_t num);

// The colour space whose value starts at p in b (a name, an array, or a reference to either),
// following at most `depth` references.
space_info read_space(const image_context *ctx, const folium_doc *doc, obj_bytes b, int64_t p,
                      int depth) {
    space_info s;
    if (p < 0 || p >= b.bound) return s;
    const uint8_t *d = b.data;
    if (d[p] == '/') {
        if (folium::name_at(d, b.bound, p, "/DeviceGray") ||
            folium::name_at(d, b.bound, p, "/CalGray") || folium::name_at(d, b.bound, p, "/G"))
            return {SPACE_GRAY, 1};
        if (folium::name_at(d, b.bound, p, "/DeviceRGB") ||
            folium::name_at(d, b.bound, p, "/CalRGB") || folium::name_at(d, b.bound, p, "/RGB"))
            return {SPACE_RGB, 3};
        if (folium::name_at(d, b.bound, p, "/DeviceCMYK") ||
            folium::name_at(d, b.bound, p, "/CMYK"))
            return {SPACE_CMYK, 4};
        if (folium::name_at(d, b.bound, p, "/Indexed") || folium::name_at(d, b.bound, p, "/I") ||
            folium::name_at(d, b.bound, p, "/Separation") ||
            folium::name_at(d, b.bound, p, "/DeviceN") ||
            folium::name_at(d, b.bound, p, "/Pattern"))
            return {SPACE_PALETTE, 0};
        return s;
    }
    if (d[p] == '[') {
        const int64_t q = folium::skip_ws(d, p + 1, b.bound);
        if (folium::name_at(d, b.bound, q, "/ICCBased")) {
            // ISO 32000-1 §8.6.5.5: the stream's /N gives the components.
            const int64_t r = folium::ref_at(d, b.bound, folium::skip_ws(d, q + 9, b.bound));
            const folium_obj *icc = r >= 0 ? lookup(ctx, doc, r) : nullptr;
            if (icc == nullptr || icc->in_objstm || icc->dict_pos < 0) return s;
            const int64_t ib = folium::span_bound(icc, doc->len);
            const int64_t n = folium::dict_int(doc->data, ib, icc->dict_pos, "N");
            if (n == 1) return {SPACE_GRAY, 1};
            if (n == 3) return {SPACE_RGB, 3};
            if (n == 4) return {SPACE_CMYK, 4};
            return s;
        }
        if (folium::name_at(d, b.bound, q, "/CalGray")) return {SPACE_GRAY, 1};
        if (folium::name_at(d, b.bound, q, "/CalRGB")) return {SPACE_RGB, 3};
        if (folium::name_at(d, b.bound, q, "/Indexed") || folium::name_at(d, b.bound, q, "/I") ||
            folium::name_at(d, b.bound, q, "/Separation") ||
            folium::name_at(d, b.bound, q, "/DeviceN") ||
            folium::name_at(d, b.bound, q, "/Pattern"))
            return {SPACE_PALETTE, 0};
        return s;
    }
    if (depth <= 0) return s;
    const int64_t r = folium::ref_at(d, b.bound, p);
    const folium_obj *target = r >= 0 ? lookup(ctx, doc, r) : nullptr;
    if (target == nullptr || target->has_stream) return s;
    obj_bytes tb = bytes_of(doc, target);
    int64_t tp = tb.start;
    if (!target->in_objstm) {
        // The value follows "obj" in a plain object.
        const int64_t kw = folium::find_kw(tb.data, tb.bound, target->head_pos, "obj");
        if (kw < 0) return s;
        tp = kw + 3;
        tb.bound = target->endobj_pos > 0 ? target->endobj_pos : tb.bound;
    }
    return read_space(ctx, doc, tb, folium::skip_ws(tb.data, tp, tb.bound), depth - 1);
}

// ISO 32000-1 §8.9.5.2, Table 89: a /Decode of [0 1] per component maps samples as without
// one; any other array changes what they mean.
bool decode_is_default(const uint8_t *data, int64_t bound, int64_t p, int comps) {
    if (p < 0 || p >= bound || data[p] != '[') return false;
    int64_t q = p + 1;
    for (int i = 0; i < 2 * comps; ++i) {
        q = folium::skip_ws(data, q, bound);
        const int64_t v = folium::parse_int_at(data, bound, &q);
        if (v != (i % 2 == 0 ? 0 : 1)) return false;
        // "0.0" or "1.0" would leave a '.' here: not read as default.
        if (q < bound && data[q] == '.') return false;
    }
    q = folium::skip_ws(data, q, bound);
    return q < bound && data[q] == ']';
}

// ---- Samples ----

// Bytes per row of w samples of comps components at bpc bits, or 0 on overflow.
uint64_t row_size(int64_t w, int comps, int64_t bpc) {
    uint64_t bits = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(w),
                     static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc), &bits))
        return 0;
    return (bits + 7) / 8;
}

// 8-bit interleaved samples from 8- or 16-bit ones (16 bits rounded to the nearest 8-bit
// level). New buffer, caller frees; null when out of memory.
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

// Images of at most this many pixels are never resampled by resolution (64 x 64).
constexpr int64_t MIN_RESAMPLE_PIXELS = 4096;

// Area-averaged comps-component pixels at nw x nh: new buffer, caller frees; or null.
uint8_t *resample(const uint8_t *src, int32_t w, int32_t h, int comps, int32_t nw, int32_t nh) {
    uint8_t *out = nullptr;
    if (images::resample_area(src, static_cast<uint32_t>(w), static_cast<uint32_t>(h), comps,
                              static_cast<uint32_t>(nw), static_cast<uint32_t>(nh),
                              &out) != images::RESAMPLE_OK)
        return nullptr;
    return out;
}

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
                     bool subsample, uint64_t *out_len) {
    jpeg::encode_params p{};
    p.quality = quality;
    p.components = comps;
    p.subsample_420 = subsample && comps == 3;
    p.optimize_huffman = true;
    p.adobe_cmyk = comps == 4;
    uint8_t *out = nullptr;
    if (!jpeg::encode(samples, w, h, &p, &out, out_len)) return nullptr;
    return out;
}

// ---- The lossless route ----

// ISO/IEC 15948 §9.6-style per-row choice: the filter whose output has the smallest sum of
// absolute values (bytes read as signed), ties to the lower type.
void filter_rows(const uint8_t *src, uint64_t row, uint64_t rows, uint64_t bpp, uint8_t *out) {
    const uint8_t *prev = nullptr;
    for (uint64_t y = 0; y < rows; ++y) {
        const uint8_t *cur = src + y * row;
        uint8_t *best_row = out + y * (row + 1);
        uint64_t best_sum = UINT64_MAX;
        for (int type = 0; type <= 4; ++type) {
            uint64_t sum = 0;
            for (uint64_t x = 0; x < row && sum < best_sum; ++x) {
                const int left = x >= bpp ? cur[x - bpp] : 0;
                const int above = prev ? prev[x] : 0;
                const int ul = (prev && x >= bpp) ? prev[x - bpp] : 0;
                const uint8_t v =
                    static_cast<uint8_t>(cur[x] - codecs::png_filter_add(type, left, above, ul));
                sum += v < 128 ? v : 256u - v;
            }
            if (sum < best_sum) {
                best_sum = sum;
                best_row[0] = static_cast<uint8_t>(type);
            }
        }
        const int type = best_row[0];
        for (uint64_t x = 0; x < row; ++x) {
            const int left = x >= bpp ? cur[x - bpp] : 0;
            const int above = prev ? prev[x] : 0;
            const int ul = (prev && x >= bpp) ? prev[x - bpp] : 0;
            best_row[1 + x] =
                static_cast<uint8_t>(cur[x] - codecs::png_filter_add(type, left, above, ul));
        }
        prev = cur;
    }
}

struct encoded {
    uint8_t *data = nullptr;
    uint64_t len = 0;
    bool predicted = false;
};

// The samples deflated with and without PNG row filters by nu_deflate; the shorter one (or
// nothing). nu_deflate is fast enough to choose with; strengthen() then codes the winner anew.
encoded deflate_samples(const uint8_t *samples, uint64_t row, uint64_t rows, uint64_t bpp) {
    encoded best;
    uint8_t *plain = nullptr;
    uint64_t plain_len = 0;
    if (nu_deflate(samples, row * rows, &plain, &plain_len) == 0) {
        best.data = plain;
        best.len = plain_len;
    }
    uint64_t filtered_bytes = 0;
    if (mem::mul_ok(row + 1, rows, &filtered_bytes)) {
        mem::owner<uint8_t> filtered(
            mem::alloc_array<uint8_t>(filtered_bytes ? filtered_bytes : 1));
        if (filtered) {
            filter_rows(samples, row, rows, bpp, filtered.get());
            uint8_t *f = nullptr;
            uint64_t f_len = 0;
            if (nu_deflate(filtered.get(), filtered_bytes, &f, &f_len) == 0) {
                if (best.data == nullptr || f_len < best.len) {
                    free(best.data);
                    best.data = f;
                    best.len = f_len;
                    best.predicted = true;
                } else {
                    free(f);
                }
            }
        }
    }
    return best;
}

// Codes the chosen lossless candidate again with the stronger encoder at `effort`, keeping
// whichever stream is shorter; nothing changes for effort 0 or without memory.
void strengthen(encoded *best, const uint8_t *samples, uint64_t row, uint64_t rows, uint64_t bpp,
                int effort) {
    if (effort <= 0 || best->data == nullptr) return;
    mem::owner<uint8_t> filtered;
    const uint8_t *in = samples;
    uint64_t n = row * rows;
    if (best->predicted) {
        if (!mem::mul_ok(row + 1, rows, &n)) return;
        filtered.reset(mem::alloc_array<uint8_t>(n ? n : 1));
        if (!filtered) return;
        filter_rows(samples, row, rows, bpp, filtered.get());
        in = filtered.get();
    }
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (deflate_at(effort, in, n, &z, &z_len) != 0) return;
    if (z_len < best->len) {
        free(best->data);
        best->data = z;
        best->len = z_len;
    } else {
        free(z);
    }
}

int cmp_i64(const void *a, const void *b) {
    const int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool sorted_has(const int64_t *v, int32_t n, int64_t key) {
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (v[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && v[lo] == key;
}

const folium_obj *lookup(const image_context *ctx, const folium_doc *doc, int64_t num) {
    if (ctx == nullptr || ctx->by_num == nullptr) return nullptr;
    int32_t lo = 0, hi = ctx->count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (doc->objs.items[ctx->by_num[mid]].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < ctx->count && doc->objs.items[ctx->by_num[lo]].num == num)
        return &doc->objs.items[ctx->by_num[lo]];
    return nullptr;
}

int cmp_by_num_ctx_sort(const folium_doc *doc, int32_t a, int32_t b) {
    const int64_t x = doc->objs.items[a].num, y = doc->objs.items[b].num;
    if (x != y) return x < y ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// In-place heap sort of record indices by (number, index): no library sort needed, and ties
// cannot show since indices differ.
void sort_indices(const folium_doc *doc, int32_t *v, int32_t n) {
    auto sift = [&](int32_t start, int32_t end) {
        int32_t root = start;
        while (2 * root + 1 < end) {
            int32_t child = 2 * root + 1;
            if (child + 1 < end && cmp_by_num_ctx_sort(doc, v[child], v[child + 1]) < 0) ++child;
            if (cmp_by_num_ctx_sort(doc, v[root], v[child]) >= 0) return;
            const int32_t t = v[root];
            v[root] = v[child];
            v[child] = t;
            root = child;
        }
    };
    for (int32_t s = n / 2 - 1; s >= 0; --s) sift(s, n);
    for (int32_t e = n - 1; e > 0; --e) {
        const int32_t t = v[0];
        v[0] = v[e];
        v[e] = t;
        sift(0, e);
    }
}

}  // namespace

int image_context_init(image_context *ctx, const folium_doc *doc) {
    memset(ctx, 0, sizeof *ctx);
    const int32_t n = doc->objs.count > 0 ? doc->objs.count : 0;
    ctx->by_num = mem::alloc_array<int32_t>(static_cast<uint64_t>(n) + 1);
    ctx->masks = mem::alloc_array<int64_t>(static_cast<uint64_t>(n) * 2 + 1);
    if (!ctx->by_num || !ctx->masks) {
        image_context_free(ctx);
        return -1;
    }
    for (int32_t i = 0; i < n; ++i) ctx->by_num[i] = i;
    sort_indices(doc, ctx->by_num, n);
    ctx->count = n;
    // Every stream naming another object as its /SMask or /Mask: those objects are masks.
    for (int32_t i = 0; i < n; ++i) {
        const folium_obj *r = &doc->objs.items[i];
        if (!r->has_stream || r->dict_pos < 0 || r->in_objstm) continue;
        const int64_t bound = folium::span_bound(r, doc->len);
        for (const char *key : {"SMask", "Mask"}) {
            const int64_t p = folium::dict_value_pos(doc->data, bound, r->dict_pos, key);
            const int64_t num = p >= 0 ? folium::ref_at(doc->data, bound, p) : -1;
            if (num >= 0) ctx->masks[ctx->mask_count++] = num;
        }
    }
    qsort(ctx->masks, static_cast<size_t>(ctx->mask_count), sizeof(int64_t), cmp_i64);
    return 0;
}

void image_context_free(image_context *ctx) {
    free(ctx->by_num);
    free(ctx->masks);
    memset(ctx, 0, sizeof *ctx);
}

namespace {

// The report's record of one image, filled as the route decides; every setter is a no-op
// without a record.
struct note {
    image_report *r;
    void reason(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (r == nullptr) return;
        va_list args;
        va_start(args, fmt);
        vsnprintf(r->reason, sizeof r->reason, fmt, args);
        va_end(args);
    }
};

const char *space_name(space_class k, int comps) {
    switch (k) {
        case SPACE_GRAY:
            return comps == 1 ? "grey" : "?";
        case SPACE_RGB:
            return "RGB";
        case SPACE_CMYK:
            return "CMYK";
        case SPACE_PALETTE:
            return "palette";
        default:
            return "unknown";
    }
}

void filter_text(const filter_kind *kinds, int n, char *out, size_t cap) {
    static constexpr const char *names[] = {"none",    "Flate", "LZW", "ASCIIHex",
                                            "ASCII85", "DCT",   "JPX", "other"};
    out[0] = '\0';
    if (n == 0) {
        snprintf(out, cap, "none");
        return;
    }
    size_t used = 0;
    for (int i = 0; i < n && used < cap; ++i) {
        const int k = kinds[i] >= 0 && kinds[i] <= FILTER_OTHER ? kinds[i] : FILTER_OTHER;
        const int w = snprintf(out + used, cap - used, "%s%s", i ? " + " : "", names[k]);
        if (w < 0) return;
        used += static_cast<size_t>(w);
    }
}

// ISO/IEC 10918-1-style PSNR of the new pixels (nw x nh RGBA) against the old (w x h, comps
// 8-bit components), the new ones scaled up to the old size by nearest neighbour; and the
// top-left corner of the REPORT_CROP-square whose error is largest.
void measure(const uint8_t *old_px, int32_t w, int32_t h, int comps, const uint8_t *new_rgba,
             int32_t nw, int32_t nh, image_report *r) {
    const int32_t tiles_x = (w + REPORT_CROP - 1) / REPORT_CROP;
    const int32_t tiles_y = (h + REPORT_CROP - 1) / REPORT_CROP;
    mem::owner<double> tile_err(
        mem::calloc_array<double>(static_cast<uint64_t>(tiles_x) * static_cast<uint64_t>(tiles_y)));
    double se = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t sy = static_cast<int64_t>(y) * nh / h;
        for (int32_t x = 0; x < w; ++x) {
            const int64_t sx = static_cast<int64_t>(x) * nw / w;
            const uint8_t *o = old_px + (static_cast<size_t>(y) * static_cast<size_t>(w) +
                                         static_cast<size_t>(x)) *
                                            static_cast<size_t>(comps);
            const uint8_t *n = new_rgba + static_cast<size_t>(sy * nw + sx) * 4;
            double e = 0;
            for (int c = 0; c < comps; ++c) {
                const double d = static_cast<double>(o[c]) - static_cast<double>(n[c]);
                e += d * d;
            }
            se += e;
            if (tile_err)
                tile_err[static_cast<size_t>(y / REPORT_CROP) * static_cast<size_t>(tiles_x) +
                         static_cast<size_t>(x / REPORT_CROP)] += e;
        }
    }
    const double count = static_cast<double>(w) * static_cast<double>(h) * comps;
    r->has_psnr = 1;
    r->psnr = se > 0 ? 10.0 * log10(255.0 * 255.0 * count / se) : 99.0;
    if (tile_err) {
        size_t best = 0;
        const size_t n = static_cast<size_t>(tiles_x) * static_cast<size_t>(tiles_y);
        for (size_t i = 1; i < n; ++i)
            if (tile_err[i] > tile_err[best]) best = i;
        r->crop_x = static_cast<int32_t>(best % static_cast<size_t>(tiles_x)) * REPORT_CROP;
        r->crop_y = static_cast<int32_t>(best / static_cast<size_t>(tiles_x)) * REPORT_CROP;
    }
}

}  // namespace

image_outcome route_image(const folium_doc *doc, const image_context *ctx, const folium_obj *obj,
                          int64_t bound, const settings &cfg, replacement *rep,
                          image_counts *counts, image_report *log) {
    const uint8_t *data = doc->data;
    const int64_t dict_pos = obj->dict_pos;
    if (dict_pos < 0 || obj->in_objstm) return IMAGE_FALL_BACK;
    const int64_t stored_len = obj->data_end - obj->data_start;
    if (stored_len < 1) return IMAGE_FALL_BACK;

    // Only image XObjects: /Subtype /Image.
    const int64_t st = folium::dict_value_pos(data, bound, dict_pos, "Subtype");
    if (!folium::name_at(data, bound, st, "/Image")) return IMAGE_FALL_BACK;

    note why{log};
    if (log != nullptr) {
        memset(log, 0, sizeof *log);
        log->used = 1;
        log->num = obj->num;
        log->bytes0 = stored_len;
        log->bytes1 = stored_len;
    }

    filter_kind kinds[MAX_FILTERS] = {};
    bool whole = false;
    const int nf = parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
    if (log != nullptr) {
        filter_text(kinds, nf, log->filter0, sizeof log->filter0);
        memcpy(log->filter1, log->filter0, sizeof log->filter1);
    }
    if (!whole) {
        why.reason("kept: its /Filter cannot be read whole");
        return IMAGE_FALL_BACK;
    }
    const filter_kind last = nf > 0 ? kinds[nf - 1] : FILTER_NONE;
    for (int i = 0; i < nf - 1; ++i) {
        if (kinds[i] == FILTER_DCT || kinds[i] == FILTER_JPX || kinds[i] == FILTER_OTHER) {
            why.reason("kept: a filter that is not undone here");
            return IMAGE_FALL_BACK;
        }
    }
    const bool jpeg_source = last == FILTER_DCT;
    if (log != nullptr) log->jpeg_source = jpeg_source;
    if (!jpeg_source && last != FILTER_NONE && last != FILTER_FLATE && last != FILTER_LZW &&
        last != FILTER_ASCIIHEX && last != FILTER_ASCII85) {
        why.reason("kept: a filter that is not undone here");
        return IMAGE_FALL_BACK;
    }

    const int64_t w = folium::dict_direct_int(data, bound, dict_pos, "Width");
    const int64_t h = folium::dict_direct_int(data, bound, dict_pos, "Height");
    if (w < 1 || w > 65535 || h < 1 || h > 65535) {
        why.reason("kept: no readable /Width and /Height");
        return IMAGE_FALL_BACK;
    }
    if (log != nullptr) {
        log->w0 = log->w1 = static_cast<int32_t>(w);
        log->h0 = log->h1 = static_cast<int32_t>(h);
    }

    // What the image is, and what may be done to it.
    const bool image_mask = folium::name_at(
        data, bound, folium::dict_value_pos(data, bound, dict_pos, "ImageMask"), "true");
    obj_bytes self{data, dict_pos, bound};
    const space_info space =
        image_mask ? space_info{SPACE_GRAY, 1}
                   : read_space(ctx, doc, self,
                                folium::dict_value_pos(data, bound, dict_pos, "ColorSpace"), 4);
    int64_t bpc = image_mask ? 1 : folium::dict_int(data, bound, dict_pos, "BitsPerComponent");
    if (jpeg_source && bpc < 0) bpc = 8;
    const int comps = space.kind == SPACE_PALETTE ? 1 : space.comps;
    if (log != nullptr) {
        snprintf(log->space, sizeof log->space, "%s%s", image_mask ? "stencil mask" : "",
                 image_mask ? "" : space_name(space.kind, comps));
        log->comps = comps;
        log->bpc = static_cast<int32_t>(bpc);
        log->palette = space.kind == SPACE_PALETTE;
    }
    if (space.kind == SPACE_UNKNOWN && !jpeg_source) {
        why.reason("kept: a colour space that is not read here");
        return IMAGE_FALL_BACK;
    }
    if (!(bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16)) {
        why.reason("kept: %d bits per component", static_cast<int>(bpc));
        return IMAGE_FALL_BACK;
    }

    const char *exact = nullptr;  // why only the lossless route is open
    if (cfg.lossless) exact = "lossless setting";
    if (image_mask) exact = "stencil mask";
    if (space.kind == SPACE_PALETTE) exact = "palette colour space";
    const int64_t decode_p = folium::dict_value_pos(data, bound, dict_pos, "Decode");
    if (decode_p >= 0 && !decode_is_default(data, bound, decode_p, comps > 0 ? comps : 1))
        exact = "a /Decode that changes the samples' meaning";
    if (folium::find_name(data, bound, dict_pos, bound, "SMaskInData") >= 0) exact = "/SMaskInData";
    // ISO 32000-1 §8.9.5, Table 89: an /SMask overrides the /Mask entry, so a colour key only
    // binds the samples of an image without a soft mask.
    const int64_t mask_p = folium::dict_value_pos(data, bound, dict_pos, "Mask");
    const bool has_smask = folium::dict_value_pos(data, bound, dict_pos, "SMask") >= 0;
    const bool colour_key = !has_smask && mask_p >= 0 && mask_p < bound && data[mask_p] == '[';
    if (colour_key) exact = "colour-key /Mask";
    if (sorted_has(ctx->masks, ctx->mask_count, obj->num)) exact = "mask of another image";
    const int64_t smask_p = folium::dict_value_pos(data, bound, dict_pos, "SMask");
    const int64_t smask_num = smask_p >= 0 ? folium::ref_at(data, bound, smask_p) : -1;
    if (smask_num >= 0) {
        const folium_obj *m = lookup(ctx, doc, smask_num);
        if (m == nullptr || m->in_objstm || m->dict_pos < 0) {
            exact = "unreadable /SMask";
        } else {
            const int64_t mb = folium::span_bound(m, doc->len);
            if (folium::dict_direct_int(doc->data, mb, m->dict_pos, "Width") != w ||
                folium::dict_direct_int(doc->data, mb, m->dict_pos, "Height") != h)
                exact = "/SMask of another size";
        }
    }
    // ISO 32000-1 §7.4.8, Table 13: /ColorTransform overrides what the JPEG's own markers say
    // about its colour conversion; neither the decoder here nor a rewrite without the entry
    // would keep its meaning.
    const bool color_transform =
        jpeg_source && folium::find_name(data, bound, dict_pos, bound, "ColorTransform") >= 0;
    if (color_transform) exact = "/ColorTransform";
    // The JPEG route takes grey, RGB and CMYK (and their ICC-based forms) of 8 or 16 bits.
    const char *no_jpeg = exact;
    if (no_jpeg == nullptr && !(bpc == 8 || bpc == 16)) no_jpeg = "fewer than 8 bits";
    if (no_jpeg == nullptr &&
        !(space.kind == SPACE_GRAY || space.kind == SPACE_RGB || space.kind == SPACE_CMYK))
        no_jpeg = "unknown colour space";
    // The decoder here gives 1 or 3 components: a CMYK JPEG is only rewritten losslessly.
    if (no_jpeg == nullptr && jpeg_source && comps == 4) no_jpeg = "CMYK";
    const bool jpeg_ok = no_jpeg == nullptr;
    if (color_transform) {
        why.reason("kept: JPEG with /ColorTransform");
        return IMAGE_UNCHANGED;
    }

    int32_t quality = 0, max_side = 0;
    image_level_params(cfg.level, &quality, &max_side);

    // Samples are decoded up to what the dictionary says is there (with room for PNG predictor
    // bytes and a little slack), not by a ratio to the stored size: a well-compressed large
    // image decodes, and a stream that says more than its dictionary fails here and is left to
    // the driver's own bounds.
    uint64_t budget = 0;
    if (!jpeg_source && image_pixels_fit(w, h, doc->len)) {
        const uint64_t expect = row_size(w, comps, bpc) * static_cast<uint64_t>(h);
        if (expect > 0) budget = expect + static_cast<uint64_t>(h) + expect / 64 + 4096;
    }
    uint64_t decoded_len = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> decoded(
        decode_stream(obj, data, doc->len, &decoded_len, &predictor, &row_bytes, budget));
    if (!decoded) {
        why.reason("kept: its data do not decode");
        return IMAGE_FALL_BACK;
    }

    encoded best;
    mem::scope_exit free_best([&] { free(best.data); });
    bool best_lossy = false;
    int32_t out_w = static_cast<int32_t>(w), out_h = static_cast<int32_t>(h);
    mem::owner<uint8_t> old_px;  // 8-bit samples at the stored size, kept for the report
    int32_t old_w = 0, old_h = 0;

    bool best_rewritten = false;  // a JPEG whose entropy coding alone was rewritten
    bool best_resampled = false;  // a result at a smaller size than stored
    int best_bpc = static_cast<int>(bpc);
    // Resampling averages samples, which keeps meaning only for 8- and 16-bit colour values:
    // not palette indices, stencil bits or colour keys.
    const bool resamplable = (bpc == 8 || bpc == 16) && space.kind != SPACE_PALETTE &&
                             !image_mask && !colour_key && comps >= 1 && comps <= 4;
    // The size to bring the image to: by the resolution it is drawn at, where every drawing of
    // it is known; otherwise by the level's longest side, for images the JPEG route may take.
    const int32_t target_ppi = cfg.target_ppi;
    const folium::image_placement *pl =
        ctx->placements != nullptr ? folium::placement_find(ctx->placements, obj->num) : nullptr;
    const bool placed = pl != nullptr && ctx->placements->incomplete == 0 &&
                        (pl->flags & folium::PLACED_DRAWN) != 0 &&
                        (pl->flags & folium::PLACED_UNCERTAIN) == 0 && pl->ppi_x > 0 &&
                        pl->ppi_y > 0;
    auto target_size = [&](int32_t sw, int32_t sh, int32_t *nw, int32_t *nh) -> bool {
        *nw = sw;
        *nh = sh;
        if (!resamplable) return false;
        // Small images gain a few bytes from resampling and lose much of what they show.
        if (target_ppi > 0 && placed) {
            if (static_cast<int64_t>(sw) * sh <= MIN_RESAMPLE_PIXELS) return false;
            return ppi_size(sw, sh, pl->ppi_x * sw / static_cast<double>(w),
                            pl->ppi_y * sh / static_cast<double>(h), target_ppi, nw, nh);
        }
        return jpeg_ok && image_shrink_size(sw, sh, max_side, nw, nh);
    };
    const bool by_ppi = target_ppi > 0 && placed;
    // A JPEG of nw x nh 8-bit samples replaces the best result so far when it is shorter.
    auto offer_jpeg = [&](const uint8_t *px, int32_t nw, int32_t nh, bool resampled) {
        uint64_t jl = 0;
        uint8_t *j = encode_jpeg(px, nw, nh, comps, quality, cfg.level >= 1, &jl);
        if (j == nullptr || (best.data != nullptr && jl >= best.len)) {
            free(j);
            return;
        }
        free(best.data);
        best.data = j;
        best.len = jl;
        best.predicted = false;
        best_rewritten = false;
        best_lossy = true;
        best_resampled = resampled;
        best_bpc = 8;
        out_w = nw;
        out_h = nh;
    };
    if (log != nullptr && pl != nullptr && (pl->flags & folium::PLACED_DRAWN) != 0) {
        log->ppi = pl->ppi_x < pl->ppi_y ? pl->ppi_x : pl->ppi_y;
        log->first_page = pl->first_page;
        log->last_page = pl->last_page;
        log->pages = pl->pages;
    }

    if (jpeg_source) {
        int64_t fw = 0, fh = 0;
        if (!jpeg_frame_size(decoded.get(), decoded_len, &fw, &fh)) {
            why.reason("kept: JPEG without a frame header");
            return IMAGE_UNCHANGED;
        }
        const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        if (static_cast<uint64_t>(fw) * static_cast<uint64_t>(fh) > 4 * npix) {
            why.reason("kept: JPEG frame far larger than its dictionary says");
            return IMAGE_UNCHANGED;
        }
        if (!image_pixels_fit(fw, fh, doc->len)) {
            why.reason("kept: JPEG frame beyond the memory budget");
            return IMAGE_UNCHANGED;
        }
        // The coefficients coded again with optimal tables: the pixels stay bit for bit, so
        // this is open whatever the image is.
        uint8_t *re = nullptr;
        uint64_t re_len = 0;
        if (jpeg::optimize_lossless(decoded.get(), decoded_len, &re, &re_len)) {
            best.data = re;
            best.len = re_len;
            best_rewritten = true;
        }
        if (jpeg_ok) {
            int32_t jw = 0, jh = 0;
            const char *message = nullptr;
            mem::owner<uint8_t> rgba(
                nu_jpeg_decode_impl(decoded.get(), decoded_len, &jw, &jh, &message));
            mem::owner<uint8_t> px;
            const uint64_t n = static_cast<uint64_t>(jw) * static_cast<uint64_t>(jh);
            const uint64_t c = static_cast<uint64_t>(comps);
            if (rgba) px.reset(mem::alloc_array<uint8_t>(n * c));
            if (px) {
                // Back to the image's own components (the decoder gives RGBA, grey as
                // R = G = B).
                for (uint64_t i = 0; i < n; ++i)
                    for (uint64_t k = 0; k < c; ++k) px[i * c + k] = rgba[i * 4 + k];
                rgba.reset();
                old_w = jw;
                old_h = jh;
                int32_t nw = jw, nh = jh;
                mem::owner<uint8_t> small;
                if (target_size(jw, jh, &nw, &nh))
                    small.reset(resample(px.get(), jw, jh, comps, nw, nh));
                if (!small) {
                    nw = jw;
                    nh = jh;
                }
                // The lossy result is taken only when shorter than the lossless rewrite.
                offer_jpeg(small ? small.get() : px.get(), nw, nh, static_cast<bool>(small));
                if (log != nullptr) old_px.reset(px.release());
            }
        }
    } else {
        const uint64_t row = row_size(w, comps, bpc);
        uint64_t need = 0;
        if (row == 0 || !mem::mul_ok(row, static_cast<uint64_t>(h), &need)) return IMAGE_FALL_BACK;
        // Samples fewer than the dictionary declares: the data and the dictionary disagree.
        if (decoded_len < need) {
            why.reason("kept: fewer samples than /Width and /Height declare");
            return IMAGE_UNCHANGED;
        }
        const int32_t sw = static_cast<int32_t>(w), sh = static_cast<int32_t>(h);
        int32_t nw = sw, nh = sh;
        const bool fits = image_pixels_fit(w, h, doc->len);
        const bool shrink = fits && target_size(sw, sh, &nw, &nh);
        mem::owner<uint8_t> px;  // 8-bit samples at the stored size
        const uint64_t count =
            static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(comps);
        if (fits && (jpeg_ok || shrink)) px.reset(to_8bit(decoded.get(), count, bpc));
        mem::owner<uint8_t> small;
        if (shrink && px) small.reset(resample(px.get(), sw, sh, comps, nw, nh));
        if (!small) {
            nw = sw;
            nh = sh;
        }
        if (small) {
            // Resampled: the lossless candidate codes the new 8-bit samples.
            best = deflate_samples(small.get(),
                                   static_cast<uint64_t>(nw) * static_cast<uint64_t>(comps),
                                   static_cast<uint64_t>(nh), static_cast<uint64_t>(comps));
            best_resampled = true;
            best_bpc = 8;
            out_w = nw;
            out_h = nh;
        } else {
            const uint64_t bpp =
                (static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc) + 7) / 8;
            best = deflate_samples(decoded.get(), row, static_cast<uint64_t>(h), bpp);
        }
        if (jpeg_ok && px)
            offer_jpeg(small ? small.get() : px.get(), nw, nh, static_cast<bool>(small));
        // The lossless winner is coded again by the stronger encoder (only it: the stronger
        // encoder is slow on large images).
        if (!best_lossy) {
            if (small)
                strengthen(
                    &best, small.get(), static_cast<uint64_t>(nw) * static_cast<uint64_t>(comps),
                    static_cast<uint64_t>(nh), static_cast<uint64_t>(comps), cfg.deflate_effort);
            else
                strengthen(&best, decoded.get(), row, static_cast<uint64_t>(h),
                           (static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc) + 7) / 8,
                           cfg.deflate_effort);
        }
        old_w = sw;
        old_h = sh;
        if (log != nullptr && px) old_px.reset(px.release());
    }
    decoded.reset();
    if (best.data == nullptr || best.len >= static_cast<uint64_t>(stored_len)) {
        if (jpeg_source)
            why.reason("kept: JPEG not shorter");
        else if (exact != nullptr)
            why.reason("kept: no shorter lossless coding (%s)", exact);
        else if (no_jpeg != nullptr)
            why.reason("kept: no shorter lossless coding (JPEG route closed: %s)", no_jpeg);
        else
            why.reason("kept: nothing shorter than the stream as stored");
        return IMAGE_UNCHANGED;
    }

    char *dict = folium::rewrite_dict(data, bound, dict_pos, static_cast<int64_t>(best.len),
                                      best_lossy || best_rewritten ? "DCTDecode" : "FlateDecode");
    if (dict == nullptr) {
        why.reason("kept: its dictionary cannot be rewritten");
        return IMAGE_UNCHANGED;
    }
    bool ok = true;
    char num[96];
    // The dictionary must describe the new data: its sides after resampling, 8-bit samples.
    if (out_w != w) {
        snprintf(num, sizeof num, "%d", out_w);
        ok = ok && folium::dict_replace_value(&dict, "Width", num);
    }
    if (out_h != h) {
        snprintf(num, sizeof num, "%d", out_h);
        ok = ok && folium::dict_replace_value(&dict, "Height", num);
    }
    if (bpc == 16 && best_bpc == 8)
        ok = ok && folium::dict_replace_value(&dict, "BitsPerComponent", "8");
    if (!best_lossy && !best_rewritten && best.predicted) {
        snprintf(num, sizeof num,
                 "/DecodeParms<</Predictor 15/Colors %d/BitsPerComponent %d/Columns %d>>", comps,
                 best_bpc, static_cast<int>(out_w));
        ok = ok && folium::dict_append_entry(&dict, num);
    }
    mem::owner<char> dict_owner(dict);
    if (!ok) {
        why.reason("kept: its dictionary cannot be rewritten");
        return IMAGE_UNCHANGED;
    }

    if (log != nullptr) {
        log->bytes1 = static_cast<int64_t>(best.len);
        log->w1 = out_w;
        log->h1 = out_h;
        log->lossy = best_lossy;
        snprintf(
            log->filter1, sizeof log->filter1, "%s",
            best_lossy || best_rewritten ? "DCT" : (best.predicted ? "Flate, PNG rows" : "Flate"));
        char sized[64] = "";
        if (best_resampled && by_ppi)
            snprintf(sized, sizeof sized, "resampled to %d ppi, ", target_ppi);
        else if (best_resampled)
            snprintf(sized, sizeof sized, "shrunk to %dx%d, ", out_w, out_h);
        if (best_rewritten) {
            why.reason("repacked losslessly: JPEG coded again with optimal tables");
        } else if (!best_lossy) {
            why.reason("%s%s%s", sized, best_resampled ? "repacked" : "repacked losslessly",
                       best.predicted ? " with PNG row filters" : "");
        } else {
            why.reason("%sre-encoded as JPEG q%d", sized, quality);
            int32_t nw = 0, nh = 0;
            const char *message = nullptr;
            mem::owner<uint8_t> back(nu_jpeg_decode_impl(best.data, best.len, &nw, &nh, &message));
            if (back && old_px) measure(old_px.get(), old_w, old_h, comps, back.get(), nw, nh, log);
        }
    }

    rep->new_dict = dict_owner.release();
    rep->new_data = best.data;
    rep->new_len = static_cast<int64_t>(best.len);
    best.data = nullptr;
    if (best_lossy)
        counts->images_reencoded += 1;
    else
        counts->images_repacked += 1;
    if (best_resampled) counts->images_resampled += 1;
    return IMAGE_REPLACED;
}

}  // namespace varnel
