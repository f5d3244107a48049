// JPEG encoder: ITU-T T.81 sequential Huffman coding, 8-bit samples (progressive scans in
// jpeg_progressive.cpp).
//
// The legacy entries (nu_jpeg_write_mem, jpeg::write_mem_grey) are fully determined by the
// pixels, the dimensions and the quality band: three full-resolution YCbCr components (no
// subsampling, one block of each per MCU, even for grey input), or for the greyscale entry the Y
// component alone with only the luminance tables; one of four fixed quantisation table pairs, the
// example Huffman tables of T.81 Annex K, a double-precision separable forward DCT whose sums run
// in increasing index order (jpeg_dct.cpp), one scan and no restart intervals, with a JFIF APP0.
// Outside the portable level the scan goes through a 64-bit bit buffer that visits only the
// non-zero coefficients; the bytes are those of the plain byte-at-a-time writer.
//
// jpeg::encode shares the presets and the transform but works in strips of one MCU row, on as
// many threads as its caller allows: each strip converts its rows, halves the chroma for 4:2:0,
// transforms, quantises and counts the row's symbols; no whole-image plane exists. A baseline
// encode keeps each row as its symbols (a few bytes a block) until the tables, Annex K or
// optimal for the image (Annex K.2), are known, then codes the rows to bits side by side and
// joins them; a progressive one (jpeg_progressive.cpp) keeps the whole coefficient image, which
// its scans read several times. The output does not depend on the number of threads. The
// lossless rewrite uses the same writers on coefficients read from an existing stream.
#include "images/jpeg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codecs/mem.h"
#include "images/jpeg_impl.h"

