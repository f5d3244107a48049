// JPEG streams as quantised coefficients: a reader for sequential and progressive Huffman-coded
// frames (ITU-T T.81 Annexes B, F.2 and G.2) and the lossless rewrite built on it.
//
// The reader keeps every coefficient of every block, as the scans leave them, without any
// transform: the progressive decoder turns them into samples, and optimize_lossless writes them
// again as one baseline scan with tables optimal for them. In strict mode anything the reader
// cannot account for exactly (damaged data, missing restart markers, inconsistent successive
// approximation) fails, so that what it returns is what every conforming decoder sees.
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

// As the sample decoder: frames above this many pixels are refused before any allocation.
constexpr uint64_t MAX_PIXELS = 200000000;
// T.81 §B.2.3: at most 10 blocks in the MCU of an interleaved scan.
constexpr int32_t MAX_MCU_BLOCKS = 10;
// Successive approximation bit positions (T.81 §B.2.3: Ah, Al at most 13).
constexpr int32_t MAX_AL = 13;

// A Huffman table for decoding: codes of up to 8 bits through an 8-bit lookahead, longer ones
// by comparing against the largest code of each length (T.81 §F.2.2.3).
struct huff_dec {
    uint8_t look_len[256];  // 0: no code of 8 bits or less starts with these bits
    uint8_t look_sym[256];
    int32_t maxcode[17];  // by length, -1 where no code has that length
    int32_t valoff[17];   // symbol index minus code value, by length
    uint8_t syms[256];
    // By the next 9 bits: length << 8 | symbol of what the lookahead and the comparisons above
    // find within 9 bits, 0 when the code is longer (or none matches).
    uint16_t look9[512];
    bool defined;
};

// Entropy-coded bits, most significant first, with byte stuffing undone. At a marker (or the end
// of the data) zero bits are fed; `fake` counts them so that using one shows as an overrun.
struct bit_reader {
    const uint8_t *d;
    uint64_t len;
    uint64_t pos;  // next byte to load; at a marker, its FF
    uint64_t acc;
    int32_t n;     // bits in acc
    int32_t fake;  // of them, fed zeros at the low end
    bool hit;      // a marker or the end of the data was reached
    bool fast;     // bytes eight at a time, codes by the 9-bit table
};

// Loads bytes until more than 56 bits wait. The bits, the position and `hit` after any fill do
// not depend on when fills happen: a fill never passes a marker, and reaches every byte up to
// 56 bits past the bits in use.
[[gnu::noinline]] void br_fill_at(bit_reader *r) {
    if (r->fast && !r->hit && r->n <= 56 && r->len - r->pos >= 8) {
        // Up to seven bytes at once when none of the next eight is an FF; the loop below then
        // takes what the byte-by-byte fill would take after them.
        uint64_t word;
        memcpy(&word, r->d + r->pos, 8);
        word = __builtin_bswap64(word);
        const uint64_t inv = ~word;  // a zero byte of inv is an FF of the data
        if (((inv - 0x0101010101010101u) & ~inv & 0x8080808080808080u) == 0) {
            int32_t nb = (64 - r->n) / 8;
            if (nb > 7) nb = 7;
            r->acc = r->acc << (8 * nb) | word >> (64 - 8 * nb);
            r->pos += static_cast<uint64_t>(nb);
            r->n += 8 * nb;
        }
    }
    while (r->n <= 56) {
        if (!r->hit && r->pos < r->len) {
            uint8_t b = r->d[r->pos];
            if (b == 0xFF) {
                if (r->pos + 1 < r->len && r->d[r->pos + 1] == 0x00) {
                    r->pos += 2;
                } else {
                    r->hit = true;
                    continue;
                }
            } else {
                ++r->pos;
            }
            r->acc = r->acc << 8 | b;
        } else {
            r->acc <<= 8;
            r->fake += 8;
        }
        r->n += 8;
    }
}

// br_fill through a copy, so that the caller's reader never has its address taken and can
// stay in registers.
inline void br_fill(bit_reader *r) {
    bit_reader copy = *r;
    br_fill_at(&copy);
    *r = copy;
}

inline uint32_t br_peek(bit_reader *r, int32_t k) {
    if (r->n < k) br_fill(r);
    return static_cast<uint32_t>(r->acc >> (r->n - k)) & ((uint32_t{1} << k) - 1);
}

