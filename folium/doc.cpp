// The document core's records: the object and page vectors, document release, the growable
// byte buffer and the core's error text.
//
// Every container grows by doubling with checked sizes; a failed allocation leaves the
// container as it was (vectors) or empty (the buffer) and is never fatal.
#include "folium/folium.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace {

// One per thread, so that loads on several threads do not overwrite each other's message;
// zero-filled at thread start and always NUL-terminated.
constinit thread_local char g_err[1024] = {};

constexpr int64_t BUF_INITIAL = 1048576;

// Formats into g_err through a scratch copy, so that an argument may be the error text itself
// (folium_last_error() passed back in). An encoding failure leaves the text empty.
int format_error(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int format_error(const char *fmt, va_list args) {
    char tmp[sizeof g_err];
    int n = vsnprintf(tmp, sizeof tmp, fmt, args);
    if (n < 0) {
        g_err[0] = '\0';
        return n;
    }
    memcpy(g_err, tmp, sizeof g_err);
    g_err[sizeof g_err - 1] = '\0';
    return n;
}

// Makes room for one more element of a vector: the first allocation holds `initial` records,
// later ones double. False when the size overflows or realloc fails; the vector is unchanged.
template <typename T>
bool vec_room(T **items, int32_t count, int32_t *cap, int32_t initial) {
    if (*items != nullptr && count < *cap) return true;
    int64_t want = *items == nullptr ? initial : static_cast<int64_t>(*cap) * 2;
    if (want <= count || want > INT32_MAX) return false;
    uint64_t bytes = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(want), static_cast<uint64_t>(sizeof(T)), &bytes) ||
        bytes > SIZE_MAX) {
        return false;
    }
    void *p = realloc(*items, static_cast<size_t>(bytes));
    if (p == nullptr) return false;
    *items = static_cast<T *>(p);
    *cap = static_cast<int32_t>(want);
    return true;
}

}  // namespace

namespace folium {

int objvec_push(objvec *vec, const folium_obj *rec) {
    if (vec->count < 0 || !vec_room(&vec->items, vec->count, &vec->cap, 128)) return 0;
    vec->items[vec->count++] = *rec;
    return 1;
}

int pagevec_push(pagevec *vec, const folium_page *rec) {
    if (vec->count < 0 || !vec_room(&vec->items, vec->count, &vec->cap, 64)) return 0;
    vec->items[vec->count++] = *rec;
    return 1;
}

folium_obj *obj_find(const objvec *vec, int64_t num) {
    if (vec->items == nullptr) return nullptr;
    for (int32_t i = 0; i < vec->count; i++) {
        if (vec->items[i].num == num) return &vec->items[i];
    }
    return nullptr;
}

void doc_free(folium_doc *doc) {
    free(doc->data);
    // The arena is released here rather than through its own module so that the records
    // stand alone; member texts point into these blocks and die with them.
    if (doc->arena.blocks != nullptr) {
        for (int32_t i = 0; i < doc->arena.count; i++) free(doc->arena.blocks[i]);
        free(static_cast<void *>(doc->arena.blocks));
    }
    free(doc->objs.items);
    free(doc->pages.items);
    free(doc->xref.offsets);
    free(doc->xref.gens);
    free(doc->xref.in_use);
    memset(static_cast<void *>(doc), 0, sizeof *doc);
}

void buf_init(buf *b) {
    b->size = 0;
    b->capacity = BUF_INITIAL;
    b->data = static_cast<uint8_t *>(malloc(static_cast<size_t>(BUF_INITIAL)));
    if (b->data != nullptr) b->data[0] = 0;
}

void buf_reserve(buf *b, int64_t n) {
    if (b->data == nullptr) {
        buf_init(b);
        if (b->data == nullptr) return;
    }
    if (n < 0) return;
    int64_t need = 0;
    if (!mem::add_ok(b->size, n, &need) || !mem::add_ok(need, int64_t{1}, &need)) {
        buf_free(b);
        return;
    }
    if (b->capacity >= need) return;
    int64_t cap = b->capacity > 0 ? b->capacity : BUF_INITIAL;
    while (cap < need) {
        if (!mem::mul_ok(cap, int64_t{2}, &cap)) {
            buf_free(b);
            return;
        }
    }
    if (static_cast<uint64_t>(cap) > SIZE_MAX) {
        buf_free(b);
        return;
    }
    void *p = realloc(b->data, static_cast<size_t>(cap));
    if (p == nullptr) {
        // The contents are dropped: the buffer is left without storage, and callers that must
        // know test data for null after appending.
        buf_free(b);
        return;
    }
    b->data = static_cast<uint8_t *>(p);
    b->capacity = cap;
}

void buf_bytes(buf *b, const void *p, int64_t n) {
    if (n < 0) return;
    buf_reserve(b, n);
    if (b->data == nullptr) return;
    if (n > 0) memcpy(b->data + b->size, p, static_cast<size_t>(n));
    b->size += n;
    b->data[b->size] = 0;
}

void buf_str(buf *b, const char *s) {
    buf_bytes(b, s, static_cast<int64_t>(strlen(s)));
}

void buf_int(buf *b, int64_t v) {
    char tmp[32];
    int n = snprintf(tmp, sizeof tmp, "%" PRId64, v);
    if (n < 0) return;
    buf_str(b, tmp);
}

void buf_free(buf *b) {
    free(b->data);
    b->data = nullptr;
    b->size = 0;
    b->capacity = 0;
}

void set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_error(fmt, args);
    va_end(args);
}

}  // namespace folium

extern "C" {

void folium_doc_free(folium_doc *doc) {
    if (doc != nullptr) folium::doc_free(doc);
}

const char *folium_last_error(void) {
    return g_err;
}

void folium_set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    folium_vserror(fmt, args);
    va_end(args);
}

int folium_vserror(const char *fmt, va_list args) {
    return format_error(fmt, args);
}

}  // extern "C"
