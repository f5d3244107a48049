// Fuzz harness for the JPEG decoder (ITU-T T.81, sequential and progressive) through both its
// entries (nu_jpeg_decode_impl and the recommended jpeg::decode_mem with progressive on) and the
// lossless rewrite, with an encode-decode round trip.
//
// The decoder refuses only frames above 200 megapixels, so inputs whose frame headers promise
// more than a few megapixels are skipped before decoding: they would spend the fuzzer's time and
// memory on pixels, not on parsing. Small decoded images are encoded again by every encoder
// (the legacy entries and jpeg::encode with its tools), whose output the decoder must read back
// at the same size by both entries. Whatever optimize_lossless accepts must decode, through the
// recommended entry, to the samples of its input; through nu_jpeg_decode_impl too where the
// input's own frame header (the one that entry reads) is the rewrite's.
// Every input is also decoded and rewritten, and every encode repeated, on each instruction-set
// level below the best one (down to the portable path), which must give the same samples,
// messages and bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

// The best level; the harness runs on it except where it compares.
int best_level() {
    static const int best = jpeg::set_simd_level(-1);
    return best;
}

// Aborts unless f(out, out_len), returning a malloc'd buffer, gives the bytes `want` on every
// level below the best.
template <typename F>
void same_bytes_below(const uint8_t *want, uint64_t want_len, F &&f) {
    for (int l = 0; l < best_level(); ++l) {
        jpeg::set_simd_level(l);
        uint64_t len = 0;
        uint8_t *got = f(&len);
        jpeg::set_simd_level(best_level());
        if ((got == nullptr) != (want == nullptr) || len != want_len) abort();
        if (got != nullptr && memcmp(got, want, static_cast<size_t>(len)) != 0) abort();
        free(got);
    }
}

// One of the decoder's entries: the classic one (nu_jpeg_decode_impl) or the recommended one.
uint8_t *decode(bool recommended, const uint8_t *data, uint64_t size, int32_t *w, int32_t *h,
                const char **error) {
    if (!recommended) return nu_jpeg_decode_impl(data, size, w, h, error);
    jpeg::decode_options opts = {};
    opts.progressive = true;
    return jpeg::decode_mem(data, size, &opts, w, h, error);
}

// The decoder's result as one buffer: the samples, or the message.
uint8_t *decode_result(bool recommended, const uint8_t *data, size_t size, uint64_t *len) {
    int32_t w = 0, h = 0;
    const char *error = nullptr;
    uint8_t *rgba = decode(recommended, data, size, &w, &h, &error);
    if (rgba != nullptr) {
        *len = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 + 8;
        uint8_t *r = static_cast<uint8_t *>(realloc(rgba, static_cast<size_t>(*len)));
        if (r == nullptr) abort();
        memmove(r + 8, r, static_cast<size_t>(*len - 8));
        memcpy(r, &w, 4);
        memcpy(r + 4, &h, 4);
        return r;
    }
    *len = strlen(error) + 1;
    uint8_t *r = static_cast<uint8_t *>(malloc(static_cast<size_t>(*len)));
    if (r == nullptr) abort();
    memcpy(r, error, static_cast<size_t>(*len));
    return r;
}

void compare_levels(const uint8_t *data, size_t size) {
    for (bool recommended : {false, true}) {
        uint64_t len = 0;
        uint8_t *want = decode_result(recommended, data, size, &len);
        same_bytes_below(want, len,
                         [&](uint64_t *n) { return decode_result(recommended, data, size, n); });
        free(want);
    }
    uint8_t *opt = nullptr;
    uint64_t opt_len = 0;
    if (!jpeg::optimize_lossless(data, size, &opt, &opt_len)) opt = nullptr;
    same_bytes_below(opt, opt_len, [&](uint64_t *n) {
        uint8_t *o = nullptr;
        return jpeg::optimize_lossless(data, size, &o, n) ? o : nullptr;
    });
    free(opt);
}