inline void br_skip(bit_reader *r, int32_t k) {
    r->n -= k;
}

inline bool br_overrun(const bit_reader *r) {
    return r->n < r->fake;
}

inline uint32_t br_bits(bit_reader *r, int32_t k) {
    if (k == 0) return 0;
    uint32_t v = br_peek(r, k);
    br_skip(r, k);
    return v;
}

// RECEIVE and EXTEND (T.81 Figure F.12), 1 <= s <= 16.
inline int32_t br_value(bit_reader *r, int32_t s) {
    int32_t v = static_cast<int32_t>(br_bits(r, s));
    if (v < (1 << (s - 1))) v -= (1 << s) - 1;
    return v;
}

// Next symbol, or -1 for bits no code matches.
inline int32_t br_huff(bit_reader *r, const huff_dec *t) {
    if (r->fast) {
        const uint32_t bits16 = br_peek(r, 16);
        const uint32_t e = t->look9[bits16 >> 7];
        if (e != 0) {
            br_skip(r, static_cast<int32_t>(e >> 8));
            return static_cast<int32_t>(e & 0xFF);
        }
        for (int32_t l = 10; l <= 16; ++l) {
            int32_t code = static_cast<int32_t>(bits16 >> (16 - l));
            if (code <= t->maxcode[l]) {
                br_skip(r, l);
                return t->syms[t->valoff[l] + code];
            }
        }
        return -1;
    }
    uint32_t p = br_peek(r, 8);
    if (t->look_len[p] != 0) {
        br_skip(r, t->look_len[p]);
        return t->look_sym[p];
    }
    uint32_t bits16 = br_peek(r, 16);
    for (int32_t l = 9; l <= 16; ++l) {
        int32_t code = static_cast<int32_t>(bits16 >> (16 - l));
        if (code <= t->maxcode[l]) {
            br_skip(r, l);
            return t->syms[t->valoff[l] + code];
        }
    }
    return -1;
}

// Drops what is left of the current byte (padding before a marker, T.81 §F.1.2.3) and reports
// whether data was left over: whole bytes before the marker, or no marker at all.
bool br_align(bit_reader *r) {
    int32_t real = r->n - r->fake;
    if (real < 0) real = 0;
    r->n -= real % 8;
    br_fill(r);  // reaches the marker unless data bytes stand before it
    return r->n - r->fake > 0 || !r->hit;
}

inline uint32_t be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

struct reader_state {
    jpeg::coef_image *img;
    bool strict;
    bool progressive;
    bool frame;
    int32_t restart;
    uint16_t qt[4][64];
    bool qt_defined[4];
    huff_dec dc[4], ac[4];
    // Per component: the table latched at the first scan, whether an interleaved scan covered
    // it, and (progressive) the successive approximation position of each coefficient, -1 before
    // its first scan.
    bool latched[4];
    bool interleaved[4];
    bool seq_done[4];
    int8_t coef_bits[4][64];
    // Blocks the scans read so far visit, and the most they may visit (jpeg::MAX_SCAN_PASSES).
    uint64_t work, budget;
};

const char *read_dht(reader_state *st, const uint8_t *p, uint64_t n) {
    uint64_t at = 0;
    while (at < n) {
        uint32_t tc = p[at] >> 4, th = p[at] & 15;
        if (tc > 1 || th > 3) return "jpeg: bad DHT";
        if (at + 17 > n) return "jpeg: truncated DHT";
        const uint8_t *counts = p + at + 1;
        uint32_t total = 0;
        for (int l = 0; l < 16; ++l) total += counts[l];
        if (total > 256 || at + 17 + total > n) return "jpeg: bad DHT";
        huff_dec *t = tc == 0 ? &st->dc[th] : &st->ac[th];
        memset(t, 0, sizeof *t);
        memcpy(t->syms, counts + 16, total);
        uint32_t code = 0, k = 0;
        for (int32_t l = 1; l <= 16; ++l) {
            uint32_t cnt = counts[l - 1];
            t->valoff[l] = static_cast<int32_t>(k) - static_cast<int32_t>(code);
            t->maxcode[l] = cnt == 0 ? -1 : static_cast<int32_t>(code + cnt - 1);
            for (uint32_t i = 0; i < cnt; ++i, ++code, ++k) {
                if (code >= (1u << l)) return "jpeg: bad DHT";
                if (l <= 8) {
                    uint32_t first = code << (8 - l), count = 1u << (8 - l);
                    for (uint32_t j = 0; j < count; ++j) {
                        t->look_len[first + j] = static_cast<uint8_t>(l);
                        t->look_sym[first + j] = t->syms[k];
                    }
                }
            }
            code <<= 1;
        }
        for (uint32_t p9 = 0; p9 < 512; ++p9) {
            const uint32_t p8 = p9 >> 1;
            uint32_t e = 0;
            if (t->look_len[p8] != 0) {
                e = static_cast<uint32_t>(t->look_len[p8]) << 8 | t->look_sym[p8];
            } else if (static_cast<int32_t>(p9) <= t->maxcode[9]) {
                e = 9u << 8 | t->syms[t->valoff[9] + static_cast<int32_t>(p9)];
            }
            t->look9[p9] = static_cast<uint16_t>(e);
        }
        t->defined = true;
        at += 17 + total;
    }
    return nullptr;
}

