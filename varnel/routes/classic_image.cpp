// The classic image path (varnel_file's): raster images that pass a gate of simple conditions
// become baseline JPEGs (ITU-T T.81) at the level's quality, shrunk at level 2 and above, when
// that is shorter than the stream as stored.
//
// Everything the attempt cannot handle is declined and goes on to the next route, which then
// treats the stream like any other; nothing here fails the call.
#include "varnel/routes/image_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg.h"

namespace varnel {

namespace {

// The colour components of a directly written /DeviceRGB (3) or /DeviceGray (1); else 0.
int color_components(const uint8_t *data, int64_t bound, int64_t dict_pos) {
    int64_t a = folium::find_name(data, bound, dict_pos, bound, "ColorSpace");
    if (a < 0) return 0;
    int64_t p = folium::skip_ws(data, a + 11, bound);
    struct space {
        const char *name;
        int64_t len;
        int comps;
    };
    constexpr space spaces[] = {{"/DeviceRGB", 10, 3}, {"/DeviceGray", 11, 1}};
    for (const space &s : spaces) {
        if (p + s.len > bound) continue;
        if (memcmp(data + p, s.name, static_cast<size_t>(s.len)) != 0) continue;
        if (p + s.len == bound || !folium::is_word(data[p + s.len])) return s.comps;
    }
    return 0;
}

}  // namespace

namespace {

// Copies one RGBA buffer into a new one of new_w x new_h by nearest-neighbour sampling.
uint8_t *shrink_pixels(const uint8_t *src, int32_t w, int32_t h, int32_t new_w, int32_t new_h) {
    uint64_t bytes = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(new_w) * static_cast<uint64_t>(new_h), 4u, &bytes))
        return nullptr;
    uint8_t *dst = mem::alloc_array<uint8_t>(bytes);
    if (!dst) return nullptr;
    for (int64_t y = 0; y < new_h; ++y) {
        int64_t sy = y * h / new_h;
        for (int64_t x = 0; x < new_w; ++x) {
            int64_t sx = x * w / new_w;
            memcpy(dst + (y * new_w + x) * 4, src + (sy * w + sx) * 4, 4);
        }
    }
    return dst;
}

}  // namespace

namespace {

// What the classic gate read of an image dictionary.
struct classic_image {
    int64_t stored_len;
    int64_t w, h;  // /Width and /Height
    int comps;     // 3 for /DeviceRGB, 1 for /DeviceGray
    bool samples;  // the data end in samples (no filter or FlateDecode), else in a JPEG stream
};

// The gate of simple conditions: 8-bit /DeviceRGB or /DeviceGray samples whose last filter is
// FlateDecode or none, or JPEG data, written directly, with no /Decode, /ImageMask or
// /SMaskInData. False when the image is not one of these.
bool classic_gate(const route_job *job, classic_image *im) {
    const uint8_t *data = job->doc->data;
    const int64_t bound = job->bound;
    const int64_t dict_pos = job->obj->dict_pos;
    im->stored_len = job->obj->data_end - job->obj->data_start;
    if (im->stored_len < 1 || im->stored_len > 134217728) return false;

    folium::filter_kind kinds[folium::MAX_FILTERS] = {};
    bool whole = false;
    const int n = folium::parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
    // A /Filter that cannot be read whole would leave the samples still coded.
    if (!whole) return false;
    const folium::filter_kind last_kind = n > 0 ? kinds[n - 1] : folium::FILTER_NONE;

    im->w = folium::dict_direct_int(data, bound, dict_pos, "Width");
    im->h = folium::dict_direct_int(data, bound, dict_pos, "Height");
    if (im->w < 1 || im->w > 65535 || im->h < 1 || im->h > 65535) return false;
    const int64_t bpc = folium::dict_int(data, bound, dict_pos, "BitsPerComponent");

    im->comps = color_components(data, bound, dict_pos);
    if (im->comps == 0) return false;
    if (bpc != 8 && !(last_kind == folium::FILTER_DCT && bpc < 0)) return false;
    for (const char *key : {"Decode", "ImageMask", "SMaskInData"})
        if (folium::find_name(data, bound, dict_pos, bound, key) >= 0) return false;

    im->samples = last_kind == folium::FILTER_NONE || last_kind == folium::FILTER_FLATE;
    return im->samples || (last_kind == folium::FILTER_DCT && im->stored_len <= 67108864);
}

// The image as RGBA pixels (*w x *h, from the dictionary's sides or the JPEG's): the samples
// widened (grey as R = G = B), or the JPEG decoded. Null with *outcome set when they cannot be
// had: ROUTE_KEPT when the data disagree with the dictionary or would pass the memory budget,
// else ROUTE_DECLINED.
uint8_t *classic_pixels(const route_job *job, const classic_image &im, const uint8_t *decoded,
                        uint64_t decoded_len, int32_t *w, int32_t *h, route_outcome *outcome) {
    *w = static_cast<int32_t>(im.w);
    *h = static_cast<int32_t>(im.h);
    *outcome = ROUTE_DECLINED;
    const uint64_t npix = static_cast<uint64_t>(*w) * static_cast<uint64_t>(*h);
    if (im.samples) {
        if (decoded_len < static_cast<uint64_t>(im.comps) * npix) {
            *outcome = ROUTE_KEPT;
            return nullptr;
        }
        uint8_t *pixels = mem::alloc_array<uint8_t>(npix * 4);
        if (!pixels) return nullptr;
        const uint8_t *s = decoded;
        uint8_t *d = pixels;
        for (uint64_t i = 0; i < npix; ++i, s += im.comps, d += 4) {
            d[0] = s[0];
            d[1] = im.comps == 3 ? s[1] : s[0];
            d[2] = im.comps == 3 ? s[2] : s[0];
            d[3] = 255;
        }
        return pixels;
    }
    // A frame much larger than the dictionary says is inconsistent input: decoding it would let
    // a small stream claim memory far beyond the image's real size.
    int64_t fw = 0, fh = 0;
    if (!jpeg::frame_size(decoded, decoded_len, &fw, &fh)) return nullptr;
    if (static_cast<uint64_t>(fw) * static_cast<uint64_t>(fh) > 4 * npix) return nullptr;
    // A frame whose pixels would pass the call's budget is left as it is: decoding it whole
    // would take memory far beyond what the input justifies.
    if (!image_pixels_fit(fw, fh, job->doc->len)) {
        *outcome = ROUTE_KEPT;
        return nullptr;
    }
    // The baseline decoder: a progressive frame is refused, so its stream stays as stored.
    const char *message = nullptr;
    return nu_jpeg_decode_impl(decoded, decoded_len, w, h, &message);
}

}  // namespace

