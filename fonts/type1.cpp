// Type 1 font subsetting (the Type 1 font format: eexec and charstring encryption, the private
// dictionary's /CharStrings) and the built-in encoding of the cleartext part.
//
// The private part is decrypted (eexec, r = 55665), the /CharStrings entries not kept are cut out
// of the plaintext and its count follows, and the plaintext is encrypted again as binary. Kept
// charstrings are copied still encrypted (each has its own r = 4330 key), so their bytes do not
// change. Everything after `closefile` is copied unencrypted as the trailer: producers often count
// the trailer's zeros into the encrypted part, and encrypting them anew would spoil them. A
// program that comes without a trailer gets the fixed one.
#include "fonts/fonts.h"

#include "fonts/fonts_impl.h"

namespace fonts {

namespace {

constexpr uint16_t EEXEC_KEY = 55665, CHARSTRING_KEY = 4330, C1 = 52845, C2 = 22719;

bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}
bool is_delim(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void decrypt(const uint8_t *src, uint64_t n, uint16_t key, uint8_t *dst) {
    uint16_t r = key;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t c = src[i];
        dst[i] = static_cast<uint8_t>(c ^ (r >> 8));
        r = static_cast<uint16_t>((uint32_t{c} + r) * C1 + C2);
    }
}

void encrypt(uint8_t *buf, uint64_t n, uint16_t key) {
    uint16_t r = key;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(buf[i] ^ (r >> 8));
        buf[i] = c;
        r = static_cast<uint16_t>((uint32_t{c} + r) * C1 + C2);
    }
}

// Position of the first `word` in [from, to) of p, or UINT64_MAX.
uint64_t find(const uint8_t *p, uint64_t from, uint64_t to, const char *word) {
    uint64_t n = strlen(word);
    for (uint64_t i = from; i + n <= to; ++i)
        if (memcmp(p + i, word, n) == 0) return i;
    return UINT64_MAX;
}

// The private part of a Type 1 program, decrypted.
struct t1_private {
    uint64_t start = 0;        // where the encrypted part begins in the program
    uint8_t *plain = nullptr;  // malloc'd plaintext
    uint64_t n = 0;
    uint64_t cut = 0;      // plaintext bytes up to and including `closefile`
    uint64_t trailer = 0;  // where the program's bytes after them begin
};

// Finds and decrypts the eexec part: it starts after `eexec` and the white space that follows
// (the format forbids white space as the first cipher byte), and runs to len1 + len2; it may be
// hexadecimal (its first four bytes then are hex digits).
status open_private(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                    t1_private *t) {
    uint64_t limit = 0;
    if (!mem::add_ok(len1, len2, &limit) || limit > len || len1 > len) return BAD;
    uint64_t e = find(font, 0, len1, "eexec");
    if (e == UINT64_MAX) return BAD;
    uint64_t s = e + 5;
    while (s < limit && is_space(font[s]) && font[s] != 0) ++s;
    if (limit < s || limit - s < 4) return BAD;
    t->start = s;
    bool hex = true;
    for (int i = 0; i < 4; ++i) hex = hex && hex_value(font[s + static_cast<uint64_t>(i)]) >= 0;
    mem::owner<uint8_t> cipher(mem::alloc_array<uint8_t>(limit - s));
    mem::owner<uint8_t> plain(mem::alloc_array<uint8_t>(limit - s));
    if (!cipher || !plain) return NO_MEMORY;
    uint64_t n = 0;
    if (hex) {
        int hi = -1;
        for (uint64_t i = s; i < limit; ++i) {
            int v = hex_value(font[i]);
            if (v < 0) {
                if (is_space(font[i])) continue;
                break;  // the hexadecimal part ends at the first other byte
            }
            if (hi < 0) {
                hi = v;
            } else {
                cipher[n++] = static_cast<uint8_t>(hi << 4 | v);
                hi = -1;
            }
        }
    } else {
        memcpy(cipher.get(), font + s, static_cast<size_t>(limit - s));
        n = limit - s;
    }
    decrypt(cipher.get(), n, EEXEC_KEY, plain.get());
    uint64_t c = find(plain.get(), 4, n, "closefile");
    if (c == UINT64_MAX) return BAD;
    t->cut = c + 9;
    if (t->cut < n && is_space(plain[t->cut])) ++t->cut;
    // Where the cipher byte at `cut` came from in the program.
    if (hex) {
        uint64_t k = 0, i = s;
        for (; i < limit && k < 2 * t->cut; ++i)
            if (hex_value(font[i]) >= 0) ++k;
        t->trailer = i;
    } else {
        t->trailer = s + t->cut;
    }
    t->plain = plain.release();
    t->n = n;
    return OK;
}