const char *read_dqt(reader_state *st, const uint8_t *p, uint64_t n) {
    uint64_t at = 0;
    while (at < n) {
        uint32_t pq = p[at] >> 4, tq = p[at] & 15;
        if (pq > 1 || tq > 3) return "jpeg: bad quant table id";
        uint64_t size = pq != 0 ? 129 : 65;
        if (at + size > n) return "jpeg: truncated DQT";
        for (uint64_t k = 0; k < 64; ++k) {
            uint32_t q = pq != 0 ? be16(p + at + 1 + 2 * k) : p[at + 1 + k];
            if (q == 0) return "jpeg: bad quant value";
            st->qt[tq][k] = static_cast<uint16_t>(q);
        }
        st->qt_defined[tq] = true;
        at += size;
    }
    return nullptr;
}

const char *read_sof(reader_state *st, uint32_t marker, const uint8_t *p, uint64_t n) {
    if (st->frame) return "jpeg: second frame header";
    if (n < 6) return "jpeg: bad SOF";
    if (p[0] != 8) return "jpeg: only 8-bit samples supported";
    jpeg::coef_image *img = st->img;
    img->height = static_cast<int32_t>(be16(p + 1));
    img->width = static_cast<int32_t>(be16(p + 3));
    img->ncomp = p[5];
    if (img->height == 0) return "jpeg: DNL not supported";
    if (img->ncomp != 1 && img->ncomp != 3 && img->ncomp != 4) return "jpeg: unsupported SOF";
    if (img->width == 0 ||
        static_cast<uint64_t>(img->width) * static_cast<uint64_t>(img->height) > MAX_PIXELS) {
        return "jpeg: unsupported SOF";
    }
    if (n < 6 + 3 * static_cast<uint64_t>(img->ncomp)) return "jpeg: bad SOF";
    for (int32_t i = 0; i < img->ncomp; ++i) {
        jpeg::coef_comp *c = &img->comp[i];
        const uint8_t *q = p + 6 + 3 * i;
        c->id = q[0];
        c->h = static_cast<uint8_t>(q[1] >> 4);
        c->v = static_cast<uint8_t>(q[1] & 15);
        c->tq = q[2];
        if (c->h < 1 || c->h > 4 || c->v < 1 || c->v > 4 || c->tq > 3) {
            return "jpeg: bad component spec";
        }
        for (int32_t j = 0; j < i; ++j) {
            if (img->comp[j].id == c->id) return "jpeg: bad component spec";
        }
    }
    st->progressive = marker == 0xC2;
    st->frame = true;
    if (!jpeg::coef_alloc(img)) return "jpeg: out of memory";
    uint64_t blocks = 0;
    for (int32_t i = 0; i < img->ncomp; ++i) {
        blocks += static_cast<uint64_t>(img->comp[i].bw) * static_cast<uint64_t>(img->comp[i].bh);
    }
    st->budget = blocks * jpeg::MAX_SCAN_PASSES;  // below 2^40 under MAX_PIXELS
    memset(st->coef_bits, -1, sizeof st->coef_bits);
    return nullptr;
}

// A coefficient from a scan's arithmetic, if it fits the 16-bit store.
inline bool fits(int32_t v) {
    return v >= -32768 && v <= 32767;
}

struct scan {
    int32_t ns;
    int32_t ci[4];
    const huff_dec *dc[4];
    const huff_dec *ac[4];
    int32_t ss, se, ah, al;
    int32_t pred[4];
    uint32_t eobrun;
};