namespace {

// Sides above this do not fit the 16-bit fields of the frame header (T.81 §B.2.2).
constexpr int32_t MAX_SIDE = 65535;

using jpeg::jpeg_out;
using jpeg::put_byte;
using jpeg::put_bytes;
using jpeg::put_segment_head;
using jpeg::put_u16;

// --- Quantisation presets ------------------------------------------------------------------

// T.81 Annex K, tables K.1 (luminance) and K.2 (chrominance), natural order.
constexpr int32_t s_k1_luma[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr int32_t s_k2_chroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// Nominal quality of each preset.
constexpr int32_t s_preset_quality[4] = {45, 60, 70, 85};

struct qtables {
    int32_t t[4][64];
};

// Scales a base table for a nominal quality: S = 5000 / Q below 50, else 200 - 2Q; each entry
// (base * S + 50) / 100, limited to 1..255 so it fits an 8-bit DQT entry.
constexpr qtables make_presets(const int32_t (&base)[64]) {
    qtables r{};
    for (int p = 0; p < 4; p++) {
        int32_t q = s_preset_quality[p];
        int32_t s = q < 50 ? 5000 / q : 200 - 2 * q;
        for (int i = 0; i < 64; i++) {
            int32_t e = (base[i] * s + 50) / 100;
            r.t[p][i] = e < 1 ? 1 : (e > 255 ? 255 : e);
        }
    }
    return r;
}

constexpr qtables pc_q_luma = make_presets(s_k1_luma);
constexpr qtables pc_q_chroma = make_presets(s_k2_chroma);

static_assert(pc_q_luma.t[0][0] == 18 && pc_q_luma.t[3][7] == 18);
static_assert(pc_q_chroma.t[0][4] == 110 && pc_q_chroma.t[1][63] == 79);
static_assert(pc_q_chroma.t[2][63] == 59 && pc_q_chroma.t[3][3] == 14);

// The base table scaled for `quality` 1..100 as make_presets scales it, for any quality rather
// than the four presets' (ITU-T T.81 Annex K tables, the scaling the common encoders use).
void scaled_table(const int32_t (&base)[64], int32_t quality, int32_t out[64]) {
    const int32_t q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
    const int32_t s = q < 50 ? 5000 / q : 200 - 2 * q;
    for (int i = 0; i < 64; i++) {
        const int32_t e = (base[i] * s + 50) / 100;
        out[i] = e < 1 ? 1 : (e > 255 ? 255 : e);
    }
}

// Quality bands: below 58, 58..66, 67..77, 78 and above.
int preset_for(int32_t quality) {
    if (quality < 58) return 0;
    if (quality <= 66) return 1;
    if (quality <= 77) return 2;
    return 3;
}

// --- Huffman tables (T.81 Annex K.3) -------------------------------------------------------

constexpr uint8_t s_luma_dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t s_luma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t s_chroma_dc_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t s_chroma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr uint8_t s_luma_ac_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t s_luma_ac_syms[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr uint8_t s_chroma_ac_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t s_chroma_ac_syms[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

struct huffdef {
    const uint8_t *counts;
    const uint8_t *syms;
    int32_t nsyms;
    uint8_t class_id;  // DHT Tc/Th byte
};

constexpr huffdef huffdefs[4] = {
    {s_luma_dc_counts, s_luma_dc_syms, 12, 0x00},
    {s_luma_ac_counts, s_luma_ac_syms, 162, 0x10},
    {s_chroma_dc_counts, s_chroma_dc_syms, 12, 0x01},
    {s_chroma_ac_counts, s_chroma_ac_syms, 162, 0x11},
};

constexpr bool counts_match(const uint8_t *counts, int32_t nsyms) {
    int32_t sum = 0;
    for (int i = 0; i < 16; i++) sum += counts[i];
    return sum == nsyms;
}
static_assert(counts_match(s_luma_dc_counts, 12) && counts_match(s_chroma_dc_counts, 12));
static_assert(counts_match(s_luma_ac_counts, 162) && counts_match(s_chroma_ac_counts, 162));

// Code and length of every symbol of one table; length 0 marks a symbol the table lacks.
struct huffcode {
    uint16_t code[256];
    uint8_t size[256];
};

// Walks the canonical codes (T.81 Annex C): code value 0; for each length the symbols of that
// length take consecutive values; the value doubles after each length. The first occurrence of
// a symbol is the one used, as a linear search through the table would find it.
void build_codes(const huffdef &d, huffcode *hc) {
    memset(hc->size, 0, sizeof hc->size);
    uint32_t code = 0;
    int32_t k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < d.counts[len - 1]; i++, k++, code++) {
            uint8_t sym = d.syms[k];
            if (hc->size[sym] != 0) continue;
            hc->code[sym] = static_cast<uint16_t>(code);
            hc->size[sym] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
}

// --- Output ---------------------------------------------------------------------------------

struct bw_writer {
    jpeg_out *out;
    uint64_t acc;
    int32_t count;
};

// Appends the low n bits of value, most significant first. Each completed byte goes out; a
// 0xFF is followed by a stuffed 0x00 (T.81 §F.1.2.3) so that it cannot be read as a marker.
// Between calls fewer than 8 bits wait in acc.
void bw_bits(bw_writer *w, int32_t value, int32_t n) {
    if (n <= 0) return;
    uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(value));
    if (n < 32) bits &= (uint64_t{1} << n) - 1;
    w->acc = (w->acc << n) | bits;
    w->count += n;
    while (w->count >= 8) {
        w->count -= 8;
        uint8_t b = static_cast<uint8_t>(w->acc >> w->count);
        put_byte(w->out, b);
        if (b == 0xFF) put_byte(w->out, 0x00);
    }
    w->acc &= (uint64_t{1} << w->count) - 1;
}

inline void put_bits(bw_writer *w, uint32_t value, int32_t n) {
    bw_bits(w, static_cast<int32_t>(value), n);
}

// The same bit stream through a 64-bit buffer: up to 32 bits join the fewer than 32 waiting in
// acc, and each 32 complete bits go out at once (byte by byte with stuffing only when one of
// the four bytes is 0xFF).
struct fast_writer {
    jpeg_out *out;
    uint64_t acc;   // the low `count` bits wait, most significant first
    int32_t count;  // below 32 between calls
};

// Room for n more bytes; false (and the output failed) when it cannot be had.
inline bool reserve(jpeg_out *o, uint64_t n) {
    if (o->failed) return false;
    while (o->cap - o->len < n) {
        if (!jpeg::out_grow(o)) {
            o->failed = true;
            return false;
        }
    }
    return true;
}

void fw_flush32(fast_writer *w) {
    w->count -= 32;
    const uint32_t word = static_cast<uint32_t>(w->acc >> w->count);
    jpeg_out *o = w->out;
    if (!reserve(o, 8)) return;
    uint8_t *d = o->data + o->len;
    const uint32_t inv = ~word;  // a zero byte of inv is a 0xFF byte of word
    if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
        d[0] = static_cast<uint8_t>(word >> 24);
        d[1] = static_cast<uint8_t>(word >> 16);
        d[2] = static_cast<uint8_t>(word >> 8);
        d[3] = static_cast<uint8_t>(word);
        o->len += 4;
        return;
    }
    for (int sh = 24; sh >= 0; sh -= 8) {
        const uint8_t b = static_cast<uint8_t>(word >> sh);
        o->data[o->len++] = b;
        if (b == 0xFF) o->data[o->len++] = 0x00;
    }
}

// Appends the low n (0..32) bits of value.
inline void put_bits(fast_writer *w, uint32_t value, int32_t n) {
    const uint64_t bits = static_cast<uint64_t>(value) & ((uint64_t{1} << n) - 1);
    w->acc = (w->acc << n) | bits;
    w->count += n;
    if (w->count >= 32) fw_flush32(w);
}

// Writes out the whole bytes still waiting (after padding, all of them).
void fw_drain(fast_writer *w) {
    while (w->count >= 8) {
        w->count -= 8;
        const uint8_t b = static_cast<uint8_t>(w->acc >> w->count);
        put_byte(w->out, b);
        if (b == 0xFF) put_byte(w->out, 0x00);
    }
}

template <typename W>
inline void put_code(W *w, const huffcode *hc, int sym) {
    put_bits(w, hc->code[sym], hc->size[sym]);
}

// Runs a scan, a generic lambda over its writer, through the portable bit writer or, where SIMD
// paths are on, the 64-bit one (both give the same bits); then ends the image (EOI, T.81
// §B.2.1) and hands over a block of exactly the stream's size. nullptr when memory ran out.
template <typename Scan>
uint8_t *finish_image(jpeg_out *o, Scan &scan) {
    if (jpeg::simd_level() == jpeg::SIMD_PORTABLE) {
        bw_writer w = {o, 0, 0};
        scan.template operator()<false>(&w);
    } else {
        fast_writer w = {o, 0, 0};
        scan.template operator()<true>(&w);
        fw_drain(&w);
    }
    put_byte(o, 0xFF);
    put_byte(o, 0xD9);
    if (o->failed) return nullptr;
    uint8_t *result = mem::alloc_array<uint8_t>(o->len);
    if (result != nullptr) memcpy(result, o->data, static_cast<size_t>(o->len));
    return result;
}

// Smallest s with |v| < 2^s (T.81 §F.1.2.1, the magnitude category SSSS).
inline int32_t category(int32_t v) {
    uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    return a == 0 ? 0 : 32 - __builtin_clz(a);
}

// The s low bits that follow a category: v itself, or v - 1 + 2^s (ones' complement) when
// negative (T.81 §F.1.2.1).
inline int32_t magnitude_bits(int32_t v, int32_t s) {
    return v < 0 ? v - 1 + (1 << s) : v;
}

// --- Header ---------------------------------------------------------------------------------

// Frame and scan parameters of each component the encoder can write, in component order: the
// identifier (Ci of T.81 §B.2.2, Cs of §B.2.3), the quantisation table Tq, and the DC/AC Huffman
// table selectors Td/Ta packed as the scan header writes them. Y uses the luminance tables, Cb
// and Cr the chrominance ones; a one-component image is component 1 alone.
struct comp_spec {
    uint8_t id;
    uint8_t tq;
    uint8_t td_ta;
};
constexpr comp_spec s_comps[3] = {{1, 0, 0x00}, {2, 1, 0x11}, {3, 1, 0x11}};

// Writes SOI, APP0, the DQT, SOF0, DHT and SOS segments for `ncomp` components (1 or 3). Only
// the tables the components refer to are written: luminance for one, both pairs for three.
void write_header(jpeg_out *o, int32_t width, int32_t height, int preset, int ncomp) {
    static constexpr uint8_t soi_app0[20] = {
        0xFF, 0xD8,                                            // SOI
        0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,  // APP0 "JFIF\0"
        0x01, 0x01, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00,  // 1.01, dpi, 48 x 48, no thumb
    };
    put_bytes(o, soi_app0, sizeof soi_app0);

    const int32_t *q[2] = {pc_q_luma.t[preset], pc_q_chroma.t[preset]};
    int ntables = ncomp == 1 ? 1 : 2;
    for (int t = 0; t < ntables; t++) {
        static constexpr uint8_t dqt[4] = {0xFF, 0xDB, 0x00, 0x43};
        put_bytes(o, dqt, sizeof dqt);
        put_byte(o, static_cast<uint8_t>(t));  // Pq 0 (8-bit entries), Tq t
        for (int k = 0; k < 64; k++) put_byte(o, static_cast<uint8_t>(q[t][jpeg::ZZ[k]]));
    }

    // SOF0: Lf = 8 + 3 Nf, P = 8, Y, X, Nf, then Ci, Hi/Vi (1 x 1), Tqi per component.
    put_byte(o, 0xFF);
    put_byte(o, 0xC0);
    put_u16(o, static_cast<uint32_t>(8 + 3 * ncomp));
    put_byte(o, 0x08);
    put_u16(o, static_cast<uint32_t>(height));
    put_u16(o, static_cast<uint32_t>(width));
    put_byte(o, static_cast<uint8_t>(ncomp));
    for (int c = 0; c < ncomp; c++) {
        put_byte(o, s_comps[c].id);
        put_byte(o, 0x11);
        put_byte(o, s_comps[c].tq);
    }

    // The luminance pair comes first in huffdefs, so one component needs only its first two.
    int nhuff = ncomp == 1 ? 2 : 4;
    for (int t = 0; t < nhuff; t++) {
        const huffdef &d = huffdefs[t];
        put_byte(o, 0xFF);
        put_byte(o, 0xC4);
        put_u16(o, static_cast<uint32_t>(d.nsyms + 19));
        put_byte(o, d.class_id);
        put_bytes(o, d.counts, 16);
        put_bytes(o, d.syms, static_cast<size_t>(d.nsyms));
    }

    // SOS: Ls = 6 + 2 Ns, Ns, then Cs, Td/Ta per component; Ss 0, Se 63, Ah/Al 0 (sequential).
    put_byte(o, 0xFF);
    put_byte(o, 0xDA);
    put_u16(o, static_cast<uint32_t>(6 + 2 * ncomp));
    put_byte(o, static_cast<uint8_t>(ncomp));
    for (int c = 0; c < ncomp; c++) {
        put_byte(o, s_comps[c].id);
        put_byte(o, s_comps[c].td_ta);
    }
    static constexpr uint8_t spectral[3] = {0x00, 0x3F, 0x00};
    put_bytes(o, spectral, sizeof spectral);
}

// --- Blocks ---------------------------------------------------------------------------------

// Transforms and quantises the 8 x 8 block of `plane` at block (bx, by) into z (zig-zag order),
// repeating the last row and column of the plane into partial blocks.
void fdct_quant(const uint8_t *plane, int32_t width, int32_t height, int32_t bx, int32_t by,
                const int32_t *q, int32_t *z) {
    uint8_t block[64];
    const int32_t x0 = 8 * bx;
    for (int y = 0; y < 8; y++) {
        int32_t py = 8 * by + y;
        if (py > height - 1) py = height - 1;
        const uint8_t *row = plane + static_cast<size_t>(py) * static_cast<size_t>(width);
        if (x0 + 8 <= width) {
            memcpy(block + 8 * y, row + x0, 8);
            continue;
        }
        for (int x = 0; x < 8; x++) {
            int32_t px = x0 + x;
            if (px > width - 1) px = width - 1;
            block[8 * y + x] = row[px];
        }
    }
    jpeg::fdct_quant_block(block, q, z);
}

// Bit k set for each k in 1..63 with z[k] != 0 (the AC coefficients that are coded).
inline uint64_t ac_mask(const int16_t *z) {
#ifdef __SSE2__
    uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 8));
        __m128i e = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e)) ^ 0xFFFFu) << k;
    }
    return m & ~uint64_t{1};
#else
    uint64_t m = 0;
    for (int k = 1; k < 64; k++) m |= static_cast<uint64_t>(z[k] != 0) << k;
    return m;
#endif
}

inline uint64_t ac_mask(const int32_t *z) {
#ifdef __SSE2__
    uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
        // Saturating packs keep a value's being non-zero.
        __m128i a = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 4)));
        __m128i b = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 8)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 12)));
        __m128i e = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e)) ^ 0xFFFFu) << k;
    }
    return m & ~uint64_t{1};
