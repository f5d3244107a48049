/* folium: the PDF document core (ISO 32000-1) of varnel.

   A loaded document is plain records over the file image: one record per indirect object
   (byte offsets into the image, or a text in the arena for objects taken from object
   streams), one record per page, and the cross-reference and trailer results. Objects are
   never parsed into a value tree; every question is a bounded scan of their bytes.

   The records are C structs so that hosts in C or through a foreign-function interface can
   read a loaded document. The C++ part below declares the core's internal routines. */
#ifndef VARNEL_FOLIUM_FOLIUM_H
#define VARNEL_FOLIUM_FOLIUM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Cross-reference and trailer results. The three arrays hold the `cap` entries of the classic
   table's first subsection, entry i for object number first_num + i (-1, 0, 0 where it has no
   in-use entry), so that their size follows the entries in the file, not the numbers named. */
typedef struct folium_xref {
    int32_t has_startxref; /* the last "startxref" gives an offset inside the file */
    int32_t has_table;     /* a classic cross-reference subsection header was read */
    int64_t startxref;     /* that offset, -1 if none */
    int64_t root;          /* /Root of a trailer or cross-reference stream, -1 if none */
    int64_t info;          /* /Info of a trailer, -1 if none */
    uint8_t has_header;    /* "%PDF-" found in the first 1024 bytes */
    char version[16];      /* NUL-terminated version text after "%PDF-" */
    int64_t *offsets;      /* owned */
    int64_t *gens;         /* owned */
    int32_t *in_use;       /* owned */
    int64_t cap;
    int64_t first_num; /* first object number of the first subsection */
    int32_t encrypted; /* /Encrypt seen in a trailer or cross-reference stream */
} folium_xref;

/* One indirect object. Positions are offsets into the file image, -1 when absent. A member of
   an object stream has every position -1 and its bytes at `text` (not NUL-terminated). */
typedef struct folium_obj {
    int64_t num;
    int64_t gen;
    int64_t head_pos;      /* first digit of the object number in the header */
    int64_t dict_pos;      /* "<<" right after "obj", else -1 */
    int64_t stream_kw_pos; /* "stream" keyword after the dictionary, else -1 */
    int64_t data_start;    /* first stream-data byte */
    int64_t data_end;      /* one past the last stream-data byte */
    int64_t endobj_pos;    /* "endobj" keyword, or its substitute position */
    int64_t obj_end;       /* endobj_pos + 6 */
    int64_t data_len;      /* data_end - data_start */
    int32_t has_stream;
    int32_t no_endstream; /* data taken to run to the end of the file */
    int32_t in_objstm;    /* taken out of an object stream */
    const uint8_t *text;  /* members: text inside an arena block, not owned */
    int64_t text_len;
} folium_obj;

/* One page, in page-tree order. */
typedef struct folium_page {
    int64_t num;              /* page object number */
    int64_t parent;           /* /Pages node that listed it, -1 when the page is the tree root */
    int64_t inherited_rotate; /* rotation inherited from the ancestors, 0..359 */
    double box_x0;            /* own /CropBox, else /MediaBox, else 0 0 595 842 */
    double box_y0;
    double box_x1;
    double box_y1;
    int64_t rotate; /* effective rotation 0..359 */
} folium_page;

typedef struct folium_objvec {
    folium_obj *items; /* owned */
    int32_t count;
    int32_t cap;
} folium_objvec;

typedef struct folium_pagevec {
    folium_page *items; /* owned */
    int32_t count;
    int32_t cap;
} folium_pagevec;

/* Owns the decoded object-stream buffers that member records point into. */
typedef struct folium_arena {
    uint8_t **blocks; /* owned, each block owned */
    int32_t count;
    int32_t cap;
} folium_arena;

/* Growable byte buffer; while data is not null, data[size] is 0 and capacity >= size + 1. */
typedef struct folium_buf {
    uint8_t *data; /* owned */
    int64_t size;
    int64_t capacity;
} folium_buf;

typedef struct folium_doc {
    uint8_t *data; /* the whole file, len bytes, owned, not NUL-terminated */
    int64_t len;
    folium_xref xref;
    folium_objvec objs;
    folium_arena arena;
    folium_pagevec pages;
    int64_t root;    /* catalog object number */
    int64_t info;    /* information dictionary object number, -1 if none */
    int64_t max_num; /* highest object number among the records in objs */
    int32_t loaded;
} folium_doc;

