// DEFLATE encoder: zlib streams (RFC 1950) whose data are dynamic-Huffman blocks (RFC 1951).
//
// The design is deliberately fixed, so that a given input always gives the same bytes: the input
// is cut into 64 KiB chunks, each chunk becomes exactly one dynamic block with its own fresh LZ77
// history, matches are found greedily through a 3-byte hash with chains of at most 128 candidates
// (no lazy matching), and the Huffman codes come from a frequency heap with depth tie-breaks,
// limited to 15 bits (7 for the code-length code). Stored and fixed-code blocks are never written,
// so incompressible data grows by a block header per chunk; callers compare sizes.
//
// Speed without changing a bit: candidates are compared as words (the first three bytes, then the
// four ending at the best length so far, which any strictly longer match must share) before their
// length is measured eight bytes at a time, and codes leave through the encoders' 64-bit bit
// writer (flate_bits.h). Chunks being independent, deflate_threads encodes them on several threads
// and joins their bit strings. The hash tables belong to the call (one malloc'd record), so
// encodings may run at once.
#include "codecs/flate.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "codecs/flate_bits.h"
#include "codecs/flate_impl.h"
#include "codecs/mem.h"

namespace {

using flate::bit_writer;
using flate::BL_CODES;
using flate::d_bl_order;
using flate::D_CODES;
using flate::d_dist_base;
using flate::d_dist_extra;
using flate::d_len_base;
using flate::d_len_extra;
using flate::drain;
using flate::END_BLOCK;
using flate::L_CODES;
using flate::MAX_MATCH;
using flate::MIN_MATCH;
using flate::put_bits;
using flate::s_dist_code;
using flate::s_len_code;
using flate::WINDOW_SIZE;

constexpr uint64_t CHUNK_SIZE = 65536;
constexpr uint64_t FIRST_CAPACITY = 1048576;  // the output buffer's first size, doubled as needed
constexpr uint32_t HASH_SIZE = 32768;
constexpr uint32_t HASH_MASK = 0x7fff;
constexpr int MAX_CHAIN = 128;
constexpr int MAX_BITS = 15;
constexpr int MAX_BL_BITS = 7;
constexpr int HEAP_SIZE = 575;          // node indices of the largest tree, 2 * L_CODES + 3
constexpr uint16_t GUARD_LEN = 0xffff;  // stops a length run after a tree's last coded symbol
constexpr uint32_t ADLER_MOD = 65521;
constexpr uint32_t ADLER_NMAX = 5552;  // most bytes before s2 could overflow 32 bits

// The match finder's hash chains, cleared for every chunk. Positions within a chunk fit 16 bits.
struct hash_chains {
    // For each 15-bit hash, the latest chunk position with that hash; 0 is "none", which is why
    // position 0 of a chunk never serves as a match source.
    uint16_t head[HASH_SIZE];
    // At position mod 32768, the previous position with the same hash; 0 ends the chain.
    uint16_t prev[WINDOW_SIZE];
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

uint32_t dist_code(uint32_t dist) {
    return s_dist_code.v[dist];
}

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

uint32_t hash3(const uint8_t *p) {
    return ((static_cast<uint32_t>(p[0]) * 31u + p[1]) * 31u + p[2]) & HASH_MASK;
}

void insert_pos(hash_chains *c, const uint8_t *src, uint32_t pos) {
    const uint32_t h = hash3(src + pos);
    c->prev[pos & HASH_MASK] = c->head[h];
    c->head[h] = static_cast<uint16_t>(pos);
}

void put_code(bit_writer *s, const tree_node &node) {
    put_bits(s, node.code, node.len);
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
void d_send_tree(bit_writer *s, const tree_node *tree, int max_code, const tree_node *bl_tree) {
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
            put_bits(s, static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            put_code(s, bl_tree[17]);
            put_bits(s, static_cast<uint32_t>(count - 3), 3);
        } else {
            put_code(s, bl_tree[18]);
            put_bits(s, static_cast<uint32_t>(count - 11), 7);
        }
        count = 0;
        prev = cur;
        lim = next_limits(cur, next);
    }
}

// Matches one chunk (at most 64 KiB) with a fresh history, builds its three codes and writes it
// as one dynamic block. false when the symbol array cannot be allocated or the writer has failed.
[[nodiscard]] bool d_emit_block(bit_writer *s, hash_chains *c, const uint8_t *src, uint32_t len,
                                bool last) {
    // prev needs no clearing: a chain only reaches positions of this chunk within the window,
    // and each such position's entry was written when it was inserted and not overwritten since
    // (that would take a position 32768 later, which is not inserted before the window moves on).
    memset(c->head, 0, sizeof(c->head));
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
            // The next position's chain head, should this one give a literal.
            if (i + 1 + MIN_MATCH <= len) __builtin_prefetch(&c->head[hash3(cur + 1)]);
            // The first three bytes and the four ending at best_len, compared as words. Every
            // load stays in the chunk: a candidate lies before cur, and best_len < max_len.
            const uint32_t want_head = static_cast<uint32_t>(cur[0]) |
                                       static_cast<uint32_t>(cur[1]) << 8 |
                                       static_cast<uint32_t>(cur[2]) << 16;
            uint32_t want_tail = 0;
            for (int chain = 0; cand > limit && chain < MAX_CHAIN; chain++) {
                const uint8_t *p = src + cand;
                // Only a candidate that also matches at best_len (below max_len) can be strictly
                // longer than the best so far; the others are passed over unread.
                if (best_len >= MIN_MATCH ? load32(p + best_len - 3) == want_tail &&
                                                (load32(p) & 0xffffffu) == want_head
                                          : (load32(p) & 0xffffffu) == want_head) {
                    const uint32_t l = flate::common_length(p, cur, MIN_MATCH, max_len);
                    if (l > best_len) {
                        best_len = l;
                        best_dist = i - static_cast<uint32_t>(cand);
                        if (l == max_len) break;  // nothing later can be strictly longer
                        want_tail = load32(cur + best_len - 3);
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

    put_bits(s, last ? 1u : 0u, 1);
    put_bits(s, 2, 2);
    put_bits(s, static_cast<uint32_t>(lmax - 256), 5);
    put_bits(s, static_cast<uint32_t>(dmax), 5);
    put_bits(s, static_cast<uint32_t>(max_blindex - 3), 4);
    for (int k = 0; k <= max_blindex; k++) put_bits(s, bltree[d_bl_order[k]].len, 3);
    d_send_tree(s, ltree, lmax, bltree);
    d_send_tree(s, dtree, dmax, bltree);

    for (uint32_t k = 0; k < nsym && !s->failed; k++) {
        const lz_symbol sym = syms[k];
        if (sym.length == 0) {
            put_code(s, ltree[sym.value]);
            continue;
        }
        // Each code with its extra bits in one write: at most 15 + 5 and 15 + 13 bits.
        const uint32_t lc = s_len_code.v[sym.length];
        const tree_node &ln = ltree[257 + lc];
        put_bits(s, ln.code | (sym.length - d_len_base[lc]) << ln.len, ln.len + d_len_extra[lc]);
        const uint32_t dc = dist_code(sym.value);
        const tree_node &dn = dtree[dc];
        put_bits(s, dn.code | (sym.value - d_dist_base[dc]) << dn.len, dn.len + d_dist_extra[dc]);
    }
    put_code(s, ltree[END_BLOCK]);
    return !s->failed;
}

// One chunk's block, encoded apart: its whole bytes and the bits that follow them.
struct chunk_out {
    uint8_t *buf;
    uint64_t len;
    uint64_t acc;
    uint32_t cnt;  // 0..7
    bool ok;
};

// The chunks of one deflate_threads call; each worker takes the next chunk not yet taken.
struct chunk_job {
    const uint8_t *src;
    uint64_t src_len;
    uint64_t chunks;
    chunk_out *outs;
    std::atomic<uint64_t> next;
};

// Encodes chunk k on its own bit writer, starting at bit 0 as if it were the whole stream; the
// buffer is sized for the largest block a chunk can give, so it rarely needs to grow.
void encode_chunk(chunk_job *job, hash_chains *chains, uint64_t k) {
    const uint64_t off = k * CHUNK_SIZE;
    const uint64_t n = job->src_len - off < CHUNK_SIZE ? job->src_len - off : CHUNK_SIZE;
    chunk_out *o = &job->outs[k];
    bit_writer s{};
    // 15 bits a literal, 48 a match of three, and the block header.
    if (!flate::reserve(&s, 2 * n + 4096)) return;
    const bool ok =
        d_emit_block(&s, chains, job->src + off, static_cast<uint32_t>(n), off + n == job->src_len);
    if (ok) drain(&s);
    if (!ok || s.failed) {
        free(s.buf);
        return;
    }
    // Whole bytes only: drain leaves fewer than 8 bits pending.
    o->buf = s.buf;
    o->len = s.len;
    o->acc = s.acc;
    o->cnt = s.cnt;
    o->ok = true;
}

void run_chunks(chunk_job *job) {
    mem::owner<hash_chains> chains(mem::alloc_array<hash_chains>(1));
    if (!chains) return;  // the chunks this worker would take are left to the others
    for (;;) {
        const uint64_t k = job->next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job->chunks) return;
        encode_chunk(job, chains.get(), k);
    }
}

void *chunk_worker(void *arg) {
    run_chunks(static_cast<chunk_job *>(arg));
    return nullptr;
}

// Appends n whole bytes to the writer's bit stream, wherever it stands within a byte.
void put_bytes(bit_writer *s, const uint8_t *p, uint64_t n) {
    uint64_t k = 0;
    for (; k + 3 < n && !s->failed; k += 3) {
        put_bits(s,
                 static_cast<uint32_t>(p[k]) | static_cast<uint32_t>(p[k + 1]) << 8 |
                     static_cast<uint32_t>(p[k + 2]) << 16,
                 24);
    }
    for (; k < n; k++) put_bits(s, p[k], 8);
}

}  // namespace

int codecs::deflate_threads(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len,
                            int threads) {
    if (!out || !out_len || (!src && src_len != 0)) return -1;
    const uint64_t chunks = (src_len + CHUNK_SIZE - 1) / CHUNK_SIZE;
    if (threads <= 1 || chunks <= 1) return nu_deflate(src, src_len, out, out_len);
    if (static_cast<uint64_t>(threads) > chunks) threads = static_cast<int>(chunks);

    mem::owner<chunk_out> outs(mem::calloc_array<chunk_out>(chunks));
    if (!outs) return -1;
    auto free_outs = mem::scope_exit([&outs, chunks] {
        for (uint64_t k = 0; k < chunks; k++) free(outs[k].buf);
    });
    chunk_job job{src, src_len, chunks, outs.get(), {0}};

    // The caller's thread is one of the workers; a thread that cannot start leaves its share to
    // the others.
    pthread_t ids[MAX_DEFLATE_THREADS];
    int started = 0;
    const int extra = threads - 1 < MAX_DEFLATE_THREADS ? threads - 1 : MAX_DEFLATE_THREADS;
    for (int t = 0; t < extra; t++) {
        if (pthread_create(&ids[started], nullptr, chunk_worker, &job) == 0) started++;
    }
    run_chunks(&job);
    for (int t = 0; t < started; t++) pthread_join(ids[t], nullptr);

    bit_writer s{};
    auto release = mem::scope_exit([&s] { free(s.buf); });
    if (!flate::reserve(&s, FIRST_CAPACITY)) return -1;
    put_bits(&s, 0x78, 8);
    put_bits(&s, 0x01, 8);
    for (uint64_t k = 0; k < chunks; k++) {
        const chunk_out &o = outs[k];
        if (!o.ok) return -1;
        put_bytes(&s, o.buf, o.len);
        if (o.cnt != 0) put_bits(&s, static_cast<uint32_t>(o.acc), o.cnt);
        free(outs[k].buf);
        outs[k].buf = nullptr;
    }
    flate::pad_to_byte(&s);
    const uint32_t adler = flate::adler32(src, src_len);
    for (int shift = 24; shift >= 0; shift -= 8) put_bits(&s, (adler >> shift) & 0xffu, 8);
    drain(&s);
    if (s.failed) return -1;
    release.dismiss();
    *out = s.buf;
    *out_len = s.len;
    return 0;
}

int flate::code_lengths(const uint32_t *freq, int elems, int max_length, uint16_t *lens) {
    if (elems < 3 || elems > L_CODES || max_length < 1 || max_length > MAX_BITS) return -1;
    if (elems > (1 << max_length)) return -1;
    tree_node tree[2 * L_CODES + 1] = {};
    uint64_t total = 0;
    for (int n = 0; n < elems; n++) {
        tree[n].freq = freq[n];
        total += freq[n];
    }
    if (total > UINT32_MAX) return -1;  // internal node frequencies must fit
    heap_state heap;
    const int max_code = d_build(&heap, tree, elems, max_length);
    for (int n = 0; n < elems; n++) lens[n] = n <= max_code ? tree[n].len : 0;
    return max_code;
}

extern "C" {

int nu_deflate(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len) {
    if (!out || !out_len || (!src && src_len != 0)) return -1;
    bit_writer s{};
    auto release = mem::scope_exit([&s] { free(s.buf); });
    if (!flate::reserve(&s, FIRST_CAPACITY)) return -1;

    // RFC 1950 §2.2: CM 8, CINFO 7 (32 KiB window), FLEVEL 0; 0x7801 is a multiple of 31.
    put_bits(&s, 0x78, 8);
    put_bits(&s, 0x01, 8);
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
    flate::pad_to_byte(&s);

    const uint32_t adler = flate::adler32(src, src_len);
    for (int shift = 24; shift >= 0; shift -= 8) put_bits(&s, (adler >> shift) & 0xffu, 8);
    drain(&s);
    if (s.failed) return -1;

    release.dismiss();
    *out = s.buf;
    *out_len = s.len;
    return 0;
}

}  // extern "C"

namespace flate {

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

}  // namespace flate
