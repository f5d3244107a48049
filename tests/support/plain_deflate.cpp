// Reference copy of the DEFLATE encoder before its faster match finder and bit writer: the
// plain path whose bytes the fast one must give exactly.
//
// The design is deliberately fixed, so that a given input always gives the same bytes: the input
// is cut into 64 KiB chunks, each chunk becomes exactly one dynamic block with its own fresh LZ77
// history, matches are found greedily through a 3-byte hash with chains of at most 128 candidates
// (no lazy matching), and the Huffman codes come from a frequency heap with depth tie-breaks,
// limited to 15 bits (7 for the code-length code). Stored and fixed-code blocks are never written,
// so incompressible data grows by a block header per chunk; callers compare sizes.
//
// The hash tables belong to the call (one malloc'd record), so encodings may run at once.
#include "support/plain_codecs.h"

#include <string.h>

#include "codecs/flate_impl.h"
#include "codecs/mem.h"

namespace {

using flate::d_bl_order;
using flate::d_dist_base;
using flate::d_dist_extra;
using flate::d_len_base;
using flate::d_len_extra;

constexpr uint64_t CHUNK_SIZE = 65536;
constexpr uint64_t FIRST_CAPACITY = 1048576;
constexpr uint32_t HASH_SIZE = 32768;
constexpr uint32_t HASH_MASK = 0x7fff;
constexpr uint32_t WINDOW_SIZE = 32768;
constexpr int MAX_CHAIN = 128;
constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr int L_CODES = 286;
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int MAX_BITS = 15;
constexpr int MAX_BL_BITS = 7;
constexpr int END_BLOCK = 256;
constexpr int HEAP_SIZE = 575;          // node indices of the largest tree, 2 * L_CODES + 3
constexpr uint16_t GUARD_LEN = 0xffff;  // stops a length run after a tree's last coded symbol
constexpr uint32_t ADLER_MOD = 65521;
constexpr uint32_t ADLER_NMAX = 5552;  // most bytes before s2 could overflow 32 bits

// The match finder's hash chains, cleared for every chunk.
struct hash_chains {
    // For each 15-bit hash, the latest chunk position with that hash; 0 is "none", which is why
    // position 0 of a chunk never serves as a match source.
    int32_t head[HASH_SIZE];
    // At position mod 32768, the previous position with the same hash; 0 ends the chain.
    int32_t prev[WINDOW_SIZE];
};

struct bit_sink {
    uint32_t acc;  // pending bits, least significant first
    uint32_t cnt;  // 0 to 7 between writes
    uint8_t *buf;
    uint64_t len;
    uint64_t cap;
    bool failed;  // the buffer could not grow; everything after is dropped
};

// One coded item: length 0 for a literal (value = the byte), else a match of 3..258 bytes at
// distance value (1..32767).
struct lz_symbol {
    uint16_t length;
    uint16_t value;
};
static_assert(sizeof(lz_symbol) == 4);

struct tree_node {
    uint32_t freq;
    uint16_t len;
    uint16_t code;  // bit-reversed, for least-significant-bit-first output
    uint16_t parent;
};

// Work space of one tree build: slots 1..heap_len form the heap; nodes taken off it are stacked
// downwards from HEAP_SIZE - 1, so slots heap_max..HEAP_SIZE - 1 hold them, root first.
struct heap_state {
    int32_t heap[HEAP_SIZE];
    uint16_t depth[HEAP_SIZE + 1];
    int heap_len;
    int heap_max;
    int max_code;
};

// Length symbol minus 257 for each match length 3..258: the last base not above the length.
constexpr auto s_len_code = [] {
    struct table {
        uint8_t v[MAX_MATCH + 1];
    } t{};
    int code = 0;
    for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; len++) {
        while (code < 28 && d_len_base[code + 1] <= len) code++;
        t.v[len] = static_cast<uint8_t>(code);
    }
    return t;
}();
static_assert(s_len_code.v[258] == 28 && s_len_code.v[257] == 27 && s_len_code.v[3] == 0);

// Distance symbol of a distance 1..32768: the last base not above it.
uint32_t dist_code(uint32_t dist) {
    uint32_t d = D_CODES - 1;
    while (d_dist_base[d] > dist) d--;
    return d;
}

