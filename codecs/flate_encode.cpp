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
// writer (flate_bits.h). The codes and the block header come from the Huffman part both encoders
// share (flate_trees.cpp), with each code's lengths run-length coded as a sequence of its own.
// Chunks being independent, deflate_threads encodes them on several threads and joins their bit
// strings. The hash tables belong to the call (one malloc'd record), so encodings may run at once.
//
// deflate_at, the codecs' entry by effort, is here too: nu_deflate or the stronger encoder.
#include "codecs/flate.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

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
using flate::L_CODES;
using flate::MAX_MATCH;
using flate::MIN_MATCH;
using flate::put_bits;
using flate::s_dist_code;
using flate::s_len_code;
using flate::WINDOW_SIZE;

constexpr uint64_t CHUNK_SIZE = 65536;
constexpr uint64_t FIRST_CAPACITY = 1048576;  // the output buffer's largest first size
constexpr uint32_t HASH_SIZE = 32768;
constexpr uint32_t HASH_MASK = 0x7fff;
constexpr int MAX_CHAIN = 128;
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

    uint32_t lfreq[L_CODES] = {};
    uint32_t dfreq[D_CODES] = {};
    lfreq[END_BLOCK] = 1;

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
            lfreq[257 + s_len_code.v[best_len]]++;
            dfreq[dist_code(best_dist)]++;
            for (uint32_t p = i; p < i + best_len; p++) {
                if (p + MIN_MATCH <= len) insert_pos(c, src, p);
            }
            i += best_len;
        } else {
            syms[nsym++] = {0, src[i]};
            lfreq[src[i]]++;
            if (i + MIN_MATCH <= len) insert_pos(c, src, i);
            i++;
        }
    }

    flate::huff_code lit;
    flate::huff_code dist;
    flate::build_code(&lit, lfreq, L_CODES, flate::MAX_BITS);
    flate::build_code(&dist, dfreq, D_CODES, flate::MAX_BITS);
    flate::dyn_header header;
    flate::plan_header(&header, lit, dist, false);

    put_bits(s, last ? 1u : 0u, 1);
    put_bits(s, 2, 2);
    flate::put_header(s, header);

    for (uint32_t k = 0; k < nsym && !s->failed; k++) {
        const lz_symbol sym = syms[k];
        if (sym.length == 0) {
            put_bits(s, lit.bits[sym.value], lit.len[sym.value]);
            continue;
        }
        // Each code with its extra bits in one write: at most 15 + 5 and 15 + 13 bits.
        const uint32_t lc = s_len_code.v[sym.length];
        const uint32_t ll = lit.len[257 + lc];
        put_bits(s, lit.bits[257 + lc] | (sym.length - d_len_base[lc]) << ll, ll + d_len_extra[lc]);
        const uint32_t dc = dist_code(sym.value);
        const uint32_t dl = dist.len[dc];
        put_bits(s, dist.bits[dc] | (sym.value - d_dist_base[dc]) << dl, dl + d_dist_extra[dc]);
    }
    put_bits(s, lit.bits[END_BLOCK], lit.len[END_BLOCK]);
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
    if (!flate::reserve(&s, flate::first_capacity(src_len, FIRST_CAPACITY))) return -1;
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

extern "C" {

int nu_deflate(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len) {
    if (!out || !out_len || (!src && src_len != 0)) return -1;
    bit_writer s{};
    auto release = mem::scope_exit([&s] { free(s.buf); });
    if (!flate::reserve(&s, flate::first_capacity(src_len, FIRST_CAPACITY))) return -1;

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

int codecs::deflate_at(int effort, const uint8_t *src, uint64_t len, uint8_t **out,
                       uint64_t *out_len) {
    if (effort <= 0) return nu_deflate(src, len, out, out_len);
    return deflate_strong(src, len, out, out_len, effort);
}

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