constexpr uint64_t MAX_PIXELS = uint64_t{1} << 22;
constexpr uint64_t MAX_ROUND_TRIP_PIXELS = uint64_t{1} << 16;

// True when some SOFn marker segment (T.81 §B.2.2: FF Cn, length, P, Y, X) claims more than
// MAX_PIXELS. Every FF Cn byte pair counts, wherever it stands, so no frame slips past.
bool frame_too_large(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF) continue;
        uint8_t m = data[i + 1];
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        uint64_t h = uint64_t{data[i + 5]} << 8 | data[i + 6];
        uint64_t w = uint64_t{data[i + 7]} << 8 | data[i + 8];
        if (w * h > MAX_PIXELS) return true;
    }
    return false;
}

void round_trip(const uint8_t *rgba, int32_t w, int32_t h) {
    for (int grey = 0; grey < 2; ++grey) {
        uint64_t len = 0;
        uint8_t *jpg = grey != 0 ? jpeg::write_mem_grey(w, h, rgba, 55, &len)
                                 : nu_jpeg_write_mem(w, h, rgba, 55, &len);
        if (jpg == nullptr) abort();
        same_bytes_below(jpg, len, [&](uint64_t *n) {
            return grey != 0 ? jpeg::write_mem_grey(w, h, rgba, 55, n)
                             : nu_jpeg_write_mem(w, h, rgba, 55, n);
        });
        for (bool recommended : {false, true}) {
            int32_t w2 = 0, h2 = 0;
            const char *error = nullptr;
            uint8_t *back = decode(recommended, jpg, len, &w2, &h2, &error);
            if (back == nullptr || w2 != w || h2 != h) abort();
            free(back);
        }
        free(jpg);
    }
    // jpeg::encode takes packed samples: grey, RGB, or the RGBA bytes as CMYK.
    const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    uint8_t *packed = static_cast<uint8_t *>(malloc(npix * 3));
    if (packed == nullptr) abort();
    for (uint64_t i = 0; i < npix; ++i) {
        for (uint64_t c = 0; c < 3; ++c) packed[3 * i + c] = rgba[4 * i + c];
    }
    for (int mode = 0; mode < 4; ++mode) {
        jpeg::encode_params p = {};
        p.quality = 70;
        p.components = mode == 0 ? 1 : mode == 3 ? 4 : 3;
        p.subsample_420 = mode == 2;
        p.optimize_huffman = true;
        p.adobe_cmyk = mode == 3;
        uint8_t *jpg = nullptr;
        uint64_t len = 0;
        const uint8_t *src = p.components == 4 ? rgba : packed;
        if (!jpeg::encode(src, w, h, &p, &jpg, &len)) abort();
        same_bytes_below(jpg, len, [&](uint64_t *n) {
            uint8_t *o = nullptr;
            return jpeg::encode(src, w, h, &p, &o, n) ? o : nullptr;
        });
        for (bool recommended : {false, true}) {
            int32_t w2 = 0, h2 = 0;
            const char *error = nullptr;
            uint8_t *back = decode(recommended, jpg, len, &w2, &h2, &error);
            if (back == nullptr || w2 != w || h2 != h) abort();
            free(back);
        }
        free(jpg);
    }
    free(packed);
}

// The frame header nu_jpeg_decode_impl decodes by: the last SOF0 or SOF2 before the first scan
// header (a later one replaces an earlier one), as its bytes from P on; empty when there is none.
struct frame_header {
    const uint8_t *p = nullptr;
    uint64_t len = 0;
};

frame_header classic_frame(const uint8_t *data, uint64_t len) {
    frame_header f;
    jpeg::marker_walk w = {data, len, 2};
    jpeg::marker m;
    while (jpeg::next_marker(&w, &m) && m.code != 0xDA) {
        if ((m.code & ~2u) == 0xC0 && m.length >= 2) {
            f.p = data + m.pos + 4;
            f.len = m.length - 2;
        }
    }
    return f;
}