// Bit k set for each k with z[k] != 0.
inline uint64_t nonzero_mask(const int16_t *z) {
#ifdef __SSE2__
    uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 8));
        __m128i e = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e)) ^ 0xFFFFu) << k;
    }
    return m;
#else
    uint64_t m = 0;
    for (int k = 0; k < 64; ++k) m |= static_cast<uint64_t>(z[k] != 0) << k;
    return m;
#endif
}

// One block of the scan. False on data that no valid stream holds.
bool decode_block(const reader_state *st, scan *sc, int32_t k_comp, bit_reader *r, int16_t *z) {
    if (!st->progressive) {
        int32_t s = br_huff(r, sc->dc[k_comp]);
        if (s < 0 || s > 11) return false;
        int32_t diff = s == 0 ? 0 : br_value(r, s);
        int32_t v = sc->pred[k_comp] + diff;
        if (!fits(v)) return false;
        sc->pred[k_comp] = v;
        z[0] = static_cast<int16_t>(v);
        for (int32_t k = 1; k < 64;) {
            int32_t rs = br_huff(r, sc->ac[k_comp]);
            if (rs < 0) return false;
            int32_t run = rs >> 4, size = rs & 15;
            if (size == 0) {
                // T.81 Table F.1 defines only EOB (0/0) and ZRL (15/0) of size 0; decoders
                // disagree on the others, so no stream holding them is taken.
                if (run == 0) break;
                if (run != 15) return false;
                k += 16;
                if (k > 64) return false;
                continue;
            }
            k += run;
            if (k > 63) return false;
            z[k] = static_cast<int16_t>(br_value(r, size));
            ++k;
        }
        return true;
    }
    const int32_t p1 = 1 << sc->al;
    if (sc->ss == 0) {
        if (sc->ah == 0) {
            int32_t s = br_huff(r, sc->dc[k_comp]);
            if (s < 0 || s > 11) return false;
            int32_t diff = s == 0 ? 0 : br_value(r, s);
            int32_t v = sc->pred[k_comp] + diff;
            if (!fits(v) || !fits(v * p1)) return false;
            sc->pred[k_comp] = v;
            z[0] = static_cast<int16_t>(v * p1);
        } else if (br_bits(r, 1) != 0) {
            z[0] = static_cast<int16_t>(z[0] | p1);
        }
        return true;
    }
    const huff_dec *ac = sc->ac[k_comp];
    if (sc->ah == 0) {
        // T.81 §G.1.2.2: first AC scan, with end-of-band runs across blocks.
        if (sc->eobrun > 0) {
            --sc->eobrun;
            return true;
        }
        for (int32_t k = sc->ss; k <= sc->se;) {
            int32_t rs = br_huff(r, ac);
            if (rs < 0) return false;
            int32_t run = rs >> 4, size = rs & 15;
            if (size == 0) {
                if (run == 15) {
                    k += 16;
                    if (k > sc->se + 1) return false;
                    continue;
                }
                sc->eobrun = (1u << run) + br_bits(r, run) - 1;
                break;
            }
            k += run;
            if (k > sc->se) return false;
            int32_t v = br_value(r, size) * p1;
            if (!fits(v)) return false;
            z[k] = static_cast<int16_t>(v);
            ++k;
        }
        return true;
    }
    // T.81 §G.1.2.3: refinement. Each coefficient already non-zero takes one correction bit as
    // the scan passes it; a new coefficient (magnitude 1 at this bit) lands on the run-th zero.
    auto refine = [&](int16_t *c) {
        if (br_bits(r, 1) != 0 && (*c & p1) == 0) {
            *c = static_cast<int16_t>(*c >= 0 ? *c + p1 : *c - p1);
        }
    };
    int32_t k = sc->ss;
    if (r->fast) {
        // The same walk over a mask of the non-zero coefficients of the band: each one takes
        // its correction bit in order, and zeros are counted off without visiting the rest.
        const uint64_t band = (~uint64_t{0} >> (63 - sc->se)) & (~uint64_t{0} << sc->ss);
        uint64_t nz = nonzero_mask(z) & band;
        // Refines the non-zero coefficients at positions from..to-1.
        auto refine_range = [&](int32_t from, int32_t to) {
            uint64_t m = nz & (~uint64_t{0} << from);
            if (to < 64) m &= ~(~uint64_t{0} << to);
            for (; m != 0; m &= m - 1) refine(&z[__builtin_ctzll(m)]);
        };
        if (sc->eobrun == 0) {
            while (k <= sc->se) {
                int32_t rs = br_huff(r, ac);
                if (rs < 0) return false;
                int32_t run = rs >> 4, size = rs & 15;
                int32_t val = 0;
                if (size != 0) {
                    if (size != 1) return false;
                    val = br_bits(r, 1) != 0 ? p1 : -p1;
                } else if (run != 15) {
                    sc->eobrun = (1u << run) + br_bits(r, run);
                    break;
                }
                // The zero the new coefficient lands on: the run-th after k's own zeros.
                uint64_t zeros = ~nz & band & (~uint64_t{0} << k);
                for (; run > 0 && zeros != 0; --run) zeros &= zeros - 1;
                if (zeros == 0) {
                    refine_range(k, sc->se + 1);
                    return false;
                }
                const int32_t at = __builtin_ctzll(zeros);
                refine_range(k, at);
                k = at;
                if (val != 0) {
                    z[k] = static_cast<int16_t>(val);
                    nz |= uint64_t{1} << k;
                }
                ++k;
            }
        }
        if (sc->eobrun > 0) {
            if (k <= sc->se) refine_range(k, sc->se + 1);
            --sc->eobrun;
        }
        return true;
    }
    if (sc->eobrun == 0) {
        while (k <= sc->se) {
            int32_t rs = br_huff(r, ac);
            if (rs < 0) return false;
            int32_t run = rs >> 4, size = rs & 15;
            int32_t val = 0;
            if (size != 0) {
                if (size != 1) return false;
                val = br_bits(r, 1) != 0 ? p1 : -p1;
            } else if (run != 15) {
                sc->eobrun = (1u << run) + br_bits(r, run);
                break;
            }
            for (;;) {
                if (k > sc->se) return false;
                if (z[k] != 0) {
                    refine(&z[k]);
                } else {
                    if (run == 0) break;
                    --run;
                }
                ++k;
            }
            if (val != 0) z[k] = static_cast<int16_t>(val);
            ++k;
        }
    }
    if (sc->eobrun > 0) {
        for (; k <= sc->se; ++k) {
            if (z[k] != 0) refine(&z[k]);
        }
        --sc->eobrun;
    }
    return true;
}

