// JBIG2 generic-region encoder (ITU-T T.88): the MQ arithmetic coder of Annex E and the
// generic region coding procedure of §6.2.5 seen from the encoder's side, with template 0, its
// nominal adaptive pixels and typical prediction (TPGDON), wrapped in the two segments an
// embedded stream for ISO 32000-1 §7.4.7 needs.
//
// Approach: the image is coded row by row from three row buffers (the row, the two above it),
// each inverted as asked, its bits past the width cleared and two zero bytes after it, so that
// pixels right of the image read as 0 (T.88 §6.2.5.2) without a test per pixel. The 16-bit
// context is carried from pixel to pixel: each step shifts its three row groups left by one and
// brings in the pixel just coded and one new pixel of each row above, read from a 16-bit window
// of that row's bytes. A row equal to the one above is coded as one decision of the typical
// prediction context and nothing else.
//
// Limits: one generic region as large as the page (no stripes), so the page's height is known
// when the page information segment is written, and the decoder ends the page at the end of the
// data; ISO 32000-1 §7.4.7 drops end-of-page segments from embedded streams.
#include "codecs/jbig2.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace {

// ---- The MQ coder (T.88 Annex E) ----

// T.88 Table E.1: Qe, the next index after an MPS and after an LPS, and whether an LPS swaps
// the sense of the MPS, per probability-estimate index.
struct qe_row {
    uint16_t qe;
    uint8_t nmps, nlps, swtch;
};
constexpr qe_row s_qe_table[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// A context's state in one byte: its index I(CX) times two plus its MPS(CX) (T.88 §E.2.5),
// so that one table lookup gives Qe and the state after either decision.
struct state_tables {
    uint16_t qe[94];
    uint8_t after_mps[94];
    uint8_t after_lps[94];
};
constexpr state_tables make_state_tables() {
    state_tables t{};
    for (int s = 0; s < 94; ++s) {
        const qe_row &r = s_qe_table[s >> 1];
        const int mps = s & 1;
        t.qe[s] = r.qe;
        t.after_mps[s] = static_cast<uint8_t>(r.nmps * 2 + mps);
        t.after_lps[s] = static_cast<uint8_t>(r.nlps * 2 + (r.swtch ? 1 - mps : mps));
    }
    return t;
}
constexpr state_tables s_states = make_state_tables();

// The encoder's registers (T.88 §E.2.1) and its output. The byte B of Annex E is the last byte
// written (out[len - 1]); before the first BYTEOUT it is the byte before the coded data, which
// INITENC assumes is not 0xFF and no carry can reach (C + A stays below 2^15 << CT there).
struct mq_encoder {
    uint32_t a;
    uint32_t c;
    int ct;
    uint8_t *out;  // owned by the caller of mq_init
    uint64_t len, cap;
    bool failed;  // out of memory: the output is incomplete
};

bool grow(mq_encoder *e, uint64_t need) {
    if (need <= e->cap) return true;
    uint64_t cap = e->cap * 2;
    if (cap < need) cap = need;
    if (cap > static_cast<uint64_t>(SIZE_MAX)) return false;
    uint8_t *p = static_cast<uint8_t *>(realloc(e->out, static_cast<size_t>(cap)));
    if (p == nullptr) return false;
    e->out = p;
    e->cap = cap;
    return true;
}

inline void put_byte(mq_encoder *e, uint8_t b) {
    if (e->len == e->cap && !grow(e, e->len + 1)) {
        e->failed = true;
        return;
    }
    e->out[e->len++] = b;
}

// T.88 §E.2.7 (BYTEOUT): a byte after 0xFF carries 7 bits so that the pair can
// never read as a marker (bit stuffing); a carry out of C is added to the byte before.
inline void byte_out(mq_encoder *e, uint64_t start) {
    const bool have_b = e->len > start;
    if (have_b && e->out[e->len - 1] == 0xFF) {
        put_byte(e, static_cast<uint8_t>(e->c >> 20));
        e->c &= 0xFFFFF;
        e->ct = 7;
        return;
    }
    if (e->c >= 0x8000000 && have_b) {
        uint8_t &b = e->out[e->len - 1];
        ++b;
        e->c &= 0x7FFFFFF;
        if (b == 0xFF) {
            put_byte(e, static_cast<uint8_t>(e->c >> 20));
            e->c &= 0xFFFFF;
            e->ct = 7;
            return;
        }
    }
    put_byte(e, static_cast<uint8_t>(e->c >> 19));
    e->c &= 0x7FFFF;
    e->ct = 8;
}

// One decision d in the context whose state is *st (T.88 §E.2.4 to §E.2.6: CODEMPS, CODELPS
// with conditional exchange, then RENORME, its shifts taken a run of CT at a time).
inline void mq_encode(mq_encoder *e, uint8_t *st, unsigned d, uint64_t start) {
    const unsigned s = *st;
    const uint32_t qe = s_states.qe[s];
    e->a -= qe;
    if (d == (s & 1u)) {
        if (e->a & 0x8000) {
            e->c += qe;
            return;
        }
        if (e->a < qe)
            e->a = qe;
        else
            e->c += qe;
        *st = s_states.after_mps[s];
    } else {
        if (e->a < qe)
            e->c += qe;
        else
            e->a = qe;
        *st = s_states.after_lps[s];
    }
    // RENORME: shift A and C left until A's top bit (0x8000) is set, a byte out each 8 shifts.
    int n = __builtin_clz(e->a) - 16;
    while (n >= e->ct) {
        e->a <<= e->ct;
        e->c <<= e->ct;
        n -= e->ct;
        byte_out(e, start);
    }
    e->a <<= n;
    e->c <<= n;
    e->ct -= n;
}

// T.88 §E.2.9 (FLUSH): SETBITS puts as many 1 bits in C as the interval allows, two BYTEOUTs
// write it, and the coded data end with the marker 0xFF 0xAC (the 0xFF kept when the last byte
// already is one).
void mq_flush(mq_encoder *e, uint64_t start) {
    const uint32_t temp = e->c + e->a;
    e->c |= 0xFFFF;
    if (e->c >= temp) e->c -= 0x8000;
    e->c <<= e->ct;
    byte_out(e, start);
    e->c <<= e->ct;
    byte_out(e, start);
    if (e->len == start || e->out[e->len - 1] != 0xFF) put_byte(e, 0xFF);
    put_byte(e, 0xAC);
}

// ---- Segments (T.88 §7.2, §7.4.1, §7.4.6, §7.4.8) ----

constexpr uint8_t SEG_IMMEDIATE_LOSSLESS_GENERIC = 39;
constexpr uint8_t SEG_PAGE_INFORMATION = 48;
constexpr uint64_t SEG_HEADER_LEN = 11;     // number, flags, referred-to count, page, length
constexpr uint64_t PAGE_INFO_LEN = 19;      // §7.4.8
constexpr uint64_t REGION_HEADER_LEN = 26;  // §7.4.1's 17 bytes, the flags, four AT pixels

// TPGDON's pseudo-pixel context for template 0 (T.88 §6.2.5.7).
constexpr uint32_t SLTP_CONTEXT = 0x9B25;
// T.88 §6.2.5.4: template 0's nominal adaptive pixels A1..A4 as (x, y) offsets. The context
// bits below are laid out for exactly these, so they are fixed.
constexpr int8_t s_at[8] = {3, -1, -3, -1, 2, -2, -2, -2};

void put_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A segment header (§7.2.2 to §7.2.7) with no referred-to segments, a one-byte page
// association of page 1 (§7.4.7 of ISO 32000-1: page 1 in an embedded stream).
void put_segment_header(uint8_t *p, uint32_t number, uint8_t type, uint32_t data_len) {
    put_u32(p, number);
    p[4] = type;  // bit 6 clear: a one-byte page association; bit 7 clear: not deferred
    p[5] = 0;     // no referred-to segments, no retention bits
    p[6] = 1;
    put_u32(p + 7, data_len);
}

// The row buffers: each row inverted as asked, the bits past w cleared, two zero bytes after.
struct rows3 {
    uint8_t *buf;  // owned: three rows of `span` bytes, then a zero row
    uint64_t row_bytes, span;
};

void load_row(const rows3 &r, uint8_t *dst, const uint8_t *src, uint32_t w, uint8_t flip) {
    for (uint64_t i = 0; i < r.row_bytes; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ flip);
    const uint32_t tail = w & 7u;
    if (tail != 0) dst[r.row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> tail);
}

// §6.2.5.3 (template 0) with the nominal adaptive pixels: the context's bits, low to
// high, are the row's own pixels x-1..x-4 (bits 0-3), the row above at x+3 down to x-3
// (bits 4-10, A1 and A2 at its ends), and the row two above at x+2 down to x-2 (bits 11-15, A3
// and A4 at its ends). Codes one row whose pixels are cur, with up and up2 above it.
void code_row(mq_encoder *e, uint8_t *states, const uint8_t *cur, const uint8_t *up,
              const uint8_t *up2, uint32_t w, uint64_t start) {
    // The context at x = 0: pixels left of the image are 0.
    // The row above: x+3 in bit 4 down to x in bit 7; two above: x+2 in bit 11 to x in bit 13.
    uint32_t cx = ((up[0] >> 4) & 1u) << 4 | ((up[0] >> 5) & 1u) << 5 | ((up[0] >> 6) & 1u) << 6 |
                  ((up[0] >> 7) & 1u) << 7;
    cx |= ((up2[0] >> 5) & 1u) << 11 | ((up2[0] >> 6) & 1u) << 12 | ((up2[0] >> 7) & 1u) << 13;
    const uint64_t full = w >> 3;
    const uint32_t tail = w & 7u;
    for (uint64_t bx = 0; bx <= full; ++bx) {
        const uint32_t n = bx < full ? 8u : tail;
        if (n == 0) break;
        const uint32_t w1 = static_cast<uint32_t>(up[bx]) << 8 | up[bx + 1];
        const uint32_t w2 = static_cast<uint32_t>(up2[bx]) << 8 | up2[bx + 1];
        const uint32_t byte = cur[bx];
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t pix = (byte >> (7 - k)) & 1u;
            mq_encode(e, &states[cx], pix, start);
            // To x + 1: each group shifts left (its oldest pixel dropped), the pixel just coded
            // enters bit 0, the row above's pixel at x + 4 bit 4, the row two above's at x + 3
            // bit 11 (in w1 and w2 the pixel 8 * bx + i is bit 15 - i).
            cx = ((cx << 1) & 0xF7EEu) | pix | ((w1 >> (11 - k)) & 1u) << 4 |
                 ((w2 >> (12 - k)) & 1u) << 11;
        }
    }
}

}  // namespace

