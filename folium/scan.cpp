// Byte-level scanners over raw PDF text (ISO 32000-1 §7.2, §7.3): white space and comments,
// keywords, /Name keys, integers, dictionary extents, object headers and stream lengths.
//
// The core never tokenises a file into values; every question is one of these bounded scans.
// Each takes explicit bounds and reads no byte outside [0, end), whatever the input; none
// writes to the scanned bytes and only dict_text_at allocates. Positions are signed offsets,
// -1 when not found. Integers are accumulated in unsigned 64-bit arithmetic: very long digit
// runs wrap (two's complement) rather than being detected.
#include "folium/folium.h"

#include <stdlib.h>
#include <string.h>

#include "folium/folium_impl.h"

namespace {

constexpr uint8_t C_WS = 1;     // PDF white space, ISO 32000-1 §7.2.2 Table 1
constexpr uint8_t C_SPACE = 2;  // TAB, LF, VT, FF, CR, SPACE
constexpr uint8_t C_WORD = 4;   // ASCII letter or digit
constexpr uint8_t C_DIGIT = 8;

constexpr uint8_t class_of(int c) {
    uint8_t k = 0;
    if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) k |= C_WS;
    if ((c >= 9 && c <= 13) || c == 32) k |= C_SPACE;
    if (c >= '0' && c <= '9') k |= C_WORD | C_DIGIT;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) k |= C_WORD;
    return k;
}

struct class_table {
    uint8_t v[256];
};

constexpr class_table make_classes() {
    class_table t{};
    for (int c = 0; c < 256; c++) t.v[c] = class_of(c);
    return t;
}

constexpr class_table s_class = make_classes();

inline bool digit(uint8_t c) {
    return (s_class.v[c] & C_DIGIT) != 0;
}

inline int64_t str_len(const char *s) {
    return static_cast<int64_t>(strlen(s));
}

// Accumulates the digits at *p (below end) in wrapping unsigned arithmetic.
uint64_t digits_at(const uint8_t *data, int64_t end, int64_t *p) {
    uint64_t v = 0;
    while (*p < end && digit(data[*p])) {
        v = v * 10u + static_cast<uint64_t>(data[*p] - '0');
        (*p)++;
    }
    return v;
}

int64_t signed_value(uint64_t v, bool neg) {
    return static_cast<int64_t>(neg ? 0u - v : v);
}

}  // namespace

