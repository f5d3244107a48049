// Progressive JPEG writer: ITU-T T.81 Annex G (spectral selection and successive approximation,
// Huffman coding) for an image held as quantised coefficients.
//
// The scan script: the DC coefficients of every component first, their lowest bit held back
// (Al 1), and their refinement later. Each component's AC coefficients go one of two ways, the
// bands 1..5 and 6..63 for the first component of a grey or YCbCr image, 1..63 for the others:
// with successive approximation (two low bits held back on that first component, one on the
// others, then refinements a bit at a time down to Al 0), or each band whole in one scan. Both
// are coded and, per component, the shorter kept: holding bits back pays on detailed photographs,
// where the refinements code cheaply, and costs on small or smooth images, where each scan's
// header and tables weigh more. Each scan carries its own Huffman tables, optimal for the scan's
// symbols (Annex K.2), in a DHT segment before its header; the symbols are counted in one pass
// over the blocks and written in a second. No restart intervals. The decoded coefficients, and
// so the samples, are exactly those of the baseline coding of the same image.
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

// T.81 §B.2.3: at most 10 blocks in the MCU of an interleaved scan.
constexpr int32_t MAX_MCU_BLOCKS = 10;
// The largest magnitude categories this writer codes, those of baseline coefficients (T.81
// Tables F.1, F.2): the point transforms only make the values smaller.
constexpr int32_t MAX_DC_CATEGORY = 11;
constexpr int32_t MAX_AC_CATEGORY = 10;
// T.81 §G.1.2.2: an end-of-band run is at most 32767 blocks (EOB14 with 14 extra bits).
constexpr uint32_t MAX_EOBRUN = 0x7FFF;
// Correction bits held back for the blocks of a pending end-of-band run (§G.1.2.3); the run is
// written out before they could pass this, a block adding at most 63.
constexpr int32_t MAX_HELD_BITS = 1024;
constexpr int32_t MAX_SCANS = 32;

// The two ways a component's AC coefficients are sent; the writer codes both and keeps, per
// component, the shorter.
constexpr int32_t AC_BOTH = -1;       // a DC scan, in either
constexpr int32_t AC_SUCCESSIVE = 0;  // bands with the low bits held back, then refinements
constexpr int32_t AC_SPECTRAL = 1;    // the same bands, each whole in one scan

struct scan_spec {
    int32_t ns;
    int32_t comp[4];
    int32_t ss, se, ah, al;
    int32_t way;  // AC_BOTH for a DC scan, else how the component comp[0] is sent
};

struct script {
    scan_spec s[MAX_SCANS];
    int32_t n;
};

void add_scan(script *sc, int32_t ns, const int32_t *comp, int32_t ss, int32_t se, int32_t ah,
              int32_t al, int32_t way = AC_BOTH) {
    scan_spec *s = &sc->s[sc->n++];
    s->way = way;
    s->ns = ns;
    for (int32_t i = 0; i < ns; i++) s->comp[i] = comp[i];
    s->ss = ss;
    s->se = se;
    s->ah = ah;
    s->al = al;
}

// DC scans for all components: one interleaved scan when the MCU fits in 10 blocks, else one
// per component.
void add_dc_scans(script *sc, const jpeg::coef_image *img, int32_t ah, int32_t al) {
    int32_t blocks = 0;
    int32_t all[4];
    for (int32_t i = 0; i < img->ncomp; i++) {
        blocks += img->comp[i].h * img->comp[i].v;
        all[i] = i;
    }
    if (img->ncomp == 1 || blocks <= MAX_MCU_BLOCKS) {
        add_scan(sc, img->ncomp, all, 0, 0, ah, al);
        return;
    }
    for (int32_t i = 0; i < img->ncomp; i++) add_scan(sc, 1, &all[i], 0, 0, ah, al);
}

