// MD5 message digest (RFC 1321), for the PDF standard security handler's revisions 2 to 4.
//
// A direct rendering of RFC 1321 §3.4: 64 steps in four rounds over each 64-byte block, the
// sines table and shifts written out as constants. Little-endian words throughout (§2).
#include "codecs/crypt.h"
#include "codecs/crypt_impl.h"

#include <string.h>

namespace codecs {

namespace {

// RFC 1321 §3.4: T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t s_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-round shift amounts, four per round (RFC 1321 §3.4).
constexpr int s_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void md5_block(uint32_t h[4], const uint8_t *p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
               static_cast<uint32_t>(p[4 * i + 2]) << 16 |
               static_cast<uint32_t>(p[4 * i + 3]) << 24;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        int round = i / 16;
        if (round == 0) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (round == 1) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (round == 2) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + s_t[i] + x[g], s_shift[round][i & 3]);
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md5_init(md5_state *s) {
    // RFC 1321 §3.3: the initial words A, B, C, D.
    s->h[0] = 0x67452301;
    s->h[1] = 0xefcdab89;
    s->h[2] = 0x98badcfe;
    s->h[3] = 0x10325476;
    s->total = 0;
}

void md5_update(md5_state *s, const uint8_t *data, size_t len) {
    feed_blocks<64>(s->h, s->buf, &s->total, data, len, md5_block);
}

void md5_final(md5_state *s, uint8_t out[MD5_LEN]) {
    // RFC 1321 §3.1-3.2: a 1 bit, zeros to 56 mod 64, then the bit length little-endian.
    uint64_t bits = s->total << 3;
    uint8_t pad[72] = {0x80};
    size_t have = static_cast<size_t>(s->total & 63);
    size_t pad_len = (have < 56 ? 56 : 120) - have;
    for (int i = 0; i < 8; ++i)
        pad[pad_len + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    md5_update(s, pad, pad_len + 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s->h[i] >> (8 * j));
    }
}

void md5(const uint8_t *data, size_t len, uint8_t out[MD5_LEN]) {
    md5_state s;
    md5_init(&s);
    md5_update(&s, data, len);
    md5_final(&s, out);
}

}  // namespace codecs