struct lexer {
    const uint8_t *p;
    uint64_t pos, end;
};

void skip_space(lexer *l) {
    while (l->pos < l->end) {
        uint8_t c = l->p[l->pos];
        if (c == '%') {
            while (l->pos < l->end && l->p[l->pos] != '\n' && l->p[l->pos] != '\r') ++l->pos;
        } else if (is_space(c)) {
            ++l->pos;
        } else {
            break;
        }
    }
}

// The next token (a name keeps its slash): [*a, *b). False at the end.
bool next_token(lexer *l, uint64_t *a, uint64_t *b) {
    skip_space(l);
    if (l->pos >= l->end) return false;
    *a = l->pos;
    if (l->p[l->pos] == '/') ++l->pos;
    if (l->pos < l->end && is_delim(l->p[l->pos]) && l->pos == *a) {
        ++l->pos;  // a lone delimiter
    } else {
        while (l->pos < l->end && !is_space(l->p[l->pos]) && !is_delim(l->p[l->pos])) ++l->pos;
    }
    *b = l->pos;
    return true;
}

bool token_is(const lexer &l, uint64_t a, uint64_t b, const char *word) {
    uint64_t n = strlen(word);
    return b - a == n && memcmp(l.p + a, word, n) == 0;
}

bool token_int(const lexer &l, uint64_t a, uint64_t b, int64_t *v) {
    bool neg = a < b && l.p[a] == '-';
    if (neg) ++a;
    if (a == b || b - a > 9) return false;
    int64_t x = 0;
    for (uint64_t i = a; i < b; ++i) {
        if (l.p[i] < '0' || l.p[i] > '9') return false;
        x = x * 10 + (l.p[i] - '0');
    }
    *v = neg ? -x : x;
    return true;
}

struct t1_glyph {
    uint64_t start, end;      // the entry's text, from its name to its ND
    uint64_t name, name_len;  // the name, without its slash
    uint64_t data, data_len;  // the encrypted charstring
    uint8_t keep;             // 0 dropped, 1 kept
};

struct t1_charstrings {
    uint64_t count_a, count_b;  // the dictionary's count
    uint64_t entries_end;       // where the text after the last entry begins
    int64_t len_iv;
    uint32_t n;
    t1_glyph *glyphs;  // malloc'd
};

// Reads one `/name len RD <bytes> ND` entry at l: 1 and *g, 0 at the dictionary's `end`, -1 bad.
int read_entry(lexer *l, t1_glyph *g) {
    uint64_t a = 0, b = 0;
    if (!next_token(l, &a, &b)) return -1;
    if (l->p[a] != '/') return token_is(*l, a, b, "end") ? 0 : -1;
    g->start = a;
    g->name = a + 1;
    g->name_len = b - a - 1;
    int64_t n = 0;
    if (!next_token(l, &a, &b) || !token_int(*l, a, b, &n) || n < 0) return -1;
    if (!next_token(l, &a, &b)) return -1;  // RD or -|
    // Exactly one space separates the operator from the binary bytes.
    if (!in_bounds(b + 1, static_cast<uint64_t>(n), l->end)) return -1;
    g->data = b + 1;
    g->data_len = static_cast<uint64_t>(n);
    l->pos = g->data + g->data_len;
    // ND, |- or `noaccess def`.
    for (int i = 0; i < 3; ++i) {
        if (!next_token(l, &a, &b)) return -1;
        if (token_is(*l, a, b, "ND") || token_is(*l, a, b, "|-") || token_is(*l, a, b, "def")) {
            g->end = b;
            g->keep = 0;
            return 1;
        }
    }
    return -1;
}

