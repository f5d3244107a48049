// A tokenizer of PDF object syntax (ISO 32000-1 §7.2, §7.3): white space and comments, numbers,
// literal and hexadecimal strings, names, array and dictionary delimiters, keywords and the
// "N G R" indirect references built from them, with value and dictionary-entry walking on top.
//
// Everything works on a bounded byte range and never recurses, so damaged or hostile input costs
// at most one pass over its bytes.
#include <string.h>

#include "folium/folium_impl.h"

namespace folium {

namespace {

// ISO 32000-1 §7.2.2, Table 2: the delimiter characters.
bool is_delim(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

bool is_regular(uint8_t c) {
    return !is_ws(c) && !is_delim(c);
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Classifies the regular-character run data[start, end) as an integer, a real or a keyword
// (ISO 32000-1 §7.3.3: an optional sign, digits, at most one period). Integers saturate.
void classify_word(const uint8_t *data, int64_t start, int64_t end, syn_token *t) {
    int64_t p = start;
    bool neg = false;
    if (p < end && (data[p] == '+' || data[p] == '-')) {
        neg = data[p] == '-';
        ++p;
    }
    int64_t digits = 0;
    int64_t dots = 0;
    int64_t v = 0;
    for (int64_t i = p; i < end; ++i) {
        const uint8_t c = data[i];
        if (is_digit(c)) {
            ++digits;
            if (dots == 0) v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
        } else if (c == '.') {
            ++dots;
        } else {
            t->kind = SYN_KEYWORD;
            return;
        }
    }
    if (digits == 0 || dots > 1) {
        t->kind = SYN_KEYWORD;
        return;
    }
    t->kind = dots == 0 ? SYN_INT : SYN_REAL;
    t->value = neg ? -v : v;
}

}  // namespace

syn_kind next_token(const uint8_t *data, int64_t end, int64_t *pos, syn_token *t) {
    int64_t p = *pos;
    t->value = 0;
    for (;;) {
        while (p < end && is_ws(data[p])) ++p;
        if (p < end && data[p] == '%') {
            // ISO 32000-1 §7.2.3: a comment runs to the end of the line.
            while (p < end && data[p] != '\r' && data[p] != '\n') ++p;
            continue;
        }
        break;
    }
    t->start = p;
    if (p >= end) {
        t->kind = SYN_END;
        t->end = end;
        *pos = end;
        return t->kind;
    }
    const uint8_t c = data[p];
    if (c == '(') {
        const int64_t close = skip_literal(data, p, end);
        t->kind = close < 0 ? SYN_ERROR : SYN_STRING;
        t->end = close < 0 ? end : close + 1;
    } else if (c == '<') {
        if (p + 1 < end && data[p + 1] == '<') {
            t->kind = SYN_DICT_OPEN;
            t->end = p + 2;
        } else {
            int64_t j = p + 1;
            while (j < end && data[j] != '>') ++j;
            t->kind = j < end ? SYN_HEX : SYN_ERROR;
            t->end = j < end ? j + 1 : end;
        }
    } else if (c == '>') {
        const bool pair = p + 1 < end && data[p + 1] == '>';
        t->kind = pair ? SYN_DICT_CLOSE : SYN_ERROR;
        t->end = p + (pair ? 2 : 1);
    } else if (c == '[' || c == ']') {
        t->kind = c == '[' ? SYN_ARRAY_OPEN : SYN_ARRAY_CLOSE;
        t->end = p + 1;
    } else if (c == '/') {
        // ISO 32000-1 §7.3.5: a name is the regular characters after the solidus ("#xx" is
        // made of regular characters, so it needs no case of its own here).
        int64_t j = p + 1;
        while (j < end && is_regular(data[j])) ++j;
        t->kind = SYN_NAME;
        t->end = j;
    } else if (c == '{' || c == '}' || c == ')') {
        t->kind = c == ')' ? SYN_ERROR : SYN_KEYWORD;
        t->end = p + 1;
    } else {
        int64_t j = p;
        while (j < end && is_regular(data[j])) ++j;
        t->end = j;
        classify_word(data, p, j, t);
    }
    *pos = t->end;
    return t->kind;
}

bool token_is(const uint8_t *data, const syn_token *t, const char *text) {
    const size_t n = strlen(text);
    return t->end - t->start == static_cast<int64_t>(n) && memcmp(data + t->start, text, n) == 0;
}

syn_kind next_item(const uint8_t *data, int64_t end, int64_t *pos, syn_token *t, int64_t *ref_num,
                   int64_t *ref_gen) {
    next_token(data, end, pos, t);
    if (t->kind != SYN_INT || !is_digit(data[t->start])) return t->kind;
    // Two unsigned integers and the keyword R: an indirect reference (ISO 32000-1 §7.3.10).
    int64_t p = *pos;
    syn_token g{};
    syn_token r{};
    if (next_token(data, end, &p, &g) != SYN_INT || !is_digit(data[g.start]) ||
        next_token(data, end, &p, &r) != SYN_KEYWORD || !token_is(data, &r, "R")) {
        return t->kind;
    }
    *ref_num = t->value;
    *ref_gen = g.value;
    t->kind = SYN_REF;
    t->end = r.end;
    *pos = p;
    return t->kind;
}

int64_t skip_value(const uint8_t *data, int64_t end, int64_t *pos, int64_t *start) {
    syn_token t{};
    int64_t num = 0;
    int64_t gen = 0;
    next_item(data, end, pos, &t, &num, &gen);
    *start = t.start;
    if (t.kind == SYN_END || t.kind == SYN_ERROR || t.kind == SYN_ARRAY_CLOSE ||
        t.kind == SYN_DICT_CLOSE) {
        return -1;
    }
    if (t.kind != SYN_ARRAY_OPEN && t.kind != SYN_DICT_OPEN) return t.end;
    // Containers are matched by a depth count, not by recursion; a mismatched closer still
    // closes one level, and a stray ')' or '>' inside is passed over, as readers recover
    // from both. An unterminated string runs to the bound and so ends the value unclosed.
    int64_t depth = 1;
    while (depth > 0) {
        next_token(data, end, pos, &t);
        if (t.kind == SYN_END) return -1;
        if (t.kind == SYN_ARRAY_OPEN || t.kind == SYN_DICT_OPEN) ++depth;
        if (t.kind == SYN_ARRAY_CLOSE || t.kind == SYN_DICT_CLOSE) --depth;
    }
    return t.end;
}

int dict_next_entry(const uint8_t *data, int64_t end, int64_t *pos, dict_entry *e) {
    syn_token k{};
    for (;;) {
        const int64_t before = *pos;
        next_token(data, end, pos, &k);
        if (k.kind == SYN_DICT_CLOSE || k.kind == SYN_END) {
            *pos = before;
            return 0;
        }
        // A stray ')', '>' or ']' between entries is passed over (an unterminated string ends
        // the walk: it runs to the bound).
        if (k.kind == SYN_ERROR || k.kind == SYN_ARRAY_CLOSE) continue;
        if (k.kind != SYN_NAME) {
            // Not a key: skip the value it starts so that its contents are not read as keys.
            *pos = before;
            int64_t s = 0;
            if (skip_value(data, end, pos, &s) < 0) return 0;
            continue;
        }
        e->key_start = k.start;
        e->key_end = k.end;
        const int64_t after_key = *pos;
        const int64_t v = skip_value(data, end, pos, &e->value_start);
        if (v < 0) {
            // A key without a value (the dictionary closes first): the entry is empty.
            *pos = after_key;
            e->value_start = after_key;
            e->value_end = after_key;
            return 1;
        }
        e->value_end = v;
        return 1;
    }
}

int dict_find(const uint8_t *data, int64_t start, int64_t end, const char *key, dict_entry *e) {
    int64_t p = start;
    syn_token t{};
    if (next_token(data, end, &p, &t) != SYN_DICT_OPEN) return 0;
    const size_t n = strlen(key);
    while (dict_next_entry(data, end, &p, e)) {
        if (e->key_end - e->key_start == static_cast<int64_t>(n) + 1 &&
            memcmp(data + e->key_start + 1, key, n) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace folium
