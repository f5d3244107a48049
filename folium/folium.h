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
    int64_t info;          /* /Info of a trailer or cross-reference stream, -1 if none */
    uint8_t has_header;    /* "%PDF-" found in the first 1024 bytes */
    char version[16];      /* NUL-terminated version text after "%PDF-" */
    /* The newest revision's entry of each object number (ISO 32000-1 §7.5.4, §7.5.8.3), over
       every subsection of every table and every /Index range of every stream on the /Prev
       chain, indexed by object number below cap: */
    int64_t *offsets; /* owned: XREF_PLAIN: byte offset; XREF_IN_OBJSTM: the stream's number */
    int64_t *gens;    /* owned: XREF_PLAIN: generation; XREF_IN_OBJSTM: index in the stream */
    int32_t *in_use;  /* owned: XREF_NONE, XREF_PLAIN, XREF_IN_OBJSTM or XREF_FREE */
    int64_t cap;
    int64_t first_num; /* first object number of the first subsection */
    int32_t encrypted; /* /Encrypt seen in a trailer or cross-reference stream */
} folium_xref;

/* Values of folium_xref.in_use. */
enum { XREF_NONE = 0, XREF_PLAIN = 1, XREF_IN_OBJSTM = 2, XREF_FREE = 3 };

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

/* Lookup of records by object number with the answers of obj_find (the first record in vector
   order) in logarithmic time; the one index by number that every stage uses. Valid while the
   vector's records keep their numbers and order. obj_index_build gives 0, or -1 when the index
   could not be allocated: lookups then fall back to obj_find, so a caller that cannot afford a
   linear search per lookup treats -1 as running out of memory. */
struct obj_index {
    int64_t *nums; /* owned, ascending, distinct */
    int32_t *idx;  /* owned, the first vector index holding nums[i] */
    int32_t count;
};
int obj_index_build(obj_index *ix, const objvec *vec);
folium_obj *obj_index_find(const obj_index *ix, const objvec *vec, int64_t num);
void obj_index_free(obj_index *ix);

void buf_init(buf *b);
void buf_reserve(buf *b, int64_t n);
void buf_bytes(buf *b, const void *p, int64_t n);
void buf_str(buf *b, const char *s);
void buf_int(buf *b, int64_t v);
void buf_free(buf *b);

/* How an encrypted document was opened (ISO 32000-1 §7.6.3), and what writing it protected as
   it was needs: its file key (never the password), the /Encrypt dictionary's text and the /ID.
   Release with crypt_report_free, which also clears the key. */
struct crypt_report {
    int32_t encrypted;    // 1: the input was encrypted and was read decrypted
    int32_t version;      // /V
    int32_t revision;     // /R
    int32_t key_bits;     // the file key's length
    int32_t method;       // codecs::crypt_method of streams (of strings when streams have none)
    int32_t opened_with;  // codecs::crypt_which: 1 the user password, 2 the owner's
    int32_t p;            // /P
    int32_t encrypt_metadata;  // /EncryptMetadata
    int64_t damaged;           // strings and streams that did not decrypt, copied as they were
    uint8_t key[32];           // the file key, key_len bytes
    int32_t key_len;
    uint8_t *encrypt_text;  // owned: the /Encrypt dictionary; null when it names other objects
    int64_t encrypt_len;
    uint8_t *id_text;  // owned: the input's /ID array, null when it has none
    int64_t id_len;
};
void crypt_report_free(crypt_report *cr);
/* The plain document data[0..len) written encrypted as cr says (the dictionary, the key, every
   string and stream of every plain object under its own number, object streams as streams,
   AES vectors drawn from the key and the bytes, so the same input gives the same output), with
   a cross-reference stream of its own. 0 and a new malloc'd image (caller frees), or -1 with
   the error text set. */
int encrypt_image(const uint8_t *data, int64_t len, const crypt_report *cr, uint8_t **out,
                  int64_t *out_len);

