// A stronger DEFLATE encoder (RFC 1950/1951 zlib streams) beside the fixed one: lazy matching
// over long hash chains at low effort, and at high effort a near-optimal parse, with blocks split
// where the statistics change.
//
// Unlike nu_deflate, whose bytes are fixed by design, this encoder's output may change between
// versions; only its validity and its size matter. The whole input is one LZ77 stream with a
// 32 KiB window across block boundaries.
//
// Low effort, for each piece of at most MAX_BLOCK bytes: (1) a lazy parse over hash chains gives
// a symbol stream; (2) that stream is cut into blocks, recursively, wherever two codes would be
// cheaper than one; (3) each block is written as the cheapest of a dynamic, a fixed or stored
// blocks.
//
// High effort, for each piece of at most MAX_BLOCK bytes: (1) binary-tree match finders give
// every position its match candidates, once; (2) a lazy walk over them gives first statistics;
// (3) dynamic programming finds the cheapest parse over all candidates under a cost model per
// block of the previous parse, and the new parse is cut into blocks again, a few times, so that
// blocks, models and parse settle; (4) the cheapest parse is cut and written as above.
//
// The codes, the dynamic header and the bit writer are those nu_deflate uses (flate_trees.cpp,
// flate_bits.h); here the two codes' lengths are run-length coded as one sequence, and the output
// buffer is grown ahead of each block, so that writing a block never needs memory.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/flate_bits.h"
#include "codecs/flate_impl.h"
#include "codecs/mem.h"

namespace {

using flate::bit_writer;
using flate::D_CODES;
using flate::d_dist_base;
using flate::d_dist_extra;
using flate::d_len_base;
using flate::d_len_extra;
using flate::drain;
using flate::END_BLOCK;
using flate::FIXED_L_CODES;
using flate::huff_code;
using flate::L_CODES;
using flate::MAX_MATCH;
using flate::MIN_MATCH;
using flate::put_bits;
using flate::s_dist_code;
using flate::s_len_code;
using flate::WINDOW_SIZE;

constexpr uint32_t HASH_BITS = 16;
constexpr uint32_t HASH_SIZE = uint32_t{1} << HASH_BITS;
constexpr uint64_t MAX_INPUT = uint64_t{1} << 31;  // positions are kept in 32 bits
constexpr uint32_t MAX_BLOCK = 1u << 20;           // input bytes of one parsed piece
constexpr uint32_t MIN_SPLIT_SYMBOLS = 1500;       // smallest block the splitter makes
// The output buffer's largest first size; it doubles ahead of every block that would not fit.
constexpr uint64_t FIRST_CAPACITY = 65536;

struct level {
    uint32_t chain;       // most candidates visited per position (chain entries or tree nodes)
    uint32_t nice;        // a match this long ends the search
    uint32_t iterations;  // optimal-parse passes; 0 for the lazy parse alone
    uint32_t skip_nice;   // the search length of the positions inside a long match
    uint32_t settle;      // passes end once one gains less than 1/settle of the size; 0: none
};

// Effort 1..12. Inside a match of `nice` bytes or more the positions are only inserted into the
// trees, and a shorter search does there: they mostly repeat what the window holds already.
constexpr level s_levels[13] = {
    {8, 32, 0, 0, 0},         {8, 32, 0, 0, 0},          {32, 64, 0, 0, 0},
    {128, 128, 0, 0, 0},      {256, 258, 0, 0, 0},       {16, 64, 1, 32, 0},
    {24, 96, 2, 64, 1000},    {48, 128, 4, 64, 2000},    {96, 160, 6, 64, 2000},
    {128, 258, 8, 258, 4000}, {256, 258, 10, 258, 8000}, {512, 258, 12, 258, 0},
    {1024, 258, 15, 258, 0},
};

// One parsed item: dist 0 for a literal (len holds the byte), else a match.
struct item {
    uint16_t len;
    uint16_t dist;
};

// A growable malloc'd array; failed growth sets `failed` and drops further items.
template <typename T>
struct grow_array {
    T *p = nullptr;
    uint64_t n = 0;
    uint64_t cap = 0;
    bool failed = false;
    grow_array() = default;
    grow_array(const grow_array &) = delete;
    grow_array &operator=(const grow_array &) = delete;
    ~grow_array() { free(p); }
    bool reserve(uint64_t want) {
        if (want <= cap) return true;
        uint64_t c = cap < 1024 ? 1024 : cap;
        while (c < want) {
            if (!mem::mul_ok(c, uint64_t{2}, &c)) return false;
        }
        uint64_t bytes = 0;
        if (!mem::mul_ok(c, uint64_t{sizeof(T)}, &bytes) || bytes > SIZE_MAX) return false;
        T *q = static_cast<T *>(realloc(p, static_cast<size_t>(bytes)));
        if (!q) return false;
        p = q;
        cap = c;
        return true;
    }
    void push(T v) {
        if (n == cap && (failed || !reserve(n + 1))) {
            failed = true;
            return;
        }
        p[n++] = v;
    }
};

// ---- match finding: hash chains over the whole input ----

struct finder {
    const uint8_t *src;
    uint32_t len;
    uint32_t *head;  // hash -> latest position + 1 (0: none)
    uint32_t *prev;  // position mod WINDOW_SIZE -> previous position + 1 with the same hash
    uint32_t next_insert;
};

// A hash of the 3 bytes at p, of `bits` bits.
uint32_t hash3(const uint8_t *p, uint32_t bits) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16;
    return (v * 0x9E3779B1u) >> (32 - bits);
}