#else
    uint64_t m = 0;
    for (int k = 1; k < 64; k++) m |= static_cast<uint64_t>(z[k] != 0) << k;
    return m;
#endif
}

// Transforms, quantises and codes the 8 x 8 block of `plane` at block (bx, by), repeating the
// last row and column of the image into partial blocks.
template <bool FAST, typename W>
void encode_block(W *w, const uint8_t *plane, int32_t width, int32_t height, int32_t bx, int32_t by,
                  const int32_t *q, const huffcode *dc, const huffcode *ac, int32_t *pred) {
    int32_t z[64];
    fdct_quant(plane, width, height, bx, by, q, z);

    int32_t diff = z[0] - *pred;
    *pred = z[0];
    int32_t s_dc = category(diff);
    put_code(w, dc, s_dc);
    put_bits(w, static_cast<uint32_t>(magnitude_bits(diff, s_dc)), s_dc);

    int last = 0;
    if (FAST) {
        // The same symbols, visiting only the non-zero coefficients.
        for (uint64_t m = ac_mask(z); m != 0; m &= m - 1) {
            const int k = __builtin_ctzll(m);
            int run = k - last - 1;
            while (run > 15) {
                put_code(w, ac, 0xF0);
                run -= 16;
            }
            int32_t s_ac = category(z[k]);
            put_code(w, ac, run * 16 + s_ac);
            put_bits(w, static_cast<uint32_t>(magnitude_bits(z[k], s_ac)), s_ac);
            last = k;
        }
        if (last != 63) put_code(w, ac, 0x00);
        return;
    }
    for (int k = 1; k < 64; k++) {
        if (z[k] == 0) continue;
        int run = k - last - 1;
        while (run > 15) {
            put_code(w, ac, 0xF0);  // ZRL: sixteen zeros
            run -= 16;
        }
        int32_t s_ac = category(z[k]);
        put_code(w, ac, run * 16 + s_ac);
        put_bits(w, static_cast<uint32_t>(magnitude_bits(z[k], s_ac)), s_ac);
        last = k;
    }
    if (z[63] == 0) put_code(w, ac, 0x00);  // EOB
}

// Encodes `ncomp` components (1: Y alone; 3: Y, Cb, Cr) of the RGBA pixels. Argument checks
// and results are those of nu_jpeg_write_mem.
uint8_t *encode_image(int32_t width, int32_t height, const uint8_t *rgba, int32_t quality,
                      int ncomp, uint64_t *out_len) {
    if (width <= 0 || height <= 0 || rgba == nullptr || out_len == nullptr) return nullptr;
    if (width > MAX_SIDE || height > MAX_SIDE) return nullptr;
    int preset = preset_for(quality);
    *out_len = 0;

    // Both sides are at most 65535, so the pixel count fits comfortably in 64 bits.
    uint64_t npix = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    mem::owner<uint8_t> planes[3];
    for (int c = 0; c < ncomp; c++) {
        planes[c] = mem::owner<uint8_t>(mem::alloc_array<uint8_t>(npix));
        if (!planes[c]) return nullptr;
    }

    // JFIF colour conversion, evaluated left to right: Y is rounded (the + 0.5), Cb and Cr are
    // truncated after the + 128 offset. A one-component image keeps Y, so colour input turns
    // into its luma and grey input (R = G = B) into the grey value itself.
    uint8_t *yp = planes[0].get();
    uint8_t *cbp = planes[1].get();
    uint8_t *crp = planes[2].get();
    jpeg::rgb_to_ycc(rgba, 4, static_cast<size_t>(npix), yp, ncomp == 1 ? nullptr : cbp,
                     ncomp == 1 ? nullptr : crp);

    huffcode codes[4];
    for (int t = 0; t < 4; t++) build_codes(huffdefs[t], &codes[t]);

    jpeg_out out = {nullptr, 0, 0, false};
    mem::scope_exit free_out([&out] { free(out.data); });
    write_header(&out, width, height, preset, ncomp);

    // One MCU is one block of each component in component order (T.81 §A.2.3, all 1 x 1); with
    // a single component the scan is non-interleaved and each block is its own MCU.
    const int32_t *q[2] = {pc_q_luma.t[preset], pc_q_chroma.t[preset]};
    const int32_t rows = (height + 7) / 8;
    const int32_t cols = (width + 7) / 8;
    // The scan through writer type W, ending with eleven 1-bits, then 0-bits up to a whole byte.
    auto scan = [&]<bool FAST>(auto *w) {
        int32_t pred[3] = {0, 0, 0};
        for (int32_t by = 0; by < rows && !out.failed; by++) {
            for (int32_t bx = 0; bx < cols; bx++) {
                for (int c = 0; c < ncomp; c++) {
                    const huffcode *dc = &codes[2 * s_comps[c].tq];
                    encode_block<FAST>(w, planes[c].get(), width, height, bx, by, q[s_comps[c].tq],
                                       dc, dc + 1, &pred[c]);
                }
            }
        }
        put_bits(w, 0x7FF, 11);
        if (w->count % 8 != 0) put_bits(w, 0, 8 - w->count % 8);
    };
    uint8_t *result = finish_image(&out, scan);
    if (result != nullptr) *out_len = out.len;
    return result;
}

// --- Baseline writer for coefficient images ------------------------------------------------

// Largest magnitude categories of 8-bit baseline coefficients (T.81 Tables F.1 and F.2).
constexpr int32_t MAX_DC_CATEGORY = 11;
constexpr int32_t MAX_AC_CATEGORY = 10;
// T.81 §B.2.3: at most 10 blocks in one MCU of an interleaved scan.
constexpr int32_t MAX_MCU_BLOCKS = 10;

// Symbol counts of one table class: index 0..255 the symbols.
struct histogram {
    uint64_t f[256];
};

// A Huffman table as DHT writes it: code counts per length 1..16 and the symbols in code order.
struct dht_table {
    uint8_t counts[16];
    uint8_t syms[256];
    int32_t nsyms;
};

// One MCU row's symbols as block_symbols makes them, kept between jpeg::encode's counting and
// writing passes in place of the coefficients (a few bytes a block where the coefficients take
// 128): for each block in coding order its DC value (2 bytes, low first), then each AC symbol
// byte, a coefficient's followed by its extra bits in 1 byte (categories up to 8) or 2 (low
// first); the block ends with EOB or at coefficient 63.
struct token_buf {
    uint8_t *data;  // malloc'd
    uint64_t len, cap;
    bool failed;  // a growth failed
};

// Most bytes one block's tokens take: its DC value and 63 coefficients of 3 bytes.
constexpr uint64_t MAX_BLOCK_TOKENS = 2 + 63 * 3;

