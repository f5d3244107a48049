// The object graph of a structural rewrite (ISO 32000-1 §7.3.10, §7.5): one node per loaded
// object, reachability from the trailer's entries, merging of identical objects to a fixed
// point, dense renumbering and the rewriting of every indirect reference.
//
// References are found by the object-syntax tokenizer, so numbers inside strings, names and
// comments are never taken for references. Every pass is linear in the text it reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/write/write_impl.h"

namespace varnel {

namespace {

// Numbers above this are not indexed (ISO 32000-1 Annex C gives 8388607 as the limit) unless
// the file is large enough to hold that many objects.
constexpr int64_t NUMBER_INDEX_LIMIT = 8388608;
constexpr int MERGE_PASSES = 64;
uint64_t fnv(uint64_t h, const uint8_t *p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}
constexpr uint64_t FNV_SEED = 14695981039346656037ULL;

bool grow_nodes(graph *g) {
    if (g->count < g->cap) return true;
    const int64_t cap = g->cap == 0 ? 256 : int64_t{g->cap} * 2;
    if (cap > INT32_MAX) return false;
    gnode *n = static_cast<gnode *>(realloc(g->nodes, static_cast<size_t>(cap) * sizeof(gnode)));
    if (!n) return false;
    g->nodes = n;
    g->cap = static_cast<int32_t>(cap);
    return true;
}

// Object streams and cross-reference streams of the input: their contents are the input's
// structure, which the output writes anew.
bool is_excluded_stream(const uint8_t *text, int64_t len) {
    const folium::value_ref d{text, 0, len};
    folium::value_ref v{};
    folium::token t{};
    return folium::dict_get(&d, "Type", &v) && folium::value_token(&v, &t) &&
           (folium::name_is(text, &t, "ObjStm") || folium::name_is(text, &t, "XRef"));
}

// The first value at or after pos in data[..end), when it is complete: 1 and its bytes.
bool first_value(const uint8_t *data, int64_t end, int64_t pos, const uint8_t **text,
                 int64_t *len) {
    folium::lexer lx{data, end, pos};
    folium::token t{};
    if (!folium::lex_value(&lx, &t) || !folium::is_value(&t)) return false;
    *text = data + t.start;
    *len = t.end - t.start;
    return true;
}

// The value text of a plain (not stream) record: the first value after "obj". A dictionary
// that never closes comes back closed after what can be read (*made: the new text, owned by
// the caller); other values that cannot be read give no text.
void plain_value(const folium_doc *doc, const folium_obj *rec, const uint8_t **text, int64_t *len,
                 uint8_t **made) {
    *text = nullptr;
    *len = 0;
    *made = nullptr;
    const uint8_t *b = nullptr;
    int64_t from = 0;
    int64_t bound = 0;
    if (rec->in_objstm) {
        if (!rec->text || rec->text_len <= 0) return;
        b = rec->text;
        bound = rec->text_len;
    } else {
        if (rec->head_pos < 0 || rec->endobj_pos < 0 || rec->endobj_pos > doc->len) return;
        const int64_t kw = folium::find_kw(doc->data, rec->endobj_pos, rec->head_pos, "obj");
        if (kw < 0) return;
        b = doc->data;
        from = kw + 3;
        bound = rec->endobj_pos;
    }
    const uint8_t *value = nullptr;
    int64_t value_len = 0;
    if (first_value(b, bound, from, &value, &value_len)) {
        // A member's text is written whole, as the object stream held it.
        *text = rec->in_objstm ? b : value;
        *len = rec->in_objstm ? bound : value_len;
        return;
    }
    *made = folium::close_dict(b + from, bound - from, len);
    if (*made) {
        *text = *made;
    } else {
        *len = 0;
        if (rec->in_objstm) {
            *text = b;
            *len = bound;
        }
    }
}

// A dictionary that gives a key more than once is written with the key's last entry only, the
// one readers take (ISO 32000-1 §7.3.7 allows a key once). 0, or -1 with the error text set.
int keep_last_entries(graph *g, int32_t i) {
    gnode *n = &g->nodes[i];
    if (n->text == nullptr) return 0;
    int64_t len = 0;
    uint8_t *kept = folium::dict_keep_last(n->text, n->text_len, &len);
    return kept != nullptr ? graph_set_text(g, i, kept, len) : 0;
}

}  // namespace

int graph_init(graph *g, const folium_doc *doc, const replacement *reps) {
    memset(g, 0, sizeof *g);
    g->root = -1;
    g->info = -1;
    const int32_t count = doc->objs.count > 0 ? doc->objs.count : 0;
    int64_t max_num = doc->max_num > 0 ? doc->max_num : 0;
    const int64_t limit = doc->len > NUMBER_INDEX_LIMIT ? doc->len : NUMBER_INDEX_LIMIT;
    if (max_num > limit) max_num = limit;
    g->max_indexed = max_num;
    g->virtual_base = int64_t{1} << 40;
    g->objs = &doc->objs;
    if (folium::obj_index_build(&g->by_num, &doc->objs) != 0) {
        set_error("out of memory");
        return -1;
    }

    const char *const length_key[] = {"Length"};
    char len_text[40];
    for (int32_t i = 0; i < count; ++i) {
        if (!grow_nodes(g)) {
            set_error("out of memory");
            return -1;
        }
        const folium_obj *rec = &doc->objs.items[i];
        gnode *n = &g->nodes[g->count++];
        memset(n, 0, sizeof *n);
        n->cls = i;
        // A node per number: the first record of each number in vector order, as the index
        // gives it; the others are not written.
        if (rec->num <= 0 || rec->num > g->max_indexed ||
            folium::obj_index_find(&g->by_num, &doc->objs, rec->num) != rec) {
            n->excluded = 1;
            continue;
        }
        if (!rec->has_stream) {
            uint8_t *made = nullptr;
            plain_value(doc, rec, &n->text, &n->text_len, &made);
            if (made && graph_keep(g, made) != 0) return -1;
            if (keep_last_entries(g, i) != 0) return -1;
            // A linearization dictionary (ISO 32000-1 Annex F) describes the input's layout,
            // which the output does not keep.
            const folium::value_ref d{n->text, 0, n->text_len};
            folium::value_ref v{};
            if (n->text && folium::dict_get(&d, "Linearized", &v)) n->excluded = 1;
            continue;
        }
        // A stream: its dictionary (the replacement's when there is one) with /Length set to
        // the bytes written, so no indirect length object has to agree with them.
        const replacement *rep = reps ? &reps[i] : nullptr;
        const uint8_t *dict = nullptr;
        int64_t dict_len = 0;
        if (rep && rep->new_dict) {
            dict = reinterpret_cast<const uint8_t *>(rep->new_dict);
            dict_len = static_cast<int64_t>(strlen(rep->new_dict));
            n->data = rep->new_data;
            n->data_len = rep->new_len;
        } else if (rec->dict_pos >= 0 && rec->data_start >= 0 && rec->data_end >= rec->data_start &&
                   rec->data_end <= doc->len) {
            const int64_t bound = folium::span_bound(rec, doc->len);
            (void)first_value(doc->data, bound, rec->dict_pos, &dict, &dict_len);
            n->data = doc->data + rec->data_start;
            n->data_len = rec->data_end - rec->data_start;
        }
        if (!dict) {
            n->excluded = 1;
            continue;
        }
        if (is_excluded_stream(dict, dict_len)) {
            n->excluded = 1;
            continue;
        }
        const int w = snprintf(len_text, sizeof len_text, "/Length %lld",
                               static_cast<long long>(n->data_len));
        int64_t out_len = 0;
        uint8_t *text =
            folium::dict_rebuild(dict, dict_len, length_key, 1,
                                 reinterpret_cast<const uint8_t *>(len_text), w, &out_len);
        if (text) {
            if (graph_set_text(g, i, text, out_len) != 0 || keep_last_entries(g, i) != 0) return -1;
        } else {
            // Entries that cannot be walked are written as they stand.
            n->text = dict;
            n->text_len = dict_len;
        }
        n->is_stream = 1;
        if (!n->data) n->data_len = 0;
        n->data_hash = fnv(FNV_SEED, n->data, n->data_len);
    }
    g->n_records = g->count;
    return 0;
}

void graph_free(graph *g) {
    for (int32_t i = 0; i < g->owned_count; ++i) free(g->owned[i]);
    free(g->owned);
    free(g->nodes);
    folium::obj_index_free(&g->by_num);
    free(g->order);
    memset(g, 0, sizeof *g);
}

int graph_keep(graph *g, uint8_t *block) {
    if (g->owned_count == g->owned_cap) {
        const int64_t cap = g->owned_cap == 0 ? 64 : int64_t{g->owned_cap} * 2;
        uint8_t **p =
            cap > INT32_MAX
                ? nullptr
                : static_cast<uint8_t **>(realloc(g->owned, static_cast<size_t>(cap) * sizeof *p));
        if (!p) {
            free(block);
            set_error("out of memory");
            return -1;
        }
        g->owned = p;
        g->owned_cap = static_cast<int32_t>(cap);
    }
    g->owned[g->owned_count++] = block;
    return 0;
}

int graph_set_text(graph *g, int32_t i, uint8_t *text, int64_t text_len) {
    if (graph_keep(g, text) != 0) return -1;
    g->nodes[i].text = text;
    g->nodes[i].text_len = text_len;
    return 0;
}

int32_t graph_add(graph *g, uint8_t *text, int64_t text_len) {
    if (!grow_nodes(g)) {
        free(text);
        set_error("out of memory");
        return -1;
    }
    if (graph_keep(g, text) != 0) return -1;
    const int32_t i = g->count++;
    gnode *n = &g->nodes[i];
    memset(n, 0, sizeof *n);
    n->text = text;
    n->text_len = text_len;
    n->cls = i;
    n->keep_identity = 1;
    return i;
}

int32_t graph_resolve(const graph *g, int64_t num) {
    if (num >= g->virtual_base) {
        const int64_t k = num - g->virtual_base;
        return k < g->count - g->n_records ? static_cast<int32_t>(g->n_records + k) : -1;
    }
    if (num <= 0 || num > g->max_indexed) return -1;
    const folium_obj *rec = folium::obj_index_find(&g->by_num, g->objs, num);
    if (rec == nullptr) return -1;
    const int32_t i = static_cast<int32_t>(rec - g->objs->items);
    return !g->nodes[i].excluded ? i : -1;
}

int32_t graph_class(graph *g, int32_t i) {
    int32_t r = i;
    while (g->nodes[r].cls != r) r = g->nodes[r].cls;
    // Path compression keeps later lookups short.
    while (g->nodes[i].cls != r) {
        const int32_t next = g->nodes[i].cls;
        g->nodes[i].cls = r;
        i = next;
    }
    return r;
}

int graph_mark(graph *g, bool keep_all) {
    free(g->order);
    g->order = mem::alloc_array<int32_t>(static_cast<uint64_t>(g->count));
    if (!g->order) {
        set_error("out of memory");
        return -1;
    }
    int32_t head = 0;
    int32_t tail = 0;
    for (int32_t i = 0; i < g->count; ++i) g->nodes[i].live = 0;
    auto push = [&](int32_t i) {
        if (i < 0 || g->nodes[i].live || g->nodes[i].excluded) return;
        g->nodes[i].live = 1;
        g->order[tail++] = i;
    };
    push(g->root);
    push(g->info);
    // Breadth first from the trailer's entries: each node is queued once, so cycles cost
    // nothing and the order keeps related objects together.
    for (;;) {
        while (head < tail) {
            const gnode *n = &g->nodes[g->order[head++]];
            folium::lexer lx{n->text, n->text_len, 0};
            folium::token t{};
            while (folium::lex_item(&lx, &t)) {
                if (t.kind == folium::TOK_REF) push(graph_resolve(g, t.value));
            }
        }
        if (!keep_all) break;
        const int32_t before = tail;
        for (int32_t i = 0; i < g->n_records; ++i) push(i);
        if (tail == before) break;
    }
    g->order_count = tail;
    return 0;
}

namespace {

// Appends text with references through `map`: map(node) gives the number to write, 0 for null.
template <typename Map>
void rewrite(out_buf *o, graph *g, const uint8_t *text, int64_t len, Map map) {
    int64_t copied = 0;
    folium::lexer lx{text, len, 0};
    folium::token t{};
    while (folium::lex_item(&lx, &t)) {
        if (t.kind != folium::TOK_REF) continue;
        put_bytes(o, text + copied, t.start - copied);
        const int32_t target = graph_resolve(g, t.value);
        const int64_t out = target >= 0 && g->nodes[target].live ? map(graph_class(g, target)) : 0;
        if (out > 0) {
            put_int(o, out);
            put_str(o, " 0 R");
        } else {
            put_str(o, "null");
        }
        copied = t.end;
    }
    put_bytes(o, text + copied, len - copied);
}

bool merge_candidate(const gnode *n) {
    if (!n->live || n->keep_identity) return false;
    // Objects whose identity readers rely on stay distinct: pages and page-tree nodes, the
    // catalog, annotations, structure elements, optional-content groups, and every object of
    // a tree that points back at its parent (/Parent: form fields, outline items; /P:
    // structure elements and annotations).
    const folium::value_ref d{n->text, 0, n->text_len};
    folium::dict_iter it{};
    if (!folium::dict_begin(&it, &d)) return true;
    folium::token key{};
    folium::value_ref v{};
    while (folium::dict_next(&it, &key, &v)) {
        if (folium::name_is(n->text, &key, "Parent") || folium::name_is(n->text, &key, "P"))
            return false;
        folium::token t{};
        if (folium::name_is(n->text, &key, "Type") && folium::value_token(&v, &t)) {
            static const char *const s_kept[] = {"Page",       "Pages",          "Catalog", "Annot",
                                                 "StructElem", "StructTreeRoot", "OCG",     "Sig"};
            for (const char *name : s_kept) {
                if (folium::name_is(n->text, &t, name)) return false;
            }
        }
    }
    return true;
}

struct merge_key {
    uint64_t hash;
    int64_t off;  // canonical text in the pass buffer
    int64_t len;
    int32_t node;
};

int by_key(const void *a, const void *b) {
    const merge_key *x = static_cast<const merge_key *>(a);
    const merge_key *y = static_cast<const merge_key *>(b);
    if (x->hash != y->hash) return x->hash < y->hash ? -1 : 1;
    if (x->len != y->len) return x->len < y->len ? -1 : 1;
    return x->node < y->node ? -1 : (x->node > y->node ? 1 : 0);
}

}  // namespace

void put_rewritten(out_buf *o, graph *g, const uint8_t *text, int64_t text_len) {
    rewrite(o, g, text, text_len, [g](int32_t i) { return g->nodes[i].new_num; });
}

int64_t graph_merge(graph *g) {
    // Annotations listed in a page's /Annots keep their identity even without /Type.
    for (int32_t i = 0; i < g->count; ++i) {
        const gnode *n = &g->nodes[i];
        if (!n->live || !n->keep_identity || i >= g->n_records) continue;
        const folium::value_ref d{n->text, 0, n->text_len};
        folium::value_ref arr{};
        if (!folium::dict_get(&d, "Annots", &arr)) continue;
        folium::token t{};
        if (folium::value_token(&arr, &t) && t.kind == folium::TOK_REF) {
            const int32_t a = graph_resolve(g, t.value);
            if (a < 0) continue;
            arr = folium::value_ref{g->nodes[a].text, 0, g->nodes[a].text_len};
        }
        folium::lexer lx{arr.data, arr.end, arr.start};
        while (folium::lex_item(&lx, &t)) {
            if (t.kind != folium::TOK_REF) continue;
            const int32_t a = graph_resolve(g, t.value);
            if (a >= 0) g->nodes[a].keep_identity = 1;
        }
    }
    int32_t n_cand = 0;
    for (int32_t i = 0; i < g->count; ++i) {
        if (merge_candidate(&g->nodes[i])) {
            ++n_cand;
        } else {
            g->nodes[i].keep_identity = 1;
        }
    }
    if (n_cand < 2) return 0;
    mem::owner<merge_key> keys(mem::alloc_array<merge_key>(static_cast<uint64_t>(n_cand)));
    if (!keys) {
        set_error("out of memory");
        return -1;
    }
    int64_t merged = 0;
    for (int pass = 0; pass < MERGE_PASSES; ++pass) {
        out_buf canon;
        mem::scope_exit free_canon([&] { folium::buf_free(&canon.b); });
        int32_t k = 0;
        for (int32_t i = 0; i < g->count; ++i) {
            const gnode *n = &g->nodes[i];
            if (!n->live || n->keep_identity || n->cls != i) continue;
            const int64_t off = canon.b.size;
            // Canonical text: references name their target's class, so two objects whose
            // targets were merged compare equal on the next pass.
            rewrite(&canon, g, n->text, n->text_len, [](int32_t c) { return int64_t{c} + 1; });
            if (canon.failed) {
                set_error("out of memory");
                return -1;
            }
            const int64_t len = canon.b.size - off;
            uint64_t h = fnv(n->data_hash ^ (n->is_stream ? 0x9e3779b97f4a7c15ULL : 0),
                             canon.b.data ? canon.b.data + off : nullptr, len);
            keys[static_cast<size_t>(k++)] = {h, off, len, i};
        }
        qsort(keys.get(), static_cast<size_t>(k), sizeof(merge_key), by_key);
        int64_t merged_now = 0;
        for (int32_t a = 0; a < k;) {
            int32_t b = a + 1;
            while (b < k &&
                   keys[static_cast<size_t>(b)].hash == keys[static_cast<size_t>(a)].hash &&
                   keys[static_cast<size_t>(b)].len == keys[static_cast<size_t>(a)].len)
                ++b;
            // Within a run of equal hashes, each key joins the first earlier key it equals.
            for (int32_t x = a + 1; x < b; ++x) {
                const merge_key &kx = keys[static_cast<size_t>(x)];
                const gnode *nx = &g->nodes[kx.node];
                for (int32_t y = a; y < x; ++y) {
                    const merge_key &ky = keys[static_cast<size_t>(y)];
                    gnode *ny = &g->nodes[ky.node];
                    if (ny->cls != ky.node) continue;
                    if (nx->is_stream != ny->is_stream || nx->data_len != ny->data_len) continue;
                    if (kx.len > 0 && memcmp(canon.b.data + kx.off, canon.b.data + ky.off,
                                             static_cast<size_t>(kx.len)) != 0)
                        continue;
                    if (nx->data_len > 0 &&
                        memcmp(nx->data, ny->data, static_cast<size_t>(nx->data_len)) != 0)
                        continue;
                    g->nodes[kx.node].cls = ky.node;
                    ++merged_now;
                    break;
                }
            }
            a = b;
        }
        merged += merged_now;
        if (merged_now == 0) break;
    }
    return merged;
}

int64_t graph_number(graph *g) {
    int64_t next = 0;
    for (int32_t i = 0; i < g->count; ++i) g->nodes[i].new_num = 0;
    for (int32_t k = 0; k < g->order_count; ++k) {
        const int32_t i = g->order[k];
        if (graph_class(g, i) == i) g->nodes[i].new_num = ++next;
    }
    return next;
}

}  // namespace varnel
