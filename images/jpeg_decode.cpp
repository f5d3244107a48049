// JPEG decoder: ITU-T T.81 sequential and progressive Huffman processes, 8-bit samples.
//
// The marker walk reads the tables, frame header, restart interval and Adobe APP14 segment up to
// the first scan header, then decodes that one scan an MCU row at a time into strips of the
// component planes and converts each row's output rows to RGBA. Huffman codes are defined by the
// walk that reads them bit by bit against `maxcode` with one lookup by code value; outside the
// portable level the same codes come from a 9-bit table over bytes taken ahead into a 64-bit
// buffer, falling back to the walk near markers and the end of the data so that every position
// and message stays the walk's. The inverse DCT is the separable product with an 8 x 8 cosine
// table in double precision (jpeg_dct.cpp); chroma is upsampled by taking the nearest sample.
// Where the caller asks for it (jpeg::decode_mem), a progressive frame (T.81 Annex G), a
// sequential one coded in several scans or as one subsampled component, and sequential scan data
// the walk cannot finish are read whole as coefficients by the coefficient reader, and the
// blocks then take the same inverse DCT, strips and colour conversion; the baseline decoder
// (nu_jpeg_decode_impl) keeps its own layout: it refuses progressive frames at their first scan
// header, decodes only the first scan of a sequential frame, and reads every frame's MCU as
// interleaved (refusing a lone component whose blocks that misplaces). Arithmetic-coded and
// 12-bit files are out of scope.
#include "images/jpeg.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg_impl.h"

