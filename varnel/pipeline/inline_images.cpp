// The inline-images phase (ISO 32000-1 §8.9.7): large inline images of the content streams
// become image XObjects drawn in their place, so that every image route applies to them.
//
// An inline image "BI <entries> ID <data> EI" is painted exactly as an image XObject is by "Do"
// (§8.9.4, §8.9.7: both map the image onto the unit square of the current user space, and neither
// changes the graphics state), so the replacement "/ImN Do" needs no matrix and no q/Q. The
// XObject's dictionary is the inline one with the abbreviations of §8.9.7 Tables 93 and 94
// expanded and a colour space named in the resources resolved; its data are the bytes between
// ID and EI as they stand. Only images whose end is certain move: the reader found EI right
// after the size the dictionary declares (PDF 2.0 /L, the raw size, the ASCII filters' end
// markers), or, where EI was searched for, the data decode through the core's filters to at
// least the image's size, or a lone DCT coding ends in its EOI marker. Anything else, an entry
// this phase does not know, or a colour space it cannot resolve, leaves the image inline and
// its content stream byte for byte as it was.
//
// Content streams read: every page's /Contents (an array read as one text, §7.8.2; an image
// straddling two pieces stays), and every form XObject and tiling pattern with resources of
// its own (annotation appearances are forms). Type 3 glyph procedures are not read: their
// resources are the font's or the page's, and images inside glyphs are small. A page contents
// piece that several pages read moves its images only when each reading finds the same images
// with the same dictionaries, and every resources in force then gets the new names; a piece
// that anything other than /Contents names, or that is also a form, is left alone.
//
// The new objects reach the later phases as an incremental update (§7.5.6) appended to the
// file image: the XObjects, the content streams (decoded, without filters: the routes compress
// them as any other), the dictionaries that gain the names, and the texts earlier phases gave
// records in place, then a cross-reference section with /Prev. The image is loaded again, so
// every later phase sees an ordinary document, and only a document with images to move pays
// for the copy; the input's own bytes stay the image's prefix, which the keep phase keeps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/pipeline/pipeline_impl.h"