namespace folium {

// Skips a literal string whose '(' is at `open` (ISO 32000-1 §7.3.4.2: balanced unescaped
// parentheses nest, '\' escapes the next byte). Returns the offset of the closing ')', or -1
// when the string is not closed before `end`.
int64_t skip_literal(const uint8_t *data, int64_t open, int64_t end) {
    int64_t depth = 1;
    for (int64_t j = open + 1; j < end; j++) {
        uint8_t b = data[j];
        if (b == '\\') {
            j++;
        } else if (b == '(') {
            depth++;
        } else if (b == ')') {
            if (--depth == 0) return j;
        }
    }
    return -1;
}

bool is_ws(uint8_t c) {
    return (s_class.v[c] & C_WS) != 0;
}

bool is_space(uint8_t c) {
    return (s_class.v[c] & C_SPACE) != 0;
}

bool is_word(uint8_t c) {
    return (s_class.v[c] & C_WORD) != 0;
}

bool is_name_stop(uint8_t c) {
    return !is_word(c) && c != '+' && c != '-' && c != '_';
}

int64_t skip_ws(const uint8_t *data, int64_t pos, int64_t end) {
    if (pos < 0) pos = 0;
    while (pos < end && is_ws(data[pos])) pos++;
    return pos;
}

int64_t skip_ws_comments(const uint8_t *data, int64_t pos, int64_t end) {
    if (pos < 0) pos = 0;
    for (;;) {
        while (pos < end && is_ws(data[pos])) pos++;
        if (pos >= end || data[pos] != '%') return pos;
        while (pos < end && data[pos] != '\r' && data[pos] != '\n') pos++;
    }
}

int64_t skip_ws_comments(const uint8_t *data, int64_t pos, int64_t end, blank_memo *memo) {
    int64_t q = skip_ws(data, pos, end);
    if (q >= end || data[q] != '%') return q;
    // The comment holding q ends at the end of line that ended it in the remembered walk;
    // from there both walks read the same bytes the same way.
    if (q >= memo->from && q < memo->to) {
        if (end <= memo->to) return end;
        if (memo->stopped) return memo->to;
    }
    int64_t e = skip_ws_comments(data, q, end);
    *memo = blank_memo{q, e, e < end};
    return e;
}

int kw_at(const uint8_t *data, int64_t pos, int64_t end, const char *kw) {
    int64_t n = str_len(kw);
    if (pos < 0 || n == 0 || pos > end - n) return 0;
    if (data[pos] != static_cast<uint8_t>(kw[0])) return 0;
    if (memcmp(data + pos, kw, static_cast<size_t>(n)) != 0) return 0;
    if (pos > 0 && is_word(data[pos - 1])) return 0;
    if (pos + n < end && is_word(data[pos + n])) return 0;
    return 1;
}

int64_t find_kw(const uint8_t *data, int64_t end, int64_t start, const char *kw) {
    int64_t n = str_len(kw);
    if (start < 0) start = 0;
    if (n == 0 || start > end - n) return -1;
    uint8_t first = static_cast<uint8_t>(kw[0]);
    for (int64_t i = start; i <= end - n; i++) {
        if (data[i] != first) continue;
        if (memcmp(data + i, kw, static_cast<size_t>(n)) != 0) continue;
        if (i > 0 && is_word(data[i - 1])) continue;
        if (i + n < end && is_word(data[i + n])) continue;
        return i;
    }
    return -1;
}

int64_t parse_int_at(const uint8_t *data, int64_t end, int64_t *pos) {
    int64_t p = *pos;
    if (p < 0 || p >= end) return -1;
    p = skip_ws(data, p, end);
    if (p >= end) return -1;
    bool neg = false;
    if (data[p] == '-') {
        if (p + 1 >= end) return -1;
        neg = true;
        p++;
    }
    if (!digit(data[p])) return -1;
    uint64_t v = digits_at(data, end, &p);
    *pos = p;
    return signed_value(v, neg);
}

int64_t read_int_adv(const uint8_t *data, int64_t end, int64_t *pos) {
    int64_t p = *pos;
    if (p < 0 || p >= end) return -1;
    p = skip_ws(data, p, end);
    if (p >= end) {
        *pos = end;
        return -1;
    }
    bool neg = false;
    if (data[p] == '+' || data[p] == '-') {
        neg = data[p] == '-';
        p++;
        if (p >= end) {
            *pos = p;
            return -1;
        }
    }
    int64_t d0 = p;
    uint64_t v = digits_at(data, end, &p);
    if (p > d0) {
        *pos = p;
        return signed_value(v, neg);
    }
    // No digit: step past the offending byte so that a caller's loop progresses, but leave a
    // stray 'R' (of a reference) for the caller to see.
    *pos = data[p] == 'R' ? p : p + 1;
    return -1;
}

int64_t read_num_adv(const uint8_t *data, int64_t end, int64_t *pos) {
    int64_t p = *pos;
    if (p < 0 || p >= end) return -1;
    p = skip_ws(data, p, end);
    if (p >= end) {
        *pos = end;
        return -1;
    }
    bool neg = false;
    if (data[p] == '+' || data[p] == '-') {
        neg = data[p] == '-';
        if (p + 1 >= end) {
            *pos = p + 2;
            return -1;
        }
        p++;
    }
    int64_t d0 = p;
    uint64_t v = digits_at(data, end, &p);
    if (p > d0) {
        *pos = p;
        return signed_value(v, neg);
    }
    *pos = p + 1;
    return -1;
}

int64_t find_name(const uint8_t *data, int64_t len, int64_t start, int64_t end, const char *name) {
    if (end > len) end = len;
    if (start < 0) start = 0;
    int64_t n = str_len(name);
    for (int64_t a = start; a < end - n; a++) {
        if (data[a] != '/') continue;
        if (memcmp(data + a + 1, name, static_cast<size_t>(n)) != 0) continue;
        int64_t after = a + 1 + n;
        if (after == end || is_name_stop(data[after])) return a;
    }
    return -1;
}

int64_t find_name_top(const uint8_t *data, int64_t len, int64_t start, int64_t end,
                      const char *name) {
    if (end > len) end = len;
    if (start < 0) start = 0;
    if (start >= end) return -1;
    int64_t n = str_len(name);
    int64_t depth = 0;
    int64_t i = start;
    while (i < end) {
        uint8_t c = data[i];
        if (c == '%') {
            // A comment runs to the next CR or LF, which is then scanned as usual.
            int64_t j = i + 1;
            while (j < end && data[j] != '\r' && data[j] != '\n') j++;
            if (j >= end) return -1;
            i = j;
        } else if (c == '(') {
            if (i + 1 >= end) return -1;
            int64_t close = skip_literal(data, i, end);
            if (close < 0) return -1;
            i = close + 1;
        } else if (c == '<') {
            if (i + 1 >= end) return -1;
            if (data[i + 1] == '<') {
                depth++;
                i += 2;
            } else {
                int64_t j = i + 1;
                while (j < end && data[j] != '>') j++;
                if (j >= end) return -1;
                i = j + 1;
            }
        } else if (c == '>') {
            if (i + 1 < end && data[i + 1] == '>') {
                if (depth > 0) depth--;
                i += 2;
            } else {
                i++;
            }
        } else if (c == '/' && depth <= 1) {
            int64_t after = i + 1 + n;
            if (after <= end && memcmp(data + i + 1, name, static_cast<size_t>(n)) == 0 &&
                (after == end || is_name_stop(data[after]))) {
                return i;
            }
            i++;
        } else {
            i++;
        }
    }
    return -1;
}

int64_t find_dict_close(const uint8_t *data, int64_t len, int64_t start, int64_t end) {
    (void)len;
    if (start < 0) start = 0;
    int64_t depth = 0;
    int64_t i = start;
    while (i < end) {
        uint8_t c = data[i];
        if (c == '<') {
            if (i + 1 >= end) return -1;
            if (data[i + 1] == '<') {
                depth++;
                i += 2;
                continue;
            }
            // A hex string (§7.3.4.3) is skipped through its '>'; an unclosed one leaves its
            // '<' as an ordinary byte.
            int64_t j = i + 1;
            while (j < end && data[j] != '>') j++;
            i = j < end ? j + 1 : i + 1;
        } else if (c == '>') {
            if (i + 1 >= end) return -1;
            if (data[i + 1] != '>') {
                i++;
                continue;
            }
            // A ">>" before any "<<" closes nothing: the result is the close of the first
            // "<<" at or after start.
            if (depth > 0 && --depth == 0) return i;
            i += 2;
        } else if (c == '(') {
            if (i + 1 >= end) return -1;
            int64_t close = skip_literal(data, i, end);
            if (close < 0) return -1;
            i = close + 1;
        } else if (c == '%') {
            // §7.2.3: a comment runs to the end of the line; the brackets and parentheses in
            // it close nothing. One that runs to the bound leaves the dictionary unclosed.
            int64_t j = skip_ws_comments(data, i, end);
            if (j >= end) return -1;
            i = j;
        } else {
            i++;
        }
    }
    return -1;
}

int64_t dict_stream_kw(const uint8_t *data, int64_t len, int64_t dict_pos) {
    int64_t close = find_dict_close(data, len, dict_pos, len);
    if (close < 0) return -1;
    int64_t p = skip_ws_comments(data, close + 2, len);
    return kw_at(data, p, len, "stream") ? p : -1;
}

char *dict_text_at(const uint8_t *data, int64_t end, int64_t pos, int64_t *text_len) {
    if (pos < 0 || pos >= end - 1 || data[pos] != '<' || data[pos + 1] != '<') return nullptr;
    int64_t close = find_dict_close(data, end, pos, end);
    if (close < 0) return nullptr;
    int64_t n = close + 2 - pos;
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, data + pos, static_cast<size_t>(n));
    copy[n] = '\0';
    if (text_len != nullptr) *text_len = n;
    return copy;
}

