// Which form fields hold signatures (ISO 32000-1 §12.7 interactive forms, §12.8 digital
// signatures): a walk of the catalog's /AcroForm field tree and a look at its /Perms.
//
// The walk follows /Fields and each field's /Kids depth first, carrying the field type (/FT is
// inheritable, §12.7.3.1 Table 220) and the full name (§12.7.3.2: the partial names /T of the
// ancestors and the field joined by periods; a kid without /T is a widget of its parent and
// takes its name). Each object is visited once, so a cycle of /Kids ends the branch; the depth
// and the number of nodes are bounded, so no file makes the walk unbounded.
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/analysis/analysis.h"

namespace varnel {

namespace {

// Deeper trees and larger forms than any real one; past them the walk stops.
constexpr int MAX_DEPTH = 64;
constexpr int64_t MAX_NODES = 1000000;
// The longest full name kept for the warning; longer names are cut.
constexpr int64_t NAME_CAP = 256;

struct walk_state {
    const folium_doc *doc;
    folium::obj_index ix;
    bool have_ix;
    uint8_t *seen;  // one byte per record: visited; null without memory (the bounds still hold)
    int64_t nodes;
    signature_scan *scan;
    char name[NAME_CAP + 1];
    int64_t name_len;
    uint8_t raw[4 * NAME_CAP];  // a partial name's bytes
};

const folium_obj *find_record(const walk_state *w, int64_t num) {
    return w->have_ix ? folium::obj_index_find(&w->ix, &w->doc->objs, num)
                      : folium::obj_find(&w->doc->objs, num);
}

// The value itself, or for "N G R" the value of object N (followed at most a few times); false
// when it names no readable object.
bool resolve(const walk_state *w, folium::value_ref *v) {
    for (int hop = 0; hop < 4; ++hop) {
        const int64_t num = folium::value_ref_num(v);
        if (num < 0) return true;
        const folium_obj *rec = find_record(w, num);
        if (rec == nullptr || rec->has_stream || !folium::obj_value(w->doc, rec, v)) return false;
    }
    return false;
}

// The resolved value of `key` in dict, when it is a complete value; false otherwise.
bool get_resolved(const walk_state *w, const folium::value_ref *dict, const char *key,
                  folium::value_ref *out, folium::token *t) {
    if (!folium::dict_get(dict, key, out) || !resolve(w, out)) return false;
    return folium::value_token(out, t) != 0 && folium::is_value(t);
}

// Appends c (a code point) to the name in UTF-8, JSON-escaped where JSON needs it.
void name_put(walk_state *w, uint32_t c) {
    char b[8];
    int n = 0;
    if (c == '"' || c == '\\') {
        b[n++] = '\\';
        b[n++] = static_cast<char>(c);
    } else if (c < 0x20) {
        constexpr char HEX[] = "0123456789abcdef";
        memcpy(b, "\\u00", 4);
        n = 4;
        b[n++] = HEX[c >> 4];
        b[n++] = HEX[c & 15];
    } else if (c < 0x80) {
        b[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (c >> 6));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
        b[n++] = static_cast<char>(0xE0 | (c >> 12));
        b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (w->name_len + n > NAME_CAP) return;
    memcpy(w->name + w->name_len, b, static_cast<size_t>(n));
    w->name_len += n;
    w->name[w->name_len] = 0;
}

// Appends the text string s[0..n) (ISO 32000-1 §7.9.2.2: UTF-16BE after the mark FE FF, else
// PDFDocEncoding, whose bytes from 0xA0 are those of ISO 8859-1; the few others in 0x80..0x9F
// show as U+FFFD, enough for a name in a warning).
void name_text(walk_state *w, const uint8_t *s, int64_t n) {
    if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
        for (int64_t i = 2; i + 1 < n; i += 2) {
            // Surrogate pairs stand for characters beyond the basic plane.
            uint32_t c = static_cast<uint32_t>(s[i] << 8 | s[i + 1]);
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
                const uint32_t lo = static_cast<uint32_t>(s[i + 2] << 8 | s[i + 3]);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                                 static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                 static_cast<char>(0x80 | (cp & 0x3F))};
                    if (w->name_len + 4 <= NAME_CAP) {
                        memcpy(w->name + w->name_len, b, 4);
                        w->name_len += 4;
                        w->name[w->name_len] = 0;
                    }
                    i += 2;
                    continue;
                }
            }
            name_put(w, c);
        }
        return;
    }
    for (int64_t i = 0; i < n; ++i) name_put(w, s[i] >= 0x80 && s[i] < 0xA0 ? 0xFFFD : s[i]);
}

// Adds the current name to the scan's list when it fits whole.
void list_name(walk_state *w) {
    char *names = w->scan->names;
    const size_t have = strlen(names);
    const size_t need = (have > 0 ? 1 : 0) + 2 + static_cast<size_t>(w->name_len);
    if (have + need + 1 > sizeof w->scan->names) return;
    char *p = names + have;
    if (have > 0) *p++ = ',';
    *p++ = '"';
    memcpy(p, w->name, static_cast<size_t>(w->name_len));
    p += w->name_len;
    *p++ = '"';
    *p = 0;
}

void walk_kids(walk_state *w, const folium::value_ref *array, const folium::token *t,
               bool sig_above, bool typed_above, int depth);

