// Page content and resource access on a loaded document (ISO 32000-1 §7.7.3.3, §7.8): a page's
// /Contents assembled into one buffer, one stream's bytes with its filter chain undone, a page's or
// an object's own /Resources dictionary, and a page's box. Resources and boxes are not
// inherited from page-tree nodes here; only the object's own entries are read.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

// The buffer behind folium_decoded_stream: one per thread, replaced by that thread's every
// call and released when the thread ends. It hangs on a POSIX thread-specific key rather than
// on a C++ thread_local object with a destructor, so the library still needs no C++ runtime
// and links into C programs as it is.
pthread_once_t s_decoded_once = PTHREAD_ONCE_INIT;
pthread_key_t s_decoded_key;
bool s_decoded_key_ok = false;

void free_decoded(void *p) {
    buf *b = static_cast<buf *>(p);
    buf_free(b);
    free(b);
}

void make_decoded_key() {
    s_decoded_key_ok = pthread_key_create(&s_decoded_key, free_decoded) == 0;
}

// This thread's buffer, made on first use; null without memory.
buf *thread_decoded() {
    pthread_once(&s_decoded_once, make_decoded_key);
    if (!s_decoded_key_ok) return nullptr;
    buf *b = static_cast<buf *>(pthread_getspecific(s_decoded_key));
    if (b != nullptr) return b;
    b = mem::calloc_array<buf>(1);
    if (b == nullptr) return nullptr;
    if (pthread_setspecific(s_decoded_key, b) != 0) {
        free(b);
        return nullptr;
    }
    return b;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// A new malloc'd, NUL-terminated copy of n bytes.
uint8_t *copy_bytes(const uint8_t *p, int64_t n) {
    auto *c = mem::alloc_array<uint8_t>(static_cast<uint64_t>(n) + 1);
    if (c == nullptr) return nullptr;
    memcpy(c, p, static_cast<size_t>(n));
    c[n] = 0;
    return c;
}

// Lookup by number: linear for the first few, then through an index built on demand, so a
// long /Contents array costs no linear search per element.
struct lookup {
    const objvec *objs;
    obj_index ix;
    int calls;
};

const folium_obj *find_rec(lookup *l, int64_t num) {
    if (++l->calls <= 16) return obj_find(l->objs, num);
    if (l->calls == 17) obj_index_build(&l->ix, l->objs);
    return obj_index_find(&l->ix, l->objs, num);
}

// The raw bytes of a stream written directly as /Contents' value (the "<<" at p).
int direct_stream(const uint8_t *b, int64_t end, int64_t p, const uint8_t *data, int64_t len,
                  lookup *l, uint8_t **content, int64_t *content_len) {
    int64_t k = dict_stream_kw(b, end, p);
    if (k < 0) return 0;
    int64_t direct = -1, ref = -1;
    parse_length(b, end, p, k, &direct, &ref);
    if (direct < 0 && ref >= 0) direct = indirect_length(data, len, find_rec(l, ref));
    if (direct < 0) return 0;
    int64_t s = k + 6;
    if (s < end) s += (b[s] == '\r' && s + 1 < end && b[s + 1] == '\n') ? 2 : 1;
    int64_t stop = 0;
    if (!mem::add_ok(s, direct, &stop) || stop > end) return 0;
    uint8_t *c = copy_bytes(b + s, direct);
    if (c == nullptr) return 0;
    *content = c;
    *content_len = direct;
    return 1;
}

}  // namespace

