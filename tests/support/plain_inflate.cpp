// Reference copy of the stream inflater as it was before its table-driven decoder: the plain
// path that the fast one must match byte for byte, on good and bad input alike.
//
// Decodes into a caller-provided buffer of fixed capacity, which doubles as the history window
// for back-references. Huffman codes are decoded canonically from the count of codes of each
// length, one bit at a time, so a dynamic block costs two table fills and no lookup tables; the
// whole work space lives in the frame and nothing is allocated.
//
// Tolerance: a data error (an invalid code, a bad block header, a distance too far back) ends
// decoding and the call still succeeds with the bytes written so far, as damaged PDF streams
// often hold useful data up to the damage. Running out of input or of output space fails: the
// caller then knows the stream was cut short, or may retry with a larger buffer.
//
// Running out of input is detected deep inside the bit reader; it leaves through longjmp back to
// inflate_decompress. No frame that longjmp crosses holds an object with a destructor, and
// inflate_decompress reads nothing of the state after the jump.
#include "support/plain_codecs.h"

#include <setjmp.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr int MAX_BITS = 15;     // RFC 1951 §3.2.2: no code is longer than 15 bits
constexpr int MAX_LCODES = 286;  // literal/length symbols a dynamic block may declare
constexpr int MAX_DCODES = 30;   // distance symbols a dynamic block may declare
constexpr int FIX_LCODES = 288;  // the fixed literal/length code covers 286 and 287 too
constexpr uint64_t MAX_CAPACITY = uint64_t{1} << 30;

// Result codes of the block decoders: 0 done, positive a hard failure, negative a data error.
constexpr int BLOCK_OK = 0;
constexpr int OUT_FULL = 1;
constexpr int IN_SHORT = 2;
constexpr int BAD_DATA = -1;
constexpr int BAD_SYMBOL = -10;
constexpr int BAD_DISTANCE = -11;