namespace {

// Above this many pixels a frame is refused before anything is allocated (the RGBA output then
// stays below 800 MB).
constexpr uint64_t MAX_PIXELS = 200000000;
// The largest magnitude category T.81 defines (Table F.1 and H.2); 8-bit baseline DC differences
// stay within 11.
constexpr int32_t MAX_CATEGORY = 16;

// Each thread has its own message, so one thread's failure cannot overwrite another's.
constinit thread_local char s_msg[256] = {};

struct jb_table {
    int16_t *lookup;  // 65536 entries by code value, -1 where no code has that value
    int32_t maxcode[16];
    // By the next 9 bits: what the bit-by-bit walk of jb_huff finds within them, as length << 16
    // | the symbol (0xFFFF for a matched value without a symbol); 0 when no length up to 9
    // matches.
    int32_t fast[512];
};

struct jpeg_comp {
    int32_t id;
    int32_t h, v;
    int32_t tq;
    int32_t td, ta;
    int32_t pred;
    int32_t quant[64];
    uint8_t *plane;
    int32_t plane_w, plane_h;
    // The plane row that plane[0] holds: 0 for a whole plane, else the first row of the strip
    // of one MCU row that the plane holds.
    int32_t strip_row0;
    jb_table dc, ac;
    bool skip_idct;  // a chroma component of a luma-only decode: entropy-decoded, not stored
};

// The bits of the entropy-coded data, read as the plain walk reads them one at a time: a byte is
// taken when its first bit is needed. The fast form takes whole bytes ahead into acc (data
// bytes and stuffed FF 00 pairs only, never a marker nor past the end), which changes no bit
// read and no status; where the plain walk's position is looked at, jb_pos takes the whole
// bytes still waiting back off.
struct jb_reader {
    const uint8_t *data;
    uint64_t len;
    uint64_t pos;
    uint64_t acc;      // the low nbits bits wait, most significant first
    uint32_t nbits;    // up to 64; the plain walk keeps fewer than 8
    uint64_t stuffed;  // bit i: the i-th latest byte taken ahead came from an FF 00 pair
    int32_t status;    // 0 ok, 1 end of data or invalid code, 2 marker met
    bool fast;         // take bytes ahead and decode codes by table
};

// Everything one call decodes into; zeroed at the start of the call.
struct jd_state {
    int32_t width, height, ncomp;
    int32_t qt[4][64];
    int32_t qt_defined[4];
    jb_table dc[4], ac[4];
    int32_t dc_defined[4], ac_defined[4];
    int32_t restart;
    int32_t adobe;
    // What the recommended decoding (progressive_ok) reads of the segments before the scan: the
    // Adobe APP14 transform flag (payload byte 11, -1 without the segment) and whether a JFIF
    // APP0 came.
    int32_t transform;
    bool jfif;
    jpeg_comp comp[4];
    int32_t mcus_x, mcus_y;
    int32_t hmax, vmax;  // the largest sampling factors (T.81 §A.1.1 Hmax, Vmax)
    // The caller's choice (decode_options::progressive): progressive frames, and the sequential
    // ones the single-scan walk cannot take, go to decode_coefficients; SOF1 frames are read.
    bool progressive_ok;
    bool progressive_frame;  // the last frame header read was SOF2 and is not decoded as such
    bool partial_scan;       // the first scan header leaves out a frame component
    bool luma;               // decode_options::luma: the output is component 0's samples
};

inline uint32_t be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

void release(jd_state *st) {
    for (int i = 0; i < 4; ++i) {
        free(st->comp[i].plane);
        st->comp[i].plane = nullptr;
        free(st->dc[i].lookup);
        free(st->ac[i].lookup);
        st->dc[i].lookup = st->ac[i].lookup = nullptr;
    }
}

// --- Segments. Each returns null when the segment was read, else the message. ---

// T.81 §B.2.2 frame header (SOF0 and SOF2 alike).
const char *read_sof(jd_state *st, const uint8_t *p, uint64_t n) {
    if (n <= 6) return "jpeg: bad SOF";
    if (p[0] != 8) return "jpeg: only 8-bit samples supported";
    int32_t height = static_cast<int32_t>(be16(p + 1));
    int32_t width = static_cast<int32_t>(be16(p + 3));
    int32_t ncomp = p[5];
    // Two components would leave the YCbCr conversion without its third plane.
    if (ncomp < 1 || ncomp > 4 || ncomp == 2 || width == 0 || height == 0 ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > MAX_PIXELS) {
        return "jpeg: unsupported SOF";
    }
    if (6 + 3 * static_cast<uint64_t>(ncomp) > n) return "jpeg: bad SOF";
    st->width = width;
    st->height = height;
    st->ncomp = ncomp;
    for (int32_t i = 0; i < 4; ++i) {
        jpeg_comp *c = &st->comp[i];
        c->id = c->h = c->v = c->tq = c->td = c->ta = 0;
        if (i >= ncomp) continue;
        const uint8_t *q = p + 6 + 3 * i;
        c->id = q[0];
        c->h = q[1] >> 4;
        c->v = q[1] & 15;
        c->tq = q[2];
        if (c->tq > 3 || c->v == 0 || c->h == 0) return "jpeg: bad component spec";
    }
    return nullptr;
}

// T.81 §B.2.4.1: Pq/Tq byte, then 64 entries in zig-zag order, one or two bytes each. Entries
// above 255 are refused unless the caller decodes extended-sequential frames (T.81 §B.2.4.1: 16-bit
// entries belong to them).
const char *read_dqt(jd_state *st, const uint8_t *p, uint64_t n) {
    const uint32_t max_q = st->progressive_ok ? 65535 : 255;
    uint64_t at = 0;
    while (at < n) {
        uint32_t pqtq = p[at];
        if ((pqtq & 0x0C) != 0) return "jpeg: bad quant table id";
        bool wide = (pqtq >> 4) != 0;
        if (at + (wide ? 129 : 65) > n) return "jpeg: truncated DQT";
        int32_t *t = st->qt[pqtq & 3];
        const uint8_t *e = p + at + 1;
        for (int k = 0; k < 64; ++k) {
            uint32_t q = wide ? be16(e + 2 * k) : e[k];
            if (q == 0 || q > max_q) return "jpeg: bad quant value";
            t[jpeg::ZZ[k]] = static_cast<int32_t>(q);
        }
        st->qt_defined[pqtq & 3] = 1;
        at += wide ? 129 : 65;
    }
    return nullptr;
}

// Fills t->fast from the codes: for each 9-bit prefix, the first length of the bit-by-bit walk
// whose code value it reaches.
void build_fast(jb_table *t) {
    for (uint32_t p = 0; p < 512; ++p) {
        int32_t e = 0;
        for (int l = 0; l < 9; ++l) {
            const int32_t code = static_cast<int32_t>(p >> (8 - l));
            if (code <= t->maxcode[l]) {
                e = (l + 1) << 16 | (t->lookup[code] & 0xFFFF);
                break;
            }
        }
        t->fast[p] = e;
    }
}

// T.81 §B.2.4.2 and Annex C: Tc/Th byte, 16 counts, the symbols; codes assigned canonically.
const char *read_dht(jd_state *st, const uint8_t *p, uint64_t n) {
    uint64_t at = 0;
    while (at < n) {
        uint32_t tc = p[at] >> 4, th = p[at] & 15;
        if (tc > 1 || th > 3) return "jpeg: bad DHT";
        if (at + 17 > n) return "jpeg: truncated DHT";
        const uint8_t *counts = p + at + 1;
        uint64_t total = 0;
        for (int l = 0; l < 16; ++l) total += counts[l];
        if (at + 17 + total > n) return "jpeg: truncated DHT";
        jb_table *t = tc == 0 ? &st->dc[th] : &st->ac[th];
        if (t->lookup == nullptr) {
            t->lookup = mem::alloc_array<int16_t>(65536);
            if (t->lookup == nullptr) return "jpeg: out of memory";
        }
        for (int i = 0; i < 65536; ++i) t->lookup[i] = -1;
        const uint8_t *syms = counts + 16;
        uint32_t code = 0;
        for (uint32_t l = 1; l <= 16; ++l) {
            uint32_t cnt = counts[l - 1];
            t->maxcode[l - 1] = -1;
            for (uint32_t i = 0; i < cnt; ++i) {
                // A code value that needs more than l bits is no prefix code (T.81 Annex C).
                if (code >= (1u << l)) return "jpeg: bad DHT";
                t->lookup[code] = *syms++;
                t->maxcode[l - 1] = static_cast<int32_t>(code);
                ++code;
            }
            code <<= 1;
        }
        build_fast(t);
        (tc == 0 ? st->dc_defined : st->ac_defined)[th] = 1;
        at += 17 + total;
    }
    return nullptr;
}

// T.81 §B.2.3 scan header: Ns, then Cs and Td/Ta per component; Ss, Se, Ah/Al are not read.
const char *read_sos(jd_state *st, const uint8_t *p, uint64_t n) {
    if (n == 0) return "jpeg: bad SOS";
    uint32_t ns = p[0];
    if (ns > 4 || ns == 0) return "jpeg: bad SOS count";
    if (1 + 2 * static_cast<uint64_t>(ns) > n) return "jpeg: bad SOS";
    int32_t covered[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < ns; ++i) {
        int32_t id = p[1 + 2 * i];
        uint32_t sel = p[2 + 2 * i];
        jpeg_comp *c = nullptr;
        int32_t ci = 0;
        for (; ci < st->ncomp; ++ci) {
            if (st->comp[ci].id == id) {
                c = &st->comp[ci];
                break;
            }
        }
        if (c == nullptr) return "jpeg: unknown SOS component";
        c->td = static_cast<int32_t>(sel >> 4);
        c->ta = static_cast<int32_t>(sel & 15);
        if (st->qt_defined[c->tq] == 0) return "jpeg: missing quant table";
        memcpy(c->quant, st->qt[c->tq], sizeof c->quant);
        if (c->td > 3 || c->ta > 3 || st->dc_defined[c->td] == 0 || st->ac_defined[c->ta] == 0) {
            return "jpeg: missing Huffman table";
        }
        c->dc = st->dc[c->td];
        c->ac = st->ac[c->ta];
        covered[ci] = 1;
    }
    // Every MCU holds blocks of every frame component, so each one needs its tables.
    for (int32_t ci = 0; ci < st->ncomp; ++ci) {
        if (covered[ci] == 0) {
            st->partial_scan = true;
            return "jpeg: scan misses a frame component";
        }
    }
    return nullptr;
}

// --- Entropy-coded data (T.81 §F.2.2). ---

// Next bit, most significant first. Undoes byte stuffing (FF 00); at the end of the data sets
// status 1, at a marker leaves pos on the byte after its FF and sets status 2; both give 0.
int32_t jb_bit(jb_reader *r) {
    if (r->nbits != 0) {
        --r->nbits;
        return static_cast<int32_t>((r->acc >> r->nbits) & 1);
    }
    if (r->pos >= r->len) {
        r->status = 1;
        return 0;
    }
    uint8_t b = r->data[r->pos];
    if (b != 0xFF) {
        ++r->pos;
        r->acc = b;
        r->nbits = 7;
        return b >> 7;
    }
    if (r->pos + 1 >= r->len) {
        r->status = 1;
        return 0;
    }
    if (r->data[r->pos + 1] == 0x00) {
        r->pos += 2;
        r->acc = 0xFF;
        r->nbits = 7;
        return 1;
    }
    ++r->pos;
    r->status = 2;
    return 0;
}

// Takes whole bytes ahead while they are data (fast form only) until more than 56 bits wait.
inline void jb_refill(jb_reader *r) {
    if (r->nbits <= 56 && r->len - r->pos >= 8) {
        // Up to seven bytes at once when none of the next eight is an FF.
        uint64_t word;
        memcpy(&word, r->data + r->pos, 8);
        word = __builtin_bswap64(word);
        const uint64_t inv = ~word;  // a zero byte of inv is an FF of the data
        if (((inv - 0x0101010101010101u) & ~inv & 0x8080808080808080u) == 0) {
            uint32_t nb = (64 - r->nbits) / 8;
            if (nb > 7) nb = 7;
            r->acc = r->acc << (8 * nb) | word >> (64 - 8 * nb);
            r->stuffed <<= nb;
            r->pos += nb;
            r->nbits += 8 * nb;
            return;
        }
    }
    while (r->nbits <= 56 && r->pos < r->len) {
        const uint8_t b = r->data[r->pos];
        if (b == 0xFF) {
            if (r->pos + 1 >= r->len || r->data[r->pos + 1] != 0x00) return;
            r->pos += 2;
            r->stuffed = r->stuffed << 1 | 1;
        } else {
            ++r->pos;
            r->stuffed <<= 1;
        }
        r->acc = r->acc << 8 | b;
        r->nbits += 8;
    }
}

// Where the plain walk would stand: pos less the bytes whose bits all still wait.
inline uint64_t jb_pos(const jb_reader *r) {
    const uint32_t k = r->nbits / 8;
    const uint64_t pairs = r->stuffed & ((uint64_t{1} << k) - 1);
    return r->pos - k - static_cast<uint64_t>(__builtin_popcountll(pairs));
}

// Next symbol (0..255), or -1 with a non-zero status (the reader's, or 1 for a code no table
// entry matches): the plain walk, bit by bit.
[[gnu::noinline]] int32_t jb_huff_plain(jb_reader *r, const jb_table *t) {
    int32_t code = 0;
    for (int l = 0; l < 16; ++l) {
        code = code * 2 + jb_bit(r);
        if (r->status != 0) return -1;
        if (code <= t->maxcode[l]) {
            int32_t sym = t->lookup[code];
            if (sym < 0) {
                r->status = 1;
                return -1;
            }
            return sym;
        }
    }
    r->status = 1;
    return -1;
}

// jb_huff_plain's result and reader state, by table where the fast form has 16 bits at hand.
// The plain walks go through a copy of the reader, so that the caller's reader never has its
// address taken and can stay in registers.
inline int32_t jb_huff(jb_reader *r, const jb_table *t) {
    // A status left by jb_value ends the walk after its first bit: that is the plain walk's.
    if (r->fast && r->status == 0) {
        if (r->nbits < 16) jb_refill(r);
        if (r->nbits >= 16) {
            // All 16 bits the walk can look at are there, so it cannot meet a marker or the end.
            const uint32_t peek = static_cast<uint32_t>(r->acc >> (r->nbits - 16)) & 0xFFFF;
            const int32_t e = t->fast[peek >> 7];
            int32_t len = e >> 16, sym = static_cast<int16_t>(e & 0xFFFF);
            if (e == 0) {
                sym = -1;
                len = 16;
                for (int l = 9; l < 16; ++l) {
                    const int32_t code = static_cast<int32_t>(peek >> (15 - l));
                    if (code <= t->maxcode[l]) {
                        len = l + 1;
                        sym = t->lookup[code];
                        break;
                    }
                }
            }
            r->nbits -= static_cast<uint32_t>(len);
            if (sym < 0) r->status = 1;
            return sym;
        }
    }
    jb_reader copy = *r;
    const int32_t sym = jb_huff_plain(&copy, t);
    *r = copy;
    return sym;
}

// RECEIVE and EXTEND (T.81 §F.2.2.1, Figure F.12) for 1 <= n <= 16: the plain walk.
[[gnu::noinline]] int32_t jb_value_plain(jb_reader *r, int32_t n) {
    int32_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = v * 2 + jb_bit(r);
    if (v < (1 << (n - 1))) v -= (1 << n) - 1;
    return v;
}

// jb_value_plain's result, from the buffer where the fast form has n bits at hand.
inline int32_t jb_value(jb_reader *r, int32_t n) {
    const uint32_t un = static_cast<uint32_t>(n);
    if (r->fast && r->nbits < un) jb_refill(r);
    if (r->fast && r->nbits >= un) {
        r->nbits -= un;
        int32_t v = static_cast<int32_t>((r->acc >> r->nbits) & ((uint64_t{1} << un) - 1));
        if (v < (1 << (n - 1))) v -= (1 << n) - 1;
        return v;
    }
    jb_reader copy = *r;
    const int32_t v = jb_value_plain(&copy, n);
    *r = copy;
    return v;
}

enum block_end { BLOCK_DONE, BLOCK_MARKER, BLOCK_STOP };

// Dequantises, transforms and stores one block at plane column x0, row y0.
inline void put_block(const jpeg_comp *c, const int32_t *coef, int32_t x0, int32_t y0) {
    jpeg::idct_block(coef, c->quant,
                     c->plane + static_cast<size_t>(y0) * static_cast<size_t>(c->plane_w) +
                         static_cast<size_t>(x0),
                     static_cast<size_t>(c->plane_w));
}

// Decodes one block into coef (all zero on entry, and again on return) and stores its samples.
block_end decode_block(jb_reader *r, jpeg_comp *c, int32_t x0, int32_t y0, int32_t *coef) {
    uint8_t written[64];
    int32_t nwritten = 0;
    int32_t t = jb_huff(r, &c->dc);
    if (t < 0) return r->status == 2 ? BLOCK_MARKER : BLOCK_STOP;
    if (t > MAX_CATEGORY) {
        // No sample precision gives such a category: an invalid code.
        r->status = 1;
        return BLOCK_STOP;
    }
    if (t > 0) {
        // The predictor wraps like the 32-bit sum it is; only damaged data gets near the limit.
        c->pred = static_cast<int32_t>(static_cast<uint32_t>(c->pred) +
                                       static_cast<uint32_t>(jb_value(r, t)));
    }
    coef[0] = c->pred;
    bool stop = false;
    for (int32_t k = 1; k < 64;) {
        int32_t rs = jb_huff(r, &c->ac);
        if (rs < 0) {
            if (r->status == 2) {
                r->status = 0;  // a marker inside the block ends it like an end-of-block
            } else {
                stop = true;
            }
            break;
        }
        if (rs == 0) break;
        int32_t at = k + (rs >> 4);
        if (at > 63) {
            stop = true;
            break;
        }
        k = at + 1;
        if ((rs & 15) != 0) {
            written[nwritten++] = jpeg::ZZ[at];
            coef[jpeg::ZZ[at]] = jb_value(r, rs & 15);
        }
    }
    if (!c->skip_idct) put_block(c, coef, x0, y0);
    coef[0] = 0;
    for (int32_t i = 0; i < nwritten; ++i) coef[written[i]] = 0;
    return stop ? BLOCK_STOP : BLOCK_DONE;
}

// Allocates the zero-filled planes for the frame's MCU grid: whole, or with `strip` one MCU row
// of each (plane_h is the whole plane's height either way).
const char *alloc_planes(jd_state *st, bool strip = false) {
    int32_t hmax = 1, vmax = 1;
    for (int32_t i = 0; i < st->ncomp; ++i) {
        if (st->comp[i].h > hmax) hmax = st->comp[i].h;
        if (st->comp[i].v > vmax) vmax = st->comp[i].v;
    }
    st->hmax = hmax;
    st->vmax = vmax;
    st->mcus_x = (st->width + 8 * hmax - 1) / (8 * hmax);
    st->mcus_y = (st->height + 8 * vmax - 1) / (8 * vmax);
    for (int32_t i = 0; i < st->ncomp; ++i) {
        jpeg_comp *c = &st->comp[i];
        // At most 8 * 15 * 8192 each, well inside int32.
        c->plane_w = 8 * c->h * st->mcus_x;
        c->plane_h = 8 * c->v * st->mcus_y;
        c->strip_row0 = 0;
        uint64_t bytes = 0;
        if (!mem::mul_ok(static_cast<uint64_t>(c->plane_w),
                         static_cast<uint64_t>(strip ? 8 * c->v : c->plane_h), &bytes)) {
            return "jpeg: out of memory";
        }
        c->plane = mem::calloc_array<uint8_t>(bytes);
        if (c->plane == nullptr) return "jpeg: out of memory";
    }
    return nullptr;
}

inline uint8_t clamp_trunc(double v) {
    if (v <= 0) return 0;  // truncation toward zero sends (-1, 0) to 0 as well
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
}

// The RGBA output and what converting rows of it needs.
struct conv_ctx {
    mem::owner<uint8_t> out;
    mem::owner<int32_t> cols;  // column of each output x in planes 0..3
    mem::owner<uint8_t> gathered;
    bool direct[3];
};

// Allocates the output and prepares the column maps. False on allocation failure.
bool conv_init(const jd_state *st, conv_ctx *cx) {
    uint64_t npix = static_cast<uint64_t>(st->width) * static_cast<uint64_t>(st->height);
    uint64_t nbytes = 0;
    if (!mem::mul_ok(npix, uint64_t{st->luma ? 1u : 4u}, &nbytes)) return false;
    cx->out = mem::owner<uint8_t>(mem::alloc_array<uint8_t>(nbytes));
    if (!cx->out) return false;
    cx->cols = mem::owner<int32_t>(mem::alloc_array<int32_t>(static_cast<uint64_t>(st->width) * 4));
    if (!cx->cols) return false;
    int32_t *cols = cx->cols.get();
    const int64_t w0 = st->comp[0].plane_w;
    for (int32_t c = 0; c < st->ncomp && c < 4; ++c) {
        const int64_t wc = st->comp[c].plane_w, hc = st->comp[c].h;
        for (int32_t x = 0; x < st->width; ++x) {
            int64_t x0 = x < w0 - 1 ? x : w0 - 1;
            // T.81 §A.1.1: component c has ceil(X * Hc / Hmax) columns; the recommended decoding
            // replicates each sample over Hmax / Hc output columns, nu_jpeg_decode_impl scales
            // relative to component 0.
            int64_t col = st->progressive_ok ? x * hc / st->hmax : c == 0 ? x0 : x0 * wc / w0;
            cols[static_cast<size_t>(c) * static_cast<size_t>(st->width) + static_cast<size_t>(x)] =
                static_cast<int32_t>(col < wc - 1 ? col : wc - 1);
        }
    }
    // Three components go a row at a time through the colour conversion: the samples of the row
    // are gathered first (the planes themselves where their columns are the output's).
    bool *direct = cx->direct;
    direct[0] = direct[1] = direct[2] = true;
    if (st->ncomp == 3 && !st->luma) {
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t *col = cols + static_cast<size_t>(c) * static_cast<size_t>(st->width);
            for (int32_t x = 0; x < st->width && direct[c]; ++x) direct[c] = col[x] == x;
        }
        cx->gathered =
            mem::owner<uint8_t>(mem::alloc_array<uint8_t>(static_cast<uint64_t>(st->width) * 3));
        if (!cx->gathered) return false;
    }
    for (int32_t x = 0; x < st->width && st->luma && direct[0]; ++x) direct[0] = cols[x] == x;
    return true;
}