status parse_charstrings(const t1_private &t, t1_charstrings *cs) {
    *cs = t1_charstrings{};
    cs->len_iv = 4;
    uint64_t at = find(t.plain, 0, t.cut, "/CharStrings");
    if (at == UINT64_MAX) return BAD;
    uint64_t iv = find(t.plain, 0, at, "/lenIV");
    lexer l{t.plain, 0, t.cut};
    uint64_t a = 0, b = 0;
    if (iv != UINT64_MAX) {
        l.pos = iv + 6;
        if (!next_token(&l, &a, &b) || !token_int(l, a, b, &cs->len_iv) || cs->len_iv < -1 ||
            cs->len_iv > 64)
            return BAD;
    }
    l.pos = at + 12;
    int64_t count = 0;
    if (!next_token(&l, &a, &b) || !token_int(l, a, b, &count) || count < 0) return BAD;
    cs->count_a = a;
    cs->count_b = b;
    // `dict dup begin`, up to the first entry.
    for (int i = 0;; ++i) {
        if (i == 4 || !next_token(&l, &a, &b)) return BAD;
        if (token_is(l, a, b, "begin")) break;
    }
    uint64_t first = l.pos;
    // Count, then fill.
    uint32_t n = 0;
    t1_glyph g;
    int r;
    while ((r = read_entry(&l, &g)) == 1) {
        if (n == UINT32_MAX / 2) return BAD;
        ++n;
    }
    if (r < 0 || n == 0) return BAD;
    cs->glyphs = mem::alloc_array<t1_glyph>(n);
    if (cs->glyphs == nullptr) return NO_MEMORY;
    l.pos = first;
    for (uint32_t i = 0; i < n; ++i) (void)read_entry(&l, &cs->glyphs[i]);
    cs->entries_end = cs->glyphs[n - 1].end;
    cs->n = n;
    return OK;
}

bool glyph_named(const t1_private &t, const t1_glyph &g, const char *name, uint64_t n) {
    return g.name_len == n && memcmp(t.plain + g.name, name, n) == 0;
}

// Scans a charstring for seac (Type 1 font format §6.4, `asb adx ady bchar achar seac`); its
// arguments are read from the charstring itself. False when the charstring is cut short.
bool find_seac(const t1_private &t, const t1_glyph &g, int64_t len_iv, bool *seac, uint8_t *bchar,
               uint8_t *achar) {
    *seac = false;
    mem::owner<uint8_t> cs(mem::alloc_array<uint8_t>(g.data_len));
    if (!cs) return false;
    const uint8_t *p = t.plain + g.data;
    uint64_t skip = 0;
    if (len_iv >= 0) {
        decrypt(p, g.data_len, CHARSTRING_KEY, cs.get());
        skip = static_cast<uint64_t>(len_iv);
    } else {
        memcpy(cs.get(), p, static_cast<size_t>(g.data_len));
    }
    int64_t stack[24];
    int n = 0;
    for (uint64_t i = skip; i < g.data_len;) {
        uint8_t v = cs[i++];
        int64_t x = 0;
        if (v >= 32) {
            if (v <= 246) {
                x = v - 139;
            } else if (v <= 254) {
                if (i >= g.data_len) return false;
                x = v <= 250 ? (v - 247) * 256 + cs[i] + 108 : -(v - 251) * 256 - cs[i] - 108;
                ++i;
            } else {
                if (!in_bounds(i, 4, g.data_len)) return false;
                x = static_cast<int32_t>(be32(cs.get() + i));
                i += 4;
            }
            if (n < 24) stack[n++] = x;
            continue;
        }
        if (v == 12) {
            if (i >= g.data_len) return false;
            uint8_t w = cs[i++];
            if (w == 6 && n >= 5) {
                *seac = true;
                *bchar = static_cast<uint8_t>(stack[n - 2]);
                *achar = static_cast<uint8_t>(stack[n - 1]);
                return true;
            }
        }
        if (v == 14) return true;  // endchar
        n = 0;
    }
    return true;
}

bool contains(const char *const *names, uint32_t num, const uint8_t *name, uint64_t n) {
    for (uint32_t i = 0; i < num; ++i)
        if (strlen(names[i]) == n && memcmp(names[i], name, n) == 0) return true;
    return false;
}

// Appends the decimal digits of v.
void put_decimal(outbuf *b, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) ob_byte(b, static_cast<uint8_t>(digits[--n]));
}

