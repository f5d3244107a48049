// Records edited in place, and the font programs and descriptors that the routes, which replace
// one stream each, cannot change alone: programs converted to bare CFF, one font embedded many
// times, and CID-keyed TrueType renumbered densely with its /CIDToGIDMap.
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

#include "codecs/flate.h"
#include "codecs/mem.h"
#include "fonts/fonts.h"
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

// ---- Programs rewritten with their neighbours ----
//
// One font embedded many times (ISO 32000-1 §9.9): the analysis groups the TrueType programs
// that fonts::sfnt_same_font finds one font (same glyph numbering, same metrics and hinting
// tables), so the group can be written once, as the merge of its programs subset to the union
// of the glyphs they show, and every member's descriptors pointed at that one program; the
// members are then named by nothing and the writer drops them. Each font dictionary keeps its
// own /Encoding and /Widths, which still hold since the glyph numbers are the same.
//
// A CIDFontType2 program that every font draws through a /CIDToGIDMap stream (§9.7.4.2, Table
// 117) can have its kept glyphs numbered densely (fonts::subset_sfnt_dense), when each of those
// maps is rewritten to give every CID its glyph's new number. A map named by fonts of two
// programs, or a program also drawn by code or by CID as glyph id, stays as the routes left it.
//
// Either is written only when its bytes are fewer than those of what it replaces as the routes
// left them; otherwise those stay.

// The bytes record i takes in the output as the routes left it (its stream data).
int64_t written_len(const run *r, int32_t i) {
    if (r->reps[i].new_dict != nullptr) return r->reps[i].new_len;
    const folium_obj &o = r->doc->objs.items[i];
    return o.data_end - o.data_start;
}

// The record index of object num, or -1, through the index by number of the document's records.
int32_t record_of(const run *r, const folium::obj_index *ix, int64_t num) {
    const folium_obj *o = folium::obj_index_find(ix, &r->doc->objs, num);
    return o == nullptr ? -1 : static_cast<int32_t>(o - r->doc->objs.items);
}

// A replacement for stream record i holding raw deflated, with /Length1 (the TrueType program's
// length, §9.9 Table 127) when length1 is set. False when it cannot be made (no memory, a
// dictionary the rewrite refuses); *rep is then empty.
bool pack(const run *r, int32_t i, const uint8_t *raw, uint64_t raw_len, bool length1,
          replacement *rep) {
    *rep = replacement{};
    const folium_obj *obj = &r->doc->objs.items[i];
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (codecs::deflate_at(r->cfg->deflate_effort, raw, raw_len, &z, &z_len) != 0 || z == nullptr)
        return false;
    mem::owner<uint8_t> packed(z);
    mem::owner<char> d(folium::rewrite_dict(r->doc->data, folium::span_bound(obj, r->doc->len),
                                            obj->dict_pos, static_cast<int64_t>(z_len),
                                            "FlateDecode"));
    if (!d) return false;
    if (length1) {
        char num[32];
        snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(raw_len));
        int64_t m = 0;
        char *next =
            folium::set_dict_entry(reinterpret_cast<const uint8_t *>(d.get()),
                                   static_cast<int64_t>(strlen(d.get())), "Length1", num, &m);
        if (next == nullptr) return false;
        d.reset(next);
    }
    rep->new_dict = d.release();
    rep->new_data = packed.release();
    rep->new_len = static_cast<int64_t>(z_len);
    return true;
}

// Puts rep in place of record i's replacement.
void install(run *r, int32_t i, replacement *rep) {
    free(r->reps[i].new_dict);
    free(r->reps[i].new_data);
    r->reps[i] = *rep;
    *rep = replacement{};
}

void drop(replacement *rep) {
    free(rep->new_dict);
    free(rep->new_data);
    *rep = replacement{};
}

// How many references every record's value holds to each record (by record index).
void count_refs(const run *r, const folium::obj_index *ix, int32_t *refs) {
    const folium_objvec *objs = &r->doc->objs;
    for (int32_t i = 0; i < objs->count; ++i) {
        folium::value_ref v{};
        if (!folium::obj_value(r->doc, &objs->items[i], &v)) continue;
        folium::lexer lx{v.data, v.end, v.start};
        folium::token t{};
        while (folium::lex_item(&lx, &t)) {
            if (t.kind != folium::TOK_REF) continue;
            const int32_t c = record_of(r, ix, t.value);
            if (c >= 0) ++refs[c];
        }
    }
}

// Whether every descriptor of program p is an object of its own naming p as its top-level
// /FontFile2, and nothing else names p: then pointing those descriptors elsewhere leaves p
// unnamed.
bool repointable(const run *r, const folium::obj_index *ix, const font_program *p,
                 const int32_t *refs) {
    const int32_t pi = record_of(r, ix, p->num);
    if (pi < 0 || p->direct_descriptor || refs[pi] != p->descriptor_count) return false;
    for (int32_t k = 0; k < p->descriptor_count; ++k) {
        const int32_t di = record_of(r, ix, p->descriptors[k]);
        folium::value_ref d{}, v{};
        folium::token t{};
        if (di < 0 || !record_dict(r->doc, &r->doc->objs.items[di], &d) ||
            !folium::dict_get(&d, "FontFile2", &v) || !folium::value_token(&v, &t) ||
            t.kind != folium::TOK_REF || t.value != p->num)
            return false;
    }
    return true;
}