enum colour_model {
    COLOUR_GREY,
    COLOUR_YCC,        // JFIF YCbCr, channels truncated
    COLOUR_YCC_ROUND,  // JFIF YCbCr, channels rounded
    COLOUR_RGB,        // the samples are R, G, B
    COLOUR_CMYK,       // the samples are C, M, Y, K
    COLOUR_YCCK,       // Y, Cb, Cr of the complements of C, M, Y; then K
};

// How the samples are read. nu_jpeg_decode_impl: one component grey, four with its Adobe
// transform 2 CMYK, all others YCbCr truncated. The recommended decoding reads the colour space
// as JFIF and Adobe files define it (T.872 §6.5.3) and as libjpeg-style readers guess it
// otherwise: three components are RGB under Adobe transform 0, or without either marker when
// their identifiers are 'R', 'G', 'B', else YCbCr, rounded; four are YCCK under Adobe transform
// 2, else CMYK.
colour_model colour_of(const jd_state *st) {
    if (st->ncomp == 1) return COLOUR_GREY;
    if (!st->progressive_ok) return st->ncomp == 4 && st->adobe == 2 ? COLOUR_CMYK : COLOUR_YCC;
    if (st->ncomp == 4) return st->transform == 2 ? COLOUR_YCCK : COLOUR_CMYK;
    const bool rgb_ids = st->comp[0].id == 'R' && st->comp[1].id == 'G' && st->comp[2].id == 'B';
    if (st->transform == 0 || (st->transform < 0 && !st->jfif && rgb_ids)) return COLOUR_RGB;
    return COLOUR_YCC_ROUND;
}

