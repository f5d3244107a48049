// Image re-encoding: the lossy branch of the pipeline. Raster images that pass a gate of simple
// conditions become baseline JPEGs (ITU-T T.81) at the level's quality, shrunk at level 2 and
// above, when that is shorter than the stream as stored.
//
// Everything the attempt cannot handle goes back to the driver (*fall back*), which then treats
// the stream like any other; nothing here fails the call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "varnel/varnel_impl.h"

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

bool jpeg_frame_size(const uint8_t *data, uint64_t len, int64_t *width, int64_t *height) {
    uint64_t p = 2;
    while (p + 4 <= len) {
        if (data[p] != 0xFF) return false;
        uint8_t code = data[p + 1];
        if (code == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD9)) {  // markers without a length
            p += 2;
            continue;
        }
        uint64_t seg = (static_cast<uint64_t>(data[p + 2]) << 8) | data[p + 3];
        if (seg < 2 || p + 2 + seg > len) return false;
        bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof) {
            if (seg < 7) return false;
            *height = (static_cast<int64_t>(data[p + 5]) << 8) | data[p + 6];
            *width = (static_cast<int64_t>(data[p + 7]) << 8) | data[p + 8];
            return true;
        }
        if (code == 0xDA) return false;
        p += 2 + seg;
    }
    return false;
}

bool image_pixels_fit(int64_t width, int64_t height, int64_t input_len) {
    uint64_t bytes = 0;
    if (width < 0 || height < 0 ||
        !mem::mul_ok(static_cast<uint64_t>(width) * static_cast<uint64_t>(height), 4u, &bytes))
        return false;
    const uint64_t budget_by_input =
        input_len > 0 ? static_cast<uint64_t>(input_len) * IMAGE_BUDGET_PER_INPUT_BYTE : 0;
    return bytes <= (budget_by_input > IMAGE_BUDGET_FLOOR ? budget_by_input : IMAGE_BUDGET_FLOOR);
}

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

image_outcome try_image(const folium_doc *doc, const folium_obj *obj, int64_t bound, int level,
                        replacement *rep, int64_t *images_reencoded) {
    const uint8_t *data = doc->data;
    const int64_t dict_pos = obj->dict_pos;
    if (dict_pos < 0) return IMAGE_FALL_BACK;

    int32_t quality = 0, max_side = 0;
    image_level_params(level, &quality, &max_side);

    const int64_t stored_len = obj->data_end - obj->data_start;
    if (stored_len < 1 || stored_len > 134217728) return IMAGE_FALL_BACK;

    filter_kind kinds[MAX_FILTERS] = {};
    bool whole = false;
    const int n = parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
    // A /Filter that cannot be read whole would leave the samples still coded.
    if (!whole) return IMAGE_FALL_BACK;
    const filter_kind last_kind = n > 0 ? kinds[n - 1] : FILTER_NONE;

    const int64_t dict_w = folium::dict_direct_int(data, bound, dict_pos, "Width");
    const int64_t dict_h = folium::dict_direct_int(data, bound, dict_pos, "Height");
    if (dict_w < 1 || dict_w > 65535 || dict_h < 1 || dict_h > 65535) return IMAGE_FALL_BACK;
    const int64_t bpc = folium::dict_int(data, bound, dict_pos, "BitsPerComponent");

    const int comps = color_components(data, bound, dict_pos);
    if (comps == 0) return IMAGE_FALL_BACK;
    if (bpc != 8 && !(last_kind == FILTER_DCT && bpc < 0)) return IMAGE_FALL_BACK;
    for (const char *key : {"Decode", "ImageMask", "SMaskInData"})
        if (folium::find_name(data, bound, dict_pos, bound, key) >= 0) return IMAGE_FALL_BACK;

    bool samples = last_kind == FILTER_NONE || last_kind == FILTER_FLATE;
    if (!samples && !(last_kind == FILTER_DCT && stored_len <= 67108864)) return IMAGE_FALL_BACK;

    uint64_t decoded_len = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> decoded(
        decode_stream(obj, data, doc->len, &decoded_len, &predictor, &row_bytes));
    if (!decoded) return IMAGE_FALL_BACK;

    int32_t w = static_cast<int32_t>(dict_w), h = static_cast<int32_t>(dict_h);
    mem::owner<uint8_t> pixels;
    const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (samples) {
        if (decoded_len < static_cast<uint64_t>(comps) * npix) return IMAGE_UNCHANGED;
        pixels.reset(mem::alloc_array<uint8_t>(npix * 4));
        if (!pixels) return IMAGE_FALL_BACK;
        const uint8_t *s = decoded.get();
        uint8_t *d = pixels.get();
        for (uint64_t i = 0; i < npix; ++i, s += comps, d += 4) {
            d[0] = s[0];
            d[1] = comps == 3 ? s[1] : s[0];
            d[2] = comps == 3 ? s[2] : s[0];
            d[3] = 255;
        }
    } else {
        // A frame much larger than the dictionary says is inconsistent input: decoding it would
        // let a small stream claim memory far beyond the image's real size.
        int64_t fw = 0, fh = 0;
        if (!jpeg_frame_size(decoded.get(), decoded_len, &fw, &fh)) return IMAGE_FALL_BACK;
        if (static_cast<uint64_t>(fw) * static_cast<uint64_t>(fh) > 4 * npix)
            return IMAGE_FALL_BACK;
        // A frame whose pixels would pass the call's budget is left as it is: decoding it
        // whole would take memory far beyond what the input justifies.
        if (!image_pixels_fit(fw, fh, doc->len)) return IMAGE_UNCHANGED;
        const char *message = nullptr;
        pixels.reset(nu_jpeg_decode_impl(decoded.get(), decoded_len, &w, &h, &message));
        if (!pixels) return IMAGE_FALL_BACK;
    }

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
    mem::owner<uint8_t> jpeg(comps == 1
                                 ? jpeg::write_mem_grey(w, h, pixels.get(), quality, &jpeg_len)
                                 : nu_jpeg_write_mem(w, h, pixels.get(), quality, &jpeg_len));
    decoded.reset();
    pixels.reset();
    if (!jpeg) return IMAGE_FALL_BACK;
    if (jpeg_len >= static_cast<uint64_t>(stored_len)) return IMAGE_FALL_BACK;

    char *dict =
        folium::rewrite_dict(data, bound, dict_pos, static_cast<int64_t>(jpeg_len), "DCTDecode");
    if (dict) {
        // The dictionary must describe the JPEG: its sides after shrinking.
        char num[32];
        bool ok = true;
        if (w != dict_w) {
            snprintf(num, sizeof num, "%d", w);
            ok = ok && folium::dict_replace_value(&dict, "Width", num);
        }
        if (h != dict_h) {
            snprintf(num, sizeof num, "%d", h);
            ok = ok && folium::dict_replace_value(&dict, "Height", num);
        }
        if (!ok) {  // a dictionary that cannot be made to match is written unchanged
            free(dict);
            dict = nullptr;
        }
    }
    if (!dict) return IMAGE_FALL_BACK;  // the original is written: nothing was re-encoded
    rep->new_dict = dict;
    rep->new_data = jpeg.release();
    rep->new_len = static_cast<int64_t>(jpeg_len);
    *images_reencoded += 1;
    return IMAGE_REPLACED;
}

}  // namespace varnel
