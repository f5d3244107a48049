// Cross-reference sections and trailers (ISO 32000-1 §7.5.4, §7.5.5, §7.5.6, §7.5.8) and the
// "%PDF-" header (§7.5.2).
//
// Objects are located by scanning, not through these tables. What the core takes from them:
// the trailer's /Root, /Info, /ID and /Encrypt, and the newest revision's entry of each object
// number, which settles an object number that the file defines more than once. The last
// "startxref" is followed along the /Prev chain, newest section first (at most MAX_SECTIONS,
// which also ends cycles); each section is a classic table (every subsection, with a hybrid
// file's /XRefStm stream, §7.5.8.4) or a cross-reference stream (every /Index range). A key
// or an entry that a newer section gives is never replaced by an older one. Of the section at
// "startxref", every trailer after its table is read and the last one wins, so that a trailer
// appended without a table of its own still counts; when the chain gives no trailer at all,
// every trailer of the file is read that way. Nothing here reports an error: what cannot be
// read leaves the record at its reset values.
#include "folium/folium_impl.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium.h"

namespace {

constexpr int MAX_SECTIONS = 32;
constexpr int64_t MAX_SUBSECTION_COUNT = 10000000;
constexpr int64_t MAX_FIRST_NUM = 8388608;
// §7.5.4: each entry is exactly 20 bytes: "nnnnnnnnnn ggggg n" and a two-byte line end.
constexpr int64_t ENTRY_LEN = 20;
constexpr int64_t HEADER_WINDOW = 1024;
// A trailer dictionary is looked for within this many bytes after its keyword.
constexpr int64_t TRAILER_WINDOW = 4096;

inline bool digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Decimal value of the `n` digits at p (already checked to be digits).
int64_t fixed_digits(const uint8_t *p, int n) {
    int64_t v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
    return v;
}

bool digits_run(const uint8_t *p, int n) {
    for (int i = 0; i < n; i++) {
        if (!digit(p[i])) return false;
    }
    return true;
}

// The integer after a key: `skip` bytes past the key's '/' and white space and comments up to
// `bound`, read with parse_int_at bounded by `bound`. -1 (or another negative value) when none.
int64_t value_after(const uint8_t *data, int64_t key_pos, int64_t skip, int64_t bound) {
    int64_t p = folium::skip_ws_comments(data, key_pos + skip, bound);
    return folium::parse_int_at(data, bound, &p);
}

// The integer at the start of the last value of `key` in the dictionary at data[dict, bound) when
// the dictionary gives the key more than once (ISO 32000-1 §7.3.7 allows it once; readers take
// the last): true and *v (negative when no integer is there). False for a key given once or not
// at all.
bool repeated_int(const uint8_t *data, int64_t dict, int64_t bound, const char *key, int64_t *v) {
    const folium::value_ref d{data, dict, bound};
    folium::value_ref last{};
    int n = 0;
    if (!folium::dict_get(&d, key, &last, &n) || n < 2) return false;
    int64_t p = last.start;
    *v = folium::parse_int_at(data, bound, &p);
    return true;
}

// Grows one array to n entries; false (array untouched) when that fails.
template <typename T>
bool grow_one(T **arr, int64_t n) {
    uint64_t bytes = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(n), static_cast<uint64_t>(sizeof(T)), &bytes) ||
        bytes > SIZE_MAX) {
        return false;
    }
    void *p = realloc(*arr, static_cast<size_t>(bytes));
    if (p == nullptr) return false;
    *arr = static_cast<T *>(p);
    return true;
}

}  // namespace

