// The glyphs a document shows with each embedded font program (ISO 32000-1 §9.4, §9.6, §9.7,
// §12.5.5), and the replacement of those programs by subsets that keep glyph numbering.
//
// Every content stream that can show text is read once per context: page contents with their
// inherited resources, form XObjects, soft-mask groups, tiling patterns, annotation appearances
// (every state of /N, /R and /D) and the glyph procedures of Type 3 fonts. Tf selects a font
// (the selection is part of the graphics state, so q and Q save and restore it, and forms,
// patterns and glyph procedures start with their caller's), and the text-showing operators hand
// their codes to the font, which maps them to glyph ids (or, for Type 1 programs, glyph names).
//
// Anything that leaves room for doubt keeps fonts whole: a stream that cannot be decoded or
// followed, an interactive form whose fields a viewer may fill with new text, an annotation a
// viewer may draw itself, a code the font cannot map, a CMap other than Identity-H or
// Identity-V. The whole analysis gives up (and keeps every font) rather than guess.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/mem.h"
#include "folium/folium_impl.h"
#include "folium/walk.h"
#include "fonts/fonts.h"
#include "varnel/varnel_impl.h"

namespace varnel {

using folium::content_op;
using folium::content_reader;
using folium::dict_iter;
using folium::token;
using folium::value_ref;

enum program_kind : int32_t { PROG_TRUETYPE, PROG_OPENTYPE, PROG_CFF, PROG_TYPE1 };

// Glyph ids a keep bitmap covers: every id a TrueType or CFF font can have.
constexpr uint32_t MAX_GLYPHS = 65536;

struct font_program {
    int64_t num;  // the FontFile, FontFile2 or FontFile3 stream
    program_kind kind;
    bool doubt;      // leave whole
    uint8_t *bytes;  // decoded program, owned (null when it could not be decoded)
    uint64_t len;
    uint64_t len1, len2;  // Type 1: /Length1 and /Length2
    uint8_t *keep;        // MAX_GLYPHS bits, owned
    char *names;          // Type 1: the kept names, each NUL-terminated, owned
    int64_t names_len, names_cap;
    uint32_t name_count;
};

struct font_plan {
    font_program *progs;  // owned, sorted by num once built
    int32_t count, cap;
    bool doubt;  // the whole document is in doubt: subset nothing
};

namespace {

// ---- The content-stream reader and dictionary lookups of the document core ----
// Every call into them is in this block.

bool read_value(const folium_doc *doc, const folium_obj *rec, value_ref *out) {
    return folium::obj_value(doc, rec, out) != 0;
}
bool get(const value_ref *dict, const char *key, value_ref *out) {
    return folium::dict_get(dict, key, out) != 0;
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
bool same_name(const uint8_t *a, const token *ta, const uint8_t *b, const token *tb) {
    return folium::names_equal(a, ta, b, tb);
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
const uint8_t *stream_bytes(const folium_doc *doc, const folium_obj *rec, folium::buf *b,
                            int64_t *n) {
    const uint8_t *p = folium::content_stream_bytes(doc, rec, b, n);
    if (p != nullptr || rec == nullptr || !rec->has_stream) return p;
    // Other filter chains (ASCII85, LZW, predictors) through the general decoder.
    uint64_t len = 0;
    int32_t pred = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> d(decode_stream(rec, doc->data, doc->len, &len, &pred, &row_bytes));
    if (!d) return nullptr;
    folium::buf_bytes(b, d.get(), static_cast<int64_t>(len));
    if (b->data == nullptr) return nullptr;
    *n = b->size;
    return b->data;
}
void reader_begin(content_reader *r, const uint8_t *p, int64_t n) {
    folium::content_begin(r, p, n);
}
bool reader_next(content_reader *r, content_op *op) {
    return folium::content_next(r, op) != 0;
}
bool op_named(const content_reader *r, const content_op *op, const char *name) {
    return folium::op_is(r, op, name);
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
    uint8_t *cid_map;  // composite: decoded /CIDToGIDMap stream, owned; null for Identity
    uint64_t cid_map_len;
    bool cid_as_gid;        // composite: CIDs are glyph ids (Identity map, bare CFF not CID-keyed)
    uint16_t *cid_charset;  // composite over a CID-keyed CFF: CID to glyph id, owned
};

constexpr int32_t MAX_FONTS = 4096;  // font dictionaries followed per document
constexpr int32_t MEMO_SLOTS = 8192;
constexpr int MAX_DEPTH = folium::MAX_FORM_DEPTH;
constexpr int MAX_SAVES = 128;
constexpr int32_t NO_FONT = -1;
constexpr int32_t UNKNOWN_FONT = -2;  // Tf named a font that could not be found

struct memo_key {
    int64_t num;  // the stream, or -(font index + 1) for a Type 3 font's procedures
    const uint8_t *res;
    int64_t res_start;
    int32_t font;
    int32_t used;
};

struct walker {
    const folium_doc *doc;
    folium::obj_index ix;
    font_plan *plan;
    font_entry *fonts;  // owned, font_cap entries
    int32_t font_count, font_cap;
    memo_key *memo;  // MEMO_SLOTS, owned
    int32_t memo_count;
    int64_t path[MAX_DEPTH];
    int64_t budget;
    bool no_memory;
};

void give_up(walker *w) {
    w->plan->doubt = true;
}

bool charge(walker *w, int64_t n) {
    w->budget -= n > 0 ? n : 1;
    if (w->budget < 0) give_up(w);
    return !w->plan->doubt;
}

const folium_obj *find(const walker *w, int64_t num) {
    return folium::obj_index_find(&w->ix, &w->doc->objs, num);
}

// Follows "num gen R" to the value; rec receives the object it came from (null: direct).
bool resolve(walker *w, const value_ref *v, value_ref *out, const folium_obj **rec = nullptr) {
    value_ref cur = *v;
    if (rec) *rec = nullptr;
    for (int hop = 0; hop < 8; hop++) {
        int64_t num = ref_num(&cur);
        if (num < 0) {
            *out = cur;
            return true;
        }
        const folium_obj *r = find(w, num);
        if (r == nullptr || !read_value(w->doc, r, &cur)) return false;
        if (rec) *rec = r;
    }
    return false;
}

bool lookup(walker *w, const value_ref *dict, const char *key, value_ref *out) {
    return charge(w, dict->end - dict->start) && get(dict, key, out);
}

bool get_resolved(walker *w, const value_ref *dict, const char *key, value_ref *out, token *t,
                  const folium_obj **rec = nullptr) {
    value_ref v{};
    return lookup(w, dict, key, &v) && resolve(w, &v, out, rec) && first_token(out, t);
}

bool get_dict(walker *w, const value_ref *dict, const char *key, value_ref *out,
              const folium_obj **rec = nullptr) {
    token t{};
    return get_resolved(w, dict, key, out, &t, rec) && t.kind == folium::TOK_DICT;
}

bool get_name_is(walker *w, const value_ref *dict, const char *key, const char *name) {
    value_ref v{};
    token t{};
    return get_resolved(w, dict, key, &v, &t) && is_name(&v, &t, name);
}

bool get_uint(walker *w, const value_ref *dict, const char *key, uint64_t *out) {
    value_ref v{};
    token t{};
    if (!get_resolved(w, dict, key, &v, &t) || t.kind != folium::TOK_NUMBER || !t.is_int ||
        t.num < 0 || t.num > 1e15)
        return false;
    *out = static_cast<uint64_t>(t.num);
    return true;
}

// The named entry `t` (bytes in p) of the resource category `cat`: its value resolved.
bool named_resource(walker *w, const value_ref *res, const char *cat, const uint8_t *p,
                    const token *t, value_ref *out, const folium_obj **rec) {
    value_ref group{};
    if (res == nullptr || !get_dict(w, res, cat, &group)) return false;
    dict_iter it{};
    token k{};
    value_ref val{};
    if (!iter_begin(&it, &group)) return false;
    while (iter_next(&it, &k, &val)) {
        if (!charge(w, val.end - k.start)) return false;
        if (!same_name(p, t, group.data, &k)) continue;
        return resolve(w, &val, out, rec);
    }
    return false;
}

// ---- Font programs ----

font_program *program_of(walker *w, int32_t i) {
    return i >= 0 ? &w->plan->progs[i] : nullptr;
}

void doubt_program(walker *w, int32_t i) {
    if (i >= 0) w->plan->progs[i].doubt = true;
}

void keep_gid(font_program *p, uint32_t gid) {
    if (gid < MAX_GLYPHS)
        p->keep[gid >> 3] = static_cast<uint8_t>(p->keep[gid >> 3] | 1u << (gid & 7));
}

// Adds a Type 1 glyph name to the program's kept names (once).
bool keep_name(walker *w, font_program *p, const char *name, uint32_t len) {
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
            w->no_memory = true;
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

bool is_white(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}

// Checks a Type 1 program's /Length1 and /Length2 against its bytes (the Type 1 font format:
// cleartext through "eexec" and white space, the encrypted part, then zeros and "cleartomark")
// and, when they do not describe it, as some writers' do not, takes the parts from the bytes.
void type1_parts(font_program *p) {
    const uint8_t *b = p->bytes;
    const uint64_t n = p->len;
    if (p->len1 <= n && p->len2 <= n - p->len1 && p->len1 >= 5) {
        uint64_t i = p->len1;
        while (i > 0 && is_white(b[i - 1]) && p->len1 - i < 16) i--;
        if (i >= 5 && memcmp(b + i - 5, "eexec", 5) == 0) return;
    }
    uint64_t e = 0;
    while (e + 5 <= n && memcmp(b + e, "eexec", 5) != 0) e++;
    if (e + 5 > n) {
        p->doubt = true;
        return;
    }
    uint64_t len1 = e + 5;
    while (len1 < n && (b[len1] == '\r' || b[len1] == '\n' || b[len1] == ' ' || b[len1] == '\t'))
        len1++;
    // The trailer: 512 zeros (any white space between) and "cleartomark", from the end.
    uint64_t t = n;
    while (t >= 11 && memcmp(b + t - 11, "cleartomark", 11) != 0) t--;
    uint64_t end2 = n;
    if (t >= 11 && t - 11 >= len1) {
        uint64_t z = t - 11, zeros = 0;
        while (z > len1 && zeros < 512 && (b[z - 1] == '0' || is_white(b[z - 1]))) {
            if (b[z - 1] == '0') zeros++;
            z--;
        }
        while (z > len1 && is_white(b[z - 1])) z--;
        if (zeros == 512) end2 = z;
    }
    p->len1 = len1;
    p->len2 = end2 - len1;
}

// The program of the font descriptor `desc`: its index in the plan (added on first sight), -1
// when nothing is embedded, -2 when the program cannot be handled (the font is then in doubt).
int32_t descriptor_program(walker *w, const value_ref *desc) {
    static const char *const keys[3] = {"FontFile", "FontFile2", "FontFile3"};
    int32_t found = -1;
    for (int k = 0; k < 3; k++) {
        value_ref v{};
        if (!lookup(w, desc, keys[k], &v)) continue;
        if (found != -1) return -2;  // two programs for one font
        int64_t num = ref_num(&v);
        const folium_obj *rec = num > 0 ? find(w, num) : nullptr;
        value_ref sd{};
        if (rec == nullptr || !rec->has_stream || rec->dict_pos < 0 ||
            !read_value(w->doc, rec, &sd))
            return -2;
        program_kind kind = PROG_TYPE1;
        if (k == 1) {
            kind = PROG_TRUETYPE;
        } else if (k == 2) {
            if (get_name_is(w, &sd, "Subtype", "Type1C") ||
                get_name_is(w, &sd, "Subtype", "CIDFontType0C"))
                kind = PROG_CFF;
            else if (get_name_is(w, &sd, "Subtype", "OpenType"))
                kind = PROG_OPENTYPE;
            else
                return -2;
        }
        font_plan *plan = w->plan;
        int32_t idx = -1;
        for (int32_t i = 0; i < plan->count; i++)
            if (plan->progs[i].num == num) idx = i;
        if (idx >= 0) {
            if (plan->progs[idx].kind != kind) plan->progs[idx].doubt = true;
            found = idx;
            continue;
        }
        if (plan->count == plan->cap) {
            int32_t cap = plan->cap == 0 ? 16 : plan->cap * 2;
            void *q = realloc(plan->progs, sizeof(font_program) * static_cast<size_t>(cap));
            if (q == nullptr) {
                w->no_memory = true;
                return -2;
            }
            plan->progs = static_cast<font_program *>(q);
            plan->cap = cap;
        }
        font_program p{};
        p.num = num;
        p.kind = kind;
        p.keep = mem::calloc_array<uint8_t>(MAX_GLYPHS / 8);
        if (p.keep == nullptr) {
            w->no_memory = true;
            return -2;
        }
        keep_gid(&p, 0);
        int32_t pred = 0;
        int64_t row_bytes = 0;
        p.bytes = decode_stream(rec, w->doc->data, w->doc->len, &p.len, &pred, &row_bytes);
        if (p.bytes == nullptr || !charge(w, static_cast<int64_t>(p.len))) p.doubt = true;
        if (kind == PROG_TYPE1 &&
            (!get_uint(w, &sd, "Length1", &p.len1) || !get_uint(w, &sd, "Length2", &p.len2)))
            p.doubt = true;
        if (kind == PROG_TYPE1 && p.bytes != nullptr && !p.doubt) type1_parts(&p);
        plan->progs[plan->count] = p;
        found = plan->count++;
    }
    return found;
}

// ---- CID-keyed CFF charsets (the CFF specification, sections 5, 8, 9, 11 and 13) ----

uint32_t be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// The INDEX at *pos of cff[0..len): its count, the offset size and where its offsets start;
// *pos moves past it. False when it does not fit.
bool cff_index(const uint8_t *cff, uint64_t len, uint64_t *pos, uint32_t *count, uint64_t *data,
               uint32_t *off_size, uint64_t *offsets) {
    if (*pos + 2 > len) return false;
    *count = be(cff + *pos, 2);
    if (*count == 0) {
        *pos += 2;
        return true;
    }
    if (*pos + 3 > len) return false;
    *off_size = cff[*pos + 2];
    if (*off_size < 1 || *off_size > 4) return false;
    *offsets = *pos + 3;
    uint64_t table = uint64_t{*count + 1} * *off_size;
    if (*offsets + table > len) return false;
    *data = *offsets + table - 1;  // offsets count from 1
    uint64_t last = be(cff + *offsets + uint64_t{*count} * *off_size, static_cast<int>(*off_size));
    if (*data + last > len) return false;
    *pos = *data + last;
    return true;
}

// The CFF inside an sfnt (its `CFF ` table) or the bare CFF itself.
bool cff_of(const uint8_t *font, uint64_t len, const uint8_t **cff, uint64_t *cff_len) {
    if (len >= 12 && memcmp(font, "OTTO", 4) == 0) {
        uint32_t n = be(font + 4, 2);
        for (uint32_t i = 0; i < n; i++) {
            uint64_t at = 12 + uint64_t{i} * 16;
            if (at + 16 > len) return false;
            if (memcmp(font + at, "CFF ", 4) != 0) continue;
            uint64_t off = be(font + at + 8, 4), l = be(font + at + 12, 4);
            if (off > len || l > len - off) return false;
            *cff = font + off;
            *cff_len = l;
            return true;
        }
        return false;
    }
    *cff = font;
    *cff_len = len;
    return true;
}

// Of a CFF's Top DICT: whether it is CID-keyed (ROS), and its charset and CharStrings offsets.
bool cff_top(const uint8_t *cff, uint64_t len, bool *cid, uint64_t *charset, uint64_t *chars) {
    if (len < 4) return false;
    uint64_t pos = cff[2];
    uint32_t count = 0, off_size = 0;
    uint64_t data = 0, offsets = 0;
    if (!cff_index(cff, len, &pos, &count, &data, &off_size, &offsets)) return false;  // Name
    if (!cff_index(cff, len, &pos, &count, &data, &off_size, &offsets) || count < 1)
        return false;  // Top DICT
    uint64_t a = data + be(cff + offsets, static_cast<int>(off_size));
    uint64_t b = data + be(cff + offsets + off_size, static_cast<int>(off_size));
    if (a > b || b > len) return false;
    *cid = false;
    *charset = 0;
    *chars = 0;
    int64_t operands[48];
    int n = 0;
    for (uint64_t i = a; i < b;) {
        uint8_t b0 = cff[i];
        if (b0 <= 21) {
            uint32_t op = b0;
            if (b0 == 12) {
                if (i + 1 >= b) return false;
                op = 1200 + cff[i + 1];
                i++;
            }
            i++;
            if (op == 1230) *cid = true;
            if (op == 15 && n > 0) *charset = static_cast<uint64_t>(operands[n - 1]);
            if (op == 17 && n > 0) *chars = static_cast<uint64_t>(operands[n - 1]);
            n = 0;
            continue;
        }
        int64_t v = 0;
        if (b0 == 28 && i + 3 <= b) {
            v = static_cast<int16_t>(be(cff + i + 1, 2));
            i += 3;
        } else if (b0 == 29 && i + 5 <= b) {
            v = static_cast<int32_t>(be(cff + i + 1, 4));
            i += 5;
        } else if (b0 == 30) {
            // A real number: nibbles until the 0xf terminator; its value is not needed.
            i++;
            while (i < b && (cff[i] & 0x0F) != 0x0F && (cff[i] >> 4) != 0x0F) i++;
            i++;
        } else if (b0 >= 32 && b0 <= 246) {
            v = b0 - 139;
            i++;
        } else if (b0 >= 247 && b0 <= 250 && i + 2 <= b) {
            v = (b0 - 247) * 256 + cff[i + 1] + 108;
            i += 2;
        } else if (b0 >= 251 && b0 <= 254 && i + 2 <= b) {
            v = -(b0 - 251) * 256 - cff[i + 1] - 108;
            i += 2;
        } else {
            return false;
        }
        if (n < 48) operands[n++] = v;
    }
    return true;
}

// A CID-keyed CFF's map from CID to glyph id (new buffer of 65536 entries, 0 for CIDs without
// a glyph; caller frees), read from its charset (formats 0, 1 and 2). Null when the font is not
// CID-keyed or does not parse.
uint16_t *cff_cid_map(const uint8_t *font, uint64_t len) {
    const uint8_t *cff = nullptr;
    uint64_t n = 0;
    bool cid = false;
    uint64_t cs = 0, chars = 0;
    if (!cff_of(font, len, &cff, &n) || !cff_top(cff, n, &cid, &cs, &chars) || !cid || cs <= 2 ||
        chars == 0 || chars >= n)
        return nullptr;
    uint64_t pos = chars;
    uint32_t glyphs = 0, off_size = 0;
    uint64_t data = 0, offsets = 0;
    if (!cff_index(cff, n, &pos, &glyphs, &data, &off_size, &offsets) || glyphs == 0)
        return nullptr;
    mem::owner<uint16_t> map(mem::calloc_array<uint16_t>(MAX_GLYPHS));
    if (!map || cs >= n) return nullptr;
    uint8_t format = cff[cs];
    uint64_t at = cs + 1;
    uint32_t gid = 1;
    while (gid < glyphs) {
        uint32_t first = 0, count = 1;
        if (format == 0) {
            if (at + 2 > n) return nullptr;
            first = be(cff + at, 2);
            at += 2;
        } else if (format == 1 || format == 2) {
            int w = format == 1 ? 1 : 2;
            if (at + 2 + static_cast<uint64_t>(w) > n) return nullptr;
            first = be(cff + at, 2);
            count = be(cff + at + 2, w) + 1;
            at += 2 + static_cast<uint64_t>(w);
        } else {
            return nullptr;
        }
        for (uint32_t k = 0; k < count && gid < glyphs; k++, gid++)
            if (first + k < MAX_GLYPHS && map[first + k] == 0)
                map[first + k] = static_cast<uint16_t>(gid);
    }
    return map.release();
}

// ---- Glyph names and Unicode values (ISO 32000-1 §9.10.2, Annex D) ----

// Windows code page 1252 at 0x80..0x9F; the other WinAnsi codes are their Unicode values.
constexpr uint16_t s_cp1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

struct named_char {
    const char *name;
    uint16_t u;
};
// Names of the Standard and MacRoman encodings that WinAnsi lacks.
constexpr named_char s_extra_names[] = {
    {"fi", 0xFB01},           {"fl", 0xFB02},        {"dotlessi", 0x0131},
    {"Lslash", 0x0141},       {"lslash", 0x0142},    {"fraction", 0x2044},
    {"breve", 0x02D8},        {"dotaccent", 0x02D9}, {"ring", 0x02DA},
    {"hungarumlaut", 0x02DD}, {"ogonek", 0x02DB},    {"caron", 0x02C7},
    {"Delta", 0x2206},        {"Omega", 0x2126},     {"pi", 0x03C0},
    {"partialdiff", 0x2202},  {"product", 0x220F},   {"summation", 0x2211},
    {"radical", 0x221A},      {"infinity", 0x221E},  {"integral", 0x222B},
    {"approxequal", 0x2248},  {"notequal", 0x2260},  {"lessequal", 0x2264},
    {"greaterequal", 0x2265}, {"lozenge", 0x25CA},   {"minus", 0x2212},
    {"apple", 0xF8FF},        {"nbspace", 0x00A0},   {"sfthyphen", 0x00AD}};

bool name_eq(const char *a, uint32_t alen, const char *b) {
    return strlen(b) == alen && memcmp(a, b, alen) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The Unicode value a glyph name stands for: "uniXXXX", "uXXXX" to "uXXXXXX", or a name of the
// predefined encodings. 0 when unknown.
uint32_t name_unicode(const char *n, uint32_t len) {
    uint32_t from = 0;
    if (len == 7 && memcmp(n, "uni", 3) == 0) from = 3;
    if (len >= 5 && len <= 7 && n[0] == 'u' && n[1] != 'n') from = 1;
    if (from > 0) {
        uint32_t v = 0;
        bool hex = true;
        for (uint32_t i = from; i < len && hex; i++) {
            int d = hex_digit(n[i]);
            hex = d >= 0;
            v = v * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        if (hex) return v;  // else a name such as "ugrave"
    }
    for (int c = 32; c < 256; c++) {
        const char *g =
            fonts::encoding_glyph_name(fonts::WIN_ANSI_ENCODING, static_cast<uint8_t>(c));
        if (g == nullptr || !name_eq(n, len, g)) continue;
        return c >= 0x80 && c < 0xA0 ? s_cp1252_high[c - 0x80] : static_cast<uint32_t>(c);
    }
    for (const named_char &e : s_extra_names)
        if (name_eq(n, len, e.name)) return e.u;
    return 0;
}

// The MacRoman code of a glyph name, or -1.
int mac_roman_code(const char *n, uint32_t len) {
    for (int c = 0; c < 256; c++) {
        const char *g =
            fonts::encoding_glyph_name(fonts::MAC_ROMAN_ENCODING, static_cast<uint8_t>(c));
        if (g != nullptr && name_eq(n, len, g)) return c;
    }
    return -1;
}

// ---- Fonts ----

// Reads a simple font's /Encoding into e->names: a predefined encoding's name, or a dictionary
// with /BaseEncoding and /Differences (§9.6.6.1). False when it cannot be read.
bool read_encoding(walker *w, font_entry *e) {
    value_ref v{};
    token t{};
    value_ref raw{};
    if (!lookup(w, &e->dict, "Encoding", &raw)) return true;  // the program's own encoding
    if (!resolve(w, &raw, &v) || !first_token(&v, &t)) return false;
    value_ref base = v;
    token bt = t;
    value_ref diffs{};
    token dt{};
    bool has_diffs = false;
    if (t.kind == folium::TOK_DICT) {
        if (!get_resolved(w, &v, "BaseEncoding", &base, &bt)) bt.kind = folium::TOK_END;
        has_diffs = get_resolved(w, &v, "Differences", &diffs, &dt);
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
int32_t font_index(walker *w, const value_ref *d) {
    for (int32_t i = 0; i < w->font_count; i++)
        if (w->fonts[i].data == d->data && w->fonts[i].start == d->start) return i;
    if (w->font_count == MAX_FONTS) {
        give_up(w);
        return -1;
    }
    if (w->font_count == w->font_cap) {
        int32_t cap = w->font_cap == 0 ? 16 : w->font_cap * 2;
        void *q = realloc(w->fonts, sizeof(font_entry) * static_cast<size_t>(cap));
        if (q == nullptr) {
            w->no_memory = true;
            give_up(w);
            return -1;
        }
        w->fonts = static_cast<font_entry *>(q);
        w->font_cap = cap;
    }
    font_entry *e = &w->fonts[w->font_count];
    memset(e, 0, sizeof *e);
    e->data = d->data;
    e->start = d->start;
    e->dict = *d;
    e->prog = -1;
    e->kind = FONT_DOUBT;
    int32_t index = w->font_count++;
    value_ref desc{};
    if (get_name_is(w, d, "Subtype", "Type3")) {
        e->kind = FONT_TYPE3;
    } else if (get_name_is(w, d, "Subtype", "Type0")) {
        value_ref arr{}, cid{};
        token t{}, first{};
        if (!get_resolved(w, d, "DescendantFonts", &arr, &t) || t.kind != folium::TOK_ARRAY)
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
        if (!resolve(w, &item, &cid) || !first_token(&cid, &ct) || ct.kind != folium::TOK_DICT)
            return index;
        if (!get_dict(w, &cid, "FontDescriptor", &desc)) return index;
        int32_t prog = descriptor_program(w, &desc);
        if (prog == -1) {
            e->kind = FONT_NONE;
            return index;
        }
        if (prog < 0) return index;
        e->prog = prog;
        font_program *p = program_of(w, prog);
        // ISO 32000-1 §9.7.5.2: under Identity-H and Identity-V, two-byte codes are CIDs.
        if (!get_name_is(w, d, "Encoding", "Identity-H") &&
            !get_name_is(w, d, "Encoding", "Identity-V")) {
            doubt_program(w, prog);
            return index;
        }
        if (get_name_is(w, &cid, "Subtype", "CIDFontType2")) {
            if (p->kind != PROG_TRUETYPE && p->kind != PROG_OPENTYPE) {
                doubt_program(w, prog);
                return index;
            }
            value_ref mv{}, m{};
            const folium_obj *mrec = nullptr;
            token mt{};
            if (!lookup(w, &cid, "CIDToGIDMap", &mv) ||
                (resolve(w, &mv, &m, &mrec) && first_token(&m, &mt) &&
                 is_name(&m, &mt, "Identity"))) {
                e->cid_as_gid = true;
            } else if (mrec != nullptr && mrec->has_stream) {
                int32_t pred = 0;
                int64_t rb = 0;
                e->cid_map =
                    decode_stream(mrec, w->doc->data, w->doc->len, &e->cid_map_len, &pred, &rb);
                if (e->cid_map == nullptr) {
                    doubt_program(w, prog);
                    return index;
                }
            } else {
                doubt_program(w, prog);
                return index;
            }
        } else if (get_name_is(w, &cid, "Subtype", "CIDFontType0")) {
            // A CFF that is CID-keyed maps CIDs to glyphs through its charset; one that is not is
            // indexed by CID directly (ISO 32000-1 §9.7.4.2).
            if ((p->kind != PROG_CFF && p->kind != PROG_OPENTYPE) || p->bytes == nullptr) {
                doubt_program(w, prog);
                return index;
            }
            e->cid_charset = cff_cid_map(p->bytes, p->len);
            uint32_t gid = 0;
            if (e->cid_charset == nullptr &&
                (p->kind != PROG_CFF ||
                 fonts::cff_name_gid(p->bytes, p->len, ".notdef", 7, &gid) < 0)) {
                doubt_program(w, prog);
                return index;
            }
            e->cid_as_gid = e->cid_charset == nullptr;
        } else {
            doubt_program(w, prog);
            return index;
        }
        e->kind = FONT_COMPOSITE;
    } else {
        if (!get_dict(w, d, "FontDescriptor", &desc)) {
            e->kind = FONT_NONE;  // a standard 14 font (§9.6.2.2): nothing embedded
            return index;
        }
        int32_t prog = descriptor_program(w, &desc);
        if (prog == -1) {
            e->kind = FONT_NONE;
            return index;
        }
        if (prog < 0) return index;
        e->prog = prog;
        if (!read_encoding(w, e)) {
            doubt_program(w, prog);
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

// Keeps every glyph a viewer may take for code c of a simple sfnt font: readers differ in how
// they pick a subtable and how they map names, so the union of the routes of §9.6.6.4 is kept.
// False when no route maps the code.
bool map_sfnt_code(font_program *p, const font_entry *e, uint8_t c) {
    const uint8_t *f = p->bytes;
    uint64_t n = p->len;
    bool found = false;
    uint32_t gid = 0;
    auto add = [&](int rc) {
        if (rc == 1) {
            keep_gid(p, gid);
            found = true;
        }
        return rc;
    };
    if (add(fonts::truetype_symbolic_code_gid(f, n, c, &gid)) < 0) return false;
    code_name nm = name_for(e, c, true);
    uint32_t u = c >= 0x80 && c < 0xA0 ? s_cp1252_high[c - 0x80] : c;
    add(fonts::truetype_cmap_lookup(f, n, 3, 1, c, &gid));
    if (u != 0) add(fonts::truetype_cmap_lookup(f, n, 3, 1, u, &gid));
    if (nm.name != nullptr && nm.len > 0) {
        uint32_t nu = name_unicode(nm.name, nm.len);
        if (nu != 0) {
            add(fonts::truetype_cmap_lookup(f, n, 3, 1, nu, &gid));
            add(fonts::truetype_cmap_lookup(f, n, 3, 10, nu, &gid));
            add(fonts::truetype_cmap_lookup(f, n, 0, 3, nu, &gid));
        }
        int mc = mac_roman_code(nm.name, nm.len);
        if (mc >= 0) add(fonts::truetype_cmap_lookup(f, n, 1, 0, static_cast<uint32_t>(mc), &gid));
        add(fonts::truetype_post_gid(f, n, nm.name, nm.len, &gid));
        // Names such as "g12" or "glyph12" are read by some readers as glyph ids.
        uint32_t digits = 0;
        for (const char *prefix : {"glyph", "gid", "cid", "g"}) {
            uint32_t pl = static_cast<uint32_t>(strlen(prefix));
            if (nm.len > pl && nm.len - pl <= 5 && memcmp(nm.name, prefix, pl) == 0) {
                digits = pl;
                break;
            }
        }
        uint32_t v = 0;
        for (uint32_t i = digits; digits > 0 && i < nm.len; i++) {
            if (nm.name[i] < '0' || nm.name[i] > '9') {
                digits = 0;
                break;
            }
            v = v * 10 + static_cast<uint32_t>(nm.name[i] - '0');
        }
        if (digits > 0) keep_gid(p, v);
    }
    // Readers that find no subtable to map through (or a symbolic font's code in none) take the
    // code as the glyph id; it is kept in every case, being at most 256 glyphs.
    keep_gid(p, c);
    if (fonts::truetype_has_cmap(f, n, 3, 1) == 0 && fonts::truetype_has_cmap(f, n, 3, 0) == 0 &&
        fonts::truetype_has_cmap(f, n, 1, 0) == 0)
        found = true;
    return found;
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
bool map_type1_code(walker *w, font_program *p, const font_entry *e, uint8_t c) {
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
            if (!keep_name(w, p, nm.name, nm.len)) return false;
            found = true;
        }
    }
    return found;
}

void show_codes(walker *w, int32_t font, const uint8_t *s, int64_t n);

// ---- Content streams ----

void run_content(walker *w, const uint8_t *p, int64_t n, const value_ref *res, int depth,
                 int32_t font);

// Whether the (stream, resources, font) context was read already; remembers it otherwise.
bool memo_seen(walker *w, int64_t num, const value_ref *res, int32_t font) {
    if (w->memo == nullptr) return false;
    memo_key k{num, res ? res->data : nullptr, res ? res->start : -1, font, 1};
    uint64_t h = static_cast<uint64_t>(num) * 0x9E3779B97F4A7C15u;
    h = (h ^ static_cast<uint64_t>(k.res_start)) * 0x100000001B3u;
    h = (h ^ static_cast<uint64_t>(static_cast<uint32_t>(font))) * 0x100000001B3u;
    auto slot = static_cast<int32_t>(h % MEMO_SLOTS);
    for (int32_t probe = 0; probe < MEMO_SLOTS; probe++) {
        memo_key &s = w->memo[(slot + probe) % MEMO_SLOTS];
        if (!s.used) {
            if (w->memo_count >= MEMO_SLOTS / 2) return false;
            s = k;
            w->memo_count++;
            return false;
        }
        if (s.num == k.num && s.res == k.res && s.res_start == k.res_start && s.font == k.font)
            return true;
    }
    return false;
}

// Reads the content stream `rec` (a form, pattern, group, appearance or glyph procedure) with
// its own /Resources or, without them, parent_res.
void run_stream(walker *w, const folium_obj *rec, const value_ref *d, const value_ref *parent_res,
                int depth, int32_t font) {
    value_ref own{};
    bool has_own = get_dict(w, d, "Resources", &own);
    const value_ref *res = has_own ? &own : parent_res;
    if (depth >= MAX_DEPTH) {
        give_up(w);
        return;
    }
    for (int i = 0; i < depth; i++)
        if (w->path[i] == rec->num) {
            give_up(w);  // a cycle: readers differ in how far they follow it
            return;
        }
    if (memo_seen(w, rec->num, has_own ? &own : res, font)) return;
    folium::buf b{};
    int64_t n = 0;
    const uint8_t *bytes = stream_bytes(w->doc, rec, &b, &n);
    if (bytes == nullptr && rec->data_end > rec->data_start) {
        folium::buf_free(&b);
        give_up(w);
        return;
    }
    if (bytes != nullptr && charge(w, n)) {
        w->path[depth] = rec->num;
        run_content(w, bytes, n, res, depth + 1, font);
    }
    folium::buf_free(&b);
}

// The glyph procedures of a Type 3 font (§9.6.5): every one is read, with the font's resources
// or, without them, those of the stream that shows the text.
void run_type3(walker *w, int32_t font, const value_ref *res, int depth) {
    value_ref fd = w->fonts[font].dict;
    value_ref own{};
    bool has_own = get_dict(w, &fd, "Resources", &own);
    const value_ref *r = has_own ? &own : res;
    if (memo_seen(w, -(int64_t{font} + 1), r, NO_FONT)) return;
    value_ref procs{};
    dict_iter it{};
    token k{};
    value_ref v{};
    if (!get_dict(w, &fd, "CharProcs", &procs) || !iter_begin(&it, &procs)) return;
    while (iter_next(&it, &k, &v) && !w->plan->doubt) {
        value_ref pd{};
        const folium_obj *rec = nullptr;
        if (!resolve(w, &v, &pd, &rec) || rec == nullptr || !rec->has_stream) {
            give_up(w);
            return;
        }
        run_stream(w, rec, &pd, r, depth, NO_FONT);
    }
}

// Shows the string operand t (bytes in p) with the current font.
void show_string(walker *w, const uint8_t *p, const token *t, int32_t font, const value_ref *res,
                 int depth) {
    if (font == NO_FONT) return;
    if (font == UNKNOWN_FONT || w->fonts[font].kind == FONT_DOUBT) {
        give_up(w);
        return;
    }
    font_entry *e = &w->fonts[font];
    if (e->kind == FONT_NONE) return;
    if (e->kind == FONT_TYPE3) {
        run_type3(w, font, res, depth);
        return;
    }
    int64_t n = str_bytes(p, t, nullptr, 0);
    if (n <= 0) return;
    if (!charge(w, n)) return;
    mem::owner<uint8_t> s(mem::alloc_array<uint8_t>(static_cast<uint64_t>(n)));
    if (!s) {
        w->no_memory = true;
        give_up(w);
        return;
    }
    str_bytes(p, t, s.get(), n);
    show_codes(w, font, s.get(), n);
}

void show_codes(walker *w, int32_t font, const uint8_t *s, int64_t n) {
    font_entry *e = &w->fonts[font];
    font_program *p = program_of(w, e->prog);
    if (p == nullptr || p->doubt) return;
    if (p->bytes == nullptr) {
        p->doubt = true;
        return;
    }
    if (e->kind == FONT_COMPOSITE) {
        if (n % 2 != 0) {
            p->doubt = true;
            return;
        }
        for (int64_t i = 0; i + 1 < n; i += 2) {
            uint32_t cid = static_cast<uint32_t>(s[i]) << 8 | s[i + 1];
            uint32_t gid = cid;
            if (e->cid_charset != nullptr) {
                gid = e->cid_charset[cid];
            } else if (!e->cid_as_gid) {
                uint64_t at = uint64_t{cid} * 2;
                gid = at + 1 < e->cid_map_len
                          ? static_cast<uint32_t>(e->cid_map[at]) << 8 | e->cid_map[at + 1]
                          : 0;
            }
            keep_gid(p, gid);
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
            ok = map_type1_code(w, p, e, c);
        if (!ok) {
            p->doubt = true;
            return;
        }
    }
}

// "gs": a graphics state that sets a font is not followed here; one with a soft mask paints
// its group form (§11.6.5.2), which may show text.
void set_gstate(walker *w, const uint8_t *p, const token *t, const value_ref *res, int depth,
                int32_t font) {
    value_ref gs{}, unused{};
    const folium_obj *rec = nullptr;
    if (!named_resource(w, res, "ExtGState", p, t, &gs, &rec)) return;
    if (lookup(w, &gs, "Font", &unused)) {
        give_up(w);
        return;
    }
    value_ref mask{}, g{};
    const folium_obj *grec = nullptr;
    if (!get_dict(w, &gs, "SMask", &mask) || !get_dict(w, &mask, "G", &g, &grec)) return;
    if (grec == nullptr || !grec->has_stream) return;
    run_stream(w, grec, &g, res, depth, font);
}

void run_content(walker *w, const uint8_t *p, int64_t n, const value_ref *res, int depth,
                 int32_t font) {
    int32_t saved[MAX_SAVES];
    int32_t top = 0;
    content_reader r{};
    reader_begin(&r, p, n);
    content_op op{};
    while (!w->plan->doubt && reader_next(&r, &op)) {
        const token *last = op.count > 0 ? &op.operands[op.count - 1] : nullptr;
        if (op_named(&r, &op, "q")) {
            if (top == MAX_SAVES) {
                give_up(w);
                return;
            }
            saved[top++] = font;
        } else if (op_named(&r, &op, "Q")) {
            if (top > 0) font = saved[--top];
        } else if (op_named(&r, &op, "Tf")) {
            if (op.count < 2 || op.operands[op.count - 2].kind != folium::TOK_NAME) {
                font = UNKNOWN_FONT;
                continue;
            }
            value_ref fd{};
            const folium_obj *frec = nullptr;
            token ft{};
            font = UNKNOWN_FONT;
            if (named_resource(w, res, "Font", p, &op.operands[op.count - 2], &fd, &frec) &&
                first_token(&fd, &ft) && ft.kind == folium::TOK_DICT) {
                int32_t i = font_index(w, &fd);
                if (i >= 0) font = i;
            }
        } else if (op_named(&r, &op, "Tj") || op_named(&r, &op, "'") || op_named(&r, &op, "\"")) {
            if (last != nullptr &&
                (last->kind == folium::TOK_STRING || last->kind == folium::TOK_HEX))
                show_string(w, p, last, font, res, depth);
        } else if (op_named(&r, &op, "TJ")) {
            if (last == nullptr || last->kind != folium::TOK_ARRAY) continue;
            folium::lexer lx{p, last->end - 1, last->start + 1};
            token x{};
            while (next_object(&lx, &x) && !w->plan->doubt)
                if (x.kind == folium::TOK_STRING || x.kind == folium::TOK_HEX)
                    show_string(w, p, &x, font, res, depth);
        } else if (op_named(&r, &op, "Do")) {
            if (last == nullptr || last->kind != folium::TOK_NAME) continue;
            value_ref xd{};
            const folium_obj *xrec = nullptr;
            if (!named_resource(w, res, "XObject", p, last, &xd, &xrec) || xrec == nullptr ||
                !xrec->has_stream)
                continue;
            if (get_name_is(w, &xd, "Subtype", "Form")) run_stream(w, xrec, &xd, res, depth, font);
        } else if (op_named(&r, &op, "gs")) {
            if (last != nullptr && last->kind == folium::TOK_NAME)
                set_gstate(w, p, last, res, depth, font);
        } else if (op_named(&r, &op, "scn") || op_named(&r, &op, "SCN")) {
            if (last == nullptr || last->kind != folium::TOK_NAME) continue;
            value_ref pd{};
            const folium_obj *prec = nullptr;
            if (named_resource(w, res, "Pattern", p, last, &pd, &prec) && prec != nullptr &&
                prec->has_stream)
                run_stream(w, prec, &pd, res, depth, font);
        } else if (op_named(&r, &op, "BI")) {
            // The rest of the stream was taken as image data: what it shows is unknown.
            if (op.image_end == folium::IMAGE_END_LOST) give_up(w);
        }
    }
}

// ---- Pages, annotations and the interactive form ----

bool page_resources(walker *w, const value_ref *page, value_ref *out) {
    value_ref cur = *page;
    for (int level = 0; level < 64; level++) {
        if (get_dict(w, &cur, "Resources", out)) return true;
        value_ref parent{};
        if (!get_dict(w, &cur, "Parent", &parent)) return false;
        cur = parent;
    }
    return false;
}

// Reads a page's /Contents: one stream, or an array of them read as one (§7.7.3.3).
void page_contents(walker *w, const value_ref *page, const value_ref *res) {
    value_ref v{}, c{};
    const folium_obj *rec = nullptr;
    if (!get(page, "Contents", &v)) return;
    if (!resolve(w, &v, &c, &rec)) {
        give_up(w);
        return;
    }
    folium::buf all{};
    auto done = mem::scope_exit([&] { folium::buf_free(&all); });
    auto append = [&](const folium_obj *piece) {
        folium::buf tmp{};
        int64_t pn = 0;
        const uint8_t *bytes = piece ? stream_bytes(w->doc, piece, &tmp, &pn) : nullptr;
        if (bytes == nullptr || !charge(w, pn)) {
            give_up(w);
        } else {
            folium::buf_bytes(&all, bytes, pn);
            folium::buf_bytes(&all, "\n", 1);
            if (all.data == nullptr) {
                w->no_memory = true;
                give_up(w);
            }
        }
        folium::buf_free(&tmp);
    };
    token t{};
    if (rec != nullptr && rec->has_stream) {
        append(rec);
    } else if (first_token(&c, &t) && t.kind == folium::TOK_ARRAY) {
        folium::lexer lx{c.data, t.end - 1, t.start + 1};
        token num{}, g{}, r{};
        while (!w->plan->doubt && next_token(&lx, &num)) {
            if (num.kind != folium::TOK_NUMBER || !next_token(&lx, &g) || !next_token(&lx, &r)) {
                give_up(w);
                break;
            }
            value_ref ref{c.data, num.start, r.end};
            int64_t k = ref_num(&ref);
            append(k > 0 ? find(w, k) : nullptr);
        }
    } else {
        give_up(w);
    }
    if (!w->plan->doubt && all.data != nullptr) run_content(w, all.data, all.size, res, 0, NO_FONT);
}

// Reads one appearance entry: a stream, or a dictionary of appearance states (each read).
void appearance(walker *w, const value_ref *ap, const char *key) {
    value_ref v{}, a{};
    const folium_obj *rec = nullptr;
    if (!lookup(w, ap, key, &v)) return;
    token t{};
    if (!resolve(w, &v, &a, &rec) || !first_token(&a, &t)) {
        give_up(w);
        return;
    }
    if (rec != nullptr && rec->has_stream) {
        run_stream(w, rec, &a, nullptr, 0, NO_FONT);
        return;
    }
    dict_iter it{};
    token k{};
    value_ref sv{};
    if (t.kind != folium::TOK_DICT || !iter_begin(&it, &a)) {
        give_up(w);
        return;
    }
    while (!w->plan->doubt && iter_next(&it, &k, &sv)) {
        value_ref s{};
        const folium_obj *srec = nullptr;
        if (!resolve(w, &sv, &s, &srec)) {
            give_up(w);
            return;
        }
        if (srec != nullptr && srec->has_stream) run_stream(w, srec, &s, nullptr, 0, NO_FONT);
    }
}

// The page's annotations (§12.5): every appearance stream is read; one that a viewer may draw
// itself from a default appearance string (§12.7.3.3) puts the document in doubt.
void page_annotations(walker *w, const value_ref *page) {
    value_ref v{}, arr{};
    token t{};
    if (!get(page, "Annots", &v)) return;
    if (!resolve(w, &v, &arr) || !first_token(&arr, &t) || t.kind != folium::TOK_ARRAY) {
        give_up(w);
        return;
    }
    folium::lexer lx{arr.data, t.end - 1, t.start + 1};
    token e{};
    while (!w->plan->doubt && next_object(&lx, &e)) {
        value_ref item{arr.data, e.start, e.end}, annot{};
        if (e.kind == folium::TOK_NUMBER) {
            token g{}, r{};
            if (!next_token(&lx, &g) || !next_token(&lx, &r)) break;
            item.end = r.end;
        }
        token at{};
        if (!resolve(w, &item, &annot) || !first_token(&annot, &at) || at.kind != folium::TOK_DICT)
            continue;
        value_ref unused{}, ap{};
        bool has_ap = get_dict(w, &annot, "AP", &ap);
        if (lookup(w, &annot, "DA", &unused) ||
            (!has_ap && (get_name_is(w, &annot, "Subtype", "Widget") ||
                         get_name_is(w, &annot, "Subtype", "FreeText")))) {
            give_up(w);
            return;
        }
        if (!has_ap) continue;
        appearance(w, &ap, "N");
        appearance(w, &ap, "R");
        appearance(w, &ap, "D");
    }
}

// The interactive form (§12.7.2): fields whose values a viewer may show anew keep every font;
// without fields, the fonts of its default resources stay whole.
void acro_form(walker *w) {
    const folium_obj *root = find(w, w->doc->root);
    value_ref cat{}, form{}, fields{}, dr{}, fonts_dict{};
    token t{};
    if (root == nullptr || !read_value(w->doc, root, &cat)) {
        give_up(w);
        return;
    }
    if (!get_dict(w, &cat, "AcroForm", &form)) return;
    if (get_resolved(w, &form, "Fields", &fields, &t)) {
        if (t.kind != folium::TOK_ARRAY) {
            give_up(w);
            return;
        }
        folium::lexer lx{fields.data, t.end - 1, t.start + 1};
        token x{};
        if (next_token(&lx, &x)) {
            give_up(w);
            return;
        }
    }
    if (!get_dict(w, &form, "DR", &dr) || !get_dict(w, &dr, "Font", &fonts_dict)) return;
    dict_iter it{};
    token k{};
    value_ref fv{};
    if (!iter_begin(&it, &fonts_dict)) return;
    while (iter_next(&it, &k, &fv)) {
        value_ref fd{};
        token ft{};
        if (!resolve(w, &fv, &fd) || !first_token(&fd, &ft) || ft.kind != folium::TOK_DICT)
            continue;
        int32_t i = font_index(w, &fd);
        if (i >= 0) doubt_program(w, w->fonts[i].prog);
        if (i >= 0 && w->fonts[i].kind == FONT_DOUBT) give_up(w);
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
    walker w{};
    w.doc = doc;
    w.plan = plan;
    folium::obj_index_build(&w.ix, &doc->objs);
    w.memo = mem::calloc_array<memo_key>(MEMO_SLOTS);
    auto done = mem::scope_exit([&] {
        for (int32_t i = 0; i < w.font_count; i++) {
            free(w.fonts[i].cid_map);
            free(w.fonts[i].cid_charset);
        }
        free(w.fonts);
        free(w.memo);
        folium::obj_index_free(&w.ix);
    });
    int64_t extra = 0;
    w.budget = mem::mul_ok(doc->len, int64_t{8}, &extra) &&
                       mem::add_ok(extra, folium::MAX_CONTENT_BYTES, &extra)
                   ? extra
                   : INT64_MAX;
    acro_form(&w);
    for (int32_t i = 0; i < doc->pages.count && !plan->doubt; i++) {
        const folium_obj *rec = find(&w, doc->pages.items[i].num);
        value_ref page{}, res{};
        if (rec == nullptr || !read_value(doc, rec, &page)) {
            give_up(&w);
            break;
        }
        bool has_res = page_resources(&w, &page, &res);
        page_contents(&w, &page, has_res ? &res : nullptr);
        if (!plan->doubt) page_annotations(&w, &page);
    }
    if (w.no_memory) {
        font_plan_free(owned.release());
        return -1;
    }
    if (plan->count > 1)
        qsort(plan->progs, static_cast<size_t>(plan->count), sizeof(font_program), cmp_program);
    *out = owned.release();
    return 0;
}

void font_plan_free(font_plan *plan) {
    if (plan == nullptr) return;
    for (int32_t i = 0; i < plan->count; i++) {
        free(plan->progs[i].bytes);
        free(plan->progs[i].keep);
        free(plan->progs[i].names);
    }
    free(plan->progs);
    free(plan);
}

bool font_plan_covers(const font_plan *plan, int64_t num) {
    if (plan == nullptr || plan->doubt) return false;
    int32_t lo = 0, hi = plan->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (plan->progs[mid].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < plan->count && plan->progs[lo].num == num && !plan->progs[lo].doubt &&
           plan->progs[lo].bytes != nullptr;
}

namespace {

const font_program *program_find(const font_plan *plan, int64_t num) {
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

}  // namespace

bool try_font_subset(const folium_doc *doc, const font_plan *plan, const folium_obj *obj,
                     int64_t bound, int deflate_effort, replacement *rep, font_counts *counts) {
    if (!font_plan_covers(plan, obj->num)) return false;
    const font_program *p = program_find(plan, obj->num);
    uint8_t *raw = nullptr;
    uint64_t raw_len = 0;
    uint64_t lens[3] = {0, 0, 0};
    fonts::status st = fonts::BAD;
    if (p->kind == PROG_TRUETYPE || p->kind == PROG_OPENTYPE) {
        st = fonts::subset_truetype(p->bytes, p->len, p->keep, MAX_GLYPHS, &raw, &raw_len);
    } else if (p->kind == PROG_CFF) {
        st = fonts::subset_cff(p->bytes, p->len, p->keep, MAX_GLYPHS, &raw, &raw_len);
    } else {
        mem::owner<const char *> names(mem::alloc_array<const char *>(uint64_t{p->name_count} + 1));
        if (!names) return false;
        int64_t at = 0;
        for (uint32_t i = 0; i < p->name_count; i++) {
            names[i] = p->names + at;
            at += static_cast<int64_t>(strlen(p->names + at)) + 1;
        }
        st = fonts::subset_type1(p->bytes, p->len, p->len1, p->len2, names.get(), p->name_count,
                                 &raw, &raw_len, lens);
    }
    if (st != fonts::OK) return false;
    mem::owner<uint8_t> sub(raw);
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    const int rc = deflate_at(deflate_effort, sub.get(), raw_len, &z, &z_len);
    mem::owner<uint8_t> packed(z);
    int64_t stored = obj->data_end - obj->data_start;
    if (rc != 0 || !packed || stored < 0 || z_len >= static_cast<uint64_t>(stored)) return false;
    // A subset must also beat the whole program deflated, which the plain path would write.
    uint8_t *w = nullptr;
    uint64_t w_len = 0;
    if (deflate_at(deflate_effort, p->bytes, p->len, &w, &w_len) == 0 && w != nullptr) {
        free(w);
        if (z_len >= w_len) return false;
        if (w_len < static_cast<uint64_t>(stored)) stored = static_cast<int64_t>(w_len);
    }
    mem::owner<char> d(
        rewrite_dict(doc->data, bound, obj->dict_pos, static_cast<int64_t>(z_len), "FlateDecode"));
    if (!d) return false;
    // The lengths of the decoded program's parts (§9.9, Table 127).
    const char *keys[3] = {"Length1", "Length2", "Length3"};
    uint64_t vals[3] = {raw_len, 0, 0};
    int parts = 0;
    if (p->kind == PROG_TRUETYPE) parts = 1;
    if (p->kind == PROG_TYPE1) {
        parts = 3;
        vals[0] = lens[0];
        vals[1] = lens[1];
        vals[2] = lens[2];
    }
    for (int i = 0; i < parts; i++) {
        char num[32];
        snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(vals[i]));
        int64_t m = 0;
        char *next = set_dict_entry(reinterpret_cast<const uint8_t *>(d.get()),
                                    static_cast<int64_t>(strlen(d.get())), keys[i], num, &m);
        if (next == nullptr) return false;
        d.reset(next);
    }
    rep->new_dict = d.release();
    rep->new_data = packed.release();
    rep->new_len = static_cast<int64_t>(z_len);
    counts->fonts_subset += 1;
    counts->font_bytes_saved += stored - static_cast<int64_t>(z_len);
    return true;
}

}  // namespace varnel