uint32_t hash3(const uint8_t *p) {
    return ((static_cast<uint32_t>(p[0]) * 31u + p[1]) * 31u + p[2]) & HASH_MASK;
}

void insert_pos(hash_chains *c, const uint8_t *src, uint32_t pos) {
    const uint32_t h = hash3(src + pos);
    c->prev[pos & HASH_MASK] = c->head[h];
    c->head[h] = static_cast<int32_t>(pos);
}

[[nodiscard]] bool grow(bit_sink *s) {
    uint64_t cap = FIRST_CAPACITY;
    if (s->cap != 0 && !mem::mul_ok(s->cap, uint64_t{2}, &cap)) return false;
    if (cap > static_cast<uint64_t>(SIZE_MAX)) return false;
    auto *p = static_cast<uint8_t *>(realloc(s->buf, static_cast<size_t>(cap)));
    if (!p) return false;
    s->buf = p;
    s->cap = cap;
    return true;
}

// Appends the low n bits of value (n at most 16), least significant first.
void ds_put(bit_sink *s, uint32_t value, uint32_t n) {
    if (s->failed) return;
    s->acc |= value << s->cnt;
    s->cnt += n;
    while (s->cnt >= 8) {
        if (s->len == s->cap && !grow(s)) {
            s->failed = true;
            return;
        }
        s->buf[s->len++] = static_cast<uint8_t>(s->acc);
        s->acc >>= 8;
        s->cnt -= 8;
    }
}

void put_code(bit_sink *s, const tree_node &node) {
    ds_put(s, node.code, node.len);
}

// Heap order: lower frequency first, then lower depth (which keeps the trees shallow).
bool not_after(const heap_state *h, const tree_node *tree, int a, int b) {
    return tree[a].freq < tree[b].freq ||
           (tree[a].freq == tree[b].freq && h->depth[a] <= h->depth[b]);
}

bool strictly_before(const heap_state *h, const tree_node *tree, int a, int b) {
    return tree[a].freq < tree[b].freq ||
           (tree[a].freq == tree[b].freq && h->depth[a] < h->depth[b]);
}

// Restores heap order below slot k: the node there sinks past every child it comes after.
void d_pqdown(heap_state *h, const tree_node *tree, int k) {
    const int32_t v = h->heap[k];
    int j = k << 1;
    while (j <= h->heap_len) {
        if (j < h->heap_len && strictly_before(h, tree, h->heap[j + 1], h->heap[j])) j++;
        if (not_after(h, tree, v, h->heap[j])) break;
        h->heap[k] = h->heap[j];
        k = j;
        j <<= 1;
    }
    h->heap[k] = v;
}

uint16_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; i++) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    return static_cast<uint16_t>(r);
}