// Position of the next marker's FF from `pos` (after any fill bytes), skipping entropy-coded
// bytes and, unless `rst`, restart markers too; len when there is none.
uint64_t next_marker(const uint8_t *d, uint64_t len, uint64_t pos, bool rst = false) {
    while (pos + 1 < len) {
        if (d[pos] == 0xFF && d[pos + 1] != 0x00 && d[pos + 1] != 0xFF &&
            (rst || d[pos + 1] < 0xD0 || d[pos + 1] > 0xD7)) {
            return pos;
        }
        ++pos;
    }
    return len;
}

// Reads the scan header and its entropy-coded data from *pos (set to where the walk goes on).
const char *read_scan(reader_state *st, const uint8_t *p, uint64_t n, const uint8_t *d,
                      uint64_t len, uint64_t *pos) {
    jpeg::coef_image *img = st->img;
    if (!st->frame) return "jpeg: scan before frame";
    if (n < 1) return "jpeg: bad SOS";
    scan sc = {};
    sc.ns = p[0];
    if (sc.ns < 1 || sc.ns > 4 || n < 4 + 2 * static_cast<uint64_t>(sc.ns)) return "jpeg: bad SOS";
    for (int32_t i = 0; i < sc.ns; ++i) {
        int32_t id = p[1 + 2 * i], sel = p[2 + 2 * i];
        int32_t ci = -1;
        for (int32_t j = 0; j < img->ncomp; ++j) {
            if (img->comp[j].id == id) ci = j;
        }
        if (ci < 0) return "jpeg: unknown SOS component";
        // T.81 §B.2.3: scan components follow the frame's order (some decoders take the MCU
        // in frame order whatever the scan says, so no other order is read alike).
        if (i > 0 && ci <= sc.ci[i - 1]) return "jpeg: bad SOS";
        sc.ci[i] = ci;
        if ((sel >> 4) > 3 || (sel & 15) > 3) return "jpeg: bad SOS";
        sc.dc[i] = &st->dc[sel >> 4];
        sc.ac[i] = &st->ac[sel & 15];
    }
    const uint8_t *tail = p + 1 + 2 * sc.ns;
    sc.ss = tail[0];
    sc.se = tail[1];
    sc.ah = tail[2] >> 4;
    sc.al = tail[2] & 15;
    if (!st->progressive) {
        if (sc.ss != 0 || sc.se != 63 || sc.ah != 0 || sc.al != 0) return "jpeg: bad SOS";
    } else {
        if (sc.ss > sc.se || sc.se > 63 || (sc.ss == 0 && sc.se != 0) ||
            (sc.ss > 0 && sc.ns != 1) || sc.al > MAX_AL || sc.ah > MAX_AL) {
            return "jpeg: bad progressive scan";
        }
    }
    int32_t blocks = 0;
    for (int32_t i = 0; i < sc.ns; ++i) {
        const int32_t ci = sc.ci[i];
        jpeg::coef_comp *c = &img->comp[ci];
        blocks += c->h * c->v;
        bool need_dc = !st->progressive || (sc.ss == 0 && sc.ah == 0);
        bool need_ac = !st->progressive ? true : sc.ss > 0;
        if ((need_dc && !sc.dc[i]->defined) || (need_ac && !sc.ac[i]->defined)) {
            return "jpeg: missing Huffman table";
        }
        if (!st->latched[ci]) {
            if (!st->qt_defined[c->tq]) return "jpeg: missing quant table";
            memcpy(c->quant, st->qt[c->tq], sizeof c->quant);
            st->latched[ci] = true;
        }
        if (sc.ns > 1) st->interleaved[ci] = true;
        if (!st->progressive) {
            if (st->seq_done[ci] && st->strict) return "jpeg: component in two scans";
            st->seq_done[ci] = true;
            continue;
        }
        // Successive approximation must follow T.81 §G.1.1.1.1: a first scan (Ah 0) of bands
        // not yet seen, then refinements one bit at a time; AC bands only after the DC one.
        if (st->strict) {
            if (sc.ss > 0 && st->coef_bits[ci][0] < 0) return "jpeg: AC scan before DC";
            for (int32_t k = sc.ss; k <= sc.se; ++k) {
                int32_t had = st->coef_bits[ci][k];
                if (sc.ah == 0 ? had >= 0 : (had != sc.ah || sc.al != sc.ah - 1)) {
                    return "jpeg: bad successive approximation";
                }
            }
        }
        for (int32_t k = sc.ss; k <= sc.se; ++k) st->coef_bits[ci][k] = static_cast<int8_t>(sc.al);
    }
    if (sc.ns > 1 && blocks > MAX_MCU_BLOCKS) return "jpeg: too many blocks per MCU";

    const bool fast = jpeg::simd_level() != jpeg::SIMD_PORTABLE;
    bit_reader r = {d, len, *pos, 0, 0, 0, false, fast};
    int32_t units_x, units_y;
    const jpeg::coef_comp *c0 = &img->comp[sc.ci[0]];
    if (sc.ns == 1) {
        units_x = c0->cw;
        units_y = c0->ch;
    } else {
        units_x = img->mcus_x;
        units_y = img->mcus_y;
    }
    const uint64_t units = static_cast<uint64_t>(units_x) * static_cast<uint64_t>(units_y);
    st->work += units * static_cast<uint64_t>(sc.ns == 1 ? 1 : blocks);
    if (st->work > st->budget) return "jpeg: scans exceed the work budget";
    uint32_t counter = 0, next_rst = 0;
    bool broken = false;
    // The unit's column and row, counted along (u % units_x and u / units_x).
    int32_t ux = -1, uy = 0;
    for (uint64_t u = 0; u < units && !broken; ++u) {
        if (++ux == units_x) {
            ux = 0;
            ++uy;
        }
        if (st->restart > 0 && u > 0 && counter == static_cast<uint32_t>(st->restart)) {
            // T.81 §F.1.2.3: padding, then RSTm with m counting modulo 8.
            counter = 0;
            bool left = br_align(&r);
            uint64_t at = r.pos;
            while (at + 1 < len && d[at] == 0xFF && d[at + 1] == 0xFF) ++at;
            bool rst =
                r.hit && at + 1 < len && d[at] == 0xFF && d[at + 1] >= 0xD0 && d[at + 1] <= 0xD7;
            if (left || !rst || (st->strict && d[at + 1] != 0xD0 + next_rst)) {
                if (st->strict) return "jpeg: bad restart marker";
                broken = true;
                break;
            }
            next_rst = (next_rst + 1) & 7;
            r = {d, len, at + 2, 0, 0, 0, false, fast};
            for (int32_t i = 0; i < 4; ++i) sc.pred[i] = 0;
            sc.eobrun = 0;
        }
        ++counter;
        for (int32_t i = 0; i < sc.ns && !broken; ++i) {
            jpeg::coef_comp *c = &img->comp[sc.ci[i]];
            const int32_t bh = sc.ns == 1 ? 1 : c->v, bwid = sc.ns == 1 ? 1 : c->h;
            for (int32_t y = 0; y < bh && !broken; ++y) {
                for (int32_t x = 0; x < bwid; ++x) {
                    int32_t bx = sc.ns == 1 ? ux : ux * c->h + x;
                    int32_t by = sc.ns == 1 ? uy : uy * c->v + y;
                    int16_t *z =
                        c->coef + 64 * (static_cast<size_t>(by) * static_cast<size_t>(c->bw) +
                                        static_cast<size_t>(bx));
                    if (!decode_block(st, &sc, i, &r, z) || br_overrun(&r)) {
                        broken = true;
                        break;
                    }
                }
            }
        }
    }
    if (broken) {
        if (st->strict) return "jpeg: decode error in scan data";
        *pos = next_marker(d, len, r.pos);
        return nullptr;
    }
    if (sc.eobrun > 0 && st->strict) return "jpeg: end-of-band run past the scan";
    // Bits after the last block (padding, or more) change no coefficient: the walk goes on at
    // the next marker, as decoders look for it.
    (void)br_align(&r);
    *pos = next_marker(d, len, r.pos);
    return nullptr;
}

