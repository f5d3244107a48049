// The content-stream walker (ISO 32000-1 §7.7.3, §7.8, §8.4, §8.7.3, §8.10, §9.6.5, §11.6.5,
// §12.5.5): one interpreter of page contents and of every stream they reach, with the analyses
// as processors (folium/walk.h).
//
// A page's contents are read with its inherited resources under its default space (scaled by
// /UserUnit, §7.7.3.3 Table 30); forms (Do), soft-mask groups (gs, §11.6.5.2: drawn in the
// coordinates in force when the state is set), patterns (scn/SCN, §8.7.3.1: drawn in the default
// space of the stream using them), annotation appearances and Type 3 glyph procedures are read as
// nested streams, each with its own resources or its caller's, its /Matrix applied, and its own q
// stack (a stream cannot pop its caller's states, §8.10.1). The graphics state is only what some
// processor needs: the CTM and the current font, both saved by q and restored by Q.
//
// Limits: streams nest at most MAX_FORM_DEPTH deep and a stream that is being read is not read
// again inside itself; every dictionary searched and every stream read is paid from one budget
// (eight times the file plus MAX_CONTENT_BYTES), and the walk halts when it is spent; a stream
// already read with the same resources and, as the processor says, the same linear CTM or font
// is not read again (a full memo just stops remembering). So no input can make the work
// unbounded.
#include "folium/walk.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace folium {