// Builds lengths (at most max_length) and canonical codes for leaves 0..elems-1 of tree from
// their frequencies. tree must have room for 2 * elems + 1 nodes. Symbols without frequency get
// length 0; at least two symbols always get a code (fillers are given frequency 1). Returns the
// largest symbol with a code.
int d_build(heap_state *h, tree_node *tree, int elems, int max_length) {
    memset(h, 0, sizeof(*h));
    h->heap_max = HEAP_SIZE;
    int max_code = -1;
    for (int n = 0; n < elems; n++) {
        if (tree[n].freq != 0) {
            h->heap[++h->heap_len] = n;
            max_code = n;
            h->depth[n] = 0;
        } else {
            tree[n].len = 0;
        }
    }
    // RFC 1951 §3.2.7 decoders expect at least two codes; a lone code would be one bit long
    // anyway, so the filler costs nothing.
    while (h->heap_len < 2) {
        const int node = max_code < 2 ? ++max_code : 0;
        h->heap[++h->heap_len] = node;
        tree[node].freq = 1;
        h->depth[node] = 0;
    }
    h->max_code = max_code;

    for (int n = h->heap_len / 2; n >= 1; n--) d_pqdown(h, tree, n);

    int node = elems;
    do {
        const int32_t n = h->heap[1];
        h->heap[1] = h->heap[h->heap_len--];
        d_pqdown(h, tree, 1);
        const int32_t m = h->heap[1];
        h->heap[--h->heap_max] = n;
        h->heap[--h->heap_max] = m;
        tree[node].freq = tree[n].freq + tree[m].freq;
        h->depth[node] =
            static_cast<uint16_t>((h->depth[n] > h->depth[m] ? h->depth[n] : h->depth[m]) + 1);
        tree[n].parent = tree[m].parent = static_cast<uint16_t>(node);
        h->heap[1] = node++;
        d_pqdown(h, tree, 1);
    } while (h->heap_len >= 2);
    h->heap[--h->heap_max] = h->heap[1];

    // Lengths from the root down; the stacked part lists every parent before its children.
    uint32_t bl_count[MAX_BITS + 1] = {};
    tree[h->heap[h->heap_max]].len = 0;
    int overflow = 0;
    for (int k = h->heap_max + 1; k < HEAP_SIZE; k++) {
        const int32_t n = h->heap[k];
        int bits = tree[tree[n].parent].len + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].len = static_cast<uint16_t>(bits);
        if (n <= max_code) bl_count[bits]++;
    }

    if (overflow > 0) {
        // Each step moves a leaf one level down and hangs a capped leaf beside it, which keeps
        // the number of leaves and lowers the Kraft sum by one code of max_length.
        do {
            int bits = max_length - 1;
            while (bits > 0 && bl_count[bits] == 0) bits--;
            if (bits == 0) break;  // cannot happen with fewer leaves than 2^max_length
            bl_count[bits]--;
            bl_count[bits + 1] += 2;
            bl_count[max_length]--;
            overflow -= 2;
        } while (overflow > 0);
        // Hand out the lengths again, longest to the least frequent leaves (stacked last).
        int k = HEAP_SIZE;
        for (int bits = max_length; bits != 0; bits--) {
            uint32_t n = bl_count[bits];
            while (n != 0 && k > h->heap_max) {
                const int32_t m = h->heap[--k];
                if (m > max_code) continue;
                tree[m].len = static_cast<uint16_t>(bits);
                n--;
            }
        }
    }

    // RFC 1951 §3.2.2: canonical codes, consecutive within a length in symbol order.
    uint32_t count[MAX_BITS + 1] = {};
    for (int n = 0; n <= max_code; n++) count[tree[n].len]++;
    uint32_t next_code[MAX_BITS + 1] = {};
    for (int bits = 2; bits <= MAX_BITS; bits++) {
        next_code[bits] = (next_code[bits - 1] + count[bits - 1]) << 1;
    }
    for (int n = 0; n <= max_code; n++) {
        const int len = tree[n].len;
        tree[n].code = len == 0 ? 0 : reverse_bits(next_code[len]++, len);
    }
    return max_code;
}

// The run-length rule of RFC 1951 §3.2.7 shared by d_scan_tree and d_send_tree: lengths of
// symbols 0..max_code are cut into runs; tree[max_code + 1] holds GUARD_LEN so the last run ends.
struct run_limits {
    int max_count;
    int min_count;
};

run_limits first_limits(int first_len) {
    return first_len == 0 ? run_limits{138, 3} : run_limits{7, 4};
}

run_limits next_limits(int cur, int next) {
    if (next == 0) return {138, 3};
    if (cur == next) return {6, 3};
    return {7, 4};
}

// Counts into bl_tree the code-length symbols needed to send tree's lengths.
void d_scan_tree(const tree_node *tree, int max_code, tree_node *bl_tree) {
    int prev = -1;
    int next = tree[0].len;
    int count = 0;
    run_limits lim = first_limits(next);
    for (int n = 0; n <= max_code; n++) {
        const int cur = next;
        next = tree[n + 1].len;
        if (++count < lim.max_count && cur == next) continue;
        if (count < lim.min_count) {
            bl_tree[cur].freq += static_cast<uint32_t>(count);
        } else if (cur != 0) {
            if (cur != prev) bl_tree[cur].freq++;
            bl_tree[16].freq++;
        } else if (count <= 10) {
            bl_tree[17].freq++;
        } else {
            bl_tree[18].freq++;
        }
        count = 0;
        prev = cur;
        lim = next_limits(cur, next);
    }
}

