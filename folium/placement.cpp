// Where each image XObject is drawn (ISO 32000-1 §8.3.4, §8.4.4, §8.9.5, §8.10, §8.7.3,
// §12.5.5): an interpreter of just the current transformation matrix over page contents, form
// XObjects, annotation appearances, tiling patterns and soft-mask groups, recording for each
// image the largest size in points at which it is painted.
//
// An image is painted into the unit square mapped by the CTM at its "Do" (§8.9.4), so its width
// on the page is the length of the transformed x unit vector (a, b) and its height that of (c,
// d); rotation and shear are measured correctly. Only the linear part of the CTM matters, so a
// form drawn again with the same linear part and resources is not read again.
//
// Limits: forms nest at most MAX_FORM_DEPTH deep, q at most MAX_GSTATE_DEPTH deep per stream,
// and the content bytes read for a document are capped; whatever could not be followed marks
// the images it could reach as uncertain instead of guessing. Type 3 glyphs and shadings are not
// followed: images used only there stay without a placement.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

struct matrix {
    double a, b, c, d, e, f;
};

constexpr matrix IDENTITY = {1, 0, 0, 1, 0, 0};

// m then n: the matrix of "m cm" applied under the CTM n (ISO 32000-1 §8.3.4).
matrix mul(const matrix &m, const matrix &n) {
    return matrix{m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
                  m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

bool finite(const matrix &m) {
    return isfinite(m.a) && isfinite(m.b) && isfinite(m.c) && isfinite(m.d) && isfinite(m.e) &&
           isfinite(m.f);
}

// Forms already read with a given linear part and resources (open addressing; full means no
// more remembering, the byte budget still bounds the work).
constexpr int32_t MEMO_SLOTS = 4096;

// Type 3 fonts remembered as looked at; further ones are looked at on every use.
constexpr int32_t MAX_TYPE3_SEEN = 64;

struct memo_key {
    int64_t num;
    double a, b, c, d;
    const uint8_t *res;  // the resources in force when the form has none of its own
    int64_t res_start;
    int32_t used;
};

struct analysis {
    const folium_doc *doc;
    obj_index ix;
    placement_table *table;
    memo_key *memo;   // MEMO_SLOTS entries, owned
    matrix *gstates;  // the q stacks, MAX_GSTATE_DEPTH per nesting level, owned
    int32_t memo_count;
    int64_t path[MAX_FORM_DEPTH];                 // forms being drawn, outermost first
    int64_t budget;                               // content bytes still allowed to be read
    bool incomplete;                              // the budget ran out: nothing is certain
    int64_t fonts[MAX_TYPE3_SEEN];                // Type 3 fonts already looked at
    bool fonts_paint[MAX_TYPE3_SEEN];             // and whether their glyphs can paint images
    const uint8_t *fonts_marked[MAX_TYPE3_SEEN];  // the resources last marked for them
    int64_t fonts_marked_at[MAX_TYPE3_SEEN];
    int32_t fonts_count;
    int32_t page;  // the page being read, from 1
};

const folium_obj *find(analysis *an, int64_t num) {
    return obj_index_find(&an->ix, &an->doc->objs, num);
}

// Counts scanned bytes against the document's budget; false (and the analysis incomplete) once
// it is spent, so no mix of large dictionaries and many operators can make the work unbounded.
bool charge(analysis *an, int64_t n) {
    an->budget -= n > 0 ? n : 1;
    if (an->budget < 0) an->incomplete = true;
    return !an->incomplete;
}

// dict_get, paid for by the size of the dictionary searched.
bool lookup(analysis *an, const value_ref *dict, const char *key, value_ref *out) {
    return charge(an, dict->end - dict->start) && dict_get(dict, key, out);
}

// Follows "num gen R" (a few hops) to the value itself; rec receives the object it came from,
// or null for a direct value.
bool resolve(analysis *an, const value_ref *v, value_ref *out, const folium_obj **rec = nullptr) {
    value_ref cur = *v;
    if (rec) *rec = nullptr;
    for (int hop = 0; hop < 8; hop++) {
        int64_t num = value_ref_num(&cur);
        if (num < 0) {
            *out = cur;
            return true;
        }
        const folium_obj *r = find(an, num);
        if (r == nullptr || !obj_value(an->doc, r, &cur)) return false;
        if (rec) *rec = r;
    }
    return false;
}

// dict[key], resolved, when it is a dictionary.
bool get_dict(analysis *an, const value_ref *dict, const char *key, value_ref *out,
              const folium_obj **rec = nullptr) {
    value_ref v{};
    token t{};
    return lookup(an, dict, key, &v) && resolve(an, &v, out, rec) && value_token(out, &t) &&
           t.kind == TOK_DICT;
}

bool get_number(analysis *an, const value_ref *dict, const char *key, double *out) {
    value_ref v{}, r{};
    token t{};
    if (!lookup(an, dict, key, &v) || !resolve(an, &v, &r) || !value_token(&r, &t) ||
        t.kind != TOK_NUMBER || !isfinite(t.num))
        return false;
    *out = t.num;
    return true;
}

bool get_name_is(analysis *an, const value_ref *dict, const char *key, const char *name) {
    value_ref v{}, r{};
    token t{};
    return lookup(an, dict, key, &v) && resolve(an, &v, &r) && value_token(&r, &t) &&
           name_is(r.data, &t, name);
}

bool get_matrix(analysis *an, const value_ref *dict, const char *key, matrix *m) {
    value_ref v{}, r{};
    double n[6];
    if (!lookup(an, dict, key, &v) || !resolve(an, &v, &r) || !value_numbers(&r, n, 6))
        return false;
    *m = matrix{n[0], n[1], n[2], n[3], n[4], n[5]};
    return true;
}

image_placement *entry(analysis *an, int64_t num) {
    return const_cast<image_placement *>(placement_find(an->table, num));
}

// Records one painting of image `num` under ctm.
void place(analysis *an, int64_t num, const matrix &ctm, bool uncertain) {
    image_placement *e = entry(an, num);
    if (e == nullptr) return;
    if (uncertain) e->flags |= PLACED_UNCERTAIN;
    double w = hypot(ctm.a, ctm.b), h = hypot(ctm.c, ctm.d);
    double det = ctm.a * ctm.d - ctm.b * ctm.c;
    // A singular or non-finite matrix paints nothing measurable (§8.3.4 needs an inverse).
    if (!finite(ctm) || !isfinite(w) || !isfinite(h) || det == 0.0 || !isfinite(det)) {
        e->flags |= PLACED_UNCERTAIN;
        return;
    }
    e->flags |= PLACED_DRAWN;
    // Pages are read in order, so a new page shows as a change of the last one.
    if (e->last_page != an->page) {
        if (e->first_page == 0) e->first_page = an->page;
        e->last_page = an->page;
        e->pages += 1;
    }
    if (w > e->max_w_pt) e->max_w_pt = w;
    if (h > e->max_h_pt) e->max_h_pt = h;
}

// The images a resources dictionary can reach become uncertain: something that may draw them
// could not be followed. Reached are the images among its XObjects and, to MAX_FORM_DEPTH, those
// of the forms and patterns it lists, of its soft-mask groups and of its Type 3 fonts.
void mark_unfollowed(analysis *an, const value_ref *res, int depth) {
    if (res == nullptr || depth >= MAX_FORM_DEPTH || an->incomplete) return;
    for (const char *cat : {"XObject", "Pattern", "ExtGState", "Font"}) {
        value_ref group{};
        dict_iter it{};
        token k{};
        value_ref v{};
        if (!get_dict(an, res, cat, &group) || !dict_begin(&it, &group)) continue;
        while (dict_next(&it, &k, &v)) {
            if (!charge(an, v.end - k.start)) return;
            int64_t num = value_ref_num(&v);
            image_placement *e = num > 0 ? entry(an, num) : nullptr;
            if (e != nullptr) {
                e->flags |= PLACED_UNCERTAIN;
                continue;
            }
            value_ref d{}, sub{};
            if (!resolve(an, &v, &d)) continue;
            if (cat[0] == 'E') {
                // A graphics state reaches its soft mask's group form.
                value_ref mask{}, g{};
                if (!get_dict(an, &d, "SMask", &mask) || !get_dict(an, &mask, "G", &g)) continue;
                d = g;
            }
            if (get_dict(an, &d, "Resources", &sub)) mark_unfollowed(an, &sub, depth + 1);
        }
    }
}

void run_content(analysis *an, const uint8_t *p, int64_t n, const matrix &base,
                 const value_ref *res, int depth, bool uncertain);

bool memo_seen(analysis *an, int64_t num, const matrix &m, const value_ref *res) {
    if (an->memo == nullptr) return false;
    memo_key k{num, m.a, m.b, m.c, m.d, res ? res->data : nullptr, res ? res->start : -1, 1};
    uint64_t h = static_cast<uint64_t>(num) * 0x9E3779B97F4A7C15u;
    double parts[4] = {m.a, m.b, m.c, m.d};
    for (double x : parts) {
        uint64_t bits = 0;
        memcpy(&bits, &x, sizeof bits);
        h = (h ^ bits) * 0x100000001B3u;
    }
    h ^= static_cast<uint64_t>(k.res_start);
    auto slot = static_cast<int32_t>(h % MEMO_SLOTS);
    for (int32_t probe = 0; probe < MEMO_SLOTS; probe++) {
        memo_key &s = an->memo[(slot + probe) % MEMO_SLOTS];
        if (!s.used) {
            if (an->memo_count >= MEMO_SLOTS / 2) return false;
            s = k;
            an->memo_count++;
            return false;
        }
        if (s.num == k.num && s.a == k.a && s.b == k.b && s.c == k.c && s.d == k.d &&
            s.res == k.res && s.res_start == k.res_start)
            return true;
    }
    return false;
}

// Reads the content of the form (or pattern, or group) `rec` whose dictionary is d, drawn
// under ctm (its /Matrix still to apply). parent_res stands in when it has no /Resources;
// `uncertain` when ctm itself may be wrong (saved states were lost on the way).
void draw_form(analysis *an, const folium_obj *rec, const value_ref *d, const matrix &ctm,
               const value_ref *parent_res, int depth, bool uncertain) {
    value_ref own{};
    bool has_own = get_dict(an, d, "Resources", &own);
    const value_ref *res = has_own ? &own : parent_res;
    bool cycle = false;
    for (int i = 0; i < depth; i++) cycle = cycle || an->path[i] == rec->num;
    if (cycle || depth >= MAX_FORM_DEPTH) {
        mark_unfollowed(an, res, 0);
        return;
    }
    matrix m = IDENTITY;
    (void)get_matrix(an, d, "Matrix", &m);
    matrix full = mul(m, ctm);
    if (!finite(full) || full.a * full.d - full.b * full.c == 0.0) {
        // Nothing the form paints has a measurable size.
        mark_unfollowed(an, res, 0);
        return;
    }
    if (memo_seen(an, rec->num, full, has_own ? nullptr : res)) return;
    buf b{};
    int64_t n = 0;
    const uint8_t *bytes = content_stream_bytes(an->doc, rec, &b, &n);
    if (bytes == nullptr || n > an->budget) {
        if (bytes != nullptr) an->incomplete = true;
        buf_free(&b);
        mark_unfollowed(an, res, 0);
        return;
    }
    an->budget -= n;
    an->path[depth] = rec->num;
    run_content(an, bytes, n, full, res, depth + 1, uncertain);
    buf_free(&b);
}

// "Do" of the XObject named by t (bytes in p) under ctm.
void do_xobject(analysis *an, const uint8_t *p, const token *t, const matrix &ctm,
                const value_ref *res, int depth, bool uncertain) {
    value_ref xo{};
    if (res == nullptr || !get_dict(an, res, "XObject", &xo)) return;
    // Look the name up among the entries: names compare decoded (§7.3.5).
    dict_iter it{};
    token k{};
    value_ref val{};
    if (!dict_begin(&it, &xo)) return;
    while (dict_next(&it, &k, &val)) {
        if (!charge(an, it.lx.pos - val.start + 1)) return;
        if (!names_equal(p, t, xo.data, &k)) continue;
        value_ref obj{};
        const folium_obj *rec = nullptr;
        if (!resolve(an, &val, &obj, &rec) || rec == nullptr || !rec->has_stream) return;
        if (get_name_is(an, &obj, "Subtype", "Image")) {
            place(an, rec->num, ctm, uncertain);
        } else if (get_name_is(an, &obj, "Subtype", "Form")) {
            draw_form(an, rec, &obj, ctm, res, depth, uncertain);
        }
        return;
    }
}

// The named resource `t` of category `cat` (ExtGState, Pattern) as a dictionary.
bool named_resource(analysis *an, const value_ref *res, const char *cat, const uint8_t *p,
                    const token *t, value_ref *out, const folium_obj **rec) {
    value_ref group{};
    if (res == nullptr || !get_dict(an, res, cat, &group)) return false;
    dict_iter it{};
    token k{};
    value_ref val{};
    if (!dict_begin(&it, &group)) return false;
    while (dict_next(&it, &k, &val)) {
        if (!charge(an, it.lx.pos - val.start + 1)) return false;
        if (!names_equal(p, t, group.data, &k)) continue;
        token d{};
        return resolve(an, &val, out, rec) && value_token(out, &d) && d.kind == TOK_DICT;
    }
    return false;
}

// A Type 3 font selected by "Tf" (ISO 32000-1 §9.6.5): its glyph procedures are not followed
// (that needs the text state), so when one of them can paint an XObject, a pattern or a
// soft mask, every image the font's resources (or, without them, the stream's) reach becomes
// uncertain. Each font is read once, and each set of resources marked once for it.

// Whether a glyph procedure of the Type 3 font can paint an XObject, a pattern or a soft mask
// (or cannot be read, and so might).
bool type3_paints(analysis *an, const value_ref *font) {
    value_ref procs{};
    dict_iter it{};
    token k{};
    value_ref v{};
    bool paints = false;
    if (!get_dict(an, font, "CharProcs", &procs) || !dict_begin(&it, &procs)) return false;
    while (!paints && dict_next(&it, &k, &v)) {
        int64_t num = value_ref_num(&v);
        const folium_obj *glyph = num > 0 ? find(an, num) : nullptr;
        buf b{};
        int64_t n = 0;
        const uint8_t *bytes = glyph ? content_stream_bytes(an->doc, glyph, &b, &n) : nullptr;
        if (bytes == nullptr || !charge(an, n)) {
            paints = true;
        } else {
            content_reader r{};
            content_op op{};
            content_begin(&r, bytes, n);
            while (!paints && content_next(&r, &op))
                paints = op_is(&r, &op, "Do") || op_is(&r, &op, "gs") || op_is(&r, &op, "scn") ||
                         op_is(&r, &op, "SCN");
        }
        buf_free(&b);
    }
    return paints;
}

void use_font(analysis *an, const uint8_t *p, const token *t, const value_ref *res) {
    value_ref font{};
    const folium_obj *rec = nullptr;
    if (!named_resource(an, res, "Font", p, t, &font, &rec) ||
        !get_name_is(an, &font, "Subtype", "Type3"))
        return;
    int32_t seen = -1;
    for (int32_t i = 0; rec != nullptr && i < an->fonts_count; i++)
        if (an->fonts[i] == rec->num) seen = i;
    if (seen < 0) {
        bool paints = type3_paints(an, &font);
        if (rec != nullptr && an->fonts_count < MAX_TYPE3_SEEN) {
            seen = an->fonts_count++;
            an->fonts[seen] = rec->num;
            an->fonts_paint[seen] = paints;
            an->fonts_marked[seen] = nullptr;
            an->fonts_marked_at[seen] = -1;
        }
        if (!paints) return;
    } else if (!an->fonts_paint[seen]) {
        return;
    }
    value_ref own{};
    const value_ref *target = get_dict(an, &font, "Resources", &own) ? &own : res;
    if (target == nullptr) return;
    if (seen >= 0) {
        if (an->fonts_marked[seen] == target->data && an->fonts_marked_at[seen] == target->start)
            return;
        an->fonts_marked[seen] = target->data;
        an->fonts_marked_at[seen] = target->start;
    }
    mark_unfollowed(an, target, 0);
}

// "gs" with a soft mask whose group /G paints images (ISO 32000-1 §11.6.5.2: the group is drawn
// in the coordinates in force when the graphics state is set).
void set_gstate(analysis *an, const uint8_t *p, const token *t, const matrix &ctm,
                const value_ref *res, int depth, bool uncertain) {
    value_ref gs{}, mask{}, group{};
    const folium_obj *rec = nullptr;
    if (!named_resource(an, res, "ExtGState", p, t, &gs, &rec)) return;
    if (!get_dict(an, &gs, "SMask", &mask) || !get_dict(an, &mask, "G", &group, &rec) ||
        rec == nullptr || !rec->has_stream)
        return;
    draw_form(an, rec, &group, ctm, res, depth, uncertain);
}

// A tiling pattern selected by "scn"/"SCN": its cell is drawn at least once, with the pattern
// matrix mapping pattern space onto the default space of the stream using it (§8.7.3.1).
void use_pattern(analysis *an, const uint8_t *p, const token *t, const matrix &base,
                 const value_ref *res, int depth) {
    value_ref pat{};
    const folium_obj *rec = nullptr;
    if (!named_resource(an, res, "Pattern", p, t, &pat, &rec) || rec == nullptr || !rec->has_stream)
        return;
    double type = 0;
    if (!get_number(an, &pat, "PatternType", &type) || type != 1) return;
    draw_form(an, rec, &pat, base, res, depth, false);
}

bool numbers(const content_op *op, int n, double *out) {
    if (op->count < n) return false;
    for (int i = 0; i < n; i++) {
        const token &t = op->operands[op->count - n + i];
        if (t.kind != TOK_NUMBER || !isfinite(t.num)) return false;
        out[i] = t.num;
    }
    return true;
}

void run_content(analysis *an, const uint8_t *p, int64_t n, const matrix &base,
                 const value_ref *res, int depth, bool uncertain) {
    // Each nesting level has its own stack: a form cannot pop its caller's states (§8.10.1).
    matrix *stack = an->gstates + static_cast<ptrdiff_t>(depth) * MAX_GSTATE_DEPTH;
    int32_t top = 0;
    int64_t overflow = 0;  // q beyond the stack: the matrices they saved are lost
    matrix ctm = base;
    content_reader r{};
    content_begin(&r, p, n);
    content_op op{};
    while (content_next(&r, &op)) {
        int64_t oplen = op.op.end - op.op.start;
        if (oplen > 3) continue;
        const uint8_t *o = p + op.op.start;
        if (oplen == 1 && o[0] == 'q') {
            if (top < MAX_GSTATE_DEPTH) {
                stack[top++] = ctm;
            } else {
                overflow++;
                uncertain = true;
            }
        } else if (oplen == 1 && o[0] == 'Q') {
            // An unbalanced Q is ignored: the stream cannot pop its caller's state (§8.4.2).
            if (overflow > 0)
                overflow--;
            else if (top > 0)
                ctm = stack[--top];
        } else if (op_is(&r, &op, "cm")) {
            double v[6];
            if (!numbers(&op, 6, v)) continue;
            ctm = mul(matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, ctm);
        } else if (op_is(&r, &op, "Do")) {
            if (op.count < 1 || op.operands[op.count - 1].kind != TOK_NAME) continue;
            do_xobject(an, p, &op.operands[op.count - 1], ctm, res, depth, uncertain);
        } else if (op_is(&r, &op, "gs")) {
            if (op.count < 1 || op.operands[op.count - 1].kind != TOK_NAME) continue;
            set_gstate(an, p, &op.operands[op.count - 1], ctm, res, depth, uncertain);
        } else if (op_is(&r, &op, "BI")) {
            // The rest of the stream was taken as image data: it may have drawn anything.
            if (op.image_end == IMAGE_END_LOST) mark_unfollowed(an, res, 0);
        } else if (op_is(&r, &op, "Tf")) {
            if (op.count < 2 || op.operands[op.count - 2].kind != TOK_NAME) continue;
            use_font(an, p, &op.operands[op.count - 2], res);
        } else if (op_is(&r, &op, "scn") || op_is(&r, &op, "SCN")) {
            if (op.count < 1 || op.operands[op.count - 1].kind != TOK_NAME) continue;
            use_pattern(an, p, &op.operands[op.count - 1], base, res, depth);
        }
        if (an->incomplete) return;
    }
}

// The page's /Resources, inherited through /Parent (ISO 32000-1 §7.7.3.4).
bool page_resources(analysis *an, const value_ref *page, value_ref *out) {
    value_ref cur = *page;
    for (int level = 0; level < 64; level++) {
        if (get_dict(an, &cur, "Resources", out)) return true;
        value_ref parent{};
        if (!get_dict(an, &cur, "Parent", &parent)) return false;
        cur = parent;
    }
    return false;
}

// The page's /Contents (one stream or an array of them, §7.7.3.3) as one buffer in b, or
// borrowed; null when there is none. *partial when a piece could not be read.
const uint8_t *page_content(analysis *an, const value_ref *page, buf *b, int64_t *n,
                            bool *partial) {
    value_ref v{}, c{};
    const folium_obj *rec = nullptr;
    *partial = false;
    if (!dict_get(page, "Contents", &v) || !resolve(an, &v, &c, &rec)) return nullptr;
    if (rec != nullptr && rec->has_stream) {
        const uint8_t *bytes = content_stream_bytes(an->doc, rec, b, n);
        *partial = bytes == nullptr;
        return bytes;
    }
    token t{};
    if (!value_token(&c, &t) || t.kind != TOK_ARRAY) return nullptr;
    lexer lx = lex_inside(c.data, &t);
    token item{};
    // Pieces meet at token boundaries (§7.8.2): a newline between them keeps tokens apart.
    while (lex_value(&lx, &item)) {
        // Anything but a reference or a number (which may start a damaged one) is no piece.
        if (item.kind != TOK_REF && item.kind != TOK_NUMBER) continue;
        const folium_obj *piece =
            item.kind == TOK_REF && item.value > 0 ? find(an, item.value) : nullptr;
        buf tmp{};
        int64_t pn = 0;
        const uint8_t *bytes = piece ? content_stream_bytes(an->doc, piece, &tmp, &pn) : nullptr;
        if (bytes == nullptr) {
            *partial = true;
        } else {
            buf_bytes(b, bytes, pn);
            buf_bytes(b, "\n", 1);
        }
        buf_free(&tmp);
        if (b->data == nullptr && bytes != nullptr) {
            *partial = true;  // out of memory: what the pieces draw is unknown
            return nullptr;
        }
    }
    *n = b->size;
    return b->data;
}

// ISO 32000-1 §12.5.5 algorithm 8.1: the appearance's BBox, transformed by its Matrix, is
// mapped onto the annotation's Rect by scaling and translating.
void draw_appearance(analysis *an, const folium_obj *rec, const value_ref *form, const double *rect,
                     const matrix &base, int depth) {
    double bb[4];
    value_ref bv{}, br{};
    matrix m = IDENTITY;
    (void)get_matrix(an, form, "Matrix", &m);
    if (!dict_get(form, "BBox", &bv) || !resolve(an, &bv, &br) || !value_numbers(&br, bb, 4)) {
        value_ref own{};
        if (get_dict(an, form, "Resources", &own)) mark_unfollowed(an, &own, 0);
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
    // draw_form applies the Matrix; A follows it, then the page's default space.
    draw_form(an, rec, form, mul(a, base), nullptr, depth, false);
}

// The normal appearances of the page's annotations (§12.5.5): one stream, or the state
// selected by /AS (every state when none is selected). Hidden annotations are skipped.
void page_annotations(analysis *an, const value_ref *page, const matrix &base) {
    value_ref v{}, arr{};
    token t{};
    if (!dict_get(page, "Annots", &v) || !resolve(an, &v, &arr) || !value_token(&arr, &t) ||
        t.kind != TOK_ARRAY)
        return;
    lexer lx = lex_inside(arr.data, &t);
    token e{};
    while (lex_value(&lx, &e)) {
        value_ref item{arr.data, e.start, e.end}, annot{};
        token at{};
        if (!resolve(an, &item, &annot) || !value_token(&annot, &at) || at.kind != TOK_DICT)
            continue;
        double flags = 0, rect[4];
        // §12.5.3: bit 2 Hidden, bit 6 NoView.
        if (get_number(an, &annot, "F", &flags) && flags >= 0 && flags < 4294967296.0 &&
            (static_cast<uint32_t>(flags) & 0x22u) != 0)
            continue;
        value_ref rv{}, rr{}, ap{}, normal{};
        const folium_obj *rec = nullptr;
        if (!dict_get(&annot, "Rect", &rv) || !resolve(an, &rv, &rr) ||
            !value_numbers(&rr, rect, 4) || !get_dict(an, &annot, "AP", &ap))
            continue;
        value_ref nv{};
        if (!dict_get(&ap, "N", &nv) || !resolve(an, &nv, &normal, &rec)) continue;
        if (rec != nullptr && rec->has_stream) {
            draw_appearance(an, rec, &normal, rect, base, 0);
            continue;
        }
        // A dictionary of appearance states.
        token st{};
        if (!value_token(&normal, &st) || st.kind != TOK_DICT) continue;
        value_ref as{}, asr{};
        token as_name{};
        bool selected = dict_get(&annot, "AS", &as) && resolve(an, &as, &asr) &&
                        value_token(&asr, &as_name) && as_name.kind == TOK_NAME;
        dict_iter it{};
        token k{};
        value_ref ref{};
        if (!dict_begin(&it, &normal)) continue;
        while (dict_next(&it, &k, &ref)) {
            if (selected && !names_equal(asr.data, &as_name, normal.data, &k)) continue;
            value_ref form{};
            const folium_obj *frec = nullptr;
            if (resolve(an, &ref, &form, &frec) && frec != nullptr && frec->has_stream)
                draw_appearance(an, frec, &form, rect, base, 0);
        }
    }
}

int cmp_entry(const void *a, const void *b) {
    int64_t x = static_cast<const image_placement *>(a)->num;
    int64_t y = static_cast<const image_placement *>(b)->num;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Every image XObject of the document, sorted by number, with its pixel size. 0, or -1 when
// memory ran out.
int list_images(analysis *an) {
    const folium_doc *doc = an->doc;
    placement_table *t = an->table;
    int32_t cap = 0;
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const folium_obj *rec = &doc->objs.items[i];
        value_ref d{};
        if (!rec->has_stream || find(an, rec->num) != rec || !obj_value(doc, rec, &d) ||
            !get_name_is(an, &d, "Subtype", "Image"))
            continue;
        if (t->count == cap) {
            int32_t ncap = cap == 0 ? 16 : cap * 2;
            if (ncap <= cap) return -1;
            void *p = realloc(t->items, sizeof(image_placement) * static_cast<size_t>(ncap));
            if (p == nullptr) return -1;
            t->items = static_cast<image_placement *>(p);
            cap = ncap;
        }
        image_placement e{};
        e.num = rec->num;
        double w = 0, h = 0;
        if (get_number(an, &d, "Width", &w) && w >= 1 && w < 1e9) e.width = static_cast<int64_t>(w);
        if (get_number(an, &d, "Height", &h) && h >= 1 && h < 1e9)
            e.height = static_cast<int64_t>(h);
        t->items[t->count++] = e;
    }
    // Numbers are distinct (one record per number), so the order of ties cannot show.
    if (t->count > 1)
        qsort(t->items, static_cast<size_t>(t->count), sizeof(image_placement), cmp_entry);
    return 0;
}

// A soft mask (/SMask) or stencil mask (/Mask stream) is painted where its image is (§11.6.5.3,
// §8.9.6.2), so it takes the placements of the image that names it.
void inherit_masks(analysis *an) {
    placement_table *t = an->table;
    for (int32_t i = 0; i < t->count; i++) {
        const image_placement parent = t->items[i];
        const folium_obj *rec = find(an, parent.num);
        value_ref d{};
        if (rec == nullptr || !obj_value(an->doc, rec, &d)) continue;
        for (const char *key : {"SMask", "Mask"}) {
            value_ref v{};
            if (!dict_get(&d, key, &v)) continue;
            int64_t m = value_ref_num(&v);
            image_placement *e = m > 0 && m != parent.num ? entry(an, m) : nullptr;
            if (e == nullptr) continue;
            // Drawn itself but also painted through an image of unknown placement: its own
            // drawings may not be the largest.
            if ((parent.flags & PLACED_DRAWN) == 0 && (e->flags & PLACED_DRAWN) != 0)
                e->flags |= PLACED_UNCERTAIN;
            e->flags |= parent.flags & (PLACED_DRAWN | PLACED_UNCERTAIN);
            if (parent.max_w_pt > e->max_w_pt) e->max_w_pt = parent.max_w_pt;
            if (parent.max_h_pt > e->max_h_pt) e->max_h_pt = parent.max_h_pt;
            if (e->first_page == 0 || (parent.first_page != 0 && parent.first_page < e->first_page))
                e->first_page = parent.first_page;
            if (parent.last_page > e->last_page) e->last_page = parent.last_page;
            if (parent.pages > e->pages) e->pages = parent.pages;
        }
    }
}

}  // namespace

int placements_build(const folium_doc *doc, placement_table *table) {
    *table = placement_table{};
    analysis an{};
    an.doc = doc;
    an.table = table;
    obj_index_build(&an.ix, &doc->objs);
    auto done = mem::scope_exit([&] {
        obj_index_free(&an.ix);
        free(an.memo);
        free(an.gstates);
    });
    // The memo only saves work; without memory the byte budget still bounds it.
    an.memo = mem::calloc_array<memo_key>(MEMO_SLOTS);
    int64_t extra = 0;
    an.budget =
        mem::mul_ok(doc->len, int64_t{8}, &extra) && mem::add_ok(extra, MAX_CONTENT_BYTES, &extra)
            ? extra
            : INT64_MAX;
    an.gstates = mem::alloc_array<matrix>(uint64_t{MAX_FORM_DEPTH + 1} * MAX_GSTATE_DEPTH);
    if (an.gstates == nullptr || list_images(&an) != 0) {
        placements_free(table);
        return -1;
    }
    if (table->count == 0) return 0;
    for (int32_t i = 0; i < doc->pages.count && !an.incomplete; i++) {
        an.page = i + 1;
        const folium_obj *rec = find(&an, doc->pages.items[i].num);
        value_ref page{}, res{};
        if (rec == nullptr || !obj_value(doc, rec, &page)) continue;
        bool has_res = page_resources(&an, &page, &res);
        // ISO 32000-1 §14.10.4 (Table 30): /UserUnit scales the default space.
        double unit = 1.0;
        if (!get_number(&an, &page, "UserUnit", &unit) || !(unit > 0)) unit = 1.0;
        matrix base{unit, 0, 0, unit, 0, 0};
        // Images are reached only through named resources: a page without XObjects, patterns
        // or graphics states draws none, and its content need not be decoded.
        value_ref unused{};
        bool may_draw =
            has_res && (dict_get(&res, "XObject", &unused) || dict_get(&res, "Pattern", &unused) ||
                        dict_get(&res, "ExtGState", &unused));
        buf b{};
        int64_t n = 0;
        bool partial = false;
        const uint8_t *bytes = may_draw ? page_content(&an, &page, &b, &n, &partial) : nullptr;
        if (partial && has_res) mark_unfollowed(&an, &res, 0);
        if (bytes != nullptr && n > 0) {
            if (n > an.budget) {
                an.incomplete = true;
            } else {
                an.budget -= n;
                run_content(&an, bytes, n, base, has_res ? &res : nullptr, 0, false);
            }
        }
        buf_free(&b);
        page_annotations(&an, &page, base);
        table->pages_read++;
    }
    inherit_masks(&an);
    for (int32_t i = 0; i < table->count; i++) {
        image_placement &e = table->items[i];
        if (an.incomplete) e.flags |= PLACED_UNCERTAIN;
        if ((e.flags & PLACED_DRAWN) == 0) continue;
        if (e.max_w_pt > 0) e.ppi_x = static_cast<double>(e.width) * 72.0 / e.max_w_pt;
        if (e.max_h_pt > 0) e.ppi_y = static_cast<double>(e.height) * 72.0 / e.max_h_pt;
    }
    table->incomplete = an.incomplete ? 1 : 0;
    return 0;
}

const image_placement *placement_find(const placement_table *table, int64_t num) {
    int32_t lo = 0, hi = table->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (table->items[mid].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < table->count && table->items[lo].num == num ? &table->items[lo] : nullptr;
}

void placements_free(placement_table *table) {
    free(table->items);
    *table = placement_table{};
}

}  // namespace folium