// For a luma-only decode: null where component 0 is the frame's luma (grey, or YCbCr as
// colour_of reads it), with the other components marked to be entropy-decoded only, as their
// samples are never looked at; else the message.
const char *luma_frame(jd_state *st) {
    if (!st->luma) return nullptr;
    const colour_model model = colour_of(st);
    if (model != COLOUR_GREY &&
        !(st->ncomp == 3 && (model == COLOUR_YCC || model == COLOUR_YCC_ROUND)))
        return "jpeg: no luma plane";
    for (int32_t i = 1; i < st->ncomp; ++i) st->comp[i].skip_idct = true;
    return nullptr;
}

// Converts output rows y_begin..y_end-1 from the planes (nearest-sample upsampling, relative to
// component 0 or, in the recommended decoding, to Hmax and Vmax); the planes must hold the rows
// these map to.
void conv_rows(const jd_state *st, conv_ctx *cx, int32_t y_begin, int32_t y_end) {
    const int32_t *cols = cx->cols.get();
    const bool *direct = cx->direct;
    const int64_t h0 = st->comp[0].plane_h;
    const colour_model model = colour_of(st);
    const bool ycc = st->ncomp == 3 && (model == COLOUR_YCC || model == COLOUR_YCC_ROUND);
    const size_t uw = static_cast<size_t>(st->width);
    if (st->luma) {
        // Component 0 alone, through the same column and row maps as a full decode.
        uint8_t *lo = cx->out.get() + static_cast<size_t>(y_begin) * uw;
        for (int32_t y = y_begin; y < y_end; ++y, lo += uw) {
            int64_t r0 = y < h0 - 1 ? y : h0 - 1;
            if (st->progressive_ok) r0 = int64_t{y} * st->comp[0].v / st->vmax;
            if (r0 > h0 - 1) r0 = h0 - 1;
            const uint8_t *row =
                st->comp[0].plane + static_cast<size_t>(r0 - st->comp[0].strip_row0) *
                                        static_cast<size_t>(st->comp[0].plane_w);
            if (direct[0]) {
                memcpy(lo, row, uw);
            } else {
                for (size_t x = 0; x < uw; ++x) lo[x] = row[cols[x]];
            }
        }
        return;
    }
    uint8_t *o = cx->out.get() + 4 * static_cast<size_t>(y_begin) * uw;
    for (int32_t y = y_begin; y < y_end; ++y) {
        int64_t y0 = y < h0 - 1 ? y : h0 - 1;
        const uint8_t *row[4] = {};
        for (int32_t c = 0; c < st->ncomp; ++c) {
            int64_t hc = st->comp[c].plane_h;
            // As the columns above: by Vmax, or relative to component 0.
            int64_t rc = st->progressive_ok ? int64_t{y} * st->comp[c].v / st->vmax
                         : c == 0           ? y0
                                            : y0 * hc / h0;
            if (rc > hc - 1) rc = hc - 1;
            row[c] = st->comp[c].plane + static_cast<size_t>(rc - st->comp[c].strip_row0) *
                                             static_cast<size_t>(st->comp[c].plane_w);
        }
        if (ycc) {
            const uint8_t *src[3] = {row[0], row[1], row[2]};
            for (int32_t c = 0; c < 3; ++c) {
                if (direct[c]) continue;
                uint8_t *g =
                    cx->gathered.get() + static_cast<size_t>(c) * static_cast<size_t>(st->width);
                const int32_t *col = cols + static_cast<size_t>(c) * static_cast<size_t>(st->width);
                for (int32_t x = 0; x < st->width; ++x) g[x] = row[c][col[x]];
                src[c] = g;
            }
            jpeg::ycc_to_rgba(src[0], src[1], src[2], static_cast<size_t>(st->width), o,
                              model == COLOUR_YCC_ROUND);
            o += 4 * static_cast<size_t>(st->width);
            continue;
        }
        for (int32_t x = 0; x < st->width; ++x) {
            int32_t s0 = row[0][cols[x]];
            if (st->ncomp == 1) {
                o[0] = o[1] = o[2] = static_cast<uint8_t>(s0);
            } else {
                int32_t s[4] = {s0, 0, 0, 0};
                for (int32_t c = 1; c < st->ncomp; ++c) {
                    s[c] = row[c][cols[static_cast<size_t>(c) * static_cast<size_t>(st->width) +
                                       static_cast<size_t>(x)]];
                }
                if (model == COLOUR_YCCK) {
                    // Adobe transform 2: Y, Cb, Cr give the complements of C, M, Y (T.871 §7,
                    // rounded), which are combined with K as below.
                    const double yy = s[0] + 0.5, cb = s[1] - 128.0, cr = s[2] - 128.0;
                    s[0] = 255 - clamp_trunc(1.402 * cr + yy);
                    s[1] = 255 - clamp_trunc(yy - 0.344136 * cb - 0.714136 * cr);
                    s[2] = 255 - clamp_trunc(1.772 * cb + yy);
                }
                if (model == COLOUR_RGB) {
                    for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>(s[i]);
                } else if (model != COLOUR_YCC) {
                    // CMYK samples as stored (and, in nu_jpeg_decode_impl, Adobe transform 2):
                    // each ink is combined with K directly.
                    for (int i = 0; i < 3; ++i) {
                        o[i] = static_cast<uint8_t>(255 - s[i] - s[3] + s[i] * s[3] / 255);
                    }
                } else {
                    // JFIF YCbCr to RGB (ITU-T T.871 §7).
                    double yy = s[0], cb = s[1] - 128.0, cr = s[2] - 128.0;
                    o[0] = clamp_trunc(1.402 * cr + yy);
                    o[1] = clamp_trunc(yy - 0.344136 * cb - 0.714136 * cr);
                    o[2] = clamp_trunc(1.772 * cb + yy);
                }
            }
            o[3] = 255;
            o += 4;
        }
    }
}