/* How a document is read. Zero-initialised: as folium_load reads it. */
struct load_options {
    /* Walk the page tree as other readers do (ISO 32000-1 §7.7.3): kids that name no object
       (missing, or free in the cross-reference table), that name neither a page nor a page-tree
       node, or that would repeat a node being walked are skipped instead of failing the load,
       and a page or node whose dictionary never closes is kept (its reader reads it as far as it
       goes). A tree in which no page is found still fails, with the strict walk's messages. Both
       walks take a dictionary with /Kids for a node whatever its /Type, and one with neither
       /Type nor /Kids for a page. */
    bool lenient_pages;
    /* Open an encrypted document (the standard security handler) with the empty user password
       or `password` (either the user or the owner password), and read it decrypted; false:
       refused ("encrypted PDFs are not supported"). */
    bool open_encrypted;
    const char *password;  // null or empty: only the empty user password is tried
    crypt_report *crypt;   // filled (when given) when the document was encrypted
};

/* Loads from a malloc'd image of len bytes that the document takes over (freed with it, or at
   once on failure before it is attached); `opts` null reads as folium_load does. 0, or -1 with
   the error text set. */
int load_owned(uint8_t *data, int64_t len, const char *name, folium_doc *doc,
               const load_options *opts = nullptr);

/* Formats into the core's error text, replacing it (cut to 1023 characters). */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- The page-tree walk's readings, for writers that must agree with it ----
   Each reads a record as the loader's walk does: comments stand for white space, and a key that
   a dictionary gives twice is read as the loader reads it. */

/* 1 when the record (text: a member's text, else null) is typed a page, 2 a page-tree node, 0
   neither. */
int obj_type(const uint8_t *data, int64_t len, const folium_obj *rec, const uint8_t *text,
             int64_t text_len);
/* The object number the catalog's /Pages names, -1 when none. */
int64_t parse_pages_ref(const uint8_t *data, int64_t len, const folium_obj *rec);
/* The object numbers a node's /Kids lists: how many (at most cap stored in kids), -1 when the
   node has no /Kids array, -2 when the array holds a direct dictionary. */
int node_kids(const uint8_t *data, int64_t len, const folium_obj *rec, int64_t *kids, int64_t cap);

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
/* As skip_ws, and comments too: ISO 32000-1 §7.2.3 lets a comment ('%' to the end of the line)
   stand wherever white space may. Only for a position between tokens: a '%' inside a string or
   stream data is no comment. */
int64_t skip_ws_comments(const uint8_t *data, int64_t pos, int64_t end);
/* skip_ws_comments with its last walk remembered, for readers that ask it at many places of one
   text (after every occurrence of a key, every header): that walk covered [from, to), white
   space and comments from a '%' on, so a '%' met inside it lies in one of those comments and
   the walk from there is the one already made. A long comment is walked once, not once per
   question. Zero-initialise; one memo serves one text (any bounds). */
struct blank_memo {
    int64_t from;
    int64_t to;
    bool stopped;  // the walk ended at a byte that starts a token, not at its bound
};
int64_t skip_ws_comments(const uint8_t *data, int64_t pos, int64_t end, blank_memo *memo);
int kw_at(const uint8_t *data, int64_t pos, int64_t end, const char *kw);
int64_t find_kw(const uint8_t *data, int64_t end, int64_t start, const char *kw);
int64_t parse_int_at(const uint8_t *data, int64_t end, int64_t *pos);
int64_t read_int_adv(const uint8_t *data, int64_t end, int64_t *pos);
int64_t read_num_adv(const uint8_t *data, int64_t end, int64_t *pos);
int64_t find_name(const uint8_t *data, int64_t len, int64_t start, int64_t end, const char *name);
int64_t find_name_top(const uint8_t *data, int64_t len, int64_t start, int64_t end,
                      const char *name);
/* The offset of the ">>" that closes the first "<<" at or after start, before end: literal and
   hexadecimal strings and comments (ISO 32000-1 §7.2.3, §7.3.4) are passed over, so the brackets
   in them count for nothing; -1 when it does not close. */
