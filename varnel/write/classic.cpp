// The classic output mode (varnel_file's): a self-contained PDF 1.4 file (ISO 32000-1 §7.5)
// with every object number once, in ascending order, each object as stored or replaced, a
// classic cross-reference table and a trailer.
//
// The file is assembled in one growable buffer (common/out_buf.cpp) with the object writer and
// the cross-reference emitter both modes share (objects.cpp, xref.cpp); output_file.cpp takes
// the bytes to the disk.
#include "varnel/write/write_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

// Highest object number the writer accepts (ISO 32000-1 Annex C gives 8388607 as the limit).
constexpr int64_t MAX_OBJECT_NUMBER = 8388608;

// The generation written for a record: its own when the classic table can carry it
// (ISO 32000-1 §7.5.4: five digits), 0 for members and for out-of-range values.
int64_t out_gen(const folium_obj *rec) {
    if (rec->in_objstm || rec->gen < 0 || rec->gen > 65535) return 0;
    return rec->gen;
}

// Fills order with the record indices in ascending object number. When numbers are unique (as
// after loading), the index by number gives the one order; otherwise which of several records
// with one number comes first matters, and the exchange sort below decides it (its exact
// procedure: records put together by hand keep the order they were always written in). 0, or
// -1 with the error text set.
int sort_records(const folium_objvec *objs, int32_t *order) {
    const int32_t count = objs->count;
    folium::obj_index ix{};
    mem::scope_exit free_ix([&] { folium::obj_index_free(&ix); });
    if (folium::obj_index_build(&ix, objs) != 0) {
        set_error("out of memory");
        return -1;
    }
    if (ix.count == count) {
        for (int32_t i = 0; i < count; ++i) order[i] = ix.idx[i];
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) order[i] = i;
    for (int32_t p = 0; p + 1 < count; ++p) {
        for (int32_t j = p + 1; j < count; ++j) {
            if (objs->items[order[j]].num < objs->items[order[p]].num) {
                int32_t t = order[j];
                order[j] = order[p];
                order[p] = t;
            }
        }
    }
    return 0;
}

// ---- Facts the written objects must state ----

// What put_object needs besides the record: the record written for each number, and what the
// loader's page-tree walk found.
struct write_ctx {
    const folium_doc *doc;
    int64_t slots;          // max_num + 1
    const int32_t *chosen;  // per number: index of the record written, -1
    int64_t *node_count;    // per number: pages the walk found below a page-tree node, or -1
    int64_t catalog;        // the catalog's number, -1 when its /Type is to stay as it is
    uint8_t *is_page;       // per number: 1 for a page the walk found; may be null
    // Pages the loader made of direct dictionaries in /Kids, by where their text stands (sorted),
    // and per number the node that listed such a page (-1); both may be null.
    const struct text_num *inline_recs;
    int64_t n_inline;
    int64_t *inline_parent;
};

struct text_num {
    uintptr_t text;
    int64_t num;
};