// Inserts every position below `upto` not inserted yet.
void insert_upto(finder *f, uint32_t upto) {
    const uint32_t last = f->len >= MIN_MATCH ? f->len - MIN_MATCH + 1 : 0;
    if (upto > last) upto = last;
    for (uint32_t p = f->next_insert; p < upto; p++) {
        const uint32_t h = hash3(f->src + p, HASH_BITS);
        f->prev[p % WINDOW_SIZE] = f->head[h];
        f->head[h] = p + 1;
    }
    if (upto > f->next_insert) f->next_insert = upto;
}

// The matches at position i (positions below i inserted, i itself not), each strictly longer than
// the one before, nearest first, into out (at most MAX_MATCH - 2 of them); max_len bounds them.
// Returns how many.
uint32_t find_matches(const finder *f, uint32_t i, uint32_t max_len, const level &lv, item *out) {
    if (max_len < MIN_MATCH) return 0;
    const uint8_t *cur = f->src + i;
    uint32_t best = MIN_MATCH - 1;
    uint32_t count = 0;
    uint32_t cand = f->head[hash3(cur, HASH_BITS)];
    for (uint32_t chain = 0; cand != 0 && chain < lv.chain; chain++) {
        const uint32_t pos = cand - 1;
        const uint32_t dist = i - pos;
        if (dist > WINDOW_SIZE) break;
        const uint8_t *p = f->src + pos;
        if (p[best] == cur[best]) {
            const uint32_t l = flate::common_length(p, cur, 0, max_len);
            if (l > best) {
                best = l;
                out[count++] = {static_cast<uint16_t>(l), static_cast<uint16_t>(dist)};
                if (l >= lv.nice || l == max_len) break;
            }
        }
        cand = f->prev[pos % WINDOW_SIZE];
    }
    return count;
}

// ---- match finding for the near-optimal parse: binary trees ----
//
// The optimal parse wants every match length a position offers, searched deeply. A hash chain
// visits candidates newest first whatever they hold; a binary tree per hash bucket keeps the
// bucket's window positions ordered by the strings that start there, so a search descends
// towards the strings nearest the current one and ends as soon as no nearer one exists. Each
// position is inserted as its bucket's new root, the old tree split around it on the way down;
// a node's descendants are therefore all older than itself, and the first node found outside
// the window cuts off everything below it.
//
// A search skips the bytes it knows the current string shares with the nodes on both sides of
// it. That knowledge rests on the trees' order, which holds for the first `ordered` bytes only:
// a search that stops at a match of its `nice` length hands the matched node's subtrees to the
// new root, which orders them by that many bytes and no further. So no search takes more than
// `ordered` bytes as known, where `ordered` is the shortest `nice` any insertion uses.

constexpr uint32_t BT_HASH_BITS = 16;
constexpr uint32_t BT_HASH3_BITS = 15;
constexpr uint32_t HASH3_STEPS = 16;  // hash-3 chain entries tried for a length-3 match

struct tree_finder {
    const uint8_t *src;
    uint32_t len;
    uint32_t *head3;   // hash of 3 bytes -> latest position + 1
    uint32_t *prev3;   // position mod WINDOW_SIZE -> previous position + 1 with the same hash
    uint32_t *root;    // hash of 4 bytes -> the bucket tree's root position + 1 (0: empty)
    uint32_t *child;   // 2 x (position mod WINDOW_SIZE): smaller and larger subtree, position + 1
    uint32_t ordered;  // the trees order strings by at least this many first bytes
};

uint32_t hash4(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return (v * 0x1E35A7BDu) >> (32 - BT_HASH_BITS);
}