int64_t find_dict_close(const uint8_t *data, int64_t len, int64_t start, int64_t end);
int64_t dict_stream_kw(const uint8_t *data, int64_t len, int64_t dict_pos);
/* New copy (malloc'd, NUL-terminated, caller frees) of the dictionary at pos through its
   closing ">>"; its length in *text_len when text_len is not null (the text may hold NUL
   bytes of strings). Null on failure (*text_len unchanged). */
char *dict_text_at(const uint8_t *data, int64_t end, int64_t pos, int64_t *text_len = nullptr);
/* The header "num gen obj" whose keyword is at obj_pos, read backwards: the offset of its first
   digit with *num and *gen, or -1. The number must start a word, or follow "endobj" or
   "endstream" directly; with `glued`, any byte may stand before it. */
int64_t parse_obj_head(const uint8_t *data, int64_t obj_pos, int64_t *num, int64_t *gen,
                       bool glued = false);
/* The /Length of the dictionary text from start: *direct, or the object number of a reference
   in *ref (both -1 when absent). `memo`, when given, remembers comment walks across calls over
   the same data. */
void parse_length(const uint8_t *data, int64_t len, int64_t start, int64_t end, int64_t *direct,
                  int64_t *ref, blank_memo *memo = nullptr);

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
    // Undone by decode_stream only when the caller opts in (decode_options): the callers of
    // today keep such streams as they are.
    FILTER_RUNLENGTH = 8,
    FILTER_CCITT = 9,
};
constexpr int MAX_FILTERS = 4;

filter_kind filter_kind_by_name(const uint8_t *name, int64_t length);
// Reads /Filter of the span dict_pos..bound into kinds; returns how many were stored (0..4).
int parse_filter_chain(const uint8_t *data, int64_t bound, int64_t dict_pos,
                       filter_kind kinds[MAX_FILTERS]);
// The same, and *whole tells whether the /Filter value was read completely: true when there is
// no /Filter, for a single name, and for an array of at most four names closed by ']'; false
// for an indirect reference or any other value, an element that is not a name, or more than
// four names, when the first /Filter found is not a key of the dictionary itself (it lies in a
// nested dictionary or a string), or when the dictionary gives /Filter twice (readers take the
// last). A chain that is not whole must not be decoded.
int parse_filter_chain_full(const uint8_t *data, int64_t bound, int64_t dict_pos,
                            filter_kind kinds[MAX_FILTERS], bool *whole);
// Decodes a plain stream object through its filter chain and predictor. New malloc'd buffer of
// *decoded_len bytes plus a NUL, caller frees; or null with *decoded_len 0 (a filter that cannot
// be undone, a chain or /DecodeParms not read whole or given twice, corrupt data, no memory).
// Without a budget (0) FlateDecode may give up to 20 times
// its input plus 4096 bytes and LZWDecode 4 times plus 4096; with one, every step may give up to
// `budget` bytes (FlateDecode at most 2^30) and more fails. *work, when given, receives the
// output space handed to the codecs over all attempts (the decoding's cost, success or not).
uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes,
                       uint64_t budget = 0, uint64_t *work = nullptr);

// Filters decode_stream undoes only when asked: undoing them for every caller would change what
// the callers of today do with such streams (keep them as they are).
enum decode_flag : uint32_t {
    DECODE_RUNLENGTH = 1u << 0,  // RunLengthDecode (ISO 32000-1 §7.4.5)
    DECODE_CCITT = 1u << 1,      // CCITTFaxDecode (§7.4.6), as the chain's last filter only
};
// The rows CCITTFaxDecode gave, and their width in pixels (each row ceil(columns / 8) bytes).
struct ccitt_shape {
    int64_t columns;
    int64_t rows;
};
struct decode_options {
    uint64_t budget;     // as decode_stream's budget; CCITTFaxDecode without one: up to 2^30 bytes
    uint64_t *work;      // as decode_stream's work (CCITTFaxDecode counts its output)
    uint32_t flags;      // decode_flag bits
    ccitt_shape *shape;  // when not null: set when CCITTFaxDecode was undone, else zeros
};
// decode_stream with opt-ins. CCITTFaxDecode takes its parameters from /DecodeParms (the
// dictionary, or with a filter array its matching element; every key given directly, integers
// and booleans only) and gives the samples of a 1-bit image: rows of ceil(Columns / 8) bytes, 0
// for black unless /BlackIs1. It fails where the fax data are corrupt (bad codes, a row cut
// short), give fewer rows than a non-zero /Rows says, or a /Predictor would apply after it.
// RunLengthDecode data that end without the end-of-data byte, even inside a run, give what
// they hold.
uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes,
                       const decode_options *opts);

