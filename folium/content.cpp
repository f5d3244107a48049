// Content-stream reading (ISO 32000-1 §7.8.2, §8.9.7) over the shared tokenizer: a pull reader
// of (operator, operands) with a bounded operand stack and inline images skipped, the bytes of an
// object's value, and the one place that hands out a content stream's decoded bytes.
//
// The reader advances at least one byte per operator and never recurses, so hostile bytes cost
// time linear in their length (the inline-image search looks at a bounded window after each
// candidate "EI").
#include <math.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

// ISO 32000-1 Annex A: the content-stream operators, for telling the end of an inline image's
// data from bytes inside it.
constexpr const char *s_operators[] = {
    "b",  "B",  "b*", "B*", "BDC", "BI",  "BMC", "BT", "BX", "c",  "cm", "CS", "cs", "d",  "d0",
    "d1", "Do", "DP", "EI", "EMC", "ET",  "EX",  "f",  "F",  "f*", "G",  "g",  "gs", "h",  "i",
    "ID", "j",  "J",  "K",  "k",   "l",   "m",   "M",  "MP", "n",  "q",  "Q",  "re", "RG", "rg",
    "ri", "s",  "S",  "SC", "sc",  "SCN", "scn", "sh", "T*", "Tc", "Td", "TD", "Tf", "Tj", "TJ",
    "TL", "Tm", "Tr", "Ts", "Tw",  "Tz",  "v",   "w",  "W",  "W*", "y",  "'",  "\""};

bool is_operator(const uint8_t *p, const token *t) {
    for (const char *op : s_operators)
        if (token_is(p, t, op)) return true;
    return false;
}

// Bytes looked at after a candidate "EI" to judge whether content resumes there.
constexpr int64_t EI_WINDOW = 64;

// Whether "EI" at i (already known to be preceded by white space or the data start) ends an
// inline image: followed by white space, a delimiter or the end, then by bytes that read as
// content (no control bytes but white space: bytes above 127 occur in strings) whose first
// keyword in the window is an operator.
bool plausible_ei(const uint8_t *p, int64_t len, int64_t i) {
    int64_t after = i + 2;
    if (after > len) return false;
    if (after < len && is_regular(p[after])) return false;
    int64_t stop = len - after < EI_WINDOW ? len : after + EI_WINDOW;
    for (int64_t k = after; k < stop; k++) {
        uint8_t c = p[k];
        if (!is_ws(c) && (c < 0x20 || c == 0x7f)) return false;
    }
    lexer lx{p, stop, after};
    token t{};
    for (int guard = 0; guard < EI_WINDOW; guard++) {
        if (!lex_token(&lx, &t)) return true;  // the window (or the data) ends in operands
        if (t.kind == TOK_KEYWORD) {
            if (t.end >= stop && stop < len) return true;  // cut by the window: give benefit
            return is_operator(p, &t);
        }
    }
    return true;
}

// Searches for the "EI" that ends inline-image data starting at `from`: the offset of 'E', or
// -1 when none is plausible.
int64_t search_ei(const uint8_t *p, int64_t len, int64_t from) {
    for (int64_t i = from; i + 1 < len; i++) {
        if (p[i] != 'E' || p[i + 1] != 'I') continue;
        if (i > from && !is_ws(p[i - 1])) continue;
        if (plausible_ei(p, len, i)) return i;
    }
    return -1;
}

// The "EI" at or after white space from `pos`, when it is there: its offset, else -1.
int64_t ei_at(const uint8_t *p, int64_t len, int64_t pos) {
    int64_t i = skip_ws(p, pos, len);
    if (i + 1 < len && p[i] == 'E' && p[i + 1] == 'I' && (i + 2 == len || !is_regular(p[i + 2])))
        return i;
    return -1;
}

// Colour components of an inline image's colour space value (ISO 32000-1 §8.9.7 Table 93
// abbreviations and the device families); 0 when it names a resource or is not understood.
int inline_components(const uint8_t *p, const token *cs) {
    if (cs->kind == TOK_NAME) {
        if (name_is(p, cs, "G") || name_is(p, cs, "DeviceGray") || name_is(p, cs, "CalGray"))
            return 1;
        if (name_is(p, cs, "RGB") || name_is(p, cs, "DeviceRGB") || name_is(p, cs, "CalRGB"))
            return 3;
        if (name_is(p, cs, "CMYK") || name_is(p, cs, "DeviceCMYK")) return 4;
        return 0;
    }
    if (cs->kind == TOK_ARRAY) {
        lexer lx = lex_inside(p, cs);
        token first{};
        if (lex_object(&lx, &first) && first.kind == TOK_NAME &&
            (name_is(p, &first, "I") || name_is(p, &first, "Indexed")))
            return 1;
    }
    return 0;
}