// Sets the planes' strips to MCU row m, all samples 0.
void start_strips(jd_state *st, int32_t m) {
    for (int32_t i = 0; i < st->ncomp; ++i) {
        jpeg_comp *c = &st->comp[i];
        c->strip_row0 = 8 * c->v * m;
        memset(c->plane, 0, static_cast<size_t>(8 * c->v) * static_cast<size_t>(c->plane_w));
    }
}

// Converts the output rows that map to MCU row m, which the strips hold. Rows past component
// 0's plane take its last row, which the last MCU row holds.
void convert_mcu_row(const jd_state *st, conv_ctx *cx, int32_t m) {
    if (!cx->out) return;
    // The recommended decoding maps output rows by Vmax, so an MCU row holds 8 * Vmax of them.
    const int32_t v0 = st->progressive_ok ? st->vmax : st->comp[0].v;
    const int32_t y_begin = 8 * v0 * m;
    const int32_t y_end = m == st->mcus_y - 1 ? st->height : 8 * v0 * (m + 1);
    conv_rows(st, cx, y_begin, y_end);
}

// Decodes the scan whose entropy-coded data starts at `pos` one MCU row at a time into the
// planes' strips (zeroed first, so blocks the scan leaves out stay 0), converting each row's
// output rows after it (cx->out null: no conversion). Null on success, else the message.
const char *decode_scan(jd_state *st, const uint8_t *data, uint64_t len, uint64_t pos,
                        conv_ctx *cx) {
    jb_reader r = {data, len, pos, 0, 0, 0, 0, jpeg::simd_level() != jpeg::SIMD_PORTABLE};
    int32_t counter = st->restart;
    int32_t coef[64] = {};
    int32_t my = 0;
    for (; my < st->mcus_y; ++my) {
        start_strips(st, my);
        for (int32_t mx = 0; mx < st->mcus_x; ++mx) {
            for (int32_t ci = 0; ci < st->ncomp; ++ci) {
                jpeg_comp *c = &st->comp[ci];
                for (int32_t by = 0; by < c->v; ++by) {
                    for (int32_t bx = 0; bx < c->h; ++bx) {
                        block_end e = decode_block(&r, c, 8 * (mx * c->h + bx), 8 * by, coef);
                        if (e == BLOCK_STOP) goto end_check;
                        if (e == BLOCK_MARKER) {
                            // Skip the rest of this block row; the bits after the marker's FF
                            // are read as data.
                            r.status = 0;
                            break;
                        }
                    }
                }
            }
            if (st->restart > 0 && --counter == 0) {
                // T.81 §F.1.2.3: at a restart point the bits left in the byte are padding and an
                // RSTm marker follows; any m is accepted.
                const uint64_t at = jb_pos(&r);
                if (at + 1 < len && data[at] == 0xFF && data[at + 1] >= 0xD0 &&
                    data[at + 1] <= 0xD7) {
                    r.pos = at + 2;
                    r.nbits = 0;
                    r.acc = 0;
                    for (int32_t ci = 0; ci < st->ncomp; ++ci) st->comp[ci].pred = 0;
                    counter = st->restart;
                } else {
                    goto end_check;
                }
            }
        }
        convert_mcu_row(st, cx, my);
    }
    return nullptr;
end_check:
    // A stop right before the end-of-image marker keeps what was decoded: the rest of the planes
    // is 0.
    const uint64_t at = jb_pos(&r);
    if (at + 1 < len && data[at] == 0xFF && data[at + 1] == 0xD9) {
        convert_mcu_row(st, cx, my);
        for (int32_t m = my + 1; m < st->mcus_y; ++m) {
            start_strips(st, m);
            convert_mcu_row(st, cx, m);
        }
        return nullptr;
    }
    return "jpeg: decode error in scan data";
}