/* The newest /ID array of the file's cross-reference chain (ISO 32000-1 §14.4; a trailer or a
   cross-reference stream dictionary, as the loader reads /Root and /Info): true with its bytes
   data[*start, *end), brackets included; false when the chain gives none. Whether it holds two
   strings is for the caller to judge. */
bool trailer_id(const uint8_t *data, int64_t len, int64_t *start, int64_t *end);

/* The dictionary-span bound of a plain object: stream_kw_pos when > 0, else endobj_pos when
   > 0, else len. */
int64_t span_bound(const folium_obj *rec, int64_t len);

/* ---- Object syntax (syntax.cpp, ISO 32000-1 §7.2, §7.3) ----
   One tokenizer over bytes [pos, end) and the readers built on it: whole values with "N G R"
   as one reference, dictionary walking and lookups. Strings, hex strings and names are single
   tokens and comments are skipped like white space, so nothing inside them is ever read as a
   reference or a key. Positions are offsets into the bytes being read; nothing here allocates
   or recurses, and every token advances by at least one byte. */

enum token_kind : int32_t {
    TOK_END,          // no more tokens before the bound
    TOK_NUMBER,       // num and value hold it, is_int when written without '.'
    TOK_NAME,         // [start, end) includes the '/'
    TOK_STRING,       // literal string with its parentheses (unclosed: runs to the bound)
    TOK_HEX,          // hexadecimal string with its angle brackets (unclosed: to the bound)
    TOK_KEYWORD,      // a run of regular characters that is not a number
    TOK_ARRAY_OPEN,   // lex_token and lex_item only
    TOK_ARRAY_CLOSE,  //
    TOK_DICT_OPEN,    // lex_token and lex_item only
    TOK_DICT_CLOSE,   //
    TOK_ARRAY,        // lex_object, lex_value: a whole array, brackets included
    TOK_DICT,         // lex_object, lex_value: a whole dictionary
    TOK_REF,          // lex_item, lex_value: "N G R", value and gen hold N and G
    TOK_BOOL_NULL,    // content_next: true, false or null as an operand
    TOK_STRAY,        // a delimiter that starts no object (')', '>', '{', '}')
};

struct token {
    int32_t kind;
    int32_t is_int;  // TOK_NUMBER written as an integer
    int64_t start;
    int64_t end;
    double num;        // TOK_NUMBER
    int64_t value;     // TOK_NUMBER: the integer (for reals its integer part), saturated;
                       // TOK_REF: the object number
    int64_t gen;       // TOK_REF: the generation number
    int32_t unclosed;  // a string, hex string, array or dictionary cut off by the bound
};

struct lexer {
    const uint8_t *data;
    int64_t end;
    int64_t pos;
};

/* PDF regular characters: neither white space nor a delimiter (ISO 32000-1 §7.2.2). */
bool is_regular(uint8_t c);

/* Reads the next token, skipping white space and comments: 1, or 0 (TOK_END) at the bound. */
int lex_token(lexer *lx, token *t);
/* As lex_token, but two unsigned integers followed by the keyword R come back as one TOK_REF
   (ISO 32000-1 §7.3.10). */
int lex_item(lexer *lx, token *t);
/* As lex_token, but an array or dictionary comes back whole (TOK_ARRAY, TOK_DICT), its span
   found by counting brackets of both kinds (a mismatched closer closes one level). For content
   streams, whose operands hold no references. */
int lex_object(lexer *lx, token *t);
/* One value of object syntax: as lex_object, with references as one TOK_REF. */
int lex_value(lexer *lx, token *t);
/* Whether t (from lex_value) is one complete value: not the end, a closing or stray delimiter,
   nor a string or container cut off by the bound. */
