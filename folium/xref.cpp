// Cross-reference sections and trailers (ISO 32000-1 §7.5.4, §7.5.5, §7.5.8) and the
// "%PDF-" header (§7.5.2).
//
// Objects are located by scanning, not through these tables: what the core needs from them is
// the trailer's /Root, /Info and /Encrypt. The last "startxref" is followed to a classic table
// (whose trailers after it are all read) or to a chain of cross-reference streams linked by
// /Prev (at most MAX_SECTIONS, which also ends cycles). The in-use entries of the classic
// table's first subsection are kept, entry i for object first_num + i. Nothing here reports an
// error: what cannot be read leaves the record at its reset values.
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

}  // namespace

void parse_trailer_dict(const uint8_t *data, int64_t len, int64_t trailer_pos, folium_xref *xref,
                        int64_t next) {
    int64_t p = skip_ws_comments(data, trailer_pos + 7, len);
    int64_t bound = trailer_dict_end(data, len, trailer_pos, next);
    if (bound < 0) return;
    trailer_ref(data, len, p, bound, "Root", &xref->root);
    trailer_ref(data, len, p, bound, "Info", &xref->info);
    if (find_name(data, len, p, bound, "Encrypt") >= 0) xref->encrypted = 1;
}

void parse_classic_table(const uint8_t *data, int64_t len, int64_t xref_pos, folium_xref *xref) {
    // Comments may stand between the keyword, the subsection headers and the entries (ISO
    // 32000-1 §7.2.3), not inside an entry, whose 20 bytes are fixed.
    int64_t p = skip_ws_comments(data, xref_pos + 4, len);
    for (int sub = 0;; sub++) {
        if (p >= len || kw_at(data, p, len, "trailer")) return;
        int64_t first = parse_int_at(data, len, &p);
        p = skip_ws_comments(data, p, len);
        int64_t count = parse_int_at(data, len, &p);
        if (count < 1 || count > MAX_SUBSECTION_COUNT) return;
        if ((len - p) / 18 + 1 < count) return;
        if (first < 0 || first > MAX_FIRST_NUM) return;
        if (sub == 0) {
            xref->has_table = 1;
            xref->first_num = first;
            // Sized by the entries the subsection holds, not by the numbers it names.
            xref_grow(xref, count);
        }
        p = skip_ws_comments(data, p, len);
        for (int64_t k = 0; k < count; k++, p += ENTRY_LEN) {
            if (len - p < ENTRY_LEN) return;
            const uint8_t *e = data + p;
            bool valid = digits_run(e, 10) && is_space(e[10]) && digits_run(e + 11, 5) &&
                         is_space(e[16]) && (e[17] == 'n' || e[17] == 'f');
            if (!valid || e[17] != 'n' || sub != 0) continue;
            if (k >= xref->cap) continue;
            xref->offsets[k] = fixed_digits(e, 10);
            xref->gens[k] = fixed_digits(e + 11, 5);
            xref->in_use[k] = 1;
        }
        p = skip_ws_comments(data, p, len);
    }
}

void parse_xref(const uint8_t *data, int64_t len, folium_xref *xref) {
    memset(static_cast<void *>(xref), 0, sizeof *xref);
    xref->startxref = -1;
    xref->root = -1;
    xref->info = -1;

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
        int sections = 0;
        while (e >= 0 && e < len && sections != MAX_SECTIONS) {
            e = skip_ws(data, e, len);
            if (e >= len) break;
            if (kw_at(data, e, len, "xref")) {
                // A classic table: every trailer after it is read, the last /Root winning
                // (incremental updates append theirs later). /Prev is not followed.
                parse_classic_table(data, len, e, xref);
                // One forward pass: each trailer's search ends at its own dictionary's close.
                int64_t t = find_kw(data, len, e + 4, "trailer");
                while (t >= 0) {
                    int64_t next = find_kw(data, len, t + 7, "trailer");
                    parse_trailer_dict(data, len, t, xref, next);
                    t = next;
                }
                break;
            }
            if (!digit(data[e])) break;
            // A cross-reference stream object "num gen obj <<...>> stream" (§7.5.8); its
            // /Type is not checked.
            int64_t p = e;
            while (p < len && digit(data[p])) p++;
            p = skip_ws_comments(data, p, len);
            if (p < len && digit(data[p])) {
                (void)parse_int_at(data, len, &p);
                p = skip_ws_comments(data, p, len);
            }
            sections++;
            if (!kw_at(data, p, len, "obj")) break;
            int64_t q = skip_ws_comments(data, p + 3, len);
            int64_t bound = len;
            if (q < len && data[q] == '<') {
                int64_t k = dict_stream_kw(data, len, q);
                if (k > 0) bound = k;
            }
            int64_t next = -1;
            int64_t v = -1;
            if (!repeated_int(data, q, bound, "Prev", &v)) {
                int64_t a = find_name(data, len, q, bound, "Prev");
                v = a >= 0 ? value_after(data, a, 5, bound) : -1;
            }
            if (v >= 0 && v < len) next = v;
            // The newest section's /Root wins; /Info is a trailer key only.
            if (xref->root == -1) {
                if (!repeated_int(data, q, bound, "Root", &v)) {
                    int64_t a = find_name(data, len, q, bound, "Root");
                    v = a >= 0 ? value_after(data, a, 6, bound) : -1;
                }
                if (v >= 0) xref->root = v;
            }
            if (find_name(data, len, q, bound, "Encrypt") >= 0) xref->encrypted = 1;
            if (next < 0) break;
            e = next;
        }
    }

    for (int64_t i = 0; i < HEADER_WINDOW && i + 7 < len; i++) {
        if ((i == 0 || !is_word(data[i - 1])) && memcmp(data + i, "%PDF-", 5) == 0) {
            xref->has_header = 1;
            parse_pdf_version(data, len, i + 5, xref->version);
            break;
        }
    }
}

}  // namespace folium