// T.81 Annex K.2: code lengths for the symbols of `h` (Figure K.1, with a reserved symbol 256 of
// count 1 so that no code is all 1-bits), limited to 16 bits (Figure K.3), the reserved code
// removed, and the symbols sorted by length (Figure K.4). Symbols of count 0 get no code.
void optimal_table(const histogram &h, dht_table *t) {
    uint64_t freq[257];
    int32_t size[257];
    int32_t others[257];
    for (int i = 0; i < 256; i++) freq[i] = h.f[i];
    freq[256] = 1;
    for (int i = 0; i < 257; i++) {
        size[i] = 0;
        others[i] = -1;
    }
    for (;;) {
        // The two smallest non-zero counts; among equal counts the larger symbol, so that the
        // reserved symbol ends up with the longest code.
        int32_t v1 = -1, v2 = -1;
        for (int32_t i = 0; i < 257; i++) {
            if (freq[i] == 0) continue;
            if (v1 < 0 || freq[i] <= freq[v1]) v1 = i;
        }
        for (int32_t i = 0; i < 257; i++) {
            if (freq[i] == 0 || i == v1) continue;
            if (v2 < 0 || freq[i] <= freq[v2]) v2 = i;
        }
        if (v2 < 0) break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        for (int32_t v = v1;; v = others[v]) {
            size[v]++;
            if (others[v] < 0) {
                others[v] = v2;
                break;
            }
        }
        for (int32_t v = v2; v >= 0; v = others[v]) size[v]++;
    }
    // Lengths can reach 256 only in theory (a chain of Fibonacci counts); bits[] covers all.
    int32_t bits[258] = {};
    int32_t maxlen = 0;
    for (int i = 0; i < 257; i++) {
        if (size[i] == 0) continue;
        bits[size[i]]++;
        if (size[i] > maxlen) maxlen = size[i];
    }
    int32_t bits_before[258];
    memcpy(bits_before, bits, sizeof bits);
    // Figure K.3: move pairs of codes up from the longest lengths until none exceeds 16.
    for (int32_t i = maxlen; i > 16; i--) {
        while (bits[i] > 0) {
            int32_t j = i - 2;
            while (bits[j] == 0) j--;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    int32_t top = maxlen < 16 ? maxlen : 16;
    while (top > 0 && bits[top] == 0) top--;
    if (top > 0) bits[top]--;  // the reserved symbol's code
    for (int l = 1; l <= 16; l++) t->counts[l - 1] = static_cast<uint8_t>(bits[l]);
    // Symbols by length, then by value: one pass over the symbols per length that occurs (the
    // lengths before limiting, at most maxlen), not one per possible length.
    t->nsyms = 0;
    for (int32_t l = 1; l <= maxlen && t->nsyms < 256; l++) {
        if (bits_before[l] == 0) continue;
        for (int32_t i = 0; i < 256; i++) {
            if (size[i] == l) t->syms[t->nsyms++] = static_cast<uint8_t>(i);
        }
    }
}

}  // namespace

namespace jpeg {

bool out_grow(jpeg_out *o) {
    uint64_t cap = o->cap == 0 ? OUT_START_CAP : 0;
    if (cap == 0 && !mem::mul_ok(o->cap, uint64_t{2}, &cap)) return false;
    if (cap > static_cast<uint64_t>(SIZE_MAX)) return false;
    void *p = realloc(o->data, static_cast<size_t>(cap));
    if (p == nullptr) return false;
    o->data = static_cast<uint8_t *>(p);
    o->cap = cap;
    return true;
}

void put_bytes(jpeg_out *o, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) put_byte(o, p[i]);
}

void put_u16(jpeg_out *o, uint32_t v) {
    put_byte(o, static_cast<uint8_t>(v >> 8));
    put_byte(o, static_cast<uint8_t>(v));
}

void put_segment_head(jpeg_out *o, uint8_t marker, uint64_t body) {
    put_byte(o, 0xFF);
    put_byte(o, marker);
    put_u16(o, static_cast<uint32_t>(body + 2));
}

bool put_frame_head(jpeg_out *o, const coef_image *img, const uint16_t *const qt[4], uint8_t sof) {
    uint64_t dqt_len = 0;
    for (int t = 0; t < 4; t++) {
        if (qt[t] == nullptr) continue;
        for (int k = 0; k < 64; k++) {
            if (qt[t][k] > 255) return false;
        }
        dqt_len += 65;
    }
    const int32_t nc = img->ncomp;
    put_byte(o, 0xFF);
    put_byte(o, 0xD8);
    if (img->jfif_len > 0) {
        put_segment_head(o, 0xE0, static_cast<uint64_t>(img->jfif_len));
        put_bytes(o, img->jfif, static_cast<size_t>(img->jfif_len));
    }
    if (img->app14_len > 0) {
        put_segment_head(o, 0xEE, static_cast<uint64_t>(img->app14_len));
        put_bytes(o, img->app14, static_cast<size_t>(img->app14_len));
    }
    put_segment_head(o, 0xDB, dqt_len);
    for (int t = 0; t < 4; t++) {
        if (qt[t] == nullptr) continue;
        put_byte(o, static_cast<uint8_t>(t));
        for (int k = 0; k < 64; k++) put_byte(o, static_cast<uint8_t>(qt[t][k]));
    }
    put_segment_head(o, sof, 6 + 3 * static_cast<uint64_t>(nc));
    put_byte(o, 8);
    put_u16(o, static_cast<uint32_t>(img->height));
    put_u16(o, static_cast<uint32_t>(img->width));
    put_byte(o, static_cast<uint8_t>(nc));
    for (int32_t i = 0; i < nc; i++) {
        put_byte(o, img->comp[i].id);
        put_byte(o, static_cast<uint8_t>(img->comp[i].h << 4 | img->comp[i].v));
        put_byte(o, img->comp[i].tq);
    }
    return true;
}

void huffman_table(const uint64_t *freq, uint8_t *counts, uint8_t *syms, int32_t *nsyms) {
    histogram h;
    memcpy(h.f, freq, sizeof h.f);
    dht_table t;
    optimal_table(h, &t);
    memcpy(counts, t.counts, 16);
    memcpy(syms, t.syms, static_cast<size_t>(t.nsyms));
    *nsyms = t.nsyms;
}

}  // namespace jpeg

namespace {

// Codes of a DHT table (the walk of build_codes).
void table_codes(const dht_table &t, huffcode *hc) {
    huffdef d = {t.counts, t.syms, t.nsyms, 0};
    build_codes(d, hc);
}

// Bits a table costs: its codes over `h` plus its DHT entry.
uint64_t table_cost(const histogram &h) {
    dht_table t;
    optimal_table(h, &t);
    huffcode hc;
    table_codes(t, &hc);
    uint64_t bits = 8 * (17 + static_cast<uint64_t>(t.nsyms));
    for (int i = 0; i < 256; i++) bits += h.f[i] * hc.size[i];
    return bits;
}

// Calls fn(component, block) for every block of the single baseline scan in coding order: the
// MCUs of an interleaved scan, or for one component the cw x ch blocks of a non-interleaved one.
template <typename F>
void for_each_block(const jpeg::coef_image *img, F &&fn) {
    if (img->ncomp == 1) {
        const jpeg::coef_comp *c = &img->comp[0];
        for (int32_t by = 0; by < c->ch; by++) {
            for (int32_t bx = 0; bx < c->cw; bx++) {
                fn(0, c->coef + 64 * (static_cast<size_t>(by) * static_cast<size_t>(c->bw) +
                                      static_cast<size_t>(bx)));
            }
        }
        return;
    }
    for (int32_t my = 0; my < img->mcus_y; my++) {
        for (int32_t mx = 0; mx < img->mcus_x; mx++) {
            for (int32_t ci = 0; ci < img->ncomp; ci++) {
                const jpeg::coef_comp *c = &img->comp[ci];
                for (int32_t y = 0; y < c->v; y++) {
                    for (int32_t x = 0; x < c->h; x++) {
                        size_t at =
                            static_cast<size_t>(my * c->v + y) * static_cast<size_t>(c->bw) +
                            static_cast<size_t>(mx * c->h + x);
                        fn(ci, c->coef + 64 * at);
                    }
                }
            }
        }
    }
}

// Codes one block's symbols through sym(table class 0 DC / 1 AC, symbol, extra value, extra
// bits). False for a coefficient outside the baseline ranges.
template <bool FAST, typename S>
bool block_symbols(const int16_t *z, int32_t *pred, S &&sym) {
    int32_t diff = z[0] - *pred;
    *pred = z[0];
    int32_t s_dc = category(diff);
    if (s_dc > MAX_DC_CATEGORY) return false;
    sym(0, s_dc, magnitude_bits(diff, s_dc), s_dc);
    if (FAST) {
        // The same symbols, visiting only the non-zero coefficients.
        int last = 0;
        for (uint64_t m = ac_mask(z); m != 0; m &= m - 1) {
            const int k = __builtin_ctzll(m);
            int32_t run = k - last - 1;
            while (run > 15) {
                sym(1, 0xF0, 0, 0);
                run -= 16;
            }
            int32_t s_ac = category(z[k]);
            if (s_ac > MAX_AC_CATEGORY) return false;
            sym(1, run * 16 + s_ac, magnitude_bits(z[k], s_ac), s_ac);
            last = k;
        }
        if (last != 63) sym(1, 0x00, 0, 0);
        return true;
    }
    int32_t run = 0;
    for (int k = 1; k < 64; k++) {
        int32_t v = z[k];
        if (v == 0) {
            run++;
            continue;
        }
        while (run > 15) {
            sym(1, 0xF0, 0, 0);
            run -= 16;
        }
        int32_t s_ac = category(v);
        if (s_ac > MAX_AC_CATEGORY) return false;
        sym(1, run * 16 + s_ac, magnitude_bits(v, s_ac), s_ac);
        run = 0;
    }
    if (run > 0) sym(1, 0x00, 0, 0);
    return true;
}

// coef_alloc, or with `allocate` false the layout alone (MCU grid, bw/bh, cw/ch), no arrays.
bool coef_layout(jpeg::coef_image *img, bool allocate);

}  // namespace

namespace jpeg {

void coef_release(coef_image *img) {
    for (int i = 0; i < 4; i++) free(img->comp[i].coef);
    memset(img, 0, sizeof *img);
}

bool coef_alloc(coef_image *img) {
    return coef_layout(img, true);
}

}  // namespace jpeg