bool is_value(const token *t);
/* A lexer over what the array or dictionary token t (bytes in data) holds, brackets excluded. */
lexer lex_inside(const uint8_t *data, const token *t);
/* Whether the token's bytes are exactly `text`. */
bool token_is(const uint8_t *data, const token *t, const char *text);
/* Whether the name token t (bytes in data) equals `name` (no '/'), after "#xx" decoding. */
bool name_is(const uint8_t *data, const token *t, const char *name);
/* Whether two name tokens, each over its own bytes, are the same name. */
bool names_equal(const uint8_t *a, const token *ta, const uint8_t *b, const token *tb);

/* The bytes a literal or hexadecimal string token stands for (ISO 32000-1 §7.3.4): writes at
   most cap of them to out and returns how many there are (0 for another token), so a first call
   with cap 0 sizes the buffer. */
int64_t string_bytes(const uint8_t *data, const token *t, uint8_t *out, int64_t cap);

/* A value's bytes: data[start, end), within the file image, an object-stream member or any
   other text. */
struct value_ref {
    const uint8_t *data;
    int64_t start;
    int64_t end;
};

/* The entries of a dictionary in order: dict_begin is 1 when the first token of dict is "<<";
   each dict_next gives a name key and its value (lex_value: "num gen R" as one value, an empty
   span when the key has none), 0 at ">>" or the bound. Anything between entries that is not a
   key is skipped whole, so the contents of a value are never read as keys. */
struct dict_iter {
    const uint8_t *data;
    lexer lx;
};
int dict_begin(dict_iter *it, const value_ref *dict);
int dict_next(dict_iter *it, token *key, value_ref *val);
/* The value of `key` among the top-level entries of the dictionary that opens dict: 1, or 0
   when dict is no dictionary or no entry of that key has a value. A key given more than once
   (which ISO 32000-1 §7.3.7 does not allow) gives its last value, as readers take it; *count,
   when given, receives how many entries of the key have a value. */
int dict_get(const value_ref *dict, const char *key, value_ref *out, int *count = nullptr);
/* The object number of a value written "num gen R" (num from 1), else -1. */
int64_t value_ref_num(const value_ref *v);
/* The value's first value (lex_value): 1, or 0 when empty. */
int value_token(const value_ref *v, token *t);
/* An array of exactly n finite numbers into out: 1, else 0. */
int value_numbers(const value_ref *v, double *out, int n);

/* ---- Dictionary text as bytes (dict_edit.cpp, ISO 32000-1 §7.3.7, §7.3.8.2) ----
   Reading, setting, replacing, dropping and appending entries of a dictionary's bytes, and the
   stream dictionary for replacement data. Only the dictionary's own (top-level) keys are read
   or changed. New texts are malloc'd and NUL-terminated; the caller frees them. */

/* New dictionary text for replacement stream data: the dictionary at dict_pos in
   data[0, bound) with /Filter set to filter_name and /Length to new_len (each added before the
   closing ">>" when absent), /DecodeParms, /Predictor and /Colors dropped, every other byte
   copied as it stands. Null when there is no dictionary there, when it holds a NUL byte (the
   result is a C text) or does not close, or without memory. */
char *rewrite_dict(const uint8_t *data, int64_t bound, int64_t dict_pos, int64_t new_len,
                   const char *filter_name);
/* Appends the text s to the growable block *block of *length bytes and *capacity (first 256
   bytes, then doubling), keeping it NUL-terminated. 1, or 0 without memory (the block is then
   unchanged). */
int rd_append(char **block, int64_t *length, int64_t *capacity, const char *s);
/* The value of the key /name of the dictionary text t[0..m) itself (t opens with "<<" and ends
   with its closing ">>"; keys of nested values are not seen): true with the value's bytes at
   t[*v, *e), false when the key is absent or t is not such a text. */
bool dict_entry(const uint8_t *t, int64_t m, const char *name, int64_t *v, int64_t *e);
/* A copy of such a text with the value of its key /name replaced by `value` (each time the key
   occurs), or with " /name value" added before the closing ">>" when the key is absent; every
   other byte is kept. New buffer of *out_len bytes plus a NUL; null without memory or when t is
   not a dictionary text. */
