// Table-driven DEFLATE symbol decoding (RFC 1951 §3.2.5-3.2.7) shared by the two inflaters.
//
// Each inflater keeps its own bit-at-a-time decoder as the one that settles every unusual case.
// The fast loop here decodes literals and matches only while nothing can go wrong: at least eight
// input bytes remain (so the 64-bit bit buffer is refilled with one load), at least 258 bytes of
// output room remain, and the symbol pair is an ordinary literal or a match whose distance lies
// within the output. Anything else (end of block, a code missing from an incomplete table, symbols
// 286/287 or distance 30/31, a distance too far back) stops it before that symbol, with the input
// position and bit buffer as the bit-at-a-time decoder keeps them, so that decoder then handles
// the symbol with exactly the result it always gave.
#ifndef VARNEL_CODECS_INFLATE_FAST_H
#define VARNEL_CODECS_INFLATE_FAST_H

#include <stdint.h>
#include <string.h>

#include "codecs/flate_impl.h"

namespace codecs {

// A lookup table: the first ROOT_BITS input bits index the root; a code longer than that has a
// sub-table of 2^SUB_BITS entries (the remaining bits up to 15) for its root prefix.
constexpr int FAST_ROOT_BITS = 10;
constexpr int FAST_SUB_BITS = 5;
constexpr uint32_t FAST_ROOT_SIZE = uint32_t{1} << FAST_ROOT_BITS;

// Entry layout: value in bits 0-15 (a literal byte, a base length or distance, or a sub-table's
// offset), the code length in bits 16-19, extra bits in bits 20-23, and the kind in the flags.
constexpr uint32_t FAST_LITERAL = uint32_t{1} << 24;
constexpr uint32_t FAST_LENGTH = uint32_t{1} << 25;
constexpr uint32_t FAST_DISTANCE = uint32_t{1} << 26;
constexpr uint32_t FAST_LINK = uint32_t{1} << 27;
// Neither flag: a symbol the fast loop leaves alone (end of block, 286/287, distance 30/31, or no
// code at all).

// Entries a table for up to `symbols` coded symbols may need: every symbol could have a
// sub-table of its own.
constexpr uint32_t fast_table_size(int symbols) {
    return FAST_ROOT_SIZE + (static_cast<uint32_t>(symbols) << FAST_SUB_BITS);
}

enum fast_kind { FAST_KIND_LITLEN, FAST_KIND_DIST };

constexpr uint32_t fast_leaf(fast_kind kind, int symbol, uint32_t len) {
    uint32_t e = len << 16;
    if (kind == FAST_KIND_LITLEN) {
        if (symbol < 256) return e | FAST_LITERAL | static_cast<uint32_t>(symbol);
        if (symbol >= 257 && symbol <= 285) {
            const int k = symbol - 257;
            return e | FAST_LENGTH | flate::d_len_extra[k] << 20 | flate::d_len_base[k];
        }
        return e;
    }
    if (symbol < 30)
        return e | FAST_DISTANCE | flate::d_dist_extra[symbol] << 20 | flate::d_dist_base[symbol];
    return e;
}

// Fills table (fast_table_size(n) entries) from n code lengths (each 0..15) of a code that is not
// over-subscribed; an incomplete code leaves its missing codes as entries the fast loop stops at.
template <typename L>
constexpr void fast_build(uint32_t *table, const L *lengths, int n, fast_kind kind) {
    uint32_t count[16] = {};
    for (int s = 0; s < n; s++) count[lengths[s]]++;
    count[0] = 0;
    uint32_t next[16] = {};
    for (int len = 1; len < 15; len++) next[len + 1] = (next[len] + count[len]) << 1;
    for (uint32_t i = 0; i < FAST_ROOT_SIZE; i++) table[i] = 0;
    uint32_t used = FAST_ROOT_SIZE;
    for (int s = 0; s < n; s++) {
        const uint32_t len = lengths[s];
        if (len == 0) continue;
        const uint32_t code = next[len]++;
        // Codes are sent most significant bit first; the table is indexed by bits as they arrive.
        uint32_t rev = 0;
        for (uint32_t b = 0; b < len; b++) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const uint32_t leaf = fast_leaf(kind, s, len);
        if (len <= static_cast<uint32_t>(FAST_ROOT_BITS)) {
            for (uint32_t i = rev; i < FAST_ROOT_SIZE; i += uint32_t{1} << len) table[i] = leaf;
            continue;
        }
        const uint32_t root = rev & (FAST_ROOT_SIZE - 1);
        if ((table[root] & FAST_LINK) == 0) {
            table[root] = FAST_LINK | used;
            for (uint32_t i = 0; i < (uint32_t{1} << FAST_SUB_BITS); i++) table[used + i] = 0;
            used += uint32_t{1} << FAST_SUB_BITS;
        }
        uint32_t *sub = table + (table[root] & 0xffffu);
        const uint32_t step = uint32_t{1} << (len - FAST_ROOT_BITS);
        for (uint32_t i = rev >> FAST_ROOT_BITS; i < (uint32_t{1} << FAST_SUB_BITS); i += step)
            sub[i] = leaf;
    }
}

// The decoding position shared with a bit-at-a-time decoder: bitcnt (0..7) bits of the byte
// before in[incnt] are still unused, held in the low bits of bitbuf (the bits above are zero).
struct fast_state {
    const uint8_t *in;
    uint64_t inlen;
    uint64_t incnt;
    uint64_t bitbuf;
    uint32_t bitcnt;
    uint8_t *out;
    uint64_t outlen;
    uint64_t outcnt;
};

inline uint64_t fast_load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Copies a match of len bytes from dist bytes back; a distance shorter than the length repeats
// the latest bytes, as if copied one by one. Writes only op[0..len).
inline void fast_copy(uint8_t *op, uint64_t dist, uint32_t len) {
    const uint8_t *from = op - dist;
    if (dist >= 8 && len >= 8) {
        // Each eight-byte step reads only bytes already final: the source ends dist >= 8 bytes
        // before the destination's end. The last step ends exactly at the match's end.
        uint32_t i = 0;
        for (; i + 8 < len; i += 8) memcpy(op + i, from + i, 8);
        memcpy(op + len - 8, from + len - 8, 8);
    } else if (dist == 1) {
        memset(op, from[0], len);
    } else {
        for (uint32_t i = 0; i < len; i++) op[i] = from[i];
    }
}

// Decodes symbols with the two tables while the conditions above hold; returns with st at the
// first symbol it leaves to the caller.
inline void fast_decode(fast_state *st, const uint32_t *lit, const uint32_t *dist) {
    if (st->inlen - st->incnt < 8 || st->outlen - st->outcnt < 258) return;
    const uint8_t *ip = st->in + st->incnt;
    const uint8_t *const in_last = st->in + st->inlen - 8;  // the last place a load may start
    uint8_t *const out_start = st->out;
    uint8_t *op = st->out + st->outcnt;
    uint8_t *const out_last = st->out + st->outlen - 258;  // room for the longest match
    uint64_t bb = st->bitbuf;
    uint32_t bc = st->bitcnt;
    constexpr uint64_t ROOT_MASK = FAST_ROOT_SIZE - 1;
    constexpr uint64_t SUB_MASK = (uint64_t{1} << FAST_SUB_BITS) - 1;
    while (ip <= in_last && op <= out_last) {
        // At least 56 bits afterwards: a length with its extra bits and a distance with its
        // extra bits need at most 15 + 5 + 15 + 13 = 48. The bits loaded above bc are the next
        // bytes' own bits, so the next refill's OR leaves them unchanged.
        bb |= fast_load64(ip) << bc;
        ip += (63 - bc) >> 3;
        bc |= 56;
        uint32_t e = lit[bb & ROOT_MASK];
        if (e & FAST_LINK) e = lit[(e & 0xffffu) + ((bb >> FAST_ROOT_BITS) & SUB_MASK)];
        if (e & FAST_LITERAL) {
            const uint32_t n = (e >> 16) & 15u;
            *op++ = static_cast<uint8_t>(e);
            bb >>= n;
            bc -= n;
            // A second literal fits the bits left (at least 41) and the room (257 bytes).
            e = lit[bb & ROOT_MASK];
            if (e & FAST_LINK) e = lit[(e & 0xffffu) + ((bb >> FAST_ROOT_BITS) & SUB_MASK)];
            if (e & FAST_LITERAL) {
                const uint32_t n2 = (e >> 16) & 15u;
                *op++ = static_cast<uint8_t>(e);
                bb >>= n2;
                bc -= n2;
            }
            continue;
        }
        if ((e & FAST_LENGTH) == 0) break;
        uint32_t used = (e >> 16) & 15u;
        uint32_t extra = (e >> 20) & 15u;
        uint64_t b = bb >> used;
        const uint32_t length =
            (e & 0xffffu) + static_cast<uint32_t>(b & ((uint64_t{1} << extra) - 1));
        b >>= extra;
        used += extra;
        uint32_t d = dist[b & ROOT_MASK];
        if (d & FAST_LINK) d = dist[(d & 0xffffu) + ((b >> FAST_ROOT_BITS) & SUB_MASK)];
        if ((d & FAST_DISTANCE) == 0) break;
        const uint32_t dused = (d >> 16) & 15u;
        const uint32_t dextra = (d >> 20) & 15u;
        b >>= dused;
        const uint64_t distance = (d & 0xffffu) + (b & ((uint64_t{1} << dextra) - 1));
        if (distance > static_cast<uint64_t>(op - out_start)) break;
        used += dused + dextra;
        bb >>= used;
        bc -= used;
        fast_copy(op, distance, length);
        op += length;
    }
    // Hand whole unused bytes back to the input.
    st->incnt = static_cast<uint64_t>(ip - st->in) - (bc >> 3);
    st->bitcnt = bc & 7u;
    st->bitbuf = bb & ((uint64_t{1} << st->bitcnt) - 1);
    st->outcnt = static_cast<uint64_t>(op - out_start);
}

// RFC 1951 §3.2.6: the fixed codes' lookup tables, made at compile time. No code is longer than 9
// bits, so the roots are all there is.
struct fixed_fast {
    uint32_t lit[FAST_ROOT_SIZE];
    uint32_t dist[FAST_ROOT_SIZE];
};

inline constexpr fixed_fast s_fixed_fast = [] {
    fixed_fast f{};
    uint16_t lengths[288] = {};
    int symbol = 0;
    for (; symbol < 144; symbol++) lengths[symbol] = 8;
    for (; symbol < 256; symbol++) lengths[symbol] = 9;
    for (; symbol < 280; symbol++) lengths[symbol] = 7;
    for (; symbol < 288; symbol++) lengths[symbol] = 8;
    fast_build(f.lit, lengths, 288, FAST_KIND_LITLEN);
    for (symbol = 0; symbol < 30; symbol++) lengths[symbol] = 5;
    fast_build(f.dist, lengths, 30, FAST_KIND_DIST);
    return f;
}();

}  // namespace codecs

#endif  // VARNEL_CODECS_INFLATE_FAST_H