// The first end-of-data marker of an ASCII filter at or after `from`: the offset just past
// it, or -1. The reader remembers its last answer, so images after one another do not each
// rescan the rest of the stream (which would be quadratic in a hostile stream).
int64_t marker_end(const uint8_t *p, int64_t len, int64_t from, bool a85, scan_memo *m) {
    if (m->from >= 0 && from >= m->from && (m->found < 0 || from <= m->found - (a85 ? 2 : 1)))
        return m->found;
    int64_t found = -1;
    if (a85) {
        for (int64_t i = from; i + 1 < len; i++) {
            if (p[i] == '~' && p[i + 1] == '>') {
                found = i + 2;
                break;
            }
        }
    } else {
        const void *gt = memchr(p + from, '>', static_cast<size_t>(len - from));
        if (gt) found = static_cast<const uint8_t *>(gt) - p + 1;
    }
    *m = scan_memo{from, found};
    return found;
}

// The end (exclusive) of the data of an inline image whose dictionary is [dict_s, dict_e) and
// whose data starts at `data`, found from its declared size and filter; -1 when the entries do
// not decide it.
int64_t inline_declared_end(content_reader *r, int64_t dict_s, int64_t dict_e, int64_t data) {
    const uint8_t *p = r->lx.data;
    int64_t len = r->lx.end;
    int64_t w = -1, h = -1, bpc = -1, length = -1;
    int comps = -1;
    bool mask = false, filtered = false;
    int filter_kind = 0;  // 0 none, 1 ASCIIHex, 2 ASCII85, 3 other
    lexer lx{p, dict_e, dict_s};
    token key{}, val{};
    while (lex_object(&lx, &key)) {
        if (key.kind != TOK_NAME || !lex_object(&lx, &val)) break;
        auto int_of = [&](int64_t *dst) {
            if (val.kind == TOK_NUMBER && val.is_int && val.num >= 0 && val.num < 1e15)
                *dst = static_cast<int64_t>(val.num);
        };
        if (name_is(p, &key, "W") || name_is(p, &key, "Width")) {
            int_of(&w);
        } else if (name_is(p, &key, "H") || name_is(p, &key, "Height")) {
            int_of(&h);
        } else if (name_is(p, &key, "BPC") || name_is(p, &key, "BitsPerComponent")) {
            int_of(&bpc);
        } else if (name_is(p, &key, "L") || name_is(p, &key, "Length")) {
            int_of(&length);
        } else if (name_is(p, &key, "CS") || name_is(p, &key, "ColorSpace")) {
            comps = inline_components(p, &val);
        } else if (name_is(p, &key, "IM") || name_is(p, &key, "ImageMask")) {
            mask = val.kind == TOK_KEYWORD && token_is(p, &val, "true");
        } else if (name_is(p, &key, "F") || name_is(p, &key, "Filter")) {
            token f = val;
            if (val.kind == TOK_ARRAY) {
                lexer in = lex_inside(p, &val);
                token a{}, b{};
                int n = 0;
                while (lex_object(&in, n == 0 ? &a : &b)) n++;
                if (n == 0) continue;
                if (n > 1) {
                    filtered = true;
                    filter_kind = 3;
                    continue;
                }
                f = a;
            }
            filtered = true;
            if (f.kind != TOK_NAME)
                filter_kind = 3;
            else if (name_is(p, &f, "AHx") || name_is(p, &f, "ASCIIHexDecode"))
                filter_kind = 1;
            else if (name_is(p, &f, "A85") || name_is(p, &f, "ASCII85Decode"))
                filter_kind = 2;
            else
                filter_kind = 3;
        }
    }
    // PDF 2.0 (ISO 32000-2 §8.9.7) lets the dictionary state the data length.
    if (length >= 0) return length <= len - data ? data + length : -1;
    if (filtered) {
        if (filter_kind == 1) return marker_end(p, len, data, false, &r->hex_end);
        if (filter_kind == 2) return marker_end(p, len, data, true, &r->a85_end);
        return -1;
    }
    if (mask) {
        comps = 1;
        bpc = 1;
    }
    if (w < 0 || h < 0 || bpc <= 0 || bpc > 16 || comps <= 0) return -1;
    // ISO 32000-1 §8.9.3: rows are padded to whole bytes.
    uint64_t bits = 0, row = 0, total = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(w),
                     static_cast<uint64_t>(bpc) * static_cast<unsigned>(comps), &bits) ||
        !mem::add_ok(bits, uint64_t{7}, &row) ||
        !mem::mul_ok(row / 8, static_cast<uint64_t>(h), &total))
        return -1;
    if (total > static_cast<uint64_t>(len - data)) return -1;
    return data + static_cast<int64_t>(total);
}