// Points each descriptor of program p at program `to` (its /FontFile2).
int repoint(run *r, const folium::obj_index *ix, const font_program *p, const folium_obj &to) {
    const char *const key[] = {"FontFile2"};
    char entry[64];
    snprintf(entry, sizeof entry, "/FontFile2 %lld %lld R", static_cast<long long>(to.num),
             static_cast<long long>(to.gen));
    for (int32_t k = 0; k < p->descriptor_count; ++k) {
        folium_obj *rec = &r->doc->objs.items[record_of(r, ix, p->descriptors[k])];
        folium::value_ref d{};
        if (!record_dict(r->doc, rec, &d)) return -1;
        int64_t len = 0;
        uint8_t *text = folium::dict_rebuild(d.data + d.start, d.end - d.start, key, 1,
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

// Writes the group whose first program is plan->progs[first] once, when that is shorter. 0, or
// -1 when memory ran out while descriptors were being rewritten (a failed run).
int merge_group(run *r, const folium::obj_index *ix, const font_plan *plan, int32_t first,
                const int32_t *refs) {
    const font_program *q = &plan->progs[first];
    const int32_t qi = record_of(r, ix, q->num);
    if (qi < 0 || pdfa_stored(r, qi)) return 0;
    mem::owner<uint8_t> keep(mem::alloc_array<uint8_t>(MAX_GLYPHS / 8));
    mem::owner<int32_t> members(mem::alloc_array<int32_t>(static_cast<uint64_t>(plan->count)));
    if (!keep || !members) return 0;
    int32_t *mem = members.get();
    memcpy(keep.get(), q->keep, MAX_GLYPHS / 8);
    mem::owner<uint8_t> merged;
    const uint8_t *cur = q->bytes;
    uint64_t cur_len = q->len;
    bool by_code = q->by_code;
    int32_t n = 0;
    int64_t before = written_len(r, qi);
    for (int32_t j = first + 1; j < plan->count; ++j) {
        const font_program *m = &plan->progs[j];
        if (m->same_as != q->num || !repointable(r, ix, m, refs)) continue;
        const int32_t mi = record_of(r, ix, m->num);
        if (mi < 0 || pdfa_stored(r, mi)) continue;
        uint8_t *u = nullptr;
        uint64_t u_len = 0;
        if (fonts::sfnt_merge(cur, cur_len, m->bytes, m->len, &u, &u_len) != fonts::OK) continue;
        merged.reset(u);
        cur = u;
        cur_len = u_len;
        for (uint32_t b = 0; b < MAX_GLYPHS / 8; ++b) keep.get()[b] |= m->keep[b];
        by_code = by_code || m->by_code;
        before += written_len(r, mi);
        mem[n++] = j;
    }
    if (n == 0) return 0;
    uint8_t *raw = nullptr;
    uint64_t raw_len = 0;
    const uint32_t flags = by_code ? fonts::SFNT_KEEP_CMAP : 0;
    if (fonts::subset_sfnt(cur, cur_len, keep.get(), MAX_GLYPHS, flags, &raw, &raw_len) !=
        fonts::OK)
        return 0;
    mem::owner<uint8_t> sub(raw);
    replacement rep{};
    if (!pack(r, qi, sub.get(), raw_len, true, &rep)) return 0;
    if (rep.new_len >= before) {
        drop(&rep);
        return 0;
    }
    r->stats.font_bytes_saved += before - rep.new_len;
    install(r, qi, &rep);
    const folium_obj &to = r->doc->objs.items[qi];
    for (int32_t k = 0; k < n; ++k) {
        const font_program *m = &plan->progs[mem[k]];
        if (repoint(r, ix, m, to) != 0) return -1;
        keep_stored(r, record_of(r, ix, m->num));  // named by nothing now: the writer drops it
        r->stats.fonts_merged += 1;
    }
    return 0;
}

// Renumbers program p densely with its /CIDToGIDMap streams, when that is shorter.
void densify(run *r, const folium::obj_index *ix, const font_program *p) {
    const int32_t pi = record_of(r, ix, p->num);
    if (pi < 0 || pdfa_stored(r, pi)) return;
    mem::owner<int32_t> maps(mem::alloc_array<int32_t>(static_cast<uint64_t>(p->cid_map_count)));
    mem::owner<replacement> reps(
        mem::calloc_array<replacement>(static_cast<uint64_t>(p->cid_map_count) + 1));
    mem::owner<uint16_t> new_gid(mem::alloc_array<uint16_t>(fonts::MAX_SFNT_GLYPHS));
    if (!maps || !reps || !new_gid) return;
    int32_t *mi = maps.get();
    replacement *rs = reps.get();
    int64_t before = written_len(r, pi);
    for (int32_t k = 0; k < p->cid_map_count; ++k) {
        mi[k] = record_of(r, ix, p->cid_maps[k]);
        if (mi[k] < 0 || pdfa_stored(r, mi[k])) return;
        before += written_len(r, mi[k]);
    }
    uint8_t *raw = nullptr;
    uint64_t raw_len = 0;
    if (fonts::subset_sfnt_dense(p->bytes, p->len, p->keep, MAX_GLYPHS, new_gid.get(), &raw,
                                 &raw_len) != fonts::OK)
        return;
    mem::owner<uint8_t> sub(raw);
    auto done = mem::scope_exit([&] {
        for (int32_t k = 0; k <= p->cid_map_count; ++k) drop(&rs[k]);
    });
    replacement *prog = &rs[p->cid_map_count];
    if (!pack(r, pi, sub.get(), raw_len, true, prog)) return;
    int64_t after = prog->new_len;
    for (int32_t k = 0; k < p->cid_map_count; ++k) {
        const folium_obj *mrec = &r->doc->objs.items[mi[k]];
        uint64_t mlen = 0;
        int32_t pred = 0;
        int64_t rb = 0;
        mem::owner<uint8_t> map(
            folium::decode_stream(mrec, r->doc->data, r->doc->len, &mlen, &pred, &rb));
        if (!map) return;
        // §9.7.4.2: glyph of CID c in bytes 2c and 2c + 1; a trailing odd byte belongs to no
        // CID and stays.
        for (uint64_t at = 0; at + 1 < mlen; at += 2) {
            const uint32_t g = uint32_t{map[at]} << 8 | map[at + 1];
            const uint16_t ng = new_gid[g];
            map[at] = static_cast<uint8_t>(ng >> 8);
            map[at + 1] = static_cast<uint8_t>(ng);
        }
        if (!pack(r, mi[k], map.get(), mlen, false, &rs[k])) return;
        after += rs[k].new_len;
    }
    if (after >= before) return;
    r->stats.font_bytes_saved += before - after;
    install(r, pi, prog);
    for (int32_t k = 0; k < p->cid_map_count; ++k) install(r, mi[k], &rs[k]);
}

// Whether program p may be renumbered densely: a covered TrueType program drawn only through
// /CIDToGIDMap streams that name no other program's fonts, and in no group.
bool dense_candidate(const font_plan *plan, int32_t i) {
    const font_program *p = &plan->progs[i];
    if (p->kind != PROG_TRUETYPE || p->cid_map_count == 0 || p->by_code || p->by_gid ||
        p->same_as >= 0 || !font_plan_covers(plan, p->num))
        return false;
    for (int32_t j = 0; j < plan->count; ++j) {
        const font_program *o = &plan->progs[j];
        if (j != i && o->same_as == p->num) return false;
        for (int32_t a = 0; j != i && a < o->cid_map_count; ++a)
            for (int32_t b = 0; b < p->cid_map_count; ++b)
                if (o->cid_maps[a] == p->cid_maps[b]) return false;
    }
    return true;
}

// The groups and dense renumberings of the plan. 0, or -1 when memory ran out midway.
int rewrite_programs(run *r) {
    const font_plan *plan = r->fonts;
    if (r->cfg->classic || plan == nullptr || plan->doubt || r->keep_all) return 0;
    bool grouped = false, mapped = false;
    for (int32_t i = 0; i < plan->count; ++i) {
        grouped = grouped || plan->progs[i].same_as >= 0;
        mapped = mapped || plan->progs[i].cid_map_count > 0;
    }
    if (!grouped && !mapped) return 0;
    // Without memory for the index (or the tally below) the routes' results stand.
    folium::obj_index index{};
    if (folium::obj_index_build(&index, &r->doc->objs) != 0) {
        folium::obj_index_free(&index);
        return 0;
    }
    auto index_done = mem::scope_exit([&] { folium::obj_index_free(&index); });
    const folium::obj_index *ix = &index;
    if (grouped) {
        mem::owner<int32_t> refs(mem::calloc_array<int32_t>(static_cast<uint64_t>(r->count)));
        if (!refs) return 0;
        count_refs(r, ix, refs.get());
        for (int32_t i = 0; i < plan->count; ++i) {
            const font_program *q = &plan->progs[i];
            bool leads = false;
            for (int32_t j = i + 1; j < plan->count && !leads; ++j)
                leads = plan->progs[j].same_as == q->num;
            if (leads && q->same_as < 0 && merge_group(r, ix, plan, i, refs.get()) != 0) return -1;
        }
    }
    for (int32_t i = 0; i < plan->count; ++i)
        if (dense_candidate(plan, i)) densify(r, ix, &plan->progs[i]);
    return 0;
}

}  // namespace

int phase_descriptors(run *r) {
    if (rewrite_programs(r) != 0) return -1;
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