// Inserts position i and, when out is not null, stores its matches as find_matches does:
// strictly longer each, at most max_len (the block's bound; the tree itself is ordered over the
// input's whole remainder). depth bounds the nodes visited, nice the length that ends a search.
uint32_t tree_matches(tree_finder *f, uint32_t i, uint32_t max_len, uint32_t depth, uint32_t nice,
                      item *out) {
    const uint32_t avail = f->len - i;
    if (avail < MIN_MATCH) return 0;
    const uint32_t tree_max = avail < MAX_MATCH ? avail : MAX_MATCH;
    if (nice > tree_max) nice = tree_max;
    const uint8_t *cur = f->src + i;
    uint32_t count = 0;
    uint32_t best = MIN_MATCH;  // the tree reports lengths from 4; length 3 is added at the end

    const uint32_t h3 = hash3(cur, BT_HASH3_BITS);
    const uint32_t c3 = f->head3[h3];
    f->prev3[i % WINDOW_SIZE] = c3;
    f->head3[h3] = i + 1;
    // Length 3 comes from a short hash chain of its own, after the tree: a length-3 match is
    // worth its distance only when it is nearer than every longer one, and the chain steps over
    // hash collisions, which are common on image data, to reach it.
    auto add_length3 = [&]() {
        if (!out || max_len < MIN_MATCH) return count;
        const uint32_t reach = count ? out[0].dist : WINDOW_SIZE;
        uint32_t c = c3;
        for (uint32_t step = 0; c != 0 && i - (c - 1) < reach && step < HASH3_STEPS; step++) {
            const uint8_t *p = f->src + (c - 1);
            if (p[0] == cur[0] && p[1] == cur[1] && p[2] == cur[2]) {
                memmove(out + 1, out, count * sizeof(item));
                out[0] = {MIN_MATCH, static_cast<uint16_t>(i - (c - 1))};
                return count + 1;
            }
            c = f->prev3[(c - 1) % WINDOW_SIZE];
        }
        return count;
    };

    if (avail < 4) return add_length3();  // the trees hash 4 bytes
    const uint32_t h = hash4(cur);
    uint32_t cand = f->root[h];
    f->root[h] = i + 1;
    uint32_t *smaller = &f->child[2 * (i % WINDOW_SIZE)];
    uint32_t *larger = smaller + 1;
    uint32_t len_smaller = 0;  // bytes the current string shares with every node left of it
    uint32_t len_larger = 0;   // and with every node right of it
    for (uint32_t d = 0;; d++) {
        // A node at the window's full reach shares its slot with i: treat it as outside.
        if (cand == 0 || i - (cand - 1) >= WINDOW_SIZE || d >= depth) {
            *smaller = 0;
            *larger = 0;
            return add_length3();
        }
        const uint32_t pos = cand - 1;
        const uint8_t *p = f->src + pos;
        uint32_t l = len_smaller < len_larger ? len_smaller : len_larger;
        if (l > f->ordered) l = f->ordered;
        l = flate::common_length(p, cur, l, tree_max);
        uint32_t *node = &f->child[2 * (pos % WINDOW_SIZE)];
        if (out && l > best && best < max_len) {
            best = l;
            out[count++] = {static_cast<uint16_t>(l < max_len ? l : max_len),
                            static_cast<uint16_t>(i - pos)};
        }
        if (l >= nice) {
            // Equal as far as the tree looks: the node's subtrees become the new root's.
            *smaller = node[0];
            *larger = node[1];
            return add_length3();
        }
        if (p[l] < cur[l]) {
            *smaller = cand;
            smaller = &node[1];
            cand = node[1];
            len_smaller = l;
        } else {
            *larger = cand;
            larger = &node[0];
            cand = node[0];
            len_larger = l;
        }
    }
}

// ---- code construction and costs ----

struct block_codes {
    huff_code lit;
    huff_code dist;
    flate::dyn_header header;  // with runs across the two codes' lengths
};

// Builds the block's three codes from symbol frequencies and plans its dynamic header.
void build_block(block_codes *b, const uint32_t *lf, const uint32_t *df) {
    flate::build_code(&b->lit, lf, L_CODES, flate::MAX_BITS);
    flate::build_code(&b->dist, df, D_CODES, flate::MAX_BITS);
    flate::plan_header(&b->header, b->lit, b->dist, true);
}

// Data bits of the items under the given lengths (end-of-block included).
uint64_t data_bits(const uint32_t *lf, const uint32_t *df, const uint16_t *llen,
                   const uint16_t *dlen) {
    uint64_t bits = 0;
    for (int s = 0; s < L_CODES; s++) {
        bits += static_cast<uint64_t>(lf[s]) * llen[s];
        if (s >= 257) bits += static_cast<uint64_t>(lf[s]) * d_len_extra[s - 257];
    }
    for (int s = 0; s < D_CODES; s++)
        bits += static_cast<uint64_t>(df[s]) * (dlen[s] + d_dist_extra[s]);
    return bits;
}

void count_items(const item *items, uint64_t n, uint32_t *lf, uint32_t *df) {
    memset(lf, 0, sizeof(uint32_t) * L_CODES);
    memset(df, 0, sizeof(uint32_t) * D_CODES);
    for (uint64_t k = 0; k < n; k++) {
        if (items[k].dist == 0) {
            lf[items[k].len]++;
        } else {
            lf[257 + s_len_code.v[items[k].len]]++;
            df[s_dist_code.v[items[k].dist]]++;
        }
    }
    lf[END_BLOCK] = 1;
}

// ---- writing blocks ----