// A progressive frame (T.81 Annex G), or a sequential one that the single-scan walk cannot take:
// all its scans are read as coefficients, then every block goes through the same inverse
// transform, planes and colour conversion as a sequential one. Any planes st holds are replaced.
const char *decode_coefficients(jd_state *st, const uint8_t *data, uint64_t len, uint8_t **out) {
    for (int32_t i = 0; i < 4; ++i) {
        free(st->comp[i].plane);
        st->comp[i].plane = nullptr;
    }
    jpeg::coef_image img;
    const char *msg = jpeg::read_coefficients(data, len, false, &img);
    if (msg != nullptr) return msg;
    mem::scope_exit release_img([&img] { jpeg::coef_release(&img); });
    if (img.ncomp != st->ncomp) return "jpeg: unsupported SOF";
    if (img.app14_len >= 14) st->adobe = img.app14[12];  // as the sequential walk reads it
    st->transform = img.app14_len >= 12 ? img.app14[11] : -1;
    st->jfif = img.jfif_len > 0;
    msg = luma_frame(st);
    if (msg != nullptr) return msg;
    // One MCU row at a time: its blocks into strips of the planes, then the output rows that
    // map to it, while the strips are still in cache.
    msg = alloc_planes(st, true);
    if (msg != nullptr) return msg;
    conv_ctx cx;
    if (!conv_init(st, &cx)) return "jpeg: out of memory";
    for (int32_t i = 0; i < st->ncomp; ++i) {
        for (int k = 0; k < 64; ++k) st->comp[i].quant[jpeg::ZZ[k]] = img.comp[i].quant[k];
    }
    for (int32_t m = 0; m < st->mcus_y; ++m) {
        for (int32_t i = 0; i < st->ncomp; ++i) {
            jpeg_comp *c = &st->comp[i];
            const jpeg::coef_comp *cc = &img.comp[i];
            c->strip_row0 = 8 * c->v * m;
            for (int32_t by = c->v * m; by < c->v * (m + 1); ++by) {
                for (int32_t bx = 0; bx < cc->bw; ++bx) {
                    const int16_t *z =
                        cc->coef + 64 * (static_cast<size_t>(by) * static_cast<size_t>(cc->bw) +
                                         static_cast<size_t>(bx));
                    int32_t coef[64];
                    for (int k = 0; k < 64; ++k) coef[jpeg::ZZ[k]] = z[k];
                    if (!c->skip_idct) put_block(c, coef, 8 * bx, 8 * by - c->strip_row0);
                }
            }
        }
        convert_mcu_row(st, &cx, m);
    }
    *out = cx.out.release();
    return nullptr;
}

