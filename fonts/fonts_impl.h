// What the font module's files share: big-endian readers, a growable output buffer, and the
// sfnt table directory (TrueType/OpenType specification, "Organization of an OpenType Font").
#ifndef VARNEL_FONTS_FONTS_IMPL_H
#define VARNEL_FONTS_FONTS_IMPL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "fonts/fonts.h"

namespace fonts {

// Big-endian reads; the caller has checked the bounds.
inline uint32_t be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}
inline uint32_t be24(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// True when [off, off + n) lies inside a buffer of len bytes.
inline bool in_bounds(uint64_t off, uint64_t n, uint64_t len) {
    return off <= len && n <= len - off;
}

// Growable malloc'd byte buffer; a failed allocation sets `failed` and later appends do nothing.
struct outbuf {
    uint8_t *p = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
    bool failed = false;
};

[[nodiscard]] bool ob_reserve(outbuf *b, uint64_t extra);
void ob_put(outbuf *b, const uint8_t *src, uint64_t n);
inline void ob_byte(outbuf *b, uint8_t v) {
    ob_put(b, &v, 1);
}
void ob_free(outbuf *b);

// Bit g of a keep bitmap of num_bits bits.
inline bool bit_set(const uint8_t *bits, uint32_t num_bits, uint32_t g) {
    return g < num_bits && (bits[g >> 3] >> (g & 7) & 1) != 0;
}

// ---- sfnt ----

constexpr uint32_t MAX_TABLES = 256;

struct sfnt_table {
    uint32_t tag;
    uint32_t off;
    uint32_t len;
};

struct sfnt {
    uint32_t version;
    uint32_t num_tables;
    sfnt_table tables[MAX_TABLES];
};

constexpr uint32_t tag_of(const char s[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}

// Whether the bytes start like an sfnt (TrueType 0x00010000, 'true' or 'OTTO').
bool looks_sfnt(const uint8_t *font, uint64_t len);

// Reads the table directory: every table inside the file, no two overlapping, no tag twice.
// False on any of these faults.
[[nodiscard]] bool sfnt_parse(const uint8_t *font, uint64_t len, sfnt *out);

// The table with `tag`, or null.
const sfnt_table *sfnt_find(const sfnt *s, uint32_t tag);

// One table of a rebuilt sfnt: its bytes are borrowed.
struct sfnt_piece {
    uint32_t tag;
    const uint8_t *data;
    uint32_t len;
};

// Writes an sfnt from pieces (any order; written in tag order with fresh checksums and
// head.checkSumAdjustment). OK and a new buffer, or BAD / NO_MEMORY.
[[nodiscard]] status sfnt_write(uint32_t version, sfnt_piece *pieces, uint32_t count, uint8_t **out,
                                uint64_t *out_len);

// subset_cff for bare CFF data only: the `CFF ` table of an sfnt goes here, so that a table that
// is itself an sfnt cannot send the two subsetters round each other.
[[nodiscard]] status subset_bare_cff(const uint8_t *cff, uint64_t len, const uint8_t *keep,
                                     uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len);

// ---- Type 1 program parts (the Type 1 font format), for the CFF conversion ----

struct t1_span {
    uint64_t off;
    uint64_t len;
};

// A Type 1 program's private part, decrypted: the plaintext (malloc'd), where its Private
// dictionary's plain entries end (the first /Subrs or /CharStrings), lenIV, and the spans in the
// plaintext of each /CharStrings entry's name and still-encrypted charstring, and of each Subrs
// entry (length 0 for an index the array leaves out).
struct type1_parts {
    uint8_t *plain;
    uint64_t plain_len;
    uint64_t private_end;
    int64_t len_iv;
    uint32_t num_glyphs;
    t1_span *names;        // malloc'd, num_glyphs entries
    t1_span *charstrings;  // malloc'd, num_glyphs entries
    uint32_t num_subrs;
    t1_span *subrs;  // malloc'd, num_subrs entries (null when there are none)
};

// Decrypts and reads the private part of a program of len bytes whose cleartext is len1 bytes and
// eexec part len2. OK and *out filled (free with type1_parts_free), BAD or NO_MEMORY with nothing
// held.
[[nodiscard]] status type1_parse(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                                 type1_parts *out);
void type1_parts_free(type1_parts *t);

// Decrypts a charstring of n bytes (r = 4330) into dst (n bytes) and drops its len_iv lead bytes;
// with len_iv -1 it is copied as plain. The plaintext's length, or -1 when the lead bytes do not
// fit.
[[nodiscard]] int64_t type1_charstring_plain(const uint8_t *src, uint64_t n, int64_t len_iv,
                                             uint8_t *dst);

}  // namespace fonts

#endif  // VARNEL_FONTS_FONTS_IMPL_H
