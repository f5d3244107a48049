// The DEFLATE encoders' Huffman part (RFC 1951 §3.2.2, §3.2.7): code lengths from symbol
// frequencies, canonical codes from lengths, and the dynamic block header that sends the lengths.
//
// Lengths come from a frequency heap in which, of two nodes of equal frequency, the shallower
// comes first; that keeps the trees shallow and makes the result depend on the frequencies alone.
// A tree deeper than the limit is repaired by moving leaves until the code fits (Kraft sum one
// again), the longest lengths going to the least frequent symbols. nu_deflate's fixed bytes
// depend on every length chosen here, so the order of every loop is part of the output.
//
// The header's code lengths are run-length coded greedily, each run of one length alone. The
// caller chooses whether the literal/length and distance lengths form one sequence or two:
// RFC 1951 §3.2.7 allows repeats across the two, nu_deflate's fixed bytes do not have them.
#include "codecs/flate_impl.h"

#include <string.h>

#include "codecs/flate_bits.h"

namespace {

using flate::BL_CODES;
using flate::d_bl_order;
using flate::D_CODES;
using flate::L_CODES;
using flate::MAX_BITS;

constexpr int HEAP_SIZE = 2 * L_CODES + 3;  // node indices of the largest tree

struct tree_node {
    uint32_t freq;
    uint16_t len;
    uint16_t parent;
};

// Work space of one tree build: slots 1..heap_len form the heap; nodes taken off it are stacked
// downwards from HEAP_SIZE - 1, so slots heap_max..HEAP_SIZE - 1 hold them, root first.
struct heap_state {
    int32_t heap[HEAP_SIZE];
    uint16_t depth[HEAP_SIZE + 1];
    int heap_len;
    int heap_max;
};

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

// Builds lengths (at most max_length) for leaves 0..elems-1 of tree from their frequencies; tree
// has room for 2 * elems + 1 nodes, all zero but the leaves' frequencies. Symbols without
// frequency get length 0; at least two symbols always get a code (fillers are given frequency 1).
// Returns the largest symbol with a code.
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
    return max_code;
}

uint16_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; i++) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    return static_cast<uint16_t>(r);
}

}  // namespace

namespace flate {

int code_lengths(const uint32_t *freq, int elems, int max_length, uint16_t *lens) {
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

void canonical_codes(const uint16_t *lens, int elems, uint16_t *bits) {
    uint32_t count[MAX_BITS + 1] = {};
    for (int s = 0; s < elems; s++) count[lens[s]]++;
    count[0] = 0;
    uint32_t next[MAX_BITS + 1] = {};
    for (int b = 1; b <= MAX_BITS; b++) next[b] = (next[b - 1] + count[b - 1]) << 1;
    for (int s = 0; s < elems; s++) {
        const int l = lens[s];
        bits[s] = l == 0 ? 0 : reverse_bits(next[l]++, l);
    }
}

void build_code(huff_code *c, const uint32_t *freq, int elems, int max_length) {
    c->max_code = code_lengths(freq, elems, max_length, c->len);
    canonical_codes(c->len, elems, c->bits);
}

uint32_t rle_lengths(const uint16_t *lens, int n, rle_sym *out) {
    uint32_t k = 0;
    int i = 0;
    while (i < n) {
        const uint16_t l = lens[i];
        int run = 1;
        while (i + run < n && lens[i + run] == l) run++;
        i += run;
        if (l == 0) {
            while (run >= 11) {
                const int r = run > 138 ? 138 : run;
                out[k++] = {18, static_cast<uint8_t>(r - 11)};
                run -= r;
            }
            if (run >= 3) {
                out[k++] = {17, static_cast<uint8_t>(run - 3)};
                run = 0;
            }
            while (run-- > 0) out[k++] = {0, 0};
        } else {
            out[k++] = {static_cast<uint8_t>(l), 0};
            run--;
            while (run >= 3) {
                const int r = run > 6 ? 6 : run;
                out[k++] = {16, static_cast<uint8_t>(r - 3)};
                run -= r;
            }
            while (run-- > 0) out[k++] = {static_cast<uint8_t>(l), 0};
        }
    }
    return k;
}

void plan_header(dyn_header *h, const huff_code &lit, const huff_code &dist, bool runs_cross) {
    // HLIT counts from 257 and HDIST from 1 (RFC 1951 §3.2.7), so those many are always sent.
    h->nlit = lit.max_code + 1 < 257 ? 257 : lit.max_code + 1;
    h->ndist = dist.max_code + 1 < 1 ? 1 : dist.max_code + 1;
    if (runs_cross) {
        uint16_t all[L_CODES + D_CODES];
        memcpy(all, lit.len, sizeof(uint16_t) * static_cast<size_t>(h->nlit));
        memcpy(all + h->nlit, dist.len, sizeof(uint16_t) * static_cast<size_t>(h->ndist));
        h->nrle = rle_lengths(all, h->nlit + h->ndist, h->rle);
    } else {
        h->nrle = rle_lengths(lit.len, h->nlit, h->rle);
        h->nrle += rle_lengths(dist.len, h->ndist, h->rle + h->nrle);
    }
    uint32_t freq[BL_CODES] = {};
    for (uint32_t j = 0; j < h->nrle; j++) freq[h->rle[j].sym]++;
    build_code(&h->bl, freq, BL_CODES, MAX_BL_BITS);
    // RFC 1951 §3.2.7: trailing code-length code lengths of 0 in d_bl_order need not be sent.
    int nbl = BL_CODES;
    while (nbl > 4 && h->bl.len[d_bl_order[nbl - 1]] == 0) nbl--;
    h->nbl = nbl;
    uint64_t bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(nbl);
    for (uint32_t j = 0; j < h->nrle; j++) {
        const uint8_t s = h->rle[j].sym;
        bits += h->bl.len[s] + (s == 16 ? 2u : s == 17 ? 3u : s == 18 ? 7u : 0u);
    }
    h->bits = bits;
}

void put_header(bit_writer *w, const dyn_header &h) {
    put_bits(w, static_cast<uint32_t>(h.nlit - 257), 5);
    put_bits(w, static_cast<uint32_t>(h.ndist - 1), 5);
    put_bits(w, static_cast<uint32_t>(h.nbl - 4), 4);
    for (int k = 0; k < h.nbl; k++) put_bits(w, h.bl.len[d_bl_order[k]], 3);
    for (uint32_t j = 0; j < h.nrle; j++) {
        const uint8_t s = h.rle[j].sym;
        put_bits(w, h.bl.bits[s], h.bl.len[s]);
        if (s == 16) put_bits(w, h.rle[j].extra, 2);
        if (s == 17) put_bits(w, h.rle[j].extra, 3);
        if (s == 18) put_bits(w, h.rle[j].extra, 7);
    }
}

}  // namespace flate