// Whether a sequential frame's first scan, with read_sos's result msg, goes to the coefficient
// reader rather than the single-scan walk, which decodes one scan of MCUs holding every
// component's h x v blocks.
bool needs_coefficients(const jd_state *st, const char *msg) {
    // T.81 §B.2.3: a sequential frame may code its components in separate scans.
    if (msg != nullptr) return st->partial_scan;
    // T.81 §A.2.2: a one-component scan is non-interleaved, one block per MCU whatever the
    // sampling factors; only 1 x 1 gives the walk's layout.
    return st->ncomp == 1 && (st->comp[0].h != 1 || st->comp[0].v != 1);
}

// Whether the walk's MCU layout put every block of the frame where T.81 puts it. A one-component
// scan codes its blocks in raster order (T.81 §A.2.2); the walk reads MCUs of h x v blocks, and
// where the first blocks it reads are not those of the raster order, the samples it decoded are
// misplaced, so nu_jpeg_decode_impl refuses them rather than return a scrambled image. (Blocks
// it reads past the frame's find the end of the data.)
bool blocks_in_place(const jd_state *st) {
    const jpeg_comp *c = &st->comp[0];
    if (st->ncomp != 1 || (c->h == 1 && c->v == 1)) return true;
    const int64_t cw = (st->width + 7) / 8, n = cw * ((st->height + 7) / 8);
    int64_t k = 0;
    for (int64_t my = 0; my < st->mcus_y; ++my) {
        for (int64_t mx = 0; mx < st->mcus_x; ++mx) {
            for (int64_t by = 0; by < c->v; ++by) {
                for (int64_t bx = 0; bx < c->h; ++bx, ++k) {
                    if (k == n) return true;
                    if (mx * c->h + bx != k % cw || my * c->v + by != k / cw) return false;
                }
            }
        }
    }
    return true;
}

