// What the document core's own files share: the loading stages and the page-tree helpers.
// Nothing outside folium/ includes this header.
#ifndef VARNEL_FOLIUM_FOLIUM_IMPL_H
#define VARNEL_FOLIUM_FOLIUM_IMPL_H

#include "folium/folium.h"

namespace folium {

// ---- Scanning ----

// Skips a literal string whose '(' is at `open` (ISO 32000-1 §7.3.4.2): the offset of its
// closing ')', or -1 when it is not closed before `end`.
int64_t skip_literal(const uint8_t *data, int64_t open, int64_t end);

// ---- Object discovery (object headers found by scanning) ----
// With `xref`, a header glued to the word before it ("%%EOF1 0 obj") also counts where the
// cross-reference data names its offset.
void scan_pass1(const uint8_t *data, int64_t len, objvec *objs, const folium_xref *xref = nullptr);
void scan_pass2(const uint8_t *data, int64_t len, objvec *objs, int prune);
int nu_rng_cmp(const void *a, const void *b);

// find_name(data, len, start, end, name) over one file image, answered from the list of the
// name's occurrences (found once, on first use) so that records whose ranges overlap do not
// rescan the same bytes. Zero-initialise with the name; release with name_index_free.
struct name_index {
    const char *name;
    int64_t *pos; /* owned: '/' offsets of occurrences followed by a name stopper or by len */
    int64_t count;
    int32_t state; /* 0 not built, 1 built, -1 no memory: answers come from find_name */
};
int64_t name_index_find(name_index *ix, const uint8_t *data, int64_t len, int64_t start,
                        int64_t end);
void name_index_free(name_index *ix);

// The value of an indirect stream /Length held by `target`: a member's first integer, or the
// integer after a plain object's header; -1 for no record, a stream object or no number.
int64_t indirect_length(const uint8_t *data, int64_t len, const folium_obj *target);

// ---- Cross-reference and trailer ----

// What a walk of the cross-reference chain finds besides the record's fields.
struct xref_extra {
    bool trailer_read = false;  // a trailer or cross-reference stream dictionary was read
    int64_t id_pos = -1;        // the newest /ID array's '[' in the file image, -1 if none
    int64_t id_end = -1;        // one past its ']'
    int64_t encrypt_pos = -1;   // the newest /Encrypt value in the file image, -1 if none
    int64_t encrypt_end = -1;   // one past it
};
// Fills *xref; with `extra`, also what it holds. Without `entries`, the sections' entries are
// not read (the trailer keys alone, for trailer_id).
void parse_xref(const uint8_t *data, int64_t len, folium_xref *xref, xref_extra *extra = nullptr,
                bool entries = true);
void parse_classic_table(const uint8_t *data, int64_t len, int64_t xref_pos, folium_xref *xref);
// One past the end of the dictionary after the "trailer" keyword at trailer_pos: its closing
// ">>" looked for within 4096 bytes and before `next` (the next "trailer" keyword, -1: none);
// when it does not close there, the first "startxref" in that window, else the window's end.
// -1 when no '<' follows the keyword.
int64_t trailer_dict_end(const uint8_t *data, int64_t len, int64_t trailer_pos, int64_t next);
// Reads /Root, /Info and /Encrypt of that dictionary into xref.
void parse_trailer_dict(const uint8_t *data, int64_t len, int64_t trailer_pos, folium_xref *xref,
                        int64_t next = -1, xref_extra *extra = nullptr);
void parse_pdf_version(const uint8_t *data, int64_t len, int64_t pos, char version[16]);
void xref_grow(folium_xref *xref, int64_t n);
void xref_free(folium_xref *xref);

// ---- Encrypted documents (decrypt.cpp) ----

// A decrypted image of the encrypted document data[0..len) whose cross-reference parse_xref
// read into *xref and *extra: opened with the empty user password, then opts->password;
// opts->crypt, when given, says how. 0 and a new malloc'd image of *out_len bytes (caller
// frees) that loads as an unencrypted document; -1 with the error text set ("a password is
// needed to open", "wrong password for", a damaged or unsupported /Encrypt dictionary).
int decrypt_image(const uint8_t *data, int64_t len, const char *name, const folium_xref *xref,
                  const xref_extra *extra, const load_options *opts, uint8_t **out,
                  int64_t *out_len);

// ---- Object streams ----

// Where the members of one object stream came from: the container's decoded bytes
// [begin, end), which every member's text lies in, the offset of the container's header and its
// number. Lets the loader tell which of two definitions of an object number is the newest.
struct objstm_origin {
    const uint8_t *begin;
    const uint8_t *end;
    int64_t head_pos;
    int64_t num;    // the container's object number
    int32_t block;  // the arena block holding the bytes, -1 for bytes in the file image
};
struct objstm_origins {
    objstm_origin *items;  // owned; release with origins_free
    int32_t count;
    int32_t cap;
};
void origins_free(objstm_origins *o);
// The origin whose decoded bytes hold `text`, or null (also for a null list).
const objstm_origin *origin_find(const objstm_origins *o, const uint8_t *text);
// The header offset of the container whose decoded bytes hold `text`, or -1.
int64_t origin_of(const objstm_origins *o, const uint8_t *text);

// Appends the members of every object stream to objs. With `origins`, also records where the
// members of each stream that gave any came from (sorted for origin_of).
void extract_all_objstm(const uint8_t *data, int64_t len, objvec *objs, arena *ar,
                        objstm_origins *origins = nullptr);
int extract_objstm(const uint8_t *data, int64_t len, const folium_obj *container, objvec *objs,
                   arena *ar);
// The decoded-bytes budget of a document of len bytes for all its object streams together.
uint64_t objstm_budget(int64_t len);
// A new arena block of size bytes, or null.
uint8_t *arena_alloc(arena *ar, uint64_t size);
// Hands a malloc'd block to the arena; false (the block freed) when the arena cannot grow.
bool arena_adopt(arena *ar, uint8_t *block);
void arena_free(arena *ar);

// ---- Loading and the page tree ----
// Zeroes *doc and sets its "none" numbers (-1).
void doc_reset(folium_doc *doc);
// Reads the file at path into doc->data; 0, or -1 with the error text set.
int doc_read(const char *path, folium_doc *doc);
// Loads the document from the image already in doc->data; `name` names the input in messages,
// `opts` (null: the strict walk) says how the page tree is walked.
int doc_parse(const char *name, folium_doc *doc, const load_options *opts = nullptr);
int64_t obj_rotate_own(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
                       int64_t text_len);
int obj_box(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
            int64_t text_len, double *x0, double *y0, double *x1, double *y1);
// The four numbers of the box array whose '[' is at pos: 1, or 0 when it holds fewer or its
// third or fourth is not positive. `memo` (may be null) serves the comment walks of one text.
int parse_box_array(const uint8_t *data, int64_t end, int64_t pos, double *x0, double *y0,
                    double *x1, double *y1, blank_memo *memo = nullptr);
void fill_pageinfo(const uint8_t *data, int64_t len, const folium_obj *rec, folium_page *page);

// ---- Page content and resources ----
int get_page_content(const uint8_t *data, int64_t len, const objvec *objs,
                     const folium_obj *page_rec, uint8_t **content, int64_t *content_len);
const uint8_t *decoded_stream(const folium_obj *rec, const uint8_t *data, int64_t len, buf *b,
                              int64_t *out_len);
char *page_resources_dict(const uint8_t *data, int64_t len, const objvec *objs, const uint8_t *text,
                          int64_t text_len);
int page_box(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
             int64_t text_len, double *x0, double *y0, double *x1, double *y1);

}  // namespace folium

#endif  // VARNEL_FOLIUM_FOLIUM_IMPL_H