void make_script(const jpeg::coef_image *img, script *sc) {
    sc->n = 0;
    const int32_t nc = img->ncomp;
    // Luma of grey and YCbCr images is split in two bands; CMYK inks are coded alike. Each
    // component's scans of both ways follow the DC scans (refinements after the DC refinement),
    // an order T.81 §G.1.1.1.1 allows whichever way is kept.
    add_dc_scans(sc, img, 0, 1);
    for (int32_t i = 0; i < nc; i++) {
        const bool luma = nc != 4 && i == 0;
        if (luma) {
            add_scan(sc, 1, &i, 1, 5, 0, 2, AC_SUCCESSIVE);
            add_scan(sc, 1, &i, 6, 63, 0, 2, AC_SUCCESSIVE);
            add_scan(sc, 1, &i, 1, 63, 2, 1, AC_SUCCESSIVE);
            add_scan(sc, 1, &i, 1, 5, 0, 0, AC_SPECTRAL);
            add_scan(sc, 1, &i, 6, 63, 0, 0, AC_SPECTRAL);
        } else {
            add_scan(sc, 1, &i, 1, 63, 0, 1, AC_SUCCESSIVE);
            add_scan(sc, 1, &i, 1, 63, 0, 0, AC_SPECTRAL);
        }
    }
    add_dc_scans(sc, img, 1, 0);
    for (int32_t i = 0; i < nc; i++) add_scan(sc, 1, &i, 1, 63, 1, 0, AC_SUCCESSIVE);
}

// --- Output ---------------------------------------------------------------------------------

using jpeg::jpeg_out;
using jpeg::put_byte;
using jpeg::put_segment_head;
using jpeg::put_u16;

// Entropy-coded bits, most significant first, a 0x00 stuffed after each 0xFF (T.81 §F.1.2.3).
struct bit_out {
    jpeg_out *o;
    uint64_t acc;
    int32_t count;  // below 8 between calls
};

// Appends the low n (0..32) bits of value.
void put_bits(bit_out *w, uint32_t value, int32_t n) {
    if (n <= 0) return;
    w->acc = w->acc << n | (value & ((uint64_t{1} << n) - 1));
    w->count += n;
    while (w->count >= 8) {
        w->count -= 8;
        const uint8_t b = static_cast<uint8_t>(w->acc >> w->count);
        put_byte(w->o, b);
        if (b == 0xFF) put_byte(w->o, 0x00);
    }
    w->acc &= (uint64_t{1} << w->count) - 1;
}

// --- Coding one scan ------------------------------------------------------------------------

struct hist {
    uint64_t f[256];
};

struct codes {
    uint16_t code[256];
    uint8_t size[256];
};

// The DHT form of one table and its codes.
struct table {
    uint8_t counts[16];
    uint8_t syms[256];
    int32_t nsyms;
    codes c;
};

// Builds the optimal table for h (at least one symbol, so the DHT is never empty) and its
// canonical codes (T.81 Annex C).
void make_table(const hist &h, table *t) {
    uint64_t f[256];
    memcpy(f, h.f, sizeof f);
    bool any = false;
    for (int i = 0; i < 256; i++) any = any || f[i] != 0;
    if (!any) f[0] = 1;
    jpeg::huffman_table(f, t->counts, t->syms, &t->nsyms);
    memset(t->c.size, 0, sizeof t->c.size);
    uint32_t code = 0;
    int32_t k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < t->counts[len - 1]; i++, k++, code++) {
            t->c.code[t->syms[k]] = static_cast<uint16_t>(code);
            t->c.size[t->syms[k]] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
}

// Bits a table costs over h, its DHT entry included.
uint64_t table_cost(const hist &h) {
    table t;
    make_table(h, &t);
    uint64_t bits = 8 * (17 + static_cast<uint64_t>(t.nsyms));
    for (int i = 0; i < 256; i++) bits += h.f[i] * t.c.size[i];
    return bits;
}

// The coder of one scan, in one of two passes: counting the symbols of each table (counting),
// or writing them with the tables' codes.
struct scan_coder {
    bool counting;
    hist *h;          // by table: counting
    const table *t;   // by table: writing
    bit_out *w;       // writing
    int32_t tbl[4];   // the table of each scan component
    int32_t pred[4];  // DC predictions, by scan component
    uint32_t eobrun;  // blocks of the pending end-of-band run
    int32_t nheld;    // correction bits held for it, most significant first in held
    uint64_t held[MAX_HELD_BITS / 64];
    bool bad;  // a value beyond the categories this writer codes
};

inline void sym(scan_coder *c, int32_t tbl, int32_t s) {
    if (c->counting) {
        c->h[tbl].f[s]++;
        return;
    }
    const codes &cd = c->t[tbl].c;
    put_bits(c->w, cd.code[s], cd.size[s]);
}

inline void bits(scan_coder *c, uint32_t v, int32_t n) {
    if (!c->counting) put_bits(c->w, v, n);
}