char *set_dict_entry(const uint8_t *t, int64_t m, const char *name, const char *value,
                     int64_t *out_len);
/* The integer after the first key /name found from `start` in data[0, bound) (find_name: the
   key may lie in a nested value), or -1 when absent or not a number. */
int64_t dict_int(const uint8_t *data, int64_t bound, int64_t start, const char *name);
/* The same, but -1 also when the value is an indirect reference "N G R", so that an object
   number is never taken for the value (ISO 32000-1 §8.9.5 allows references for /Width and
   /Height; they are treated as unreadable). */
int64_t dict_direct_int(const uint8_t *data, int64_t bound, int64_t start, const char *name);
/* The position of the value of the first key /name found from dict_pos (find_name), or -1. */
int64_t dict_value_pos(const uint8_t *data, int64_t bound, int64_t dict_pos, const char *name);
/* Whether the name (its '/' included in `name`) or keyword `name` stands at p as a whole word. */
bool name_at(const uint8_t *data, int64_t bound, int64_t p, const char *name);
/* The object number of the reference "N G R" that starts at p, or -1. */
int64_t ref_at(const uint8_t *data, int64_t bound, int64_t p);
/* Replaces the direct value (a name, a number, or a reference "N G R") of the first top-level
   key /name of the NUL-terminated text *text by `value`, keeping every other byte (the white
   space after the key included). *text is reallocated; false when the key or its value is not
   found or memory runs out (the text is then unchanged). */
bool dict_replace_value(char **text, const char *name, const char *value);
/* Inserts `entry` before the closing ">>" of the NUL-terminated text *text. *text is
   reallocated; false when it does not end in ">>" or memory runs out. */
bool dict_append_entry(char **text, const char *entry);
/* Rebuilds the dictionary text[0..len) through the tokenizer: its own entries copied, those
   whose key is in `drop` left out, entries without a value left out, then `extra` appended.
   New buffer of *out_len bytes plus a NUL; null when the text is no dictionary or without
   memory. */
uint8_t *dict_rebuild(const uint8_t *text, int64_t len, const char *const *drop, int n_drop,
                      const uint8_t *extra, int64_t extra_len, int64_t *out_len);
/* A dictionary that never closes, read as far as it goes: its bytes up to the last point where
   every open container may be closed (after a whole entry, an array element or an opening
   delimiter), then the closers of those containers. New buffer of *out_len bytes plus a NUL, or
   null when the bytes open no dictionary or without memory. */
uint8_t *close_dict(const uint8_t *text, int64_t len, int64_t *out_len);
/* The dictionary text[0..len) with only the last entry of each key it gives more than once
   (ISO 32000-1 §7.3.7 allows a key once; readers, and the core's lookups, take the last value),
   rebuilt as dict_rebuild does; keys compare decoded, and keys longer than 127 bytes never
   repeat. New buffer of *out_len bytes plus a NUL; null when no key repeats, when the text is no
   dictionary, or without memory. */
uint8_t *dict_keep_last(const uint8_t *text, int64_t len, int64_t *out_len);

/* ---- Content streams (content.cpp, ISO 32000-1 §7.8.2, §8.9.7) ----
   A pull reader of content-stream operators with their operands over the tokenizer above, and
   the bytes of objects and content streams. */

/* Operands kept per operator: more than any operator takes; older ones are dropped first. */
constexpr int CONTENT_MAX_OPERANDS = 32;

struct content_op {
    token op;  // TOK_KEYWORD
    token operands[CONTENT_MAX_OPERANDS];
    int32_t count;
    int32_t dropped;  // operands discarded because the stack was full
    // For "BI" (ISO 32000-1 §8.9.7): the key-value pairs between BI and ID, and the image data
    // (the reader has moved past EI). -1 for other operators.
    int64_t image_dict_start;
    int64_t image_dict_end;
    int64_t image_data_start;
    int64_t image_data_end;
    int32_t image_end;  // how the data's end was found (IMAGE_END_*)
};

