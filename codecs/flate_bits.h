// The bit writer of both DEFLATE encoders (RFC 1951 §3.1.1): data elements are packed from the
// least significant bit of each byte up, so bits collect in a 64-bit accumulator, least
// significant first, and leave it as whole bytes. Huffman codes, which RFC 1951 §3.1.1 sends
// from their most significant bit, are therefore kept bit-reversed by the encoders.
//
// The buffer grows in two ways, and both encoders keep their own allocation pattern through
// them: ahead of time by reserve(), as the stronger encoder does before each block (it knows the
// block's size, so a failure is found before the block is half written and the stored-block copy
// has its room); or on demand as bytes leave the accumulator, growing exactly when a byte meets a
// full buffer, as a byte-at-a-time writer would, which is nu_deflate's documented behaviour and
// what its allocation-failure tests rely on. A growth that fails marks the writer failed; the
// bits after it are dropped, and the caller, which checks `failed` where it finishes a block,
// returns its failure status.
#ifndef VARNEL_CODECS_FLATE_BITS_H
#define VARNEL_CODECS_FLATE_BITS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace flate {

// The writer's state belongs to one encoding. Zero-initialised it is empty; buf, once grown, is
// malloc'd and the caller's to free or hand out.
struct bit_writer {
    uint8_t *buf;  // cap bytes, of which len are written
    uint64_t len;
    uint64_t cap;
    uint64_t acc;  // pending bits, least significant first
    uint32_t cnt;  // how many; fewer than 32 between calls
    bool failed;   // the buffer could not grow: everything after is dropped
};

// Makes room for `more` bytes beyond those written. An empty writer's first buffer is exactly
// that large (the caller knows a good first size); after that the buffer doubles until the bytes
// fit, so a long stream costs few copies. false when the size overflows or realloc fails; the
// buffer is then unchanged.
[[nodiscard]] inline bool reserve(bit_writer *w, uint64_t more) {
    uint64_t want = 0;
    if (!mem::add_ok(w->len, more, &want)) return false;
    if (want <= w->cap) return true;
    uint64_t cap = w->cap == 0 ? want : w->cap;
    while (cap < want) {
        if (!mem::mul_ok(cap, uint64_t{2}, &cap)) return false;
    }
    if (cap > static_cast<uint64_t>(SIZE_MAX)) return false;
    auto *p = static_cast<uint8_t *>(realloc(w->buf, static_cast<size_t>(cap)));
    if (!p) return false;
    w->buf = p;
    w->cap = cap;
    return true;
}

// A first buffer size for an encoding of n input bytes: room for the stream of most inputs, an
// eighth over the input (a literal takes at most 9 bits where the data do not shrink) and the
// headers, but no more than `most`, the encoder's own first size. Short streams, most of a
// document's, then take a buffer near their size rather than the encoder's whole first one; the
// buffer still grows as before when the stream needs more.
inline uint64_t first_capacity(uint64_t n, uint64_t most) {
    const uint64_t want = n / 8 < most ? n + n / 8 + 1024 : most;
    return want < most ? want : most;
}

// Moves the whole bytes of the pending bits into the buffer, leaving fewer than 8 pending: eight
// at once while the buffer has room for them, else one at a time, growing it exactly when a byte
// meets a full buffer.
inline void drain(bit_writer *w) {
    if (w->failed) {
        w->acc = 0;
        w->cnt = 0;
        return;
    }
    if (w->cap - w->len >= 8) {
        uint64_t v = w->acc;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        memcpy(w->buf + w->len, &v, 8);
        w->len += w->cnt >> 3;
        w->acc >>= w->cnt & ~7u;
        w->cnt &= 7;
        return;
    }
    while (w->cnt >= 8) {
        if (w->len == w->cap && !reserve(w, 1)) {
            w->failed = true;
            w->acc = 0;
            w->cnt = 0;
            return;
        }
        w->buf[w->len++] = static_cast<uint8_t>(w->acc);
        w->acc >>= 8;
        w->cnt -= 8;
    }
}

// Appends the low n bits of value (n at most 32), least significant first.
inline void put_bits(bit_writer *w, uint32_t value, uint32_t n) {
    w->acc |= static_cast<uint64_t>(value) << w->cnt;
    w->cnt += n;
    if (w->cnt >= 32) drain(w);
}

// Zero bits up to the next byte boundary: RFC 1951 §3.2.4 (a stored block's LEN starts on one)
// and RFC 1950 §2.2 (the Adler-32 trailer follows the data's last byte).
inline void pad_to_byte(bit_writer *w) {
    if ((w->cnt & 7) != 0) put_bits(w, 0, 8 - (w->cnt & 7));
}

// Appends n bytes as they are, at a byte boundary with nothing pending (after pad_to_byte and
// drain): a stored block's data.
inline void copy_bytes(bit_writer *w, const uint8_t *p, uint64_t n) {
    if (w->failed || n == 0) return;
    if (!reserve(w, n)) {
        w->failed = true;
        return;
    }
    memcpy(w->buf + w->len, p, static_cast<size_t>(n));
    w->len += n;
}

}  // namespace flate

#endif  // VARNEL_CODECS_FLATE_BITS_H