// Reads an inline image after its "BI" keyword (lexer just past it) into op; moves the lexer
// past "EI" (or to the end of the data when none is found).
void read_inline_image(content_reader *r, content_op *op) {
    lexer *lx = &r->lx;
    const uint8_t *p = lx->data;
    int64_t len = lx->end;
    op->image_dict_start = lx->pos;
    token t{};
    int64_t id = -1;
    // Key-value pairs up to the "ID" keyword (ISO 32000-1 §8.9.7).
    while (lex_object(lx, &t)) {
        if (t.kind == TOK_KEYWORD && token_is(p, &t, "ID")) {
            id = t.start;
            break;
        }
    }
    op->image_end = IMAGE_END_LOST;
    if (id < 0) {
        op->image_dict_end = op->image_data_start = op->image_data_end = len;
        return;
    }
    op->image_dict_end = id;
    // A single white-space byte separates "ID" from the data.
    int64_t data = id + 2;
    if (data < len && is_ws(p[data])) data++;
    op->image_data_start = data;
    int64_t end = inline_declared_end(r, op->image_dict_start, id, data);
    int64_t ei = end >= 0 ? ei_at(p, len, end) : -1;
    if (ei >= 0) {
        op->image_end = IMAGE_END_DECLARED;
    } else {
        ei = search_ei(p, len, data);
        if (ei >= 0) op->image_end = IMAGE_END_SEARCHED;
        end = ei;
        // The data usually ends with the white space written before "EI".
        if (ei > data && is_ws(p[ei - 1])) end = ei - 1;
    }
    if (ei < 0) {
        op->image_data_end = len;
        lx->pos = len;
        return;
    }
    op->image_data_end = end;
    lx->pos = ei + 2;
}

}  // namespace

void content_begin(content_reader *r, const uint8_t *data, int64_t len) {
    r->lx = lexer{data, len < 0 ? 0 : len, 0};
    r->hex_end = r->a85_end = scan_memo{-1, -1};
}

int content_next(content_reader *r, content_op *op) {
    op->count = 0;
    op->dropped = 0;
    op->image_dict_start = op->image_dict_end = -1;
    op->image_data_start = op->image_data_end = -1;
    op->image_end = IMAGE_END_DECLARED;
    token t{};
    while (lex_object(&r->lx, &t)) {
        if (t.kind == TOK_STRAY || t.kind == TOK_ARRAY_CLOSE || t.kind == TOK_DICT_CLOSE) continue;
        if (t.kind == TOK_KEYWORD) {
            const uint8_t *p = r->lx.data;
            // true, false and null are operands (§7.3.2, §7.3.9), not operators.
            if (token_is(p, &t, "true") || token_is(p, &t, "false") || token_is(p, &t, "null")) {
                t.kind = TOK_BOOL_NULL;
            } else {
                op->op = t;
                if (token_is(p, &t, "BI")) read_inline_image(r, op);
                return 1;
            }
        }
        if (op->count == CONTENT_MAX_OPERANDS) {
            // Keep the most recent operands: an operator takes the ones just before it.
            memmove(op->operands, op->operands + 1,
                    sizeof(token) * static_cast<size_t>(CONTENT_MAX_OPERANDS - 1));
            op->count--;
            op->dropped++;
        }
        op->operands[op->count++] = t;
    }
    return 0;
}

bool op_is(const content_reader *r, const content_op *op, const char *name) {
    return token_is(r->lx.data, &op->op, name);
}

// ---- Objects ----

int obj_value(const folium_doc *doc, const folium_obj *rec, value_ref *out) {
    if (rec == nullptr) return 0;
    if (rec->in_objstm) {
        if (rec->text == nullptr || rec->text_len <= 0) return 0;
        *out = value_ref{rec->text, 0, rec->text_len};
        return 1;
    }
    int64_t end = span_bound(rec, doc->len);
    int64_t start = rec->dict_pos;
    if (start < 0) {
        if (rec->head_pos < 0) return 0;
        start = find_kw(doc->data, end, rec->head_pos, "obj");
        if (start < 0) return 0;
        start += 3;
    }
    if (start >= end || end > doc->len) return 0;
    *out = value_ref{doc->data, start, end};
    return 1;
}

const uint8_t *content_stream_bytes(const folium_doc *doc, const folium_obj *rec, buf *b,
                                    int64_t *out_len) {
    if (rec == nullptr || !rec->has_stream) return nullptr;
    // Every filter chain and predictor the core decodes is undone here, through the one place
    // that decodes streams; image filters (DCT, JPX) leave no content to read.
    if (rec->dict_pos >= 0) {
        filter_kind kinds[MAX_FILTERS] = {};
        bool whole = false;
        const int n = parse_filter_chain_full(doc->data, span_bound(rec, doc->len), rec->dict_pos,
                                              kinds, &whole);
        if (!whole) return nullptr;
        for (int i = 0; i < n; ++i)
            if (kinds[i] == FILTER_DCT || kinds[i] == FILTER_JPX) return nullptr;
    }
    if (rec->data_start >= 0 && rec->data_start == rec->data_end && rec->data_end <= doc->len) {
        *out_len = 0;  // an empty stream reads as no content, not as a failure
        return doc->data + rec->data_start;
    }
    return decoded_stream(rec, doc->data, doc->len, b, out_len);
}

}  // namespace folium
