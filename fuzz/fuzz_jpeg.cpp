// Fuzz harness for the JPEG decoder (ITU-T T.81, sequential and progressive) and the lossless
// rewrite, with an encode-decode round trip.
//
// The decoder refuses only frames above 200 megapixels, so inputs whose frame headers promise
// more than a few megapixels are skipped before decoding: they would spend the fuzzer's time and
// memory on pixels, not on parsing. Small decoded images are encoded again by every encoder
// (the legacy entries and jpeg::encode with its tools), whose output the decoder must read back
// at the same size. Whatever optimize_lossless accepts must decode to the samples of its input.
// Every input is also decoded and rewritten, and every encode repeated, on each instruction-set
// level below the best one (down to the portable path), which must give the same samples,
// messages and bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

// The decoder's result as one buffer: the samples, or the message.
uint8_t *decode_result(const uint8_t *data, size_t size, uint64_t *len) {
    int32_t w = 0, h = 0;
    const char *error = nullptr;
    uint8_t *rgba = nu_jpeg_decode_impl(data, size, &w, &h, &error);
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
    uint64_t len = 0;
    uint8_t *want = decode_result(data, size, &len);
    same_bytes_below(want, len, [&](uint64_t *n) { return decode_result(data, size, n); });
    free(want);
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
        int32_t w2 = 0, h2 = 0;
        const char *error = nullptr;
        uint8_t *back = nu_jpeg_decode_impl(jpg, len, &w2, &h2, &error);
        if (back == nullptr || w2 != w || h2 != h) abort();
        free(back);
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
        int32_t w2 = 0, h2 = 0;
        const char *error = nullptr;
        uint8_t *back = nu_jpeg_decode_impl(jpg, len, &w2, &h2, &error);
        if (back == nullptr || w2 != w || h2 != h) abort();
        free(back);
        free(jpg);
    }
    free(packed);
}

// One component sampled other than 1 x 1 is read by the sequential decoder as an interleaved
// MCU and by the coefficient reader as a non-interleaved scan (T.81 §A.2.2); such frames are
// not compared. The rewrite's own frame header is the first SOF0 after its fixed segments.
bool comparable(const uint8_t *jpg, uint64_t len) {
    uint64_t at = 2;
    while (at + 4 <= len && jpg[at] == 0xFF) {
        uint64_t seg = uint64_t{jpg[at + 2]} << 8 | jpg[at + 3];
        if (jpg[at + 1] == 0xC0) return at + 11 < len && (jpg[at + 9] != 1 || jpg[at + 11] == 0x11);
        at += 2 + seg;
    }
    return false;
}

void lossless(const uint8_t *data, size_t size, const uint8_t *rgba, int32_t w, int32_t h) {
    uint8_t *opt = nullptr;
    uint64_t len = 0;
    if (!jpeg::optimize_lossless(data, size, &opt, &len)) {
        if (opt != nullptr || len != 0) abort();
        return;
    }
    int32_t w2 = 0, h2 = 0;
    const char *error = nullptr;
    uint8_t *back = nu_jpeg_decode_impl(opt, len, &w2, &h2, &error);
    if (back == nullptr) abort();
    if (rgba != nullptr && comparable(opt, len)) {
        if (w2 != w || h2 != h) abort();
        if (memcmp(back, rgba, static_cast<size_t>(w) * static_cast<size_t>(h) * 4) != 0) abort();
    }
    free(back);
    free(opt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (frame_too_large(data, size)) return 0;
    compare_levels(data, size);
    int32_t w = -1, h = -1;
    const char *error = nullptr;
    uint8_t *rgba = nu_jpeg_decode_impl(data, size, &w, &h, &error);
    if (rgba == nullptr) {
        if (error == nullptr || error[0] == '\0' || w != 0 || h != 0) abort();
        lossless(data, size, nullptr, 0, 0);
        return 0;
    }
    if (w <= 0 || h <= 0) abort();
    const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // Every pixel is opaque; reading all of them also shows an undersized buffer to ASan.
    for (uint64_t i = 0; i < npix; ++i)
        if (rgba[i * 4 + 3] != 255) abort();
    if (npix <= MAX_ROUND_TRIP_PIXELS) round_trip(rgba, w, h);
    lossless(data, size, rgba, w, h);
    free(rgba);
    return 0;
}