enum : int32_t {
    IMAGE_END_DECLARED = 0,  // from the declared size or filter, with "EI" right after
    IMAGE_END_SEARCHED = 1,  // the first plausible "EI"
    IMAGE_END_LOST = 2       // no "EI" (or no "ID"): the rest of the stream was taken as data
};

/* A remembered search: from `from`, the first match ends at `found` (-1: none to the end). */
struct scan_memo {
    int64_t from;
    int64_t found;
};

struct content_reader {
    lexer lx;
    scan_memo hex_end;  // the last search for the end of ASCIIHex inline data
    scan_memo a85_end;  // and of ASCII85 inline data
};

/* Starts reading the content bytes data[0, len) (borrowed for the reader's life). */
void content_begin(content_reader *r, const uint8_t *data, int64_t len);
/* The next operator and the operands before it: 1, or 0 at the end. A stray delimiter is
   skipped; an inline image comes back as one "BI" whose data is skipped by its declared size
   and filter when these decide it (a missing or misplaced "EI" then falls back to the search),
   else by the first "EI" after white space that is followed by content-like bytes. */
int content_next(content_reader *r, content_op *op);
/* Whether op's operator is `name`. */
bool op_is(const content_reader *r, const content_op *op, const char *name);

/* The bytes of rec's value (a plain object from its dictionary or after "obj" to its stream
   keyword or "endobj"; a member's text): 1, or 0 when the record has none. */
int obj_value(const folium_doc *doc, const folium_obj *rec, value_ref *out);

/* The decoded bytes of a content stream (page contents, a form or pattern, an appearance):
   borrowed from the file image or appended to b (caller frees b); null when the record has no
   stream data or its filters are not decoded here. */
const uint8_t *content_stream_bytes(const folium_doc *doc, const folium_obj *rec, buf *b,
                                    int64_t *out_len);

/* ---- Image placements (ISO 32000-1 §8.9.4, §8.10, §12.5.5) ----
   Where the pages draw each image XObject: a processor of the content-stream walker (walk.h)
   that follows the CTM through page contents, form XObjects, annotation normal appearances,
   tiling patterns and soft-mask groups; Type 3 glyph procedures are only looked at, and nothing
   else is followed. */

enum : uint32_t {
    PLACED_DRAWN = 1,     // at least one drawing was measured
    PLACED_UNCERTAIN = 2  // a drawing that may paint it could not be measured or followed
};

/* One image XObject. Sizes are the largest over the measured drawings, per axis, in points
   (the lengths of the CTM's transformed unit vectors, so rotation and shear count). ppi_x and
   ppi_y are the pixels per inch at that largest size: the lowest effective resolution any
   drawing shows, which is what a resampler must keep (the smallest drawing's resolution would
   lose detail where the image is drawn large). Without PLACED_DRAWN, sizes and ppi are 0 and
   the placement is unknown; with PLACED_UNCERTAIN, the sizes may understate what is needed. A
   soft mask or stencil mask takes the placements of the images that name it. */
struct image_placement {
    int64_t num;    // object number
    int64_t width;  // /Width and /Height in pixels, 0 when not a positive number
    int64_t height;
    double max_w_pt;
    double max_h_pt;
    double ppi_x;
    double ppi_y;
    uint32_t flags;
    int32_t first_page;  // the first and last page (from 1) with a measured drawing, 0: none
    int32_t last_page;
    int32_t pages;  // how many pages draw it (a soft mask: as many as its image's)
};

struct placement_table {
    image_placement *items;  // owned (malloc), sorted by num
    int32_t count;
    int32_t pages_read;
    int32_t incomplete;  // the walker's budget ran out: every entry is uncertain
};

/* Builds the table of every image XObject of doc (*table is overwritten). 0, or -1 when memory
   ran out (the table is then empty). A content stream is read as far as it parses; nothing in
   it can make the analysis unbounded (the walker's limits). Release with placements_free in both
   cases. */
[[nodiscard]] int placements_build(const folium_doc *doc, placement_table *table);
/* The entry of image `num`, or null (borrowed from the table). */
const image_placement *placement_find(const placement_table *table, int64_t num);
void placements_free(placement_table *table);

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