namespace {

bool coef_layout(jpeg::coef_image *img, bool allocate) {
    using jpeg::coef_comp;
    int32_t hmax = 1, vmax = 1;
    for (int32_t i = 0; i < img->ncomp; i++) {
        if (img->comp[i].h > hmax) hmax = img->comp[i].h;
        if (img->comp[i].v > vmax) vmax = img->comp[i].v;
    }
    img->mcus_x = (img->width + 8 * hmax - 1) / (8 * hmax);
    img->mcus_y = (img->height + 8 * vmax - 1) / (8 * vmax);
    for (int32_t i = 0; i < img->ncomp; i++) {
        coef_comp *c = &img->comp[i];
        c->bw = img->mcus_x * c->h;
        c->bh = img->mcus_y * c->v;
        // T.81 §A.1.1: xi = ceil(X * Hi / Hmax), and the blocks covering it.
        int64_t xi = (static_cast<int64_t>(img->width) * c->h + hmax - 1) / hmax;
        int64_t yi = (static_cast<int64_t>(img->height) * c->v + vmax - 1) / vmax;
        c->cw = static_cast<int32_t>((xi + 7) / 8);
        c->ch = static_cast<int32_t>((yi + 7) / 8);
        if (!allocate) continue;
        uint64_t n = 0;
        if (!mem::mul_ok(static_cast<uint64_t>(c->bw), static_cast<uint64_t>(c->bh), &n) ||
            !mem::mul_ok(n, uint64_t{64}, &n)) {
            return false;
        }
        c->coef = mem::calloc_array<int16_t>(n);
        if (c->coef == nullptr) return false;
    }
    return true;
}

}  // namespace

namespace jpeg {}  // namespace jpeg