extern "C" int jbig2_encode_generic(const uint8_t *rows, uint64_t stride, uint32_t w, uint32_t h,
                                    uint32_t flags, uint8_t **out, uint64_t *out_len) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (rows == nullptr || out == nullptr || out_len == nullptr || w == 0 || h == 0) return -1;
    rows3 r{};
    r.row_bytes = (static_cast<uint64_t>(w) + 7) / 8;
    r.span = r.row_bytes + 2;
    if (stride < r.row_bytes) return -1;
    r.buf = mem::calloc_array<uint8_t>(r.span * 4);
    mem::owner<uint8_t> own_rows(r.buf);
    mem::owner<uint8_t> states(mem::calloc_array<uint8_t>(65536));
    if (!own_rows || !states) return -1;
    const uint8_t flip = (flags & JBIG2_INVERT) ? 0xFF : 0x00;

    // Headers first, the coded data after them; the region's data length is set at the end.
    constexpr uint64_t start = SEG_HEADER_LEN * 2 + PAGE_INFO_LEN + REGION_HEADER_LEN;
    mq_encoder e{};
    // A first guess at the size: text pages code to a few per cent of their raw bits.
    uint64_t guess = r.row_bytes * h / 16;
    if (guess > (uint64_t{64} << 20)) guess = uint64_t{64} << 20;
    e.cap = start + guess + 64;
    e.out = mem::alloc_array<uint8_t>(e.cap);
    if (e.out == nullptr) return -1;
    mem::scope_exit free_out([&] { free(e.out); });
    uint8_t *p = e.out;
    put_segment_header(p, 0, SEG_PAGE_INFORMATION, PAGE_INFO_LEN);
    p += SEG_HEADER_LEN;
    put_u32(p, w);
    put_u32(p + 4, h);
    put_u32(p + 8, 0);  // resolution unknown
    put_u32(p + 12, 0);
    // §7.4.8.5: eventually lossless; default pixel 0, combination operator OR, no auxiliary
    // buffers; §7.4.8.6: not striped.
    p[16] = 0x01;
    p[17] = 0;
    p[18] = 0;
    p += PAGE_INFO_LEN;
    p += SEG_HEADER_LEN;  // the region's header, once its length is known
    // §7.4.1: the region covers the page from (0, 0), combined by OR onto a page of 0 pixels.
    put_u32(p, w);
    put_u32(p + 4, h);
    put_u32(p + 8, 0);
    put_u32(p + 12, 0);
    p[16] = 0;
    // §7.4.6.2: MMR 0, GBTEMPLATE 0, TPGDON 1; §7.4.6.3: the adaptive pixels.
    p[17] = 0x08;
    for (int i = 0; i < 8; ++i) p[18 + i] = static_cast<uint8_t>(s_at[i]);
    e.len = start;
    // T.88 §E.2.8 (INITENC).
    e.a = 0x8000;
    e.c = 0;
    e.ct = 12;

    uint8_t *const zero = r.buf + 3 * r.span;
    uint8_t *slot[3] = {r.buf, r.buf + r.span, r.buf + 2 * r.span};
    const uint8_t *up = zero, *up2 = zero;
    unsigned ltp = 0;
    for (uint32_t y = 0; y < h && !e.failed; ++y) {
        uint8_t *cur = slot[y % 3];
        load_row(r, cur, rows + static_cast<uint64_t>(y) * stride, w, flip);
        // §6.2.5.7: a row equal to the one above is typical. The first row is never called
        // typical here: what it would copy lies outside the image, and a decoder need not
        // agree that this is all 0.
        const unsigned typical = y > 0 && memcmp(cur, up, r.row_bytes) == 0 ? 1u : 0u;
        mq_encode(&e, &states[SLTP_CONTEXT], typical ^ ltp, start);
        ltp = typical;
        if (!typical) code_row(&e, states.get(), cur, up, up2, w, start);
        up2 = up;
        up = cur;
    }
    if (!e.failed) mq_flush(&e, start);
    if (e.failed || e.len - start + REGION_HEADER_LEN > UINT32_MAX) return -1;
    put_segment_header(e.out + SEG_HEADER_LEN + PAGE_INFO_LEN, 1, SEG_IMMEDIATE_LOSSLESS_GENERIC,
                       static_cast<uint32_t>(e.len - start + REGION_HEADER_LEN));
    free_out.dismiss();
    *out = e.out;
    *out_len = e.len;
    return 0;
}