route_outcome route_classic_image(const route_job *job, const route_out *out) {
    if (!image_candidate(job)) return ROUTE_DECLINED;
    const folium_doc *doc = job->doc;
    const folium_obj *obj = job->obj;
    if (obj->dict_pos < 0) return ROUTE_DECLINED;
    int32_t quality = 0, max_side = 0;
    image_level_params(job->cfg->level, &quality, &max_side);
    classic_image im{};
    if (!classic_gate(job, &im)) return ROUTE_DECLINED;

    uint64_t decoded_len = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> decoded(
        folium::decode_stream(obj, doc->data, doc->len, &decoded_len, &predictor, &row_bytes));
    if (!decoded) return ROUTE_DECLINED;
    int32_t w = 0, h = 0;
    route_outcome failed = ROUTE_DECLINED;
    mem::owner<uint8_t> pixels(
        classic_pixels(job, im, decoded.get(), decoded_len, &w, &h, &failed));
    if (!pixels) return failed;

    int32_t new_w = 0, new_h = 0;
    if (image_shrink_size(w, h, max_side, &new_w, &new_h)) {
        uint8_t *small = shrink_pixels(pixels.get(), w, h, new_w, new_h);
        if (small) {  // without memory for it, the image is encoded at its size
            pixels.reset(small);
            w = new_w;
            h = new_h;
        }
    }

    uint64_t jpeg_len = 0;
    // A grey image becomes a one-component JPEG, so that its one-component colour space (which
    // a soft mask must have, ISO 32000-1 §11.6.5.2) still describes the data.
    mem::owner<uint8_t> jpeg(im.comps == 1
                                 ? jpeg::write_mem_grey(w, h, pixels.get(), quality, &jpeg_len)
                                 : nu_jpeg_write_mem(w, h, pixels.get(), quality, &jpeg_len));
    decoded.reset();
    pixels.reset();
    if (!jpeg) return ROUTE_DECLINED;
    if (jpeg_len >= static_cast<uint64_t>(im.stored_len)) return ROUTE_DECLINED;

    char *dict = folium::rewrite_dict(doc->data, job->bound, obj->dict_pos,
                                      static_cast<int64_t>(jpeg_len), "DCTDecode");
    // The dictionary must describe the JPEG: its sides after shrinking. A dictionary that cannot
    // be made to match is written unchanged.
    if (dict && !set_image_sides(&dict, im.w, im.h, w, h)) {
        free(dict);
        dict = nullptr;
    }
    if (!dict) return ROUTE_DECLINED;  // the original is written: nothing was re-encoded
    out->rep->new_dict = dict;
    out->rep->new_data = jpeg.release();
    out->rep->new_len = static_cast<int64_t>(jpeg_len);
    out->stats->images_reencoded += 1;
    return ROUTE_REPLACED;
}

}  // namespace varnel