const uint8_t *decoded_stream(const folium_obj *rec, const uint8_t *data, int64_t len, buf *b,
                              int64_t *out_len) {
    if (!rec->has_stream || rec->data_start < 0 || rec->data_end > len) return nullptr;
    int64_t n = rec->data_end - rec->data_start;
    if (n <= 0) return nullptr;
    const uint8_t *src = data + rec->data_start;
    filter_kind kinds[MAX_FILTERS] = {};
    bool whole = true;
    int count = rec->dict_pos < 0 ? 0
                                  : parse_filter_chain_full(data, span_bound(rec, len),
                                                            rec->dict_pos, kinds, &whole);
    if (count == 0 && whole) {
        // Stored without a filter: the bytes stand in the file image.
        *out_len = n;
        return src;
    }
    uint64_t dlen = 0;
    int32_t pr = 0;
    int64_t row = 0;
    uint8_t *dec = decode_stream(rec, data, len, &dlen, &pr, &row);
    if (dec == nullptr) return nullptr;
    auto dn = static_cast<int64_t>(dlen);
    *out_len = dn;
    if (b->data == nullptr) {
        // An empty buffer takes the decoded block over: the bytes start it.
        b->data = dec;
        b->size = dn;
        b->capacity = dn + 1;
        return dec;
    }
    // Appended to what the buffer holds.
    int64_t at = b->size;
    buf_bytes(b, dec, dn);
    free(dec);
    return b->data != nullptr ? b->data + at : nullptr;
}

int get_page_content(const uint8_t *data, int64_t len, const objvec *objs,
                     const folium_obj *page_rec, uint8_t **content, int64_t *content_len) {
    *content = nullptr;
    *content_len = 0;
    const uint8_t *b = data;
    int64_t blen = len, start = 0, end = 0;
    if (page_rec->in_objstm) {
        if (page_rec->text == nullptr) return 0;
        b = page_rec->text;
        blen = end = page_rec->text_len;
    } else {
        if (page_rec->dict_pos < 0) return 0;
        start = page_rec->dict_pos;
        end = span_bound(page_rec, len);
    }
    lookup l{objs, {}, 0};
    auto done = mem::scope_exit([&] { obj_index_free(&l.ix); });

    int64_t a = find_name(b, blen, start, end, "Contents");
    if (a < 0) return 0;
    int64_t p = skip_ws_comments(b, a + 9, end);
    if (p >= end) return 0;

    if (is_digit(b[p])) {
        int64_t num = parse_int_at(b, end, &p);
        const folium_obj *r = num >= 1 ? find_rec(&l, num) : nullptr;
        if (r == nullptr) return 0;
        buf tmp{};
        int64_t n = 0;
        const uint8_t *bytes = decoded_stream(r, data, len, &tmp, &n);
        if (bytes == nullptr) {
            buf_free(&tmp);
            return 0;
        }
        if (tmp.data != nullptr) {
            // Inflated into an empty buffer: the bytes start its block, which is handed over.
            *content = tmp.data;
        } else {
            *content = copy_bytes(bytes, n);
            if (*content == nullptr) return 0;
        }
        *content_len = n;
        return 1;
    }

    if (b[p] == '[') {
        buf out{};
        int pieces = 0;
        p++;
        while (p < end && b[p] != ']') {
            // A comment between the references (ISO 32000-1 §7.2.3) names no stream.
            if (b[p] == '%') {
                p = skip_ws_comments(b, p, end);
                continue;
            }
            if (!is_digit(b[p])) {
                p++;
                continue;
            }
            int64_t num = parse_int_at(b, end, &p);
            p = skip_ws_comments(b, p, end);
            if (p < end && is_digit(b[p])) (void)parse_int_at(b, end, &p);
            p = skip_ws_comments(b, p, end);
            if (p < end && b[p] == 'R') p++;
            p = skip_ws_comments(b, p, end);
            const folium_obj *r = num > 0 ? find_rec(&l, num) : nullptr;
            if (r == nullptr) continue;
            buf tmp{};
            int64_t n = 0;
            const uint8_t *bytes = decoded_stream(r, data, len, &tmp, &n);
            if (bytes != nullptr) {
                buf_bytes(&out, bytes, n);
                if (out.data == nullptr) {
                    buf_free(&tmp);
                    return 0;
                }
                pieces++;
            }
            buf_free(&tmp);
        }
        if (pieces == 0) {
            buf_free(&out);
            return 0;
        }
        *content = out.data;
        *content_len = out.size;
        return 1;
    }

    if (b[p] == '<' && p + 1 < end && b[p + 1] == '<')
        return direct_stream(b, end, p, data, len, &l, content, content_len);
    return 0;
}