namespace {

// The MCU rows of a baseline encode as their tokens, for write_baseline_counted; with threads,
// each row is first coded into raw bits of its own (rows[i].data the bits, most significant
// first, rows[i].len their count), side by side.
struct token_rows {
    token_buf *rows;
    const int32_t *ends;  // 8 per row: each component's first and last DC value
    int32_t workers;
    jpeg::parallel_fn *run;
    void *run_ctx;
    bool raw;  // rows hold raw bits
};

// Codes one MCU row's tokens (each component's DC predicted from pred, left at the row's last
// values) through writer W.
template <typename W>
void code_token_row(W *w, const jpeg::coef_image *img, const uint8_t *p, const huffcode (*codes)[2],
                    const int32_t (*sel)[2], int32_t *pred) {
    const int32_t nc = img->ncomp;
    for (int32_t mx = 0; mx < img->mcus_x; mx++) {
        for (int32_t ci = 0; ci < nc; ci++) {
            const huffcode *dc = &codes[0][sel[ci][0]], *ac = &codes[1][sel[ci][1]];
            const int32_t nb = img->comp[ci].h * img->comp[ci].v;
            for (int32_t b = 0; b < nb; b++) {
                const int32_t v = static_cast<int16_t>(p[0] | p[1] << 8);
                p += 2;
                const int32_t diff = v - pred[ci];
                pred[ci] = v;
                const int32_t s_dc = category(diff);
                put_bits(w, dc->code[s_dc], dc->size[s_dc]);
                put_bits(w, static_cast<uint32_t>(magnitude_bits(diff, s_dc)), s_dc);
                for (int32_t k = 1; k < 64;) {
                    const uint8_t rs = *p++;
                    put_bits(w, ac->code[rs], ac->size[rs]);
                    if (rs == 0x00) break;
                    if (rs == 0xF0) {
                        k += 16;
                        continue;
                    }
                    const int32_t size = rs & 15;
                    uint32_t extra = *p++;
                    if (size > 8) extra |= static_cast<uint32_t>(*p++) << 8;
                    put_bits(w, extra, size);
                    k += (rs >> 4) + 1;
                }
            }
        }
    }
}

// Bits without stuffing into a buffer that has room for them all (a row's raw bits take at most
// twice its tokens: no token byte codes to more than 16 bits).
struct raw_writer {
    uint8_t *d;
    uint64_t bytes;
    uint64_t acc;   // the low `count` bits wait, most significant first
    int32_t count;  // below 32 between calls
};

inline void put_bits(raw_writer *w, uint32_t value, int32_t n) {
    w->acc = (w->acc << n) | (static_cast<uint64_t>(value) & ((uint64_t{1} << n) - 1));
    w->count += n;
    if (w->count >= 32) {
        w->count -= 32;
        const uint32_t word = static_cast<uint32_t>(w->acc >> w->count);
        uint8_t *d = w->d + w->bytes;
        d[0] = static_cast<uint8_t>(word >> 24);
        d[1] = static_cast<uint8_t>(word >> 16);
        d[2] = static_cast<uint8_t>(word >> 8);
        d[3] = static_cast<uint8_t>(word);
        w->bytes += 4;
    }
}

struct raw_job {
    const jpeg::coef_image *img;
    token_rows *rows;
    const huffcode (*codes)[2];
    const int32_t (*sel)[2];
    bool *failed;  // per row
};

void raw_row(void *ctx, int32_t, int64_t index) {
    const raw_job *j = static_cast<const raw_job *>(ctx);
    token_buf *t = &j->rows->rows[index];
    uint8_t *d = mem::alloc_array<uint8_t>(2 * t->len + 8);
    if (d == nullptr) {
        j->failed[index] = true;
        return;
    }
    int32_t pred[4] = {};
    const int32_t nc = j->img->ncomp;
    for (int32_t c = 0; index > 0 && c < nc; c++)
        pred[c] = j->rows->ends[8 * (index - 1) + 2 * c + 1];
    raw_writer w = {d, 0, 0, 0};
    code_token_row(&w, j->img, t->data, j->codes, j->sel, pred);
    // The last bits, left-aligned in their bytes.
    const uint64_t bits = 8 * w.bytes + static_cast<uint64_t>(w.count);
    if (w.count > 0) {
        const uint32_t tail = static_cast<uint32_t>(w.acc << (32 - w.count));
        for (int32_t k = 0; k < w.count; k += 8)
            d[w.bytes++] = static_cast<uint8_t>(tail >> (24 - k));
    }
    free(t->data);
    t->data = d;
    t->len = bits;
}

// write_baseline, with the symbol counts of the scan (8 histograms: DC and AC of each
// component, ranges already checked) given in `counted`, or counted here when it is null; the
// scan's symbols read from the MCU rows' tokens (freed as they are written) when `rows` is
// given, in place of img's coefficients.
bool write_baseline_counted(const jpeg::coef_image *img, bool optimal, const histogram *counted,
                            token_rows *rows, uint8_t **out, uint64_t *out_len) {
    using jpeg::coef_comp;
    *out = nullptr;
    *out_len = 0;
    const int32_t nc = img->ncomp;
    if (nc != 1 && nc != 3 && nc != 4) return false;
    if (nc > 1) {
        int32_t blocks = 0;
        for (int32_t i = 0; i < nc; i++) blocks += img->comp[i].h * img->comp[i].v;
        if (blocks > MAX_MCU_BLOCKS) return false;
    }
    // Quantisation tables by selector; components sharing one must agree on its contents.
    const uint16_t *qt[4] = {};
    for (int32_t i = 0; i < nc; i++) {
        const coef_comp *c = &img->comp[i];
        if (c->tq > 3) return false;
        if (qt[c->tq] == nullptr) {
            qt[c->tq] = c->quant;
        } else if (memcmp(qt[c->tq], c->quant, sizeof c->quant) != 0) {
            return false;
        }
    }

    // Per component symbol counts: the counting pass, which also checks the ranges.
    mem::owner<histogram> hist(mem::calloc_array<histogram>(8));
    if (!hist) return false;
    if (counted != nullptr) {
        memcpy(hist.get(), counted, 8 * sizeof(histogram));
    } else {
        int32_t pred[4] = {};
        bool ok = true;
        const bool fast = jpeg::simd_level() != jpeg::SIMD_PORTABLE;
        for_each_block(img, [&](int32_t ci, const int16_t *z) {
            if (!ok) return;
            histogram *h = hist.get() + 2 * ci;
            auto count_ci = [h](int cls, int32_t s, int32_t, int32_t) { h[cls].f[s]++; };
            ok = fast ? block_symbols<true>(z, &pred[ci], count_ci)
                      : block_symbols<false>(z, &pred[ci], count_ci);
        });
        if (!ok) return false;
    }

    // Table selectors per component and class, and the tables themselves.
    int32_t sel[4][2] = {};
    dht_table tables[2][2];  // [class][selector]
    int32_t ntables[2] = {1, 1};
    if (!optimal) {
        for (int32_t i = 0; i < nc; i++) sel[i][0] = sel[i][1] = img->comp[i].tq == 0 ? 0 : 1;
        for (int cls = 0; cls < 2; cls++) {
            for (int t = 0; t < 2; t++) {
                const huffdef &d = huffdefs[2 * t + cls];
                memcpy(tables[cls][t].counts, d.counts, 16);
                memcpy(tables[cls][t].syms, d.syms, static_cast<size_t>(d.nsyms));
                tables[cls][t].nsyms = d.nsyms;
            }
            for (int32_t i = 0; i < nc; i++) {
                if (sel[i][cls] == 1) ntables[cls] = 2;
            }
        }
    } else {
        // Two tables per class at most (baseline); component 0 takes table 0 and every split of
        // the others between the two is priced, the cheapest kept.
        for (int cls = 0; cls < 2; cls++) {
            uint64_t best = UINT64_MAX;
            uint32_t best_mask = 0;
            for (uint32_t mask = 0; mask < (1u << (nc - 1)); mask++) {
                histogram g[2] = {};
                for (int32_t i = 0; i < nc; i++) {
                    int grp = i == 0 ? 0 : static_cast<int>((mask >> (i - 1)) & 1);
                    for (int s2 = 0; s2 < 256; s2++) g[grp].f[s2] += hist.get()[2 * i + cls].f[s2];
                }
                uint64_t cost = table_cost(g[0]) + (mask != 0 ? table_cost(g[1]) : 0);
                if (cost < best) {
                    best = cost;
                    best_mask = mask;
                }
            }
            histogram g[2] = {};
            for (int32_t i = 0; i < nc; i++) {
                int grp = i == 0 ? 0 : static_cast<int>((best_mask >> (i - 1)) & 1);
                sel[i][cls] = grp;
                for (int s2 = 0; s2 < 256; s2++) g[grp].f[s2] += hist.get()[2 * i + cls].f[s2];
            }
            ntables[cls] = best_mask != 0 ? 2 : 1;
            for (int t = 0; t < ntables[cls]; t++) optimal_table(g[t], &tables[cls][t]);
        }
    }
    huffcode codes[2][2];
    for (int cls = 0; cls < 2; cls++) {
        for (int t = 0; t < ntables[cls]; t++) table_codes(tables[cls][t], &codes[cls][t]);
    }

    if (rows != nullptr && rows->workers > 1 && rows->run != nullptr) {
        mem::owner<bool> failed(mem::calloc_array<bool>(static_cast<uint64_t>(img->mcus_y)));
        if (!failed) return false;
        raw_job job = {img, rows, codes, sel, failed.get()};
        rows->run(rows->run_ctx, rows->workers, img->mcus_y, raw_row, &job);
        rows->raw = true;
        for (int32_t my = 0; my < img->mcus_y; my++) {
            if (failed[static_cast<size_t>(my)]) return false;
        }
    }
    jpeg_out o = {nullptr, 0, 0, false};
    mem::scope_exit free_out([&o] { free(o.data); });
    if (!jpeg::put_frame_head(&o, img, qt, 0xC0)) return false;
    uint64_t dht_len = 0;
    for (int cls = 0; cls < 2; cls++) {
        for (int t = 0; t < ntables[cls]; t++) {
            dht_len += 17 + static_cast<uint64_t>(tables[cls][t].nsyms);
        }
    }
    put_segment_head(&o, 0xC4, dht_len);
    for (int cls = 0; cls < 2; cls++) {
        for (int t = 0; t < ntables[cls]; t++) {
            put_byte(&o, static_cast<uint8_t>(cls << 4 | t));
            put_bytes(&o, tables[cls][t].counts, 16);
            put_bytes(&o, tables[cls][t].syms, static_cast<size_t>(tables[cls][t].nsyms));
        }
    }
    put_segment_head(&o, 0xDA, 4 + 2 * static_cast<uint64_t>(nc));
    put_byte(&o, static_cast<uint8_t>(nc));
    for (int32_t i = 0; i < nc; i++) {
        put_byte(&o, img->comp[i].id);
        put_byte(&o, static_cast<uint8_t>(sel[i][0] << 4 | sel[i][1]));
    }
    static constexpr uint8_t spectral[3] = {0x00, 0x3F, 0x00};
    put_bytes(&o, spectral, sizeof spectral);

    // The scan through writer type W, ending with 1-bit padding (T.81 §F.1.2.3).
    auto scan = [&]<bool FAST>(auto *w) {
        int32_t pred[4] = {};
        if (rows != nullptr && rows->raw) {
            // Each row's bits, coded side by side, joined: stuffing happens here, where the
            // bytes fall.
            for (int32_t my = 0; my < img->mcus_y && !o.failed; my++) {
                const token_buf *t = &rows->rows[my];
                const uint64_t bits = t->len;
                const uint8_t *d = t->data;
                uint64_t i = 0;
                for (; i + 32 <= bits; i += 32, d += 4) {
                    put_bits(w,
                             static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                                 static_cast<uint32_t>(d[2]) << 8 | d[3],
                             32);
                }
                const int32_t rest = static_cast<int32_t>(bits - i);
                for (int32_t k = 0; k < rest; k += 8, d++) {
                    const int32_t n = rest - k < 8 ? rest - k : 8;
                    put_bits(w, static_cast<uint32_t>(*d) >> (8 - n), n);
                }
                free(rows->rows[my].data);
                rows->rows[my].data = nullptr;
            }
        } else if (rows != nullptr) {
            for (int32_t my = 0; my < img->mcus_y && !o.failed; my++) {
                code_token_row(w, img, rows->rows[my].data, codes, sel, pred);
                free(rows->rows[my].data);
                rows->rows[my].data = nullptr;
            }
        }
        if (rows != nullptr) {
            if (w->count % 8 != 0) put_bits(w, 0x7F, 8 - w->count % 8);
            return;
        }
        for_each_block(img, [&](int32_t ci, const int16_t *z) {
            if (o.failed) return;
            (void)block_symbols<FAST>(z, &pred[ci],
                                      [&](int cls, int32_t s, int32_t extra, int32_t n) {
                                          const huffcode *hc = &codes[cls][sel[ci][cls]];
                                          put_bits(w, hc->code[s], hc->size[s]);
                                          put_bits(w, static_cast<uint32_t>(extra), n);
                                      });
        });
        if (w->count % 8 != 0) put_bits(w, 0x7F, 8 - w->count % 8);
    };
    uint8_t *result = finish_image(&o, scan);
    if (result == nullptr) return false;
    *out = result;
    *out_len = o.len;
    return true;
}

// The calling thread's strip threads (jpeg::set_thread_encode_workers).
constinit thread_local jpeg::parallel_fn *g_thread_parallel = nullptr;
constinit thread_local void *g_thread_parallel_ctx = nullptr;
constinit thread_local int32_t g_thread_workers = 0;

// The strips of jpeg::encode: one MCU row each, its samples converted, chroma halved where
// asked, transformed, quantised into the coefficient image and its symbols counted.
struct strip_job {
    const uint8_t *samples;
    int32_t w, h;
    jpeg::coef_image *img;
    const int32_t *q[2];  // by quantisation table selector
    bool sub;             // 4:2:0
    int32_t mcu_h;        // sample rows of an MCU row
    int32_t cw, ch;       // the chroma planes' sides under 4:2:0
    uint8_t *scratch;     // scratch_size bytes per worker
    size_t scratch_size;
    int16_t *rowcoef;  // rowcoef_size coefficients per worker: one MCU row of blocks
    size_t rowcoef_size;
    histogram *hist;    // 8 per worker: DC and AC of each component
    int32_t *ends;      // 8 per MCU row: each component's first and last DC value in the row
    token_buf *tokens;  // per MCU row, in place of img's coefficients; null: img's arrays
    bool *bad;          // per worker: a value beyond the baseline categories, or no memory
};

// Room for n more token bytes; false (and the buffer failed) when it cannot be had.
bool tok_reserve(token_buf *t, uint64_t n) {
    if (t->failed) return false;
    if (t->cap - t->len >= n) return true;
    uint64_t cap = t->cap < 4096 ? 4096 : t->cap;
    while (cap - t->len < n) {
        if (!mem::mul_ok(cap, uint64_t{2}, &cap)) cap = UINT64_MAX;
    }
    void *p = cap > SIZE_MAX ? nullptr : realloc(t->data, static_cast<size_t>(cap));
    if (p == nullptr) {
        t->failed = true;
        return false;
    }
    t->data = static_cast<uint8_t *>(p);
    t->cap = cap;
    return true;
}

void strip_body(void *ctx, int32_t worker, int64_t index) {
    const strip_job *j = static_cast<const strip_job *>(ctx);
    const jpeg::coef_image *img = j->img;
    const int32_t nc = img->ncomp, w = j->w, h = j->h;
    const int32_t my = static_cast<int32_t>(index);
    const size_t sw = static_cast<size_t>(w);
    uint8_t *scratch = j->scratch + static_cast<size_t>(worker) * j->scratch_size;
    // Full-resolution rows of each component: strip row r is image row min(y0 + r, h - 1), the
    // last row repeated below the image.
    uint8_t *plane[4];
    const size_t plane_size = static_cast<size_t>(j->mcu_h) * sw;
    for (int32_t c = 0; c < nc; c++) plane[c] = scratch + static_cast<size_t>(c) * plane_size;
    const int32_t y0 = my * j->mcu_h;
    for (int32_t r = 0; r < j->mcu_h; r++) {
        const int32_t y = y0 + r < h ? y0 + r : h - 1;
        const uint8_t *src = j->samples + static_cast<size_t>(y) * sw * static_cast<size_t>(nc);
        const size_t at = static_cast<size_t>(r) * sw;
        if (nc == 3) {
            jpeg::rgb_to_ycc(src, 3, sw, plane[0] + at, plane[1] + at, plane[2] + at);
        } else if (nc == 1) {
            memcpy(plane[0] + at, src, sw);
        } else {
            for (size_t i = 0; i < sw; i++) {
                for (int32_t c = 0; c < nc; c++)
                    plane[c][at + i] = src[4 * i + static_cast<size_t>(c)];
            }
        }
    }
    int32_t pw[4] = {w, w, w, w};
    if (j->sub) {
        // Chroma rows 8 my .. 8 my + 7 (the last one repeated below the plane) at ceil(w/2)
        // samples, each the rounded mean of its 2 x 2 square with the image's last row and
        // column repeated.
        uint8_t *half = scratch + 3 * plane_size;
        const size_t scw = static_cast<size_t>(j->cw);
        for (int32_t c = 1; c < 3; c++) {
            uint8_t *dst_plane = half + static_cast<size_t>(c - 1) * 8 * scw;
            for (int32_t r = 0; r < 8; r++) {
                const int32_t cy = 8 * my + r < j->ch ? 8 * my + r : j->ch - 1;
                const int32_t y1 = 2 * cy + 1 < h ? 2 * cy + 1 : 2 * cy;
                const uint8_t *r0 = plane[c] + static_cast<size_t>(2 * cy - y0) * sw;
                const uint8_t *r1 = plane[c] + static_cast<size_t>(y1 - y0) * sw;
                uint8_t *dst = dst_plane + static_cast<size_t>(r) * scw;
                for (int32_t x = 0; x < j->cw; x++) {
                    const int32_t x0 = 2 * x, x1 = 2 * x + 1 < w ? 2 * x + 1 : 2 * x;
                    dst[x] = static_cast<uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
                }
            }
            plane[c] = dst_plane;
            pw[c] = j->cw;
        }
    }
    // The row's coefficients: each component's v block rows of bw blocks, one after another.
    int16_t *rc = j->rowcoef + static_cast<size_t>(worker) * j->rowcoef_size;
    int16_t *row[4];
    size_t off = 0;
    for (int32_t c = 0; c < nc; c++) {
        const jpeg::coef_comp *cc = &img->comp[c];
        const size_t n = 64 * static_cast<size_t>(cc->v) * static_cast<size_t>(cc->bw);
        row[c] = rc + off;
        off += n;
        for (int32_t by = 0; by < cc->v; by++) {
            int16_t *dst = row[c] + 64 * static_cast<size_t>(by) * static_cast<size_t>(cc->bw);
            for (int32_t bx = 0; bx < cc->bw; bx++) {
                int32_t z[64];
                fdct_quant(plane[c], pw[c], 8 * cc->v, bx, by, j->q[cc->tq], z);
                for (int k = 0; k < 64; k++)
                    dst[64 * static_cast<size_t>(bx) + static_cast<size_t>(k)] =
                        static_cast<int16_t>(z[k]);
            }
        }
        if (cc->coef != nullptr) {
            memcpy(cc->coef + static_cast<size_t>(my) * n, row[c], n * sizeof(int16_t));
        }
    }
    // The row's symbols in coding order (for_each_block's), each component's first DC
    // difference counted as 0: the caller corrects it from the row before.
    histogram *hist = j->hist + 8 * static_cast<size_t>(worker);
    int32_t *ends = j->ends + 8 * static_cast<size_t>(index);
    token_buf *tok = j->tokens != nullptr ? j->tokens + index : nullptr;
    int32_t pred[4] = {};
    bool first[4] = {true, true, true, true};
    bool ok = true;
    const bool fast = jpeg::simd_level() != jpeg::SIMD_PORTABLE;
    auto block = [&](int32_t ci, const int16_t *z) {
        if (first[ci]) {
            pred[ci] = z[0];
            ends[2 * ci] = z[0];
            first[ci] = false;
        }
        histogram *hc = hist + 2 * ci;
        if (tok == nullptr) {
            auto count_ci = [hc](int cls, int32_t s2, int32_t, int32_t) { hc[cls].f[s2]++; };
            ok = (fast ? block_symbols<true>(z, &pred[ci], count_ci)
                       : block_symbols<false>(z, &pred[ci], count_ci)) &&
                 ok;
            return;
        }
        if (!tok_reserve(tok, MAX_BLOCK_TOKENS)) {
            ok = false;
            return;
        }
        uint8_t *t = tok->data + tok->len;
        const uint16_t dc = static_cast<uint16_t>(z[0]);
        *t++ = static_cast<uint8_t>(dc);
        *t++ = static_cast<uint8_t>(dc >> 8);
        auto keep = [hc, &t](int cls, int32_t s2, int32_t extra, int32_t n) {
            hc[cls].f[s2]++;
            if (cls == 0) return;
            *t++ = static_cast<uint8_t>(s2);
            if (n == 0) return;
            *t++ = static_cast<uint8_t>(extra);
            if (n > 8) *t++ = static_cast<uint8_t>(extra >> 8);
        };
        ok = (fast ? block_symbols<true>(z, &pred[ci], keep)
                   : block_symbols<false>(z, &pred[ci], keep)) &&
             ok;
        tok->len = static_cast<uint64_t>(t - tok->data);
    };
    for (int32_t mx = 0; mx < img->mcus_x; mx++) {
        for (int32_t ci = 0; ci < nc; ci++) {
            const jpeg::coef_comp *c = &img->comp[ci];
            for (int32_t y = 0; y < c->v; y++) {
                for (int32_t x = 0; x < c->h; x++) {
                    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(c->bw) +
                                      static_cast<size_t>(mx * c->h + x);
                    block(ci, row[ci] + 64 * at);
                }
            }
        }
    }
    for (int32_t ci = 0; ci < nc; ci++) ends[2 * ci + 1] = pred[ci];
    if (!ok) j->bad[worker] = true;
}

// Replaces the baseline stream *out (of *out_len bytes) by the progressive coding of img when
// that is shorter; keeps it otherwise, or when the progressive one cannot be made.
void keep_shorter_progressive(const jpeg::coef_image *img, int32_t workers, jpeg::parallel_fn *run,
                              void *run_ctx, uint8_t **out, uint64_t *out_len) {
    uint8_t *p = nullptr;
    uint64_t plen = 0;
    if (!jpeg::write_progressive_on(img, workers, run, run_ctx, &p, &plen)) return;
    if (plen < *out_len) {
        free(*out);
        *out = p;
        *out_len = plen;
    } else {
        free(p);
    }
}

}  // namespace

