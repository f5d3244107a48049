// The output writer: a self-contained PDF 1.4 file (ISO 32000-1 §7.5) with every object number
// once, in ascending order, a classic cross-reference table and a trailer.
//
// The file is assembled in one growable buffer; output_file.cpp takes it to the disk.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/varnel_impl.h"

namespace varnel {

namespace {

// Highest object number the writer accepts (ISO 32000-1 Annex C gives 8388607 as the limit).
constexpr int64_t MAX_OBJECT_NUMBER = 8388608;

// The output buffer with a sticky failure flag: folium's buf drops its storage when it cannot
// grow and starts afresh on the next append, which would silently lose the bytes written so far.
struct out_buf {
    folium::buf b{};
    bool failed = false;
};

void put_bytes(out_buf *o, const void *p, int64_t n) {
    if (o->failed || n <= 0) return;
    folium::buf_bytes(&o->b, p, n);
    if (!o->b.data) o->failed = true;
}

void put_str(out_buf *o, const char *s) {
    put_bytes(o, s, static_cast<int64_t>(strlen(s)));
}

void put_int(out_buf *o, int64_t v) {
    if (o->failed) return;
    folium::buf_int(&o->b, v);
    if (!o->b.data) o->failed = true;
}

// The generation written for a record: its own when the classic table can carry it
// (ISO 32000-1 §7.5.4: five digits), 0 for members and for out-of-range values.
int64_t out_gen(const folium_obj *rec) {
    if (rec->in_objstm || rec->gen < 0 || rec->gen > 65535) return 0;
    return rec->gen;
}

struct num_index {
    int64_t num;
    int32_t index;
};

int by_num(const void *a, const void *b) {
    const num_index *x = static_cast<const num_index *>(a);
    const num_index *y = static_cast<const num_index *>(b);
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    return x->index < y->index ? -1 : (x->index > y->index ? 1 : 0);
}

// Fills order with the record indices in ascending object number. When numbers are unique (as
// after loading), any sort gives the one order; otherwise which of several records with one
// number comes first matters, and the exchange sort below decides it (its exact procedure).
bool sort_records(const folium_objvec *objs, int32_t *order) {
    const int32_t count = objs->count;
    mem::owner<num_index> keys(mem::alloc_array<num_index>(static_cast<uint64_t>(count)));
    if (!keys) return false;
    for (int32_t i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = {objs->items[i].num, i};
    qsort(keys.get(), static_cast<size_t>(count), sizeof(num_index), by_num);
    bool unique = true;
    for (int32_t i = 0; i < count; ++i) {
        order[i] = keys[static_cast<size_t>(i)].index;
        if (i > 0 && keys[static_cast<size_t>(i)].num == keys[static_cast<size_t>(i - 1)].num) {
            unique = false;
        }
    }
    if (unique) return true;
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
    return true;
}

// Appends one object; 0, or -1 with the error text set.
int put_object(out_buf *o, const folium_doc *doc, const folium_obj *rec, const replacement *rep) {
    const uint8_t *data = doc->data;
    const int64_t len = doc->len;
    if (rec->in_objstm) {
        if (rec->text_len < 0 || (rec->text_len > 0 && !rec->text)) {
            set_error("bad object %ld", static_cast<long>(rec->num));
            return -1;
        }
        put_bytes(o, rec->text, rec->text_len);
        put_str(o, "\nendobj\n");
        return 0;
    }
    if (rec->has_stream) {
        if (rep && rep->new_dict) {
            put_str(o, rep->new_dict);
            put_str(o, "\nstream\n");
            put_bytes(o, rep->new_data, rep->new_len);
            put_str(o, "\nendstream\nendobj\n");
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
        put_bytes(o, dict, dict_len);
        free(dict);
        if (rec->data_start < 0 || rec->data_end < rec->data_start || rec->data_end > len) {
            set_error("bad object %ld", static_cast<long>(rec->num));
            return -1;
        }
        put_str(o, "\nstream\n");
        put_bytes(o, data + rec->data_start, rec->data_end - rec->data_start);
        put_str(o, "\nendstream\nendobj\n");
        return 0;
    }
    if (rec->dict_pos >= 0) {
        const int64_t bound = rec->endobj_pos > 0 ? rec->endobj_pos : len;
        int64_t dict_len = 0;
        char *dict = folium::dict_text_at(data, bound, rec->dict_pos, &dict_len);
        // A dictionary that does not close before the object's end is copied through as found,
        // like an object without dictionary, below.
        if (dict) {
            put_bytes(o, dict, dict_len);
            free(dict);
            put_str(o, "\nendobj\n");
            return 0;
        }
    }
    const int64_t kw = rec->head_pos >= 0 ? folium::find_kw(data, len, rec->head_pos, "obj") : -1;
    if (kw < 0 || rec->endobj_pos < 0 || rec->endobj_pos > len || kw + 3 > rec->endobj_pos) {
        set_error("bad object %ld", static_cast<long>(rec->num));
        return -1;
    }
    put_bytes(o, data + kw + 3, rec->endobj_pos - (kw + 3));
    put_str(o, "\nendobj\n");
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
    mem::owner<int64_t> out_offsets(mem::alloc_array<int64_t>(slots));
    mem::owner<int32_t> out_gens(mem::calloc_array<int32_t>(slots));
    mem::owner<int32_t> write_order(mem::alloc_array<int32_t>(static_cast<uint64_t>(count)));
    if (!out_offsets || !out_gens || !write_order) {
        set_error("out of memory");
        return -1;
    }
    memset(out_offsets.get(), 0xff, static_cast<size_t>(slots) * sizeof(int64_t));
    if (!sort_records(&doc->objs, write_order.get())) {
        set_error("out of memory");
        return -1;
    }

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
        if (out_offsets[slot] >= 0) continue;
        const int64_t gen = out_gen(rec);
        out_offsets[slot] = o.b.size;
        out_gens[slot] = static_cast<int32_t>(gen);
        put_int(&o, rec->num);
        put_str(&o, " ");
        put_int(&o, gen);
        put_str(&o, " obj\n");
        if (put_object(&o, doc, rec, replacements ? &replacements[idx] : nullptr) != 0) return -1;
        if (o.failed) break;
    }

    const int64_t xref_pos = o.b.size;
    put_str(&o, "xref\n0 ");
    put_int(&o, max_num + 1);
    put_str(&o, "\n");
    char entry[64];
    for (int64_t i = 0; i <= max_num && !o.failed; ++i) {
        const int64_t off = out_offsets[static_cast<size_t>(i)];
        // ISO 32000-1 §7.5.4: 20-byte entries; free entries carry the next free number, here 0
        // throughout (readers do not follow the chain).
        if (i > 0 && off >= 0) {
            snprintf(entry, sizeof entry, "%010" PRId64 " %05" PRId32 " n \n", off,
                     out_gens[static_cast<size_t>(i)]);
        } else {
            snprintf(entry, sizeof entry, "%010" PRId64 " 65535 f \n", int64_t{0});
        }
        put_str(&o, entry);
    }

    // References in the trailer name the generation each object was written with.
    auto gen_of = [&](int64_t num) -> int64_t {
        if (num < 0 || num > max_num || out_offsets[static_cast<size_t>(num)] < 0) return 0;
        return out_gens[static_cast<size_t>(num)];
    };
    put_str(&o, "trailer\n<</Size ");
    put_int(&o, max_num + 1);
    put_str(&o, "/Root ");
    put_int(&o, doc->root);
    put_str(&o, " ");
    put_int(&o, gen_of(doc->root));
    put_str(&o, " R");
    if (doc->info >= 0) {
        put_str(&o, "/Info ");
        put_int(&o, doc->info);
        put_str(&o, " ");
        put_int(&o, gen_of(doc->info));
        put_str(&o, " R");
    }
    put_str(&o, ">>\nstartxref ");
    put_int(&o, xref_pos);
    put_str(&o, "\n%%EOF\n");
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