void write_items(bit_writer *w, const item *items, uint64_t n, const huff_code &lit,
                 const huff_code &dist) {
    for (uint64_t k = 0; k < n; k++) {
        const item it = items[k];
        if (it.dist == 0) {
            put_bits(w, lit.bits[it.len], lit.len[it.len]);
            continue;
        }
        const uint32_t ls = s_len_code.v[it.len];
        put_bits(w, lit.bits[257 + ls] | (it.len - d_len_base[ls]) << lit.len[257 + ls],
                 lit.len[257 + ls] + d_len_extra[ls]);
        const uint32_t ds = s_dist_code.v[it.dist];
        put_bits(w, dist.bits[ds] | (it.dist - d_dist_base[ds]) << dist.len[ds],
                 dist.len[ds] + d_dist_extra[ds]);
    }
    put_bits(w, lit.bits[END_BLOCK], lit.len[END_BLOCK]);
}

// RFC 1951 §3.2.6 fixed codes.
void fixed_codes(huff_code *lit, huff_code *dist) {
    for (int s = 0; s < FIXED_L_CODES; s++)
        lit->len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    flate::canonical_codes(lit->len, FIXED_L_CODES, lit->bits);
    for (int s = 0; s < D_CODES; s++) dist->len[s] = 5;
    flate::canonical_codes(dist->len, D_CODES, dist->bits);
}

// Writes items (covering src[from..to)) as the cheapest of a dynamic block, a fixed block or
// stored blocks.
void write_block(bit_writer *w, const item *items, uint64_t n, const uint8_t *src, uint64_t from,
                 uint64_t to, bool last) {
    uint32_t lf[L_CODES];
    uint32_t df[D_CODES];
    count_items(items, n, lf, df);
    block_codes b;
    build_block(&b, lf, df);
    huff_code flit;
    huff_code fdist;
    fixed_codes(&flit, &fdist);
    const uint64_t dyn = 3 + b.header.bits + data_bits(lf, df, b.lit.len, b.dist.len);
    const uint64_t fix = 3 + data_bits(lf, df, flit.len, fdist.len);
    const uint64_t raw_len = to - from;
    // Stored: alignment, then 4 bytes of LEN/NLEN per piece of at most 65535 bytes.
    const uint64_t pieces = raw_len == 0 ? 1 : (raw_len + 65534) / 65535;
    const uint64_t stored = 3 + 7 + pieces * 32 + raw_len * 8 + (pieces - 1) * 3;
    if (!flate::reserve(w, (dyn < stored ? stored : dyn) / 8 + 64)) {
        w->failed = true;
        return;
    }
    if (stored < dyn && stored < fix) {
        uint64_t off = from;
        for (uint64_t k = 0; k < pieces; k++) {
            const uint64_t m = to - off < 65535 ? to - off : 65535;
            put_bits(w, last && k + 1 == pieces ? 1u : 0u, 1);
            put_bits(w, 0, 2);
            flate::pad_to_byte(w);
            put_bits(w, static_cast<uint32_t>(m), 16);
            put_bits(w, static_cast<uint32_t>(~m & 0xffffu), 16);
            drain(w);
            flate::copy_bytes(w, src + off, m);
            off += m;
        }
        return;
    }
    put_bits(w, last ? 1u : 0u, 1);
    if (fix <= dyn) {
        put_bits(w, 1, 2);
        write_items(w, items, n, flit, fdist);
        return;
    }
    put_bits(w, 2, 2);
    flate::put_header(w, b.header);
    write_items(w, items, n, b.lit, b.dist);
}

// ---- the lazy parse ----

// Parses src[from..to) lazily: a match is taken unless the next position has a longer one.
// Matches end by `to`; they may reach back before `from` through the window.
void lazy_parse(finder *f, const level &lv, uint32_t from, uint32_t to, grow_array<item> *out) {
    item m[MAX_MATCH];
    const uint32_t len = to;
    uint32_t i = from;
    uint32_t cur_len = 0;
    uint32_t cur_dist = 0;
    bool have = false;  // cur_* hold the best match at i, found already
    while (i < len) {
        const uint32_t max_len = len - i < MAX_MATCH ? len - i : MAX_MATCH;
        if (!have) {
            insert_upto(f, i);
            const uint32_t k = find_matches(f, i, max_len, lv, m);
            cur_len = k ? m[k - 1].len : 0;
            cur_dist = k ? m[k - 1].dist : 0;
        }
        have = false;
        if (cur_len < MIN_MATCH) {
            out->push({f->src[i], 0});
            i++;
            continue;
        }
        if (cur_len < lv.nice && i + 1 < len) {
            insert_upto(f, i + 1);
            const uint32_t max1 = len - i - 1 < MAX_MATCH ? len - i - 1 : MAX_MATCH;
            const uint32_t k = find_matches(f, i + 1, max1, lv, m);
            if (k && m[k - 1].len > cur_len) {
                out->push({f->src[i], 0});
                i++;
                cur_len = m[k - 1].len;
                cur_dist = m[k - 1].dist;
                have = true;
                continue;
            }
        }
        out->push({static_cast<uint16_t>(cur_len), static_cast<uint16_t>(cur_dist)});
        i += cur_len;
    }
    insert_upto(f, len);
}