namespace jpeg {

void set_thread_encode_workers(int32_t workers, parallel_fn *parallel, void *ctx) {
    const bool on = workers > 1 && parallel != nullptr;
    g_thread_parallel = on ? parallel : nullptr;
    g_thread_parallel_ctx = on ? ctx : nullptr;
    g_thread_workers = on ? workers : 0;
}

void thread_encode_workers(int32_t *workers, parallel_fn **parallel, void **ctx) {
    *workers = g_thread_workers;
    *parallel = g_thread_parallel;
    *ctx = g_thread_parallel_ctx;
}

bool write_baseline(const coef_image *img, bool optimal, uint8_t **out, uint64_t *out_len) {
    return write_baseline_counted(img, optimal, nullptr, nullptr, out, out_len);
}

bool encode(const uint8_t *samples, int32_t w, int32_t h, const encode_params *params,
            uint8_t **out, uint64_t *out_len) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (samples == nullptr || params == nullptr || out == nullptr || out_len == nullptr) {
        return false;
    }
    const int32_t nc = params->components;
    if (w <= 0 || h <= 0 || w > MAX_SIDE || h > MAX_SIDE) return false;
    if (nc != 1 && nc != 3 && nc != 4) return false;
    if (params->subsample_420 && nc != 3) return false;
    // The quantisation tables: a preset's, or the Annex K tables scaled for the quality itself.
    const int preset = preset_for(params->quality);
    int32_t luma_q[64], chroma_q[64];
    if (params->continuous_quality) {
        scaled_table(s_k1_luma, params->quality, luma_q);
        scaled_table(s_k2_chroma, params->quality, chroma_q);
    } else {
        memcpy(luma_q, pc_q_luma.t[preset], sizeof luma_q);
        memcpy(chroma_q, pc_q_chroma.t[preset], sizeof chroma_q);
    }
    coef_image img;
    memset(&img, 0, sizeof img);
    mem::scope_exit release_img([&img] { coef_release(&img); });
    img.width = w;
    img.height = h;
    img.ncomp = nc;
    for (int32_t c = 0; c < nc; c++) {
        coef_comp *cc = &img.comp[c];
        cc->id = static_cast<uint8_t>(c + 1);
        cc->h = cc->v = params->subsample_420 && c == 0 ? 2 : 1;
        // Chrominance tables for Cb and Cr; grey and all four inks use the luminance ones.
        cc->tq = nc == 3 && c > 0 ? 1 : 0;
        const int32_t *q = cc->tq == 0 ? luma_q : chroma_q;
        for (int k = 0; k < 64; k++) cc->quant[k] = static_cast<uint16_t>(q[jpeg::ZZ[k]]);
    }
    // Baseline alone needs the coefficients only as the symbols they make, kept per MCU row in
    // a fraction of their size; the progressive coding reads them whole, several times.
    const bool whole = params->progressive != PROGRESSIVE_OFF;
    if (!coef_layout(&img, whole)) return false;