// Writes the n (0..64) bits of v, most significant first.
inline void bits64(scan_coder *c, uint64_t v, int32_t n) {
    if (c->counting || n == 0) return;
    if (n > 32) {
        put_bits(c->w, static_cast<uint32_t>(v >> 32), n - 32);
        n = 32;
    }
    put_bits(c->w, static_cast<uint32_t>(v), n);
}

// Appends the n (0..63) bits of v to the held bits (counted in both passes, since the count
// decides where a run is written out).
inline void hold(scan_coder *c, uint64_t v, int32_t n) {
    if (n == 0) return;
    const int32_t word = c->nheld / 64, used = c->nheld % 64, room = 64 - used;
    if (used == 0) c->held[word] = 0;
    if (n <= room) {
        c->held[word] |= v << (room - n);
    } else {
        c->held[word] |= v >> (n - room);
        c->held[word + 1] = v << (64 - (n - room));
    }
    c->nheld += n;
}

inline int32_t category(uint32_t a) {
    return a == 0 ? 0 : 32 - __builtin_clz(a);
}

// T.81 §G.1.2.2: EOBn for the pending run (n = floor(log2 run), then the n low bits of the run),
// followed by the correction bits its blocks hold back (§G.1.2.3).
void flush_eobrun(scan_coder *c, int32_t tbl) {
    if (c->eobrun == 0) return;
    const int32_t n = category(c->eobrun) - 1;
    sym(c, tbl, n << 4);
    bits(c, c->eobrun, n);
    for (int32_t i = 0; i < c->nheld; i += 64) {
        const int32_t part = c->nheld - i < 64 ? c->nheld - i : 64;
        bits64(c, c->held[i / 64] >> (64 - part), part);
    }
    c->eobrun = 0;
    c->nheld = 0;
}

// Magnitude of a coefficient after the AC point transform (division by 2^al, toward zero).
inline uint32_t ac_abs(int32_t v, int32_t al) {
    return static_cast<uint32_t>(v < 0 ? -v : v) >> al;
}

// Bit k set for each k with |z[k]| >> al != 0: the coefficients non-zero after the point
// transform. |z| stays below 2^15 (baseline ranges), so its negation does not overflow.
inline uint64_t level_mask(const int16_t *z, int32_t al) {
#ifdef __SSE2__
    uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i thr = _mm_set1_epi16(static_cast<int16_t>((1 << al) - 1));
    for (int k = 0; k < 64; k += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + k + 8));
        a = _mm_cmpgt_epi16(_mm_max_epi16(a, _mm_sub_epi16(zero, a)), thr);
        b = _mm_cmpgt_epi16(_mm_max_epi16(b, _mm_sub_epi16(zero, b)), thr);
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))))
             << k;
    }
    return m;
#else
    uint64_t m = 0;
    for (int k = 0; k < 64; k++) m |= static_cast<uint64_t>(ac_abs(z[k], al) != 0) << k;
    return m;
#endif
}

// Bits ss..se.
inline uint64_t band_mask(int32_t ss, int32_t se) {
    const uint64_t upto = se == 63 ? ~uint64_t{0} : (uint64_t{1} << (se + 1)) - 1;
    return upto & ~((uint64_t{1} << ss) - 1);
}

void dc_first(scan_coder *c, int32_t i, const int16_t *z, int32_t al) {
    const int32_t v = z[0] >> al;  // arithmetic shift (§G.1.2.1)
    const int32_t diff = v - c->pred[i];
    c->pred[i] = v;
    const uint32_t a = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const int32_t s = category(a);
    if (s > MAX_DC_CATEGORY) c->bad = true;
    sym(c, c->tbl[i], s);
    bits(c, diff < 0 ? ~a : a, s);
}

void ac_first(scan_coder *c, const int16_t *z, const scan_spec &sp, uint64_t band) {
    const int32_t tbl = c->tbl[0];
    const uint64_t nz = level_mask(z, sp.al) & band;
    int32_t last = sp.ss - 1;
    for (uint64_t m = nz; m != 0; m &= m - 1) {
        const int32_t k = __builtin_ctzll(m);
        int32_t run = k - last - 1;
        last = k;
        const int32_t v = z[k];
        const uint32_t a = ac_abs(v, sp.al);
        flush_eobrun(c, tbl);
        while (run > 15) {
            sym(c, tbl, 0xF0);
            run -= 16;
        }
        const int32_t s = category(a);
        if (s > MAX_AC_CATEGORY) c->bad = true;
        sym(c, tbl, run << 4 | s);
        bits(c, v < 0 ? ~a : a, s);
    }
    if (last < sp.se) {
        if (++c->eobrun == MAX_EOBRUN) flush_eobrun(c, tbl);
    }
}