// The fixed trailer that ends a Type 1 program after its eexec part (the Type 1 font format): 512
// zeros, in eight lines of 64, and `cleartomark`.
void put_trailer(outbuf *b) {
    uint8_t line[65];
    memset(line, '0', 64);
    line[64] = '\n';
    ob_byte(b, '\n');
    for (int i = 0; i < 8; ++i) ob_put(b, line, sizeof line);
    ob_put(b, reinterpret_cast<const uint8_t *>("cleartomark\n"), 12);
}

}  // namespace

status subset_type1(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                    const char *const *names, uint32_t num_names, uint8_t **out, uint64_t *out_len,
                    uint64_t new_lens[3]) {
    t1_private t;
    status st = open_private(font, len, len1, len2, &t);
    if (st != OK) return st;
    mem::owner<uint8_t> plain(t.plain);
    t1_charstrings cs;
    st = parse_charstrings(t, &cs);
    mem::owner<t1_glyph> glyphs(cs.glyphs);
    if (st != OK) return st;

    bool have_notdef = false;
    for (uint32_t i = 0; i < cs.n; ++i) {
        t1_glyph &g = glyphs[i];
        bool notdef = glyph_named(t, g, ".notdef", 7);
        have_notdef = have_notdef || notdef;
        if (notdef || contains(names, num_names, t.plain + g.name, g.name_len)) g.keep = 1;
    }
    if (!have_notdef) return BAD;
    // seac's base and accent are named by StandardEncoding code; a work list walks each kept
    // glyph once, and each code is looked up once.
    mem::owner<uint32_t> todo(mem::alloc_array<uint32_t>(cs.n));
    if (!todo) return NO_MEMORY;
    uint32_t pending = 0;
    for (uint32_t i = 0; i < cs.n; ++i)
        if (glyphs[i].keep != 0) todo[pending++] = i;
    int64_t code_glyph[256];  // -1 not yet looked up
    for (int64_t &c : code_glyph) c = -1;
    while (pending > 0) {
        uint32_t i = todo[--pending];
        bool seac = false;
        uint8_t codes[2] = {0, 0};
        if (!find_seac(t, glyphs[i], cs.len_iv, &seac, &codes[0], &codes[1])) return BAD;
        if (!seac) continue;
        for (uint8_t c : codes) {
            if (code_glyph[c] < 0) {
                const char *name = encoding_glyph_name(STANDARD_ENCODING, c);
                if (name == nullptr) return BAD;
                for (uint32_t k = 0; k < cs.n && code_glyph[c] < 0; ++k)
                    if (glyph_named(t, glyphs[k], name, strlen(name))) code_glyph[c] = k;
                if (code_glyph[c] < 0) return BAD;
            }
            uint32_t k = static_cast<uint32_t>(code_glyph[c]);
            if (glyphs[k].keep == 0) {
                glyphs[k].keep = 1;
                todo[pending++] = k;
            }
        }
    }

    uint32_t kept = 0;
    for (uint32_t i = 0; i < cs.n; ++i)
        if (glyphs[i].keep != 0) ++kept;
    outbuf b;
    ob_put(&b, font, t.start);
    uint64_t enc_at = b.len;
    ob_put(&b, t.plain, cs.count_a);
    put_decimal(&b, kept);
    ob_put(&b, t.plain + cs.count_b, glyphs[0].start - cs.count_b);
    // Entries are written with the text that separated each from the next one kept.
    const t1_glyph *prev = nullptr;
    for (uint32_t i = 0; i < cs.n; ++i) {
        const t1_glyph &g = glyphs[i];
        if (g.keep == 0) continue;
        if (prev != nullptr) {
            const t1_glyph &next = prev[1];
            ob_put(&b, t.plain + prev->end, next.start - prev->end);
        }
        ob_put(&b, t.plain + g.start, g.end - g.start);
        prev = &g;
    }
    ob_put(&b, t.plain + cs.entries_end, t.cut - cs.entries_end);
    uint64_t enc_len = b.len - enc_at;
    ob_put(&b, font + t.trailer, len - t.trailer);
    // A program embedded without its trailer (ISO 32000-1 §9.9: /Length3 0, which readers make up
    // for) gets the fixed one, so that the subset is a whole program for any Type 1 reader.
    if (find(font, t.trailer, len, "cleartomark") == UINT64_MAX) put_trailer(&b);
    if (b.failed) {
        ob_free(&b);
        return NO_MEMORY;
    }
    // The Type 1 format wants the first cipher byte neither white space nor a hex digit, so that
    // readers tell binary from hexadecimal; a hexadecimal original never had to promise that.
    // The four lead bytes are discarded on decryption, so the first may change freely.
    constexpr uint8_t FIRST_KEY_BYTE = EEXEC_KEY >> 8;
    uint8_t first = static_cast<uint8_t>(b.p[enc_at] ^ FIRST_KEY_BYTE);
    if (is_space(first) || hex_value(first) >= 0) b.p[enc_at] = 0x80 ^ FIRST_KEY_BYTE;
    encrypt(b.p + enc_at, enc_len, EEXEC_KEY);
    new_lens[0] = enc_at;
    new_lens[1] = enc_len;
    new_lens[2] = b.len - enc_at - enc_len;
    *out = b.p;
    *out_len = b.len;
    return OK;
}

