// The output's page tree (ISO 32000-1 §7.7.3), written from the loader's walk rather than
// copied: a /Pages root over the pages in walk order, in nodes of at most PAGE_NODE_KIDS kids,
// each /Parent and /Count right; the attributes a page inherited (§7.7.3.4: /Resources,
// /MediaBox, /CropBox, /Rotate) written onto the page itself; the catalog with /Type /Catalog
// and /Pages naming the new root. Other readers then see exactly the pages the walk found.
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/write/write_impl.h"

namespace varnel {

namespace {

constexpr int INHERIT_DEPTH = 64;
const char *const s_inherited[] = {"Resources", "MediaBox", "CropBox", "Rotate"};
constexpr int N_INHERITED = 4;

void put_ref(out_buf *o, int64_t num) {
    put_int(o, num);
    put_str(o, " 0 R");
}

// The node a dictionary's /Parent names, or -1.
int32_t parent_node(const graph *g, const gnode *n) {
    const folium::value_ref d{n->text, 0, n->text_len};
    folium::value_ref v{};
    folium::token t{};
    if (!folium::dict_get(&d, "Parent", &v) || !folium::value_token(&v, &t) ||
        t.kind != folium::TOK_REF)
        return -1;
    return graph_resolve(g, t.value);
}

// Whether `num` names an object the output holds as a stream.
bool stream_written(const graph *g, int64_t num) {
    const int32_t i = graph_resolve(g, num);
    return i >= 0 && g->nodes[i].is_stream && !g->nodes[i].excluded;
}

// The page's /Contents as readers can take it (ISO 32000-1 §7.7.3.3: a stream or an array of
// streams): true when it must be rewritten, with the new entry in *entry (empty: no /Contents
// at all). A reference to an object the file lacks would come out as null, and an array holding
// null or a non-stream is an error for readers; such entries are left out.
bool contents_to_mend(const graph *g, const gnode *pn, out_buf *entry) {
    const folium::value_ref d{pn->text, 0, pn->text_len};
    folium::value_ref v{};
    folium::token t{};
    if (!folium::dict_get(&d, "Contents", &v) || !folium::value_token(&v, &t)) return false;
    // A reference may name the array itself (an indirect array of streams): only one that
    // names nothing the output holds is left out.
    if (t.kind == folium::TOK_REF) {
        const int32_t i = graph_resolve(g, t.value);
        return i < 0 || g->nodes[i].excluded;
    }
    if (t.kind != folium::TOK_ARRAY || !folium::is_value(&t)) return false;
    folium::lexer lx = folium::lex_inside(pn->text, &t);
    folium::token e{};
    bool mend = false;
    int64_t kept = 0;
    out_buf list;
    mem::scope_exit free_list([&] { folium::buf_free(&list.b); });
    while (folium::lex_item(&lx, &e)) {
        if (e.kind == folium::TOK_REF && stream_written(g, e.value)) {
            put_str(&list, kept > 0 ? " " : "");
            put_ref(&list, e.value);
            ++kept;
        } else {
            mend = true;
        }
    }
    if (!mend) return false;
    if (kept > 0) {
        put_str(entry, "/Contents[");
        put_bytes(entry, list.b.data, list.b.size);
        put_str(entry, "]");
        if (list.failed) entry->failed = true;
    }
    return true;
}

// What a page-tree node gives the pages below it: where the values of the inheritable keys
// stand in its text (start -1: not given) and its own /Parent node. Read once per node: a flat
// tree lists every page in one node, whose text each page would otherwise read again.
struct node_attrs {
    bool ready;
    int32_t parent;
    int64_t start[N_INHERITED];
    int64_t end[N_INHERITED];
};

void read_attrs(const graph *g, int32_t a, node_attrs *out) {
    const gnode *an = &g->nodes[a];
    const folium::value_ref node{an->text, 0, an->text_len};
    for (int k = 0; k < N_INHERITED; ++k) {
        folium::value_ref v{};
        const bool has = folium::dict_get(&node, s_inherited[k], &v) != 0;
        out->start[k] = has ? v.start : -1;
        out->end[k] = has ? v.end : -1;
    }
    out->parent = parent_node(g, an);
    out->ready = true;
}

// The attributes of node `a`, from the cache when there is one (texts of nodes do not change
// while pages are rewritten: only the pages' own texts do), else read into *own.
const node_attrs &attrs_of(const graph *g, node_attrs *cache, int32_t a, node_attrs *own) {
    if (cache == nullptr || a >= g->n_records) {
        read_attrs(g, a, own);
        return *own;
    }
    if (!cache[a].ready) read_attrs(g, a, &cache[a]);
    return cache[a];
}

// The new text of page node `page` (its own entries without /Parent, the attributes it
// inherits from `ancestor` up, and /Parent naming `parent_num`). `cache` (may be null) holds
// the nodes' attributes by node. 0, or -1 with the error text set.
int rewrite_page(graph *g, int32_t page, int32_t ancestor, int64_t parent_num, node_attrs *cache) {
    out_buf extra;
    mem::scope_exit free_extra([&] { folium::buf_free(&extra.b); });
    const gnode *pn = &g->nodes[page];
    const folium::value_ref own{pn->text, 0, pn->text_len};
    folium::dict_iter it{};
    // A page that is no dictionary (the walk accepted it by its keys alone) stays as it is.
    if (!folium::dict_begin(&it, &own)) return 0;
    bool missing[N_INHERITED];
    for (int k = 0; k < N_INHERITED; ++k) {
        folium::value_ref v{};
        missing[k] = !folium::dict_get(&own, s_inherited[k], &v);
    }
    int32_t a = ancestor;
    for (int depth = 0; a >= 0 && depth < INHERIT_DEPTH; ++depth) {
        node_attrs own_attrs{};
        const node_attrs &at = attrs_of(g, cache, a, &own_attrs);
        const gnode *an = &g->nodes[a];
        for (int k = 0; k < N_INHERITED; ++k) {
            if (!missing[k] || at.start[k] < 0) continue;
            missing[k] = false;
            put_str(&extra, "/");
            put_str(&extra, s_inherited[k]);
            const uint8_t c = an->text[at.start[k]];
            if (c != '/' && c != '[' && c != '<' && c != '(') put_str(&extra, " ");
            put_bytes(&extra, an->text + at.start[k], at.end[k] - at.start[k]);
        }
        a = at.parent;
    }
    // Every page the walk found is written as one: a leaf it took for a page without /Type (as
    // readers do), or with a /Type the tokenizer reads as another name, is named /Page here so
    // that no reader has to guess.
    const folium::value_ref page_dict{pn->text, 0, pn->text_len};
    folium::value_ref tv{};
    folium::token tt{};
    const bool typed = folium::dict_get(&page_dict, "Type", &tv) && folium::value_token(&tv, &tt) &&
                       tt.kind == folium::TOK_NAME && folium::name_is(pn->text, &tt, "Page");
    if (!typed) put_str(&extra, "/Type/Page");
    const bool mend_contents = contents_to_mend(g, pn, &extra);
    put_str(&extra, "/Parent ");
    put_ref(&extra, parent_num);
    if (extra.failed) {
        set_error("out of memory");
        return -1;
    }
    // A page is a leaf (ISO 32000-1 §7.7.3.3): /Kids or /Count left on one would make readers
    // take it for a node of the tree.
    const char *drop[5] = {"Parent", "Kids", "Count"};
    int n_drop = 3;
    if (!typed) drop[n_drop++] = "Type";
    if (mend_contents) drop[n_drop++] = "Contents";
    int64_t len = 0;
    uint8_t *text = folium::dict_rebuild(pn->text, pn->text_len, drop, n_drop, extra.b.data,
                                         extra.b.size, &len);
    if (text == nullptr) {
        set_error("out of memory");
        return -1;
    }
    return graph_set_text(g, page, text, len);
}

uint8_t *copy_out(out_buf *o, int64_t *len) {
    if (o->failed || !o->b.data) return nullptr;
    *len = o->b.size;
    uint8_t *p = o->b.data;
    o->b = folium_buf{nullptr, 0, 0};
    return p;
}

}  // namespace

namespace {

// The tree being made: items [0, n_pages) are the page nodes (each listed once, in walk order),
// every further level the nodes made over the one below; parents[] names each item's parent item
// (-1 for the root, the last item), counts[] the pages below it.
struct tree_plan {
    int32_t *items;        // node of each item
    int32_t *parents;      // item index
    int64_t *counts;       // pages below
    int32_t *walk_parent;  // per page: the node that listed it in the loader's walk, -1
    uint8_t *seen;         // per node: already listed as a page
    int32_t n_pages;
    int32_t total;          // items
    int32_t first_virtual;  // the first /Pages node made here
};

// The output number of item `item`.
int64_t number_of(const graph *g, const folium_doc *doc, const tree_plan &t, int32_t item) {
    const int32_t node = t.items[item];
    // Nodes made here (page copies, then the /Pages nodes) are numbered in the order they are
    // made.
    if (node >= g->n_records) return g->virtual_base + (node - g->n_records);
    return doc->objs.items[node].num;
}

// Level 0: the pages the walk found, every appearance in walk order. ISO 32000-1 §7.7.3.2: a page
// object is one leaf of the tree, with one /Parent; a page that the input's tree lists again,
// and that readers show again, is written again as a copy of its dictionary (its contents and
// resources shared), while the copies' bytes stay within the input's size; past that it is
// listed again as it is. 0, or -1 with the error text set.
int collect_pages(graph *g, const folium_doc *doc, tree_plan *t) {
    t->n_pages = 0;
    int64_t copy_budget = doc->len;
    for (int32_t i = 0; i < doc->pages.count; ++i) {
        int32_t node = graph_resolve(g, doc->pages.items[i].num);
        if (node < 0 || node >= g->n_records) continue;
        const int64_t len = g->nodes[node].text_len;
        if (t->seen[node] && len <= copy_budget) {
            copy_budget -= len;
            uint8_t *copy = mem::alloc_array<uint8_t>(static_cast<uint64_t>(len) + 1);
            if (copy == nullptr) {
                set_error("out of memory");
                return -1;
            }
            if (len > 0) memcpy(copy, g->nodes[node].text, static_cast<size_t>(len));
            copy[len] = 0;
            node = graph_add(g, copy, len);
            if (node < 0) return -1;
        } else {
            t->seen[node] = 1;
        }
        t->walk_parent[t->n_pages] = graph_resolve(g, doc->pages.items[i].parent);
        t->items[t->n_pages] = node;
        t->counts[t->n_pages] = 1;
        g->nodes[node].keep_identity = 1;
        ++t->n_pages;
    }
    if (t->n_pages == 0) {
        set_error("PDF has no pages");
        return -1;
    }
    return 0;
}

// The levels above the pages, at most PAGE_NODE_KIDS kids a node, up to one root. The new nodes
// are numbered virtual_base + k in the order they are made.
void make_levels(const graph *g, tree_plan *t) {
    t->first_virtual = g->count;
    int32_t level_start = 0;
    int32_t level_end = t->n_pages;
    t->total = t->n_pages;
    int32_t n_made = 0;
    do {
        for (int32_t s = level_start; s < level_end; s += PAGE_NODE_KIDS) {
            const int32_t e = s + PAGE_NODE_KIDS < level_end ? s + PAGE_NODE_KIDS : level_end;
            int64_t c = 0;
            for (int32_t k = s; k < e; ++k) {
                t->parents[k] = t->total;
                c += t->counts[k];
            }
            t->items[t->total] = t->first_virtual + n_made++;
            t->counts[t->total] = c;
            ++t->total;
        }
        level_start = level_end;
        level_end = t->total;
    } while (level_end - level_start > 1);
    t->parents[t->total - 1] = -1;
}

// The texts of the new /Pages nodes, added to the graph in the order they are numbered: kids
// are the items whose parent is the node, which are contiguous. 0, or -1 with the error text
// set.
int add_nodes(graph *g, const folium_doc *doc, const tree_plan &t) {
    int32_t kid = 0;
    for (int32_t it = t.n_pages; it < t.total; ++it) {
        out_buf o;
        mem::scope_exit free_o([&] { folium::buf_free(&o.b); });
        put_str(&o, "<</Type/Pages/Count ");
        put_int(&o, t.counts[it]);
        put_str(&o, "/Kids[");
        bool first = true;
        while (kid < t.total && t.parents[kid] == it) {
            if (!first) put_str(&o, " ");
            first = false;
            put_ref(&o, number_of(g, doc, t, kid++));
        }
        put_str(&o, "]");
        if (t.parents[it] >= 0) {
            put_str(&o, "/Parent ");
            put_ref(&o, number_of(g, doc, t, t.parents[it]));
        }
        put_str(&o, ">>");
        int64_t len = 0;
        uint8_t *text = copy_out(&o, &len);
        if (!text || graph_add(g, text, len) != t.items[it]) {
            set_error("out of memory");
            return -1;
        }
    }
    return 0;
}

// The catalog: its own entries but /Type and /Pages, which name the new tree's root. A catalog
// that is no dictionary, or that is itself a page or a page-tree node, is replaced. 0, or -1
// with the error text set.
int write_catalog(graph *g, const folium_doc *doc, const tree_plan &t) {
    out_buf extra;
    mem::scope_exit free_extra([&] { folium::buf_free(&extra.b); });
    put_str(&extra, "/Type/Catalog/Pages ");
    put_ref(&extra, number_of(g, doc, t, t.total - 1));
    if (extra.failed) {
        set_error("out of memory");
        return -1;
    }
    const int32_t cat = graph_resolve(g, doc->root);
    uint8_t *text = nullptr;
    int64_t len = 0;
    if (cat >= 0 && cat < g->n_records && !t.seen[cat] && !g->nodes[cat].is_stream) {
        const char *const drop[] = {"Type", "Pages"};
        text = folium::dict_rebuild(g->nodes[cat].text, g->nodes[cat].text_len, drop, 2,
                                    extra.b.data, extra.b.size, &len);
        if (text) {
            if (graph_set_text(g, cat, text, len) != 0) return -1;
            g->nodes[cat].keep_identity = 1;
            g->root = cat;
            return 0;
        }
    }
    out_buf o;
    mem::scope_exit free_o([&] { folium::buf_free(&o.b); });
    put_str(&o, "<<");
    put_bytes(&o, extra.b.data, extra.b.size);
    put_str(&o, ">>");
    text = copy_out(&o, &len);
    const int32_t made = text ? graph_add(g, text, len) : -1;
    if (made < 0) {
        set_error("out of memory");
        return -1;
    }
    g->root = made;
    return 0;
}

}  // namespace

int build_page_tree(graph *g, const folium_doc *doc) {
    const uint64_t n_walk = static_cast<uint64_t>(doc->pages.count);
    mem::owner<int32_t> items(mem::alloc_array<int32_t>(n_walk * 2 + 2));
    mem::owner<int32_t> parents(mem::alloc_array<int32_t>(n_walk * 2 + 2));
    mem::owner<int64_t> counts(mem::alloc_array<int64_t>(n_walk * 2 + 2));
    mem::owner<int32_t> walk_parent(mem::alloc_array<int32_t>(n_walk + 1));
    mem::owner<uint8_t> seen(mem::calloc_array<uint8_t>(static_cast<uint64_t>(g->count) + 1));
    if (!items || !parents || !counts || !walk_parent || !seen) {
        set_error("out of memory");
        return -1;
    }
    tree_plan t{items.get(), parents.get(), counts.get(), walk_parent.get(), seen.get(), 0, 0, 0};
    if (collect_pages(g, doc, &t) != 0) return -1;
    make_levels(g, &t);
    if (add_nodes(g, doc, t) != 0) return -1;
    // Pages are never ancestors (the walk takes a dictionary with /Kids for a node), so no text
    // the cache points into changes while it is used. Without memory for it, each page reads
    // its ancestors itself.
    mem::owner<node_attrs> cache(
        mem::calloc_array<node_attrs>(static_cast<uint64_t>(g->n_records) + 1));
    for (int32_t i = 0; i < t.n_pages; ++i) {
        const int32_t parent_item = t.parents[i];
        if (rewrite_page(g, t.items[i], t.walk_parent[i], number_of(g, doc, t, parent_item),
                         cache.get()) != 0)
            return -1;
    }
    return write_catalog(g, doc, t);
}

}  // namespace varnel