// §G.1.2.3: coefficients already non-zero at Ah give one correction bit each, sent after the
// next symbol (or the end-of-band run) that passes them; those that become non-zero are coded
// as run/1 with their sign.
void ac_refine(scan_coder *c, const int16_t *z, const scan_spec &sp, uint64_t band) {
    const int32_t tbl = c->tbl[0];
    // Non-zero at this bit, and already non-zero at the one above (Ah = Al + 1).
    const uint64_t nz = level_mask(z, sp.al) & band;
    const uint64_t old = level_mask(z, sp.al + 1) & band;
    const uint64_t fresh = nz & ~old;
    const int32_t last_new = fresh == 0 ? -1 : 63 - __builtin_clzll(fresh);
    uint64_t br = 0;  // the correction bits since the last symbol, the latest lowest
    int32_t nbr = 0;
    int32_t run = 0;
    int32_t last = sp.ss - 1;
    for (uint64_t m = nz; m != 0; m &= m - 1) {
        const int32_t k = __builtin_ctzll(m);
        run += k - last - 1;
        last = k;
        // Sixteen zeros ahead of a coefficient still to come: ZRL, with the bits it passes.
        while (run > 15 && k <= last_new) {
            flush_eobrun(c, tbl);
            sym(c, tbl, 0xF0);
            run -= 16;
            bits64(c, br, nbr);
            br = 0;
            nbr = 0;
        }
        if ((old >> k & 1) != 0) {
            br = br << 1 | (ac_abs(z[k], sp.al) & 1);
            nbr++;
            continue;
        }
        flush_eobrun(c, tbl);
        sym(c, tbl, run << 4 | 1);
        bits(c, z[k] < 0 ? 0 : 1, 1);
        bits64(c, br, nbr);
        br = 0;
        nbr = 0;
        run = 0;
    }
    run += sp.se - last;
    if (run > 0 || nbr > 0) {
        c->eobrun++;
        hold(c, br, nbr);
        if (c->eobrun == MAX_EOBRUN || c->nheld > MAX_HELD_BITS - 64) flush_eobrun(c, tbl);
    }
}

// Calls fn(scan component, block) for every block of the scan in coding order (T.81 §A.2): the
// MCUs of an interleaved scan, or the cw x ch blocks of one component.
template <typename F>
void scan_blocks(const jpeg::coef_image *img, const scan_spec &sp, F &&fn) {
    if (sp.ns == 1) {
        const jpeg::coef_comp *c = &img->comp[sp.comp[0]];
        for (int32_t by = 0; by < c->ch; by++) {
            const int16_t *row =
                c->coef + 64 * static_cast<size_t>(by) * static_cast<size_t>(c->bw);
            for (int32_t bx = 0; bx < c->cw; bx++) fn(0, row + 64 * static_cast<size_t>(bx));
        }
        return;
    }
    for (int32_t my = 0; my < img->mcus_y; my++) {
        for (int32_t mx = 0; mx < img->mcus_x; mx++) {
            for (int32_t i = 0; i < sp.ns; i++) {
                const jpeg::coef_comp *c = &img->comp[sp.comp[i]];
                for (int32_t y = 0; y < c->v; y++) {
                    for (int32_t x = 0; x < c->h; x++) {
                        const size_t at =
                            static_cast<size_t>(my * c->v + y) * static_cast<size_t>(c->bw) +
                            static_cast<size_t>(mx * c->h + x);
                        fn(i, c->coef + 64 * at);
                    }
                }
            }
        }
    }
}

