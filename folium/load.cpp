// Document loading (ISO 32000-1 §7.5, §7.7.2, §7.7.3): file image, object discovery, object
// streams, one record per object number, the encryption refusal, the catalog and the page tree.
//
// Duplicate object numbers (incremental updates §7.5.6, objects both plain and in an object
// stream, stray headers) are settled by the newest cross-reference entry of the number when it
// names one of the records (a plain object at its offset, or a member of its object stream),
// else by place in the file: the record whose definition begins later wins, a member's place
// being its object stream's header (an update may redefine an object either way). Every later
// lookup by number goes through an index built once the vector stops changing, with the answers
// of a linear first-match search.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

constexpr int64_t MAX_OBJ_NUM = 0x7fffff;
// Page trees are a few levels deep; a deeper chain is treated as broken rather than walked
// with a stack frame per level.
constexpr int MAX_TREE_DEPTH = 1024;
// States of a page-tree node during the walk.
constexpr uint8_t VISIT_OPEN = 1;
constexpr uint8_t VISIT_DONE = 2;
// Results of resolve_pages other than a page count.
constexpr int WALK_BROKEN = -1;
constexpr int WALK_INLINE = -2;
constexpr int WALK_NO_MEMORY = -3;

// The bytes a record's questions are asked of: a member's text, or a plain object's dictionary
// span. False for a plain object without dictionary.
struct span {
    const uint8_t *base;
    int64_t blen;   // bound for the scanners' `len`
    int64_t start;  // first byte
    int64_t end;    // exclusive
    bool plain;     // base is the file image
};

// The dictionary of a member's text: from its "<<" (after white space) through its close, or
// to the text's end when it does not close. False for a member that is no dictionary: written
// out, it becomes a plain object without one, so it is asked nothing here either.
bool member_dict(const uint8_t *text, int64_t text_len, int64_t *start, int64_t *end) {
    if (text == nullptr) return false;
    int64_t p = skip_ws_comments(text, 0, text_len);
    if (!(p + 1 < text_len && text[p] == '<' && text[p + 1] == '<')) return false;
    int64_t c = find_dict_close(text, text_len, p, text_len);
    *start = p;
    *end = c >= 0 ? c + 2 : text_len;
    return true;
}

bool span_of(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
             int64_t text_len, span *s) {
    if (text != nullptr) {
        int64_t a = 0, b = 0;
        if (!member_dict(text, text_len, &a, &b)) return false;
        *s = {text, text_len, a, b, false};
        return true;
    }
    if (rec == nullptr || rec->dict_pos < 0) return false;
    *s = {data, len, rec->dict_pos, span_bound(rec, len), true};
    return true;
}

// The names the page-tree walk asks every node and page about. Their occurrences are listed
// once per file, so a hostile tree of nested dictionaries costs a lookup per question rather
// than a scan of every enclosing dictionary.
struct page_names {
    // Bytes that /Type searches of plain objects may still cover in one walk; negative for no
    // limit. Spans of well-formed objects do not overlap, so their searches add up to at most
    // the file; only objects nested inside each other's dictionaries, each holding all the
    // later ones, could make the walk quadratic, and such a tree is refused as broken.
    int64_t type_budget = -1;
    name_index type{"Type", nullptr, 0, 0};
    name_index rotate{"Rotate", nullptr, 0, 0};
    name_index crop{"CropBox", nullptr, 0, 0};
    name_index media{"MediaBox", nullptr, 0, 0};
    name_index kids{"Kids", nullptr, 0, 0};
    ~page_names() {
        name_index_free(&type);
        name_index_free(&rotate);
        name_index_free(&crop);
        name_index_free(&media);
        name_index_free(&kids);
    }
};

// The value of the last entry of `key` of the span's dictionary when the dictionary gives the key
// more than once (ISO 32000-1 §7.3.7 allows it once; readers take the last): true and *at, the
// value's first byte. False for a key given once or not at all, which the callers look up as
// they always have.
bool repeated_key(const span &s, const char *key, int64_t *at) {
    const value_ref d{s.base, s.start, s.end};
    value_ref v{};
    int n = 0;
    if (!dict_get(&d, key, &v, &n) || n < 2) return false;
    *at = v.start;
    return true;
}

// find_name(s.base, s.blen, from, s.end, ix->name), through the index for the file image.
int64_t span_find(const span &s, name_index *ix, const char *name, bool indexed, int64_t from) {
    if (indexed && s.plain) return name_index_find(ix, s.base, s.blen, from, s.end);
    return find_name(s.base, s.blen, from, s.end, name);
}