// ---- block splitting ----

// Symbol counts of the items before every GROUP-th item (and before the end), so that the counts
// of any range between two such boundaries take one subtraction per symbol.
constexpr uint64_t GROUP = 256;
constexpr int SYMS = L_CODES + D_CODES;

struct split_table {
    uint32_t *counts = nullptr;  // (boundaries) x SYMS
    uint64_t boundaries = 0;     // boundary k is item min(k * GROUP, n)
    ~split_table() { free(counts); }
};

bool make_split_table(const item *items, uint64_t n, split_table *t) {
    t->boundaries = n / GROUP + 2;
    uint64_t cells = 0;
    if (!mem::mul_ok(t->boundaries, uint64_t{SYMS}, &cells)) return false;
    t->counts = mem::alloc_array<uint32_t>(cells);
    if (!t->counts) return false;
    uint32_t run[SYMS] = {};
    for (uint64_t k = 0; k < t->boundaries; k++) {
        const uint64_t from = k == 0 ? 0 : (k - 1) * GROUP;
        const uint64_t to = k * GROUP < n ? k * GROUP : n;
        for (uint64_t j = from; k > 0 && j < to; j++) {
            if (items[j].dist == 0) {
                run[items[j].len]++;
            } else {
                run[257 + s_len_code.v[items[j].len]]++;
                run[L_CODES + s_dist_code.v[items[j].dist]]++;
            }
        }
        memcpy(t->counts + k * SYMS, run, sizeof run);
    }
    return true;
}

// Size in bits of the items between boundaries ka and kb as one dynamic block.
uint64_t range_bits(const split_table *t, uint64_t ka, uint64_t kb) {
    uint32_t lf[L_CODES];
    uint32_t df[D_CODES];
    const uint32_t *a = t->counts + ka * SYMS;
    const uint32_t *b = t->counts + kb * SYMS;
    for (int s = 0; s < L_CODES; s++) lf[s] = b[s] - a[s];
    for (int s = 0; s < D_CODES; s++) df[s] = b[L_CODES + s] - a[L_CODES + s];
    lf[END_BLOCK] = 1;
    // Estimated without building the codes: each symbol's information content, its extra bits,
    // and a header of about four bits per coded symbol.
    auto entropy = [](const uint32_t *f, int n, double *used) {
        double total = 0;
        for (int s = 0; s < n; s++) total += f[s];
        double bits = 0;
        for (int s = 0; s < n; s++) {
            if (f[s] == 0) continue;
            bits += f[s] * log2(total / f[s]);
            *used += 1;
        }
        return bits;
    };
    double used = 0;
    double bits = entropy(lf, L_CODES, &used) + entropy(df, D_CODES, &used);
    for (int s = 257; s < L_CODES; s++) bits += static_cast<double>(lf[s]) * d_len_extra[s - 257];
    for (int s = 0; s < D_CODES; s++) bits += static_cast<double>(df[s]) * d_dist_extra[s];
    return static_cast<uint64_t>(bits + 4.0 * used + 70.0);
}

// Cuts the items between boundaries ka and kb recursively where two dynamic blocks are smaller
// than one; the cut points (item indices) are appended to cuts in increasing order.
void split(const split_table *t, uint64_t n, uint64_t ka, uint64_t kb, uint64_t whole_bits,
           int depth, grow_array<uint64_t> *cuts) {
    constexpr uint64_t MIN_GROUPS = MIN_SPLIT_SYMBOLS / GROUP;
    if (depth > 12 || kb - ka < 2 * MIN_GROUPS) return;
    constexpr uint64_t TRIES = 15;
    uint64_t best = UINT64_MAX;
    uint64_t best_at = 0;
    uint64_t best_l = 0;
    uint64_t best_r = 0;
    uint64_t last_at = 0;
    for (uint64_t tr = 1; tr <= TRIES; tr++) {
        const uint64_t at = ka + (kb - ka) * tr / (TRIES + 1);
        if (at == last_at || at - ka < MIN_GROUPS || kb - at < MIN_GROUPS) continue;
        last_at = at;
        const uint64_t l = range_bits(t, ka, at);
        const uint64_t r = range_bits(t, at, kb);
        if (l + r < best) {
            best = l + r;
            best_at = at;
            best_l = l;
            best_r = r;
        }
    }
    if (best == UINT64_MAX || best + 200 >= whole_bits) return;
    split(t, n, ka, best_at, best_l, depth + 1, cuts);
    cuts->push(best_at * GROUP < n ? best_at * GROUP : n);
    split(t, n, best_at, kb, best_r, depth + 1, cuts);
}

