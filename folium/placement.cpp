// Where each image XObject is drawn (ISO 32000-1 §8.3.4, §8.4.4, §8.9.5, §8.10, §8.7.3,
// §12.5.5): a processor of the content-stream walker (folium/walk.h) that follows the CTM through
// page contents, form XObjects, annotation normal appearances, tiling patterns and soft-mask
// groups, recording for each image the largest size in points at which it is painted.
//
// An image is painted into the unit square mapped by the CTM at its "Do" (§8.9.4), so its width
// on the page is the length of the transformed x unit vector (a, b) and its height that of (c,
// d); rotation and shear are measured correctly. Only the linear part of the CTM matters, so a
// form drawn again with the same linear part and resources is not read again.
//
// Limits: the walker's (forms nest at most MAX_FORM_DEPTH deep, q at most MAX_GSTATE_DEPTH deep
// per stream, the content bytes read for a document are capped). Whatever could not be followed
// marks the images it could reach as uncertain instead of guessing, and saves lost beyond the q
// stack make the drawings after them uncertain. Type 3 glyph procedures are not followed (that
// needs the text state): a font whose glyphs can paint makes the images its resources reach
// uncertain. Shadings are not followed: images used only there stay without a placement.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/walk.h"

namespace folium {

namespace {

// Type 3 fonts remembered as looked at; further ones are looked at on every use.
constexpr int32_t MAX_TYPE3_SEEN = 64;

struct analysis {
    placement_table *table;
    int64_t fonts[MAX_TYPE3_SEEN];                // Type 3 fonts already looked at
    bool fonts_paint[MAX_TYPE3_SEEN];             // and whether their glyphs can paint images
    const uint8_t *fonts_marked[MAX_TYPE3_SEEN];  // the resources last marked for them
    int64_t fonts_marked_at[MAX_TYPE3_SEEN];
    int32_t fonts_count;
    int32_t page;  // the page being read, from 1
};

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
    if (!matrix_finite(ctm) || !isfinite(w) || !isfinite(h) || det == 0.0 || !isfinite(det)) {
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
void mark_unfollowed(walk *w, analysis *an, const value_ref *res, int depth) {
    if (res == nullptr || depth >= MAX_FORM_DEPTH || w->halted) return;
    for (const char *cat : {"XObject", "Pattern", "ExtGState", "Font"}) {
        value_ref group{};
        dict_iter it{};
        token k{};
        value_ref v{};
        if (!walk_get_dict(w, res, cat, &group) || !dict_begin(&it, &group)) continue;
        while (dict_next(&it, &k, &v)) {
            if (!walk_charge(w, v.end - k.start)) return;
            int64_t num = value_ref_num(&v);
            image_placement *e = num > 0 ? entry(an, num) : nullptr;
            if (e != nullptr) {
                e->flags |= PLACED_UNCERTAIN;
                continue;
            }
            value_ref d{}, sub{};
            if (!walk_resolve(w, &v, &d)) continue;
            if (cat[0] == 'E') {
                // A graphics state reaches its soft mask's group form.
                value_ref mask{}, g{};
                if (!walk_get_dict(w, &d, "SMask", &mask) || !walk_get_dict(w, &mask, "G", &g))
                    continue;
                d = g;
            }
            if (walk_get_dict(w, &d, "Resources", &sub)) mark_unfollowed(w, an, &sub, depth + 1);
        }
    }
}

// A Type 3 font selected by "Tf" (ISO 32000-1 §9.6.5): its glyph procedures are not followed
// (that needs the text state), so when one of them can paint an XObject, a pattern or a
// soft mask, every image the font's resources (or, without them, the stream's) reach becomes
// uncertain. Each font is read once, and each set of resources marked once for it.

// Whether a glyph procedure of the Type 3 font can paint an XObject, a pattern or a soft mask
// (or cannot be read, and so might).
bool type3_paints(walk *w, const value_ref *font) {
    value_ref procs{};
    dict_iter it{};
    token k{};
    value_ref v{};
    bool paints = false;
    if (!walk_get_dict(w, font, "CharProcs", &procs) || !dict_begin(&it, &procs)) return false;
    while (!paints && dict_next(&it, &k, &v)) {
        int64_t num = value_ref_num(&v);
        const folium_obj *glyph = num > 0 ? walk_find(w, num) : nullptr;
        buf b{};
        int64_t n = 0;
        const uint8_t *bytes = glyph ? content_stream_bytes(w->doc, glyph, &b, &n) : nullptr;
        if (bytes == nullptr || !walk_charge(w, n)) {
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

// ---- The hooks ----

void on_unfollowed(void *ctx, walk *w, const value_ref *res) {
    mark_unfollowed(w, static_cast<analysis *>(ctx), res, 0);
}

// Images are reached only through named resources: a page without XObjects, patterns or
// graphics states draws none, and its content need not be decoded.
bool on_page(void *ctx, walk *, int32_t index, const value_ref *, const value_ref *res) {
    auto *an = static_cast<analysis *>(ctx);
    an->page = index + 1;
    an->table->pages_read++;
    value_ref unused{};
    return res != nullptr &&
           (dict_get(res, "XObject", &unused) || dict_get(res, "Pattern", &unused) ||
            dict_get(res, "ExtGState", &unused));
}

void on_image(void *ctx, walk *, const walk_frame *f, const folium_obj *rec) {
    place(static_cast<analysis *>(ctx), rec->num, f->ctm, f->lost);
}

// Placements tell fonts apart by nothing: every font has the id 0.
int32_t on_font(void *ctx, walk *w, const walk_frame *f, const value_ref *font,
                const folium_obj *rec) {
    auto *an = static_cast<analysis *>(ctx);
    if (!walk_get_name_is(w, font, "Subtype", "Type3")) return 0;
    int32_t seen = -1;
    for (int32_t i = 0; rec != nullptr && i < an->fonts_count; i++)
        if (an->fonts[i] == rec->num) seen = i;
    if (seen < 0) {
        bool paints = type3_paints(w, font);
        if (rec != nullptr && an->fonts_count < MAX_TYPE3_SEEN) {
            seen = an->fonts_count++;
            an->fonts[seen] = rec->num;
            an->fonts_paint[seen] = paints;
            an->fonts_marked[seen] = nullptr;
            an->fonts_marked_at[seen] = -1;
        }
        if (!paints) return 0;
    } else if (!an->fonts_paint[seen]) {
        return 0;
    }
    value_ref own{};
    const value_ref *target = walk_get_dict(w, font, "Resources", &own) ? &own : f->res;
    if (target == nullptr) return 0;
    if (seen >= 0) {
        if (an->fonts_marked[seen] == target->data && an->fonts_marked_at[seen] == target->start)
            return 0;
        an->fonts_marked[seen] = target->data;
        an->fonts_marked_at[seen] = target->start;
    }
    mark_unfollowed(w, an, target, 0);
    return 0;
}

int cmp_entry(const void *a, const void *b) {
    int64_t x = static_cast<const image_placement *>(a)->num;
    int64_t y = static_cast<const image_placement *>(b)->num;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Every image XObject of the document, sorted by number, with its pixel size. 0, or -1 when
// memory ran out.
int list_images(walk *w, analysis *an) {
    const folium_doc *doc = w->doc;
    placement_table *t = an->table;
    int32_t cap = 0;
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const folium_obj *rec = &doc->objs.items[i];
        value_ref d{};
        if (!rec->has_stream || walk_find(w, rec->num) != rec || !obj_value(doc, rec, &d) ||
            !walk_get_name_is(w, &d, "Subtype", "Image"))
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
        double iw = 0, ih = 0;
        if (walk_get_number(w, &d, "Width", &iw) && iw >= 1 && iw < 1e9)
            e.width = static_cast<int64_t>(iw);
        if (walk_get_number(w, &d, "Height", &ih) && ih >= 1 && ih < 1e9)
            e.height = static_cast<int64_t>(ih);
        t->items[t->count++] = e;
    }
    // Numbers are distinct (one record per number), so the order of ties cannot show.
    if (t->count > 1)
        qsort(t->items, static_cast<size_t>(t->count), sizeof(image_placement), cmp_entry);
    return 0;
}

// A soft mask (/SMask) or stencil mask (/Mask stream) is painted where its image is (§11.6.5.3,
// §8.9.6.2), so it takes the placements of the image that names it.
void inherit_masks(const walk *w, analysis *an) {
    placement_table *t = an->table;
    for (int32_t i = 0; i < t->count; i++) {
        const image_placement parent = t->items[i];
        const folium_obj *rec = walk_find(w, parent.num);
        value_ref d{};
        if (rec == nullptr || !obj_value(w->doc, rec, &d)) continue;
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
    an.table = table;
    walk_hooks hooks{};
    hooks.ctx = &an;
    hooks.unfollowed = on_unfollowed;
    hooks.page = on_page;
    hooks.image = on_image;
    hooks.font = on_font;
    // Placements measure what a viewer draws: tiling patterns, the shown appearances, forms
    // whose matrix leaves a size; a form drawn again with the same linear CTM draws the same.
    const walk_options opts{WALK_MEASURED | WALK_TILING_ONLY | WALK_MEMO_CTM, 4096};
    walk w{};
    auto done = mem::scope_exit([&] { walk_end(&w); });
    if (walk_begin(&w, doc, &hooks, &opts) != 0 || list_images(&w, &an) != 0) {
        placements_free(table);
        return -1;
    }
    if (table->count == 0) return 0;
    walk_pages(&w);
    inherit_masks(&w, &an);
    for (int32_t i = 0; i < table->count; i++) {
        image_placement &e = table->items[i];
        if (w.out_of_budget) e.flags |= PLACED_UNCERTAIN;
        if ((e.flags & PLACED_DRAWN) == 0) continue;
        if (e.max_w_pt > 0) e.ppi_x = static_cast<double>(e.width) * 72.0 / e.max_w_pt;
        if (e.max_h_pt > 0) e.ppi_y = static_cast<double>(e.height) * 72.0 / e.max_h_pt;
    }
    table->incomplete = w.out_of_budget ? 1 : 0;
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
