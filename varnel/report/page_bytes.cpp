// The report's bytes by kind: what each page's content streams, images and font programs take
// in a document as stored (ISO 32000-1 §7.7.3.3 pages, §7.8.3 resources, §8.9.5 image and
// §8.10 form XObjects, §9.8 font descriptors), measured the same way on the input and, loaded
// again with the document core, on the output.
//
// A page's share is what its own /Contents and the resources in force (inherited ones too)
// reach: the /XObject entries (images with their /SMask and /Mask streams; forms as content,
// with their own resources followed) and the /Font entries (the /FontFile, /FontFile2 or
// /FontFile3 of the descriptor, of a Type 0 font's descendant too). Each object counts once, at
// the first page that reaches it, so the rows sum to the document's totals. What no page's
// resources name (annotation appearances, patterns, Type 3 glyph procedures, unused objects) is
// in no row. The walk is the core's walker with a page hook that reads no content stream, so
// its byte budget bounds the work.
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/walk.h"
#include "varnel/report/report.h"

namespace varnel {

namespace {

struct measure {
    doc_bytes *out;
    page_bytes *row;  // the page being read
};

// Whether the dictionary value v has /key naming `name`.
bool has_name(const folium::value_ref *v, const char *key, const char *name) {
    folium::value_ref n{};
    folium::token t{};
    return folium::dict_get(v, key, &n) && folium::value_token(&n, &t) &&
           folium::name_is(n.data, &t, name);
}

// Counts rec's stream data as `kind` into *into, unless the object was counted before: true
// the first time.
bool count_once(measure *m, const folium_obj *rec, uint8_t kind, int64_t *into) {
    if (rec == nullptr || rec->num < 0 || rec->num > m->out->max_num) return false;
    uint8_t &k = m->out->kinds[rec->num];
    if (k != REACHED_NONE) return false;
    k = kind;
    if (rec->has_stream) *into += rec->data_end - rec->data_start;
    return true;
}

// The stream the entry `key` of dict names, counted as `kind`.
void count_entry(measure *m, folium::walk *w, const folium::value_ref *dict, const char *key,
                 uint8_t kind, int64_t *into) {
    folium::value_ref v{};
    folium::token t{};
    const folium_obj *rec = nullptr;
    if (folium::walk_get(w, dict, key, &v, &t, &rec) && rec != nullptr && rec->has_stream)
        count_once(m, rec, kind, into);
}

void count_resources(measure *m, folium::walk *w, const folium::value_ref *res, int depth);

void count_font(measure *m, folium::walk *w, const folium::value_ref *font, int depth) {
    folium::value_ref desc{};
    if (folium::walk_get_dict(w, font, "FontDescriptor", &desc))
        for (const char *key : {"FontFile", "FontFile2", "FontFile3"})
            count_entry(m, w, &desc, key, REACHED_FONT, &m->row->fonts);
    folium::value_ref kids{};
    folium::token t{};
    if (depth == 0 && folium::walk_get(w, font, "DescendantFonts", &kids, &t) &&
        t.kind == folium::TOK_ARRAY) {
        folium::lexer lx = folium::lex_inside(kids.data, &t);
        folium::token el{};
        while (folium::lex_value(&lx, &el)) {
            const folium::value_ref item{kids.data, el.start, el.end};
            folium::value_ref kid{};
            folium::token kt{};
            if (folium::walk_resolve(w, &item, &kid) && folium::value_token(&kid, &kt) &&
                kt.kind == folium::TOK_DICT)
                count_font(m, w, &kid, depth + 1);
        }
    }
}

// Every entry of the resource category `cat` of res, resolved, to `each`.
template <typename F>
void each_resource(folium::walk *w, const folium::value_ref *res, const char *cat, F each) {
    folium::value_ref group{};
    if (!folium::walk_get_dict(w, res, cat, &group)) return;
    folium::dict_iter it{};
    folium::token key{};
    folium::value_ref val{};
    if (!folium::dict_begin(&it, &group)) return;
    while (folium::dict_next(&it, &key, &val) && !w->halted) {
        folium::value_ref v{};
        folium::token t{};
        const folium_obj *rec = nullptr;
        if (folium::walk_resolve(w, &val, &v, &rec) && folium::value_token(&v, &t) &&
            t.kind == folium::TOK_DICT)
            each(&v, rec);
    }
}

void count_resources(measure *m, folium::walk *w, const folium::value_ref *res, int depth) {
    if (res == nullptr || depth >= folium::MAX_FORM_DEPTH) return;
    each_resource(w, res, "XObject", [&](const folium::value_ref *x, const folium_obj *rec) {
        if (rec == nullptr || !rec->has_stream) return;
        if (has_name(x, "Subtype", "Image")) {
            if (!count_once(m, rec, REACHED_IMAGE, &m->row->images)) return;
            count_entry(m, w, x, "SMask", REACHED_IMAGE, &m->row->images);
            count_entry(m, w, x, "Mask", REACHED_IMAGE, &m->row->images);
        } else if (has_name(x, "Subtype", "Form") &&
                   count_once(m, rec, REACHED_CONTENT, &m->row->content)) {
            folium::value_ref inner{};
            if (folium::walk_get_dict(w, x, "Resources", &inner))
                count_resources(m, w, &inner, depth + 1);
        }
    });
    each_resource(w, res, "Font", [&](const folium::value_ref *font, const folium_obj *rec) {
        // A font dictionary written directly is met again with every page that names it; its
        // programs still count once.
        if (rec == nullptr || count_once(m, rec, REACHED_FONT, &m->row->fonts))
            count_font(m, w, font, 0);
    });
}

bool on_page(void *ctx, folium::walk *w, int32_t index, const folium::value_ref *page,
             const folium::value_ref *res) {
    measure *m = static_cast<measure *>(ctx);
    if (index < 0 || index >= m->out->page_count) return false;
    m->row = &m->out->pages[index];
    m->out->pages_read = index + 1;
    folium::value_ref v{}, c{};
    folium::token t{};
    const folium_obj *rec = nullptr;
    if (folium::walk_lookup(w, page, "Contents", &v) && folium::walk_resolve(w, &v, &c, &rec)) {
        if (rec != nullptr && rec->has_stream) {
            count_once(m, rec, REACHED_CONTENT, &m->row->content);
        } else if (folium::value_token(&c, &t) && t.kind == folium::TOK_ARRAY) {
            folium::lexer lx = folium::lex_inside(c.data, &t);
            folium::token el{};
            while (folium::lex_value(&lx, &el))
                if (el.kind == folium::TOK_REF && el.value > 0)
                    count_once(m, folium::walk_find(w, el.value), REACHED_CONTENT,
                               &m->row->content);
        }
    }
    count_resources(m, w, res, 0);
    return false;  // the contents are measured, not read
}

bool no_annotation(void *, folium::walk *, const folium::value_ref *, const folium::value_ref *) {
    return false;
}

}  // namespace

int measure_doc(const folium_doc *doc, doc_bytes *out) {
    *out = doc_bytes{};
    out->max_num = doc->max_num > 0 ? doc->max_num : 0;
    out->page_count = doc->pages.count;
    out->kinds = mem::calloc_array<uint8_t>(static_cast<uint64_t>(out->max_num) + 1);
    out->pages = mem::calloc_array<page_bytes>(
        static_cast<uint64_t>(out->page_count > 0 ? out->page_count : 1));
    if (out->kinds == nullptr || out->pages == nullptr) {
        doc_bytes_free(out);
        return -1;
    }
    // Every stream's data but those of object and cross-reference streams (ISO 32000-1 §7.5.7,
    // §7.5.8), whose bytes are the file's structure.
    for (int32_t i = 0; i < doc->objs.count; ++i) {
        const folium_obj *rec = &doc->objs.items[i];
        folium::value_ref v{};
        if (!rec->has_stream || !folium::obj_value(doc, rec, &v)) continue;
        if (has_name(&v, "Type", "ObjStm") || has_name(&v, "Type", "XRef")) continue;
        out->streams += rec->data_end - rec->data_start;
    }
    measure m{out, nullptr};
    folium::walk w{};
    folium::walk_hooks hooks{};
    hooks.ctx = &m;
    hooks.page = on_page;
    hooks.annotation = no_annotation;
    const folium::walk_options opts{};
    const int begun = folium::walk_begin(&w, doc, &hooks, &opts);
    if (begun == 0) folium::walk_pages(&w);
    folium::walk_end(&w);
    if (begun != 0) {
        doc_bytes_free(out);
        return -1;
    }
    for (int32_t p = 0; p < out->page_count; ++p) {
        out->content += out->pages[p].content;
        out->images += out->pages[p].images;
        out->fonts += out->pages[p].fonts;
    }
    return 0;
}

void doc_bytes_free(doc_bytes *b) {
    free(b->pages);
    free(b->kinds);
    *b = doc_bytes{};
}

}  // namespace varnel