void type1_parts_free(type1_parts *t) {
    free(t->plain);
    free(t->names);
    free(t->charstrings);
    free(t->subrs);
    *t = type1_parts{};
}

int64_t type1_charstring_plain(const uint8_t *src, uint64_t n, int64_t len_iv, uint8_t *dst) {
    if (len_iv < 0) {
        memcpy(dst, src, static_cast<size_t>(n));
        return static_cast<int64_t>(n);
    }
    if (n < static_cast<uint64_t>(len_iv)) return -1;
    decrypt(src, n, CHARSTRING_KEY, dst);
    memmove(dst, dst + len_iv, static_cast<size_t>(n - static_cast<uint64_t>(len_iv)));
    return static_cast<int64_t>(n - static_cast<uint64_t>(len_iv));
}

status type1_parse(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                   type1_parts *out) {
    *out = type1_parts{};
    t1_private t;
    status st = open_private(font, len, len1, len2, &t);
    if (st != OK) return st;
    mem::owner<uint8_t> plain(t.plain);
    t1_charstrings cs;
    st = parse_charstrings(t, &cs);
    mem::owner<t1_glyph> glyphs(cs.glyphs);
    if (st != OK) return st;
    mem::owner<t1_span> names(mem::alloc_array<t1_span>(cs.n));
    mem::owner<t1_span> data(mem::alloc_array<t1_span>(cs.n));
    if (!names || !data) return NO_MEMORY;
    for (uint32_t i = 0; i < cs.n; ++i) {
        names[i] = t1_span{glyphs[i].name, glyphs[i].name_len};
        data[i] = t1_span{glyphs[i].data, glyphs[i].data_len};
    }
    uint64_t chars_at = find(t.plain, 0, t.cut, "/CharStrings");
    uint64_t subrs_at = find(t.plain, 0, chars_at, "/Subrs");
    mem::owner<t1_span> subrs;
    uint32_t num_subrs = 0;
    if (subrs_at != UINT64_MAX) {
        // `/Subrs n array` and entries `dup i len RD <bytes> NP` (NP, `|` or `noaccess put`).
        lexer l{t.plain, subrs_at + 6, chars_at};
        uint64_t a = 0, b = 0;
        int64_t count = 0;
        if (!next_token(&l, &a, &b) || !token_int(l, a, b, &count) || count < 0 || count > 65536)
            return BAD;
        if (!next_token(&l, &a, &b) || !token_is(l, a, b, "array")) return BAD;
        num_subrs = static_cast<uint32_t>(count);
        if (num_subrs > 0) {
            subrs.reset(mem::alloc_array<t1_span>(num_subrs));
            if (!subrs) return NO_MEMORY;
            for (uint32_t i = 0; i < num_subrs; ++i) subrs[i] = t1_span{0, 0};
        }
        for (;;) {
            uint64_t at = l.pos;
            if (!next_token(&l, &a, &b) || !token_is(l, a, b, "dup")) {
                l.pos = at;
                break;
            }
            int64_t idx = 0, n = 0;
            if (!next_token(&l, &a, &b) || !token_int(l, a, b, &idx) || idx < 0 || idx >= count ||
                !next_token(&l, &a, &b) || !token_int(l, a, b, &n) || n < 0 ||
                !next_token(&l, &a, &b) || !in_bounds(b + 1, static_cast<uint64_t>(n), l.end))
                return BAD;
            subrs[static_cast<uint64_t>(idx)] = t1_span{b + 1, static_cast<uint64_t>(n)};
            l.pos = b + 1 + static_cast<uint64_t>(n);
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!next_token(&l, &a, &b)) return BAD;
                closed =
                    token_is(l, a, b, "NP") || token_is(l, a, b, "|") || token_is(l, a, b, "put");
            }
            if (!closed) return BAD;
        }
    }
    out->plain = plain.release();
    out->plain_len = t.n;
    out->private_end = subrs_at < chars_at ? subrs_at : chars_at;
    out->len_iv = cs.len_iv;
    out->num_glyphs = cs.n;
    out->names = names.release();
    out->charstrings = data.release();
    out->num_subrs = num_subrs;
    out->subrs = subrs.release();
    return OK;
}