namespace folium {

void xref_grow(folium_xref *xref, int64_t n) {
    if (n <= xref->cap) return;
    // An array that grew stays grown when a later one fails; `cap` only rises when all three
    // hold n entries, so every index below cap stays valid.
    if (!grow_one(&xref->offsets, n) || !grow_one(&xref->gens, n) || !grow_one(&xref->in_use, n)) {
        return;
    }
    for (int64_t i = xref->cap; i < n; i++) {
        xref->offsets[i] = -1;
        xref->gens[i] = 0;
        xref->in_use[i] = 0;
    }
    xref->cap = n;
}

void xref_free(folium_xref *xref) {
    free(xref->offsets);
    free(xref->gens);
    free(xref->in_use);
    xref->offsets = nullptr;
    xref->gens = nullptr;
    xref->in_use = nullptr;
    xref->cap = 0;
}

void parse_pdf_version(const uint8_t *data, int64_t len, int64_t pos, char version[16]) {
    int n = 0;
    int64_t p = pos;
    if (p >= 0 && p < len) {
        if (digit(data[p])) version[n++] = static_cast<char>(data[p++]);
        if (p < len && data[p] == '.') version[n++] = static_cast<char>(data[p++]);
        while (p < len && n < 15 && digit(data[p])) version[n++] = static_cast<char>(data[p++]);
    }
    version[n] = '\0';
}

int64_t trailer_dict_end(const uint8_t *data, int64_t len, int64_t trailer_pos, int64_t next) {
    int64_t w = trailer_pos + TRAILER_WINDOW < len ? trailer_pos + TRAILER_WINDOW : len;
    if (next >= 0 && next < w) w = next;
    int64_t p = skip_ws_comments(data, trailer_pos + 7, w);
    if (p >= w || data[p] != '<') return -1;
    int64_t c = find_dict_close(data, len, p, w);
    if (c > 0) return c + 2;
    // A dictionary that does not close there still yields what stands before "startxref".
    int64_t sx = find_kw(data, w, p, "startxref");
    return sx > 0 ? sx : w;
}

namespace {

// The object number a trailer key names, into *out when found: the last entry of a key the
// dictionary gives twice, as readers take it, else the first entry whose value is a number.
void trailer_ref(const uint8_t *data, int64_t len, int64_t p, int64_t bound, const char *key,
                 int64_t *out) {
    int64_t v = -1;
    if (repeated_int(data, p, bound, key, &v)) {
        if (v >= 0) *out = v;
        return;
    }
    const int64_t key_len = static_cast<int64_t>(strlen(key)) + 2;  // '/' and the space
    for (int64_t a = find_name(data, len, p, bound, key); a >= 0;
         a = find_name(data, len, a + 1, bound, key)) {
        v = value_after(data, a, key_len, bound);
        if (v >= 0) {
            *out = v;
            return;
        }
    }
}

// The keys one trailer (or cross-reference stream) dictionary gives; -1 where it gives none.
struct trailer_keys {
    int64_t root = -1;
    int64_t info = -1;
    int64_t id_pos = -1;
    int64_t id_end = -1;
    int64_t prev = -1;
    int64_t xrefstm = -1;
    int64_t encrypt_pos = -1;
    int64_t encrypt_end = -1;
    bool encrypt = false;
};

// Reads the keys of the dictionary whose first byte is at p, searched up to `bound`.
void read_keys(const uint8_t *data, int64_t len, int64_t p, int64_t bound, trailer_keys *k) {
    trailer_ref(data, len, p, bound, "Root", &k->root);
    trailer_ref(data, len, p, bound, "Info", &k->info);
    trailer_ref(data, len, p, bound, "Prev", &k->prev);
    trailer_ref(data, len, p, bound, "XRefStm", &k->xrefstm);
    if (find_name(data, len, p, bound, "Encrypt") >= 0) k->encrypt = true;
    const value_ref d0{data, p, bound};
    value_ref ev{};
    if (dict_get(&d0, "Encrypt", &ev)) {
        k->encrypt_pos = ev.start;
        k->encrypt_end = ev.end;
    }
    // §14.4: an array of two byte strings; whether it is one is for the writer to judge.
    const value_ref d{data, p, bound};
    value_ref id{};
    token t{};
    if (dict_get(&d, "ID", &id) && value_token(&id, &t) && t.kind == TOK_ARRAY && is_value(&t)) {
        k->id_pos = t.start;
        k->id_end = t.end;
    }
}

// Fills what the record does not hold yet: a newer section's keys are never replaced.
void take_keys(folium_xref *xref, xref_extra *extra, const trailer_keys &k) {
    extra->trailer_read = true;
    if (xref->root == -1 && k.root >= 0) xref->root = k.root;
    if (xref->info == -1 && k.info >= 0) xref->info = k.info;
    if (extra->id_pos == -1 && k.id_pos >= 0) {
        extra->id_pos = k.id_pos;
        extra->id_end = k.id_end;
    }
    if (extra->encrypt_pos == -1 && k.encrypt_pos >= 0) {
        extra->encrypt_pos = k.encrypt_pos;
        extra->encrypt_end = k.encrypt_end;
    }
    if (k.encrypt) xref->encrypted = 1;
}

// The arrays never hold more entries than this: a small file naming a huge object number gets
// no entry for it rather than an allocation out of proportion to its size (the entries only
// settle numbers that the file defines more than once, and scanning finds those anyway).
int64_t entry_limit(int64_t len) {
    return len / 4 + 65536;
}

// Records the entry of object `num` unless a newer section gave one (or it lies past the limit).
void put_entry(folium_xref *xref, int64_t len, int64_t num, int32_t kind, int64_t off,
               int64_t gen) {
    if (num < 0 || num >= entry_limit(len) || num > MAX_FIRST_NUM + MAX_SUBSECTION_COUNT) return;
    if (num >= xref->cap) {
        int64_t want = xref->cap * 2 > num + 1 ? xref->cap * 2 : num + 1;
        if (want > entry_limit(len)) want = entry_limit(len);
        xref_grow(xref, want);
        if (num >= xref->cap) return;
    }
    if (xref->in_use[num] != XREF_NONE) return;
    xref->in_use[num] = kind;
    xref->offsets[num] = off;
    xref->gens[num] = gen;
}

// The entries of one classic table of `kind` ('n' or 'f'), every subsection. Comments may stand
// between the keyword, the subsection headers and the entries (ISO 32000-1 §7.2.3), not inside
// an entry, whose 20 bytes are fixed. Object 0 heads the free list and is not recorded.
void read_table(const uint8_t *data, int64_t len, int64_t xref_pos, folium_xref *xref, char kind) {
    int64_t p = skip_ws_comments(data, xref_pos + 4, len);
    for (int sub = 0;; sub++) {
        if (p >= len || kw_at(data, p, len, "trailer")) return;
        int64_t first = parse_int_at(data, len, &p);
        p = skip_ws_comments(data, p, len);
        int64_t count = parse_int_at(data, len, &p);
        if (count < 1 || count > MAX_SUBSECTION_COUNT) return;
        if ((len - p) / 18 + 1 < count) return;
        if (first < 0 || first > MAX_FIRST_NUM) return;
        if (sub == 0 && !xref->has_table) {
            xref->has_table = 1;
            xref->first_num = first;
        }
        p = skip_ws_comments(data, p, len);
        for (int64_t k = 0; k < count; k++, p += ENTRY_LEN) {
            if (len - p < ENTRY_LEN) return;
            const uint8_t *e = data + p;
            bool valid = digits_run(e, 10) && is_space(e[10]) && digits_run(e + 11, 5) &&
                         is_space(e[16]) && (e[17] == 'n' || e[17] == 'f');
            if (!valid || e[17] != kind || first + k == 0) continue;
            if (kind == 'n')
                put_entry(xref, len, first + k, XREF_PLAIN, fixed_digits(e, 10),
                          fixed_digits(e + 11, 5));
            else
                put_entry(xref, len, first + k, XREF_FREE, -1, 0);
        }
        p = skip_ws_comments(data, p, len);
    }
}

// A cross-reference stream "num gen obj <<...>> stream" at e (§7.5.8): true with the offset of
// its dictionary's "<<" in *dict and the bound of the dictionary's search in *bound (its
// "stream" keyword, else the end of the file). The object's /Type is not checked.
bool stream_section_at(const uint8_t *data, int64_t len, int64_t e, int64_t *dict, int64_t *bound) {
    int64_t p = e;
    if (p >= len || !digit(data[p])) return false;
    while (p < len && digit(data[p])) p++;
    p = skip_ws_comments(data, p, len);
    if (p < len && digit(data[p])) {
        (void)parse_int_at(data, len, &p);
        p = skip_ws_comments(data, p, len);
    }
    if (!kw_at(data, p, len, "obj")) return false;
    int64_t q = skip_ws_comments(data, p + 3, len);
    *dict = q;
    *bound = len;
    if (q < len && data[q] == '<') {
        int64_t k = dict_stream_kw(data, len, q);
        if (k > 0) *bound = k;
    }
    return true;
}

// The integers of the array value of `key` in the dictionary at [dict, bound): how many were
// read into out (at most cap), or -1 when the key has no array of integers alone.
int int_array(const uint8_t *data, int64_t dict, int64_t bound, const char *key, int64_t *out,
              int cap) {
    const value_ref d{data, dict, bound};
    value_ref v{};
    token t{};
    if (!dict_get(&d, key, &v) || !value_token(&v, &t) || t.kind != TOK_ARRAY || !is_value(&t))
        return -1;
    lexer lx = lex_inside(data, &t);
    token x{};
    int n = 0;
    while (lex_token(&lx, &x)) {
        if (x.kind != TOK_NUMBER || !x.is_int || n == cap) return -1;
        out[n++] = x.value;
    }
    return n;
}

// The big-endian field of w bytes at p (§7.5.8.3); `def` when the field is absent (w = 0).
int64_t field(const uint8_t *p, int64_t w, int64_t def) {
    if (w == 0) return def;
    uint64_t v = 0;
    for (int64_t i = 0; i < w; i++) v = (v << 8) | p[i];
    return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
}

// The entries of the cross-reference stream whose dictionary is at [dict, bound): /W, /Index
// (default [0 /Size]) over the decoded data. A stream that does not decode or whose /W cannot
// be read gives no entry; rows past the data's end are not read.
void read_stream_entries(const uint8_t *data, int64_t len, int64_t dict, int64_t bound,
                         folium_xref *xref) {
    if (bound >= len || !kw_at(data, bound, len, "stream")) return;
    int64_t w[3] = {0, 0, 0};
    if (int_array(data, dict, bound, "W", w, 3) != 3) return;
    for (int64_t x : w) {
        if (x < 0 || x > 8) return;
    }
    const int64_t row = w[0] + w[1] + w[2];
    if (row == 0) return;

    // The stream's data, as the scanner delimits it: after the keyword, optional blanks and one
    // end of line; up to a direct /Length that lands inside the file, else up to "endstream".
    folium_obj o{};
    o.dict_pos = dict;
    o.stream_kw_pos = bound;
    o.has_stream = 1;
    int64_t e = bound + 6;
    int64_t q = e;
    while (q < len && (data[q] == ' ' || data[q] == '\t')) q++;
    if (q < len && (data[q] == '\r' || data[q] == '\n')) e = q;
    o.data_start =
        (e < len && data[e] == '\r' && e + 1 < len && data[e + 1] == '\n') ? e + 2 : e + 1;
    if (o.data_start > len) return;
    int64_t length = -1;
    const value_ref d{data, dict, bound};
    value_ref lref{};
    token lt{};
    if (dict_get(&d, "Length", &lref) && value_token(&lref, &lt) && lt.kind == TOK_NUMBER &&
        lt.is_int && lt.value >= 0)
        length = lt.value;
    if (length >= 0 && length <= len - o.data_start) {
        o.data_end = o.data_start + length;
    } else {
        int64_t es = find_kw(data, len, o.data_start, "endstream");
        if (es < 0) return;
        o.data_end = es;
    }
    o.endobj_pos = -1;
    o.data_len = o.data_end - o.data_start;

    uint64_t n = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> dec(
        decode_stream(&o, data, len, &n, &predictor, &row_bytes, objstm_budget(len)));
    if (!dec) return;

    // The /Index pairs, read as they come; without /Index the one range [0 /Size].
    value_ref iv{};
    token it{};
    lexer lx{};
    bool have_index = false;
    if (dict_get(&d, "Index", &iv) && value_token(&iv, &it) && it.kind == TOK_ARRAY &&
        is_value(&it)) {
        lx = lex_inside(data, &it);
        have_index = true;
    }
    int64_t size = -1;
    if (!have_index) {
        trailer_ref(data, len, dict, bound, "Size", &size);
        if (size < 0) return;
    }
    const uint64_t rows = n / static_cast<uint64_t>(row);
    uint64_t at = 0;
    for (bool first_range = true;; first_range = false) {
        int64_t first = 0;
        int64_t count = 0;
        if (have_index) {
            token a{}, b{};
            if (!lex_token(&lx, &a) || !lex_token(&lx, &b)) return;
            if (a.kind != TOK_NUMBER || !a.is_int || b.kind != TOK_NUMBER || !b.is_int) return;
            first = a.value;
            count = b.value;
        } else if (first_range) {
            count = size;
        } else {
            return;
        }
        if (first < 0 || count < 0) return;
        for (int64_t k = 0; k < count; k++, at++) {
            if (at >= rows) return;
            const uint8_t *p = dec.get() + at * static_cast<uint64_t>(row);
            const int64_t type = field(p, w[0], 1);
            const int64_t f2 = field(p + w[0], w[1], 0);
            const int64_t f3 = field(p + w[0] + w[1], w[2], 0);
            const int64_t num = first <= INT64_MAX - k ? first + k : -1;
            if (num <= 0) continue;
            // Other types are references to the null object (§7.5.8.3): nothing to record.
            if (type == 0) put_entry(xref, len, num, XREF_FREE, -1, 0);
            if (type == 1) put_entry(xref, len, num, XREF_PLAIN, f2, f3);
            if (type == 2) put_entry(xref, len, num, XREF_IN_OBJSTM, f2, f3);
        }
    }
}

// The first trailer after a table at xref_pos: its keys, read up to the next "trailer".
bool own_trailer(const uint8_t *data, int64_t len, int64_t xref_pos, trailer_keys *k) {
    int64_t t = find_kw(data, len, xref_pos + 4, "trailer");
    if (t < 0) return false;
    int64_t next = find_kw(data, len, t + 7, "trailer");
    int64_t p = skip_ws_comments(data, t + 7, len);
    int64_t bound = trailer_dict_end(data, len, t, next);
    if (bound < 0) return false;
    read_keys(data, len, p, bound, k);
    return true;
}

}  // namespace

void parse_trailer_dict(const uint8_t *data, int64_t len, int64_t trailer_pos, folium_xref *xref,
                        int64_t next, xref_extra *extra) {
    int64_t p = skip_ws_comments(data, trailer_pos + 7, len);
    int64_t bound = trailer_dict_end(data, len, trailer_pos, next);
    if (bound < 0) return;
    trailer_keys k;
    read_keys(data, len, p, bound, &k);
    // A later trailer of the same section replaces what an earlier one gave.
    if (k.root >= 0) xref->root = k.root;
    if (k.info >= 0) xref->info = k.info;
    if (k.encrypt) xref->encrypted = 1;
    if (extra == nullptr) return;
    extra->trailer_read = true;
    if (k.id_pos >= 0) {
        extra->id_pos = k.id_pos;
        extra->id_end = k.id_end;
    }
    if (k.encrypt_pos >= 0) {
        extra->encrypt_pos = k.encrypt_pos;
        extra->encrypt_end = k.encrypt_end;
    }
}

void parse_classic_table(const uint8_t *data, int64_t len, int64_t xref_pos, folium_xref *xref) {
    read_table(data, len, xref_pos, xref, 'n');
    read_table(data, len, xref_pos, xref, 'f');
}

void parse_xref(const uint8_t *data, int64_t len, folium_xref *xref, xref_extra *extra,
                bool entries) {
    memset(static_cast<void *>(xref), 0, sizeof *xref);
    xref->startxref = -1;
    xref->root = -1;
    xref->info = -1;
    xref_extra own{};
    if (extra == nullptr) extra = &own;
    *extra = xref_extra{};

    int64_t last = -1;
    for (int64_t s = find_kw(data, len, 0, "startxref"); s >= 0;
         s = find_kw(data, len, s + 9, "startxref")) {
        last = s;
    }
    int64_t off = -1;
    if (last >= 0) {
        int64_t p = skip_ws_comments(data, last + 9, len);
        off = parse_int_at(data, len, &p);
    }
    if (off >= 0 && off < len) {
        xref->has_startxref = 1;
        xref->startxref = off;
        int64_t e = off;
        for (int sections = 0; e >= 0 && e < len && sections != MAX_SECTIONS; sections++) {
            e = skip_ws(data, e, len);
            if (e >= len) break;
            trailer_keys k;
            if (kw_at(data, e, len, "xref")) {
                const bool has_own = own_trailer(data, len, e, &k);
                // §7.5.8.4: in a hybrid file the table's in-use entries come first, then those
                // of the stream its trailer names, then the table's free entries.
                if (entries) read_table(data, len, e, xref, 'n');
                if (entries && has_own && k.xrefstm >= 0 && k.xrefstm < len) {
                    int64_t d = 0, b = 0;
                    if (stream_section_at(data, len, skip_ws(data, k.xrefstm, len), &d, &b))
                        read_stream_entries(data, len, d, b, xref);
                }
                if (entries) read_table(data, len, e, xref, 'f');
                if (sections == 0) {
                    // The newest section: every trailer after its table, the last winning.
                    for (int64_t t = find_kw(data, len, e + 4, "trailer"); t >= 0;) {
                        int64_t next = find_kw(data, len, t + 7, "trailer");
                        parse_trailer_dict(data, len, t, xref, next, extra);
                        t = next;
                    }
                } else if (has_own) {
                    take_keys(xref, extra, k);
                }
                if (!has_own) break;
            } else {
                int64_t d = 0, b = 0;
                if (!stream_section_at(data, len, e, &d, &b)) break;
                read_keys(data, len, d, b, &k);
                take_keys(xref, extra, k);
                if (entries) read_stream_entries(data, len, d, b, xref);
            }
            if (k.prev < 0 || k.prev >= len) break;
            e = k.prev;
        }
    }

    // No trailer on the chain (startxref missing or leading elsewhere): every trailer of the
    // file is read in order, the last winning, as a reader rebuilding the table would take it.
    if (!extra->trailer_read) {
        xref_extra found{};
        for (int64_t t = find_kw(data, len, 0, "trailer"); t >= 0;) {
            int64_t next = find_kw(data, len, t + 7, "trailer");
            parse_trailer_dict(data, len, t, xref, next, &found);
            t = next;
        }
        extra->id_pos = found.id_pos;
        extra->id_end = found.id_end;
        extra->encrypt_pos = found.encrypt_pos;
        extra->encrypt_end = found.encrypt_end;
    }

    for (int64_t i = 0; i < HEADER_WINDOW && i + 7 < len; i++) {
        if ((i == 0 || !is_word(data[i - 1])) && memcmp(data + i, "%PDF-", 5) == 0) {
            xref->has_header = 1;
            parse_pdf_version(data, len, i + 5, xref->version);
            break;
        }
    }
}

bool trailer_id(const uint8_t *data, int64_t len, int64_t *start, int64_t *end) {
    folium_xref x{};
    xref_extra extra{};
    parse_xref(data, len, &x, &extra, false);
    xref_free(&x);
    if (extra.id_pos < 0) return false;
    *start = extra.id_pos;
    *end = extra.id_end;
    return true;
}

}  // namespace folium