matrix matrix_mul(const matrix &m, const matrix &n) {
    return matrix{m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
                  m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

bool matrix_finite(const matrix &m) {
    return isfinite(m.a) && isfinite(m.b) && isfinite(m.c) && isfinite(m.d) && isfinite(m.e) &&
           isfinite(m.f);
}

const folium_obj *walk_find(const walk *w, int64_t num) {
    return obj_index_find(&w->ix, &w->doc->objs, num);
}

void walk_halt(walk *w) {
    w->halted = true;
}

bool walk_charge(walk *w, int64_t n) {
    w->budget -= n > 0 ? n : 1;
    if (w->budget < 0) {
        w->out_of_budget = true;
        w->halted = true;
    }
    return !w->halted;
}

bool walk_resolve(walk *w, const value_ref *v, value_ref *out, const folium_obj **rec) {
    value_ref cur = *v;
    if (rec) *rec = nullptr;
    for (int hop = 0; hop < 8; hop++) {
        int64_t num = value_ref_num(&cur);
        if (num < 0) {
            *out = cur;
            return true;
        }
        const folium_obj *r = walk_find(w, num);
        if (r == nullptr || !obj_value(w->doc, r, &cur)) return false;
        if (rec) *rec = r;
    }
    return false;
}

bool walk_lookup(walk *w, const value_ref *dict, const char *key, value_ref *out) {
    return walk_charge(w, dict->end - dict->start) && dict_get(dict, key, out);
}

bool walk_get(walk *w, const value_ref *dict, const char *key, value_ref *out, token *t,
              const folium_obj **rec) {
    value_ref v{};
    return walk_lookup(w, dict, key, &v) && walk_resolve(w, &v, out, rec) && value_token(out, t);
}

bool walk_get_dict(walk *w, const value_ref *dict, const char *key, value_ref *out,
                   const folium_obj **rec) {
    token t{};
    return walk_get(w, dict, key, out, &t, rec) && t.kind == TOK_DICT;
}

bool walk_get_number(walk *w, const value_ref *dict, const char *key, double *out) {
    value_ref v{};
    token t{};
    if (!walk_get(w, dict, key, &v, &t) || t.kind != TOK_NUMBER || !isfinite(t.num)) return false;
    *out = t.num;
    return true;
}

bool walk_get_name_is(walk *w, const value_ref *dict, const char *key, const char *name) {
    value_ref v{};
    token t{};
    return walk_get(w, dict, key, &v, &t) && name_is(v.data, &t, name);
}

bool walk_named_resource(walk *w, const value_ref *res, const char *cat, const uint8_t *data,
                         const token *t, value_ref *out, const folium_obj **rec) {
    value_ref group{};
    if (res == nullptr || !walk_get_dict(w, res, cat, &group)) return false;
    dict_iter it{};
    token k{};
    value_ref val{};
    if (!dict_begin(&it, &group)) return false;
    while (dict_next(&it, &k, &val)) {
        if (!walk_charge(w, val.end - k.start)) return false;
        if (!names_equal(data, t, group.data, &k)) continue;
        token d{};
        return walk_resolve(w, &val, out, rec) && value_token(out, &d) && d.kind == TOK_DICT;
    }
    return false;
}

namespace {

bool get_matrix(walk *w, const value_ref *dict, const char *key, matrix *m) {
    value_ref v{}, r{};
    double n[6];
    if (!walk_lookup(w, dict, key, &v) || !walk_resolve(w, &v, &r) || !value_numbers(&r, n, 6))
        return false;
    *m = matrix{n[0], n[1], n[2], n[3], n[4], n[5]};
    return true;
}

bool strict(const walk *w) {
    return (w->opts.flags & WALK_STRICT) != 0;
}

void unfollowed(walk *w, const value_ref *res) {
    if (!w->halted && w->hooks.unfollowed) w->hooks.unfollowed(w->hooks.ctx, w, res);
}

// What the lenient reading passes over: unfollowed under WALK_STRICT.
void oddity(walk *w, const value_ref *res) {
    if (strict(w)) unfollowed(w, res);
}

// Whether the stream `num` was read already in an equivalent context; remembers it otherwise.
// The answers depend only on which keys are equal and on how many were remembered: a key is
// found before the first free slot of its probe sequence, since nothing is ever removed.
bool memo_seen(walk *w, int64_t num, const value_ref *res, const matrix &ctm, int32_t font) {
    const int32_t slots = w->opts.memo_slots;
    if (w->memo == nullptr || slots <= 0) return false;
    walk_memo_key k{num, res ? res->data : nullptr, res ? res->start : -1, 0, 0, 0, 0, 0, 1};
    if (w->opts.flags & WALK_MEMO_CTM) {
        k.a = ctm.a;
        k.b = ctm.b;
        k.c = ctm.c;
        k.d = ctm.d;
    }
    if (w->opts.flags & WALK_MEMO_FONT) k.font = font;
    uint64_t h = static_cast<uint64_t>(num) * 0x9E3779B97F4A7C15u;
    const double parts[4] = {k.a, k.b, k.c, k.d};
    for (double x : parts) {
        uint64_t bits = 0;
        memcpy(&bits, &x, sizeof bits);
        h = (h ^ bits) * 0x100000001B3u;
    }
    h = (h ^ static_cast<uint64_t>(k.res_start)) * 0x100000001B3u;
    h = (h ^ static_cast<uint64_t>(static_cast<uint32_t>(k.font))) * 0x100000001B3u;
    const auto slot = static_cast<int32_t>(h % static_cast<uint64_t>(slots));
    for (int32_t probe = 0; probe < slots; probe++) {
        walk_memo_key &s = w->memo[(slot + probe) % slots];
        if (!s.used) {
            if (w->memo_count >= slots / 2) return false;
            s = k;
            w->memo_count++;
            return false;
        }
        if (s.num == k.num && s.res == k.res && s.res_start == k.res_start && s.a == k.a &&
            s.b == k.b && s.c == k.c && s.d == k.d && s.font == k.font)
            return true;
    }
    return false;
}

// The decoded bytes of stream rec: borrowed, or appended to b (caller frees b); null when they
// cannot be had.
const uint8_t *read_stream(walk *w, const folium_obj *rec, buf *b, int64_t *n) {
    const uint8_t *p = content_stream_bytes(w->doc, rec, b, n);
    if (p != nullptr || (w->opts.flags & WALK_ANY_FILTER) == 0 || rec == nullptr ||
        !rec->has_stream)
        return p;
    uint64_t len = 0;
    int32_t pred = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> d(decode_stream(rec, w->doc->data, w->doc->len, &len, &pred, &row_bytes));
    if (!d) return nullptr;
    buf_bytes(b, d.get(), static_cast<int64_t>(len));
    if (b->data == nullptr) return nullptr;
    *n = b->size;
    return b->data;
}

void run(walk *w, const uint8_t *p, int64_t n, const matrix &base, const value_ref *res, int depth,
         bool lost, int32_t font);

// Reads the stream `rec` (a form, pattern, group, appearance or glyph procedure) whose
// dictionary is d, drawn under ctm (its /Matrix still to apply) from a stream at nesting
// `depth`. parent_res stands in when it has no /Resources.
void follow(walk *w, const folium_obj *rec, const value_ref *d, const matrix &ctm,
            const value_ref *parent_res, int depth, bool lost, int32_t font) {
    value_ref own{};
    const bool has_own = walk_get_dict(w, d, "Resources", &own);
    const value_ref *res = has_own ? &own : parent_res;
    bool cycle = false;
    for (int i = 0; i < depth && i < MAX_FORM_DEPTH; i++) cycle = cycle || w->path[i] == rec->num;
    if (cycle || depth >= MAX_FORM_DEPTH) {
        // Readers differ in how far they follow a cycle.
        unfollowed(w, res);
        return;
    }
    matrix m = MATRIX_IDENTITY;
    (void)get_matrix(w, d, "Matrix", &m);
    const matrix full = matrix_mul(m, ctm);
    if ((w->opts.flags & WALK_MEASURED) &&
        (!matrix_finite(full) || full.a * full.d - full.b * full.c == 0.0)) {
        unfollowed(w, res);
        return;
    }
    if (memo_seen(w, rec->num, res, full, font)) return;
    buf b{};
    int64_t n = 0;
    const uint8_t *bytes = read_stream(w, rec, &b, &n);
    if (bytes == nullptr) {
        if ((w->opts.flags & WALK_ANY_FILTER) == 0 || rec->data_end > rec->data_start)
            unfollowed(w, res);
    } else if (walk_charge(w, n)) {
        w->path[depth] = rec->num;
        run(w, bytes, n, full, res, depth + 1, lost, font);
    }
    buf_free(&b);
}

// The last n operands as finite numbers.
bool numbers(const content_op *op, int n, double *out) {
    if (op->count < n) return false;
    for (int i = 0; i < n; i++) {
        const token &t = op->operands[op->count - n + i];
        if (t.kind != TOK_NUMBER || !isfinite(t.num)) return false;
        out[i] = t.num;
    }
    return true;
}

// "Do": an image goes to the processor, a form is followed (ISO 32000-1 §8.10).
void do_xobject(walk *w, const walk_frame *f, const token *name) {
    value_ref xo{};
    const folium_obj *rec = nullptr;
    if (!walk_named_resource(w, f->res, "XObject", f->data, name, &xo, &rec) || rec == nullptr ||
        !rec->has_stream)
        return;
    if (w->hooks.image && walk_get_name_is(w, &xo, "Subtype", "Image")) {
        w->hooks.image(w->hooks.ctx, w, f, rec);
    } else if (walk_get_name_is(w, &xo, "Subtype", "Form")) {
        follow(w, rec, &xo, f->ctm, f->res, f->depth, f->lost, f->font);
    }
}

// "gs": the processor looks at the state; a soft mask's group is followed (ISO 32000-1
// §11.6.5.2: drawn in the coordinates in force when the state is set).
void set_gstate(walk *w, const walk_frame *f, const token *name) {
    value_ref gs{};
    if (!walk_named_resource(w, f->res, "ExtGState", f->data, name, &gs, nullptr)) return;
    if (w->hooks.gstate) {
        w->hooks.gstate(w->hooks.ctx, w, f, &gs);
        if (w->halted) return;
    }
    value_ref mask{}, group{};
    const folium_obj *rec = nullptr;
    if (!walk_get_dict(w, &gs, "SMask", &mask) || !walk_get_dict(w, &mask, "G", &group, &rec) ||
        rec == nullptr || !rec->has_stream)
        return;
    follow(w, rec, &group, f->ctm, f->res, f->depth, f->lost, f->font);
}

// "scn"/"SCN" naming a pattern: its stream is read at least once, with the pattern matrix
// mapping pattern space onto the default space of the stream using it (ISO 32000-1 §8.7.3.1).
void use_pattern(walk *w, const walk_frame *f, const token *name) {
    value_ref pat{};
    const folium_obj *rec = nullptr;
    if (!walk_named_resource(w, f->res, "Pattern", f->data, name, &pat, &rec) || rec == nullptr ||
        !rec->has_stream)
        return;
    double type = 0;
    if ((w->opts.flags & WALK_TILING_ONLY) &&
        (!walk_get_number(w, &pat, "PatternType", &type) || type != 1))
        return;
    follow(w, rec, &pat, f->base, f->res, f->depth, false, f->font);
}

// "Tf" (ISO 32000-1 §9.3.1): the font operand comes before the size.
void select_font(walk *w, walk_frame *f, const content_op *op) {
    int32_t id = WALK_UNKNOWN_FONT;
    value_ref font{};
    const folium_obj *rec = nullptr;
    if (op->count >= 2 && op->operands[op->count - 2].kind == TOK_NAME && w->hooks.font &&
        walk_named_resource(w, f->res, "Font", f->data, &op->operands[op->count - 2], &font, &rec))
        id = w->hooks.font(w->hooks.ctx, w, f, &font, rec);
    f->font = id;
}

// The text-showing operators (ISO 32000-1 §9.4.3): each string to the processor.
void show(walk *w, const walk_frame *f, const token *last, bool array) {
    if (last == nullptr || w->hooks.text == nullptr) return;
    if (!array) {
        if (last->kind == TOK_STRING || last->kind == TOK_HEX)
            w->hooks.text(w->hooks.ctx, w, f, last);
        return;
    }
    if (last->kind != TOK_ARRAY) return;
    lexer lx{f->data, last->end - 1, last->start + 1};
    token x{};
    while (lex_object(&lx, &x) && !w->halted)
        if (x.kind == TOK_STRING || x.kind == TOK_HEX) w->hooks.text(w->hooks.ctx, w, f, &x);
}

enum op_code { OP_OTHER, OP_q, OP_Q, OP_cm, OP_Do, OP_gs, OP_Tf, OP_Tj, OP_TJ, OP_BI, OP_scn };

// The operators the walker acts on, by their bytes (all at most three long).
op_code code_of(const uint8_t *o, int64_t len) {
    if (len == 1) {
        if (o[0] == 'q') return OP_q;
        if (o[0] == 'Q') return OP_Q;
        if (o[0] == '\'' || o[0] == '"') return OP_Tj;
        return OP_OTHER;
    }
    if (len == 2) {
        const char a = static_cast<char>(o[0]), b = static_cast<char>(o[1]);
        if (a == 'c' && b == 'm') return OP_cm;
        if (a == 'D' && b == 'o') return OP_Do;
        if (a == 'g' && b == 's') return OP_gs;
        if (a == 'T' && b == 'f') return OP_Tf;
        if (a == 'T' && b == 'j') return OP_Tj;
        if (a == 'T' && b == 'J') return OP_TJ;
        if (a == 'B' && b == 'I') return OP_BI;
        return OP_OTHER;
    }
    if (len == 3 && (memcmp(o, "scn", 3) == 0 || memcmp(o, "SCN", 3) == 0)) return OP_scn;
    return OP_OTHER;
}

void run(walk *w, const uint8_t *p, int64_t n, const matrix &base, const value_ref *res, int depth,
         bool lost, int32_t font) {
    walk_gstate *stack = w->saves + static_cast<ptrdiff_t>(depth) * MAX_GSTATE_DEPTH;
    int32_t top = 0;
    int64_t overflow = 0;  // q beyond the stack: the states they saved are lost
    walk_frame f{p, res, base, base, font, depth, lost};
    content_reader r{};
    content_begin(&r, p, n);
    content_op op{};
    while (content_next(&r, &op)) {
        const token *last = op.count > 0 ? &op.operands[op.count - 1] : nullptr;
        const token *name = last != nullptr && last->kind == TOK_NAME ? last : nullptr;
        switch (code_of(p + op.op.start, op.op.end - op.op.start)) {
            case OP_q:
                if (top < MAX_GSTATE_DEPTH) {
                    stack[top++] = walk_gstate{f.ctm, f.font};
                } else if (strict(w)) {
                    unfollowed(w, res);
                    return;
                } else {
                    overflow++;
                    f.lost = true;
                }
                break;
            case OP_Q:
                // An unbalanced Q is ignored: the stream cannot pop its caller's state (§8.4.2).
                if (overflow > 0) {
                    overflow--;
                } else if (top > 0) {
                    top--;
                    f.ctm = stack[top].ctm;
                    f.font = stack[top].font;
                }
                break;
            case OP_cm: {
                double v[6];
                if (numbers(&op, 6, v))
                    f.ctm = matrix_mul(matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, f.ctm);
                break;
            }
            case OP_Do:
                if (name) do_xobject(w, &f, name);
                break;
            case OP_gs:
                if (name) set_gstate(w, &f, name);
                break;
            case OP_Tf:
                select_font(w, &f, &op);
                break;
            case OP_Tj:
                show(w, &f, last, false);
                break;
            case OP_TJ:
                show(w, &f, last, true);
                break;
            case OP_scn:
                if (name) use_pattern(w, &f, name);
                break;
            case OP_BI:
                // The rest of the stream was taken as image data: it may have drawn anything.
                if (op.image_end == IMAGE_END_LOST) unfollowed(w, res);
                break;
            case OP_OTHER:
                break;
        }
        if (w->halted) return;
    }
}

// The page's /Resources, inherited through /Parent (ISO 32000-1 §7.7.3.4).
bool page_resources(walk *w, const value_ref *page, value_ref *out) {
    value_ref cur = *page;
    for (int level = 0; level < 64; level++) {
        if (walk_get_dict(w, &cur, "Resources", out)) return true;
        value_ref parent{};
        if (!walk_get_dict(w, &cur, "Parent", &parent)) return false;
        cur = parent;
    }
    return false;
}

// A lexer over what the array token t (bytes in data) holds. The strict reading stops before
// the token's last byte, the closing bracket of a closed array, as it always has.
lexer array_lexer(const walk *w, const uint8_t *data, const token *t) {
    return strict(w) ? lexer{data, t->end - 1, t->start + 1} : lex_inside(data, t);
}

// The next element of an array of references, as *first and the span *item: 1, or 0 at the end.
// The lenient reading takes one value ("num gen R" as one TOK_REF); the strict one takes one
// object and, after a number, the next two tokens with it; -1 when they are missing.
int next_element(const walk *w, lexer *lx, const uint8_t *data, token *first, value_ref *item) {
    if (!strict(w)) {
        if (!lex_value(lx, first)) return 0;
        *item = value_ref{data, first->start, first->end};
        return 1;
    }
    if (!lex_object(lx, first)) return 0;
    *item = value_ref{data, first->start, first->end};
    if (first->kind == TOK_NUMBER) {
        token g{}, r{};
        if (!lex_token(lx, &g) || !lex_token(lx, &r)) return -1;
        item->end = r.end;
    }
    return 1;
}

// Appends the decoded bytes of one piece of a page's contents to all, then a newline: pieces
// meet at token boundaries (ISO 32000-1 §7.8.2). 1, 0 when the piece cannot be read, -1 without
// memory.
int append_piece(walk *w, const folium_obj *piece, buf *all) {
    buf tmp{};
    int64_t pn = 0;
    const uint8_t *bytes = piece ? read_stream(w, piece, &tmp, &pn) : nullptr;
    int rc = 0;
    if (bytes != nullptr) {
        buf_bytes(all, bytes, pn);
        buf_bytes(all, "\n", 1);
        rc = all->data == nullptr ? -1 : 1;
    }
    buf_free(&tmp);
    return rc;
}

// The page's /Contents (ISO 32000-1 §7.7.3.3): one stream, or an array of them read as one.
void page_contents(walk *w, const value_ref *page, const value_ref *res, const matrix &base) {
    value_ref v{}, c{};
    const folium_obj *rec = nullptr;
    if (!dict_get(page, "Contents", &v)) return;
    if (!walk_resolve(w, &v, &c, &rec)) {
        oddity(w, res);
        return;
    }
    buf all{};
    auto done = mem::scope_exit([&] { buf_free(&all); });
    const uint8_t *bytes = nullptr;
    int64_t n = 0;
    bool partial = false, odd = false, no_memory = false;
    token t{};
    if (rec != nullptr && rec->has_stream) {
        bytes = read_stream(w, rec, &all, &n);
        partial = bytes == nullptr;
    } else if (value_token(&c, &t) && t.kind == TOK_ARRAY) {
        lexer lx = array_lexer(w, c.data, &t);
        token first{};
        value_ref item{};
        int got = 0;
        while (!w->halted && (got = next_element(w, &lx, c.data, &first, &item)) != 0) {
            const folium_obj *piece = nullptr;
            if (strict(w)) {
                // Only "num gen R" names a piece.
                if (got < 0 || first.kind != TOK_NUMBER) {
                    odd = true;
                    break;
                }
                const int64_t k = value_ref_num(&item);
                piece = k > 0 ? walk_find(w, k) : nullptr;
            } else {
                // Anything but a reference or a number (which may start a damaged one) is no
                // piece.
                if (first.kind != TOK_REF && first.kind != TOK_NUMBER) continue;
                piece =
                    first.kind == TOK_REF && first.value > 0 ? walk_find(w, first.value) : nullptr;
            }
            const int rc = append_piece(w, piece, &all);
            if (rc < 0) no_memory = true;
            if (rc <= 0) partial = true;
            if (rc < 0 || (rc == 0 && strict(w))) break;
        }
        bytes = all.data;
        n = all.size;
    } else {
        oddity(w, res);
        return;
    }
    if (odd) oddity(w, res);
    // What the pieces that could not be read draw is unknown; the others are still read.
    if (partial) unfollowed(w, res);
    if (no_memory) {
        w->no_memory = true;
        return;
    }
    if (w->halted || bytes == nullptr || n <= 0 || !walk_charge(w, n)) return;
    run(w, bytes, n, base, res, 0, false, WALK_NO_FONT);
}

// ISO 32000-1 §12.5.5 algorithm 8.1: the appearance's BBox, transformed by its Matrix, is
// mapped onto the annotation's Rect by scaling and translating.
void fitted_appearance(walk *w, const folium_obj *rec, const value_ref *form, const double *rect,
                       const matrix &base) {
    double bb[4];
    value_ref bv{}, br{};
    matrix m = MATRIX_IDENTITY;
    (void)get_matrix(w, form, "Matrix", &m);
    if (!dict_get(form, "BBox", &bv) || !walk_resolve(w, &bv, &br) || !value_numbers(&br, bb, 4)) {
        value_ref own{};
        if (walk_get_dict(w, form, "Resources", &own)) unfollowed(w, &own);
        return;
    }
    double xs[4] = {bb[0], bb[2], bb[0], bb[2]}, ys[4] = {bb[1], bb[1], bb[3], bb[3]};
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int i = 0; i < 4; i++) {
        double x = m.a * xs[i] + m.c * ys[i] + m.e, y = m.b * xs[i] + m.d * ys[i] + m.f;
        x0 = fmin(x0, x);
        y0 = fmin(y0, y);
        x1 = fmax(x1, x);
        y1 = fmax(y1, y);
    }
    double rx0 = fmin(rect[0], rect[2]), rx1 = fmax(rect[0], rect[2]);
    double ry0 = fmin(rect[1], rect[3]), ry1 = fmax(rect[1], rect[3]);
    double sx = (rx1 - rx0) / (x1 - x0), sy = (ry1 - ry0) / (y1 - y0);
    matrix a{sx, 0, 0, sy, rx0 - x0 * sx, ry0 - y0 * sy};
    // follow applies the Matrix; A follows it, then the page's default space.
    follow(w, rec, form, matrix_mul(a, base), nullptr, 0, false, WALK_NO_FONT);
}

// The appearance a viewer shows (ISO 32000-1 §12.5.5): the normal one, a stream or the state
// selected by /AS (every state when none is selected); hidden annotations show none.
void shown_appearance(walk *w, const value_ref *annot, const value_ref *ap, const matrix &base) {
    double flags = 0, rect[4];
    // §12.5.3: bit 2 Hidden, bit 6 NoView.
    if (walk_get_number(w, annot, "F", &flags) && flags >= 0 && flags < 4294967296.0 &&
        (static_cast<uint32_t>(flags) & 0x22u) != 0)
        return;
    value_ref rv{}, rr{}, nv{}, normal{};
    const folium_obj *rec = nullptr;
    if (!dict_get(annot, "Rect", &rv) || !walk_resolve(w, &rv, &rr) ||
        !value_numbers(&rr, rect, 4) || ap == nullptr)
        return;
    if (!dict_get(ap, "N", &nv) || !walk_resolve(w, &nv, &normal, &rec)) return;
    if (rec != nullptr && rec->has_stream) {
        fitted_appearance(w, rec, &normal, rect, base);
        return;
    }
    // A dictionary of appearance states.
    token st{};
    if (!value_token(&normal, &st) || st.kind != TOK_DICT) return;
    value_ref as{}, asr{};
    token as_name{};
    const bool selected = dict_get(annot, "AS", &as) && walk_resolve(w, &as, &asr) &&
                          value_token(&asr, &as_name) && as_name.kind == TOK_NAME;
    dict_iter it{};
    token k{};
    value_ref ref{};
    if (!dict_begin(&it, &normal)) return;
    while (dict_next(&it, &k, &ref)) {
        if (selected && !names_equal(asr.data, &as_name, normal.data, &k)) continue;
        value_ref form{};
        const folium_obj *frec = nullptr;
        if (walk_resolve(w, &ref, &form, &frec) && frec != nullptr && frec->has_stream)
            fitted_appearance(w, frec, &form, rect, base);
    }
}

// One entry (/N, /R or /D) of an appearance dictionary, every state of it.
void every_state(walk *w, const value_ref *ap, const char *key, const matrix &base) {
    value_ref v{}, a{};
    const folium_obj *rec = nullptr;
    token t{};
    if (!walk_lookup(w, ap, key, &v)) return;
    if (!walk_resolve(w, &v, &a, &rec) || !value_token(&a, &t)) {
        oddity(w, nullptr);
        return;
    }
    if (rec != nullptr && rec->has_stream) {
        follow(w, rec, &a, base, nullptr, 0, false, WALK_NO_FONT);
        return;
    }
    dict_iter it{};
    token k{};
    value_ref sv{};
    if (t.kind != TOK_DICT || !dict_begin(&it, &a)) {
        oddity(w, nullptr);
        return;
    }
    while (!w->halted && dict_next(&it, &k, &sv)) {
        value_ref s{};
        const folium_obj *srec = nullptr;
        if (!walk_resolve(w, &sv, &s, &srec)) {
            oddity(w, nullptr);
            return;
        }
        if (srec != nullptr && srec->has_stream)
            follow(w, srec, &s, base, nullptr, 0, false, WALK_NO_FONT);
    }
}

// The appearances of the page's annotations (ISO 32000-1 §12.5.5).
void page_annotations(walk *w, const value_ref *page, const matrix &base) {
    value_ref v{}, arr{};
    token t{};
    if (!dict_get(page, "Annots", &v)) return;
    if (!walk_resolve(w, &v, &arr) || !value_token(&arr, &t) || t.kind != TOK_ARRAY) {
        oddity(w, nullptr);
        return;
    }
    lexer lx = array_lexer(w, arr.data, &t);
    token first{};
    value_ref item{};
    while (!w->halted && next_element(w, &lx, arr.data, &first, &item) > 0) {
        value_ref annot{}, ap{};
        token at{};
        if (!walk_resolve(w, &item, &annot) || !value_token(&annot, &at) || at.kind != TOK_DICT)
            continue;
        const bool has_ap = walk_get_dict(w, &annot, "AP", &ap);
        if (w->halted) return;
        if (w->hooks.annotation &&
            !w->hooks.annotation(w->hooks.ctx, w, &annot, has_ap ? &ap : nullptr))
            continue;
        if (w->halted) return;
        if ((w->opts.flags & WALK_EVERY_APPEARANCE) == 0) {
            shown_appearance(w, &annot, has_ap ? &ap : nullptr, base);
        } else if (has_ap) {
            for (const char *key : {"N", "R", "D"}) every_state(w, &ap, key, base);
        }
    }
}

}  // namespace

void walk_glyph_procedures(walk *w, const walk_frame *f, const value_ref *font, int32_t id) {
    value_ref own{};
    const bool has_own = walk_get_dict(w, font, "Resources", &own);
    const value_ref *res = has_own ? &own : f->res;
    if (memo_seen(w, -(int64_t{id} + 1), res, f->ctm, WALK_NO_FONT)) return;
    value_ref procs{};
    dict_iter it{};
    token k{};
    value_ref v{};
    if (!walk_get_dict(w, font, "CharProcs", &procs) || !dict_begin(&it, &procs)) return;
    while (!w->halted && dict_next(&it, &k, &v)) {
        value_ref proc{};
        const folium_obj *rec = nullptr;
        if (!walk_resolve(w, &v, &proc, &rec) || rec == nullptr || !rec->has_stream) {
            unfollowed(w, res);
            return;
        }
        follow(w, rec, &proc, f->ctm, res, f->depth, f->lost, WALK_NO_FONT);
    }
}

int walk_begin(walk *w, const folium_doc *doc, const walk_hooks *hooks, const walk_options *opts) {
    *w = walk{};
    w->doc = doc;
    w->hooks = *hooks;
    w->opts = *opts;
    // Without the index lookups fall back to a linear search; the budget still bounds them.
    (void)obj_index_build(&w->ix, &doc->objs);
    // The memo only saves work; without memory the byte budget still bounds it.
    if (opts->memo_slots > 0)
        w->memo = mem::calloc_array<walk_memo_key>(static_cast<uint64_t>(opts->memo_slots));
    int64_t budget = 0;
    w->budget = mem::mul_ok(doc->len, int64_t{8}, &budget) &&
                        mem::add_ok(budget, MAX_CONTENT_BYTES, &budget)
                    ? budget
                    : INT64_MAX;
    w->saves = mem::alloc_array<walk_gstate>(uint64_t{MAX_FORM_DEPTH + 1} * MAX_GSTATE_DEPTH);
    return w->saves == nullptr ? -1 : 0;
}

void walk_pages(walk *w) {
    const folium_doc *doc = w->doc;
    for (int32_t i = 0; i < doc->pages.count && !w->halted; i++) {
        const folium_obj *rec = walk_find(w, doc->pages.items[i].num);
        value_ref page{}, res{};
        if (rec == nullptr || !obj_value(doc, rec, &page)) {
            unfollowed(w, nullptr);
            continue;
        }
        const value_ref *r = page_resources(w, &page, &res) ? &res : nullptr;
        // ISO 32000-1 §7.7.3.3 (Table 30): /UserUnit scales the default space.
        double unit = 1.0;
        if (!walk_get_number(w, &page, "UserUnit", &unit) || !(unit > 0)) unit = 1.0;
        const matrix base{unit, 0, 0, unit, 0, 0};
        const bool contents =
            w->hooks.page == nullptr || w->hooks.page(w->hooks.ctx, w, i, &page, r);
        if (contents && !w->halted) page_contents(w, &page, r, base);
        if (!w->halted) page_annotations(w, &page, base);
    }
}

void walk_end(walk *w) {
    obj_index_free(&w->ix);
    free(w->memo);
    free(w->saves);
    w->memo = nullptr;
    w->saves = nullptr;
}

}  // namespace folium
