// The font-subset route (ISO 32000-1 §9.9): an embedded font program whose shown glyphs the font
// analysis (varnel/analysis/) is certain of is replaced by a subset that keeps glyph numbering,
// deflated, when that is shorter than the stream as stored and than the whole program deflated;
// a Type 1 subset becomes a bare CFF program when that is shorter still. An sfnt program the
// analysis keeps whole still loses the tables no PDF reader reads, and an embedded font
// collection is written as the face readers take.
#include "varnel/routes/routes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/mem.h"
#include "fonts/fonts.h"
#include "varnel/analysis/analysis.h"

namespace varnel {

namespace {

// An sfnt program kept whole: every glyph, the tables a reader reads, and `cmap` and `post`,
// since a viewer may set new text with it.
fonts::status trim_sfnt(const font_program *p, uint8_t **raw, uint64_t *raw_len) {
    mem::owner<uint8_t> all(mem::alloc_array<uint8_t>(MAX_GLYPHS / 8));
    if (!all) return fonts::NO_MEMORY;
    memset(all.get(), 0xFF, MAX_GLYPHS / 8);
    return fonts::subset_sfnt(p->bytes, p->len, all.get(), MAX_GLYPHS, fonts::SFNT_KEEP_CMAP, raw,
                              raw_len);
}

// The subset of a program whose shown glyphs are certain; Type 1 programs also give their parts'
// lengths in lens.
fonts::status subset_program(const font_program *p, uint8_t **raw, uint64_t *raw_len,
                             uint64_t lens[3]) {
    if (p->kind == PROG_TRUETYPE || p->kind == PROG_OPENTYPE) {
        // A program no simple font draws is read by glyph id alone (ISO 32000-1 §9.7.4.2).
        const uint32_t flags = p->by_code ? fonts::SFNT_KEEP_CMAP : 0;
        return fonts::subset_sfnt(p->bytes, p->len, p->keep, MAX_GLYPHS, flags, raw, raw_len);
    }
    if (p->kind == PROG_CFF) {
        // A CID-keyed CFF that every font reaches through its charset is numbered densely: the
        // charset carries each CID to its new glyph (ISO 32000-1 §9.7.4.2). A name-keyed one
        // (BAD here) keeps its numbers.
        if (!p->by_code && !p->by_gid) {
            const fonts::status st =
                fonts::subset_cff_dense(p->bytes, p->len, p->keep, MAX_GLYPHS, raw, raw_len);
            if (st != fonts::BAD) return st;
        }
        return fonts::subset_cff(p->bytes, p->len, p->keep, MAX_GLYPHS, raw, raw_len);
    }
    mem::owner<const char *> names(mem::alloc_array<const char *>(uint64_t{p->name_count} + 1));
    if (!names) return fonts::NO_MEMORY;
    int64_t at = 0;
    for (uint32_t i = 0; i < p->name_count; i++) {
        names[i] = p->names + at;
        at += static_cast<int64_t>(strlen(p->names + at)) + 1;
    }
    return fonts::subset_type1(p->bytes, p->len, p->len1, p->len2, names.get(), p->name_count, raw,
                               raw_len, lens);
}

}  // namespace

route_outcome route_font_subset(const route_job *job, const route_out *out) {
    const font_plan *plan = job->facts != nullptr ? job->facts->fonts : nullptr;
    const folium_obj *obj = job->obj;
    // A program the analysis never reached, one to leave as stored, one kept whole that is no
    // sfnt, or one whose result is no shorter, is offered to the next route.
    const font_program *p = plan != nullptr ? font_plan_program(plan, obj->num) : nullptr;
    if (p == nullptr || p->bytes == nullptr || p->doubt) return ROUTE_DECLINED;
    const bool covered = font_plan_covers(plan, obj->num);
    if (!covered && p->kind != PROG_TRUETYPE && p->kind != PROG_OPENTYPE) return ROUTE_DECLINED;
    const folium_doc *doc = job->doc;
    const int deflate_effort = job->cfg->deflate_effort;
    uint8_t *raw = nullptr;
    uint64_t raw_len = 0;
    uint64_t lens[3] = {0, 0, 0};
    const fonts::status st =
        covered ? subset_program(p, &raw, &raw_len, lens) : trim_sfnt(p, &raw, &raw_len);
    if (st != fonts::OK) return ROUTE_DECLINED;
    mem::owner<uint8_t> sub(raw);
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    const int rc = codecs::deflate_at(deflate_effort, sub.get(), raw_len, &z, &z_len);
    mem::owner<uint8_t> packed(z);
    if (rc != 0 || !packed) return ROUTE_DECLINED;
    // A Type 1 subset is also tried as a bare CFF program (§9.9: /FontFile3 /Subtype /Type1C):
    // Type 2 charstrings with their subroutines inlined are about a third of the Type 1 bytes.
    // The converter refuses what it cannot render the same; the descriptors are pointed at the
    // new key once every decision is made (pipeline/descriptors.cpp).
    bool type1c = false;
    if (p->kind == PROG_TYPE1) {
        uint8_t *cff = nullptr;
        uint64_t cff_len = 0;
        if (fonts::type1_to_cff(sub.get(), raw_len, lens[0], lens[1], &cff, &cff_len) ==
            fonts::OK) {
            mem::owner<uint8_t> cff_owned(cff);
            uint8_t *cz = nullptr;
            uint64_t cz_len = 0;
            if (codecs::deflate_at(deflate_effort, cff, cff_len, &cz, &cz_len) == 0 &&
                cz != nullptr) {
                mem::owner<uint8_t> cff_packed(cz);
                if (cz_len < z_len) {
                    packed.reset(cff_packed.release());
                    z_len = cz_len;
                    type1c = true;
                }
            }
        }
    }
    int64_t stored = obj->data_end - obj->data_start;
    if (stored < 0 || z_len >= static_cast<uint64_t>(stored)) return ROUTE_DECLINED;
    // A subset must also beat the whole program deflated, which the plain path would write.
    uint8_t *w = nullptr;
    uint64_t w_len = 0;
    if (codecs::deflate_at(deflate_effort, p->bytes, p->len, &w, &w_len) == 0 && w != nullptr) {
        free(w);
        if (z_len >= w_len) return ROUTE_DECLINED;
        if (w_len < static_cast<uint64_t>(stored)) stored = static_cast<int64_t>(w_len);
    }
    mem::owner<char> d(folium::rewrite_dict(doc->data, job->bound, obj->dict_pos,
                                            static_cast<int64_t>(z_len), "FlateDecode"));
    if (!d) return ROUTE_DECLINED;
    if (type1c) {
        // The Type 1 part lengths name nothing in a CFF program; /Subtype says what it is.
        const char *const drop[] = {"Length1", "Length2", "Length3", "Subtype"};
        static const char SUBTYPE[] = "/Subtype/Type1C";
        int64_t m = 0;
        uint8_t *next = folium::dict_rebuild(reinterpret_cast<const uint8_t *>(d.get()),
                                             static_cast<int64_t>(strlen(d.get())), drop, 4,
                                             reinterpret_cast<const uint8_t *>(SUBTYPE),
                                             static_cast<int64_t>(sizeof SUBTYPE - 1), &m);
        if (next == nullptr) return ROUTE_DECLINED;
        d.reset(reinterpret_cast<char *>(next));
        out->rep->new_dict = d.release();
        out->rep->new_data = packed.release();
        out->rep->new_len = static_cast<int64_t>(z_len);
        out->rep->now_type1c = true;
        out->stats->fonts_subset += 1;
        out->stats->font_bytes_saved += stored - static_cast<int64_t>(z_len);
        return ROUTE_REPLACED;
    }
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
        char *next =
            folium::set_dict_entry(reinterpret_cast<const uint8_t *>(d.get()),
                                   static_cast<int64_t>(strlen(d.get())), keys[i], num, &m);
        if (next == nullptr) return ROUTE_DECLINED;
        d.reset(next);
    }
    out->rep->new_dict = d.release();
    out->rep->new_data = packed.release();
    out->rep->new_len = static_cast<int64_t>(z_len);
    out->stats->fonts_subset += 1;
    out->stats->font_bytes_saved += stored - static_cast<int64_t>(z_len);
    return ROUTE_REPLACED;
}

}  // namespace varnel