// Writes tree's lengths with the code-length code, following the same runs as d_scan_tree.
void d_send_tree(bit_sink *s, const tree_node *tree, int max_code, const tree_node *bl_tree) {
    int prev = -1;
    int next = tree[0].len;
    int count = 0;
    run_limits lim = first_limits(next);
    for (int n = 0; n <= max_code; n++) {
        const int cur = next;
        next = tree[n + 1].len;
        if (++count < lim.max_count && cur == next) continue;
        if (count < lim.min_count) {
            for (int i = 0; i < count; i++) put_code(s, bl_tree[cur]);
        } else if (cur != 0) {
            if (cur != prev) {
                put_code(s, bl_tree[cur]);
                count--;
            }
            put_code(s, bl_tree[16]);
            ds_put(s, static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            put_code(s, bl_tree[17]);
            ds_put(s, static_cast<uint32_t>(count - 3), 3);
        } else {
            put_code(s, bl_tree[18]);
            ds_put(s, static_cast<uint32_t>(count - 11), 7);
        }
        count = 0;
        prev = cur;
        lim = next_limits(cur, next);
    }
}

// Matches one chunk (at most 64 KiB) with a fresh history, builds its three codes and writes it
// as one dynamic block. false when the symbol array cannot be allocated or the sink has failed.
[[nodiscard]] bool d_emit_block(bit_sink *s, hash_chains *c, const uint8_t *src, uint32_t len,
                                bool last) {
    memset(c->head, 0, sizeof(c->head));
    memset(c->prev, 0, sizeof(c->prev));
    mem::owner<lz_symbol> syms(mem::alloc_array<lz_symbol>(len == 0 ? 1 : len));
    if (!syms) return false;

    tree_node ltree[2 * L_CODES + 1] = {};
    tree_node dtree[2 * D_CODES + 1] = {};
    tree_node bltree[2 * BL_CODES + 1] = {};
    ltree[END_BLOCK].freq = 1;

    uint32_t nsym = 0;
    uint32_t i = 0;
    while (i < len) {
        uint32_t best_len = 0;
        uint32_t best_dist = 0;
        if (i + MIN_MATCH <= len) {
            // Candidates lie strictly above the lower bound, so distances stay below 32768.
            const int32_t limit = i > WINDOW_SIZE ? static_cast<int32_t>(i - WINDOW_SIZE) : 0;
            const uint32_t max_len = len - i < MAX_MATCH ? len - i : MAX_MATCH;
            const uint8_t *cur = src + i;
            int32_t cand = c->head[hash3(cur)];
            for (int chain = 0; cand > limit && chain < MAX_CHAIN; chain++) {
                const uint8_t *p = src + cand;
                if (p[0] == cur[0] && p[1] == cur[1] && p[2] == cur[2]) {
                    uint32_t l = MIN_MATCH;
                    while (l < max_len && p[l] == cur[l]) l++;
                    if (l > best_len) {
                        best_len = l;
                        best_dist = i - static_cast<uint32_t>(cand);
                        if (l == max_len) break;  // nothing later can be strictly longer
                    }
                }
                cand = c->prev[static_cast<uint32_t>(cand) & HASH_MASK];
            }
        }
        if (best_len >= MIN_MATCH) {
            syms[nsym++] = {static_cast<uint16_t>(best_len), static_cast<uint16_t>(best_dist)};
            ltree[257 + s_len_code.v[best_len]].freq++;
            dtree[dist_code(best_dist)].freq++;
            for (uint32_t p = i; p < i + best_len; p++) {
                if (p + MIN_MATCH <= len) insert_pos(c, src, p);
            }
            i += best_len;
        } else {
            syms[nsym++] = {0, src[i]};
            ltree[src[i]].freq++;
            if (i + MIN_MATCH <= len) insert_pos(c, src, i);
            i++;
        }
    }

    heap_state heap;
    const int lmax = d_build(&heap, ltree, L_CODES, MAX_BITS);
    const int dmax = d_build(&heap, dtree, D_CODES, MAX_BITS);
    ltree[lmax + 1].len = GUARD_LEN;
    dtree[dmax + 1].len = GUARD_LEN;
    d_scan_tree(ltree, lmax, bltree);
    d_scan_tree(dtree, dmax, bltree);
    d_build(&heap, bltree, BL_CODES, MAX_BL_BITS);
    // RFC 1951 §3.2.7: trailing code-length code lengths of 0 in d_bl_order need not be sent.
    int max_blindex = BL_CODES - 1;
    while (max_blindex > 3 && bltree[d_bl_order[max_blindex]].len == 0) max_blindex--;

    ds_put(s, last ? 1u : 0u, 1);
    ds_put(s, 2, 2);
    ds_put(s, static_cast<uint32_t>(lmax - 256), 5);
    ds_put(s, static_cast<uint32_t>(dmax), 5);
    ds_put(s, static_cast<uint32_t>(max_blindex - 3), 4);
    for (int k = 0; k <= max_blindex; k++) ds_put(s, bltree[d_bl_order[k]].len, 3);
    d_send_tree(s, ltree, lmax, bltree);
    d_send_tree(s, dtree, dmax, bltree);

    for (uint32_t k = 0; k < nsym && !s->failed; k++) {
        const lz_symbol sym = syms[k];
        if (sym.length == 0) {
            put_code(s, ltree[sym.value]);
            continue;
        }
        const uint32_t lc = s_len_code.v[sym.length];
        put_code(s, ltree[257 + lc]);
        if (d_len_extra[lc] != 0) ds_put(s, sym.length - d_len_base[lc], d_len_extra[lc]);
        const uint32_t dc = dist_code(sym.value);
        put_code(s, dtree[dc]);
        if (d_dist_extra[dc] != 0) ds_put(s, sym.value - d_dist_base[dc], d_dist_extra[dc]);
    }
    put_code(s, ltree[END_BLOCK]);
    return !s->failed;
}

// RFC 1950 §8.2 Adler-32, with the sums reduced often enough never to overflow.
uint32_t adler32(const uint8_t *p, uint64_t n) {
    uint32_t s1 = 1;
    uint32_t s2 = 0;
    while (n > 0) {
        const uint32_t k = n < ADLER_NMAX ? static_cast<uint32_t>(n) : ADLER_NMAX;
        n -= k;
        for (uint32_t i = 0; i < k; i++) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= ADLER_MOD;
        s2 %= ADLER_MOD;
    }
    return (s2 << 16) | s1;
}

}  // namespace