// The cuts (item indices, increasing) of items where the splitter finds two codes cheaper than
// one, then n itself. false when memory runs out.
bool find_cuts(const item *items, uint64_t n, grow_array<uint64_t> *cuts) {
    cuts->n = 0;
    {
        split_table st;
        if (!make_split_table(items, n, &st)) return false;
        const uint64_t end = st.boundaries - 1;
        split(&st, n, 0, end, range_bits(&st, 0, end), 0, cuts);
    }
    cuts->push(n);
    return !cuts->failed;
}

// Writes items covering src[from..to) as blocks cut where the splitter finds two codes cheaper
// than one. false when memory runs out.
bool write_split(bit_writer *w, const item *items, uint64_t n, const uint8_t *src, uint64_t from,
                 uint64_t to, bool last) {
    grow_array<uint64_t> cuts;
    if (!find_cuts(items, n, &cuts)) return false;
    uint64_t k = 0;
    uint64_t pos = from;
    for (uint64_t c = 0; c < cuts.n; c++) {
        uint64_t end = pos;
        for (uint64_t j = k; j < cuts.p[c]; j++) end += items[j].dist == 0 ? 1 : items[j].len;
        write_block(w, items + k, cuts.p[c] - k, src, pos, end, last && c + 1 == cuts.n);
        if (w->failed) return false;
        k = cuts.p[c];
        pos = end;
    }
    return pos == to;
}

// ---- the near-optimal parse ----

// Costs in 1/16 bit of every literal/length symbol and distance symbol under the previous parse.
struct cost_model {
    uint32_t lit[256];
    uint32_t len[MAX_MATCH + 1];  // symbol and extra bits of each match length
    uint32_t dist[D_CODES];       // symbol and extra bits of each distance symbol
};

void model_from(cost_model *c, const uint32_t *lf, const uint32_t *df) {
    // A symbol's cost is its information content under the previous parse's frequencies, with
    // every symbol given a small count so that unused ones stay possible.
    double lt = 0;
    double dt = 0;
    for (int s = 0; s < L_CODES; s++) lt += lf[s] + 0.5;
    for (int s = 0; s < D_CODES; s++) dt += df[s] + 0.5;
    auto cost = [](double f, double total) {
        const double bits = log2(total / f);
        return static_cast<uint32_t>(bits * 16.0 + 0.5) + 1;
    };
    for (int s = 0; s < 256; s++) c->lit[s] = cost(lf[s] + 0.5, lt);
    uint32_t lsym[29];
    for (int s = 0; s < 29; s++) lsym[s] = cost(lf[257 + s] + 0.5, lt) + d_len_extra[s] * 16;
    for (uint32_t l = MIN_MATCH; l <= MAX_MATCH; l++) c->len[l] = lsym[s_len_code.v[l]];
    for (int s = 0; s < D_CODES; s++) c->dist[s] = cost(df[s] + 0.5, dt) + d_dist_extra[s] * 16;
}

// The working arrays of one piece's parse.
struct parse_work {
    uint32_t *cost = nullptr;      // cheapest cost from each position to the piece's end
    item *choice = nullptr;        // the first step of that cheapest coding
    uint32_t *match_at = nullptr;  // first candidate of each position in matches
    grow_array<item> matches;
    grow_array<item> items;          // the latest parse
    grow_array<uint64_t> cuts;       // its block cuts, item indices
    grow_array<uint32_t> seg_start;  // the cuts as offsets into the piece
    grow_array<cost_model> models;   // the cost model of each of those segments
    ~parse_work() {
        free(cost);
        free(choice);
        free(match_at);
    }
};

// Cuts the parse in pw->items into blocks, takes each block's cost model for the next pass,
// and returns the parse's size in bits as those blocks (0 when memory runs out).
uint64_t settle_segments(parse_work *pw) {
    const item *items = pw->items.p;
    if (!find_cuts(items, pw->items.n, &pw->cuts)) return 0;
    pw->seg_start.n = 0;
    pw->models.n = 0;
    if (!pw->models.reserve(pw->cuts.n)) return 0;
    uint64_t bits = 0;
    uint64_t k = 0;
    uint32_t pos = 0;
    for (uint64_t c = 0; c < pw->cuts.n; c++) {
        pw->seg_start.push(pos);
        uint32_t lf[L_CODES];
        uint32_t df[D_CODES];
        count_items(items + k, pw->cuts.p[c] - k, lf, df);
        block_codes b;
        build_block(&b, lf, df);
        bits += 3 + b.header.bits + data_bits(lf, df, b.lit.len, b.dist.len);
        cost_model cm;
        model_from(&cm, lf, df);
        pw->models.push(cm);
        for (; k < pw->cuts.p[c]; k++) pos += items[k].dist == 0 ? 1 : items[k].len;
    }
    if (pw->seg_start.failed || pw->models.failed) return 0;
    return bits;
}