// One pass over the scan's blocks; false for a value beyond the coded categories.
bool code_scan(const jpeg::coef_image *img, const scan_spec &sp, scan_coder *c) {
    memset(c->pred, 0, sizeof c->pred);
    c->eobrun = 0;
    c->nheld = 0;
    c->bad = false;
    if (sp.ss == 0) {
        if (sp.ah == 0) {
            scan_blocks(img, sp, [&](int32_t i, const int16_t *z) { dc_first(c, i, z, sp.al); });
        } else {
            scan_blocks(img, sp, [&](int32_t, const int16_t *z) {
                bits(c, static_cast<uint32_t>(z[0] >> sp.al) & 1, 1);
            });
        }
        return !c->bad;
    }
    const uint64_t band = band_mask(sp.ss, sp.se);
    if (sp.ah == 0) {
        scan_blocks(img, sp, [&](int32_t, const int16_t *z) { ac_first(c, z, sp, band); });
    } else {
        scan_blocks(img, sp, [&](int32_t, const int16_t *z) { ac_refine(c, z, sp, band); });
    }
    flush_eobrun(c, c->tbl[0]);
    return !c->bad;
}

// Counts the scan's symbols, chooses its tables (DC first scans of several components: one
// table for all, or the first component's own and one for the rest, whichever is shorter),
// writes DHT, SOS and the data. False for an unrepresentable value or a failed allocation.
bool write_scan(const jpeg::coef_image *img, const scan_spec &sp, scan_coder *c, jpeg_out *o) {
    hist h[4];
    memset(h, 0, sizeof h);
    c->counting = true;
    c->h = h;
    for (int32_t i = 0; i < 4; i++) c->tbl[i] = i < sp.ns ? i : 0;
    const bool dc_refine = sp.ss == 0 && sp.ah != 0;
    if (!code_scan(img, sp, c)) return false;
    int32_t ntables = 0;
    if (sp.ss == 0 && !dc_refine) {
        hist all = {}, rest = {};
        for (int32_t i = 0; i < sp.ns; i++) {
            for (int s = 0; s < 256; s++) {
                all.f[s] += h[i].f[s];
                if (i > 0) rest.f[s] += h[i].f[s];
            }
        }
        const bool split = sp.ns > 1 && table_cost(h[0]) + table_cost(rest) < table_cost(all);
        h[0] = split ? h[0] : all;
        h[1] = rest;
        ntables = split ? 2 : 1;
        for (int32_t i = 0; i < sp.ns; i++) c->tbl[i] = split && i > 0 ? 1 : 0;
    } else if (!dc_refine) {
        ntables = 1;
    }
    table tables[2];
    const int cls = sp.ss == 0 ? 0 : 1;
    uint64_t dht_len = 0;
    for (int32_t t = 0; t < ntables; t++) {
        make_table(h[t], &tables[t]);
        dht_len += 17 + static_cast<uint64_t>(tables[t].nsyms);
    }
    if (ntables > 0) {
        put_segment_head(o, 0xC4, dht_len);
        for (int32_t t = 0; t < ntables; t++) {
            put_byte(o, static_cast<uint8_t>(cls << 4 | t));
            for (int l = 0; l < 16; l++) put_byte(o, tables[t].counts[l]);
            for (int32_t k = 0; k < tables[t].nsyms; k++) put_byte(o, tables[t].syms[k]);
        }
    }
    put_segment_head(o, 0xDA, 4 + 2 * static_cast<uint64_t>(sp.ns));
    put_byte(o, static_cast<uint8_t>(sp.ns));
    for (int32_t i = 0; i < sp.ns; i++) {
        put_byte(o, img->comp[sp.comp[i]].id);
        const int32_t t = ntables > 0 ? c->tbl[i] : 0;
        put_byte(o, static_cast<uint8_t>(cls == 0 ? t << 4 : t));
    }
    put_byte(o, static_cast<uint8_t>(sp.ss));
    put_byte(o, static_cast<uint8_t>(sp.se));
    put_byte(o, static_cast<uint8_t>(sp.ah << 4 | sp.al));

    bit_out w = {o, 0, 0};
    c->counting = false;
    c->t = tables;
    c->w = &w;
    if (!code_scan(img, sp, c)) return false;
    if (w.count > 0) put_bits(&w, 0x7F, 8 - w.count);  // 1-bit padding (§F.1.2.3)
    return !o->failed;
}

// The scans of one image, each into its own buffer.
struct scans_job {
    const jpeg::coef_image *img;
    const script *sc;
    scan_coder *coders;  // one per worker
    jpeg_out *parts;     // one per scan
    bool *done;          // per scan: written
};

void scan_body(void *ctx, int32_t worker, int64_t i) {
    const scans_job *j = static_cast<const scans_job *>(ctx);
    const size_t k = static_cast<size_t>(i);
    j->done[k] = write_scan(j->img, j->sc->s[k], &j->coders[worker], &j->parts[k]);
}