namespace plain {

int nu_deflate(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len) {
    if (!out || !out_len || (!src && src_len != 0)) return -1;
    bit_sink s{};
    s.buf = static_cast<uint8_t *>(malloc(FIRST_CAPACITY));
    if (!s.buf) return -1;
    s.cap = FIRST_CAPACITY;
    auto release = mem::scope_exit([&s] { free(s.buf); });

    // RFC 1950 §2.2: CM 8, CINFO 7 (32 KiB window), FLEVEL 0; 0x7801 is a multiple of 31.
    ds_put(&s, 0x78, 8);
    ds_put(&s, 0x01, 8);
    mem::owner<hash_chains> chains(mem::alloc_array<hash_chains>(1));
    if (!chains) return -1;

    if (src_len == 0) {
        if (!d_emit_block(&s, chains.get(), src, 0, true)) return -1;
    } else {
        for (uint64_t off = 0; off < src_len; off += CHUNK_SIZE) {
            const uint64_t n = src_len - off < CHUNK_SIZE ? src_len - off : CHUNK_SIZE;
            if (!d_emit_block(&s, chains.get(), src + off, static_cast<uint32_t>(n),
                              off + n == src_len)) {
                return -1;
            }
        }
    }
    if (s.cnt > 0) ds_put(&s, 0, 8 - s.cnt);

    const uint32_t adler = adler32(src, src_len);
    for (int shift = 24; shift >= 0; shift -= 8) ds_put(&s, (adler >> shift) & 0xffu, 8);
    if (s.failed) return -1;

    release.dismiss();
    *out = s.buf;
    *out_len = s.len;
    return 0;
}

}  // namespace plain