namespace varnel {

namespace {

using folium::token;
using folium::value_ref;

// Parents followed up the page tree for inherited /Resources (ISO 32000-1 §7.7.3.4).
constexpr int MAX_PARENT_DEPTH = 64;
// Names tried for one new XObject before the image stays inline (/Im1 to /Im4096).
constexpr int32_t MAX_NAME_TRIES = 4096;

// A growable array of plain records (realloc'd, first 8, then doubling).
template <typename T>
struct vec {
    T *items;
    int32_t count;
    int32_t cap;
};

template <typename T>
[[nodiscard]] bool push(vec<T> *v, const T &x) {
    if (v->count == v->cap) {
        const int32_t cap = v->cap > 0 ? v->cap * 2 : 8;
        if (cap <= v->cap) return false;
        void *p = realloc(static_cast<void *>(v->items), sizeof(T) * static_cast<size_t>(cap));
        if (p == nullptr) return false;
        v->items = static_cast<T *>(p);
        v->cap = cap;
    }
    v->items[v->count++] = x;
    return true;
}

template <typename T>
void vec_free(vec<T> *v) {
    free(v->items);
    *v = vec<T>{};
}

// Where the names of moved images are added: object `num`, whose value is the /XObject
// dictionary itself (depth 0), a resources dictionary (1), or a dictionary whose /Resources is
// direct or absent (2).
struct target {
    int64_t num;
    int32_t depth;
};

// One reading context of a content stream: the resources in force and where names go.
struct context {
    target t;
    value_ref res;  // the resources dictionary
    bool has_res;
};

// One inline image to move.
struct image {
    int64_t start;  // "BI" in the content
    int64_t end;    // just past "EI"
    uint8_t *obj;   // the XObject's dictionary and stream (malloc'd, NUL-terminated)
    int64_t obj_len;
    int64_t num;   // its object number, once given
    int32_t name;  // N of /ImN, once given
};

// One content stream whose images move.
struct job {
    int64_t num;
    bool form;      // a form or pattern: its own /Resources
    bool bad;       // a reading disagreed: nothing moves
    uint8_t *text;  // its decoded content, owned
    int64_t len;
    vec<image> images;
    vec<target> targets;
    int32_t uses;  // page /Contents entries naming it
};

// One dictionary that gains names.
struct entry {
    int32_t name;
    int64_t num;
};
struct edit {
    target t;
    vec<entry> added;
};

struct state {
    run *r;
    folium_doc *doc;
    folium::obj_index ix;
    vec<job> jobs;
    vec<edit> edits;
    // Per object record: its job's and its edit's index + 1, 0 for none (objs.count entries).
    int32_t *job_at;
    int32_t *edit_at;
    bool no_memory;
};

void jobs_free(state *s) {
    for (int32_t i = 0; i < s->jobs.count; ++i) {
        job *j = &s->jobs.items[i];
        free(j->text);
        for (int32_t k = 0; k < j->images.count; ++k) free(j->images.items[k].obj);
        vec_free(&j->images);
        vec_free(&j->targets);
    }
    vec_free(&s->jobs);
    for (int32_t i = 0; i < s->edits.count; ++i) vec_free(&s->edits.items[i].added);
    vec_free(&s->edits);
    free(s->job_at);
    free(s->edit_at);
    s->job_at = s->edit_at = nullptr;
    folium::obj_index_free(&s->ix);
}

const folium_obj *find(const state *s, int64_t num) {
    return folium::obj_index_find(&s->ix, &s->doc->objs, num);
}

// The index of object num's record, or -1.
int32_t rec_index(const state *s, int64_t num) {
    const folium_obj *rec = num > 0 ? find(s, num) : nullptr;
    return rec != nullptr ? static_cast<int32_t>(rec - s->doc->objs.items) : -1;
}

// The dictionary that opens v: true with its bytes in *d.
bool as_dict(const value_ref &v, value_ref *d) {
    token t{};
    if (!folium::value_token(&v, &t) || t.kind != folium::TOK_DICT || t.unclosed) return false;
    *d = value_ref{v.data, t.start, t.end};
    return true;
}

// The dictionary of record rec, a stream's or a plain object's.
bool rec_dict(const state *s, const folium_obj *rec, value_ref *d) {
    if (rec == nullptr) return false;
    if (!rec->has_stream) return record_dict(s->doc, rec, d);
    if (rec->dict_pos < 0 || rec->in_objstm) return false;
    return as_dict(value_ref{s->doc->data, rec->dict_pos, folium::span_bound(rec, s->doc->len)}, d);
}

// v itself, or the value of the object a reference "N G R" names (one hop: resources are
// referenced directly); *num the object, 0 for a direct value.
bool resolve(const state *s, const value_ref &v, value_ref *out, int64_t *num) {
    const int64_t n = folium::value_ref_num(&v);
    *num = n > 0 ? n : 0;
    if (n <= 0) {
        *out = v;
        return true;
    }
    const folium_obj *rec = find(s, n);
    if (rec == nullptr || rec->has_stream) return false;
    return folium::obj_value(s->doc, rec, out) != 0;
}

// The reading context of a content stream whose owner is object `num` with dictionary d:
// the owner's /Resources or, for a page (`inherit`), its nearest ancestor's.
bool find_context(const state *s, int64_t num, value_ref d, bool inherit, context *c) {
    *c = context{target{num, 2}, value_ref{}, false};
    value_ref node = d;
    int64_t node_num = num;
    bool at_root = false;
    for (int depth = 0; depth < MAX_PARENT_DEPTH && !at_root; ++depth) {
        value_ref v{};
        if (folium::dict_get(&node, "Resources", &v)) {
            value_ref rv{};
            int64_t rnum = 0;
            if (!resolve(s, v, &rv, &rnum) || !as_dict(rv, &c->res)) return false;
            c->has_res = true;
            c->t = rnum > 0 ? target{rnum, 1} : target{node_num, 2};
            break;
        }
        value_ref pv{};
        at_root = !inherit || !folium::dict_get(&node, "Parent", &pv);
        if (at_root) break;
        node_num = folium::value_ref_num(&pv);
        if (node_num <= 0 || !record_dict(s->doc, find(s, node_num), &node)) return false;
    }
    // A chain longer than the walk may still hold resources further up: own ones would hide
    // them.
    if (!c->has_res && !at_root) return false;
    if (!c->has_res) {
        c->t = target{num, 2};  // the page itself gains /Resources
        return true;
    }
    value_ref xv{};
    if (folium::dict_get(&c->res, "XObject", &xv)) {
        value_ref xd{};
        int64_t xnum = 0;
        if (!resolve(s, xv, &xd, &xnum) || !as_dict(xd, &xd)) return false;
        if (xnum > 0) c->t = target{xnum, 0};
    }
    return true;
}

// A name token's characters decoded (ISO 32000-1 §7.3.5) into out (NUL-terminated): false when
// longer than cap - 1, or holding NUL.
bool name_text(const uint8_t *p, const token &t, char *out, int64_t cap) {
    auto hex = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int64_t n = 0;
    for (int64_t i = t.start + 1; i < t.end; ++i) {
        uint8_t c = p[i];
        if (c == '#' && i + 2 < t.end && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0) {
            c = static_cast<uint8_t>(hex(p[i + 1]) * 16 + hex(p[i + 2]));
            i += 2;
        }
        if (c == 0 || n + 1 >= cap) return false;
        out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    return true;
}

// ---- The XObject made of an inline image ----

// ISO 32000-1 §8.9.7 Table 93: the keys of an inline image dictionary and their full names;
// null drops the key (the data's length, which the new /Length states). Rows of one entry share
// `group`, so that the entry given twice, under either name, is seen.
struct key_row {
    const char *abbr;
    const char *full;
    int32_t group;
};
constexpr key_row s_keys[] = {
    {"W", "Width", 0},
    {"Width", "Width", 0},
    {"H", "Height", 1},
    {"Height", "Height", 1},
    {"BPC", "BitsPerComponent", 2},
    {"BitsPerComponent", "BitsPerComponent", 2},
    {"CS", "ColorSpace", 3},
    {"ColorSpace", "ColorSpace", 3},
    {"F", "Filter", 4},
    {"Filter", "Filter", 4},
    {"DP", "DecodeParms", 5},
    {"DecodeParms", "DecodeParms", 5},
    {"IM", "ImageMask", 6},
    {"ImageMask", "ImageMask", 6},
    {"D", "Decode", 7},
    {"Decode", "Decode", 7},
    {"I", "Interpolate", 8},
    {"Interpolate", "Interpolate", 8},
    {"Intent", "Intent", 9},
    {"L", nullptr, 10},
    {"Length", nullptr, 10},
};

// Table 94 and Table 93's colour spaces: the abbreviated names and what they stand for.
struct abbrev {
    const char *abbr;
    const char *full;
};
constexpr abbrev s_filters[] = {
    {"AHx", "ASCIIHexDecode"}, {"A85", "ASCII85Decode"},  {"LZW", "LZWDecode"},
    {"Fl", "FlateDecode"},     {"RL", "RunLengthDecode"}, {"CCF", "CCITTFaxDecode"},
    {"DCT", "DCTDecode"},
};
constexpr abbrev s_spaces[] = {
    {"G", "DeviceGray"},
    {"RGB", "DeviceRGB"},
    {"CMYK", "DeviceCMYK"},
    {"I", "Indexed"},
};
// Full names that an inline colour space may give as they are.
constexpr const char *s_space_names[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "Indexed",
                                         "Pattern"};

const char *lookup(const abbrev *rows, size_t n, const uint8_t *p, const token &t) {
    for (size_t i = 0; i < n; ++i)
        if (folium::name_is(p, &t, rows[i].abbr)) return rows[i].full;
    return nullptr;
}

// What the size check needs of an inline image.
struct facts {
    int64_t w, h, bpc;
    int32_t comps;  // 0: unknown
    bool mask;
    bool has_bpc, has_cs;
    folium::filter_kind kinds[folium::MAX_FILTERS];
    int32_t n_filters;
    bool other_filter;  // a filter beyond the four the core decodes, DCT aside
    int64_t copied;     // bytes of the resources copied into the dictionary
};

void put_tok(out_buf *o, const uint8_t *p, const token &t) {
    put_str(o, " ");
    put_bytes(o, p + t.start, t.end - t.start);
}

// One filter name, expanded, into o and f.
bool put_filter(out_buf *o, const uint8_t *p, const token &t, facts *f) {
    if (t.kind != folium::TOK_NAME || f->n_filters == folium::MAX_FILTERS) return false;
    const char *full = lookup(s_filters, sizeof s_filters / sizeof *s_filters, p, t);
    if (full != nullptr) {
        put_str(o, " /");
        put_str(o, full);
    } else {
        put_tok(o, p, t);
    }
    const folium::filter_kind k =
        full != nullptr ? folium::filter_kind_by_name(reinterpret_cast<const uint8_t *>(full),
                                                      static_cast<int64_t>(strlen(full)))
                        : folium::filter_kind_by_name(p + t.start + 1, t.end - t.start - 1);
    f->kinds[f->n_filters++] = k;
    if (k == folium::FILTER_OTHER || k == folium::FILTER_JPX) f->other_filter = true;
    return true;
}

// Components of a device colour space's full name, 0 for another.
int32_t device_comps(const char *full) {
    if (strcmp(full, "DeviceGray") == 0) return 1;
    if (strcmp(full, "DeviceRGB") == 0) return 3;
    if (strcmp(full, "DeviceCMYK") == 0) return 4;
    return 0;
}

// The components of a colour space value of the resources (ISO 32000-1 §8.6), 0 when not
// known here.
int32_t space_comps(const state *s, const value_ref &v) {
    value_ref d{};
    int64_t n = 0;
    token t{};
    if (!resolve(s, v, &d, &n) || !folium::value_token(&d, &t)) return 0;
    char name[32];
    if (t.kind == folium::TOK_NAME)
        return name_text(d.data, t, name, sizeof name) ? device_comps(name) : 0;
    if (t.kind != folium::TOK_ARRAY || t.unclosed) return 0;
    folium::lexer lx = folium::lex_inside(d.data, &t);
    token first{};
    if (!folium::lex_value(&lx, &first) || first.kind != folium::TOK_NAME ||
        !name_text(d.data, first, name, sizeof name))
        return 0;
    if (strcmp(name, "Indexed") == 0 || strcmp(name, "CalGray") == 0 ||
        strcmp(name, "Separation") == 0)
        return 1;
    if (strcmp(name, "CalRGB") == 0 || strcmp(name, "Lab") == 0) return 3;
    if (strcmp(name, "ICCBased") != 0) return 0;
    // §8.6.5.5: the profile stream's /N.
    token ref{};
    value_ref sd{}, nv{};
    if (!folium::lex_value(&lx, &ref) || ref.kind != folium::TOK_REF) return 0;
    token nt{};
    if (!rec_dict(s, find(s, ref.value), &sd) || !folium::dict_get(&sd, "N", &nv) ||
        !folium::value_token(&nv, &nt) || nt.kind != folium::TOK_NUMBER || !nt.is_int ||
        nt.value < 1 || nt.value > 32)
        return 0;
    return static_cast<int32_t>(nt.value);
}

// A colour space name (inline, §8.9.7): a device family, expanded, or a key of the resources'
// /ColorSpace, resolved (its value copied, a reference as "N G R"). *comps: its components when
// known, else 0; *copied grows by the bytes of a direct array copied, which the resources keep
// too. False when it names nothing.
bool put_space_name(const state *s, const context &c, out_buf *o, const uint8_t *p, const token &t,
                    int32_t *comps, int64_t *copied) {
    const char *full = lookup(s_spaces, sizeof s_spaces / sizeof *s_spaces, p, t);
    for (const char *n : s_space_names)
        if (full == nullptr && folium::name_is(p, &t, n)) full = n;
    *comps = 0;
    if (full != nullptr) {
        put_str(o, " /");
        put_str(o, full);
        *comps = device_comps(full);
        return true;
    }
    char key[128];
    value_ref csv{}, csd{}, v{};
    int64_t n = 0;
    if (!c.has_res || !name_text(p, t, key, sizeof key) ||
        !folium::dict_get(&c.res, "ColorSpace", &csv) || !resolve(s, csv, &csd, &n) ||
        !as_dict(csd, &csd) || !folium::dict_get(&csd, key, &v))
        return false;
    token vt{};
    if (!folium::value_token(&v, &vt) || !folium::is_value(&vt)) return false;
    put_str(o, " ");
    put_bytes(o, v.data + vt.start, vt.end - vt.start);
    if (vt.kind == folium::TOK_ARRAY) *copied += vt.end - vt.start;
    *comps = space_comps(s, v);
    return true;
}

// The colour space value of an inline image, expanded.
bool put_space(const state *s, const context &c, out_buf *o, const uint8_t *p, const token &v,
               facts *f) {
    if (v.kind == folium::TOK_NAME) return put_space_name(s, c, o, p, v, &f->comps, &f->copied);
    if (v.kind != folium::TOK_ARRAY || v.unclosed) return false;
    folium::lexer lx = folium::lex_inside(p, &v);
    token first{};
    if (!folium::lex_object(&lx, &first)) return false;
    const bool indexed = first.kind == folium::TOK_NAME &&
                         (folium::name_is(p, &first, "I") || folium::name_is(p, &first, "Indexed"));
    put_str(o, " [");
    if (indexed) {
        // [/Indexed base hival lookup] (§8.6.6.3): the base a device space or a resource name.
        token base{};
        int32_t unused = 0;
        put_str(o, "/Indexed");
        if (!folium::lex_object(&lx, &base)) return false;
        if (base.kind == folium::TOK_NAME) {
            if (!put_space_name(s, c, o, p, base, &unused, &f->copied)) return false;
        } else {
            put_tok(o, p, base);
        }
        f->comps = 1;
    } else {
        put_bytes(o, p + first.start, first.end - first.start);
        f->comps = 0;
    }
    token t{};
    while (folium::lex_object(&lx, &t)) {
        if (t.kind == folium::TOK_STRAY || t.unclosed) return false;
        put_tok(o, p, t);
    }
    put_str(o, " ]");
    return true;
}

// The XObject dictionary, without its /Length and closing ">>", of the inline entries
// p[ds, de) read in context c, into o; false when an entry is unknown, repeated or cannot be
// expanded, or the image lacks what an image XObject must have.
bool expand_dict(const state *s, const context &c, const uint8_t *p, int64_t ds, int64_t de,
                 out_buf *o, facts *f) {
    *f = facts{};
    put_str(o, "<< /Type /XObject /Subtype /Image");
    folium::lexer lx{p, de, ds};
    token key{}, val{};
    uint32_t seen = 0;
    while (folium::lex_object(&lx, &key)) {
        if (key.kind != folium::TOK_NAME || !folium::lex_object(&lx, &val)) return false;
        if (val.kind == folium::TOK_END || val.kind == folium::TOK_STRAY || val.unclosed)
            return false;
        const key_row *row = nullptr;
        for (const key_row &k : s_keys)
            if (folium::name_is(p, &key, k.abbr)) row = &k;
        if (row == nullptr) return false;
        const uint32_t bit = 1u << row->group;
        if (seen & bit) return false;
        seen |= bit;
        if (row->full == nullptr) continue;
        const bool integer = val.kind == folium::TOK_NUMBER && val.is_int && val.value >= 0;
        put_str(o, " /");
        put_str(o, row->full);
        if (strcmp(row->full, "Width") == 0 || strcmp(row->full, "Height") == 0 ||
            strcmp(row->full, "BitsPerComponent") == 0) {
            if (!integer) return false;
            int64_t *dst = row->full[0] == 'W' ? &f->w : row->full[0] == 'H' ? &f->h : &f->bpc;
            *dst = val.value;
            if (row->full[0] == 'B') f->has_bpc = true;
            put_tok(o, p, val);
        } else if (strcmp(row->full, "ColorSpace") == 0) {
            f->has_cs = true;
            if (!put_space(s, c, o, p, val, f)) return false;
        } else if (strcmp(row->full, "Filter") == 0) {
            if (val.kind == folium::TOK_ARRAY) {
                put_str(o, " [");
                folium::lexer in = folium::lex_inside(p, &val);
                token t{};
                while (folium::lex_object(&in, &t))
                    if (!put_filter(o, p, t, f)) return false;
                put_str(o, " ]");
            } else if (!put_filter(o, p, val, f)) {
                return false;
            }
        } else if (strcmp(row->full, "ImageMask") == 0) {
            f->mask = folium::token_is(p, &val, "true");
            put_tok(o, p, val);
        } else {
            put_tok(o, p, val);
        }
    }
    // §8.9.5 Table 89: an image needs its size, and unless it is a mask its colour space and
    // depth; a mask has one component of one bit.
    if (f->w <= 0 || f->h <= 0) return false;
    if (f->mask) {
        if (f->has_bpc && f->bpc != 1) return false;
        f->comps = 1;
        f->bpc = 1;
    } else if (!f->has_bpc || !f->has_cs || f->bpc <= 0 || f->bpc > 16) {
        return false;
    }
    return true;
}

// Whether the data of an image whose EI was searched for end where the search put it: they
// decode through the core's filters to at least the image's size, or a lone DCT coding ends
// in its EOI marker (ITU-T T.81 §B.2.1). `obj` is the XObject's text with the stream at
// [ds, de) and "stream" at kw.
bool end_certain(const facts &f, const uint8_t *obj, int64_t len, int64_t kw, int64_t ds,
                 int64_t de) {
    if (f.n_filters == 1 && f.kinds[0] == folium::FILTER_DCT)
        return de - ds >= 4 && obj[de - 2] == 0xFF && obj[de - 1] == 0xD9;
    if (f.other_filter || f.comps <= 0) return false;
    for (int32_t i = 0; i < f.n_filters; ++i)
        if (f.kinds[i] == folium::FILTER_DCT) return false;
    // ISO 32000-1 §8.9.3: rows are padded to whole bytes.
    uint64_t bits = 0, row = 0, want = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(f.w),
                     static_cast<uint64_t>(f.bpc) * static_cast<uint64_t>(f.comps), &bits) ||
        !mem::add_ok(bits, uint64_t{7}, &row) ||
        !mem::mul_ok(row / 8, static_cast<uint64_t>(f.h), &want) || want > (uint64_t{1} << 30))
        return false;
    // Unfiltered data whose colour space the reader could not count (a resource name): the
    // search's end must give exactly the image's size.
    if (f.n_filters == 0) return static_cast<uint64_t>(de - ds) == want;
    folium_obj rec{};
    rec.num = 1;
    rec.head_pos = -1;
    rec.dict_pos = 0;
    rec.stream_kw_pos = kw;
    rec.data_start = ds;
    rec.data_end = de;
    rec.data_len = de - ds;
    rec.endobj_pos = rec.obj_end = -1;
    rec.has_stream = 1;
    uint64_t got = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    // RunLength and fax data too: the image routes undo them once the image is an XObject.
    folium::decode_options opts{};
    opts.budget = want + 65536;
    opts.flags = folium::DECODE_RUNLENGTH | folium::DECODE_CCITT;
    uint8_t *out = folium::decode_stream(&rec, obj, len, &got, &predictor, &row_bytes, &opts);
    free(out);
    return out != nullptr && got >= want;
}

// The XObject of the inline image op (bytes in p) read in context c: its object text
// "<<...>> stream ... endstream" in a new buffer, or null when the image stays inline.
uint8_t *make_xobject(const state *s, const context &c, const uint8_t *p,
                      const folium::content_op &op, int64_t *len) {
    out_buf o{};
    facts f{};
    const int64_t n = op.image_data_end - op.image_data_start;
    // A colour space copied from the resources (a palette, say) is written twice: the image
    // must be worth that too.
    if (!expand_dict(s, c, p, op.image_dict_start, op.image_dict_end, &o, &f) ||
        n <= INLINE_MOVE_MIN + f.copied) {
        folium::buf_free(&o.b);
        return nullptr;
    }
    put_str(&o, " /Length ");
    put_int(&o, n);
    put_str(&o, " >>\nstream\n");
    const int64_t kw = o.b.size - 7;
    const int64_t ds = o.b.size;
    put_bytes(&o, p + op.image_data_start, n);
    const int64_t de = o.b.size;
    put_str(&o, "\nendstream");
    if (o.failed || (op.image_end != folium::IMAGE_END_DECLARED &&
                     !end_certain(f, o.b.data, o.b.size, kw, ds, de))) {
        folium::buf_free(&o.b);
        return nullptr;
    }
    *len = o.b.size;
    return o.b.data;
}

// ---- Reading the content streams ----

// The images of content text[0, len) read in context c that are to move, appended to *out;
// false without memory.
bool find_images(state *s, const context &c, const uint8_t *text, int64_t len, vec<image> *out) {
    if (memmem(text, static_cast<size_t>(len), "ID", 2) == nullptr) return true;
    folium::content_reader rd{};
    folium::content_begin(&rd, text, len);
    folium::content_op op{};
    while (folium::content_next(&rd, &op)) {
        if (!folium::op_is(&rd, &op, "BI") || op.image_end == folium::IMAGE_END_LOST) continue;
        if (op.image_data_end - op.image_data_start <= INLINE_MOVE_MIN) continue;
        image im{op.op.start, rd.lx.pos, nullptr, 0, 0, 0};
        im.obj = make_xobject(s, c, text, op, &im.obj_len);
        if (im.obj == nullptr) continue;
        if (!push(out, im)) {
            free(im.obj);
            return false;
        }
    }
    return true;
}

job *job_of(state *s, int64_t num) {
    const int32_t i = rec_index(s, num);
    return i >= 0 && s->job_at[i] > 0 ? &s->jobs.items[s->job_at[i] - 1] : nullptr;
}

bool add_target(job *j, const target &t) {
    for (int32_t i = 0; i < j->targets.count; ++i)
        if (j->targets.items[i].num == t.num && j->targets.items[i].depth == t.depth) return true;
    return push(&j->targets, t);
}

void images_free(vec<image> *v, int32_t from) {
    for (int32_t k = from; k < v->count; ++k) free(v->items[k].obj);
    v->count = from < v->count ? from : v->count;
}

// A reading of content stream `num` (bytes text[0, len)) in context c that found `found`:
// the stream's job gains it, or, read before, must have found the same images.
bool add_reading(state *s, int64_t num, bool form, const context &c, const uint8_t *text,
                 int64_t len, vec<image> *found) {
    job *j = job_of(s, num);
    if (j != nullptr) {
        j->uses += form ? 0 : 1;
        if (j->form != form) j->bad = true;
        bool same = j->images.count == found->count && !j->bad;
        for (int32_t k = 0; same && k < found->count; ++k) {
            const image &a = j->images.items[k];
            const image &b = found->items[k];
            same = a.start == b.start && a.end == b.end && a.obj_len == b.obj_len &&
                   memcmp(a.obj, b.obj, static_cast<size_t>(a.obj_len)) == 0;
        }
        if (!same) j->bad = true;
        images_free(found, 0);
        return j->bad || add_target(j, c.t);
    }
    if (found->count == 0) return true;
    job nj{};
    nj.num = num;
    nj.form = form;
    nj.uses = form ? 0 : 1;
    nj.text = mem::alloc_array<uint8_t>(static_cast<uint64_t>(len) + 1);
    if (nj.text == nullptr) return false;
    memcpy(nj.text, text, static_cast<size_t>(len));
    nj.len = len;
    nj.images = *found;
    const int32_t at = rec_index(s, num);
    if (at < 0 || !push(&nj.targets, c.t) || !push(&s->jobs, nj)) {
        free(nj.text);
        vec_free(&nj.targets);
        return at < 0;
    }
    s->job_at[at] = s->jobs.count;
    *found = vec<image>{};
    return true;
}

// The content pieces of a page (its /Contents: one stream, or an array, direct or not).
int32_t page_pieces(const state *s, const value_ref &page, int64_t *pieces, int32_t cap) {
    value_ref v{};
    if (!folium::dict_get(&page, "Contents", &v)) return 0;
    const int64_t n = folium::value_ref_num(&v);
    if (n > 0) {
        const folium_obj *rec = find(s, n);
        if (rec == nullptr) return 0;
        if (rec->has_stream) {
            pieces[0] = n;
            return 1;
        }
        if (!folium::obj_value(s->doc, rec, &v)) return 0;
    }
    token a{};
    if (!folium::value_token(&v, &a) || a.kind != folium::TOK_ARRAY || a.unclosed) return 0;
    folium::lexer lx = folium::lex_inside(v.data, &a);
    token t{};
    int32_t k = 0;
    while (folium::lex_value(&lx, &t)) {
        if (t.kind != folium::TOK_REF || k == cap) return -1;
        pieces[k++] = t.value;
    }
    return k;
}

constexpr int32_t MAX_PIECES = 256;

// Reads page `index`: its contents as one text, each piece's images in it kept.
bool read_page(state *s, int32_t index) {
    const folium_page &pg = s->doc->pages.items[index];
    value_ref page{};
    if (!record_dict(s->doc, find(s, pg.num), &page)) return true;
    context c{};
    if (!find_context(s, pg.num, page, true, &c)) return true;
    int64_t pieces[MAX_PIECES];
    const int32_t n = page_pieces(s, page, pieces, MAX_PIECES);
    if (n <= 0) return true;
    // The pieces joined by a line end (ISO 32000-1 §7.8.2), each one's place remembered.
    out_buf all{};
    int64_t starts[MAX_PIECES + 1];
    for (int32_t k = 0; k < n; ++k) {
        const folium_obj *rec = find(s, pieces[k]);
        folium_buf b{};
        int64_t len = 0;
        const uint8_t *bytes =
            rec != nullptr ? folium::content_stream_bytes(s->doc, rec, &b, &len) : nullptr;
        starts[k] = all.b.size;
        if (bytes == nullptr) {
            // An unreadable piece: the others still read as they would around it.
            folium::buf_free(&b);
            pieces[k] = -1;
            put_str(&all, "\n");
            continue;
        }
        put_bytes(&all, bytes, len);
        put_str(&all, "\n");
        folium::buf_free(&b);
    }
    starts[n] = all.b.size;
    mem::scope_exit free_all([&] { folium::buf_free(&all.b); });
    if (all.failed) return false;
    vec<image> found{};
    mem::scope_exit free_found([&] {
        images_free(&found, 0);
        vec_free(&found);
    });
    if (!find_images(s, c, all.b.data, all.b.size, &found)) return false;
    // Each piece read again with the images that lie wholly inside it.
    for (int32_t k = 0; k < n; ++k) {
        if (pieces[k] < 0) continue;
        vec<image> mine{};
        bool ok = true;
        for (int32_t i = 0; i < found.count && ok; ++i) {
            image &im = found.items[i];
            if (im.obj == nullptr || im.start < starts[k] || im.end > starts[k + 1] - 1) continue;
            image m = im;
            m.start -= starts[k];
            m.end -= starts[k];
            ok = push(&mine, m);
            if (ok) im.obj = nullptr;
        }
        const int64_t len = starts[k + 1] - 1 - starts[k];
        ok = ok && add_reading(s, pieces[k], false, c, all.b.data + starts[k], len, &mine);
        images_free(&mine, 0);
        vec_free(&mine);
        if (!ok) return false;
    }
    return true;
}

// Reads every form XObject and tiling pattern with resources of its own.
bool read_forms(state *s) {
    for (int32_t i = 0; i < s->doc->objs.count; ++i) {
        const folium_obj *rec = &s->doc->objs.items[i];
        value_ref d{}, v{};
        if (!rec->has_stream || !rec_dict(s, rec, &d)) continue;
        token t{};
        const bool form = folium::dict_get(&d, "Subtype", &v) && folium::value_token(&v, &t) &&
                          folium::name_is(d.data, &t, "Form");
        const bool tiling = folium::dict_get(&d, "PatternType", &v) &&
                            folium::value_token(&v, &t) && t.kind == folium::TOK_NUMBER &&
                            t.value == 1;
        if (!form && !tiling) continue;
        if (!folium::dict_get(&d, "Resources", &v)) continue;
        context c{};
        if (!find_context(s, rec->num, d, false, &c)) continue;
        folium_buf b{};
        int64_t len = 0;
        const uint8_t *bytes = folium::content_stream_bytes(s->doc, rec, &b, &len);
        mem::scope_exit free_b([&] { folium::buf_free(&b); });
        if (bytes == nullptr) continue;
        vec<image> found{};
        const bool ok = find_images(s, c, bytes, len, &found) &&
                        add_reading(s, rec->num, true, c, bytes, len, &found);
        images_free(&found, 0);
        vec_free(&found);
        if (!ok) return false;
    }
    return true;
}

// Whether anything but page /Contents names a page-contents piece: each reference to it in any
// object's value (a stream's dictionary included) is counted against the pages' uses.
void check_named(state *s) {
    bool any = false;
    for (int32_t i = 0; i < s->jobs.count; ++i) any |= !s->jobs.items[i].form;
    if (!any) return;
    vec<int32_t> refs{};
    for (int32_t i = 0; i < s->jobs.count; ++i)
        if (!push(&refs, 0)) {
            s->no_memory = true;
            vec_free(&refs);
            return;
        }
    for (int32_t i = 0; i < s->doc->objs.count; ++i) {
        const folium_obj *rec = &s->doc->objs.items[i];
        value_ref v{};
        if (rec->has_stream ? !rec_dict(s, rec, &v) : !folium::obj_value(s->doc, rec, &v)) continue;
        folium::lexer lx{v.data, v.end, v.start};
        token t{};
        while (folium::lex_item(&lx, &t)) {
            if (t.kind != folium::TOK_REF) continue;
            const job *j = job_of(s, t.value);
            if (j != nullptr) refs.items[j - s->jobs.items]++;
        }
    }
    for (int32_t k = 0; k < s->jobs.count; ++k) {
        job *j = &s->jobs.items[k];
        if (!j->form && refs.items[k] > j->uses) j->bad = true;
    }
    vec_free(&refs);
}

// ---- Names, edits and the update ----

edit *edit_of(state *s, int64_t num) {
    const int32_t i = rec_index(s, num);
    return i >= 0 && s->edit_at[i] > 0 ? &s->edits.items[s->edit_at[i] - 1] : nullptr;
}

// The /XObject dictionary of target t as it stands, when it has one.
bool target_xobjects(const state *s, const target &t, value_ref *x) {
    value_ref d{};
    if (!rec_dict(s, find(s, t.num), &d)) return false;
    if (t.depth == 0) {
        *x = d;
        return true;
    }
    value_ref v{};
    if (t.depth == 2) {
        if (!folium::dict_get(&d, "Resources", &v) || !as_dict(v, &d)) return false;
    }
    return folium::dict_get(&d, "XObject", &v) && as_dict(v, x);
}

// A new text: the dictionary t[0, m) with the value of its own key /key replaced by
// value[0, n), or the entry added before ">>" when absent; every other byte kept, strings
// with NUL bytes too. Null without memory, or when the key is given twice (readers take the
// last, the edit would take the first).
uint8_t *with_entry(const uint8_t *t, int64_t m, const char *key, const out_buf &value,
                    int64_t *out_len) {
    const value_ref d{t, 0, m};
    value_ref any{};
    int count = 0;
    folium::dict_get(&d, key, &any, &count);
    if (count > 1 || m < 4) return nullptr;
    out_buf o{};
    int64_t v = 0, e = 0;
    if (folium::dict_entry(t, m, key, &v, &e)) {
        put_bytes(&o, t, v);
        put_bytes(&o, value.b.data, value.b.size);
        if (e < m - 2 && folium::is_word(t[e])) put_str(&o, " ");
        put_bytes(&o, t + e, m - e);
    } else {
        put_bytes(&o, t, m - 2);
        put_str(&o, " /");
        put_str(&o, key);
        put_str(&o, " ");
        put_bytes(&o, value.b.data, value.b.size);
        put_str(&o, " >>");
    }
    if (o.failed || value.failed) {
        folium::buf_free(&o.b);
        return nullptr;
    }
    *out_len = o.b.size;
    return o.b.data;
}

// The dictionary text d with the entries of e added at e's depth: a new buffer, or null.
uint8_t *edited(const value_ref &d, const edit &e, int64_t *out_len) {
    out_buf add{};
    for (int32_t i = 0; i < e.added.count; ++i) {
        put_str(&add, " /Im");
        put_int(&add, e.added.items[i].name);
        put_str(&add, " ");
        put_int(&add, e.added.items[i].num);
        put_str(&add, " 0 R");
    }
    mem::scope_exit free_add([&] { folium::buf_free(&add.b); });
    if (add.failed) return nullptr;
    // Depth 0: append to d itself; depth 1: d's /XObject; depth 2: d's /Resources' /XObject.
    const uint8_t *p = d.data + d.start;
    const int64_t m = d.end - d.start;
    value_ref res = d, xo{};
    bool has_res = true;
    if (e.t.depth == 2) {
        value_ref v{};
        has_res = folium::dict_get(&d, "Resources", &v) && as_dict(v, &res);
    }
    bool has_xo = false;
    if (e.t.depth >= 1 && has_res) {
        value_ref v{};
        has_xo = folium::dict_get(&res, "XObject", &v) && as_dict(v, &xo);
    }
    if (e.t.depth == 0) {
        // Appending before the closing ">>".
        out_buf o{};
        put_bytes(&o, p, m - 2);
        put_bytes(&o, add.b.data, add.b.size);
        put_str(&o, " >>");
        if (o.failed) {
            folium::buf_free(&o.b);
            return nullptr;
        }
        *out_len = o.b.size;
        return o.b.data;
    }
    // The new /XObject dictionary.
    out_buf xn{};
    if (has_xo) {
        put_bytes(&xn, xo.data + xo.start, xo.end - xo.start - 2);
    } else {
        put_str(&xn, "<<");
    }
    put_bytes(&xn, add.b.data, add.b.size);
    put_str(&xn, " >>");
    mem::scope_exit free_xn([&] { folium::buf_free(&xn.b); });
    if (xn.failed) return nullptr;
    if (e.t.depth == 1) return with_entry(p, m, "XObject", xn, out_len);
    out_buf rn{};
    mem::scope_exit free_rn([&] { folium::buf_free(&rn.b); });
    if (has_res) {
        int64_t rl = 0;
        uint8_t *r = with_entry(res.data + res.start, res.end - res.start, "XObject", xn, &rl);
        if (r == nullptr) return nullptr;
        put_bytes(&rn, r, rl);
        free(r);
    } else {
        put_str(&rn, "<< /XObject ");
        put_bytes(&rn, xn.b.data, xn.b.size);
        put_str(&rn, " >>");
    }
    if (rn.failed) return nullptr;
    return with_entry(p, m, "Resources", rn, out_len);
}

// Whether every token of the dictionary d, nested values included, is whole and in its place:
// a stray delimiter or a string cut off means readers may each read it differently, and an
// entry added to it may then be read by none.
bool well_formed(const value_ref &d) {
    folium::lexer lx{d.data, d.end, d.start};
    token t{};
    while (folium::lex_token(&lx, &t))
        if (t.kind == folium::TOK_STRAY || t.unclosed) return false;
    return true;
}

// Whether a target can take names: its object a plain dictionary, or (depth 2) a form that
// is the job's own stream; and no other job wants it at another depth.
bool target_ok(state *s, const job &j, const target &t) {
    const folium_obj *rec = find(s, t.num);
    value_ref d{};
    if (rec == nullptr || !rec_dict(s, rec, &d) || !well_formed(d)) return false;
    if (rec->has_stream && !(t.depth == 2 && j.form && t.num == j.num)) return false;
    const edit *e = edit_of(s, t.num);
    if (e != nullptr) return e->t.depth == t.depth;
    // The edit must be one that can be made (no key given twice on the way).
    entry one{1, 1};
    const edit trial{t, vec<entry>{&one, 1, 1}};
    int64_t n = 0;
    uint8_t *text = edited(d, trial, &n);
    free(text);
    return text != nullptr;
}

// The first N for which no dictionary the job's images are named in holds /ImN, nor gained it
// from this phase, nor an image before image k of the job was given it; 0 when none is found.
// Each dictionary's names start from /Im1 again, so that pages alike stay alike (their contents
// can still be written once).
int32_t free_name(state *s, const job &j, int32_t k) {
    for (int32_t name = 1; name <= MAX_NAME_TRIES; ++name) {
        bool taken = false;
        for (int32_t i = 0; !taken && i < k; ++i) taken = j.images.items[i].name == name;
        char key[24];
        snprintf(key, sizeof key, "Im%d", static_cast<int>(name));
        for (int32_t m = 0; !taken && m < j.targets.count; ++m) {
            value_ref x{}, v{};
            taken = target_xobjects(s, j.targets.items[m], &x) && folium::dict_get(&x, key, &v);
            const edit *e = edit_of(s, j.targets.items[m].num);
            for (int32_t a = 0; !taken && e != nullptr && a < e->added.count; ++a)
                taken = e->added.items[a].name == name;
        }
        if (!taken) return name;
    }
    return 0;
}

// Gives the images of the good jobs their numbers and names, and their targets the entries.
int64_t assign(state *s, int64_t *next_num) {
    int64_t moved = 0;
    for (int32_t i = 0; i < s->jobs.count; ++i) {
        job *j = &s->jobs.items[i];
        value_ref own{};
        if (!rec_dict(s, find(s, j->num), &own) || !well_formed(own)) j->bad = true;
        for (int32_t k = 0; !j->bad && k < j->targets.count; ++k)
            if (!target_ok(s, *j, j->targets.items[k])) j->bad = true;
        if (j->bad) continue;
        for (int32_t k = 0; !j->bad && k < j->images.count; ++k) {
            image *im = &j->images.items[k];
            im->name = free_name(s, *j, k);
            if (im->name == 0) j->bad = true;
        }
        if (j->bad) continue;
        for (int32_t k = 0; k < j->images.count; ++k) {
            image *im = &j->images.items[k];
            im->num = (*next_num)++;
            for (int32_t m = 0; m < j->targets.count; ++m) {
                const target &t = j->targets.items[m];
                edit *e = edit_of(s, t.num);
                if (e == nullptr) {
                    const int32_t at = rec_index(s, t.num);
                    if (at < 0 || !push(&s->edits, edit{t, vec<entry>{}})) return -1;
                    s->edit_at[at] = s->edits.count;
                    e = &s->edits.items[s->edits.count - 1];
                }
                if (!push(&e->added, entry{im->name, im->num})) return -1;
            }
            ++moved;
        }
    }
    return moved;
}

struct xref_row {
    int64_t num;
    int64_t gen;
    int64_t offset;
};

bool begin_obj(out_buf *o, vec<xref_row> *rows, int64_t num, int64_t gen) {
    put_str(o, "\n");
    if (!push(rows, xref_row{num, gen, o->b.size})) return false;
    put_int(o, num);
    put_str(o, " ");
    put_int(o, gen);
    put_str(o, " obj\n");
    return true;
}

// A content stream's new revision: its dictionary without its coding and length, with the
// names of e when given, and the content with each moved image's "BI … EI" replaced.
bool put_content(state *s, out_buf *o, const job &j, const edit *e) {
    const folium_obj *rec = find(s, j.num);
    value_ref d{};
    if (!rec_dict(s, rec, &d)) return false;
    const char *const drop[] = {"Length", "Filter",  "DecodeParms", "DL",
                                "F",      "FFilter", "FDecodeParms"};
    int64_t dl = 0;
    mem::owner<uint8_t> dict(folium::dict_rebuild(d.data + d.start, d.end - d.start, drop,
                                                  static_cast<int>(sizeof drop / sizeof *drop),
                                                  nullptr, 0, &dl));
    if (!dict) return false;
    if (e != nullptr) {
        int64_t nl = 0;
        uint8_t *nd = edited(value_ref{dict.get(), 0, dl}, *e, &nl);
        if (nd == nullptr) return false;
        dict.reset(nd);
        dl = nl;
    }
    out_buf body{};
    mem::scope_exit free_body([&] { folium::buf_free(&body.b); });
    int64_t at = 0;
    for (int32_t k = 0; k < j.images.count; ++k) {
        const image &im = j.images.items[k];
        put_bytes(&body, j.text + at, im.start - at);
        put_str(&body, "/Im");
        put_int(&body, im.name);
        put_str(&body, " Do");
        at = im.end;
    }
    put_bytes(&body, j.text + at, j.len - at);
    if (body.failed) return false;
    put_bytes(o, dict.get(), dl - 2);
    put_str(o, " /Length ");
    put_int(o, body.b.size);
    put_str(o, " >>\nstream\n");
    put_bytes(o, body.b.data, body.b.size);
    put_str(o, "\nendstream\nendobj\n");
    return true;
}

// Whether record rec holds a text an earlier phase gave it (record_set_text).
bool edited_in_place(const run *r, const folium_obj *rec) {
    for (int32_t k = 0; rec->in_objstm && k < r->edit_count; ++k)
        if (rec->text == r->edits[k]) return true;
    return false;
}

// The file image with the update appended: a new buffer, or null without memory.
uint8_t *build_update(state *s, int64_t *out_len) {
    folium_doc *doc = s->doc;
    out_buf o{};
    vec<xref_row> rows{};
    mem::scope_exit free_rows([&] { vec_free(&rows); });
    put_bytes(&o, doc->data, doc->len);
    bool ok = true;
    for (int32_t i = 0; ok && i < s->jobs.count; ++i) {
        const job &j = s->jobs.items[i];
        if (j.bad) continue;
        for (int32_t k = 0; ok && k < j.images.count; ++k) {
            const image &im = j.images.items[k];
            ok = begin_obj(&o, &rows, im.num, 0);
            put_bytes(&o, im.obj, im.obj_len);
            put_str(&o, "\nendobj\n");
        }
        const folium_obj *rec = find(s, j.num);
        ok = ok && rec != nullptr && begin_obj(&o, &rows, j.num, rec->gen) &&
             put_content(s, &o, j, j.form ? edit_of(s, j.num) : nullptr);
    }
    for (int32_t i = 0; ok && i < s->edits.count; ++i) {
        const edit &e = s->edits.items[i];
        const job *j = job_of(s, e.t.num);
        if (j != nullptr && j->form && !j->bad) continue;  // written with its content
        const folium_obj *rec = find(s, e.t.num);
        value_ref d{};
        int64_t nl = 0;
        ok = rec != nullptr && rec_dict(s, rec, &d);
        mem::owner<uint8_t> nd(ok ? edited(d, e, &nl) : nullptr);
        ok = ok && nd && begin_obj(&o, &rows, rec->num, rec->gen);
        if (!ok) break;
        put_bytes(&o, nd.get(), nl);
        put_str(&o, "\nendobj\n");
    }
    // Texts earlier phases gave records in place live in the run, not in the image.
    for (int32_t i = 0; ok && i < doc->objs.count; ++i) {
        const folium_obj *rec = &doc->objs.items[i];
        if (!edited_in_place(s->r, rec) || edit_of(s, rec->num) != nullptr) continue;
        ok = begin_obj(&o, &rows, rec->num, rec->gen);
        put_bytes(&o, rec->text, rec->text_len);
        put_str(&o, "\nendobj\n");
    }
    if (!ok) {
        folium::buf_free(&o.b);
        return nullptr;
    }
    // ISO 32000-1 §7.5.4, §7.5.6: one subsection per object, entries of 20 bytes, then the
    // trailer naming the previous section.
    const int64_t xref_at = o.b.size + 1;
    int64_t size = doc->max_num + 1;
    put_str(&o, "\nxref\n");
    for (int32_t i = 0; i < rows.count; ++i) {
        char line[64];
        snprintf(line, sizeof line, "%lld 1\n%010lld %05lld n\r\n",
                 static_cast<long long>(rows.items[i].num),
                 static_cast<long long>(rows.items[i].offset),
                 static_cast<long long>(rows.items[i].gen));
        put_str(&o, line);
        if (rows.items[i].num >= size) size = rows.items[i].num + 1;
    }
    if (doc->xref.cap > size) size = doc->xref.cap;
    put_str(&o, "trailer\n<< /Size ");
    put_int(&o, size);
    const folium_obj *root = find(s, doc->root);
    put_str(&o, " /Root ");
    put_int(&o, doc->root);
    put_str(&o, " ");
    put_int(&o, root != nullptr ? root->gen : 0);
    put_str(&o, " R");
    const folium_obj *info = doc->info > 0 ? find(s, doc->info) : nullptr;
    if (info != nullptr) {
        put_str(&o, " /Info ");
        put_int(&o, doc->info);
        put_str(&o, " ");
        put_int(&o, info->gen);
        put_str(&o, " R");
    }
    int64_t id_s = 0, id_e = 0;
    if (folium::trailer_id(doc->data, doc->len, &id_s, &id_e)) {
        put_str(&o, " /ID ");
        put_bytes(&o, doc->data + id_s, id_e - id_s);
    }
    if (doc->xref.has_startxref && doc->xref.startxref >= 0) {
        put_str(&o, " /Prev ");
        put_int(&o, doc->xref.startxref);
    }
    put_str(&o, " >>\nstartxref\n");
    put_int(&o, xref_at);
    put_str(&o, "\n%%EOF\n");
    if (o.failed) return nullptr;
    *out_len = o.b.size;
    return o.b.data;
}

}  // namespace