// One node of the field tree: its dictionary `dict`, its object number (-1 for a direct
// dictionary), whether an ancestor's /FT is /Sig (or any /FT was given above: `typed`).
void walk_field(walk_state *w, const folium::value_ref *dict, int64_t num, bool sig_above,
                bool typed_above, int depth) {
    if (depth > MAX_DEPTH || ++w->nodes > MAX_NODES) return;
    folium::value_ref v{};
    folium::token t{};
    bool is_sig = sig_above;
    bool typed = typed_above;
    if (get_resolved(w, dict, "FT", &v, &t) && t.kind == folium::TOK_NAME) {
        is_sig = folium::name_is(v.data, &t, "Sig");
        typed = true;
    }
    const int64_t name_mark = w->name_len;
    if (get_resolved(w, dict, "T", &v, &t) &&
        (t.kind == folium::TOK_STRING || t.kind == folium::TOK_HEX)) {
        const int64_t n = folium::string_bytes(v.data, &t, nullptr, 0);
        if (n > 0 && n <= static_cast<int64_t>(sizeof w->raw)) {
            folium::string_bytes(v.data, &t, w->raw, n);
            if (w->name_len > 0) name_put(w, '.');
            name_text(w, w->raw, n);
        }
    }
    // The value: a dictionary with /ByteRange is a signature, one without it a /Sig value
    // that covers nothing. A field of no stated type whose value is such a dictionary is taken
    // as signed too: keeping a document too often costs bytes, rewriting a signed one breaks it.
    folium::value_ref val{};
    if ((is_sig || !typed) && get_resolved(w, dict, "V", &val, &t) && t.kind == folium::TOK_DICT) {
        folium::value_ref br{};
        const folium::value_ref vd{val.data, t.start, t.end};
        if (folium::dict_get(&vd, "ByteRange", &br)) {
            signature_scan *s = w->scan;
            ++s->signatures;
            if (num > 0 && s->field_count < MAX_SIGNED_FIELDS) s->fields[s->field_count++] = num;
            list_name(w);
        } else if (is_sig) {
            ++w->scan->no_byterange;
        }
    }
    folium::value_ref kids{};
    if (get_resolved(w, dict, "Kids", &kids, &t) && t.kind == folium::TOK_ARRAY)
        walk_kids(w, &kids, &t, is_sig, typed, depth + 1);
    w->name_len = name_mark;
    w->name[w->name_len] = 0;
}

// The fields an array (/Fields, /Kids: indirect references, ISO 32000-1 §12.7.3.1; a direct
// dictionary is read too) lists, each walked once.
void walk_kids(walk_state *w, const folium::value_ref *array, const folium::token *t,
               bool sig_above, bool typed_above, int depth) {
    folium::lexer lx = folium::lex_inside(array->data, t);
    folium::token k{};
    while (folium::lex_value(&lx, &k) && folium::is_value(&k)) {
        folium::value_ref kid{array->data, k.start, k.end};
        int64_t num = -1;
        if (k.kind == folium::TOK_REF) {
            num = k.value;
            const folium_obj *rec = find_record(w, num);
            if (rec == nullptr || rec->has_stream) continue;
            const int64_t idx = rec - w->doc->objs.items;
            if (w->seen != nullptr) {
                if (w->seen[idx]) continue;
                w->seen[idx] = 1;
            }
            if (!folium::obj_value(w->doc, rec, &kid)) continue;
        } else if (k.kind != folium::TOK_DICT) {
            continue;
        }
        folium::token kt{};
        if (!folium::value_token(&kid, &kt) || kt.kind != folium::TOK_DICT) continue;
        const folium::value_ref kd{kid.data, kt.start, kt.end};
        walk_field(w, &kd, num, sig_above, typed_above, depth);
    }
}

}  // namespace

void signatures_find(const folium_doc *doc, signature_scan *scan) {
    memset(scan, 0, sizeof *scan);
    const folium_obj *cat = folium::obj_find(&doc->objs, doc->root);
    folium::value_ref cv{};
    if (cat == nullptr || cat->has_stream || !folium::obj_value(doc, cat, &cv)) return;

    walk_state w{};
    w.doc = doc;
    w.scan = scan;
    w.have_ix = folium::obj_index_build(&w.ix, &doc->objs) == 0;
    mem::scope_exit free_ix([&] { folium::obj_index_free(&w.ix); });
    mem::owner<uint8_t> seen(mem::calloc_array<uint8_t>(
        static_cast<uint64_t>(doc->objs.count > 0 ? doc->objs.count : 0) + 1));
    w.seen = seen.get();

    folium::token t{};
    if (!folium::value_token(&cv, &t) || t.kind != folium::TOK_DICT) return;
    const folium::value_ref catalog{cv.data, t.start, t.end};
    folium::value_ref v{};
    // ISO 32000-1 §12.8.4: /Perms holds the signatures that set the document's permissions
    // (/DocMDP, /UR3); the document is signed whatever its fields say.
    if (get_resolved(&w, &catalog, "Perms", &v, &t) && t.kind == folium::TOK_DICT)
        scan->perms = true;
    folium::value_ref form{};
    if (!get_resolved(&w, &catalog, "AcroForm", &form, &t) || t.kind != folium::TOK_DICT) return;
    const folium::value_ref fd{form.data, t.start, t.end};
    folium::value_ref fields{};
    if (!get_resolved(&w, &fd, "Fields", &fields, &t) || t.kind != folium::TOK_ARRAY) return;
    walk_kids(&w, &fields, &t, false, false, 0);
}

}  // namespace varnel