// Parses src[from..to) by dynamic programming over every candidate of every position. The first
// pass costs symbols by the blocks and statistics of a lazy walk over the candidates, each later
// pass by those of the pass before, until a pass gains nothing or `iterations` have run. The
// cheapest parse goes to out. false when memory runs out.
bool optimal_piece(tree_finder *f, const level &lv, uint32_t from, uint32_t to, parse_work *pw,
                   grow_array<item> *out) {
    const uint32_t n = to - from;
    pw->matches.n = 0;
    item m[MAX_MATCH];
    // Candidates of every position; inside a match of `nice` or more only that match's start
    // gets candidates, the positions it covers are merely inserted.
    uint32_t skip_to = from;
    for (uint32_t i = from; i < to; i++) {
        pw->match_at[i - from] = static_cast<uint32_t>(pw->matches.n);
        if (i < skip_to) {
            (void)tree_matches(f, i, 0, lv.chain, lv.skip_nice, nullptr);
            continue;
        }
        const uint32_t max_len = to - i < MAX_MATCH ? to - i : MAX_MATCH;
        const uint32_t k = tree_matches(f, i, max_len, lv.chain, lv.nice, m);
        for (uint32_t j = 0; j < k; j++) pw->matches.push(m[j]);
        if (k && m[k - 1].len >= lv.nice) skip_to = i + m[k - 1].len;
    }
    pw->match_at[n] = static_cast<uint32_t>(pw->matches.n);
    if (pw->matches.failed) return false;

    // The first statistics come from a lazy walk over the candidates: the longest match at a
    // position, unless the next position has a longer one.
    grow_array<item> &items = pw->items;
    items.n = 0;
    if (!items.reserve(n) || !out->reserve(n)) return false;
    auto longest = [pw](uint32_t p) {
        return pw->match_at[p + 1] > pw->match_at[p] ? pw->matches.p[pw->match_at[p + 1] - 1]
                                                     : item{0, 0};
    };
    for (uint32_t p = 0; p < n;) {
        const item c = longest(p);
        if (c.len == 0 || (p + 1 < n && longest(p + 1).len > c.len)) {
            items.p[items.n++] = {f->src[from + p], 0};
            p++;
        } else {
            items.p[items.n++] = c;
            p += c.len;
        }
    }
    uint64_t best_bits = settle_segments(pw);
    if (best_bits == 0) return false;
    memcpy(out->p, items.p, items.n * sizeof(item));
    out->n = items.n;

    for (uint32_t it = 0; it < lv.iterations; it++) {
        // Backwards: cost[p] is the cheapest coding of the piece from p to its end under the
        // model of p's segment, and choice[p] the first step of it. Each position takes a
        // minimum over its own options alone, so the inner loop only reads.
        pw->cost[n] = 0;
        uint64_t s = pw->seg_start.n - 1;
        for (uint32_t p = n; p-- > 0;) {
            while (pw->seg_start.p[s] > p) s--;
            const cost_model &cm = pw->models.p[s];
            uint32_t best = pw->cost[p + 1] + cm.lit[f->src[from + p]];
            item step = {1, 0};
            uint32_t len = MIN_MATCH;
            for (uint32_t j = pw->match_at[p]; j < pw->match_at[p + 1]; j++) {
                const item c = pw->matches.p[j];
                const uint32_t dc = cm.dist[s_dist_code.v[c.dist]];
                // The smallest cost over this candidate's lengths, the length in the low bits.
                uint64_t key = UINT64_MAX;
                for (; len <= c.len; len++) {
                    const uint64_t k =
                        static_cast<uint64_t>(cm.len[len] + pw->cost[p + len]) << 16 | len;
                    key = k < key ? k : key;
                }
                const uint32_t mc = static_cast<uint32_t>(key >> 16) + dc;
                if (key != UINT64_MAX && mc < best) {
                    best = mc;
                    step = {static_cast<uint16_t>(key & 0xffffu), c.dist};
                }
            }
            pw->cost[p] = best;
            pw->choice[p] = step;
        }
        // Follow the first steps from the start; a literal step holds length 1, its item the byte.
        items.n = 0;
        for (uint32_t p = 0; p < n;) {
            const item c = pw->choice[p];
            if (c.dist == 0) {
                items.p[items.n++] = {f->src[from + p], 0};
                p++;
            } else {
                items.p[items.n++] = c;
                p += c.len;
            }
        }
        const uint64_t bits = settle_segments(pw);
        if (bits == 0) return false;
        if (bits < best_bits) {
            const bool small_gain = lv.settle != 0 && bits + bits / lv.settle >= best_bits;
            best_bits = bits;
            memcpy(out->p, items.p, items.n * sizeof(item));
            out->n = items.n;
            if (small_gain && it > 0) break;  // near settled: more passes would gain little
        } else if (it > 0) {
            break;  // settled: another pass would find the same or worse
        }
    }
    return true;
}