char *page_resources_dict(const uint8_t *data, int64_t len, const objvec *objs, const uint8_t *text,
                          int64_t text_len) {
    // The search starts after the last "endobj" within text: for a plain object that is the
    // end of the object before it in the file.
    int64_t from = 0;
    for (int64_t i = text_len - 6; i >= 0; i--) {
        if (text[i] == 'e' && memcmp(text + i, "endobj", 6) == 0) {
            from = i + 6;
            break;
        }
    }
    int64_t a = find_name(text, text_len, from, text_len, "Resources");
    if (a < 0) return nullptr;
    int64_t p = skip_ws_comments(text, a + 10, text_len);
    if (p >= text_len) return nullptr;
    if (text[p] == '<' && p + 1 < text_len && text[p + 1] == '<')
        return dict_text_at(text, text_len, p);
    if (!is_digit(text[p])) return nullptr;
    int64_t num = parse_int_at(text, text_len, &p);
    if (num < 1) return nullptr;
    const folium_obj *r = obj_find(objs, num);
    if (r == nullptr) return nullptr;
    if (r->in_objstm) {
        if (r->text == nullptr) return nullptr;
        const void *lt = memchr(r->text, '<', static_cast<size_t>(r->text_len));
        int64_t at = lt ? static_cast<const uint8_t *>(lt) - r->text : r->text_len;
        return dict_text_at(r->text, r->text_len, at);
    }
    if (r->dict_pos == -1) return nullptr;
    return dict_text_at(data, span_bound(r, len), r->dict_pos);
}

int page_box(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
             int64_t text_len, double *x0, double *y0, double *x1, double *y1) {
    if (obj_box(data, len, rec, text, text_len, x0, y0, x1, y1)) return 1;
    *x0 = 0.0;
    *y0 = 0.0;
    *x1 = 595.0;
    *y1 = 842.0;
    return 0;
}

namespace {

char *obj_resources(folium_doc *doc, const folium_obj *r) {
    if (r == nullptr) return nullptr;
    if (r->in_objstm)
        return r->text ? page_resources_dict(doc->data, doc->len, &doc->objs, r->text, r->text_len)
                       : nullptr;
    if (r->dict_pos == -1) return nullptr;
    return page_resources_dict(doc->data, doc->len, &doc->objs, doc->data, span_bound(r, doc->len));
}

}  // namespace

}  // namespace folium

extern "C" {

int folium_page_content(folium_doc *doc, int index, uint8_t **content, int64_t *content_len) {
    *content = nullptr;
    *content_len = 0;
    if (doc == nullptr || index < 0 || index >= doc->pages.count) {
        folium::set_error("page index out of range");
        return 0;
    }
    int64_t num = doc->pages.items[index].num;
    const folium_obj *r = folium::obj_find(&doc->objs, num);
    if (r == nullptr) {
        folium::set_error("page object %ld missing", static_cast<long>(num));
        return 0;
    }
    return folium::get_page_content(doc->data, doc->len, &doc->objs, r, content, content_len);
}

const uint8_t *folium_decoded_stream(const folium_obj *rec, const uint8_t *data, int64_t len,
                                     int64_t *out_len) {
    folium::buf *slot = folium::thread_decoded();
    if (slot == nullptr) return nullptr;
    folium::buf &out = *slot;
    folium::buf tmp{};
    int64_t n = 0;
    const uint8_t *r = folium::decoded_stream(rec, data, len, &tmp, &n);
    if (r == nullptr || tmp.data == nullptr) {
        folium::buf_free(&tmp);
        if (r != nullptr) *out_len = n;
        return r;
    }
    out.size = 0;
    if (out.data != nullptr) out.data[0] = 0;
    folium::buf_bytes(&out, r, n);
    folium::buf_free(&tmp);
    if (out.data == nullptr) return nullptr;
    *out_len = n;
    return out.data;
}

char *folium_page_resources(folium_doc *doc, int index) {
    if (doc == nullptr || index < 0 || index >= doc->pages.count) return nullptr;
    return folium::obj_resources(doc, folium::obj_find(&doc->objs, doc->pages.items[index].num));
}

char *folium_obj_resources(folium_doc *doc, int64_t num) {
    if (doc == nullptr) return nullptr;
    return folium::obj_resources(doc, folium::obj_find(&doc->objs, num));
}

}  // extern "C"