namespace {

// Whether the keyword kw ends at data[last] and starts a word.
bool ends_keyword(const uint8_t *data, int64_t last, const char *kw) {
    const int64_t n = str_len(kw);
    const int64_t start = last - n + 1;
    if (start < 0 || memcmp(data + start, kw, static_cast<size_t>(n)) != 0) return false;
    return start == 0 || !is_word(data[start - 1]);
}

}  // namespace

int64_t parse_obj_head(const uint8_t *data, int64_t obj_pos, int64_t *num, int64_t *gen,
                       bool glued) {
    // "num gen obj" read backwards from the keyword (ISO 32000-1 §7.3.10).
    int64_t p = obj_pos - 1;
    if (p <= 0) return -1;
    while (p > 0 && is_space(data[p])) p--;
    if (p == 0 || !digit(data[p])) return -1;
    int64_t gen_end = p;
    while (p > 0 && digit(data[p])) p--;
    if (p == 0) return -1;
    int64_t gen_start = p + 1;
    if (!is_space(data[p])) return -1;
    while (p > 0 && is_space(data[p])) p--;
    int64_t num_start = 0;
    int64_t num_end = 0;
    if (p == 0) {
        if (!digit(data[0])) return -1;
    } else {
        if (!digit(data[p])) return -1;
        num_end = p;
        while (p >= 0 && digit(data[p])) p--;
        // The number must start a word, but writers glue objects together as
        // "endobj12 0 obj", which readers take as two tokens.
        if (!glued && p >= 0 && is_word(data[p]) && !ends_keyword(data, p, "endobj") &&
            !ends_keyword(data, p, "endstream"))
            return -1;
        num_start = p + 1;
    }
    int64_t q = num_start;
    int64_t n = signed_value(digits_at(data, num_end + 1, &q), false);
    if (n <= 0) return -1;
    q = gen_start;
    int64_t g = signed_value(digits_at(data, gen_end + 1, &q), false);
    if (num != nullptr) *num = n;
    if (gen != nullptr) *gen = g;
    return num_start;
}