void phase_inline_images(run *r) {
    const settings &cfg = *r->cfg;
    // A document whose bytes are kept gains nothing, and a signed one must keep them.
    if (cfg.classic || r->keep_signed || r->doc == nullptr) return;
    state s{};
    s.r = r;
    s.doc = r->doc;
    mem::scope_exit release([&] { jobs_free(&s); });
    const uint64_t n_recs = static_cast<uint64_t>(s.doc->objs.count > 0 ? s.doc->objs.count : 0);
    s.job_at = mem::calloc_array<int32_t>(n_recs);
    s.edit_at = mem::calloc_array<int32_t>(n_recs);
    if (!s.job_at || !s.edit_at || folium::obj_index_build(&s.ix, &s.doc->objs) != 0) return;
    bool ok = true;
    for (int32_t i = 0; ok && i < s.doc->pages.count; ++i) ok = read_page(&s, i);
    ok = ok && read_forms(&s);
    if (!ok) return;  // without memory, every image stays inline
    check_named(&s);
    int64_t next = s.doc->max_num + 1;
    if (s.doc->xref.cap > next) next = s.doc->xref.cap;
    const int64_t moved = assign(&s, &next);
    if (moved <= 0 || s.no_memory) return;
    int64_t len = 0;
    uint8_t *image = build_update(&s, &len);
    if (image == nullptr) return;
    // The update loaded as any document; should it not load with the same pages (which would be
    // a fault here), the run goes on with the document as it was.
    mem::owner<folium_doc> doc(mem::calloc_array<folium_doc>(1));
    mem::owner<replacement> reps;
    if (!doc) {
        free(image);
        return;
    }
    folium::load_options lo{};
    lo.lenient_pages = true;
    const int64_t input_len = s.doc->len;
    if (folium::load_owned(image, len, r->name, doc.get(), &lo) != 0 ||
        doc.get()->pages.count != s.doc->pages.count) {
        folium_doc_free(doc.get());
        return;
    }
    const int32_t count = doc.get()->objs.count > 0 ? doc.get()->objs.count : 0;
    reps.reset(mem::calloc_array<replacement>(static_cast<uint64_t>(count)));
    if (!reps) {
        folium_doc_free(doc.get());
        return;
    }
    folium::obj_index_free(&s.ix);
    folium_doc_free(r->doc);
    free(r->doc);
    r->doc = doc.release();
    free(r->reps);
    r->reps = reps.release();
    r->count = count;
    if (r->image_len == 0) r->image_len = input_len;
    r->stats.inline_images_moved = moved;
}

}  // namespace varnel