// Entries of the per-position rings (indexed by position mod WINDOW_SIZE) that an input of n
// bytes can reach: below the window size every position has its own slot, so a short stream
// (most of a document's) need not take the whole 32 KiB window's rings on every call and thread.
uint32_t window_ring(uint32_t n) {
    return n == 0 ? 1 : n < WINDOW_SIZE ? n : WINDOW_SIZE;
}

// Writes src[0..n) by the lazy parse, in pieces of at most MAX_BLOCK bytes that share one
// window, each cut into blocks where the statistics change. Pieces bound the parse's memory (its
// items and the splitter's counts take about nine bytes a literal) whatever the input's size.
bool lazy_stream(bit_writer *w, const uint8_t *src, uint32_t n, const level &lv) {
    if (n == 0) {
        write_block(w, nullptr, 0, src, 0, 0, true);
        return !w->failed;
    }
    mem::owner<uint32_t> head(mem::calloc_array<uint32_t>(HASH_SIZE));
    mem::owner<uint32_t> prev(mem::calloc_array<uint32_t>(window_ring(n)));
    if (!head || !prev) return false;
    finder f{src, n, head.get(), prev.get(), 0};
    grow_array<item> lazy;
    for (uint32_t from = 0; from < n;) {
        const uint32_t to = n - from > MAX_BLOCK ? from + MAX_BLOCK : n;
        lazy.n = 0;
        lazy_parse(&f, lv, from, to, &lazy);
        if (lazy.failed) return false;
        if (!write_split(w, lazy.p, lazy.n, src, from, to, to == n)) return false;
        from = to;
    }
    return true;
}

// Writes src[0..n) by the near-optimal parse, in pieces of at most MAX_BLOCK bytes that share
// one window, each cut into blocks of its own.
bool optimal_stream(bit_writer *w, const uint8_t *src, uint32_t n, const level &lv) {
    if (n == 0) {
        write_block(w, nullptr, 0, src, 0, 0, true);
        return !w->failed;
    }
    mem::owner<uint32_t> head3(mem::calloc_array<uint32_t>(uint32_t{1} << BT_HASH3_BITS));
    mem::owner<uint32_t> prev3(mem::alloc_array<uint32_t>(window_ring(n)));
    mem::owner<uint32_t> root(mem::calloc_array<uint32_t>(uint32_t{1} << BT_HASH_BITS));
    mem::owner<uint32_t> child(mem::alloc_array<uint32_t>(2 * uint64_t{window_ring(n)}));
    if (!head3 || !prev3 || !root || !child) return false;
    // Every search's nice length is at least skip_nice.
    tree_finder f{src, n, head3.get(), prev3.get(), root.get(), child.get(), lv.skip_nice};
    const uint64_t work = (n < MAX_BLOCK ? n : MAX_BLOCK) + uint64_t{1};
    parse_work pw;
    pw.cost = mem::alloc_array<uint32_t>(work);
    pw.choice = mem::alloc_array<item>(work);
    pw.match_at = mem::alloc_array<uint32_t>(work);
    if (!pw.cost || !pw.choice || !pw.match_at) return false;
    grow_array<item> parsed;
    for (uint32_t from = 0; from < n;) {
        const uint32_t to = n - from > MAX_BLOCK ? from + MAX_BLOCK : n;
        if (!optimal_piece(&f, lv, from, to, &pw, &parsed)) return false;
        if (!write_split(w, parsed.p, parsed.n, src, from, to, to == n)) return false;
        from = to;
    }
    return true;
}

}  // namespace

int codecs::deflate_strong(const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len,
                           int effort) {
    if (!out || !out_len || (!src && len != 0)) return -1;
    if (len >= MAX_INPUT) return nu_deflate(src, len, out, out_len);
    if (effort < 1) effort = 1;
    if (effort > 12) effort = 12;
    const level lv = s_levels[effort];
    const auto n = static_cast<uint32_t>(len);

    bit_writer w{};
    auto release = mem::scope_exit([&w] { free(w.buf); });
    if (!flate::reserve(&w, flate::first_capacity(len, FIRST_CAPACITY))) return -1;
    // RFC 1950 §2.2: CM 8, CINFO 7; FLEVEL 3 (maximum compression); 0x78DA is a multiple of 31.
    put_bits(&w, 0x78, 8);
    put_bits(&w, 0xda, 8);
    if (!(lv.iterations > 0 ? optimal_stream(&w, src, n, lv) : lazy_stream(&w, src, n, lv)))
        return -1;
    if (!flate::reserve(&w, 16)) return -1;
    flate::pad_to_byte(&w);
    const uint32_t adler = flate::adler32(src, len);
    for (int shift = 24; shift >= 0; shift -= 8) put_bits(&w, (adler >> shift) & 0xffu, 8);
    drain(&w);
    if (w.failed) return -1;
    release.dismiss();
    *out = w.buf;
    *out_len = w.len;
    return 0;
}
