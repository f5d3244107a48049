// Reference copy of the raw-DEFLATE image-data inflater before its table-driven decoder: the
// plain path that the fast one must match on every input.
//
// Unlike the stream inflater, every problem is a failure and no partial count is reported.
// Huffman codes are decoded canonically one bit at a time from the number of codes of each
// length; incomplete codes are accepted, over-subscribed ones are not. All working state lives in
// the call's frame, so any number of decodes may run at once.
#include "support/plain_codecs.h"

#include <string.h>

#include "codecs/flate_impl.h"

namespace {

// The encoder's RFC 1951 tables under this decoder's names.
constexpr const auto &base_len = flate::d_len_base;
constexpr const auto &extra_bits = flate::d_len_extra;
constexpr const auto &base_dist = flate::d_dist_base;
constexpr const auto &dist_bits = flate::d_dist_extra;
constexpr const auto &DECODE_ORDER = flate::d_bl_order;

constexpr int MAX_BITS = 15;
constexpr int MAX_LIT = 288;  // symbols of the fixed literal/length code
constexpr int MAX_DIST = 30;
constexpr int MAX_CL = 19;

struct bit_source {
    const uint8_t *src;
    uint64_t len;
    uint64_t used;
    uint32_t error;  // sticky: once set, every step fails
    // Input bits not yet used, least significant first; fewer than 8 between reads, so they
    // always belong to the byte read last.
    uint64_t bitbuf;
    int bitcnt;
};

struct output {
    uint8_t *dst;
    uint64_t written;
    uint64_t capacity;
};

struct decode_table {
    uint32_t counts[MAX_BITS + 1];
    uint32_t first[MAX_BITS + 1];
    uint32_t offset[MAX_BITS + 1];
    uint16_t symbols[MAX_LIT];
};

// The next n bits (0 to 13), first bit lowest; 0 with the error flag set once input runs out.
uint32_t in_bits(bit_source *s, int n) {
    if (s->error) return 0;
    while (s->bitcnt < n) {
        if (s->used >= s->len) {
            s->error = 1;
            return 0;
        }
        s->bitbuf |= static_cast<uint64_t>(s->src[s->used++]) << s->bitcnt;
        s->bitcnt += 8;
    }
    const auto v = static_cast<uint32_t>(s->bitbuf & ((uint64_t{1} << n) - 1));
    s->bitbuf >>= n;
    s->bitcnt -= n;
    return v;
}

// Builds the canonical code of n lengths (each 0..15, n at most 288). 0 with the error flag set
// when the lengths are over-subscribed; incomplete and empty codes are accepted, and a code
// missing from them fails only when it is met.
[[nodiscard]] int huff_build(bit_source *s, decode_table *t, const uint32_t *lengths, int n) {
    memset(t, 0, sizeof(*t));
    for (int i = 0; i < n; i++) {
        if (lengths[i] > 0) t->counts[lengths[i]]++;
    }
    int32_t left = 1;
    for (int len = 1; len <= MAX_BITS; len++) {
        left = 2 * left - static_cast<int32_t>(t->counts[len]);
        if (left < 0) {
            s->error = 1;
            return 0;
        }
    }
    uint32_t next[MAX_BITS + 1] = {};
    for (int len = 1; len < MAX_BITS; len++) {
        t->first[len + 1] = (t->first[len] + t->counts[len]) * 2;
        t->offset[len + 1] = t->offset[len] + t->counts[len];
    }
    memcpy(next, t->offset, sizeof(next));
    for (int i = 0; i < n; i++) {
        if (lengths[i] > 0) t->symbols[next[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    return 1;
}

// The next symbol of t, or -1 (error flag set) when the input ends or no code matches.
int huff_decode(bit_source *s, const decode_table *t) {
    uint32_t code = 0;
    for (int len = 1; len <= MAX_BITS; len++) {
        const uint32_t bit = in_bits(s, 1);
        if (s->error) return -1;
        code = code * 2 + bit;
        if (code >= t->first[len] && code - t->first[len] < t->counts[len]) {
            return t->symbols[t->offset[len] + code - t->first[len]];
        }
    }
    s->error = 1;
    return -1;
}

// RFC 1951 §3.2.5: literals, lengths and distances up to the end of the block. 1 at the end of
// the block, 0 on any error.
[[nodiscard]] int inflate_symbols(bit_source *s, output *o, const decode_table *lit,
                                  const decode_table *dist) {
    for (;;) {
        const int sym = huff_decode(s, lit);
        if (sym < 0) return 0;
        if (sym < 256) {
            if (o->written >= o->capacity) return 0;
            o->dst[o->written++] = static_cast<uint8_t>(sym);
            continue;
        }
        if (sym == 256) return 1;
        if (sym > 285) return 0;  // 286 and 287 take part in the fixed code but mean nothing
        const auto li = static_cast<uint32_t>(sym - 257);
        const uint64_t length = base_len[li] + in_bits(s, static_cast<int>(extra_bits[li]));
        const int ds = huff_decode(s, dist);
        if (ds < 0 || ds > 29) return 0;
        const auto di = static_cast<uint32_t>(ds);
        const uint64_t distance = base_dist[di] + in_bits(s, static_cast<int>(dist_bits[di]));
        if (s->error) return 0;
        if (distance > o->written || length > o->capacity - o->written) return 0;
        // Byte by byte: an overlapping copy repeats the last `distance` bytes.
        const uint64_t from = o->written - distance;
        for (uint64_t k = 0; k < length; k++) o->dst[o->written + k] = o->dst[from + k];
        o->written += length;
    }
}

// RFC 1951 §3.2.6: the fixed code, rebuilt for every fixed block.
[[nodiscard]] int inflate_block_fixed(bit_source *s, output *o) {
    uint32_t lit_lens[MAX_LIT];
    uint32_t dist_lens[MAX_DIST];
    for (int i = 0; i < MAX_LIT; i++) lit_lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 0; i < MAX_DIST; i++) dist_lens[i] = 5;
    decode_table lit;
    decode_table dist;
    if (!huff_build(s, &lit, lit_lens, MAX_LIT) || !huff_build(s, &dist, dist_lens, MAX_DIST)) {
        return 0;
    }
    return inflate_symbols(s, o, &lit, &dist);
}

// RFC 1951 §3.2.7: the block's codes, themselves sent with a code-length code.
[[nodiscard]] int inflate_block_dynamic(bit_source *s, output *o) {
    const int hlit = static_cast<int>(in_bits(s, 5)) + 257;
    const int hdist = static_cast<int>(in_bits(s, 5)) + 1;
    const int hclen = static_cast<int>(in_bits(s, 4)) + 4;
    if (s->error || hlit > 286 || hdist > 30) return 0;

    uint32_t cl_lens[MAX_CL] = {};
    uint32_t all_lens[MAX_LIT + MAX_DIST];
    for (int i = 0; i < hclen; i++) cl_lens[DECODE_ORDER[i]] = in_bits(s, 3);
    decode_table cl;
    if (!huff_build(s, &cl, cl_lens, MAX_CL)) return 0;

    const int total = hlit + hdist;
    int n = 0;
    while (n < total) {
        const int sym = huff_decode(s, &cl);
        if (sym < 0) return 0;
        if (sym < 16) {
            all_lens[n++] = static_cast<uint32_t>(sym);
            continue;
        }
        uint32_t value = 0;
        int repeat = 0;
        if (sym == 16) {
            if (n == 0) return 0;  // nothing to repeat
            value = all_lens[n - 1];
            repeat = 3 + static_cast<int>(in_bits(s, 2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(in_bits(s, 3));
        } else {
            repeat = 11 + static_cast<int>(in_bits(s, 7));
        }
        if (repeat > total - n) return 0;
        while (repeat-- > 0) all_lens[n++] = value;
    }
    // Input that ran out inside a repeat's extra bits left the flag set.
    if (s->error) return 0;

    // An incomplete literal/length code, even one without symbol 256, is accepted: the block
    // then fails only if it reaches a missing code.
    decode_table lit;
    decode_table dist;
    if (!huff_build(s, &lit, all_lens, hlit) || !huff_build(s, &dist, all_lens + hlit, hdist)) {
        return 0;
    }
    return inflate_symbols(s, o, &lit, &dist);
}

// RFC 1951 §3.2.4: a stored block, starting at the next byte boundary.
[[nodiscard]] int inflate_block_stored(bit_source *s, output *o) {
    s->bitbuf = 0;
    s->bitcnt = 0;
    if (s->len - s->used < 4) return 0;
    const uint8_t *p = s->src + s->used;
    const uint32_t len = p[0] | (static_cast<uint32_t>(p[1]) << 8);
    const uint32_t nlen = p[2] | (static_cast<uint32_t>(p[3]) << 8);
    s->used += 4;
    if (len != (~nlen & 0xffffu)) return 0;
    if (len > s->len - s->used || len > o->capacity - o->written) return 0;
    if (len > 0) memcpy(o->dst + o->written, s->src + s->used, len);
    s->used += len;
    o->written += len;
    return 1;
}

}  // namespace

namespace plain {

int64_t nu_inflate(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity) {
    if (!src && src_len != 0) return -1;
    if (!dst) dst_capacity = 0;
    bit_source s{src, src_len, 0, 0, 0, 0};
    output o{dst, 0, dst_capacity};
    for (;;) {
        const uint32_t last = in_bits(&s, 1);
        const uint32_t type = in_bits(&s, 2);
        if (s.error) return -1;
        int ok = 0;
        switch (type) {
            case 0:
                ok = inflate_block_stored(&s, &o);
                break;
            case 1:
                ok = inflate_block_fixed(&s, &o);
                break;
            case 2:
                ok = inflate_block_dynamic(&s, &o);
                break;
            default:
                return -1;  // reserved block type
        }
        if (!ok || s.error) return -1;
        if (last) break;
    }
    if (o.written > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(o.written);
}

}  // namespace plain