bool has_prefix(const uint8_t *p, int64_t avail, const char *s) {
    auto n = static_cast<int64_t>(strlen(s));
    return avail >= n && memcmp(p, s, static_cast<size_t>(n)) == 0;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Whether the name at `a` lies in a comment (ISO 32000-1 §7.2.3: from '%' outside a string to
// the end of the line), read from the start of its line (not before `start`). A line longer
// than the scan allows is taken as holding no comment, as before such names were looked at.
bool in_comment(const uint8_t *b, int64_t start, int64_t a) {
    constexpr int64_t MAX_LINE_SCAN = 4096;
    int64_t line = a;
    while (line > start && b[line - 1] != '\r' && b[line - 1] != '\n') {
        if (a - line > MAX_LINE_SCAN) return false;
        line--;
    }
    int depth = 0;  // literal-string parentheses open (§7.3.4.2)
    for (int64_t i = line; i < a; i++) {
        const uint8_t c = b[i];
        if (depth > 0 && c == '\\') {
            i++;
        } else if (c == '(') {
            depth++;
        } else if (c == ')' && depth > 0) {
            depth--;
        } else if (c == '%' && depth == 0) {
            return true;
        }
    }
    return false;
}

bool is_container(name_index *objstm, const uint8_t *data, int64_t len, const folium_obj *r) {
    if (!r->has_stream || r->dict_pos == -1) return false;
    int64_t end = r->stream_kw_pos > 0 ? r->stream_kw_pos : len;
    return name_index_find(objstm, data, len, r->dict_pos, end) >= 0;
}

// A record that may stand for its number, with where its definition begins in the file.
struct candidate {
    int64_t num;
    int64_t pos;  // a plain object's header; a member's object-stream header (-1: not known)
    int64_t sub;  // a member's offset in its stream's decoded bytes; 0 for a plain object
    int64_t stm;  // a member's object-stream number; -1 for a plain object or one not known
    int32_t idx;  // vector index
};

// Of the candidates [from, to) of one number (sorted by place), the one the newest
// cross-reference entry names (ISO 32000-1 §7.5.6: an update's entries supersede the older
// ones), or -1 when the entry names none of them: a plain object whose header stands at the
// entry's offset (white space before it allowed), or a member of the object stream the entry
// names (the latest such member when there are several).
int32_t named_by_xref(const uint8_t *data, int64_t len, const folium_xref *x, const candidate *c,
                      int32_t from, int32_t to) {
    const int64_t num = c[from].num;
    if (num >= x->cap) return -1;
    const int32_t kind = x->in_use[num];
    int32_t found = -1;
    for (int32_t k = from; k < to; k++) {
        if (kind == XREF_PLAIN && c[k].stm == -1 && c[k].pos >= 0) {
            const int64_t off = x->offsets[num];
            if (off >= 0 && off < len && skip_ws(data, off, len) == c[k].pos) found = k;
        } else if (kind == XREF_IN_OBJSTM && c[k].stm >= 0 && c[k].stm == x->offsets[num]) {
            found = k;
        }
    }
    return found;
}

int candidate_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const candidate *>(a);
    const auto *y = static_cast<const candidate *>(b);
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    if (x->pos != y->pos) return x->pos < y->pos ? -1 : 1;
    if (x->sub != y->sub) return x->sub < y->sub ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

// Keeps one record per object number (see the file comment): of the records of one number,
// the one whose definition begins latest in the file; among members of one object stream, the
// later member. The rule reads positions only, so the order of the vector (which pruning may
// have changed) cannot change the outcome. Object-stream containers and numbers above
// MAX_OBJ_NUM are dropped. Survivors keep their vector order. The working tables hold one
// entry per record, whatever numbers the file names. False when they cannot be allocated.
bool resolve_duplicates(const uint8_t *data, int64_t len, const folium_xref *xref, objvec *objs,
                        const objstm_origins *origins, int64_t *max_num) {
    int32_t n = objs->count;
    folium_obj *v = objs->items;
    *max_num = 0;
    if (n <= 0) return true;
    mem::owner<candidate> cands(mem::alloc_array<candidate>(static_cast<uint64_t>(n)));
    mem::owner<uint8_t> keep(mem::calloc_array<uint8_t>(static_cast<uint64_t>(n)));
    if (!cands || !keep) return false;
    name_index objstm{"ObjStm", nullptr, 0, 0};
    auto done = mem::scope_exit([&] { name_index_free(&objstm); });
    int32_t nc = 0;
    for (int32_t i = 0; i < n; i++) {
        const folium_obj &r = v[i];
        if (r.num <= 0 || r.num > MAX_OBJ_NUM) continue;
        candidate c{r.num, r.head_pos, 0, -1, i};
        if (r.in_objstm) {
            const objstm_origin *o = origin_find(origins, r.text);
            c.pos = o != nullptr ? o->head_pos : -1;
            c.sub = o != nullptr ? r.text - o->begin : 0;
            c.stm = o != nullptr ? o->num : -1;
        } else if (is_container(&objstm, data, len, &r)) {
            continue;
        }
        cands[static_cast<size_t>(nc++)] = c;
    }
    qsort(cands.get(), static_cast<size_t>(nc), sizeof(candidate), candidate_cmp);
    // Of each run of one number, the candidate the newest cross-reference entry names, else the
    // last.
    for (int32_t k = 0; k < nc;) {
        int32_t end = k + 1;
        while (end < nc && cands[static_cast<size_t>(end)].num == cands[static_cast<size_t>(k)].num)
            end++;
        int32_t win = end - k > 1 ? named_by_xref(data, len, xref, cands.get(), k, end) : -1;
        if (win < 0) win = end - 1;
        keep[static_cast<size_t>(cands[static_cast<size_t>(win)].idx)] = 1;
        k = end;
    }
    int32_t out = 0;
    int64_t kept_max = 0;
    for (int32_t i = 0; i < n; i++) {
        if (!keep[static_cast<size_t>(i)]) continue;
        if (v[i].num > kept_max) kept_max = v[i].num;
        v[out++] = v[i];
    }
    objs->count = out;
    *max_num = kept_max;
    return true;
}

// Copies the surviving members of every decoded block that they mostly do not fill (padding,
// members that lost to later definitions, members too long to keep) into a block of their own
// size and frees the big one, so that a document holds about what it uses. Without memory for
// the work the blocks simply stay.
void compact_blocks(objvec *objs, arena *ar, const objstm_origins *origins) {
    int32_t no = origins->count;
    if (no <= 0) return;
    mem::owner<int64_t> kept(mem::calloc_array<int64_t>(static_cast<uint64_t>(no)));
    mem::owner<int64_t> cursor(mem::calloc_array<int64_t>(static_cast<uint64_t>(no)));
    mem::owner<uint8_t *> fresh(mem::calloc_array<uint8_t *>(static_cast<uint64_t>(no)));
    if (!kept || !cursor || !fresh) return;
    for (int32_t k = 0; k < no; k++) cursor[static_cast<size_t>(k)] = -1;  // -1: left as it is
    for (int32_t i = 0; i < objs->count; i++) {
        const folium_obj &r = objs->items[i];
        const objstm_origin *o = r.in_objstm ? origin_find(origins, r.text) : nullptr;
        if (o != nullptr) kept[static_cast<size_t>(o - origins->items)] += r.text_len;
    }
    bool any = false;
    for (int32_t k = 0; k < no; k++) {
        const objstm_origin &o = origins->items[k];
        int64_t size = o.end - o.begin;
        auto kk = static_cast<size_t>(k);
        if (o.block < 0 || o.block >= ar->count || kept[kk] * 2 >= size) continue;
        if (kept[kk] > 0) {
            fresh[kk] = mem::alloc_array<uint8_t>(static_cast<uint64_t>(kept[kk]));
            if (fresh[kk] == nullptr) continue;
        }
        cursor[kk] = 0;
        any = true;
    }
    if (!any) return;
    for (int32_t i = 0; i < objs->count; i++) {
        folium_obj &r = objs->items[i];
        const objstm_origin *o = r.in_objstm ? origin_find(origins, r.text) : nullptr;
        if (o == nullptr) continue;
        auto kk = static_cast<size_t>(o - origins->items);
        if (cursor[kk] < 0) continue;
        uint8_t *to = fresh[kk] + cursor[kk];
        memcpy(to, r.text, static_cast<size_t>(r.text_len));
        r.text = to;
        cursor[kk] += r.text_len;
    }
    for (int32_t k = 0; k < no; k++) {
        auto kk = static_cast<size_t>(k);
        if (cursor[kk] < 0) continue;
        int32_t b = origins->items[k].block;
        free(ar->blocks[b]);
        ar->blocks[b] = fresh[kk];
    }
}

// The /Encrypt search after every "trailer" keyword, inside the dictionary that follows it (as
// trailer_dict_end delimits it), in one forward pass. The search for the raw name first keeps
// files without it from paying a dictionary scan per keyword.
bool trailer_encrypt(const uint8_t *data, int64_t len) {
    if (memmem(data, static_cast<size_t>(len), "/Encrypt", 8) == nullptr) return false;
    int64_t t = find_kw(data, len, 0, "trailer");
    while (t >= 0) {
        int64_t next = find_kw(data, len, t + 7, "trailer");
        int64_t end = trailer_dict_end(data, len, t, next);
        if (end > 0 && find_name(data, len, t + 7, end, "Encrypt") >= 0) return true;
        t = next;
    }
    return false;
}

// Whether the dictionary d's /Type, read through the tokenizer (comments as white space), is
// /Catalog.
bool typed_catalog(const value_ref &d) {
    value_ref v{};
    token t{};
    return dict_get(&d, "Type", &v) && value_token(&v, &t) && t.kind == TOK_NAME &&
           name_is(d.data, &t, "Catalog");
}

// The catalog when the trailer names none: the first object whose /Type the tokenizer reads as
// /Catalog, else (as before that reading) the first whose dictionary holds the name /Catalog
// anywhere, a comment's included; -1 for none.
int64_t find_catalog(const uint8_t *data, int64_t len, const objvec *objs) {
    name_index catalog{"Catalog", nullptr, 0, 0};
    auto done = mem::scope_exit([&] { name_index_free(&catalog); });
    int64_t first_raw = -1;
    for (int32_t i = 0; i < objs->count; i++) {
        const folium_obj &r = objs->items[i];
        value_ref d{};
        if (r.in_objstm) {
            int64_t a = 0, b = 0;
            if (!(r.text_len > 7 && member_dict(r.text, r.text_len, &a, &b) &&
                  find_name(r.text, r.text_len, a, b, "Catalog") >= 0))
                continue;
            d = {r.text, a, b};
        } else if (r.dict_pos != -1) {
            // The object's own dictionary: past a stream's "stream" keyword, or behind a
            // damaged "endobj", the search would read another object's /Catalog.
            int64_t b = span_bound(&r, len);
            if (name_index_find(&catalog, data, len, r.dict_pos, b) < 0) continue;
            d = {data, r.dict_pos, b};
        } else {
            continue;
        }
        if (typed_catalog(d)) return r.num;
        if (first_raw < 0) first_raw = r.num;
    }
    return first_raw;
}

int64_t norm_rotate(int64_t r) {
    return ((r % 360) + 360) % 360;
}

const uint8_t *text_of(const folium_obj *r) {
    return r->in_objstm ? r->text : nullptr;
}

int obj_type_x(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
               int64_t text_len, page_names *nm) {
    span s;
    if (!span_of(data, len, rec, text, text_len, &s)) return 0;
    // find_name_top only matches where find_name would: no /Type in the span, no type.
    if (nm != nullptr && s.plain && span_find(s, &nm->type, "Type", true, s.start) < 0) return 0;
    const uint8_t *b = s.base;
    // Each search resumes after the previous /Type key.
    for (int64_t a = find_name_top(b, s.blen, s.start, s.end, "Type"); a >= 0;
         a = find_name_top(b, s.blen, a + 5, s.end, "Type")) {
        int64_t p = skip_ws_comments(b, a + 5, s.end);
        if (!has_prefix(b + p, s.end - p, "/Page")) continue;
        int64_t q = p + 5;
        if (q == s.end || !is_word(b[q])) return 1;
        if (b[q] == 's' && (q + 1 == s.end || !is_word(b[q + 1]))) return 2;
        return 0;
    }
    return 0;
}

int64_t obj_rotate_own_x(const uint8_t *data, int64_t len, const folium_obj *rec,
                         const uint8_t *text, int64_t text_len, page_names *nm) {
    span s;
    if (!span_of(data, len, rec, text, text_len, &s)) return -1;
    int64_t p = -1;
    if (!repeated_key(s, "Rotate", &p)) {
        int64_t a = span_find(s, nm ? &nm->rotate : nullptr, "Rotate", nm != nullptr, s.start);
        if (a < 0) return -1;
        p = skip_ws_comments(s.base, a + 7, s.end);
    }
    int64_t v = parse_int_at(s.base, s.end, &p);
    return v < 0 ? -1 : v;
}

int obj_box_x(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
              int64_t text_len, double *x0, double *y0, double *x1, double *y1, page_names *nm) {
    span s;
    if (!span_of(data, len, rec, text, text_len, &s)) return 0;
    struct which {
        const char *name;
        name_index *ix;
    };
    const which names[2] = {{"CropBox", nm ? &nm->crop : nullptr},
                            {"MediaBox", nm ? &nm->media : nullptr}};
    blank_memo blanks{};
    for (const which &w : names) {
        int64_t last = -1;
        if (repeated_key(s, w.name, &last)) {
            if (s.base[last] == '[' && parse_box_array(s.base, s.end, last, x0, y0, x1, y1))
                return 1;
            continue;
        }
        auto nlen = static_cast<int64_t>(strlen(w.name));
        for (int64_t a = span_find(s, w.ix, w.name, nm != nullptr, s.start); a >= 0;
             a = span_find(s, w.ix, w.name, nm != nullptr, a + 1)) {
            int64_t p = skip_ws_comments(s.base, a + 1 + nlen, s.end, &blanks);
            if (p < s.end && s.base[p] == '[' &&
                parse_box_array(s.base, s.end, p, x0, y0, x1, y1, &blanks))
                return 1;
        }
    }
    return 0;
}

void fill_pageinfo_x(const uint8_t *data, int64_t len, const folium_obj *rec, folium_page *page,
                     page_names *nm) {
    const uint8_t *text = rec->in_objstm ? rec->text : nullptr;
    if (!obj_box_x(data, len, rec, text, rec->text_len, &page->box_x0, &page->box_y0, &page->box_x1,
                   &page->box_y1, nm)) {
        page->box_x0 = 0;
        page->box_y0 = 0;
        page->box_x1 = 595;
        page->box_y1 = 842;
    }
    int64_t own = obj_rotate_own_x(data, len, rec, text, rec->text_len, nm);
    page->rotate = own != -1 ? own % 360 : norm_rotate(page->inherited_rotate);
}

// Whether an object's dictionary closes before its end (a member's before its text ends);
// streams (whose keyword follows a closed dictionary) and objects without one pass.
bool dict_closes(const uint8_t *data, int64_t len, const folium_obj *r) {
    if (r->in_objstm) {
        if (r->text == nullptr) return true;
        int64_t p = skip_ws_comments(r->text, 0, r->text_len);
        if (!(p + 1 < r->text_len && r->text[p] == '<' && r->text[p + 1] == '<')) return true;
        return find_dict_close(r->text, r->text_len, p, r->text_len) >= 0;
    }
    if (r->has_stream || r->dict_pos < 0) return true;
    int64_t bound = r->endobj_pos > 0 && r->endobj_pos < len ? r->endobj_pos : len;
    return find_dict_close(data, bound, r->dict_pos, bound) >= 0;
}

struct dict_kids;

// The page-tree walk (ISO 32000-1 §7.7.3), which reads trees as other readers do: a dictionary
// with /Kids is a node and one with neither /Type nor /Kids a page, /Kids may be indirect or
// nested, and a page given as a direct dictionary in /Kids becomes a record of its own, numbered
// past the file's objects.
struct walk {
    const uint8_t *data;
    int64_t len;
    const objvec *objs;
    const obj_index *ix;
    pagevec *pages;
    // Per record of objs (by vector index, so that their size follows the records present,
    // not the numbers a file names):
    uint8_t *visited;
    page_names *names;
    uint8_t *type_of;     // 0 not asked yet, else obj_type + 1; may be null
    int32_t *page_of;     // index of its first page record, -1; may be null
    int64_t *rotate_of;   // own /Rotate once read, else ROTATE_UNREAD; may be null
    bool lenient;         // load_options::lenient_pages
    const dict_kids *dk;  // how direct dictionaries in /Kids are taken; null: refused
};

constexpr int64_t ROTATE_UNREAD = INT64_MIN;

// Whether the record's dictionary gives `key` among its own entries; `ix` (may be null) answers
// "not in the span at all" without a scan.
bool has_own_key(const walk *w, const folium_obj *r, const char *key, name_index *ix) {
    span s;
    if (!span_of(w->data, w->len, r, text_of(r), r->text_len, &s)) return false;
    if (ix != nullptr && s.plain && span_find(s, ix, key, true, s.start) < 0) return false;
    return find_name_top(s.base, s.blen, s.start, s.end, key) >= 0;
}

// A leaf that other readers take for a page although it has no /Type: a dictionary without
// /Type and without /Kids.
bool untyped_leaf(const walk *w, const folium_obj *r) {
    span s;
    if (!span_of(w->data, w->len, r, text_of(r), r->text_len, &s)) return false;
    return !has_own_key(w, r, "Type", &w->names->type) &&
           !has_own_key(w, r, "Kids", &w->names->kids);
}

// The vector index of a record of w->objs.
size_t slot_of(const walk *w, const folium_obj *r) {
    return static_cast<size_t>(r - w->objs->items);
}

int type_of(const walk *w, const folium_obj *r) {
    bool cached = w->type_of != nullptr;
    if (cached && w->type_of[slot_of(w, r)] != 0) return w->type_of[slot_of(w, r)] - 1;
    int64_t &budget = w->names->type_budget;
    if (budget >= 0 && !r->in_objstm && r->dict_pos >= 0) {
        int64_t cost = span_bound(r, w->len) - r->dict_pos;
        if (cost > budget) return 0;  // neither page nor node: the walk fails as broken
        budget -= cost;
    }
    int t = obj_type_x(w->data, w->len, r, text_of(r), r->text_len, w->names);
    // ISO 32000-1 §7.7.3.2 tells nodes from pages by /Type, but writers leave it out, misspell
    // it or type a node /Page; readers take whatever has /Kids for a node and a dictionary
    // with neither /Type nor /Kids for a page, and so does the walk.
    if (t != 2 && has_own_key(w, r, "Kids", &w->names->kids))
        t = 2;
    else if (t == 0 && untyped_leaf(w, r))
        t = 1;
    // A page or node whose dictionary never closes cannot be written as read: the tree that
    // needs it is broken (an unreadable object that nothing needs is copied through as found).
    // The lenient walk's writer reads such a dictionary as far as it goes, as readers do.
    if (t != 0 && !w->lenient && !dict_closes(w->data, w->len, r)) t = 0;
    if (cached) w->type_of[slot_of(w, r)] = static_cast<uint8_t>(t + 1);
    return t;
}

// The own /Rotate of a page listed again, read once per record: the white space and comments
// before its value are not walked again for every listing.
int64_t own_rotate(const walk *w, const folium_obj *r) {
    int64_t *slot = w->rotate_of != nullptr ? &w->rotate_of[slot_of(w, r)] : nullptr;
    if (slot != nullptr && *slot != ROTATE_UNREAD) return *slot;
    int64_t v = obj_rotate_own_x(w->data, w->len, r, text_of(r), r->text_len, w->names);
    if (slot != nullptr) *slot = v;
    return v;
}

bool add_page(const walk *w, const folium_obj *r, int64_t parent, int64_t inherited) {
    folium_page pg{};
    pg.num = r->num;
    pg.parent = parent;
    pg.inherited_rotate = norm_rotate(inherited);
    bool cached = w->page_of != nullptr;
    int32_t first = cached ? w->page_of[slot_of(w, r)] : -1;
    if (first >= 0) {
        // A page listed again has the box it had; only the inherited rotation may differ.
        const folium_page &prev = w->pages->items[first];
        pg.box_x0 = prev.box_x0;
        pg.box_y0 = prev.box_y0;
        pg.box_x1 = prev.box_x1;
        pg.box_y1 = prev.box_y1;
        int64_t own = own_rotate(w, r);
        pg.rotate = own != -1 ? own % 360 : norm_rotate(pg.inherited_rotate);
    } else {
        fill_pageinfo_x(w->data, w->len, r, &pg, w->names);
    }
    if (pagevec_push(w->pages, &pg) == 0) return false;
    if (cached && first < 0) w->page_of[slot_of(w, r)] = w->pages->count - 1;
    return true;
}

// The pages a node's /Kids gives as direct dictionaries (which ISO 32000-1 §7.7.3.2 does not
// allow: a kid is an indirect reference), each given an object of its own by the loader, so
// that every page has a number, as readers do when they meet one. Sorted by text.
struct inline_page {
    const uint8_t *text;  // the dictionary's "<<"
    int64_t num;
};
struct inline_pages {
    inline_page *items;  // owned
    int64_t count;
};

int64_t inline_num(const inline_pages *im, const uint8_t *text) {
    int64_t lo = 0, hi = im->count;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(im->items[mid].text) < reinterpret_cast<uintptr_t>(text))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < im->count && im->items[lo].text == text ? im->items[lo].num : -1;
}

// How parse_kid_array takes a direct dictionary: refusing the array (-2), or, with `im`, as the
// object it was given; with `on_dict` (and no `im`), reported to it and passed over.
struct dict_kids {
    const inline_pages *im;
    void (*on_dict)(void *ctx, const uint8_t *open, int64_t len);
    void *ctx;
};

// The kid numbers of the array whose '[' is at p in b[0, end): how many (at most cap stored), or
// -2 when it holds a direct dictionary (see dict_kids). Comments between the references (ISO
// 32000-1 §7.2.3) and strings are passed over whole: the numbers in them name no kids. An array
// nested in the array is read through, as its references are what the writer meant to list; null
// and other values that are no reference are passed over.
int parse_kid_array(const uint8_t *b, int64_t end, int64_t p, int64_t *kids, int64_t cap,
                    const dict_kids *dk = nullptr) {
    p = skip_ws_comments(b, p + 1, end);
    int64_t count = 0;
    int64_t depth = 1;
    while (p < end) {
        const uint8_t c = b[p];
        if (c == ']') {
            if (--depth == 0) break;
            p++;
            continue;
        }
        if (c == '[') {
            depth++;
            p++;
            continue;
        }
        if (c == '<' && p + 1 < end && b[p + 1] == '<') {
            const int64_t close = dk != nullptr ? find_dict_close(b, end, p, end) : -1;
            if (close < 0) return -2;
            if (dk->im != nullptr) {
                const int64_t v = inline_num(dk->im, b + p);
                if (v < 0) return -2;
                if (count < cap) kids[count++] = v;
            } else if (dk->on_dict != nullptr) {
                dk->on_dict(dk->ctx, b + p, close + 2 - p);
            } else {
                return -2;
            }
            p = close + 2;
            continue;
        }
        if (c == '%') {
            p = skip_ws_comments(b, p, end);
            continue;
        }
        if (c == '(') {
            int64_t q = skip_literal(b, p, end);
            if (q < 0) break;
            p = q + 1;
            continue;
        }
        if (!is_digit(c)) {
            p++;
            continue;
        }
        int64_t v = parse_int_at(b, end, &p);
        if (v > 0 && count < cap) kids[count++] = v;
        p = skip_ws_comments(b, p, end);
        if (p < end && is_digit(b[p])) (void)parse_int_at(b, end, &p);
        p = skip_ws_comments(b, p, end);
        if (p < end && b[p] == 'R') p++;
        p = skip_ws_comments(b, p, end);
    }
    return static_cast<int>(count);
}

// A record that is an array object ("N 0 obj [...] endobj", or a member that is an array): the
// array's '[' and the bound of its bytes. False for any other record.
bool array_record(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t **base,
                  int64_t *open, int64_t *end) {
    if (rec->in_objstm) {
        if (rec->text == nullptr) return false;
        *base = rec->text;
        *end = rec->text_len;
        *open = skip_ws_comments(rec->text, 0, rec->text_len);
    } else {
        if (rec->has_stream || rec->dict_pos >= 0 || rec->head_pos < 0) return false;
        int64_t e =
            rec->endobj_pos > rec->head_pos && rec->endobj_pos <= len ? rec->endobj_pos : len;
        int64_t k = find_kw(data, e, rec->head_pos, "obj");
        if (k < 0) return false;
        *base = data;
        *end = e;
        *open = skip_ws_comments(data, k + 3, e);
    }
    return *open < *end && (*base)[*open] == '[';
}

// The object number of the reference "N G R" at p (comments between its parts pass as white
// space, ISO 32000-1 §7.2.3), or -1.
int64_t ref_here(const uint8_t *b, int64_t end, int64_t p) {
    const int64_t num = parse_int_at(b, end, &p);
    if (num <= 0) return -1;
    p = skip_ws_comments(b, p, end);
    if (p >= end || !is_digit(b[p]) || parse_int_at(b, end, &p) < 0) return -1;
    p = skip_ws_comments(b, p, end);
    if (p >= end || b[p] != 'R' || (p + 1 < end && is_word(b[p + 1]))) return -1;
    return num;
}

// Result of parse_kids for a node whose /Kids is a reference "N G R" (ISO 32000-1 §7.3.10: any
// value may be indirect): *kids_ref names the array object.
constexpr int KIDS_INDIRECT = -3;

// The kids of the node `rec`: as parse_kid_array, -1 when it has no /Kids array or reference,
// KIDS_INDIRECT with *kids_ref set (when kids_ref is given) for an indirect array. A record that
// is itself an array object gives the numbers it lists.
int parse_kids(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
               int64_t text_len, int64_t *kids, int64_t cap, page_names *nm,
               int64_t *kids_ref = nullptr, const dict_kids *dk = nullptr) {
    span s;
    if (!span_of(data, len, rec, text, text_len, &s)) {
        const uint8_t *base = nullptr;
        int64_t open = 0, end = 0;
        if (rec != nullptr && array_record(data, len, rec, &base, &open, &end))
            return parse_kid_array(base, end, open, kids, cap, dk);
        return -1;
    }
    const uint8_t *b = s.base;
    name_index *kx = nm ? &nm->kids : nullptr;
    blank_memo blanks{};
    // The first /Kids followed by an array (or a reference to one), also of a node that gives
    // the key twice: the writer counts the pages of the /Kids it finds so, and the two must
    // agree.
    for (int64_t a = span_find(s, kx, "Kids", nm != nullptr, s.start); a >= 0;
         a = span_find(s, kx, "Kids", nm != nullptr, a + 1)) {
        if (in_comment(b, s.start, a)) continue;
        int64_t q = skip_ws_comments(b, a + 5, s.end, &blanks);
        if (q < s.end && b[q] == '[') return parse_kid_array(b, s.end, q, kids, cap, dk);
        if (q < s.end && is_digit(b[q])) {
            int64_t r = ref_here(b, s.end, q);
            if (r > 0) {
                if (kids_ref != nullptr) *kids_ref = r;
                return KIDS_INDIRECT;
            }
        }
    }
    return -1;
}

// Pages of the node `num` appended in document order (§7.7.3.2). The number of page records
// after the walk, 0 for a node without kids, WALK_BROKEN for a broken tree, WALK_INLINE for a
// direct dictionary in the node's /Kids, WALK_NO_MEMORY. The lenient walk skips the kids that
// break the strict one, so below the root only a cycle or a chain too deep breaks it.
int resolve_pages(const walk *w, int64_t num, int64_t inherited, int depth) {
    if (depth > MAX_TREE_DEPTH) return WALK_BROKEN;
    const folium_obj *r = obj_index_find(w->ix, w->objs, num);
    if (r == nullptr) return WALK_BROKEN;
    int type = type_of(w, r);
    if (type == 1) return add_page(w, r, -1, inherited) ? w->pages->count : WALK_NO_MEMORY;
    if (type != 2) return WALK_BROKEN;
    // A node met again while it is being walked is a cycle: the tree is broken. A node met
    // again after its walk ended (listed twice, without a cycle) adds nothing more, so shared
    // nodes cannot multiply the walk, and files that list an empty node several times in one
    // /Kids still load.
    uint8_t &mark = w->visited[slot_of(w, r)];
    if (mark == VISIT_OPEN) return WALK_BROKEN;
    if (mark == VISIT_DONE) return w->pages->count;
    mark = VISIT_OPEN;
    auto close = mem::scope_exit([&] { mark = VISIT_DONE; });
    // Room for every reference the array's bytes can hold.
    auto room_of = [](const folium_obj *o) -> int64_t {
        if (o->in_objstm) return o->text_len / 4 + 4096;
        if (o->endobj_pos > o->head_pos) return (o->endobj_pos - o->head_pos) / 4 + 4096;
        return 4096;
    };
    int64_t kids_ref = -1;
    int64_t room = room_of(r);
    mem::owner<int64_t> kids(mem::alloc_array<int64_t>(static_cast<uint64_t>(room)));
    if (!kids) return WALK_NO_MEMORY;
    int k = parse_kids(w->data, w->len, r, text_of(r), r->text_len, kids.get(), room, w->names,
                       &kids_ref, w->dk);
    if (k == KIDS_INDIRECT) {
        const folium_obj *arr = obj_index_find(w->ix, w->objs, kids_ref);
        k = 0;
        if (arr != nullptr) {
            room = room_of(arr);
            kids.reset(mem::alloc_array<int64_t>(static_cast<uint64_t>(room)));
            if (!kids) return WALK_NO_MEMORY;
            k = parse_kids(w->data, w->len, arr, text_of(arr), arr->text_len, kids.get(), room,
                           nullptr, nullptr, w->dk);
        }
    }
    if (k == -2) return WALK_INLINE;
    if (k <= 0) return 0;
    int64_t own_rot = obj_rotate_own_x(w->data, w->len, r, text_of(r), r->text_len, w->names);
    int64_t own = own_rot != -1 ? own_rot : inherited;
    for (int i = 0; i < k; i++) {
        // A kid the file does not define: missing, or free in the cross-reference table (the
        // loader keeps no record for a number without a definition).
        const folium_obj *kid = obj_index_find(w->ix, w->objs, kids[static_cast<size_t>(i)]);
        if (kid == nullptr) {
            if (w->lenient) continue;
            return WALK_BROKEN;
        }
        int kt = type_of(w, kid);
        if (kt == 1) {
            if (!add_page(w, kid, num, own)) return WALK_NO_MEMORY;
        } else if (kt == 2) {
            int sub = resolve_pages(w, kid->num, own, depth + 1);
            if (sub == WALK_BROKEN && w->lenient) continue;
            if (sub < 0) return w->lenient ? sub : WALK_BROKEN;
        } else if (!w->lenient) {
            return WALK_BROKEN;
        }
    }
    return w->pages->count;
}

// One walk of the tree from tree_root into doc->pages (emptied first): resolve_pages's result.
int run_walk(folium_doc *doc, const obj_index *ix, int64_t tree_root, bool lenient,
             const dict_kids *dk) {
    doc->pages.count = 0;
    auto slots = static_cast<uint64_t>(doc->objs.count);
    mem::owner<uint8_t> visited(mem::calloc_array<uint8_t>(slots));
    if (!visited) return WALK_NO_MEMORY;
    // The per-record caches only save time: without memory for them the walk asks again.
    mem::owner<uint8_t> types(mem::calloc_array<uint8_t>(slots));
    mem::owner<int32_t> page_of(mem::alloc_array<int32_t>(slots));
    if (page_of)
        for (uint64_t k = 0; k < slots; k++) page_of[k] = -1;
    mem::owner<int64_t> rotate_of(mem::alloc_array<int64_t>(slots));
    if (rotate_of)
        for (uint64_t k = 0; k < slots; k++) rotate_of[k] = ROTATE_UNREAD;
    page_names names;
    names.type_budget = 64 * doc->len + (int64_t{1} << 26);
    walk w{doc->data,   doc->len,      &doc->objs,      ix,      &doc->pages, visited.get(), &names,
           types.get(), page_of.get(), rotate_of.get(), lenient, dk};
    return resolve_pages(&w, tree_root, 0, 0);
}

int inline_cmp(const void *a, const void *b) {
    const auto x = reinterpret_cast<uintptr_t>(static_cast<const folium_obj *>(a)->text);
    const auto y = reinterpret_cast<uintptr_t>(static_cast<const folium_obj *>(b)->text);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// For a tree whose /Kids give pages as direct dictionaries: a walk that passes over them lists
// those of every node it reaches; each becomes a record of its own (a new number past the
// file's, its text the dictionary where it stands), and the tree is walked again with them, so
// that writers give each such page an object of its own. The last walk's result.
int give_inline_pages_objects(folium_doc *doc, obj_index *ix, int64_t tree_root, bool lenient) {
    struct collect {
        objvec found;
        bool failed;
    } cc{{nullptr, 0, 0}, false};
    auto found_done = mem::scope_exit([&] { free(cc.found.items); });
    const dict_kids listing{nullptr,
                            [](void *ctx, const uint8_t *open, int64_t n) {
                                auto *c = static_cast<collect *>(ctx);
                                folium_obj r{};
                                r.head_pos = -1;
                                r.dict_pos = -1;
                                r.stream_kw_pos = -1;
                                r.data_start = -1;
                                r.data_end = -1;
                                r.endobj_pos = -1;
                                r.obj_end = -1;
                                r.in_objstm = 1;
                                r.text = open;
                                r.text_len = n;
                                if (objvec_push(&c->found, &r) == 0) c->failed = true;
                            },
                            &cc};
    (void)run_walk(doc, ix, tree_root, lenient, &listing);
    if (cc.failed) return WALK_NO_MEMORY;
    const int32_t nf = cc.found.count;
    if (nf == 0) return WALK_INLINE;
    qsort(cc.found.items, static_cast<size_t>(nf), sizeof(folium_obj), inline_cmp);
    mem::owner<inline_page> map(mem::alloc_array<inline_page>(static_cast<uint64_t>(nf)));
    if (!map) return WALK_NO_MEMORY;
    int64_t k = 0;
    for (int32_t i = 0; i < nf; i++) {
        folium_obj r = cc.found.items[i];
        if (k > 0 && map[static_cast<size_t>(k - 1)].text == r.text) continue;  // listed twice
        if (doc->max_num >= MAX_OBJ_NUM) break;
        r.num = ++doc->max_num;
        if (objvec_push(&doc->objs, &r) == 0) return WALK_NO_MEMORY;
        map[static_cast<size_t>(k++)] = {r.text, r.num};
    }
    obj_index_free(ix);
    obj_index_build(ix, &doc->objs);
    const inline_pages im{map.get(), k};
    const dict_kids numbered{&im, nullptr, nullptr};
    return run_walk(doc, ix, tree_root, lenient, &numbered);
}

int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *fmt, ...) {
    char msg[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    set_error("%s", msg);
    return -1;
}

}  // namespace

int parse_box_array(const uint8_t *data, int64_t end, int64_t pos, double *x0, double *y0,
                    double *x1, double *y1, blank_memo *memo) {
    blank_memo own{};
    if (memo == nullptr) memo = &own;
    double v[4] = {0, 0, 0, 0};
    int n = 0;
    int64_t p = skip_ws_comments(data, pos + 1, end, memo);
    if (p >= end) return 0;
    while (n < 4) {
        // Comments (ISO 32000-1 §7.2.3) are passed over whole: their digits are no numbers.
        p = skip_ws_comments(data, p, end, memo);
        if (p >= end) return 0;
        uint8_t c = data[p];
        if (c == ']') return 0;
        bool neg = false;
        if (c == '+' || c == '-') {
            neg = c == '-';
            p++;
        } else if (!is_digit(c)) {
            p++;  // '.5' is read as 5: only a sign or a digit starts a number
            continue;
        }
        double x = 0;
        while (p < end && is_digit(data[p])) x = x * 10 + (data[p++] - '0');
        if (p < end && data[p] == '.') {
            p++;
            double f = 0.1;
            while (p < end && is_digit(data[p])) {
                x += (data[p++] - '0') * f;
                f *= 0.1;
            }
        }
        v[n++] = neg ? -x : x;
    }
    if (!(v[2] > 0 && v[3] > 0)) return 0;
    *x0 = v[0];
    *y0 = v[1];
    *x1 = v[2];
    *y1 = v[3];
    return 1;
}

int obj_type(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
             int64_t text_len) {
    return obj_type_x(data, len, rec, text, text_len, nullptr);
}

int64_t obj_rotate_own(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
                       int64_t text_len) {
    return obj_rotate_own_x(data, len, rec, text, text_len, nullptr);
}

int obj_box(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
            int64_t text_len, double *x0, double *y0, double *x1, double *y1) {
    return obj_box_x(data, len, rec, text, text_len, x0, y0, x1, y1, nullptr);
}

void fill_pageinfo(const uint8_t *data, int64_t len, const folium_obj *rec, folium_page *page) {
    fill_pageinfo_x(data, len, rec, page, nullptr);
}

// A node whose /Kids is a reference gives -1 here (no array of its own): the caller reads the
// array object it names, which this reads as the numbers it lists.
int node_kids(const uint8_t *data, int64_t len, const folium_obj *rec, int64_t *kids, int64_t cap) {
    int k = parse_kids(data, len, rec, text_of(rec), rec->text_len, kids, cap, nullptr);
    return k == KIDS_INDIRECT ? -1 : k;
}

int64_t parse_pages_ref(const uint8_t *data, int64_t len, const folium_obj *rec) {
    span s;
    int64_t last = -1;
    const bool has_span = span_of(data, len, rec, text_of(rec), rec->text_len, &s);
    if (has_span && repeated_key(s, "Pages", &last)) {
        int64_t v = parse_int_at(s.base, s.end, &last);
        return v > 0 ? v : -1;
    }
    // The catalog's own /Pages entry as the tokenizer reads it: a comment naming another
    // object ("% /Pages 7 0 R") is no entry.
    if (has_span) {
        const value_ref d{s.base, s.start, s.end};
        value_ref v{};
        int64_t n = dict_get(&d, "Pages", &v) ? value_ref_num(&v) : -1;
        if (n > 0) return n;
    }
    const uint8_t *b = data;
    int64_t blen = len, start, end;
    if (rec->in_objstm) {
        if (!member_dict(rec->text, rec->text_len, &start, &end)) return -1;
        b = rec->text;
        blen = rec->text_len;
    } else {
        if (rec->dict_pos < 0) return -1;
        start = rec->dict_pos;
        // The dictionary span, as for every other question: a stream's "endobj" is the next
        // one after its data, which a damaged keyword moves into the following object.
        end = span_bound(rec, len);
    }
    blank_memo blanks{};
    for (int64_t a = find_name(b, blen, start, end, "Pages"); a >= 0;
         a = find_name(b, blen, a + 1, end, "Pages")) {
        if (in_comment(b, start, a)) continue;
        int64_t p = skip_ws_comments(b, a + 6, end < blen ? end : blen, &blanks);
        int64_t v = parse_int_at(b, end < blen ? end : blen, &p);
        if (v > 0) return v;
    }
    return -1;
}

void doc_reset(folium_doc *doc) {
    memset(doc, 0, sizeof *doc);
    doc->xref.root = -1;
    doc->xref.info = -1;
    doc->root = -1;
}

int doc_read(const char *path, folium_doc *doc) {
    doc_reset(doc);
    if (path == nullptr) return fail("NULL path argument");

    FILE *f = fopen(path, "rb");
    if (f == nullptr) return fail("cannot open %s", path);
    long flen = -1;
    if (fseek(f, 0, SEEK_END) == 0) flen = ftell(f);
    if (flen < 1 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return fail("empty input file: %s", path);
    }
    doc->data = mem::alloc_array<uint8_t>(static_cast<uint64_t>(flen));
    if (doc->data == nullptr ||
        fread(doc->data, 1, static_cast<size_t>(flen), f) != static_cast<size_t>(flen)) {
        fclose(f);
        free(doc->data);
        doc->data = nullptr;
        return fail("read error on %s", path);
    }
    fclose(f);
    doc->len = flen;
    return 0;
}

// Everything after the file image is in doc->data: discovery, cross-reference, object streams,
// the catalog and the page tree. `name` names the input in messages.
int doc_parse(const char *path, folium_doc *doc, const load_options *opts) {
    const bool lenient = opts != nullptr && opts->lenient_pages;
    const uint8_t *data = doc->data;
    int64_t len = doc->len;

    xref_extra xref_more{};
    parse_xref(data, len, &doc->xref, &xref_more);
    // Encryption is settled before anything reads an object: the document is read from a
    // decrypted image of itself, which holds no /Encrypt. Without a trailer on the chain, any
    // trailer of the file may be the document's.
    if (!xref_more.trailer_read && trailer_encrypt(data, len)) doc->xref.encrypted = 1;
    if (doc->xref.encrypted && opts != nullptr && opts->open_encrypted) {
        uint8_t *plain = nullptr;
        int64_t plain_len = 0;
        if (decrypt_image(data, len, path, &doc->xref, &xref_more, opts, &plain, &plain_len) != 0)
            return -1;
        free(doc->data);
        xref_free(&doc->xref);
        doc_reset(doc);
        doc->data = plain;
        doc->len = plain_len;
        load_options again = *opts;
        again.open_encrypted = false;
        again.crypt = nullptr;
        return doc_parse(path, doc, &again);
    }
    scan_pass1(data, len, &doc->objs, &doc->xref);
    scan_pass2(data, len, &doc->objs, 0);
    objstm_origins origins{};
    auto origins_done = mem::scope_exit([&] { origins_free(&origins); });
    extract_all_objstm(data, len, &doc->objs, &doc->arena, &origins);
    scan_pass2(data, len, &doc->objs, 1);
    if (!resolve_duplicates(data, len, &doc->xref, &doc->objs, &origins, &doc->max_num))
        return fail("out of memory");
    compact_blocks(&doc->objs, &doc->arena, &origins);
    origins_free(&origins);
    if (doc->objs.count == 0) return fail("no PDF objects found \xE2\x80\x94 not a PDF: %s", path);
    if (doc->xref.encrypted) return fail("encrypted PDFs are not supported: %s", path);

    obj_index ix{};
    auto ix_done = mem::scope_exit([&] { obj_index_free(&ix); });
    obj_index_build(&ix, &doc->objs);

    doc->root = doc->xref.root;
    if (doc->root == -1 || obj_index_find(&ix, &doc->objs, doc->root) == nullptr) {
        doc->root = find_catalog(data, len, &doc->objs);
        if (doc->root == -1) doc->root = 1;
    }
    doc->info = (doc->xref.info != -1 && obj_index_find(&ix, &doc->objs, doc->xref.info))
                    ? doc->xref.info
                    : -1;

    const folium_obj *cat = obj_index_find(&ix, &doc->objs, doc->root);
    if (cat == nullptr)
        return fail("catalog (obj %ld) has no /Pages reference", static_cast<long>(doc->root));
    if (!dict_closes(data, len, cat))
        return fail("catalog (obj %ld) cannot be read: its dictionary does not close",
                    static_cast<long>(doc->root));
    int64_t tree_root;
    int ct = obj_type(data, len, cat, text_of(cat), cat->text_len);
    if (ct == 1 || ct == 2)
        tree_root = doc->root;
    else
        tree_root = parse_pages_ref(data, len, cat);
    if (tree_root == -1)
        return fail("catalog (obj %ld) has no /Pages reference", static_cast<long>(doc->root));

    int n = run_walk(doc, &ix, tree_root, lenient, nullptr);
    if (n == WALK_INLINE) {
        n = give_inline_pages_objects(doc, &ix, tree_root, lenient);
        if (n == WALK_NO_MEMORY && !lenient) return fail("out of memory");
    }
    if (n == WALK_NO_MEMORY && lenient) return fail("out of memory");
    if (n == WALK_INLINE)
        return fail(
            "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be "
            "indirect objects");
    if (n < 0)
        return fail(
            "could not resolve the page tree (obj %ld is not a /Pages or /Page object, or tree "
            "is broken)",
            static_cast<long>(tree_root));
    if (n == 0) return fail("document has no pages");
    doc->loaded = 1;
    return 0;
}

int load_owned(uint8_t *data, int64_t len, const char *name, folium_doc *doc,
               const load_options *opts) {
    if (doc == nullptr) {
        free(data);
        return fail("NULL document argument");
    }
    doc_reset(doc);
    if (data == nullptr || len < 1) {
        free(data);
        return fail("empty input file: %s", name ? name : "");
    }
    doc->data = data;
    doc->len = len;
    return doc_parse(name ? name : "", doc, opts);
}

}  // namespace folium

extern "C" {

int folium_load(const char *path, folium_doc *doc) {
    if (doc == nullptr) {
        folium::set_error("NULL document argument");
        return 0;
    }
    if (folium::doc_read(path, doc) != 0) return 0;
    return folium::doc_parse(path, doc) == 0 ? 1 : 0;
}

int folium_load_mem(const void *data, size_t len, const char *name, folium_doc *doc) {
    if (doc == nullptr) {
        folium::set_error("NULL document argument");
        return 0;
    }
    if (data == nullptr || len == 0 || len > static_cast<size_t>(INT64_MAX)) {
        folium::doc_reset(doc);
        folium::set_error("empty input file: %s", name ? name : "");
        return 0;
    }
    uint8_t *copy = mem::alloc_array<uint8_t>(static_cast<uint64_t>(len));
    if (copy == nullptr) {
        folium::doc_reset(doc);
        folium::set_error("out of memory");
        return 0;
    }
    memcpy(copy, data, len);
    return folium::load_owned(copy, static_cast<int64_t>(len), name, doc) == 0 ? 1 : 0;
}

}  // extern "C"