// RFC 1951 §3.2.5: base lengths and extra bits of length symbols 257..285.
constexpr uint16_t lens[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint16_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// RFC 1951 §3.2.5: base distances and extra bits of distance symbols 0..29.
constexpr uint16_t dists[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint16_t dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 §3.2.7: code-length code lengths come in this order.
constexpr uint16_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct stream_state {
    uint8_t *out;
    uint64_t outlen;  // capacity
    uint64_t outcnt;  // bytes written
    const uint8_t *in;
    uint64_t inlen;
    uint64_t incnt;   // bytes consumed
    uint32_t bitbuf;  // unused bits of the last byte read, lowest first
    uint32_t bitcnt;  // how many (0..7 between reads)
    jmp_buf env;      // where an exhausted input escapes to
};

// A canonical Huffman code: counts[len] codes of each length (counts[0]: symbols without a code)
// and the coded symbols ordered by length, then by value.
struct canon_code {
    const uint16_t *counts;
    const uint16_t *symbols;
};

[[noreturn]] void escape(stream_state *s) {
    longjmp(s->env, 1);
}

// The next n bits (0..13), first bit lowest; whole bytes are fetched as needed.
int bits(stream_state *s, int n) {
    uint32_t val = s->bitbuf;
    while (s->bitcnt < static_cast<uint32_t>(n)) {
        if (s->incnt == s->inlen) escape(s);
        val |= static_cast<uint32_t>(s->in[s->incnt++]) << s->bitcnt;
        s->bitcnt += 8;
    }
    s->bitbuf = val >> n;
    s->bitcnt -= static_cast<uint32_t>(n);
    return static_cast<int>(val & ((uint32_t{1} << n) - 1));
}

// Next symbol of table h, or BAD_SYMBOL when no code of up to 15 bits matches.
//
// Huffman codes are packed starting with their most significant bit (RFC 1951 §3.1.1), so the
// code grows one bit at a time while `first` tracks the first code of the current length. The
// invariant code >= first holds throughout, and code - first < counts[len] on a match, so the
// symbol index stays below the number of coded symbols.
int decode(stream_state *s, const canon_code *h) {
    int code = 0;
    int first = 0;
    int index = 0;
    uint32_t buf = s->bitbuf;
    uint32_t left = s->bitcnt;
    int len = 1;
    const uint16_t *next = h->counts + 1;
    for (;;) {
        while (left != 0) {
            code |= static_cast<int>(buf & 1);
            buf >>= 1;
            left--;
            const int count = *next++;
            if (code - count < first) {
                s->bitbuf = buf;
                s->bitcnt = left;
                return h->symbols[index + (code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
            if (++len > MAX_BITS) {
                s->bitbuf = buf;
                s->bitcnt = left;
                return BAD_SYMBOL;
            }
        }
        if (s->incnt == s->inlen) escape(s);
        buf = s->in[s->incnt++];
        left = 8;
    }
}

// Fills counts (MAX_BITS + 1 entries) and symbols (n entries) from n code lengths (each 0..15).
// Returns 0 for a complete code (or one without any codes), the number of unused codes for an
// incomplete one, a negative number when the lengths over-subscribe the code space.
constexpr int construct(uint16_t *counts, uint16_t *symbols, const uint16_t *length, int n) {
    for (int len = 0; len <= MAX_BITS; len++) counts[len] = 0;
    for (int symbol = 0; symbol < n; symbol++) counts[length[symbol]]++;
    if (counts[0] == n) return 0;

    int left = 1;
    for (int len = 1; len <= MAX_BITS; len++) {
        left <<= 1;
        left -= counts[len];
        if (left < 0) return left;
    }

    uint16_t offs[MAX_BITS + 1] = {};
    offs[1] = 0;
    for (int len = 1; len < MAX_BITS; len++)
        offs[len + 1] = static_cast<uint16_t>(offs[len] + counts[len]);
    for (int symbol = 0; symbol < n; symbol++)
        if (length[symbol] != 0) symbols[offs[length[symbol]]++] = static_cast<uint16_t>(symbol);
    return left;
}

// RFC 1951 §3.2.6: the fixed codes, made at compile time. The 30 five-bit distance codes leave
// codes 30 and 31 unused: an incomplete code by design.
struct fixed_codes {
    uint16_t lencnt[MAX_BITS + 1];
    uint16_t lensym[FIX_LCODES];
    uint16_t distcnt[MAX_BITS + 1];
    uint16_t distsym[MAX_DCODES];
};

constexpr fixed_codes s_fixed = [] {
    fixed_codes f{};
    uint16_t lengths[FIX_LCODES] = {};
    int symbol = 0;
    for (; symbol < 144; symbol++) lengths[symbol] = 8;
    for (; symbol < 256; symbol++) lengths[symbol] = 9;
    for (; symbol < 280; symbol++) lengths[symbol] = 7;
    for (; symbol < FIX_LCODES; symbol++) lengths[symbol] = 8;
    (void)construct(f.lencnt, f.lensym, lengths, FIX_LCODES);
    for (symbol = 0; symbol < MAX_DCODES; symbol++) lengths[symbol] = 5;
    (void)construct(f.distcnt, f.distsym, lengths, MAX_DCODES);
    return f;
}();

// Decodes one block's literals and matches until its end-of-block symbol.
int codes(stream_state *s, const canon_code *lencode, const canon_code *distcode) {
    for (;;) {
        int symbol = decode(s, lencode);
        if (symbol < 0) return symbol;
        if (symbol < 256) {
            if (s->outcnt == s->outlen) return OUT_FULL;
            s->out[s->outcnt++] = static_cast<uint8_t>(symbol);
        } else if (symbol == 256) {
            return BLOCK_OK;
        } else {
            symbol -= 257;
            if (symbol >= 29) return BAD_SYMBOL;  // 286 and 287 take part in no valid code
            const uint64_t len =
                static_cast<uint64_t>(lens[symbol]) + static_cast<uint64_t>(bits(s, lext[symbol]));
            symbol = decode(s, distcode);
            if (symbol < 0) return symbol;
            if (symbol >= MAX_DCODES) return BAD_SYMBOL;
            const uint64_t dist =
                static_cast<uint64_t>(dists[symbol]) + static_cast<uint64_t>(bits(s, dext[symbol]));
            if (dist > s->outcnt) return BAD_DISTANCE;
            if (len > s->outlen - s->outcnt) return OUT_FULL;
            // Byte by byte: a distance shorter than the length repeats the latest bytes.
            uint8_t *to = s->out + s->outcnt;
            const uint8_t *from = to - dist;
            for (uint64_t i = 0; i < len; i++) to[i] = from[i];
            s->outcnt += len;
        }
    }
}

// RFC 1951 §3.2.4: a stored block, LEN then its ones' complement NLEN, then LEN raw bytes.
int stored(stream_state *s) {
    s->bitbuf = 0;
    s->bitcnt = 0;
    if (s->inlen - s->incnt < 4) return IN_SHORT;
    const uint8_t *p = s->in + s->incnt;
    const uint32_t len = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    const uint32_t nlen = static_cast<uint32_t>(p[2]) | static_cast<uint32_t>(p[3]) << 8;
    s->incnt += 4;
    if (len != (~nlen & 0xffffu)) return BAD_DATA;
    if (s->inlen - s->incnt < len) return IN_SHORT;
    if (s->outlen - s->outcnt < len) return OUT_FULL;
    if (len != 0) memcpy(s->out + s->outcnt, s->in + s->incnt, len);
    s->incnt += len;
    s->outcnt += len;
    return BLOCK_OK;
}

int fixed(stream_state *s) {
    const canon_code lencode = {s_fixed.lencnt, s_fixed.lensym};
    const canon_code distcode = {s_fixed.distcnt, s_fixed.distsym};
    return codes(s, &lencode, &distcode);
}

// An incomplete literal/length or distance code is allowed only as a single one-bit code (a
// block with one distance, or one holding only the end-of-block symbol).
bool code_ok(int err, const canon_code *h, int n) {
    return err == 0 || (err > 0 && h->counts[0] + h->counts[1] == n);
}

// RFC 1951 §3.2.7: a block with its own codes, themselves sent as code lengths.
int dynamic(stream_state *s) {
    uint16_t lengths[MAX_LCODES + MAX_DCODES];
    uint16_t lencnt[MAX_BITS + 1];
    uint16_t lensym[MAX_LCODES];
    uint16_t distcnt[MAX_BITS + 1];
    uint16_t distsym[MAX_DCODES];
    const canon_code lencode = {lencnt, lensym};
    const canon_code distcode = {distcnt, distsym};

    const int nlen = bits(s, 5) + 257;
    const int ndist = bits(s, 5) + 1;
    const int ncode = bits(s, 4) + 4;
    if (nlen > MAX_LCODES || ndist > MAX_DCODES) return BAD_DATA;

    int index = 0;
    for (; index < ncode; index++) lengths[order[index]] = static_cast<uint16_t>(bits(s, 3));
    for (; index < 19; index++) lengths[order[index]] = 0;
    // The code-length code has 19 symbols; lensym has room for them.
    if (construct(lencnt, lensym, lengths, 19) != 0) return BAD_DATA;

    index = 0;
    while (index < nlen + ndist) {
        int symbol = decode(s, &lencode);
        if (symbol < 0) return symbol;
        if (symbol < 16) {
            lengths[index++] = static_cast<uint16_t>(symbol);
            continue;
        }
        uint16_t len = 0;
        if (symbol == 16) {
            if (index == 0) return BAD_DATA;  // nothing to repeat
            len = lengths[index - 1];
            symbol = 3 + bits(s, 2);
        } else if (symbol == 17) {
            symbol = 3 + bits(s, 3);
        } else {
            symbol = 11 + bits(s, 7);
        }
        // Repeats may cross from the literal/length lengths into the distance lengths.
        if (index + symbol > nlen + ndist) return BAD_DATA;
        while (symbol-- != 0) lengths[index++] = len;
    }

    if (lengths[256] == 0) return BAD_DATA;  // a block must be able to end

    int err = construct(lencnt, lensym, lengths, nlen);
    if (!code_ok(err, &lencode, nlen)) return BAD_DATA;
    err = construct(distcnt, distsym, lengths + nlen, ndist);
    if (!code_ok(err, &distcode, ndist)) return BAD_DATA;

    return codes(s, &lencode, &distcode);
}

// All blocks up to the one flagged last: 0 when it ended or a data error stopped it, positive
// when input or output ran out outside the bit reader.
int blocks(stream_state *s) {
    int last = 0;
    do {
        last = bits(s, 1);
        const int type = bits(s, 2);
        int err = BAD_DATA;  // type 3 is reserved
        if (type == 0)
            err = stored(s);
        else if (type == 1)
            err = fixed(s);
        else if (type == 2)
            err = dynamic(s);
        if (err > 0) return err;
        if (err < 0) return 0;
    } while (last == 0);
    // RFC 1950 §2.2: the Adler-32 trailer follows; it is neither read nor checked.
    return 0;
}

}  // namespace
namespace plain {

codecs::inflate_status inflate_run(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                   uint64_t dst_capacity, uint64_t *out_len) {
    using namespace codecs;
    *out_len = 0;
    if (src_len < 2 || dst_capacity > MAX_CAPACITY) return INFLATE_BAD;
    // RFC 1950 §2.2: CM must be 8 (deflate) and FDICT clear. The window size, the level and the
    // FCHECK value are not examined: streams with a wrong check value are decoded anyway.
    if ((src[0] & 0x0f) != 8 || (src[1] & 0x20) != 0) return INFLATE_BAD;

    stream_state s;
    s.out = dst;
    s.outlen = dst_capacity;
    s.outcnt = 0;
    s.in = src + 2;
    s.inlen = src_len - 2;
    s.incnt = 0;
    s.bitbuf = 0;
    s.bitcnt = 0;
    // After the jump, s is changed and indeterminate; nothing of it is read on that path. The
    // bit reader jumps only when the input runs out.
    if (setjmp(s.env) != 0) return INFLATE_BAD;
    const int err = blocks(&s);
    if (err == OUT_FULL) return INFLATE_NO_ROOM;
    if (err != 0) return INFLATE_BAD;
    *out_len = s.outcnt;
    return INFLATE_OK;
}

}  // namespace plain