// The whole decode; null on success with *out set, else the message.
const char *decode(jd_state *st, const uint8_t *data, uint64_t len, uint8_t **out) {
    if (len < 6) return "jpeg: no scan data";
    // Bytes 0 and 1 are taken to be SOI.
    uint64_t n = 2;
    if (data[n] != 0xFF) return "jpeg: corrupt stream";
    for (;;) {
        uint64_t f = n;
        while (f + 1 < len && data[f + 1] == 0xFF) ++f;  // fill bytes (T.81 §B.1.1.2)
        if (f + 1 >= len) return "jpeg: no scan data";
        uint32_t c = data[f + 1];
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD9)) {
            n = f + 2;  // TEM, RSTm, SOI, EOI stand alone; EOI here does not end the walk
        } else if (c == 0x00) {
            n = f + 1;  // a stuffed zero is no marker: the walk fails on that byte
        } else {
            if (f + 4 > len) return "jpeg: no scan data";
            uint32_t seg = be16(data + f + 2);
            if (seg < 2) return "jpeg: bad segment length";
            if (f + 2 + seg > len) return "jpeg: truncated segment";
            const uint8_t *p = data + f + 4;
            uint64_t plen = seg - 2;
            const char *msg = nullptr;
            if ((c & ~2u) == 0xC0 || (c == 0xC1 && st->progressive_ok)) {
                msg = read_sof(st, p, plen);
                if (msg == nullptr && c == 0xC2 && st->progressive_ok)
                    return decode_coefficients(st, data, len, out);
                st->progressive_frame = c == 0xC2;
            } else if (c == 0xDB) {
                msg = read_dqt(st, p, plen);
            } else if (c == 0xC4) {
                msg = read_dht(st, p, plen);
            } else if (c == 0xDD) {
                if (plen >= 2) st->restart = static_cast<int32_t>(be16(p));
            } else if (c == 0xEE) {
                if (plen >= 14 && memcmp(p, "Adobe", 5) == 0) st->adobe = p[12];
                if (plen >= 12 && memcmp(p, "Adobe", 5) == 0) st->transform = p[11];
            } else if (c == 0xE0) {
                if (plen >= 14 && memcmp(p, "JFIF", 5) == 0) st->jfif = true;
            } else if (c == 0xDA) {
                msg = read_sos(st, p, plen);
                if (st->progressive_ok && needs_coefficients(st, msg))
                    return decode_coefficients(st, data, len, out);
                // Without progressive decoding a progressive frame is refused at its first scan
                // header, as the baseline decoder refused it: that scan codes DC coefficients
                // only (T.81 §G.1.1.1), so no DHT before it usually defines the AC table its
                // header names. The same text stands where the tables happen to be defined:
                // read as a sequential scan, a progressive one gives wrong samples.
                if (msg == nullptr && st->progressive_frame) msg = "jpeg: missing Huffman table";
                if (msg == nullptr) msg = luma_frame(st);
                if (msg == nullptr) msg = alloc_planes(st, true);
                if (msg != nullptr) return msg;
                // Without room for the output the scan is still read, for its message.
                conv_ctx cx;
                const bool room = conv_init(st, &cx);
                if (!room) cx.out = mem::owner<uint8_t>();
                msg = decode_scan(st, data, len, f + 2 + seg, &cx);
                // The scan data is damaged or cut short (libjpeg-style readers still give an
                // image): the coefficient reader keeps what decodes and leaves the rest 0.
                if (msg != nullptr && st->progressive_ok && room)
                    return decode_coefficients(st, data, len, out);
                if (msg != nullptr) return msg;
                if (!room) return "jpeg: out of memory";
                if (!blocks_in_place(st)) return "jpeg: one component sampled other than 1 x 1";
                *out = cx.out.release();
                return nullptr;
            }
            if (msg != nullptr) return msg;
            n = f + 2 + seg;
        }
        if (n + 4 > len) return "jpeg: no scan data";
        if (data[n] != 0xFF) return "jpeg: corrupt stream";
    }
}

}  // namespace

namespace jpeg {

const char *set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_msg, sizeof s_msg, fmt, ap);
    va_end(ap);
    return s_msg;
}

uint8_t *decode_mem(const uint8_t *data, uint64_t len, const decode_options *opts, int32_t *width,
                    int32_t *height, const char **error) {
    if (height != nullptr) *height = 0;
    if (width != nullptr) *width = 0;
    if (data == nullptr) len = 0;
    jd_state st;
    memset(&st, 0, sizeof st);
    st.progressive_ok = opts != nullptr && opts->progressive;
    st.luma = opts != nullptr && opts->luma;
    st.transform = -1;
    uint8_t *out = nullptr;
    const char *msg = decode(&st, data, len, &out);
    release(&st);
    if (msg != nullptr) {
        const char *text = jpeg::set_error("%s", msg);
        if (error != nullptr) *error = text;
        return nullptr;
    }
    if (width != nullptr) *width = st.width;
    if (height != nullptr) *height = st.height;
    return out;
}

}  // namespace jpeg

extern "C" {

uint8_t *nu_jpeg_decode_impl(const uint8_t *data, uint64_t len, int32_t *width, int32_t *height,
                             const char **error) {
    return jpeg::decode_mem(data, len, nullptr, width, height, error);
}

}  // extern "C"