/* Loads the PDF at path into *doc (any storage; it is reset first). 1 on success, 0 on failure
   with the message in folium_last_error(). Call folium_doc_free in both cases. */
VARNEL_EXPORT int folium_load(const char *path, folium_doc *doc);

/* Loads a PDF held in memory (data[0..len) is copied; `name` names it in messages). As
   folium_load otherwise. */
VARNEL_EXPORT int folium_load_mem(const void *data, size_t len, const char *name, folium_doc *doc);

/* Releases everything a document owns and zeroes the record; safe on a zeroed record. */
VARNEL_EXPORT void folium_doc_free(folium_doc *doc);

/* The core's error text of the calling thread (thread storage, empty until the thread's first
   failure). */
VARNEL_EXPORT const char *folium_last_error(void);
/* Empties the error text, then formats into it (cut to 1023 characters). */
VARNEL_EXPORT void folium_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Formats into the error text; returns the untruncated length. */
VARNEL_EXPORT int folium_vserror(const char *fmt, va_list args)
    __attribute__((format(printf, 1, 0)));

/* The content of page `index`: 1 and a new buffer (caller frees, NUL after content_len bytes),
   or 0 with the error text set. */
VARNEL_EXPORT int folium_page_content(folium_doc *doc, int index, uint8_t **content,
                                      int64_t *content_len);
/* A stream's bytes with its filter chain and predictor undone (null when they cannot be:
   a filter the core does not decode, corrupt data). Borrowed: points into the file image or into a
   buffer of the calling thread that its next call replaces. Null when the record has no data. */
VARNEL_EXPORT const uint8_t *folium_decoded_stream(const folium_obj *rec, const uint8_t *data,
                                                   int64_t len, int64_t *out_len);
/* Copies of a page's or an object's own /Resources dictionary (new buffer, caller frees). */
VARNEL_EXPORT char *folium_page_resources(folium_doc *doc, int index);
VARNEL_EXPORT char *folium_obj_resources(folium_doc *doc, int64_t num);

#ifdef __cplusplus
} /* extern "C" */