int type1_has_glyph(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                    const char *name, uint32_t name_len) {
    t1_private t;
    if (open_private(font, len, len1, len2, &t) != OK) return -1;
    mem::owner<uint8_t> plain(t.plain);
    t1_charstrings cs;
    status st = parse_charstrings(t, &cs);
    mem::owner<t1_glyph> glyphs(cs.glyphs);
    if (st != OK) return -1;
    for (uint32_t i = 0; i < cs.n; ++i)
        if (glyph_named(t, glyphs[i], name, name_len)) return 1;
    return 0;
}

bool type1_find_parts(const uint8_t *font, uint64_t len, uint64_t *len1, uint64_t *len2) {
    if (*len1 <= len && *len2 <= len - *len1 && *len1 >= 5) {
        uint64_t i = *len1;
        while (i > 0 && is_space(font[i - 1]) && *len1 - i < 16) i--;
        if (i >= 5 && memcmp(font + i - 5, "eexec", 5) == 0) return true;
    }
    const uint64_t e = find(font, 0, len, "eexec");
    if (e == UINT64_MAX) return false;
    uint64_t clear = e + 5;
    while (clear < len && (font[clear] == '\r' || font[clear] == '\n' || font[clear] == ' ' ||
                           font[clear] == '\t'))
        clear++;
    // The trailer: 512 zeros (any white space between) and "cleartomark", from the end.
    uint64_t t = len;
    while (t >= 11 && memcmp(font + t - 11, "cleartomark", 11) != 0) t--;
    uint64_t end = len;
    if (t >= 11 && t - 11 >= clear) {
        uint64_t z = t - 11, zeros = 0;
        while (z > clear && zeros < 512 && (font[z - 1] == '0' || is_space(font[z - 1]))) {
            if (font[z - 1] == '0') zeros++;
            z--;
        }
        while (z > clear && is_space(font[z - 1])) z--;
        if (zeros == 512) end = z;
    }
    *len1 = clear;
    *len2 = end - clear;
    return true;
}

int type1_encoding(const uint8_t *font, uint64_t len, uint64_t len1, name_span names[256],
                   int *standard) {
    for (int c = 0; c < 256; ++c) names[c] = name_span{0, 0};
    *standard = 0;
    uint64_t end = len1 < len ? len1 : len;
    if (end > UINT32_MAX) return -1;
    uint64_t at = find(font, 0, end, "/Encoding");
    if (at == UINT64_MAX) return -1;
    lexer l{font, at + 9, end};
    uint64_t a = 0, b = 0;
    if (!next_token(&l, &a, &b)) return -1;
    if (token_is(l, a, b, "StandardEncoding")) {
        *standard = 1;
        return 1;
    }
    // `256 array 0 1 255 {1 index exch /.notdef put} for dup 32 /space put ... readonly def`
    while (next_token(&l, &a, &b)) {
        if (token_is(l, a, b, "def")) return 1;
        if (!token_is(l, a, b, "dup")) continue;
        int64_t code = 0;
        uint64_t na = 0, nb = 0;
        if (!next_token(&l, &a, &b) || !token_int(l, a, b, &code)) continue;
        if (!next_token(&l, &na, &nb) || font[na] != '/') continue;
        if (!next_token(&l, &a, &b) || !token_is(l, a, b, "put")) continue;
        if (code < 0 || code > 255) return -1;
        names[code] = name_span{static_cast<uint32_t>(na + 1), static_cast<uint32_t>(nb - na - 1)};
    }
    return -1;
}

}  // namespace fonts