// Room for n more bytes in o; false (o failed) when it cannot be had.
bool reserve_more(jpeg_out *o, uint64_t n) {
    if (o->failed) return false;
    if (o->cap - o->len >= n) return true;
    uint64_t cap = 0;
    if (!mem::add_ok(o->len, n, &cap) || cap > SIZE_MAX) {
        o->failed = true;
        return false;
    }
    void *p = realloc(o->data, static_cast<size_t>(cap));
    if (p == nullptr) {
        o->failed = true;
        return false;
    }
    o->data = static_cast<uint8_t *>(p);
    o->cap = cap;
    return true;
}

}  // namespace

namespace jpeg {

bool write_progressive(const coef_image *img, uint8_t **out, uint64_t *out_len) {
    int32_t workers = 1;
    parallel_fn *run = nullptr;
    void *run_ctx = nullptr;
    thread_encode_workers(&workers, &run, &run_ctx);
    // As for the encoder's strips: a thread for each quarter megapixel of samples or so.
    uint64_t blocks = 0;
    for (int32_t i = 0; i < img->ncomp; i++) {
        blocks += static_cast<uint64_t>(img->comp[i].bw) * static_cast<uint64_t>(img->comp[i].bh);
    }
    const uint64_t worth = blocks / 4096 + 1;
    if (static_cast<uint64_t>(workers) > worth) workers = static_cast<int32_t>(worth);
    return write_progressive_on(img, workers, run, run_ctx, out, out_len);
}

bool write_progressive_on(const coef_image *img, int32_t workers, parallel_fn *run, void *run_ctx,
                          uint8_t **out, uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    const int32_t nc = img->ncomp;
    if (nc != 1 && nc != 3 && nc != 4) return false;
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
    script sc;
    make_script(img, &sc);

    jpeg_out o = {nullptr, 0, 0, false};
    mem::scope_exit free_out([&o] { free(o.data); });
    if (!jpeg::put_frame_head(&o, img, qt, 0xC2)) return false;
    // Each scan ends byte-aligned (§B.1.1.5), so the scans are written apart, on the threads
    // given, and joined in script order.
    if (run == nullptr || workers < 2) workers = 1;
    if (workers > sc.n) workers = sc.n;
    mem::owner<scan_coder> coders(mem::calloc_array<scan_coder>(static_cast<uint64_t>(workers)));
    jpeg_out parts[MAX_SCANS] = {};
    bool done[MAX_SCANS] = {};
    mem::scope_exit free_parts([&parts] {
        for (jpeg_out &part : parts) free(part.data);
    });
    if (!coders) return false;
    scans_job job = {img, &sc, coders.get(), parts, done};
    if (workers > 1) {
        run(run_ctx, workers, sc.n, scan_body, &job);
    } else {
        for (int32_t i = 0; i < sc.n; i++) scan_body(&job, 0, i);
    }
    // Per component, the way whose scans come to fewer bytes (the spectral one when equal: it
    // has fewer scans).
    uint64_t size[4][2] = {};
    for (int32_t i = 0; i < sc.n; i++) {
        if (!done[i]) return false;
        if (sc.s[i].way != AC_BOTH) size[sc.s[i].comp[0]][sc.s[i].way] += parts[i].len;
    }
    for (int32_t i = 0; i < sc.n; i++) {
        const scan_spec &sp = sc.s[i];
        if (sp.way != AC_BOTH) {
            const uint64_t *sz = size[sp.comp[0]];
            const int32_t keep = sz[AC_SUCCESSIVE] < sz[AC_SPECTRAL] ? AC_SUCCESSIVE : AC_SPECTRAL;
            if (sp.way != keep) continue;
        }
        if (!reserve_more(&o, parts[i].len)) return false;
        memcpy(o.data + o.len, parts[i].data, static_cast<size_t>(parts[i].len));
        o.len += parts[i].len;
        free(parts[i].data);
        parts[i].data = nullptr;
    }
    put_byte(&o, 0xFF);
    put_byte(&o, 0xD9);
    if (o.failed) return false;
    uint8_t *result = mem::alloc_array<uint8_t>(o.len);
    if (result == nullptr) return false;
    memcpy(result, o.data, static_cast<size_t>(o.len));
    *out = result;
    *out_len = o.len;
    return true;
}

}  // namespace jpeg
