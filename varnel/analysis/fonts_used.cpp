// The glyphs a document shows with each embedded font program (ISO 32000-1 §9.4, §9.6, §9.7,
// §12.5.5): a processor of the content-stream walker (folium/walk.h).
//
// Every content stream that can show text is read once per context: page contents with their
// inherited resources, form XObjects, soft-mask groups, pattern streams, annotation appearances
// (every state of /N, /R and /D) and the glyph procedures of Type 3 fonts. Tf selects a font
// (the walker keeps the selection in the graphics state, so q and Q save and restore it, and
// forms, patterns and glyph procedures start with their caller's), and the text-showing
// operators hand their codes to the font, which maps them to glyph ids (or, for Type 1
// programs, glyph names).
//
// Anything that leaves room for doubt keeps fonts whole: a stream that cannot be decoded or
// followed, an interactive form whose fields a viewer may fill with new text, an annotation a
// viewer may draw itself, a graphics state that sets a font, a code the font cannot map, a CMap
// other than Identity-H or Identity-V. The whole analysis gives up (and keeps every font) rather
// than guess: the walk is strict, and whatever it cannot follow halts it.
#include "varnel/analysis/analysis.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/walk.h"
#include "fonts/fonts.h"

namespace varnel {

using folium::decode_stream;
using folium::dict_iter;
using folium::token;
using folium::value_ref;
using folium::walk;
using folium::walk_frame;
using folium::WALK_NO_FONT;
using folium::WALK_UNKNOWN_FONT;

namespace {

// ---- The syntax readers of the document core ----

bool read_value(const folium_doc *doc, const folium_obj *rec, value_ref *out) {
    return folium::obj_value(doc, rec, out) != 0;
}
int64_t ref_num(const value_ref *v) {
    return folium::value_ref_num(v);
}
bool first_token(const value_ref *v, token *t) {
    return folium::value_token(v, t) != 0;
}
bool is_name(const value_ref *v, const token *t, const char *name) {
    return t->kind == folium::TOK_NAME && folium::name_is(v->data, t, name);
}
bool iter_begin(dict_iter *it, const value_ref *d) {
    return folium::dict_begin(it, d) != 0;
}
bool iter_next(dict_iter *it, token *k, value_ref *v) {
    return folium::dict_next(it, k, v) != 0;
}
bool next_token(folium::lexer *lx, token *t) {
    return folium::lex_token(lx, t) != 0;
}
bool next_object(folium::lexer *lx, token *t) {
    return folium::lex_object(lx, t) != 0;
}
int64_t str_bytes(const uint8_t *data, const token *t, uint8_t *out, int64_t cap) {
    return folium::string_bytes(data, t, out, cap);
}

// ---- Analysis state ----

enum font_kind : int32_t {
    FONT_NONE,       // not embedded, or nothing this analysis keeps track of
    FONT_SIMPLE,     // Type1, MMType1, TrueType with an embedded program
    FONT_COMPOSITE,  // Type0 under Identity-H or Identity-V
    FONT_TYPE3,
    FONT_DOUBT  // cannot be followed: showing text with it puts the document in doubt
};

// What a simple font's code stands for: a glyph name from /Encoding (a static table's string
// or a name token in the document, its '/' left out), or none.
struct code_name {
    const char *name;
    uint32_t len;
};

struct font_entry {
    const uint8_t *data;  // the font dictionary's value, which identifies the font
    int64_t start;
    font_kind kind;
    int32_t prog;  // index into the plan's programs, -1 for none
    value_ref dict;
    uint8_t seen[32];   // simple fonts: codes already mapped
    bool has_encoding;  // an /Encoding that names glyphs (ISO 32000-1 §9.6.6.2)
    code_name names[256];
    // Composite fonts: each route a reader may take from CID to glyph id, all of them kept.
    uint8_t *cid_map;  // decoded /CIDToGIDMap stream, owned; null for none or Identity
    uint64_t cid_map_len;
    bool cid_as_gid;        // CIDs taken as glyph ids (Identity map, CFF not CID-keyed, an sfnt)
    uint16_t *cid_charset;  // over a CID-keyed CFF: CID to glyph id through its charset, owned
};

constexpr int32_t MAX_FONTS = 4096;  // font dictionaries followed per document

// The processor's state; the font ids it gives the walker index `fonts`.
struct usage {
    walk *w;
    font_plan *plan;
    font_entry *fonts;  // owned, font_cap entries
    int32_t font_count, font_cap;
    bool no_memory;
    value_ref form_da;  // the interactive form's default /DA, the fields' fallback
    bool has_form_da;
    doubt_reason halt_why;  // why the walk was halted, when this analysis halted it
};

// Halts the walk, noting why (the first reason stays).
void halt(usage *u, walk *w, doubt_reason why) {
    if (u->halt_why == DOUBT_NONE) u->halt_why = why;
    walk_halt(w);
}

bool get_uint(usage *u, const value_ref *dict, const char *key, uint64_t *out) {
    value_ref v{};
    token t{};
    if (!walk_get(u->w, dict, key, &v, &t) || t.kind != folium::TOK_NUMBER || !t.is_int ||
        t.num < 0 || t.num > 1e15)
        return false;
    *out = static_cast<uint64_t>(t.num);
    return true;
}

// ---- Font programs ----

font_program *program_of(usage *u, int32_t i) {
    return i >= 0 ? &u->plan->progs[i] : nullptr;
}

void doubt_program(usage *u, int32_t i, whole_reason why) {
    if (i < 0) return;
    font_program *p = &u->plan->progs[i];
    if (!p->all_glyphs) p->why = why;
    p->all_glyphs = true;
}

void mark_whole(font_program *p, whole_reason why) {
    if (!p->all_glyphs) p->why = why;
    p->all_glyphs = true;
}

void keep_gid(font_program *p, uint32_t gid) {
    if (gid < MAX_GLYPHS)
        p->keep[gid >> 3] = static_cast<uint8_t>(p->keep[gid >> 3] | 1u << (gid & 7));
}

// Adds a Type 1 glyph name to the program's kept names (once).
bool keep_name(usage *u, font_program *p, const char *name, uint32_t len) {
    int64_t at = 0;
    for (uint32_t i = 0; i < p->name_count; i++) {
        int64_t l = static_cast<int64_t>(strlen(p->names + at));
        if (l == len && memcmp(p->names + at, name, len) == 0) return true;
        at += l + 1;
    }
    int64_t need = p->names_len + len + 1;
    if (need > p->names_cap) {
        int64_t cap = p->names_cap == 0 ? 1024 : p->names_cap * 2;
        while (cap < need) cap *= 2;
        void *q = realloc(p->names, static_cast<size_t>(cap));
        if (q == nullptr) {
            u->no_memory = true;
            return false;
        }
        p->names = static_cast<char *>(q);
        p->names_cap = cap;
    }
    memcpy(p->names + p->names_len, name, len);
    p->names[p->names_len + len] = '\0';
    p->names_len = need;
    p->name_count++;
    return true;
}

// The program of the font descriptor `desc`: its index in the plan (added on first sight), -1
// when nothing is embedded, -2 when the program cannot be handled (the font is then in doubt).
// Notes that the descriptor object `rec` (null for a direct dictionary) names program p.
void note_descriptor(usage *u, font_program *p, const folium_obj *rec) {
    if (rec == nullptr) {
        p->direct_descriptor = true;
        return;
    }
    for (int32_t i = 0; i < p->descriptor_count; i++)
        if (p->descriptors[i] == rec->num) return;
    if (p->descriptor_count == p->descriptor_cap) {
        const int32_t cap = p->descriptor_cap == 0 ? 4 : p->descriptor_cap * 2;
        void *q = realloc(p->descriptors, sizeof(int64_t) * static_cast<size_t>(cap));
        if (q == nullptr) {
            u->no_memory = true;
            return;
        }
        p->descriptors = static_cast<int64_t *>(q);
        p->descriptor_cap = cap;
    }
    p->descriptors[p->descriptor_count++] = rec->num;
}

// Notes that a CIDFontType2 drawing program p maps its CIDs through stream `num`.
void note_cid_map(usage *u, font_program *p, int64_t num) {
    for (int32_t i = 0; i < p->cid_map_count; i++)
        if (p->cid_maps[i] == num) return;
    if (p->cid_map_count == p->cid_map_cap) {
        const int32_t cap = p->cid_map_cap == 0 ? 2 : p->cid_map_cap * 2;
        void *q = realloc(p->cid_maps, sizeof(int64_t) * static_cast<size_t>(cap));
        if (q == nullptr) {
            u->no_memory = true;
            return;
        }
        p->cid_maps = static_cast<int64_t *>(q);
        p->cid_map_cap = cap;
    }
    p->cid_maps[p->cid_map_count++] = num;
}

int32_t descriptor_program(usage *u, const value_ref *desc, const folium_obj *desc_rec) {
    static const char *const keys[3] = {"FontFile", "FontFile2", "FontFile3"};
    int32_t found = -1;
    for (int k = 0; k < 3; k++) {
        value_ref v{};
        if (!walk_lookup(u->w, desc, keys[k], &v)) continue;
        if (found != -1) return -2;  // two programs for one font
        int64_t num = ref_num(&v);
        const folium_obj *rec = num > 0 ? walk_find(u->w, num) : nullptr;
        value_ref sd{};
        if (rec == nullptr || !rec->has_stream || rec->dict_pos < 0 ||
            !read_value(u->w->doc, rec, &sd))
            return -2;
        program_kind kind = PROG_TYPE1;
        if (k == 1) {
            kind = PROG_TRUETYPE;
        } else if (k == 2) {
            if (walk_get_name_is(u->w, &sd, "Subtype", "Type1C") ||
                walk_get_name_is(u->w, &sd, "Subtype", "CIDFontType0C"))
                kind = PROG_CFF;
            else if (walk_get_name_is(u->w, &sd, "Subtype", "OpenType"))
                kind = PROG_OPENTYPE;
            else
                return -2;
        }
        font_plan *plan = u->plan;
        int32_t idx = -1;
        for (int32_t i = 0; i < plan->count; i++)
            if (plan->progs[i].num == num) idx = i;
        if (idx >= 0) {
            // One program read as two kinds stays as stored.
            if (plan->progs[idx].kind != kind) plan->progs[idx].doubt = true;
            note_descriptor(u, &plan->progs[idx], desc_rec);
            found = idx;
            continue;
        }
        if (plan->count == plan->cap) {
            int32_t cap = plan->cap == 0 ? 16 : plan->cap * 2;
            void *q = realloc(plan->progs, sizeof(font_program) * static_cast<size_t>(cap));
            if (q == nullptr) {
                u->no_memory = true;
                return -2;
            }
            plan->progs = static_cast<font_program *>(q);
            plan->cap = cap;
        }
        font_program p{};
        p.num = num;
        p.same_as = -1;
        p.kind = kind;
        p.keep = mem::calloc_array<uint8_t>(MAX_GLYPHS / 8);
        if (p.keep == nullptr) {
            u->no_memory = true;
            return -2;
        }
        keep_gid(&p, 0);
        int32_t pred = 0;
        int64_t row_bytes = 0;
        p.bytes = decode_stream(rec, u->w->doc->data, u->w->doc->len, &p.len, &pred, &row_bytes);
        if (p.bytes == nullptr || !walk_charge(u->w, static_cast<int64_t>(p.len)))
            mark_whole(&p, WHOLE_PROGRAM);
        // An embedded collection is read as its first face, which is what the route writes.
        if (kind != PROG_TYPE1 && kind != PROG_CFF && p.bytes != nullptr &&
            fonts::is_collection(p.bytes, p.len)) {
            uint8_t *face = nullptr;
            uint64_t face_len = 0;
            if (fonts::collection_face(p.bytes, p.len, &face, &face_len) == fonts::OK) {
                free(p.bytes);
                p.bytes = face;
                p.len = face_len;
            } else {
                mark_whole(&p, WHOLE_PROGRAM);
            }
        }
        if (kind == PROG_TYPE1 &&
            (!get_uint(u, &sd, "Length1", &p.len1) || !get_uint(u, &sd, "Length2", &p.len2)))
            mark_whole(&p, WHOLE_PROGRAM);
        if (kind == PROG_TYPE1 && p.bytes != nullptr && !p.all_glyphs &&
            !fonts::type1_find_parts(p.bytes, p.len, &p.len1, &p.len2))
            mark_whole(&p, WHOLE_PROGRAM);
        plan->progs[plan->count] = p;
        note_descriptor(u, &plan->progs[plan->count], desc_rec);
        found = plan->count++;
    }
    return found;
}

// ---- Fonts ----

// Reads a simple font's /Encoding into e->names: a predefined encoding's name, or a dictionary
// with /BaseEncoding and /Differences (§9.6.6.1). False when it cannot be read.
bool read_encoding(usage *u, font_entry *e) {
    value_ref v{};
    token t{};
    value_ref raw{};
    if (!walk_lookup(u->w, &e->dict, "Encoding", &raw)) return true;  // the program's own encoding
    if (!walk_resolve(u->w, &raw, &v) || !first_token(&v, &t)) return false;
    value_ref base = v;
    token bt = t;
    value_ref diffs{};
    token dt{};
    bool has_diffs = false;
    if (t.kind == folium::TOK_DICT) {
        if (!walk_get(u->w, &v, "BaseEncoding", &base, &bt)) bt.kind = folium::TOK_END;
        has_diffs = walk_get(u->w, &v, "Differences", &diffs, &dt);
        if (has_diffs && dt.kind != folium::TOK_ARRAY) return false;
    } else if (t.kind != folium::TOK_NAME) {
        return false;
    }
    if (bt.kind == folium::TOK_NAME) {
        fonts::encoding_id id = fonts::STANDARD_ENCODING;
        if (is_name(&base, &bt, "WinAnsiEncoding"))
            id = fonts::WIN_ANSI_ENCODING;
        else if (is_name(&base, &bt, "MacRomanEncoding"))
            id = fonts::MAC_ROMAN_ENCODING;
        else if (!is_name(&base, &bt, "StandardEncoding"))
            return false;  // MacExpertEncoding or an unknown name
        for (int c = 0; c < 256; c++) {
            const char *g = fonts::encoding_glyph_name(id, static_cast<uint8_t>(c));
            e->names[c] = code_name{g, g ? static_cast<uint32_t>(strlen(g)) : 0};
        }
        e->has_encoding = true;
    } else if (bt.kind != folium::TOK_END) {
        return false;
    }
    if (!has_diffs) return true;
    // Differences: a code, then the names for it and the codes after it.
    folium::lexer lx{diffs.data, dt.end - 1, dt.start + 1};
    token x{};
    int64_t code = -1;
    while (next_token(&lx, &x)) {
        if (x.kind == folium::TOK_NUMBER) {
            if (!x.is_int || x.num < 0 || x.num > 255) return false;
            code = static_cast<int64_t>(x.num);
        } else if (x.kind == folium::TOK_NAME) {
            if (code < 0) return false;
            const char *n = reinterpret_cast<const char *>(diffs.data + x.start + 1);
            uint32_t len = static_cast<uint32_t>(x.end - x.start - 1);
            // Names with #xx escapes are not decoded here: such a font stays whole.
            if (memchr(n, '#', len) != nullptr) return false;
            if (code <= 255) e->names[code] = code_name{n, len};
            code++;
        } else {
            return false;
        }
    }
    e->has_encoding = true;
    return true;
}

// The font entry of the font dictionary value d (added on first sight): its index, or -1 when
// the analysis gave up.
int32_t font_index(usage *u, const value_ref *d) {
    for (int32_t i = 0; i < u->font_count; i++)
        if (u->fonts[i].data == d->data && u->fonts[i].start == d->start) return i;
    if (u->font_count == MAX_FONTS) {
        halt(u, u->w, DOUBT_FONTS);
        return -1;
    }
    if (u->font_count == u->font_cap) {
        int32_t cap = u->font_cap == 0 ? 16 : u->font_cap * 2;
        void *q = realloc(u->fonts, sizeof(font_entry) * static_cast<size_t>(cap));
        if (q == nullptr) {
            u->no_memory = true;
            halt(u, u->w, DOUBT_FONTS);
            return -1;
        }
        u->fonts = static_cast<font_entry *>(q);
        u->font_cap = cap;
    }
    font_entry *e = &u->fonts[u->font_count];
    memset(e, 0, sizeof *e);
    e->data = d->data;
    e->start = d->start;
    e->dict = *d;
    e->prog = -1;
    e->kind = FONT_DOUBT;
    int32_t index = u->font_count++;
    value_ref desc{};
    if (walk_get_name_is(u->w, d, "Subtype", "Type3")) {
        e->kind = FONT_TYPE3;
    } else if (walk_get_name_is(u->w, d, "Subtype", "Type0")) {
        value_ref arr{}, cid{};
        token t{}, first{};
        if (!walk_get(u->w, d, "DescendantFonts", &arr, &t) || t.kind != folium::TOK_ARRAY)
            return index;
        folium::lexer lx{arr.data, t.end - 1, t.start + 1};
        value_ref item{arr.data, 0, 0};
        if (!next_object(&lx, &first)) return index;
        item.start = first.start;
        item.end = first.end;
        if (first.kind == folium::TOK_NUMBER) {
            token g{}, r{};
            if (!next_token(&lx, &g) || !next_token(&lx, &r)) return index;
            item.end = r.end;
        }
        token ct{};
        if (!walk_resolve(u->w, &item, &cid) || !first_token(&cid, &ct) ||
            ct.kind != folium::TOK_DICT)
            return index;
        const folium_obj *desc_rec = nullptr;
        if (!walk_get_dict(u->w, &cid, "FontDescriptor", &desc, &desc_rec)) return index;
        int32_t prog = descriptor_program(u, &desc, desc_rec);
        if (prog == -1) {
            e->kind = FONT_NONE;
            return index;
        }
        if (prog < 0) return index;
        e->prog = prog;
        font_program *p = program_of(u, prog);
        // ISO 32000-1 §9.7.5.2: under Identity-H and Identity-V, two-byte codes are CIDs.
        if (!walk_get_name_is(u->w, d, "Encoding", "Identity-H") &&
            !walk_get_name_is(u->w, d, "Encoding", "Identity-V")) {
            doubt_program(u, prog, WHOLE_CMAP);
            return index;
        }
        if (walk_get_name_is(u->w, &cid, "Subtype", "CIDFontType2")) {
            if (p->kind != PROG_TRUETYPE && p->kind != PROG_OPENTYPE) {
                doubt_program(u, prog, WHOLE_CID_FONT);
                return index;
            }
            value_ref mv{}, m{};
            const folium_obj *mrec = nullptr;
            token mt{};
            if (!walk_lookup(u->w, &cid, "CIDToGIDMap", &mv) ||
                (walk_resolve(u->w, &mv, &m, &mrec) && first_token(&m, &mt) &&
                 is_name(&m, &mt, "Identity"))) {
                e->cid_as_gid = true;
            } else if (mrec != nullptr && mrec->has_stream) {
                int32_t pred = 0;
                int64_t rb = 0;
                e->cid_map = decode_stream(mrec, u->w->doc->data, u->w->doc->len, &e->cid_map_len,
                                           &pred, &rb);
                if (e->cid_map == nullptr) {
                    doubt_program(u, prog, WHOLE_CID_FONT);
                    return index;
                }
                note_cid_map(u, p, mrec->num);
            } else {
                doubt_program(u, prog, WHOLE_CID_FONT);
                return index;
            }
            // An sfnt whose outlines are a `CFF ` table is read by some readers as the CFF font
            // it holds (ISO 32000-1 §9.7.4.2 for CIDFontType0): a CID-keyed one maps CIDs through
            // its charset, another takes them as glyph ids, whatever the /CIDToGIDMap says.
            uint64_t cff_off = 0, cff_len = 0;
            const int has_cff = p->bytes != nullptr
                                    ? fonts::sfnt_cff_table(p->bytes, p->len, &cff_off, &cff_len)
                                    : 0;
            if (has_cff < 0) {
                doubt_program(u, prog, WHOLE_CID_FONT);
                return index;
            }
            if (has_cff == 1) {
                e->cid_charset = fonts::cff_cid_map(p->bytes, p->len);
                e->cid_as_gid = true;
            }
        } else if (walk_get_name_is(u->w, &cid, "Subtype", "CIDFontType0")) {
            // A CFF that is CID-keyed maps CIDs to glyphs through its charset; one that is not is
            // indexed by CID directly (ISO 32000-1 §9.7.4.2).
            if ((p->kind != PROG_CFF && p->kind != PROG_OPENTYPE) || p->bytes == nullptr) {
                doubt_program(u, prog, WHOLE_CID_FONT);
                return index;
            }
            e->cid_charset = fonts::cff_cid_map(p->bytes, p->len);
            uint32_t gid = 0;
            if (e->cid_charset == nullptr &&
                (p->kind != PROG_CFF ||
                 fonts::cff_name_gid(p->bytes, p->len, ".notdef", 7, &gid) < 0)) {
                doubt_program(u, prog, WHOLE_CID_FONT);
                return index;
            }
            // A CFF inside an sfnt is drawn by glyph id by readers that leave the charset to
            // the sfnt's font engine, so there the CID is kept as a glyph id too.
            e->cid_as_gid = e->cid_charset == nullptr || p->kind == PROG_OPENTYPE;
        } else {
            doubt_program(u, prog, WHOLE_CID_FONT);
            return index;
        }
        if (e->cid_as_gid) p->by_gid = true;
        e->kind = FONT_COMPOSITE;
    } else {
        const folium_obj *desc_rec = nullptr;
        if (!walk_get_dict(u->w, d, "FontDescriptor", &desc, &desc_rec)) {
            e->kind = FONT_NONE;  // a standard 14 font (§9.6.2.2): nothing embedded
            return index;
        }
        int32_t prog = descriptor_program(u, &desc, desc_rec);
        if (prog == -1) {
            e->kind = FONT_NONE;
            return index;
        }
        if (prog < 0) return index;
        e->prog = prog;
        program_of(u, prog)->by_code = true;
        if (!read_encoding(u, e)) {
            doubt_program(u, prog, WHOLE_ENCODING);
            return index;
        }
        e->kind = FONT_SIMPLE;
    }
    return index;
}

// The name a simple font's code stands for: its /Encoding's, else (for name-keyed programs
// without an encoding of their own) Standard's.
code_name name_for(const font_entry *e, uint8_t c, bool standard) {
    if (e->has_encoding) return e->names[c];
    if (!standard) return code_name{nullptr, 0};
    const char *g = fonts::encoding_glyph_name(fonts::STANDARD_ENCODING, c);
    return code_name{g, g ? static_cast<uint32_t>(strlen(g)) : 0};
}

// ISO 32000-1 §9.6.6.4: symbol fonts often place their glyphs at U+F000 + code; readers try the
// 0xF100 and 0xF200 pages too.
constexpr uint32_t s_symbol_pages[4] = {0, 0xF000, 0xF100, 0xF200};
// The Unicode-platform (0,x) subtables that map codes; encoding 5 holds variation sequences.
constexpr uint16_t s_unicode_encodings[6] = {0, 1, 2, 3, 4, 6};

// The glyphs of one code of a simple sfnt font, gathered route by route.
struct sfnt_routes {
    font_program *p;
    const uint8_t *cff;  // the `CFF ` table's bytes, or null
    uint64_t cff_len;
    bool found;  // some route mapped the code
    bool bad;    // a subtable or table did not parse
};

void route_result(sfnt_routes *r, int rc, uint32_t gid) {
    if (rc < 0) r->bad = true;
    if (rc == 1) {
        keep_gid(r->p, gid);
        r->found = true;
    }
}

void route_cmap(sfnt_routes *r, uint16_t platform, uint16_t encoding, uint32_t code) {
    uint32_t gid = 0;
    const int rc =
        fonts::truetype_cmap_lookup(r->p->bytes, r->p->len, platform, encoding, code, &gid);
    route_result(r, rc, gid);
}

// Whether the font has a subtable by which readers map Unicode values (3,1), (3,10) or (0,x);
// -1 when the `cmap` does not parse.
int has_unicode_cmap(const font_program *p) {
    int any = 0;
    auto note = [&](uint16_t platform, uint16_t encoding) {
        const int r = fonts::truetype_has_cmap(p->bytes, p->len, platform, encoding);
        if (r < 0) any = -1;
        if (r == 1 && any == 0) any = 1;
    };
    note(3, 1);
    note(3, 10);
    for (uint16_t enc : s_unicode_encodings) note(0, enc);
    return any;
}

// Every route from the glyph name nm (len bytes): its Unicode value through (3,1), (3,10),
// (3,0) and (0,x), its MacRomanEncoding code through (1,0), the `post` names, a `CFF ` table's
// charset, and names such as "g12" or "glyph12" that some readers take as glyph ids. False when
// nothing here can tell which glyph a reader with a full glyph list (ISO 32000-1 §9.10.2) would
// map the name to: its Unicode value is unknown and no route by name found it.
bool route_name(sfnt_routes *r, const char *nm, uint32_t len) {
    font_program *p = r->p;
    bool named = false;
    uint32_t u = fonts::glyph_name_unicode(nm, len);
    // A name with a suffix ("a.sc") is read by some readers as the name before the period.
    const char *dot = static_cast<const char *>(memchr(nm, '.', len));
    if (u == 0 && dot != nullptr && dot > nm)
        u = fonts::glyph_name_unicode(nm, static_cast<uint32_t>(dot - nm));
    if (u != 0) {
        route_cmap(r, 3, 1, u);
        route_cmap(r, 3, 10, u);
        route_cmap(r, 3, 0, u);
        for (uint16_t enc : s_unicode_encodings) route_cmap(r, 0, enc, u);
    }
    const int mc = fonts::mac_roman_code(nm, len);
    if (mc >= 0) route_cmap(r, 1, 0, static_cast<uint32_t>(mc));
    uint32_t gid = 0;
    int rc = fonts::truetype_post_gid(p->bytes, p->len, nm, len, &gid);
    route_result(r, rc, gid);
    named = named || rc == 1;
    if (r->cff != nullptr) {
        rc = fonts::cff_name_gid(r->cff, r->cff_len, nm, len, &gid);
        route_result(r, rc, gid);
        named = named || rc == 1;
    }
    uint32_t digits = 0;
    for (const char *prefix : {"glyph", "gid", "cid", "g"}) {
        uint32_t pl = static_cast<uint32_t>(strlen(prefix));
        if (len > pl && len - pl <= 5 && memcmp(nm, prefix, pl) == 0) {
            digits = pl;
            break;
        }
    }
    uint32_t v = 0;
    for (uint32_t i = digits; digits > 0 && i < len; i++) {
        if (nm[i] < '0' || nm[i] > '9') {
            digits = 0;
            break;
        }
        v = v * 10 + static_cast<uint32_t>(nm[i] - '0');
    }
    if (digits > 0) {
        keep_gid(p, v);
        named = true;
    }
    return u != 0 || named;
}

// Keeps every glyph a viewer may take for code c of a simple sfnt font. Readers differ in which
// subtable they pick (by the font's symbolic flag, by the subtables present, or the first that
// maps the code), in whether they map names at all, and in reading an sfnt with a `CFF ` table as
// the CFF font it holds, so the union of all their routes is kept (ISO 32000-1 §9.6.6.4):
// - the code through (3,0) and each (0,x) at code and at 0xF000, 0xF100 and 0xF200 + code,
//   through (1,0) at code, and through (3,1) at code and at its code page 1252 value;
// - each name the code may stand for (the /Encoding's; where that gives none, Standard's,
//   WinAnsi's and MacRoman's), by route_name;
// - the built-in encoding of a `CFF ` table, and the code as a glyph id.
// False (the program stays whole) when a table does not parse, when a name's glyph cannot be
// told in a font that maps Unicode values, or when no route maps the code in a font with a cmap.
bool map_sfnt_code(font_program *p, const font_entry *e, uint8_t c) {
    sfnt_routes r{p, nullptr, 0, false, false};
    uint64_t cff_off = 0, cff_len = 0;
    const int has_cff = fonts::sfnt_cff_table(p->bytes, p->len, &cff_off, &cff_len);
    if (has_cff < 0) return false;
    if (has_cff == 1) {
        r.cff = p->bytes + cff_off;
        r.cff_len = cff_len;
    }
    for (uint32_t page : s_symbol_pages) {
        route_cmap(&r, 3, 0, page + c);
        for (uint16_t enc : s_unicode_encodings) route_cmap(&r, 0, enc, page + c);
    }
    route_cmap(&r, 1, 0, c);
    route_cmap(&r, 3, 1, c);
    const uint32_t u = fonts::cp1252_unicode(c);
    if (u != 0 && u != c) route_cmap(&r, 3, 1, u);
    const int unicode_cmap = has_unicode_cmap(p);
    if (unicode_cmap < 0) return false;
    code_name names[4] = {};
    uint32_t count = 0;
    if (e->has_encoding && e->names[c].name != nullptr && e->names[c].len > 0) {
        names[count++] = e->names[c];
    } else {
        for (fonts::encoding_id id :
             {fonts::STANDARD_ENCODING, fonts::WIN_ANSI_ENCODING, fonts::MAC_ROMAN_ENCODING}) {
            const char *g = fonts::encoding_glyph_name(id, c);
            if (g != nullptr) names[count++] = code_name{g, static_cast<uint32_t>(strlen(g))};
        }
    }
    for (uint32_t i = 0; i < count; i++)
        if (!route_name(&r, names[i].name, names[i].len) && unicode_cmap == 1) return false;
    if (r.cff != nullptr) {
        uint32_t gids[256];
        int predefined = 0;
        const int rc = fonts::cff_encoding(r.cff, r.cff_len, gids, &predefined);
        // The Expert encoding (0) is not tabulated: its glyphs cannot be told.
        if (rc <= 0) return false;
        if (predefined != 0 && gids[c] != 0) {
            keep_gid(p, gids[c]);
            r.found = true;
        }
    }
    if (r.bad) return false;
    // Readers that find no subtable to map through (or a symbolic font's code in none) take the
    // code as the glyph id; it is kept in every case, being at most 256 glyphs.
    keep_gid(p, c);
    if (fonts::truetype_has_cmap(p->bytes, p->len, 3, 1) == 0 &&
        fonts::truetype_has_cmap(p->bytes, p->len, 3, 0) == 0 &&
        fonts::truetype_has_cmap(p->bytes, p->len, 1, 0) == 0)
        r.found = true;
    return r.found;
}

// The same for a bare CFF (name-keyed) program: the encoding's name, the Standard name and the
// program's built-in encoding.
bool map_cff_code(font_program *p, const font_entry *e, uint8_t c) {
    bool found = false;
    uint32_t gid = 0;
    code_name cand[2] = {name_for(e, c, false),
                         {fonts::encoding_glyph_name(fonts::STANDARD_ENCODING, c), 0}};
    if (cand[1].name) cand[1].len = static_cast<uint32_t>(strlen(cand[1].name));
    for (const code_name &nm : cand) {
        if (nm.name == nullptr || nm.len == 0) continue;
        int rc = fonts::cff_name_gid(p->bytes, p->len, nm.name, nm.len, &gid);
        if (rc < 0) return false;
        if (rc == 1) {
            keep_gid(p, gid);
            found = true;
        }
    }
    uint32_t gids[256];
    int predefined = 0;
    if (fonts::cff_encoding(p->bytes, p->len, gids, &predefined) == 1 && predefined != 0 &&
        gids[c] != 0) {
        keep_gid(p, gids[c]);
        found = true;
    }
    return found;
}

// The same for a Type 1 program, by name: the encoding's name and the built-in encoding's.
bool map_type1_code(usage *u, font_program *p, const font_entry *e, uint8_t c) {
    fonts::name_span spans[256];
    int standard = 0;
    code_name cand[3] = {name_for(e, c, false), {nullptr, 0}, {nullptr, 0}};
    if (fonts::type1_encoding(p->bytes, p->len, p->len1, spans, &standard) < 0) return false;
    if (standard) {
        const char *g = fonts::encoding_glyph_name(fonts::STANDARD_ENCODING, c);
        cand[1] = code_name{g, g ? static_cast<uint32_t>(strlen(g)) : 0};
    } else if (spans[c].len > 0 && spans[c].off < p->len && spans[c].len <= p->len - spans[c].off) {
        cand[1] = code_name{reinterpret_cast<const char *>(p->bytes + spans[c].off), spans[c].len};
    }
    bool found = false;
    for (const code_name &nm : cand) {
        if (nm.name == nullptr || nm.len == 0) continue;
        int rc = fonts::type1_has_glyph(p->bytes, p->len, p->len1, p->len2, nm.name, nm.len);
        if (rc < 0) return false;
        if (rc == 1) {
            if (!keep_name(u, p, nm.name, nm.len)) return false;
            found = true;
        }
    }
    return found;
}

void show_codes(usage *u, int32_t font, const uint8_t *s, int64_t n) {
    font_entry *e = &u->fonts[font];
    font_program *p = program_of(u, e->prog);
    if (p == nullptr || p->all_glyphs) return;
    if (p->bytes == nullptr) {
        mark_whole(p, WHOLE_CODE);
        return;
    }
    if (e->kind == FONT_COMPOSITE) {
        if (n % 2 != 0) {
            mark_whole(p, WHOLE_CODE);
            return;
        }
        for (int64_t i = 0; i + 1 < n; i += 2) {
            uint32_t cid = static_cast<uint32_t>(s[i]) << 8 | s[i + 1];
            if (e->cid_charset != nullptr) keep_gid(p, e->cid_charset[cid]);
            if (e->cid_as_gid) keep_gid(p, cid);
            if (e->cid_map != nullptr) {
                // §9.7.4.2: two bytes per CID; a CID past the map's end has glyph 0.
                uint64_t at = uint64_t{cid} * 2;
                if (at + 1 < e->cid_map_len)
                    keep_gid(p, static_cast<uint32_t>(e->cid_map[at]) << 8 | e->cid_map[at + 1]);
            }
        }
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        uint8_t c = s[i];
        if (e->seen[c >> 3] & (1u << (c & 7))) continue;
        e->seen[c >> 3] = static_cast<uint8_t>(e->seen[c >> 3] | 1u << (c & 7));
        bool ok = false;
        if (p->kind == PROG_TRUETYPE || p->kind == PROG_OPENTYPE)
            ok = map_sfnt_code(p, e, c);
        else if (p->kind == PROG_CFF)
            ok = map_cff_code(p, e, c);
        else
            ok = map_type1_code(u, p, e, c);
        if (!ok) {
            mark_whole(p, WHOLE_CODE);
            return;
        }
    }
}

// ---- The hooks ----

// Shows the string s (bytes in f->data) with the current font: its codes go to the font's
// program, a Type 3 font's glyph procedures are all read.
void on_text(void *ctx, walk *w, const walk_frame *f, const token *s) {
    auto *u = static_cast<usage *>(ctx);
    const int32_t font = f->font;
    if (font == WALK_NO_FONT) return;
    if (font == WALK_UNKNOWN_FONT || u->fonts[font].kind == FONT_DOUBT) {
        halt(u, w, DOUBT_FONTS);
        return;
    }
    font_entry *e = &u->fonts[font];
    if (e->kind == FONT_NONE) return;
    if (e->kind == FONT_TYPE3) {
        // A copy: the procedures may add fonts, and so move the entries.
        const value_ref dict = e->dict;
        walk_glyph_procedures(w, f, &dict, font);
        return;
    }
    int64_t n = str_bytes(f->data, s, nullptr, 0);
    if (n <= 0) return;
    if (!walk_charge(w, n)) return;
    mem::owner<uint8_t> bytes(mem::alloc_array<uint8_t>(static_cast<uint64_t>(n)));
    if (!bytes) {
        u->no_memory = true;
        halt(u, w, DOUBT_FONTS);
        return;
    }
    str_bytes(f->data, s, bytes.get(), n);
    show_codes(u, font, bytes.get(), n);
}

// Whatever the walk cannot follow may show anything: the analysis gives up.
void on_unfollowed(void *ctx, walk *w, const value_ref *) {
    halt(static_cast<usage *>(ctx), w, DOUBT_UNFOLLOWED);
}

// The font a default appearance string sets (ISO 32000-1 §12.7.3.3: "/Name size Tf"): 1 and the
// name's token in *name (bytes in buf), 0 when the string sets none, -1 when it cannot be read.
int da_font(const uint8_t *buf, int64_t len, token *name) {
    folium::lexer lx{buf, len, 0};
    token t{}, last_name{}, last{};
    bool have_name = false, found = false;
    while (next_token(&lx, &t)) {
        if (t.kind == folium::TOK_KEYWORD && t.end - t.start == 2 && buf[t.start] == 'T' &&
            buf[t.start + 1] == 'f') {
            if (!have_name || last.kind != folium::TOK_NUMBER) return -1;
            *name = last_name;
            found = true;
        }
        if (t.kind == folium::TOK_NAME) {
            last_name = t;
            have_name = true;
        }
        last = t;
    }
    return found ? 1 : 0;
}

// Keeps whole the font program of font dictionary fd (a form may set new text with it); a font
// whose program cannot be told puts the document in doubt.
void doubt_font(usage *u, const value_ref *fd) {
    const int32_t i = font_index(u, fd);
    if (i < 0) return;
    doubt_program(u, u->fonts[i].prog, WHOLE_FORM);
    if (u->fonts[i].kind == FONT_DOUBT) halt(u, u->w, DOUBT_FORM);
}

// The fonts named `name` (bytes in data) in the /Resources of appearance stream dictionary s.
void doubt_named_font(usage *u, const value_ref *s, const uint8_t *data, const token *name) {
    value_ref res{}, fd{};
    const folium_obj *rec = nullptr;
    if (walk_get_dict(u->w, s, "Resources", &res) &&
        walk_named_resource(u->w, &res, "Font", data, name, &fd, &rec))
        doubt_font(u, &fd);
}

constexpr int MAX_FIELD_DEPTH = 32;  // /Parent hops followed for an inherited /DA

// An annotation a viewer may draw anew (a widget or free-text annotation, or one with a default
// appearance string) sets its new text in the font its /DA names (§12.7.3.3, inherited through
// the field's /Parent, else the form's). Viewers find that name in the form's /DR, whose fonts
// are all kept whole (acro_form), and some in the resources of the annotation's appearance
// streams: those are kept whole here. A /DA that cannot be read puts the document in doubt.
bool on_annotation(void *ctx, walk *w, const value_ref *annot, const value_ref *ap) {
    auto *u = static_cast<usage *>(ctx);
    value_ref da{};
    bool has_da = false;
    value_ref node = *annot;
    for (int depth = 0; depth < MAX_FIELD_DEPTH && !has_da; depth++) {
        has_da = walk_lookup(w, &node, "DA", &da);
        value_ref parent{};
        if (has_da || !walk_get_dict(w, &node, "Parent", &parent)) break;
        node = parent;
    }
    const bool drawn_anew = walk_get_name_is(w, annot, "Subtype", "Widget") ||
                            walk_get_name_is(w, annot, "Subtype", "FreeText");
    if (!has_da && drawn_anew && u->has_form_da) {
        da = u->form_da;
        has_da = true;
    }
    if (!has_da || ap == nullptr) return !w->halted;
    value_ref dv{};
    token st{};
    if (!walk_resolve(w, &da, &dv) || !first_token(&dv, &st) ||
        (st.kind != folium::TOK_STRING && st.kind != folium::TOK_HEX)) {
        halt(u, w, DOUBT_FORM);
        return false;
    }
    const int64_t n = str_bytes(dv.data, &st, nullptr, 0);
    if (n <= 0) return true;
    if (!walk_charge(w, n)) return false;
    mem::owner<uint8_t> buf(mem::alloc_array<uint8_t>(static_cast<uint64_t>(n)));
    if (!buf) {
        u->no_memory = true;
        halt(u, w, DOUBT_FORM);
        return false;
    }
    str_bytes(dv.data, &st, buf.get(), n);
    token name{};
    const int rc = da_font(buf.get(), n, &name);
    if (rc < 0) {
        halt(u, w, DOUBT_FORM);
        return false;
    }
    if (rc == 0) return true;
    // /N is one stream or a dictionary of appearance states, each a stream (§12.5.5).
    value_ref normal{}, res{};
    if (!walk_get_dict(w, ap, "N", &normal)) return !w->halted;
    if (walk_get_dict(w, &normal, "Resources", &res)) {
        doubt_named_font(u, &normal, buf.get(), &name);
        return !w->halted;
    }
    dict_iter it{};
    token k{};
    value_ref sv{};
    if (!iter_begin(&it, &normal)) return !w->halted;
    while (iter_next(&it, &k, &sv)) {
        value_ref state{};
        token t{};
        if (walk_resolve(w, &sv, &state) && first_token(&state, &t) && t.kind == folium::TOK_DICT)
            doubt_named_font(u, &state, buf.get(), &name);
    }
    return !w->halted;
}

int32_t on_font(void *ctx, walk *, const walk_frame *, const value_ref *font, const folium_obj *) {
    const int32_t i = font_index(static_cast<usage *>(ctx), font);
    return i >= 0 ? i : WALK_UNKNOWN_FONT;
}

// A graphics state that sets a font (§8.4.5) is not followed here.
void on_gstate(void *ctx, walk *w, const walk_frame *, const value_ref *gs) {
    value_ref unused{};
    if (walk_lookup(w, gs, "Font", &unused)) halt(static_cast<usage *>(ctx), w, DOUBT_GSTATE);
}

// The interactive form (§12.7.2): the fonts of its default resources, with which a viewer may
// set a field's new value, stay whole; its /DA is the fields' fallback (on_annotation).
void acro_form(usage *u) {
    const folium_obj *root = walk_find(u->w, u->w->doc->root);
    value_ref cat{}, form{}, dr{}, fonts_dict{};
    if (root == nullptr || !read_value(u->w->doc, root, &cat)) {
        halt(u, u->w, DOUBT_FORM);
        return;
    }
    if (!walk_get_dict(u->w, &cat, "AcroForm", &form)) return;
    u->has_form_da = walk_lookup(u->w, &form, "DA", &u->form_da);
    if (!walk_get_dict(u->w, &form, "DR", &dr) || !walk_get_dict(u->w, &dr, "Font", &fonts_dict))
        return;
    dict_iter it{};
    token k{};
    value_ref fv{};
    if (!iter_begin(&it, &fonts_dict)) return;
    while (iter_next(&it, &k, &fv)) {
        value_ref fd{};
        token ft{};
        if (!walk_resolve(u->w, &fv, &fd) || !first_token(&fd, &ft) || ft.kind != folium::TOK_DICT)
            continue;
        doubt_font(u, &fd);
    }
}

constexpr int32_t MAX_FONT_GROUPS = 64;  // representatives each program is compared with

// Whether program p may join a group: a TrueType program whose glyphs are certain, named only by
// descriptors that are objects of their own (which a writer can point elsewhere).
bool groupable(const font_program *p) {
    return p->kind == PROG_TRUETYPE && p->bytes != nullptr && !p->doubt && !p->all_glyphs &&
           !p->direct_descriptor && p->descriptor_count > 0;
}

// One font embedded many times (ISO 32000-1 §9.9): each program that fonts::sfnt_same_font finds
// the same font as an earlier one (by object number) names that one, the group's first, in
// same_as. The comparison asks for the same `cmap` and `post` when either program is drawn by
// code. Programs are compared with at most MAX_FONT_GROUPS representatives.
void group_programs(font_plan *plan) {
    int32_t reps[MAX_FONT_GROUPS];
    int32_t rep_count = 0;
    for (int32_t i = 0; i < plan->count; i++) {
        font_program *p = &plan->progs[i];
        if (!groupable(p)) continue;
        bool joined = false;
        for (int32_t r = 0; r < rep_count && !joined; r++) {
            const font_program *q = &plan->progs[reps[r]];
            const uint32_t flags = p->by_code || q->by_code ? fonts::SFNT_KEEP_CMAP : 0;
            if (fonts::sfnt_same_font(q->bytes, q->len, p->bytes, p->len, flags) == 1) {
                p->same_as = q->num;
                joined = true;
            }
        }
        if (!joined && rep_count < MAX_FONT_GROUPS) reps[rep_count++] = i;
    }
}

int cmp_program(const void *a, const void *b) {
    int64_t x = static_cast<const font_program *>(a)->num;
    int64_t y = static_cast<const font_program *>(b)->num;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

int font_plan_build(const folium_doc *doc, font_plan **out) {
    *out = nullptr;
    mem::owner<font_plan> owned(mem::calloc_array<font_plan>(1));
    if (!owned) return -1;
    font_plan *plan = owned.get();
    usage u{};
    u.plan = plan;
    folium::walk_hooks hooks{};
    hooks.ctx = &u;
    hooks.unfollowed = on_unfollowed;
    hooks.annotation = on_annotation;
    hooks.font = on_font;
    hooks.text = on_text;
    hooks.gstate = on_gstate;
    // Every appearance and pattern any reader may show, through every filter, and doubt at
    // anything odd; a stream shows the same glyphs again with the same font.
    const folium::walk_options opts{folium::WALK_STRICT | folium::WALK_ANY_FILTER |
                                        folium::WALK_EVERY_APPEARANCE | folium::WALK_MEMO_FONT,
                                    8192};
    walk w{};
    u.w = &w;
    auto done = mem::scope_exit([&] {
        for (int32_t i = 0; i < u.font_count; i++) {
            free(u.fonts[i].cid_map);
            free(u.fonts[i].cid_charset);
        }
        free(u.fonts);
        folium::walk_end(&w);
    });
    if (folium::walk_begin(&w, doc, &hooks, &opts) != 0) {
        font_plan_free(owned.release());
        return -1;
    }
    acro_form(&u);
    folium::walk_pages(&w);
    plan->doubt = w.halted;
    plan->why = !w.halted ? DOUBT_NONE : u.halt_why != DOUBT_NONE ? u.halt_why : DOUBT_UNFOLLOWED;
    if (u.no_memory || w.no_memory) {
        font_plan_free(owned.release());
        return -1;
    }
    if (plan->count > 1)
        qsort(plan->progs, static_cast<size_t>(plan->count), sizeof(font_program), cmp_program);
    group_programs(plan);
    *out = owned.release();
    return 0;
}

void font_plan_free(font_plan *plan) {
    if (plan == nullptr) return;
    for (int32_t i = 0; i < plan->count; i++) {
        free(plan->progs[i].bytes);
        free(plan->progs[i].keep);
        free(plan->progs[i].names);
        free(plan->progs[i].descriptors);
        free(plan->progs[i].cid_maps);
    }
    free(plan->progs);
    free(plan);
}

const font_program *font_plan_program(const font_plan *plan, int64_t num) {
    int32_t lo = 0, hi = plan->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (plan->progs[mid].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < plan->count && plan->progs[lo].num == num ? &plan->progs[lo] : nullptr;
}

bool font_plan_covers(const font_plan *plan, int64_t num) {
    if (plan == nullptr || plan->doubt) return false;
    const font_program *p = font_plan_program(plan, num);
    return p != nullptr && !p->doubt && !p->all_glyphs && p->bytes != nullptr;
}

}  // namespace varnel