// Whether nu_jpeg_decode_impl reads the input and the rewrite by the same frame: the same
// size, components and sampling factors (the rewrite's header is SOF0 with the source's). Only
// then are its two results comparable: it decodes a frame its own way, not always T.81's.
bool same_classic_frame(const uint8_t *src, uint64_t src_len, const uint8_t *opt,
                        uint64_t opt_len) {
    const frame_header a = classic_frame(src, src_len), b = classic_frame(opt, opt_len);
    if (a.p == nullptr || b.p == nullptr || a.len < 6 || b.len < 6) return false;
    const uint64_t n = 6 + 3 * static_cast<uint64_t>(a.p[5]);
    if (n > a.len || n > b.len) return false;
    for (uint64_t i = 0; i < n; ++i) {
        if (i >= 6 && (i - 6) % 3 == 2) continue;  // the table selectors may be renumbered
        if (a.p[i] != b.p[i]) return false;
    }
    return true;
}

// The rewrite (if optimize_lossless takes the input) decoded through `recommended`, against the
// input's own result `rgba` (w x h; null when that entry refused the input).
void lossless(const uint8_t *data, size_t size, const uint8_t *const rgba[2], const int32_t w[2],
              const int32_t h[2]) {
    uint8_t *opt = nullptr;
    uint64_t len = 0;
    if (!jpeg::optimize_lossless(data, size, &opt, &len)) {
        if (opt != nullptr || len != 0) abort();
        return;
    }
    for (int recommended = 0; recommended < 2; ++recommended) {
        int32_t w2 = 0, h2 = 0;
        const char *error = nullptr;
        uint8_t *back = decode(recommended != 0, opt, len, &w2, &h2, &error);
        // The rewrite is baseline, which both entries read; the classic one refuses a lone
        // component whose blocks its layout would misplace, as it refuses the input.
        if (back == nullptr && (recommended != 0 || rgba[0] != nullptr)) abort();
        const bool compare = recommended != 0 || same_classic_frame(data, size, opt, len);
        if (back != nullptr && rgba[recommended] != nullptr && compare) {
            if (w2 != w[recommended] || h2 != h[recommended]) abort();
            if (memcmp(back, rgba[recommended],
                       static_cast<size_t>(w2) * static_cast<size_t>(h2) * 4) != 0) {
                abort();
            }
        }
        free(back);
    }
    free(opt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (frame_too_large(data, size)) return 0;
    compare_levels(data, size);
    uint8_t *rgba[2] = {};
    int32_t w[2] = {-1, -1}, h[2] = {-1, -1};
    for (int recommended = 0; recommended < 2; ++recommended) {
        const char *error = nullptr;
        uint8_t *px =
            decode(recommended != 0, data, size, &w[recommended], &h[recommended], &error);
        rgba[recommended] = px;
        if (px == nullptr) {
            if (error == nullptr || error[0] == '\0' || w[recommended] != 0 || h[recommended] != 0)
                abort();
            continue;
        }
        if (w[recommended] <= 0 || h[recommended] <= 0) abort();
        const uint64_t npix =
            static_cast<uint64_t>(w[recommended]) * static_cast<uint64_t>(h[recommended]);
        // Every pixel is opaque; reading all of them also shows an undersized buffer to ASan.
        for (uint64_t i = 0; i < npix; ++i)
            if (px[i * 4 + 3] != 255) abort();
    }
    // Both entries read the same frame header, so what both decode has one size.
    if (rgba[0] != nullptr && rgba[1] != nullptr && (w[0] != w[1] || h[0] != h[1])) abort();
    const uint8_t *src = rgba[1] != nullptr ? rgba[1] : rgba[0];
    const int32_t sw = rgba[1] != nullptr ? w[1] : w[0], sh = rgba[1] != nullptr ? h[1] : h[0];
    if (src != nullptr &&
        static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) <= MAX_ROUND_TRIP_PIXELS) {
        round_trip(src, sw, sh);
    }
    const uint8_t *const results[2] = {rgba[0], rgba[1]};
    lossless(data, size, results, w, h);
    free(rgba[0]);
    free(rgba[1]);
    return 0;
}
