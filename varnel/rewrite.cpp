// Stream dictionary rewriting (ISO 32000-1 §7.3.8.2): the dictionary text for replacement data.
//
// The stored dictionary is copied key by key: /Filter and /Length of the stream dictionary
// itself are replaced in place, /DecodeParms, /Predictor and /Colors are dropped, and every
// other entry and the bytes between entries are copied as they stand, so the rest keeps its
// exact form. Values are delimited by small bounded scanners, never parsed into values; nested
// dictionaries, arrays and strings are skipped whole, so their keys are never touched.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/varnel_impl.h"

namespace varnel {

namespace {

enum key_action { KEY_COPY, KEY_FILTER, KEY_LENGTH, KEY_DROP };

bool is_name_char(uint8_t c) {
    return folium::is_word(c) || c == '+' || c == '-' || c == '_';
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool name_is(const uint8_t *t, int64_t n, const char *name) {
    return static_cast<int64_t>(strlen(name)) == n && memcmp(t, name, static_cast<size_t>(n)) == 0;
}

key_action classify(const uint8_t *name, int64_t n) {
    if (name_is(name, n, "Filter")) return KEY_FILTER;
    if (name_is(name, n, "Length")) return KEY_LENGTH;
    if (name_is(name, n, "DecodeParms") || name_is(name, n, "Predictor") ||
        name_is(name, n, "Colors")) {
        return KEY_DROP;
    }
    return KEY_COPY;
}

// A literal string from its '(' at i: the offset after the ')' that closes it, or m.
int64_t skip_string(const uint8_t *t, int64_t i, int64_t m) {
    int depth = 0;
    while (i < m) {
        uint8_t c = t[i++];
        if (c == '\\') {
            if (i < m) ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return i;
        }
    }
    return m;
}

// A hex string from its '<' at i: the offset after the next '>', or m.
int64_t skip_hex(const uint8_t *t, int64_t i, int64_t m) {
    while (i < m && t[i] != '>') ++i;
    return i < m ? i + 1 : m;
}

// The end of the value that starts at i (i < m). Every scanner stops at m, so any input ends.
int64_t value_end(const uint8_t *t, int64_t i, int64_t m) {
    uint8_t c = t[i];
    if (c == '/') {
        int64_t e = i + 1;
        while (e < m && is_name_char(t[e])) ++e;
        return e;
    }
    if (c == '<' && i + 1 < m && t[i + 1] == '<') {
        int depth = 1;
        int64_t e = i + 2;
        while (e < m) {
            if (t[e] == '<' && e + 1 < m && t[e + 1] == '<') {
                ++depth;
                e += 2;
            } else if (t[e] == '<') {
                e = skip_hex(t, e, m);
            } else if (t[e] == '>' && e + 1 < m && t[e + 1] == '>') {
                e += 2;
                if (--depth == 0) return e;
            } else if (t[e] == '(') {
                e = skip_string(t, e, m);
            } else {
                ++e;
            }
        }
        return m;
    }
    if (c == '<') return skip_hex(t, i, m);
    if (c == '[') {
        int depth = 1;
        int64_t e = i + 1;
        while (e < m) {
            if (t[e] == '(') {
                e = skip_string(t, e, m);
                continue;
            }
            if (t[e] == '[') ++depth;
            if (t[e] == ']' && --depth == 0) return e + 1;
            ++e;
        }
        return m;
    }
    if (c == '(') return skip_string(t, i, m);
    if (is_digit(c) || c == '+' || c == '-') {
        int64_t e = i;
        while (e < m && (is_digit(t[e]) || t[e] == '+' || t[e] == '-' || t[e] == '.' ||
                         t[e] == 'E' || t[e] == 'e')) {
            ++e;
        }
        // Possibly "num gen R": take the generation, the white space after it and the 'R'.
        int64_t q = folium::skip_ws(t, e, m);
        if (q < m && is_digit(t[q])) {
            while (q < m && is_digit(t[q])) ++q;
            q = folium::skip_ws(t, q, m);
            if (q < m && t[q] == 'R') ++q;
            e = q;
        }
        return e;
    }
    // A keyword (true, false, null) or a stray token; may be empty (a key right before ">>").
    int64_t e = i;
    while (e < m && !folium::is_space(t[e]) && t[e] != '(' && t[e] != '/' && t[e] != '<' &&
           t[e] != '>' && t[e] != '[') {
        ++e;
    }
    return e;
}

// snprintf into the scratch buffer; false when the text would be cut (a cut filter name would
// label the data wrongly).
bool format_entry(char *scratch, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool format_entry(char *scratch, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(scratch, size, fmt, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// rd_append for n bytes that need not be NUL-terminated (the caller checks they hold no NUL).
int append_n(char **block, int64_t *length, int64_t *capacity, const char *s, int64_t n) {
    int64_t need = 0;
    if (!mem::add_ok(*length, n, &need) || !mem::add_ok(need, int64_t{1}, &need)) return 0;
    if (*capacity < need) {
        int64_t cap = 0;
        if (*capacity == 0 && need <= 256) {
            cap = 256;
        } else {
            cap = *capacity == 0 ? 512 : *capacity;
            while (cap < need) {
                if (!mem::mul_ok(cap, int64_t{2}, &cap)) return 0;
            }
        }
        void *grown = realloc(*block, static_cast<size_t>(cap));
        if (!grown) return 0;
        *block = static_cast<char *>(grown);
        *capacity = cap;
    }
    memcpy(*block + *length, s, static_cast<size_t>(n));
    *length += n;
    (*block)[*length] = '\0';
    return 1;
}

}  // namespace

int rd_append(char **block, int64_t *length, int64_t *capacity, const char *s) {
    return append_n(block, length, capacity, s, static_cast<int64_t>(strlen(s)));
}

char *rewrite_dict(const uint8_t *data, int64_t bound, int64_t dict_pos, int64_t new_len,
                   const char *filter_name) {
    if (dict_pos < 0 || dict_pos >= bound) return nullptr;
    int64_t m = 0;
    mem::owner<char> copy(folium::dict_text_at(data, bound, dict_pos, &m));
    if (!copy) return nullptr;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(copy.get());
    // The result is a NUL-terminated text: a dictionary holding a NUL byte (inside a string)
    // cannot be carried, so its stream is written unchanged instead of with a cut dictionary.
    if (m < 2 || t[0] != '<' || t[1] != '<' || memchr(t, 0, static_cast<size_t>(m))) {
        return nullptr;
    }

    char *out = nullptr;
    int64_t out_len = 0;
    int64_t out_cap = 0;
    mem::scope_exit drop_out([&] { free(out); });
    auto put = [&](const void *p, int64_t n) {
        return append_n(&out, &out_len, &out_cap, static_cast<const char *>(p), n) == 1;
    };

    if (!put("<<", 2)) return nullptr;
    bool filter_written = false;
    bool length_written = false;
    char scratch[96];
    int64_t i = 2;
    while (i < m) {
        if (t[i] != '/' || i + 1 == m) {
            if (!put(t + i, 1)) return nullptr;
            ++i;
            continue;
        }
        int64_t name_start = i + 1;
        int64_t name_stop = name_start;
        while (name_stop < m && is_name_char(t[name_stop])) ++name_stop;
        key_action action = classify(t + name_start, name_stop - name_start);
        int64_t v = folium::skip_ws(t, name_stop, m);
        int64_t end = v < m ? value_end(t, v, m) : m;
        switch (action) {
            case KEY_FILTER:
                if (!format_entry(scratch, sizeof scratch, " /Filter /%s ", filter_name))
                    return nullptr;
                if (!put(scratch, static_cast<int64_t>(strlen(scratch)))) return nullptr;
                filter_written = true;
                break;
            case KEY_LENGTH:
                if (!format_entry(scratch, sizeof scratch, " /Length %" PRId64 " ", new_len))
                    return nullptr;
                if (!put(scratch, static_cast<int64_t>(strlen(scratch)))) return nullptr;
                length_written = true;
                break;
            case KEY_DROP:
                break;
            case KEY_COPY:
                if (!put(t + i, end - i)) return nullptr;
                break;
        }
        i = end;
    }

    if (!filter_written || !length_written) {
        // Append what the stored dictionary lacks before its closing ">>": a stream without
        // /Filter gets the new filter, one without /Length (delimited by "endstream" when it
        // was read) the new length, which ISO 32000-1 §7.3.8.2 requires.
        while (out_len > 0 && out[out_len - 1] == ' ') out[--out_len] = '\0';
        if (out_len < 2 || out[out_len - 2] != '>' || out[out_len - 1] != '>') return nullptr;
        out_len -= 2;
        out[out_len] = '\0';
        if (!filter_written) {
            if (!format_entry(scratch, sizeof scratch, " /Filter /%s", filter_name)) return nullptr;
            if (!put(scratch, static_cast<int64_t>(strlen(scratch)))) return nullptr;
        }
        if (!length_written) {
            if (!format_entry(scratch, sizeof scratch, " /Length %" PRId64, new_len))
                return nullptr;
            if (!put(scratch, static_cast<int64_t>(strlen(scratch)))) return nullptr;
        }
        if (!put(" >>", 3)) return nullptr;
    }
    // A value that ran to the end would have swallowed the closing ">>".
    if (out_len < 4 || out[out_len - 2] != '>' || out[out_len - 1] != '>') return nullptr;
    drop_out.dismiss();
    return out;
}

bool dict_entry(const uint8_t *t, int64_t m, const char *name, int64_t *v, int64_t *e) {
    if (m < 4 || t[0] != '<' || t[1] != '<' || t[m - 2] != '>' || t[m - 1] != '>') return false;
    const int64_t body_end = m - 2;  // values never run into the closing ">>"
    int64_t i = 2;
    while (i < body_end) {
        if (t[i] != '/') {
            ++i;
            continue;
        }
        int64_t name_stop = i + 1;
        while (name_stop < body_end && is_name_char(t[name_stop])) ++name_stop;
        const int64_t vs = folium::skip_ws(t, name_stop, body_end);
        const int64_t ve = vs < body_end ? value_end(t, vs, body_end) : body_end;
        if (name_is(t + i + 1, name_stop - i - 1, name)) {
            *v = vs;
            *e = ve;
            return true;
        }
        i = ve > i ? ve : i + 1;
    }
    return false;
}

char *set_dict_entry(const uint8_t *t, int64_t m, const char *name, const char *value,
                     int64_t *out_len) {
    if (m < 4 || t[0] != '<' || t[1] != '<' || t[m - 2] != '>' || t[m - 1] != '>') return nullptr;
    char *out = nullptr;
    int64_t len = 0;
    int64_t cap = 0;
    mem::scope_exit drop_out([&] { free(out); });
    auto put = [&](const void *p, int64_t n) {
        return append_n(&out, &len, &cap, static_cast<const char *>(p), n) == 1;
    };
    const int64_t vlen = static_cast<int64_t>(strlen(value));
    const int64_t body_end = m - 2;
    bool found = false;
    int64_t copied = 0;  // t[0..copied) is in out
    int64_t i = 2;
    while (i < body_end) {
        if (t[i] != '/') {
            ++i;
            continue;
        }
        int64_t name_stop = i + 1;
        while (name_stop < body_end && is_name_char(t[name_stop])) ++name_stop;
        const int64_t vs = folium::skip_ws(t, name_stop, body_end);
        const int64_t ve = vs < body_end ? value_end(t, vs, body_end) : body_end;
        if (name_is(t + i + 1, name_stop - i - 1, name)) {
            // Key and the white space after it stay; the value is replaced, and a space keeps
            // it apart from a regular character that follows.
            if (!put(t + copied, name_stop - copied) || !put(" ", 1) || !put(value, vlen))
                return nullptr;
            if (ve < body_end && folium::is_word(t[ve]) && !put(" ", 1)) return nullptr;
            copied = ve;
            found = true;
        }
        i = ve > i ? ve : i + 1;
    }
    if (!found) {
        if (!put(t + copied, body_end - copied) || !put(" /", 2) ||
            !put(name, static_cast<int64_t>(strlen(name))) || !put(" ", 1) || !put(value, vlen) ||
            !put(">>", 2)) {
            return nullptr;
        }
    } else if (!put(t + copied, m - copied)) {
        return nullptr;
    }
    *out_len = len;
    drop_out.dismiss();
    return out;
}

int64_t dict_int(const uint8_t *data, int64_t bound, int64_t start, const char *name) {
    if (start < 0) return -1;
    int64_t a = folium::find_name(data, bound, start, bound, name);
    if (a < 0) return -1;
    int64_t p = folium::skip_ws(data, a + 1 + static_cast<int64_t>(strlen(name)), bound);
    if (p >= bound) return -1;
    if (!is_digit(data[p]) && data[p] != '-') return -1;
    return folium::parse_int_at(data, bound, &p);
}

}  // namespace varnel