// Blocks that only non-interleaved scans cover stop at cw x ch; those of the MCU grid beyond
// take the DC of the nearest covered block, the cheapest filler for an interleaved scan.
void fill_padding(reader_state *st) {
    jpeg::coef_image *img = st->img;
    for (int32_t i = 0; i < img->ncomp; ++i) {
        jpeg::coef_comp *c = &img->comp[i];
        if (st->interleaved[i] || img->ncomp == 1) continue;
        for (int32_t by = 0; by < c->bh; ++by) {
            for (int32_t bx = 0; bx < c->bw; ++bx) {
                if (bx < c->cw && by < c->ch) continue;
                int32_t sx = bx < c->cw ? bx : c->cw - 1, sy = by < c->ch ? by : c->ch - 1;
                c->coef[64 * (static_cast<size_t>(by) * static_cast<size_t>(c->bw) +
                              static_cast<size_t>(bx))] =
                    c->coef[64 * (static_cast<size_t>(sy) * static_cast<size_t>(c->bw) +
                                  static_cast<size_t>(sx))];
            }
        }
    }
}

const char *read_all(reader_state *st, const uint8_t *d, uint64_t len) {
    if (len < 4 || d[0] != 0xFF || d[1] != 0xD8) return "jpeg: not a JPEG stream";
    uint64_t at = 2;
    bool scanned = false;
    for (;;) {
        if (at >= len) break;
        if (d[at] != 0xFF) {
            if (st->strict || !scanned) return "jpeg: corrupt stream";
            break;
        }
        uint64_t f = at;
        while (f + 1 < len && d[f + 1] == 0xFF) ++f;
        if (f + 1 >= len) break;
        uint32_t c = d[f + 1];
        if (c == 0xD9) {
            if (!scanned) return "jpeg: no scan data";
            return nullptr;
        }
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD8)) {
            if (st->strict) return "jpeg: misplaced marker";
            at = f + 2;
            continue;
        }
        if (c == 0x00 || f + 4 > len) return "jpeg: corrupt stream";
        uint64_t seg = be16(d + f + 2);
        if (seg < 2 || f + 2 + seg > len) return "jpeg: truncated segment";
        const uint8_t *p = d + f + 4;
        uint64_t n = seg - 2;
        const char *msg = nullptr;
        uint64_t next = f + 2 + seg;
        if (c == 0xC0 || c == 0xC1 || c == 0xC2) {
            msg = read_sof(st, c, p, n);
        } else if ((c >= 0xC3 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC) || c == 0xDE ||
                   c == 0xDF) {
            msg = "jpeg: unsupported coding process";
        } else if (c == 0xCC) {
            msg = "jpeg: arithmetic coding not supported";
        } else if (c == 0xDC) {
            msg = "jpeg: DNL not supported";
        } else if (c == 0xDB) {
            msg = read_dqt(st, p, n);
        } else if (c == 0xC4) {
            msg = read_dht(st, p, n);
        } else if (c == 0xDD) {
            if (n < 2)
                msg = "jpeg: bad DRI";
            else
                st->restart = static_cast<int32_t>(be16(p));
        } else if (c == 0xEE && !scanned) {
            if (n >= 12 && memcmp(p, "Adobe", 5) == 0) {
                // The rewrite keeps the segment byte for byte; decoding needs only its head.
                if (n > sizeof st->img->app14 && st->strict) {
                    msg = "jpeg: APP14 too long";
                } else {
                    const uint64_t keep = n < sizeof st->img->app14 ? n : sizeof st->img->app14;
                    memcpy(st->img->app14, p, keep);
                    st->img->app14_len = static_cast<int32_t>(keep);
                }
            }
        } else if (c == 0xE0 && !scanned) {
            if (n >= 14 && memcmp(p, "JFIF", 5) == 0 && st->img->jfif_len == 0) {
                memcpy(st->img->jfif, p, 14);
                st->img->jfif[12] = st->img->jfif[13] = 0;  // no thumbnail
                st->img->jfif_len = 14;
            }
        } else if (c == 0xDA) {
            msg = read_scan(st, p, n, d, len, &next);
            scanned = msg == nullptr;
        }
        if (msg != nullptr) return msg;
        at = next;
    }
    if (st->strict || !scanned) return "jpeg: no end of image";
    return nullptr;
}

}  // namespace

