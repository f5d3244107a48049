// The tokenizer of PDF syntax (ISO 32000-1 §7.2, §7.3) shared by every reader of objects and
// content streams: white space and comments, numbers, literal and hexadecimal strings, names,
// array and dictionary delimiters and keywords; on top of it the "N G R" indirect references,
// whole values, dictionary walking and lookups.
//
// Everything works on a bounded byte range, advances at least one byte per token and never
// recurses, so damaged or hostile input costs at most one pass over its bytes per reader.
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "folium/folium_impl.h"

namespace folium {

namespace {

// ISO 32000-1 §7.2.2: white space (NUL, TAB, LF, FF, CR, SPACE) and delimiter characters;
// every other byte is regular.
constexpr uint8_t CL_WS = 1, CL_DELIM = 2;

struct class_table {
    uint8_t v[256];
};

constexpr class_table make_classes() {
    class_table t{};
    for (int c : {0, 9, 10, 12, 13, 32}) t.v[c] = CL_WS;
    for (int c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) t.v[c] = CL_DELIM;
    return t;
}

constexpr class_table s_class = make_classes();

inline bool white(uint8_t c) {
    return s_class.v[c] == CL_WS;
}

inline bool regular(uint8_t c) {
    return s_class.v[c] == 0;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Classifies the regular run p[s, e) (ISO 32000-1 §7.3.3): [+-] digits with at most one '.',
// digits on either side, is a number; anything else is a keyword. The integer value saturates.
void classify_run(const uint8_t *p, int64_t s, int64_t e, token *t) {
    int64_t i = s;
    bool neg = false;
    if (i < e && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
    double v = 0.0, scale = 1.0;
    int64_t iv = 0;
    bool dot = false, digits = false;
    for (; i < e; i++) {
        const uint8_t c = p[i];
        if (is_digit(c)) {
            const int d = c - '0';
            digits = true;
            if (dot) {
                scale *= 0.1;
                v += d * scale;
            } else {
                v = v * 10.0 + d;
                iv = iv > (INT64_MAX - 9) / 10 ? INT64_MAX : iv * 10 + d;
            }
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            t->kind = TOK_KEYWORD;
            return;
        }
    }
    if (!digits) {
        t->kind = TOK_KEYWORD;
        return;
    }
    t->kind = TOK_NUMBER;
    t->num = neg ? -v : v;
    t->value = neg ? -iv : iv;
    t->is_int = !dot;
}

// An integer written with digits alone: the object and generation numbers of a reference.
bool unsigned_int(const uint8_t *p, const token *t) {
    return t->kind == TOK_NUMBER && t->is_int && is_digit(p[t->start]);
}

// After an unsigned integer t: when the next two tokens are an unsigned integer and the keyword
// R, t becomes the reference (ISO 32000-1 §7.3.10) and the lexer moves past it.
void take_ref(lexer *lx, token *t) {
    if (!unsigned_int(lx->data, t)) return;
    lexer peek = *lx;
    token g{}, r{};
    if (!lex_token(&peek, &g) || !unsigned_int(lx->data, &g) || !lex_token(&peek, &r) ||
        r.kind != TOK_KEYWORD || !token_is(lx->data, &r, "R"))
        return;
    t->kind = TOK_REF;
    t->gen = g.value;
    t->end = r.end;
    *lx = peek;
}

// After an opening bracket t: t becomes the whole container. Depth is counted over both kinds
// of bracket, not by recursion; a mismatched closer still closes one level and a stray ')' or
// '>' inside is passed over, as readers recover from both. Reaching the bound first (an
// unterminated string inside runs to it) leaves the container unclosed.
void take_container(lexer *lx, token *t) {
    if (t->kind != TOK_ARRAY_OPEN && t->kind != TOK_DICT_OPEN) return;
    const int32_t kind = t->kind == TOK_ARRAY_OPEN ? TOK_ARRAY : TOK_DICT;
    int64_t depth = 1;
    token in{};
    while (depth > 0 && lex_token(lx, &in)) {
        if (in.kind == TOK_ARRAY_OPEN || in.kind == TOK_DICT_OPEN)
            depth++;
        else if (in.kind == TOK_ARRAY_CLOSE || in.kind == TOK_DICT_CLOSE)
            depth--;
    }
    t->kind = kind;
    t->end = lx->pos;
    t->unclosed = depth > 0;
}

}  // namespace

bool is_regular(uint8_t c) {
    return regular(c);
}

int lex_token(lexer *lx, token *t) {
    const uint8_t *p = lx->data;
    const int64_t end = lx->end;
    int64_t i = lx->pos < 0 ? 0 : lx->pos;
    for (;;) {
        while (i < end && white(p[i])) i++;
        if (i < end && p[i] == '%') {  // a comment runs to the end of the line (§7.2.3)
            while (i < end && p[i] != '\r' && p[i] != '\n') i++;
            continue;
        }
        break;
    }
    *t = token{};
    if (i >= end) {
        lx->pos = end;
        t->kind = TOK_END;
        t->start = t->end = end;
        return 0;
    }
    t->start = i;
    const uint8_t c = p[i];
    if (c == '(') {
        const int64_t close = skip_literal(p, i, end);
        t->kind = TOK_STRING;
        t->end = close < 0 ? end : close + 1;
        t->unclosed = close < 0;
    } else if (c == '<' && i + 1 < end && p[i + 1] == '<') {
        t->kind = TOK_DICT_OPEN;
        t->end = i + 2;
    } else if (c == '>' && i + 1 < end && p[i + 1] == '>') {
        t->kind = TOK_DICT_CLOSE;
        t->end = i + 2;
    } else if (c == '<') {
        const void *gt = memchr(p + i, '>', static_cast<size_t>(end - i));
        t->kind = TOK_HEX;
        t->end = gt ? static_cast<const uint8_t *>(gt) - p + 1 : end;
        t->unclosed = gt == nullptr;
    } else if (c == '[') {
        t->kind = TOK_ARRAY_OPEN;
        t->end = i + 1;
    } else if (c == ']') {
        t->kind = TOK_ARRAY_CLOSE;
        t->end = i + 1;
    } else if (c == '/') {
        // §7.3.5: the regular characters after the solidus ("#xx" is made of regular
        // characters, so it needs no case of its own here).
        int64_t j = i + 1;
        while (j < end && regular(p[j])) j++;
        t->kind = TOK_NAME;
        t->end = j;
    } else if (!regular(c)) {
        // A stray ')', '>', '{' or '}': not an object; reported so the caller can drop it.
        t->kind = TOK_STRAY;
        t->end = i + 1;
    } else {
        int64_t j = i;
        while (j < end && regular(p[j])) j++;
        t->end = j;
        classify_run(p, i, j, t);
    }
    lx->pos = t->end;
    return 1;
}

int lex_item(lexer *lx, token *t) {
    if (!lex_token(lx, t)) return 0;
    take_ref(lx, t);
    return 1;
}

int lex_object(lexer *lx, token *t) {
    if (!lex_token(lx, t)) return 0;
    take_container(lx, t);
    return 1;
}

int lex_value(lexer *lx, token *t) {
    if (!lex_token(lx, t)) return 0;
    take_container(lx, t);
    take_ref(lx, t);
    return 1;
}

bool is_value(const token *t) {
    switch (t->kind) {
        case TOK_END:
        case TOK_ARRAY_OPEN:
        case TOK_ARRAY_CLOSE:
        case TOK_DICT_OPEN:
        case TOK_DICT_CLOSE:
        case TOK_STRAY:
            return false;
        default:
            return !t->unclosed;
    }
}

lexer lex_inside(const uint8_t *data, const token *t) {
    const int64_t open = t->kind == TOK_DICT ? 2 : 1;
    const int64_t close = t->unclosed ? 0 : open;
    if (t->end - t->start < open + close) return lexer{data, t->end, t->end};
    return lexer{data, t->end - close, t->start + open};
}

bool token_is(const uint8_t *data, const token *t, const char *text) {
    const size_t n = strlen(text);
    return t->end - t->start == static_cast<int64_t>(n) && memcmp(data + t->start, text, n) == 0;
}

bool name_is(const uint8_t *data, const token *t, const char *name) {
    if (t->kind != TOK_NAME) return false;
    // ISO 32000-1 §7.3.5: "#xx" in a name stands for the byte xx.
    int64_t i = t->start + 1;
    const auto *n = reinterpret_cast<const uint8_t *>(name);
    for (; i < t->end; n++) {
        if (*n == 0) return false;
        uint8_t c = data[i];
        int64_t step = 1;
        if (c == '#' && i + 2 < t->end) {
            int hi = hex_value(data[i + 1]), lo = hex_value(data[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<uint8_t>(hi * 16 + lo);
                step = 3;
            }
        }
        if (c != *n) return false;
        i += step;
    }
    return *n == 0;
}

bool names_equal(const uint8_t *a, const token *ta, const uint8_t *b, const token *tb) {
    if (ta->kind != TOK_NAME || tb->kind != TOK_NAME) return false;
    // Compared decoded, so "/A#42" matches "/AB" (at most 127 bytes: longer names never match).
    char decoded[128];
    int64_t n = 0;
    for (int64_t i = tb->start + 1; i < tb->end; i++) {
        if (n >= static_cast<int64_t>(sizeof decoded) - 1) return false;
        uint8_t c = b[i];
        if (c == '#' && i + 2 < tb->end) {
            int hi = hex_value(b[i + 1]), lo = hex_value(b[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<uint8_t>(hi * 16 + lo);
                i += 2;
            }
        }
        if (c == 0) return false;
        decoded[n++] = static_cast<char>(c);
    }
    decoded[n] = 0;
    return name_is(a, ta, decoded);
}

int64_t string_bytes(const uint8_t *data, const token *t, uint8_t *out, int64_t cap) {
    int64_t n = 0;
    auto put = [&](int v) {
        if (n < cap) out[n] = static_cast<uint8_t>(v);
        n++;
    };
    if (t->kind == TOK_HEX) {
        // §7.3.4.3: white space is ignored; a final odd digit is followed by an implied 0.
        int hi = -1;
        for (int64_t i = t->start + 1; i < t->end && data[i] != '>'; i++) {
            int v = hex_value(data[i]);
            if (v < 0) continue;
            if (hi < 0) {
                hi = v;
            } else {
                put(hi * 16 + v);
                hi = -1;
            }
        }
        if (hi >= 0) put(hi * 16);
        return n;
    }
    if (t->kind != TOK_STRING) return 0;
    // §7.3.4.2: the bytes between the outer parentheses, with escapes undone and every end of
    // line (CR, LF or CR LF) read as LF.
    int64_t end = t->end;
    if (end - 1 > t->start && data[end - 1] == ')' && skip_literal(data, t->start, end) == end - 1)
        end--;
    for (int64_t i = t->start + 1; i < end; i++) {
        uint8_t c = data[i];
        if (c == '\r') {
            if (i + 1 < end && data[i + 1] == '\n') i++;
            put('\n');
            continue;
        }
        if (c != '\\') {
            put(c);
            continue;
        }
        if (++i >= end) break;
        c = data[i];
        switch (c) {
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case 'b':
                put('\b');
                break;
            case 'f':
                put('\f');
                break;
            case '\r':  // a line continuation: the escaped end of line is dropped
                if (i + 1 < end && data[i + 1] == '\n') i++;
                break;
            case '\n':
                break;
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    for (int k = 0;
                         k < 2 && i + 1 < end && data[i + 1] >= '0' && data[i + 1] <= '7'; k++)
                        v = v * 8 + (data[++i] - '0');
                    put(v & 0xff);  // high-order overflow is ignored (§7.3.4.2)
                } else {
                    put(c);  // "\(", "\)", "\\", and an unknown escape stands for itself
                }
        }
    }
    return n;
}

// ---- Dictionaries and values ----

int dict_begin(dict_iter *it, const value_ref *dict) {
    it->data = dict->data;
    it->lx = lexer{dict->data, dict->end, dict->start};
    token t{};
    return lex_token(&it->lx, &t) && t.kind == TOK_DICT_OPEN;
}

int dict_next(dict_iter *it, token *key, value_ref *val) {
    while (lex_value(&it->lx, key)) {
        if (key->kind == TOK_DICT_CLOSE) return 0;
        // Not a key (a stray delimiter, or a value without one): passed over whole, so that
        // nothing inside it is read as a key.
        if (key->kind != TOK_NAME) continue;
        const int64_t after_key = it->lx.pos;
        token v{};
        if (lex_value(&it->lx, &v) && v.kind != TOK_DICT_CLOSE && v.kind != TOK_ARRAY_CLOSE &&
            v.kind != TOK_STRAY) {
            *val = value_ref{it->data, v.start, v.end};
            return 1;
        }
        // A key without a value: an empty one, and the walk goes on from what followed the key.
        it->lx.pos = after_key;
        *val = value_ref{it->data, after_key, after_key};
        return 1;
    }
    return 0;
}

int dict_get(const value_ref *dict, const char *key, value_ref *out, int *count) {
    if (count != nullptr) *count = 0;
    dict_iter it{};
    if (!dict_begin(&it, dict)) return 0;
    token k{};
    value_ref v{};
    int n = 0;
    // ISO 32000-1 §7.3.7 allows a key once; of a key given again, readers take the last value.
    while (dict_next(&it, &k, &v)) {
        if (v.end > v.start && name_is(dict->data, &k, key)) {
            *out = v;
            if (n < INT32_MAX) n++;
        }
    }
    if (count != nullptr) *count = n;
    return n > 0;
}

int64_t value_ref_num(const value_ref *v) {
    token t{};
    if (!value_token(v, &t) || t.kind != TOK_REF || t.value < 1 || t.value > 1000000000000000)
        return -1;
    return t.value;
}

int value_token(const value_ref *v, token *t) {
    lexer lx{v->data, v->end, v->start};
    return lex_value(&lx, t);
}

int value_numbers(const value_ref *v, double *out, int n) {
    token a{};
    if (!value_token(v, &a) || a.kind != TOK_ARRAY) return 0;
    lexer lx = lex_inside(v->data, &a);
    token t{};
    int k = 0;
    while (lex_value(&lx, &t)) {
        if (t.kind != TOK_NUMBER || k == n || !isfinite(t.num)) return 0;
        out[k++] = t.num;
    }
    return k == n;
}

}  // namespace folium
