// Records edited in place, and the font descriptors of programs converted to bare CFF.
//
// A route replaces one stream and nothing else, so a font program it converts from Type 1 to a
// bare CFF program (ISO 32000-1 §9.9: a /FontFile3 stream of /Subtype /Type1C) leaves the
// descriptors that name the program (§9.8, /FontFile) to this pass, which runs once the
// decisions are made, on one thread. A reader looks for the program under the key its format
// has, so every object that names a converted program must be a descriptor naming it as
// /FontFile at its top level: then each such descriptor names it as /FontFile3 instead. A
// converted program named anywhere else (nested in a direct dictionary, in an array, from a
// descriptor that cannot be rewritten) keeps its stored bytes, which every reference reads
// correctly.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/pipeline/pipeline_impl.h"

namespace varnel {

int record_set_text(run *r, folium_obj *rec, uint8_t *text, int64_t len) {
    if (r->edit_count == r->edit_cap) {
        const int32_t cap = r->edit_cap > 0 ? r->edit_cap * 2 : 16;
        void *p = cap > r->edit_cap ? realloc(static_cast<void *>(r->edits),
                                              sizeof(uint8_t *) * static_cast<size_t>(cap))
                                    : nullptr;
        if (p == nullptr) {
            free(text);
            set_error("out of memory");
            return -1;
        }
        r->edits = static_cast<uint8_t **>(p);
        r->edit_cap = cap;
    }
    r->edits[r->edit_count++] = text;
    // The record now reads as a member of an object stream does: its value is its text, and it
    // has no position in the file image.
    rec->in_objstm = 1;
    rec->text = text;
    rec->text_len = len;
    rec->head_pos = rec->dict_pos = rec->stream_kw_pos = -1;
    rec->endobj_pos = rec->obj_end = -1;
    return 0;
}

bool record_dict(const folium_doc *doc, const folium_obj *rec, folium::value_ref *d) {
    folium::value_ref v{};
    folium::token t{};
    if (rec == nullptr || rec->has_stream || !folium::obj_value(doc, rec, &v) ||
        !folium::value_token(&v, &t) || t.kind != folium::TOK_DICT || t.unclosed)
        return false;
    *d = folium::value_ref{v.data, t.start, t.end};
    return true;
}

namespace {

// What is known of each converted program: how many objects name it, and how many of those are
// descriptors naming it as their top-level /FontFile.
struct converted {
    int32_t named = 0;
    int32_t as_fontfile = 0;
};

// The record index of the converted program that `num` names, or -1.
int32_t converted_index(const run *r, int64_t num) {
    const folium_obj *o = folium::obj_find(&r->doc->objs, num);
    if (o == nullptr) return -1;
    const int32_t i = static_cast<int32_t>(o - r->doc->objs.items);
    return r->reps[i].new_dict != nullptr && r->reps[i].now_type1c ? i : -1;
}

// The converted program a dictionary names as its top-level /FontFile, or -1.
int32_t fontfile_of(const run *r, const folium::value_ref &d) {
    folium::value_ref v{};
    folium::token t{};
    if (!folium::dict_get(&d, "FontFile", &v) || !folium::value_token(&v, &t) ||
        t.kind != folium::TOK_REF)
        return -1;
    return converted_index(r, t.value);
}

// Counts every reference to a converted program in the record's dictionary (every nesting
// level), and whether the record is a descriptor naming one as /FontFile.
void count_names(const run *r, const folium_obj *rec, converted *conv) {
    // Every value is read, whatever it is, so that a name from a record this pass could not
    // rewrite counts against the conversion.
    folium::value_ref v{};
    if (!folium::obj_value(r->doc, rec, &v)) return;
    folium::lexer lx{v.data, v.end, v.start};
    folium::token t{};
    while (folium::lex_item(&lx, &t)) {
        if (t.kind != folium::TOK_REF) continue;
        const int32_t c = converted_index(r, t.value);
        if (c >= 0) ++conv[c].named;
    }
    folium::value_ref d{};
    if (!record_dict(r->doc, rec, &d)) return;
    const int32_t c = fontfile_of(r, d);
    if (c >= 0) ++conv[c].as_fontfile;
}

// Drops the replacement of record i: its stored bytes are written.
void keep_stored(run *r, int32_t i) {
    free(r->reps[i].new_dict);
    free(r->reps[i].new_data);
    r->reps[i] = replacement{};
}

}  // namespace

int phase_descriptors(run *r) {
    bool any = false;
    for (int32_t i = 0; i < r->count && !any; ++i) any = r->reps[i].now_type1c;
    if (!any) return 0;
    mem::owner<converted> conv(mem::calloc_array<converted>(static_cast<uint64_t>(r->count)));
    if (!conv) {
        // Without the tally no descriptor can be checked: every converted program keeps its
        // stored bytes.
        for (int32_t i = 0; i < r->count; ++i)
            if (r->reps[i].now_type1c) keep_stored(r, i);
        return 0;
    }
    folium_objvec *objs = &r->doc->objs;
    for (int32_t i = 0; i < objs->count; ++i) count_names(r, &objs->items[i], conv.get());
    // A program named other than as a descriptor's /FontFile keeps its bytes; the decision is
    // made for every program before any descriptor changes, so that no descriptor names a
    // program the pass then keeps.
    for (int32_t i = 0; i < r->count; ++i) {
        if (!r->reps[i].now_type1c) continue;
        const converted &ci = conv[static_cast<size_t>(i)];
        if (r->reps[i].new_dict == nullptr || ci.named != ci.as_fontfile || ci.named == 0)
            keep_stored(r, i);
    }
    const char *const drop[] = {"FontFile"};
    for (int32_t i = 0; i < objs->count; ++i) {
        folium_obj *rec = &objs->items[i];
        folium::value_ref d{};
        if (!record_dict(r->doc, rec, &d)) continue;
        const int32_t c = fontfile_of(r, d);
        if (c < 0) continue;
        char entry[64];
        const folium_obj &prog = objs->items[c];
        snprintf(entry, sizeof entry, "/FontFile3 %lld %lld R", static_cast<long long>(prog.num),
                 static_cast<long long>(prog.gen));
        int64_t len = 0;
        uint8_t *text = folium::dict_rebuild(d.data + d.start, d.end - d.start, drop, 1,
                                             reinterpret_cast<const uint8_t *>(entry),
                                             static_cast<int64_t>(strlen(entry)), &len);
        if (text == nullptr) {
            set_error("out of memory");
            return -1;
        }
        if (record_set_text(r, rec, text, len) != 0) return -1;
    }
    return 0;
}

}  // namespace varnel