int text_num_cmp(const void *a, const void *b) {
    const uintptr_t x = static_cast<const text_num *>(a)->text;
    const uintptr_t y = static_cast<const text_num *>(b)->text;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The number of the record whose text begins at p, or -1.
int64_t inline_rec_at(const write_ctx &c, const uint8_t *p) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    int64_t lo = 0, hi = c.n_inline;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (c.inline_recs[mid].text < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < c.n_inline && c.inline_recs[lo].text == key ? c.inline_recs[lo].num : -1;
}

// Calls f(num, gen) for every kid of the /Kids array value v (bytes in base, which stand where
// `orig` does in the input) as the loader's walk takes them: a reference gives its number, a
// direct dictionary the number of the record the loader made of it, a nested array is read
// through. False when the array holds a dictionary the loader made nothing of, or arrays nested
// deeper than MAX_NEST.
template <class F>
bool for_each_kid(const write_ctx &c, const uint8_t *base, const uint8_t *orig,
                  const folium::value_ref &v, F f) {
    folium::lexer lx{base, v.end, v.start};
    folium::token t{};
    if (!folium::lex_value(&lx, &t) || t.kind != folium::TOK_ARRAY) return false;
    constexpr int MAX_NEST = 16;
    folium::lexer stack[MAX_NEST];
    int depth = 0;
    stack[depth++] = folium::lex_inside(base, &t);
    while (depth > 0) {
        if (!folium::lex_value(&stack[depth - 1], &t)) {
            --depth;
            continue;
        }
        if (t.kind == folium::TOK_REF) {
            f(t.value, t.gen, false);
        } else if (t.kind == folium::TOK_DICT) {
            const int64_t num = orig != nullptr ? inline_rec_at(c, orig + t.start) : -1;
            if (num < 0) return false;
            f(num, int64_t{0}, true);
        } else if (t.kind == folium::TOK_ARRAY) {
            // Deeper than any writer nests: left as stored rather than read in part.
            if (depth == MAX_NEST) return false;
            stack[depth++] = folium::lex_inside(base, &t);
        }
    }
    return true;
}

// Whether the /Kids array value v holds a direct dictionary or a nested array, which the output
// states as references only.
bool kids_need_rewrite(const uint8_t *base, const folium::value_ref &v) {
    folium::lexer lx{base, v.end, v.start};
    folium::token t{};
    if (!folium::lex_value(&lx, &t) || t.kind != folium::TOK_ARRAY) return false;
    folium::lexer in = folium::lex_inside(base, &t);
    while (folium::lex_value(&in, &t))
        if (t.kind == folium::TOK_DICT || t.kind == folium::TOK_ARRAY) return true;
    return false;
}

const folium_obj *chosen_rec(const write_ctx &c, int64_t num) {
    if (num < 0 || num >= c.slots || c.chosen[num] < 0) return nullptr;
    return &c.doc->objs.items[c.chosen[num]];
}

// The integer a plain object or member consists of ("N 0 obj 123 endobj"), or -1.
int64_t object_int(const folium_doc *doc, const folium_obj *rec) {
    const uint8_t *b = nullptr;
    int64_t p = 0, end = 0;
    if (rec->in_objstm) {
        if (!rec->text) return -1;
        b = rec->text;
        end = rec->text_len;
    } else {
        if (rec->has_stream || rec->head_pos < 0 || rec->endobj_pos < 0) return -1;
        b = doc->data;
        end = rec->endobj_pos < doc->len ? rec->endobj_pos : doc->len;
        p = folium::find_kw(b, end, rec->head_pos, "obj");
        if (p < 0) return -1;
        p += 3;
    }
    // Comments stand for white space (ISO 32000-1 §7.2.3), as the loader reads them.
    p = folium::skip_ws_comments(b, p, end);
    if (p >= end || b[p] < '0' || b[p] > '9') return -1;
    const int64_t v = folium::parse_int_at(b, end, &p);
    return folium::skip_ws_comments(b, p, end) == end ? v : -1;
}

// Whether t[v, e) is a non-negative integer, optionally "N G R": *num and *ref set.
bool read_int_value(const uint8_t *t, int64_t v, int64_t e, int64_t *num, bool *ref) {
    if (v >= e || t[v] < '0' || t[v] > '9') return false;
    int64_t p = v;
    *num = folium::parse_int_at(t, e, &p);
    *ref = false;
    p = folium::skip_ws(t, p, e);
    if (p == e) return *num >= 0;
    if (t[p] < '0' || t[p] > '9') return false;
    (void)folium::parse_int_at(t, e, &p);
    p = folium::skip_ws(t, p, e);
    if (p + 1 != e || t[p] != 'R') return false;
    *ref = true;
    return true;
}

// The dictionary text t[0..m) of record `num` as it must be written: in *out (malloc'd, caller
// frees; *out_len bytes) when what it states differs from what the output holds, else *out
// null. 0, or -1 with the error text set.
//  - a stream's /Length (data_len >= 0) is the number of data bytes written (ISO 32000-1
//    §7.3.8.2), a direct number where the stored one was wrong, missing or unresolvable;
//  - the catalog's /Type is /Catalog (§7.7.2) and a page-tree node's /Count the number of
//    pages below it (§7.7.3.2), both as the loader's walk found them, so that other readers
//    see the pages it found.
int corrected_dict(const write_ctx &c, int64_t num, const uint8_t *t, int64_t m, int64_t data_len,
                   const uint8_t *orig, char **out, int64_t *out_len) {
    char *cur = nullptr;
    int64_t cur_len = m;
    bool ok_mem = true;
    auto src = [&] { return cur ? reinterpret_cast<const uint8_t *>(cur) : t; };
    // Whether the key's value is the name `name`, read as the loader reads it (comments as
    // white space, ISO 32000-1 §7.2.3).
    auto name_value_is = [&](const char *key, const char *name) {
        const folium::value_ref d{src(), 0, cur_len};
        folium::value_ref v{};
        folium::token tk{};
        return folium::dict_get(&d, key, &v) && folium::value_token(&v, &tk) &&
               tk.kind == folium::TOK_NAME && folium::name_is(src(), &tk, name);
    };
    auto has_key = [&](const char *key) {
        const folium::value_ref d{src(), 0, cur_len};
        folium::value_ref v{};
        return folium::dict_get(&d, key, &v) != 0;
    };
    auto apply = [&](const char *key, const char *value) {
        int64_t next_len = 0;
        int64_t v0 = 0, e0 = 0;
        char *next = nullptr;
        if (folium::dict_entry(src(), cur_len, key, &v0, &e0) && v0 < e0 && src()[v0] == '%') {
            // A comment between the key and its value, which the byte-level edit would take for
            // the value: the dictionary is rebuilt through the tokenizer instead.
            out_buf entry;
            mem::scope_exit free_entry([&] { folium::buf_free(&entry.b); });
            put_str(&entry, "/");
            put_str(&entry, key);
            put_str(&entry, " ");
            put_str(&entry, value);
            const char *const drop[] = {key};
            if (!entry.failed)
                next = reinterpret_cast<char *>(folium::dict_rebuild(
                    src(), cur_len, drop, 1, entry.b.data, entry.b.size, &next_len));
        } else {
            next = folium::set_dict_entry(src(), cur_len, key, value, &next_len);
        }
        if (!next) {
            ok_mem = false;
            return;
        }
        free(cur);
        cur = next;
        cur_len = next_len;
    };
    char text[32];
    int64_t v = 0, e = 0, n = 0;
    bool ref = false;
    if (data_len >= 0) {
        bool ok = folium::dict_entry(t, m, "Length", &v, &e) && read_int_value(t, v, e, &n, &ref);
        if (ok && ref) {
            const folium_obj *target = chosen_rec(c, n);
            n = target ? object_int(c.doc, target) : -1;
        }
        if (!ok || n != data_len) {
            snprintf(text, sizeof text, "%lld", static_cast<long long>(data_len));
            apply("Length", text);
        }
    }
    if (ok_mem && num == c.catalog) {
        bool ok = folium::dict_entry(src(), cur_len, "Type", &v, &e) && e - v == 8 &&
                  memcmp(src() + v, "/Catalog", 8) == 0;
        if (!ok && !name_value_is("Type", "Catalog")) apply("Type", "/Catalog");
    }
    if (ok_mem && num >= 0 && num < c.slots && c.node_count[num] >= 0) {
        // ISO 32000-1 §7.7.3.2: kids are indirect references. Direct dictionaries (pages the
        // loader gave objects of their own) and nested arrays are written as the references
        // the walk read them as.
        const folium::value_ref kd{src(), 0, cur_len};
        folium::value_ref kv{};
        if (ok_mem && folium::dict_get(&kd, "Kids", &kv) && kids_need_rewrite(src(), kv)) {
            out_buf nk;
            mem::scope_exit free_nk([&] { folium::buf_free(&nk.b); });
            put_str(&nk, "[");
            bool first = true;
            const bool ok_kids =
                for_each_kid(c, src(), cur ? nullptr : orig, kv, [&](int64_t kn, int64_t kg, bool) {
                    if (!first) put_str(&nk, " ");
                    first = false;
                    put_int(&nk, kn);
                    put_str(&nk, " ");
                    put_int(&nk, kg);
                    put_str(&nk, " R");
                });
            put_str(&nk, "]");
            put_bytes(&nk, "", 1);
            if (nk.failed) ok_mem = false;
            if (ok_mem && ok_kids) apply("Kids", reinterpret_cast<const char *>(nk.b.data));
        }
        bool ok = folium::dict_entry(src(), cur_len, "Count", &v, &e) &&
                  read_int_value(src(), v, e, &n, &ref) && !ref && n == c.node_count[num];
        if (!ok) {
            const folium::value_ref d{src(), 0, cur_len};
            folium::value_ref cv{};
            folium::token tk{};
            ok = folium::dict_get(&d, "Count", &cv) && folium::value_token(&cv, &tk) &&
                 tk.kind == folium::TOK_NUMBER && tk.is_int && tk.value == c.node_count[num];
        }
        if (!ok) {
            snprintf(text, sizeof text, "%lld", static_cast<long long>(c.node_count[num]));
            apply("Count", text);
        }
        // The walk takes whatever has /Kids for a node, whatever its /Type says; other readers
        // are told so (ISO 32000-1 §7.7.3.2).
        if (ok_mem && !name_value_is("Type", "Pages")) apply("Type", "/Pages");
    } else if (ok_mem && num >= 0 && num < c.slots && c.is_page &&
               c.is_page[static_cast<size_t>(num)] && !has_key("Type")) {
        // A page the walk took by its keys alone (no /Type, no /Kids), named as one.
        apply("Type", "/Page");
    }
    if (ok_mem && c.inline_parent && num >= 0 && num < c.slots &&
        c.inline_parent[static_cast<size_t>(num)] >= 0 && !has_key("Parent")) {
        // A page given as a direct dictionary names the node that listed it (§7.7.3.3).
        const int64_t parent = c.inline_parent[static_cast<size_t>(num)];
        const folium_obj *prec = chosen_rec(c, parent);
        snprintf(text, sizeof text, "%lld %lld R", static_cast<long long>(parent),
                 static_cast<long long>(prec ? out_gen(prec) : 0));
        apply("Parent", text);
    }
    if (!ok_mem) {
        free(cur);
        set_error("out of memory");
        return -1;
    }
    *out = cur;
    *out_len = cur_len;
    return 0;
}

// Writes the dictionary text t[0..m), corrected where it must be. 0, or -1 with the error text
// set.
int put_dict(out_buf *o, const write_ctx &c, int64_t num, const uint8_t *t, int64_t m,
             int64_t data_len, const uint8_t *orig) {
    char *fixed = nullptr;
    int64_t n = 0;
    if (corrected_dict(c, num, t, m, data_len, orig, &fixed, &n) != 0) return -1;
    if (fixed) {
        put_bytes(o, fixed, n);
        free(fixed);
    } else {
        put_bytes(o, t, m);
    }
    return 0;
}

// The page-tree root as the loader's walk takes it: -2 when the catalog is typed a page, its own
// number when it is typed a node, else the node its /Pages names; -1 for none.
int64_t tree_root_of(const write_ctx &c, const folium_obj *cat) {
    const int type = folium::obj_type(c.doc->data, c.doc->len, cat,
                                      cat->in_objstm ? cat->text : nullptr, cat->text_len);
    if (type == 1) return -2;
    if (type == 2) return cat->num;
    return folium::parse_pages_ref(c.doc->data, c.doc->len, cat);
}

// The kids a node lists, read as the loader's walk reads them: a new buffer of *n numbers
// (caller frees), or null with *n 0 when it lists none. -1 in *n without memory.
int64_t *kids_of(const write_ctx &c, const folium_obj *rec, int64_t *n) {
    *n = 0;
    // A /Kids given as a reference names the array object the kids are read from; one that holds
    // direct dictionaries is read with the tokenizer, each dictionary standing for the page the
    // loader made of it.
    {
        int64_t probe = 0;
        const int first = folium::node_kids(c.doc->data, c.doc->len, rec, &probe, 1);
        if (first == -2) {
            const uint8_t *t = rec->in_objstm ? rec->text : c.doc->data;
            const int64_t a = rec->in_objstm ? 0 : rec->dict_pos;
            const int64_t e = rec->in_objstm ? rec->text_len : folium::span_bound(rec, c.doc->len);
            const folium::value_ref d{t, a, e};
            folium::value_ref v{};
            if (t == nullptr || a < 0 || !folium::dict_get(&d, "Kids", &v)) return nullptr;
            int64_t count = 0;
            if (!for_each_kid(c, t, t, v, [&](int64_t, int64_t, bool) { ++count; }) || count == 0)
                return nullptr;
            int64_t *kids = mem::alloc_array<int64_t>(static_cast<uint64_t>(count));
            if (kids == nullptr) {
                *n = -1;
                return nullptr;
            }
            int64_t k = 0;
            (void)for_each_kid(c, t, t, v, [&](int64_t kn, int64_t, bool made) {
                kids[k++] = kn;
                if (made && c.inline_parent && kn >= 0 && kn < c.slots)
                    c.inline_parent[static_cast<size_t>(kn)] = rec->num;
            });
            *n = k;
            return kids;
        }
        if (first == -1) {
            const uint8_t *t = nullptr;
            int64_t a = 0, e = 0;
            if (rec->in_objstm) {
                t = rec->text;
                e = rec->text_len;
            } else if (rec->dict_pos >= 0) {
                t = c.doc->data;
                a = rec->dict_pos;
                e = folium::span_bound(rec, c.doc->len);
            }
            const folium::value_ref d{t, a, e};
            folium::value_ref v{};
            const folium_obj *arr = t != nullptr && folium::dict_get(&d, "Kids", &v)
                                        ? chosen_rec(c, folium::value_ref_num(&v))
                                        : nullptr;
            if (arr != nullptr && arr != rec) rec = arr;
        }
    }
    for (int64_t cap = 64;; cap *= 2) {
        int64_t *kids = mem::alloc_array<int64_t>(static_cast<uint64_t>(cap));
        if (kids == nullptr) {
            *n = -1;
            return nullptr;
        }
        const int got = folium::node_kids(c.doc->data, c.doc->len, rec, kids, cap);
        if (got <= 0 || got < cap) {
            if (got <= 0) {
                free(kids);
                return nullptr;
            }
            *n = got;
            return kids;
        }
        free(kids);  // as many as there was room for: there may be more
    }
}

// Fills c.node_count with the pages below every page-tree node and sets c.catalog, from the
// pages the loader listed (each with the node that listed it) and the /Kids of the nodes. As
// in the loader's walk, a node listed again adds no pages. 0, or -1 with the error text set.
int count_tree(write_ctx &c) {
    const folium_doc *doc = c.doc;
    for (int64_t k = 0; k < c.slots; ++k) c.node_count[k] = -1;
    c.catalog = -1;
    const folium_obj *cat = chosen_rec(c, doc->root);
    if (!cat) return 0;
    const int64_t root = tree_root_of(c, cat);
    if (root == -2) return 0;  // the catalog is a page: it keeps its /Type
    if (root != cat->num) c.catalog = cat->num;
    // Without the loader's pages (records put together by hand) there is nothing to state.
    if (root < 0 || root >= c.slots || doc->pages.count <= 0 || !chosen_rec(c, root)) return 0;
    // Pages directly below each node, as listed.
    uint8_t *is_page = c.is_page;
    for (int32_t i = 0; i < doc->pages.count; ++i) {
        const int64_t pg = doc->pages.items[i].num;
        if (pg >= 0 && pg < c.slots) is_page[static_cast<size_t>(pg)] = 1;
    }
    if (is_page[static_cast<size_t>(root)]) return 0;  // a lone page as the tree
    struct frame {
        int64_t num;
        int64_t *kids;  // owned
        int64_t n;
        int64_t next;
        int64_t count;
    };
    // Each node is on the stack at most once (it is counted only when first met).
    const uint64_t cap = static_cast<uint64_t>(doc->objs.count) + 1;
    mem::owner<frame> stack(mem::alloc_array<frame>(cap));
    if (!stack) {
        set_error("out of memory");
        return -1;
    }
    uint64_t depth = 0;
    mem::scope_exit free_kids([&] {
        for (uint64_t d = 0; d < depth; ++d) free(stack[d].kids);
    });
    auto open_node = [&](int64_t num) -> bool {
        const folium_obj *rec = chosen_rec(c, num);
        frame f{num, nullptr, 0, 0, 0};
        if (rec) f.kids = kids_of(c, rec, &f.n);
        if (f.n < 0) return false;
        c.node_count[num] = 0;  // met: a later listing adds nothing
        stack[depth++] = f;
        return true;
    };
    if (!open_node(root)) {
        set_error("out of memory");
        return -1;
    }
    while (depth > 0) {
        frame &f = stack[depth - 1];
        if (f.next == f.n) {
            const int64_t done = f.count;
            c.node_count[f.num] = done;
            free(f.kids);
            --depth;
            if (depth > 0) stack[depth - 1].count += done;
            continue;
        }
        const int64_t kid = f.kids[f.next++];
        if (kid >= c.slots) continue;
        if (is_page[static_cast<size_t>(kid)]) {
            f.count += 1;
        } else if (c.node_count[kid] < 0 && depth < cap && chosen_rec(c, kid) && !open_node(kid)) {
            set_error("out of memory");
            return -1;
        }
    }
    return 0;
}

// Appends one object; 0, or -1 with the error text set.
int put_object(out_buf *o, const write_ctx &c, const folium_obj *rec, const replacement *rep) {
    const folium_doc *doc = c.doc;
    const uint8_t *data = doc->data;
    const int64_t len = doc->len;
    if (rec->in_objstm) {
        if (rec->text_len < 0 || (rec->text_len > 0 && !rec->text)) {
            set_error("bad object %ld", static_cast<long>(rec->num));
            return -1;
        }
        // A member that is a dictionary may need the catalog's or a node's entries stated.
        const int64_t open = folium::skip_ws_comments(rec->text, 0, rec->text_len);
        const int64_t close =
            open + 1 < rec->text_len && rec->text[open] == '<' && rec->text[open + 1] == '<'
                ? folium::find_dict_close(rec->text, rec->text_len, open, rec->text_len)
                : -1;
        if (close < 0) {
            put_bytes(o, rec->text, rec->text_len);
        } else {
            put_bytes(o, rec->text, open);
            if (put_dict(o, c, rec->num, rec->text + open, close + 2 - open, -1,
                         rec->text + open) != 0)
                return -1;
            put_bytes(o, rec->text + close + 2, rec->text_len - (close + 2));
        }
        put_endobj(o);
        return 0;
    }
    if (rec->has_stream) {
        if (rep && rep->new_dict) {
            put_str(o, rep->new_dict);
            put_stream_data(o, rep->new_data, rep->new_len);
            put_endobj(o);
            return 0;
        }
        const int64_t bound = folium::span_bound(rec, len);
        int64_t dict_len = 0;
        char *dict = rec->dict_pos >= 0
                         ? folium::dict_text_at(data, bound, rec->dict_pos, &dict_len)
                         : nullptr;
        if (!dict) {
            set_error("dict text failed for obj %ld", static_cast<long>(rec->num));
            return -1;
        }
        mem::owner<char> dict_owner(dict);
        if (rec->data_start < 0 || rec->data_end < rec->data_start || rec->data_end > len) {
            set_error("bad object %ld", static_cast<long>(rec->num));
            return -1;
        }
        if (put_dict(o, c, rec->num, reinterpret_cast<const uint8_t *>(dict), dict_len,
                     rec->data_end - rec->data_start, data + rec->dict_pos) != 0)
            return -1;
        put_stream_data(o, data + rec->data_start, rec->data_end - rec->data_start);
        put_endobj(o);
        return 0;
    }
    if (rec->dict_pos >= 0) {
        const int64_t bound = rec->endobj_pos > 0 ? rec->endobj_pos : len;
        int64_t dict_len = 0;
        char *dict = folium::dict_text_at(data, bound, rec->dict_pos, &dict_len);
        // A dictionary that does not close before the object's end is copied through as found,
        // like an object without dictionary, below.
        if (dict) {
            mem::owner<char> dict_owner(dict);
            if (put_dict(o, c, rec->num, reinterpret_cast<const uint8_t *>(dict), dict_len, -1,
                         data + rec->dict_pos) != 0)
                return -1;
            put_endobj(o);
            return 0;
        }
    }
    const int64_t kw = rec->head_pos >= 0 ? folium::find_kw(data, len, rec->head_pos, "obj") : -1;
    if (kw < 0 || rec->endobj_pos < 0 || rec->endobj_pos > len || kw + 3 > rec->endobj_pos) {
        set_error("bad object %ld", static_cast<long>(rec->num));
        return -1;
    }
    put_bytes(o, data + kw + 3, rec->endobj_pos - (kw + 3));
    put_endobj(o);
    return 0;
}

}  // namespace