namespace jpeg {

const char *read_coefficients(const uint8_t *data, uint64_t len, bool strict, coef_image *img) {
    memset(img, 0, sizeof *img);
    mem::owner<reader_state> owned(mem::calloc_array<reader_state>(1));
    if (!owned) return "jpeg: out of memory";
    reader_state *st = owned.get();
    st->img = img;
    st->strict = strict;
    const char *msg = data == nullptr ? "jpeg: no data" : read_all(st, data, len);
    if (msg == nullptr && !st->frame) msg = "jpeg: no frame";
    // T.81 §B.2.3, §G.1.1.1: every component of the frame is coded in some scan. One that none
    // covers has no quantisation table in force and no coefficients, which the rewrite could
    // not reproduce (the decoder takes its samples as 128).
    for (int32_t i = 0; msg == nullptr && strict && i < img->ncomp; ++i) {
        if (!st->latched[i]) msg = "jpeg: component without a scan";
    }
    if (msg != nullptr) {
        coef_release(img);
        return msg;
    }
    fill_padding(st);
    return nullptr;
}

bool optimize_lossless(const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    return optimize_lossless_mode(src, len, PROGRESSIVE_OFF, out, out_len);
}

bool optimize_lossless_mode(const uint8_t *src, uint64_t len, int32_t mode, uint8_t **out,
                            uint64_t *out_len) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (src == nullptr || out == nullptr || out_len == nullptr) return false;
    if (mode != PROGRESSIVE_OFF && mode != PROGRESSIVE_ON && mode != PROGRESSIVE_SHORTER) {
        return false;
    }
    coef_image img;
    if (read_coefficients(src, len, true, &img) != nullptr) return false;
    mem::scope_exit release([&img] { coef_release(&img); });
    // libjpeg takes three components without JFIF or Adobe marker by their identifiers (1, 2, 3
    // YCbCr, 'R', 'G', 'B' RGB); only there does the JFIF marker decide, so only there it stays.
    bool ids_123 =
        img.ncomp == 3 && img.comp[0].id == 1 && img.comp[1].id == 2 && img.comp[2].id == 3;
    if (img.ncomp != 3 || img.app14_len > 0 || ids_123) img.jfif_len = 0;
    if (mode == PROGRESSIVE_ON) return write_progressive(&img, out, out_len);
    if (!write_baseline(&img, true, out, out_len)) return false;
    if (mode == PROGRESSIVE_SHORTER) {
        uint8_t *p = nullptr;
        uint64_t plen = 0;
        if (write_progressive(&img, &p, &plen) && plen < *out_len) {
            free(*out);
            *out = p;
            *out_len = plen;
        } else {
            free(p);
        }
    }
    return true;
}

}  // namespace jpeg