    // The strips: each MCU row converted, transformed, quantised and counted on its own, on as
    // many workers as the caller allows; each writes only its own rows of coefficients, its own
    // DC ends and its worker's histograms, so the result does not depend on the workers.
    strip_job job{};
    job.samples = samples;
    job.w = w;
    job.h = h;
    job.img = &img;
    job.q[0] = luma_q;
    job.q[1] = chroma_q;
    job.sub = params->subsample_420;
    job.mcu_h = params->subsample_420 ? 16 : 8;
    job.cw = (w + 1) / 2;
    job.ch = (h + 1) / 2;
    const uint64_t rows = static_cast<uint64_t>(img.mcus_y);
    parallel_fn *run = params->parallel;
    void *run_ctx = params->parallel_ctx;
    int32_t workers = params->workers;
    if (run == nullptr) {
        run = g_thread_parallel;
        run_ctx = g_thread_parallel_ctx;
        workers = g_thread_workers;
        // The thread's default starts a thread for each quarter megapixel or so: below that,
        // starting it costs more than it saves.
        const uint64_t worth = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) / 250000 + 1;
        if (static_cast<uint64_t>(workers) > worth) workers = static_cast<int32_t>(worth);
    }
    if (run == nullptr || workers < 1) workers = 1;
    const int32_t threads = workers;
    if (static_cast<uint64_t>(workers) > rows) workers = static_cast<int32_t>(rows);
    job.scratch_size =
        static_cast<size_t>(nc) * static_cast<size_t>(job.mcu_h) * static_cast<size_t>(w);
    if (job.sub) job.scratch_size += 2 * 8 * static_cast<size_t>(job.cw);
    const uint64_t nw = static_cast<uint64_t>(workers);
    for (int32_t c = 0; c < nc; c++) {
        job.rowcoef_size +=
            64 * static_cast<size_t>(img.comp[c].v) * static_cast<size_t>(img.comp[c].bw);
    }
    mem::owner<int16_t> rowcoef(mem::alloc_array<int16_t>(nw * job.rowcoef_size));
    mem::owner<token_buf> tokens(whole ? nullptr : mem::calloc_array<token_buf>(rows));
    mem::scope_exit free_tokens([&tokens, rows] {
        for (uint64_t r = 0; tokens && r < rows; r++) free(tokens[r].data);
    });
    if (!rowcoef || (!whole && !tokens)) return false;
    job.rowcoef = rowcoef.get();
    job.tokens = tokens.get();
    mem::owner<uint8_t> scratch(mem::alloc_array<uint8_t>(nw * job.scratch_size));
    mem::owner<histogram> hist(mem::calloc_array<histogram>(nw * 8));
    mem::owner<int32_t> ends(mem::alloc_array<int32_t>(rows * 8));
    mem::owner<bool> bad(mem::calloc_array<bool>(nw));
    if (!scratch || !hist || !ends || !bad) return false;
    job.scratch = scratch.get();
    job.hist = hist.get();
    job.ends = ends.get();
    job.bad = bad.get();
    if (workers > 1) {
        run(run_ctx, workers, static_cast<int64_t>(rows), strip_body, &job);
    } else {
        for (uint64_t r = 0; r < rows; r++) strip_body(&job, 0, static_cast<int64_t>(r));
    }
    scratch.reset();
    rowcoef.reset();
    // Sum the workers' counts, and give each strip's first blocks their DC differences from the
    // blocks before them in coding order (counted as 0 in the strip).
    histogram *sum = hist.get();
    for (uint64_t k = 1; k < nw; k++) {
        if (bad[k]) bad[0] = true;
        for (int t = 0; t < 8; t++) {
            for (int s2 = 0; s2 < 256; s2++)
                sum[t].f[s2] += hist[8 * k + static_cast<size_t>(t)].f[s2];
        }
    }
    if (bad[0]) return false;
    int32_t pred[4] = {};
    for (uint64_t r = 0; r < rows; r++) {
        const int32_t *e = ends.get() + 8 * r;
        for (int32_t c = 0; c < nc; c++) {
            const int32_t s_dc = category(e[2 * c] - pred[c]);
            if (s_dc > MAX_DC_CATEGORY) return false;
            sum[2 * c].f[0]--;
            sum[2 * c].f[s_dc]++;
            pred[c] = e[2 * c + 1];
        }
    }
    if (nc == 4) {
        if (params->adobe_cmyk) {
            // Adobe APP14: "Adobe", version 100, flags 0 and 0, transform 0 (none).
            static constexpr uint8_t app14[12] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
            memcpy(img.app14, app14, sizeof app14);
            img.app14_len = sizeof app14;
        }
    } else {
        // The JFIF APP0 of nu_jpeg_write_mem: version 1.01, 48 x 48 dpi, no thumbnail.
        static constexpr uint8_t jfif[14] = {'J', 'F', 'I',  'F', 0,    1, 1,
                                             1,   0,   0x30, 0,   0x30, 0, 0};
        memcpy(img.jfif, jfif, sizeof jfif);
        img.jfif_len = sizeof jfif;
    }
    // The scans on the threads the strips had (the encode's own, or the thread's).
    if (params->progressive == PROGRESSIVE_ON) {
        return write_progressive_on(&img, threads, run, run_ctx, out, out_len);
    }
    token_rows trows = {tokens.get(), ends.get(), workers, run, run_ctx, false};
    if (!write_baseline_counted(&img, params->optimize_huffman, sum, whole ? nullptr : &trows, out,
                                out_len)) {
        return false;
    }
    if (params->progressive == PROGRESSIVE_SHORTER) {
        keep_shorter_progressive(&img, threads, run, run_ctx, out, out_len);
    }
    return true;
}

}  // namespace jpeg

namespace {}  // namespace

namespace jpeg {

uint8_t *write_mem_grey(int32_t width, int32_t height, const uint8_t *rgba, int32_t quality,
                        uint64_t *out_len) {
    return encode_image(width, height, rgba, quality, 1, out_len);
}

}  // namespace jpeg

extern "C" {

uint8_t *nu_jpeg_write_mem(int32_t width, int32_t height, const uint8_t *rgba, int32_t quality,
                           uint64_t *out_len) {
    return encode_image(width, height, rgba, quality, 3, out_len);
}

}  // extern "C"