int build_output(const folium_doc *doc, const replacement *replacements, folium_buf *out) {
    const int64_t max_num = doc->max_num;
    if (max_num > MAX_OBJECT_NUMBER || max_num > doc->len || max_num < 0) {
        set_error("object number %ld out of range for a %ld-byte file", static_cast<long>(max_num),
                  static_cast<long>(doc->len));
        return -1;
    }
    const int32_t count = doc->objs.count > 0 ? doc->objs.count : 0;
    const uint64_t slots = static_cast<uint64_t>(max_num) + 1;
    // The cross-reference: entry n is in use (type 1) once object n is written.
    mem::owner<xref_entry> entries(mem::calloc_array<xref_entry>(slots));
    mem::owner<int32_t> write_order(mem::alloc_array<int32_t>(static_cast<uint64_t>(count)));
    if (!entries || !write_order) {
        set_error("out of memory");
        return -1;
    }
    if (sort_records(&doc->objs, write_order.get()) != 0) return -1;
    // The record written for each number: the first of its number in write order.
    mem::owner<int32_t> chosen(mem::alloc_array<int32_t>(slots));
    mem::owner<int64_t> node_count(mem::alloc_array<int64_t>(slots));
    if (!chosen || !node_count) {
        set_error("out of memory");
        return -1;
    }
    memset(chosen.get(), 0xff, static_cast<size_t>(slots) * sizeof(int32_t));
    for (int32_t k = count - 1; k >= 0; --k) {
        const int32_t idx = write_order[static_cast<size_t>(k)];
        const int64_t num = doc->objs.items[idx].num;
        if (num >= 0 && num <= max_num) chosen[static_cast<size_t>(num)] = idx;
    }
    mem::owner<uint8_t> is_page(mem::calloc_array<uint8_t>(slots));
    if (!is_page) {
        set_error("out of memory");
        return -1;
    }
    // The records a page's direct dictionary may have become, by where their text stands.
    int64_t n_members = 0;
    for (int32_t i = 0; i < doc->objs.count; ++i) n_members += doc->objs.items[i].in_objstm ? 1 : 0;
    mem::owner<text_num> by_text(
        mem::alloc_array<text_num>(static_cast<uint64_t>(n_members > 0 ? n_members : 1)));
    mem::owner<int64_t> inline_parent(mem::alloc_array<int64_t>(slots));
    if (!by_text || !inline_parent) {
        set_error("out of memory");
        return -1;
    }
    int64_t nb = 0;
    for (int32_t i = 0; i < doc->objs.count; ++i) {
        const folium_obj &r = doc->objs.items[i];
        if (r.in_objstm && r.text)
            by_text[static_cast<size_t>(nb++)] = {reinterpret_cast<uintptr_t>(r.text), r.num};
    }
    qsort(by_text.get(), static_cast<size_t>(nb), sizeof(text_num), text_num_cmp);
    for (uint64_t k = 0; k < slots; ++k) inline_parent[k] = -1;
    write_ctx ctx{doc,
                  static_cast<int64_t>(slots),
                  chosen.get(),
                  node_count.get(),
                  -1,
                  is_page.get(),
                  by_text.get(),
                  nb,
                  inline_parent.get()};
    if (count_tree(ctx) != 0) return -1;

    out_buf o;
    mem::scope_exit free_buf([&] { folium::buf_free(&o.b); });
    folium::buf_init(&o.b);
    if (!o.b.data) o.failed = true;
    put_str(&o, "%PDF-1.4\n");
    put_bytes(&o, "%\xE2\xE3\xCF\xD3\n", 6);

    for (int32_t k = 0; k < count; ++k) {
        const int32_t idx = write_order[static_cast<size_t>(k)];
        const folium_obj *rec = &doc->objs.items[idx];
        // Loaded records have numbers 1..max_num; anything else cannot be listed in the table.
        if (rec->num < 0 || rec->num > max_num) {
            set_error("bad object %ld", static_cast<long>(rec->num));
            return -1;
        }
        const size_t slot = static_cast<size_t>(rec->num);
        if (entries[slot].type == 1) continue;
        const int64_t gen = out_gen(rec);
        entries[slot] = {1, o.b.size, gen};
        put_object_head(&o, rec->num, gen);
        if (put_object(&o, ctx, rec, replacements ? &replacements[idx] : nullptr) != 0) return -1;
        if (o.failed) break;
    }

    // References in the trailer name the generation each object was written with.
    auto gen_of = [&](int64_t num) -> int64_t {
        if (num < 0 || num > max_num || entries[static_cast<size_t>(num)].type != 1) return 0;
        return entries[static_cast<size_t>(num)].f3;
    };
    trailer_refs t{};
    t.size = max_num + 1;
    t.root = doc->root;
    t.root_gen = gen_of(doc->root);
    t.has_info = doc->info >= 0;
    t.info = doc->info;
    t.info_gen = gen_of(doc->info);
    t.offset_on_keyword_line = true;
    put_xref_section(&o, entries.get(), t, XREF_TABLE);
    if (o.failed) {
        set_error("out of memory");
        return -1;
    }

    *out = o.b;
    o.b = folium_buf{nullptr, 0, 0};
    return 0;
}

int write_output(const folium_doc *doc, const replacement *replacements, const char *output_path,
                 int64_t *output_size) {
    folium_buf out{nullptr, 0, 0};
    mem::scope_exit free_out([&] { folium::buf_free(&out); });
    if (build_output(doc, replacements, &out) != 0) return -1;
    if (write_file(output_path, out.data, out.size) != 0) return -1;
    *output_size = out.size;
    return 0;
}

}  // namespace varnel