void parse_length(const uint8_t *data, int64_t len, int64_t start, int64_t end, int64_t *direct,
                  int64_t *ref, blank_memo *memo) {
    *direct = -1;
    *ref = -1;
    if (end > len) end = len;
    blank_memo own{};
    if (memo == nullptr) memo = &own;
    for (int64_t a = find_name(data, len, start, end, "Length"); a >= 0;
         a = find_name(data, len, a + 1, end, "Length")) {
        // The byte right after "/Length" is passed over unconditionally, unless it opens a
        // comment, which stands for white space (ISO 32000-1 §7.2.3).
        int64_t p = a + 8;
        if (a + 7 < end && data[a + 7] == '%') p = a + 7;
        if (p >= end) return;
        p = skip_ws_comments(data, p, end, memo);
        if (p >= end) return;
        uint8_t c = data[p];
        if (c == '[') {
            int64_t last = -1;
            int64_t q = p + 1;
            while (q < end && data[q] != ']') {
                int64_t q0 = q;
                int64_t v = parse_int_at(data, end, &q);
                if (q == q0) {
                    q++;
                } else if (v >= 0) {
                    last = v;
                }
            }
            if (last >= 0) {
                *direct = last;
                return;
            }
        } else if (digit(c) || c == '-') {
            int64_t q = p;
            int64_t v = parse_int_at(data, end, &q);
            if (v < 0) continue;
            q = skip_ws_comments(data, q, end, memo);
            if (q < end && digit(data[q])) {
                (void)parse_int_at(data, end, &q);
                q = skip_ws_comments(data, q, end, memo);
                if (q < end && data[q] == 'R' && (q + 1 == end || !is_word(data[q + 1]))) {
                    *ref = v;
                    return;
                }
            }
            *direct = v;
            return;
        }
    }
}

int64_t span_bound(const folium_obj *rec, int64_t len) {
    int64_t b = len;
    if (rec->stream_kw_pos > 0) {
        b = rec->stream_kw_pos;
    } else if (rec->endobj_pos > 0) {
        b = rec->endobj_pos;
    }
    return b < len ? b : len;
}

}  // namespace folium