namespace folium {

using objvec = folium_objvec;
using pagevec = folium_pagevec;
using arena = folium_arena;
using buf = folium_buf;

/* ---- Records, vectors, buffer and error text ---- */

/* Appends a copy of rec (first allocation 128 records, then doubling). 1, or 0 when the vector
   cannot grow (the record is then not added and count is unchanged). */
int objvec_push(objvec *vec, const folium_obj *rec);
/* Appends a copy of rec (first allocation 64 records, then doubling). 1, or 0 as above. */
int pagevec_push(pagevec *vec, const folium_page *rec);
/* First record in vector order whose num equals num, or null. */
folium_obj *obj_find(const objvec *vec, int64_t num);
/* Same as folium_doc_free. */
void doc_free(folium_doc *doc);

void buf_init(buf *b);
void buf_reserve(buf *b, int64_t n);
void buf_bytes(buf *b, const void *p, int64_t n);
void buf_str(buf *b, const char *s);
void buf_int(buf *b, int64_t v);
void buf_free(buf *b);

/* Loads from a malloc'd image of len bytes that the document takes over (freed with it, or at
   once on failure before it is attached). 0, or -1 with the error text set. */
int load_owned(uint8_t *data, int64_t len, const char *name, folium_doc *doc);

/* Formats into the core's error text, replacing it (cut to 1023 characters). */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- Scanning primitives over raw PDF bytes ----
   `end`/`len` are exclusive bounds; positions are offsets; not found is -1. None allocates
   except dict_text_at, none relies on a NUL terminator. */

/* PDF white space: NUL, TAB, LF, FF, CR, SPACE (ISO 32000-1 §7.2.2). */
bool is_ws(uint8_t c);
/* Space class: TAB, LF, VT, FF, CR, SPACE. */
bool is_space(uint8_t c);
/* ASCII letter or digit. */
bool is_word(uint8_t c);
/* A byte that may follow a key: not a word character and not '+', '-', '_'. */
bool is_name_stop(uint8_t c);

int64_t skip_ws(const uint8_t *data, int64_t pos, int64_t end);
int kw_at(const uint8_t *data, int64_t pos, int64_t end, const char *kw);
int64_t find_kw(const uint8_t *data, int64_t end, int64_t start, const char *kw);
int64_t parse_int_at(const uint8_t *data, int64_t end, int64_t *pos);
int64_t read_int_adv(const uint8_t *data, int64_t end, int64_t *pos);
int64_t read_num_adv(const uint8_t *data, int64_t end, int64_t *pos);
int64_t find_name(const uint8_t *data, int64_t len, int64_t start, int64_t end, const char *name);
int64_t find_name_top(const uint8_t *data, int64_t len, int64_t start, int64_t end,
                      const char *name);
int64_t find_dict_close(const uint8_t *data, int64_t len, int64_t start, int64_t end);
int64_t dict_stream_kw(const uint8_t *data, int64_t len, int64_t dict_pos);
/* New copy (malloc'd, NUL-terminated, caller frees) of the dictionary at pos through its
   closing ">>"; its length in *text_len when text_len is not null (the text may hold NUL
   bytes of strings). Null on failure (*text_len unchanged). */
char *dict_text_at(const uint8_t *data, int64_t end, int64_t pos, int64_t *text_len = nullptr);
int64_t parse_obj_head(const uint8_t *data, int64_t obj_pos, int64_t *num, int64_t *gen);
void parse_length(const uint8_t *data, int64_t len, int64_t start, int64_t end, int64_t *direct,
                  int64_t *ref);

/* ---- Filter chains and stream decoding (ISO 32000-1 §7.4) ---- */

enum filter_kind : int32_t {
    FILTER_NONE = 0,
    FILTER_FLATE = 1,
    FILTER_LZW = 2,
    FILTER_ASCIIHEX = 3,
    FILTER_ASCII85 = 4,
    FILTER_DCT = 5,
    FILTER_JPX = 6,
    FILTER_OTHER = 7,
};
constexpr int MAX_FILTERS = 4;

filter_kind filter_kind_by_name(const uint8_t *name, int64_t length);
// Reads /Filter of the span dict_pos..bound into kinds; returns how many were stored (0..4).
int parse_filter_chain(const uint8_t *data, int64_t bound, int64_t dict_pos,
                       filter_kind kinds[MAX_FILTERS]);
// The same, and *whole tells whether the /Filter value was read completely: true when there is
// no /Filter, for a single name, and for an array of at most four names closed by ']'; false
// for an indirect reference or any other value, an element that is not a name, or more than
// four names, or when the first /Filter found is not a key of the dictionary itself (it lies
// in a nested dictionary or a string). A chain that is not whole must not be decoded.
int parse_filter_chain_full(const uint8_t *data, int64_t bound, int64_t dict_pos,
                            filter_kind kinds[MAX_FILTERS], bool *whole);
// Decodes a plain stream object through its filter chain and predictor. New malloc'd buffer of
// *decoded_len bytes plus a NUL, caller frees; or null with *decoded_len 0 (a filter that cannot
// be undone, corrupt data, no memory). Without a budget (0) FlateDecode may give up to 20 times
// its input plus 4096 bytes and LZWDecode 4 times plus 4096; with one, every step may give up to
// `budget` bytes (FlateDecode at most 2^30) and more fails. *work, when given, receives the
// output space handed to the codecs over all attempts (the decoding's cost, success or not).
uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes,
                       uint64_t budget = 0, uint64_t *work = nullptr);

/* The dictionary-span bound of a plain object: stream_kw_pos when > 0, else endobj_pos when
   > 0, else len. */
int64_t span_bound(const folium_obj *rec, int64_t len);

}  // namespace folium

// Hosts in C and through foreign-function interfaces read these records by layout.
static_assert(sizeof(folium_obj) == 112 && offsetof(folium_obj, text) == 96);
static_assert(sizeof(folium_page) == 64 && offsetof(folium_page, rotate) == 56);
static_assert(offsetof(folium_xref, version) == 33 && offsetof(folium_xref, offsets) == 56);
static_assert(sizeof(folium_xref) == 104);
static_assert(offsetof(folium_doc, xref) == 16 && offsetof(folium_doc, objs) == 120);
static_assert(sizeof(folium_doc) == 200 && offsetof(folium_doc, loaded) == 192);

#endif /* __cplusplus */

#endif /* VARNEL_FOLIUM_FOLIUM_H */
