// Dictionary text as bytes (ISO 32000-1 §7.3.7, §7.3.8.2): reading one value, setting,
// replacing, dropping and appending entries, rebuilding a dictionary from its entries, closing
// one that never closes, and the stream dictionary for replacement data. Every part of the
// library that edits a dictionary does it here.
//
// Two kinds of reader sit under these operations, and each operation keeps the one it was
// written with, because the bytes they give differ where a dictionary is damaged:
//  - small bounded scanners that delimit a value byte by byte (rewrite_dict, dict_entry,
//    set_dict_entry, and the find_name-based lookups dict_int, dict_direct_int, dict_value_pos,
//    dict_replace_value): every byte they do not replace is copied as it stands, so a rewritten
//    dictionary keeps its exact form;
//  - the object-syntax tokenizer (dict_rebuild, dict_keep_last, close_dict), for texts that are
//    written anew entry by entry, where strings, names and comments must never be read as keys.
// Nested dictionaries, arrays and strings are skipped whole by both, so the keys of nested
// values are never touched. Nothing here reads past the bound it is given.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "codecs/mem.h"
#include "folium/folium.h"

namespace folium {

namespace {

enum key_action { KEY_COPY, KEY_FILTER, KEY_LENGTH, KEY_DROP };

bool is_name_char(uint8_t c) {
    return is_word(c) || c == '+' || c == '-' || c == '_';
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool key_is(const uint8_t *t, int64_t n, const char *name) {
    return static_cast<int64_t>(strlen(name)) == n && memcmp(t, name, static_cast<size_t>(n)) == 0;
}

key_action classify(const uint8_t *name, int64_t n) {
    if (key_is(name, n, "Filter")) return KEY_FILTER;
    if (key_is(name, n, "Length")) return KEY_LENGTH;
    if (key_is(name, n, "DecodeParms") || key_is(name, n, "Predictor") ||
        key_is(name, n, "Colors")) {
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
        int64_t q = skip_ws(t, e, m);
        if (q < m && is_digit(t[q])) {
            while (q < m && is_digit(t[q])) ++q;
            q = skip_ws(t, q, m);
            if (q < m && t[q] == 'R') ++q;
            e = q;
        }
        return e;
    }
    // A keyword (true, false, null) or a stray token; may be empty (a key right before ">>").
    int64_t e = i;
    while (e < m && !is_space(t[e]) && t[e] != '(' && t[e] != '/' && t[e] != '<' && t[e] != '>' &&
           t[e] != '[') {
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

// The top-level entries of a dictionary text t whose body (after "<<") ends at body_end: each
// key's '/' and the end of its name, and its value's extent. Anything between entries that is
// not a key is stepped over a byte at a time, and every step moves on, so any input ends.
struct entry_walk {
    const uint8_t *t;
    int64_t body_end;
    int64_t at;
};
struct entry {
    int64_t key, key_end;
    int64_t value, value_end;
};

bool next_entry(entry_walk *w, entry *e) {
    const uint8_t *t = w->t;
    const int64_t end = w->body_end;
    while (w->at < end && t[w->at] != '/') ++w->at;
    if (w->at >= end) return false;
    e->key = w->at;
    e->key_end = e->key + 1;
    while (e->key_end < end && is_name_char(t[e->key_end])) ++e->key_end;
    e->value = skip_ws(t, e->key_end, end);
    e->value_end = e->value < end ? value_end(t, e->value, end) : end;
    w->at = e->value_end > e->key ? e->value_end : e->key + 1;
    return true;
}

}  // namespace

int rd_append(char **block, int64_t *length, int64_t *capacity, const char *s) {
    return append_n(block, length, capacity, s, static_cast<int64_t>(strlen(s)));
}

char *rewrite_dict(const uint8_t *data, int64_t bound, int64_t dict_pos, int64_t new_len,
                   const char *filter_name) {
    if (dict_pos < 0 || dict_pos >= bound) return nullptr;
    int64_t m = 0;
    mem::owner<char> copy(dict_text_at(data, bound, dict_pos, &m));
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
        int64_t v = skip_ws(t, name_stop, m);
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
    entry_walk w{t, body_end, 2};
    entry en{};
    while (next_entry(&w, &en)) {
        if (key_is(t + en.key + 1, en.key_end - en.key - 1, name)) {
            *v = en.value;
            *e = en.value_end;
            return true;
        }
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
    entry_walk w{t, body_end, 2};
    entry en{};
    while (next_entry(&w, &en)) {
        if (!key_is(t + en.key + 1, en.key_end - en.key - 1, name)) continue;
        // The key stays; the value is replaced, and a space keeps it apart from a regular
        // character that follows.
        if (!put(t + copied, en.key_end - copied) || !put(" ", 1) || !put(value, vlen))
            return nullptr;
        if (en.value_end < body_end && is_word(t[en.value_end]) && !put(" ", 1)) return nullptr;
        copied = en.value_end;
        found = true;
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
    int64_t a = find_name(data, bound, start, bound, name);
    if (a < 0) return -1;
    int64_t p = skip_ws(data, a + 1 + static_cast<int64_t>(strlen(name)), bound);
    if (p >= bound) return -1;
    if (!is_digit(data[p]) && data[p] != '-') return -1;
    return parse_int_at(data, bound, &p);
}

namespace {

// ISO 32000-1 §8.9.5: image dictionaries name their size and colour space directly, but an
// indirect reference is allowed; the gate treats such values as unreadable.
bool value_is_reference(const uint8_t *data, int64_t bound, int64_t start, const char *name) {
    int64_t a = find_name(data, bound, start, bound, name);
    if (a < 0) return false;
    int64_t p = skip_ws(data, a + 1 + static_cast<int64_t>(strlen(name)), bound);
    if (parse_int_at(data, bound, &p) < 0) return false;
    p = skip_ws(data, p, bound);
    if (parse_int_at(data, bound, &p) < 0) return false;
    p = skip_ws(data, p, bound);
    return p < bound && data[p] == 'R' && (p + 1 == bound || !is_word(data[p + 1]));
}

}  // namespace

int64_t dict_direct_int(const uint8_t *data, int64_t bound, int64_t start, const char *name) {
    if (value_is_reference(data, bound, start, name)) return -1;
    return dict_int(data, bound, start, name);
}

bool dict_replace_value(char **text, const char *name, const char *value) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(*text);
    int64_t len = static_cast<int64_t>(strlen(*text));
    int64_t a = find_name_top(t, len, 0, len, name);
    if (a < 0) return false;
    int64_t v = skip_ws(t, a + 1 + static_cast<int64_t>(strlen(name)), len);
    if (v >= len) return false;
    int64_t e = v;
    if (t[v] == '/') {
        e = v + 1;
        while (e < len && (is_word(t[e]) || t[e] == '+' || t[e] == '-' || t[e] == '_')) ++e;
    } else {
        int64_t p = v;
        if (parse_int_at(t, len, &p) < 0) return false;
        e = p;
        // An indirect reference is replaced whole.
        int64_t q = skip_ws(t, p, len);
        if (parse_int_at(t, len, &q) >= 0) {
            q = skip_ws(t, q, len);
            if (q < len && t[q] == 'R') e = q + 1;
        }
    }
    size_t vlen = strlen(value);
    uint64_t total = 0;
    if (!mem::add_ok(static_cast<uint64_t>(len) - static_cast<uint64_t>(e - v), vlen + 1, &total))
        return false;
    char *out = mem::alloc_array<char>(total);
    if (!out) return false;
    memcpy(out, *text, static_cast<size_t>(v));
    memcpy(out + v, value, vlen);
    memcpy(out + v + static_cast<int64_t>(vlen), *text + e, static_cast<size_t>(len - e) + 1);
    free(*text);
    *text = out;
    return true;
}

bool name_at(const uint8_t *data, int64_t bound, int64_t p, const char *name) {
    const int64_t n = static_cast<int64_t>(strlen(name));
    if (p < 0 || p + n > bound || memcmp(data + p, name, static_cast<size_t>(n)) != 0) return false;
    return p + n == bound || !is_word(data[p + n]);
}

int64_t ref_at(const uint8_t *data, int64_t bound, int64_t p) {
    int64_t q = p;
    const int64_t num = parse_int_at(data, bound, &q);
    if (num < 0) return -1;
    q = skip_ws(data, q, bound);
    if (parse_int_at(data, bound, &q) < 0) return -1;
    q = skip_ws(data, q, bound);
    if (q >= bound || data[q] != 'R' || (q + 1 < bound && is_word(data[q + 1]))) return -1;
    return num;
}

int64_t dict_value_pos(const uint8_t *data, int64_t bound, int64_t dict_pos, const char *name) {
    const int64_t a = find_name(data, bound, dict_pos, bound, name);
    if (a < 0) return -1;
    return skip_ws(data, a + 1 + static_cast<int64_t>(strlen(name)), bound);
}

bool dict_append_entry(char **text, const char *entry) {
    const size_t len = strlen(*text);
    if (len < 2 || (*text)[len - 1] != '>' || (*text)[len - 2] != '>') return false;
    const size_t add = strlen(entry);
    char *out = mem::alloc_array<char>(len + add + 1);
    if (!out) return false;
    memcpy(out, *text, len - 2);
    memcpy(out + len - 2, entry, add);
    memcpy(out + len - 2 + add, ">>", 3);
    free(*text);
    *text = out;
    return true;
}

namespace {

// Containers a dictionary that never closes may have open where it is cut off.
constexpr int CLOSE_DEPTH = 64;

}  // namespace

// A dictionary that never closes (ISO 32000-1 §7.3.7), read as far as it goes: its bytes up to
// the last point where every open container may be closed (after a whole entry, an array
// element or an opening delimiter), then the closers of those containers. Reading stops at the
// bound, at an unterminated string, at a key that is no name, at a key without value, at a
// mismatched closer and beyond CLOSE_DEPTH levels. A new NUL-terminated text (caller frees),
// or null when the bytes open no dictionary or without memory.
uint8_t *close_dict(const uint8_t *text, int64_t len, int64_t *out_len) {
    lexer lx{text, len, 0};
    token t{};
    if (!lex_token(&lx, &t) || t.kind != TOK_DICT_OPEN) return nullptr;
    const int64_t start = t.start;
    bool is_dict[CLOSE_DEPTH];
    bool want_value[CLOSE_DEPTH];  // a dictionary level that has read a key
    int depth = 1;
    is_dict[0] = true;
    want_value[0] = false;
    int64_t safe_end = t.end;
    int safe_depth = 1;
    for (;;) {
        if (!lex_item(&lx, &t) || t.kind == TOK_STRAY || t.unclosed) break;
        const int32_t k = t.kind;
        const int top = depth - 1;
        if (is_dict[top] && !want_value[top]) {
            if (k == TOK_NAME) {
                want_value[top] = true;
                continue;
            }
            if (k != TOK_DICT_CLOSE || depth == 1) break;
            --depth;
        } else if (k == TOK_DICT_OPEN || k == TOK_ARRAY_OPEN) {
            if (depth == CLOSE_DEPTH) break;
            is_dict[depth] = k == TOK_DICT_OPEN;
            want_value[depth] = false;
            ++depth;
            safe_end = t.end;
            safe_depth = depth;
            continue;
        } else if (k == TOK_ARRAY_CLOSE || k == TOK_DICT_CLOSE) {
            if (is_dict[top] || k != TOK_ARRAY_CLOSE) break;
            --depth;
        }
        // A whole value ends here: a scalar, a reference, or the container just closed.
        want_value[depth - 1] = false;
        safe_end = t.end;
        safe_depth = depth;
    }
    const int64_t n = safe_end - start;
    mem::owner<uint8_t> out(
        mem::alloc_array<uint8_t>(static_cast<uint64_t>(n) + 2 * CLOSE_DEPTH + 1));
    if (!out) return nullptr;
    memcpy(out.get(), text + start, static_cast<size_t>(n));
    int64_t w = n;
    for (int d = safe_depth - 1; d >= 0; --d) {
        if (is_dict[d]) out[static_cast<size_t>(w++)] = '>';
        out[static_cast<size_t>(w++)] = is_dict[d] ? '>' : ']';
    }
    out[static_cast<size_t>(w)] = 0;
    *out_len = w;
    return out.release();
}

namespace {

// Containers nested deeper than this are not checked but taken as unsound: no dictionary a
// reader needs nests so deep.
constexpr int SOUND_DEPTH = 256;

// Whether the value v (one value of a dictionary entry) reads back as exactly one value: strings
// closed, every array and dictionary closed by its own closer, no stray delimiter, and no
// keyword that ends an object ("endobj", "stream", ...) standing inside it. A value that fails
// this was cut by damage; copied into a dictionary written anew it would make that dictionary
// unreadable (a page holding "/<<]" came out so), so the entry is left out instead.
bool value_sound(const uint8_t *text, const value_ref &v) {
    lexer lx{text, v.end, v.start};
    token t{};
    bool stack[SOUND_DEPTH];  // true: a dictionary is open, false: an array
    int depth = 0;
    int values = 0;
    while (lex_token(&lx, &t)) {
        switch (t.kind) {
            case TOK_ARRAY_OPEN:
            case TOK_DICT_OPEN:
                if (depth == SOUND_DEPTH) return false;
                stack[depth++] = t.kind == TOK_DICT_OPEN;
                break;
            case TOK_ARRAY_CLOSE:
            case TOK_DICT_CLOSE:
                if (depth == 0 || stack[depth - 1] != (t.kind == TOK_DICT_CLOSE)) return false;
                --depth;
                break;
            case TOK_STRING:
            case TOK_HEX:
                if (t.unclosed) return false;
                break;
            case TOK_STRAY:
                return false;
            case TOK_KEYWORD:
                if (token_is(text, &t, "obj") || token_is(text, &t, "endobj") ||
                    token_is(text, &t, "stream") || token_is(text, &t, "endstream") ||
                    token_is(text, &t, "xref") || token_is(text, &t, "trailer"))
                    return false;
                break;
            default:
                break;
        }
        if (depth == 0) ++values;
    }
    // "N G R" is three tokens at the top level; everything else is one.
    return depth == 0 && values >= 1;
}

}  // namespace

uint8_t *dict_rebuild(const uint8_t *text, int64_t len, const char *const *drop, int n_drop,
                      const uint8_t *extra, int64_t extra_len, int64_t *out_len) {
    const value_ref d{text, 0, len};
    dict_iter it{};
    if (!dict_begin(&it, &d)) return nullptr;
    uint64_t cap = 0;
    if (!mem::add_ok(static_cast<uint64_t>(len), static_cast<uint64_t>(extra_len) + 8, &cap))
        return nullptr;
    mem::owner<uint8_t> out(mem::alloc_array<uint8_t>(cap));
    if (!out) return nullptr;
    int64_t n = 0;
    out[0] = '<';
    out[1] = '<';
    n = 2;
    token key{};
    value_ref v{};
    while (dict_next(&it, &key, &v)) {
        if (v.end <= v.start || !value_sound(text, v)) continue;
        bool dropped = false;
        for (int k = 0; k < n_drop && !dropped; ++k) dropped = name_is(text, &key, drop[k]);
        if (dropped) continue;
        // Keys start with a solidus, a delimiter, so entries need no separator between them;
        // only the key and its value need one when the value starts with a regular character.
        memcpy(out.get() + n, text + key.start, static_cast<size_t>(key.end - key.start));
        n += key.end - key.start;
        const uint8_t c = text[v.start];
        if (c != '/' && c != '[' && c != '<' && c != '(') out[static_cast<size_t>(n++)] = ' ';
        memcpy(out.get() + n, text + v.start, static_cast<size_t>(v.end - v.start));
        n += v.end - v.start;
    }
    if (extra_len > 0) {
        memcpy(out.get() + n, extra, static_cast<size_t>(extra_len));
        n += extra_len;
    }
    out[static_cast<size_t>(n++)] = '>';
    out[static_cast<size_t>(n++)] = '>';
    out[static_cast<size_t>(n)] = 0;
    *out_len = n;
    return out.release();
}

namespace {

// The longest key compared: as names_equal, longer names never match another.
constexpr int64_t KEY_MAX = 127;

// One entry of a dictionary, with its key decoded (ISO 32000-1 §7.3.5: #xx stands for a byte)
// into a shared buffer at [at, at + len), or len -1 for a key too long to compare.
struct keyed_entry {
    int64_t at;
    int64_t len;
    int64_t index;
    token key;
    value_ref value;
};

int hex_of(uint8_t h) {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
}

// Decodes the name token t of text into out (room for KEY_MAX bytes): its length, or -1 when it
// is longer than KEY_MAX.
int64_t decode_key(const uint8_t *text, const token &t, uint8_t *out) {
    int64_t n = 0;
    for (int64_t i = t.start + 1; i < t.end; ++i) {
        if (n == KEY_MAX) return -1;
        uint8_t c = text[i];
        if (c == '#' && i + 2 < t.end && hex_of(text[i + 1]) >= 0 && hex_of(text[i + 2]) >= 0) {
            c = static_cast<uint8_t>(hex_of(text[i + 1]) * 16 + hex_of(text[i + 2]));
            i += 2;
        }
        out[n++] = c;
    }
    return n;
}

}  // namespace

uint8_t *dict_keep_last(const uint8_t *text, int64_t len, int64_t *out_len) {
    const value_ref d{text, 0, len};
    dict_iter it{};
    if (!dict_begin(&it, &d)) return nullptr;
    token key{};
    value_ref v{};
    int64_t n = 0;
    while (dict_next(&it, &key, &v))
        if (v.end > v.start && value_sound(text, v)) ++n;
    if (n < 2) return nullptr;
    mem::owner<keyed_entry> entries(mem::alloc_array<keyed_entry>(static_cast<uint64_t>(n)));
    mem::owner<int64_t> order(mem::alloc_array<int64_t>(static_cast<uint64_t>(n)));
    mem::owner<uint8_t> gone(mem::calloc_array<uint8_t>(static_cast<uint64_t>(n)));
    // Decoded keys are never longer than their tokens, so the text's length holds them all.
    mem::owner<uint8_t> keys(mem::alloc_array<uint8_t>(static_cast<uint64_t>(len) + KEY_MAX));
    if (!entries || !order || !gone || !keys) return nullptr;
    (void)dict_begin(&it, &d);
    int64_t k = 0, used = 0;
    while (k < n && dict_next(&it, &key, &v)) {
        if (v.end <= v.start || !value_sound(text, v)) continue;
        keyed_entry &e = entries[static_cast<size_t>(k)];
        e.at = used;
        e.len = decode_key(text, key, keys.get() + used);
        if (e.len > 0) used += e.len;
        e.index = k;
        e.key = key;
        e.value = v;
        order[static_cast<size_t>(k)] = k;
        ++k;
    }
    // Sorted by decoded key, then by place: (key, place) pairs are distinct, so ties cannot show.
    const uint8_t *kb = keys.get();
    const keyed_entry *es = entries.get();
    auto before = [kb, es](int64_t x, int64_t y) {
        const keyed_entry &a = es[x], &b = es[y];
        if (a.len != b.len) return a.len < b.len;
        const int c = a.len > 0 ? memcmp(kb + a.at, kb + b.at, static_cast<size_t>(a.len)) : 0;
        return c != 0 ? c < 0 : a.index < b.index;
    };
    std::sort(order.get(), order.get() + n, before);
    bool any = false;
    for (int64_t i = 0; i + 1 < n; ++i) {
        const keyed_entry &a = es[order[static_cast<size_t>(i)]];
        const keyed_entry &b = es[order[static_cast<size_t>(i + 1)]];
        if (a.len < 0 || a.len != b.len ||
            (a.len > 0 && memcmp(kb + a.at, kb + b.at, static_cast<size_t>(a.len)) != 0))
            continue;
        gone[static_cast<size_t>(a.index)] = 1;  // a later entry gives the same key
        any = true;
    }
    if (!any) return nullptr;
    mem::owner<uint8_t> out(mem::alloc_array<uint8_t>(static_cast<uint64_t>(len) + 8));
    if (!out) return nullptr;
    int64_t w = 0;
    out[static_cast<size_t>(w++)] = '<';
    out[static_cast<size_t>(w++)] = '<';
    for (int64_t i = 0; i < n; ++i) {
        if (gone[static_cast<size_t>(i)]) continue;
        const keyed_entry &e = es[i];
        memcpy(out.get() + w, text + e.key.start, static_cast<size_t>(e.key.end - e.key.start));
        w += e.key.end - e.key.start;
        // As dict_rebuild: a space only where the value starts with a regular character.
        const uint8_t c = text[e.value.start];
        if (c != '/' && c != '[' && c != '<' && c != '(') out[static_cast<size_t>(w++)] = ' ';
        memcpy(out.get() + w, text + e.value.start,
               static_cast<size_t>(e.value.end - e.value.start));
        w += e.value.end - e.value.start;
    }
    out[static_cast<size_t>(w++)] = '>';
    out[static_cast<size_t>(w++)] = '>';
    out[static_cast<size_t>(w)] = 0;
    *out_len = w;
    return out.release();
}

}  // namespace folium
