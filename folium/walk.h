/* The content-stream walker of the document core (ISO 32000-1 §7.7.3, §7.8, §8.4, §8.7.3, §8.10,
   §9.6.5, §11.6.5, §12.5.5): the one interpreter of page contents, form XObjects, tiling and other
   pattern streams, soft-mask groups, annotation appearances and Type 3 glyph procedures. Each
   analysis of what the content draws or shows is a processor over it: a record of hooks with a
   context, and a small options record for the policies on which analyses differ.

   The walker owns what every analysis needs alike: references resolved and dictionaries searched
   against one byte budget, named resources, /Resources inherited through /Parent, the page's
   /Contents, the operator loop with q/Q over the CTM and the current font, cm, Do, gs, Tf, the
   text-showing operators, scn/SCN, inline images whose end is lost, form /Matrix, the nesting
   limit, cycles, and a memo of the streams already read in an equivalent context. Nothing here
   allocates per operator or recurses without the MAX_FORM_DEPTH bound (a hook that calls back
   into the walker, as walk_glyph_procedures does, stays under the same bound).

   C++ only, for the library's own rooms: the installed chief header folium.h does not include
   it. */
#ifndef VARNEL_FOLIUM_WALK_H
#define VARNEL_FOLIUM_WALK_H

#include "folium/folium.h"

#ifdef __cplusplus

namespace folium {

/* Streams (forms, patterns, groups, appearances, glyph procedures) nested deeper than this are
   not followed: they are reported as unfollowed. */
constexpr int MAX_FORM_DEPTH = 12;
/* q entries kept per content stream; what deeper saves lose, the options decide. */
constexpr int MAX_GSTATE_DEPTH = 128;
/* Bytes a walk may read per document (content streams, the dictionaries searched and what the
   processor charges), beyond eight times the file size; past it the walk halts. */
constexpr int64_t MAX_CONTENT_BYTES = int64_t{64} << 20;

/* [a b c d e f] of ISO 32000-1 §8.3.4. */
struct matrix {
    double a, b, c, d, e, f;
};
constexpr matrix MATRIX_IDENTITY = {1, 0, 0, 1, 0, 0};
/* m then n: the matrix of "m cm" under the CTM n (ISO 32000-1 §8.3.4). */
matrix matrix_mul(const matrix &m, const matrix &n);
bool matrix_finite(const matrix &m);

/* The current font as the walker carries it: the id the processor's font hook gave, or one of
   these. */
constexpr int32_t WALK_NO_FONT = -1;       // no Tf yet in this stream or its callers
constexpr int32_t WALK_UNKNOWN_FONT = -2;  // Tf named no font dictionary (or the hook gave none)

/* What a hook sees of the content stream being read. Borrowed for the hook's call. */
struct walk_frame {
    const uint8_t *data;   // the stream's bytes, which operand tokens index
    const value_ref *res;  // the resources in force, null for none
    matrix base;           // the stream's own default space (where its patterns are drawn)
    matrix ctm;            // the CTM at the operator
    int32_t font;          // the processor's id of the current font, or WALK_*_FONT
    int32_t depth;         // streams around this one: 0 for page contents and appearances
    bool lost;             // saved states were lost on the way: the CTM may be wrong
};

struct walk;

/* A processor's hooks; any may be null. ctx is handed to each. Once the walk has halted no hook
   is called, except `page` for a page whose reading had begun. */
struct walk_hooks {
    void *ctx;
    /* Something that may draw could not be followed: a stream that cannot be read, a cycle, the
       nesting limit, an inline image whose end was lost, and under WALK_STRICT whatever the
       lenient reading would pass over. res: the resources in force there (null: none known). */
    void (*unfollowed)(void *ctx, walk *w, const value_ref *res);
    /* Page `index` (from 0) is about to be read, `res` its inherited resources (null: none):
       whether to read its /Contents (its annotations are read either way). Null: every page's.
       Called for every page the walk reaches whose object can be read, also when looking up its
       resources has just spent the budget. */
    bool (*page)(void *ctx, walk *w, int32_t index, const value_ref *page, const value_ref *res);
    /* An annotation dictionary and its /AP dictionary (null when it has none): whether to read
       its appearances. Null: every annotation's. */
    bool (*annotation)(void *ctx, walk *w, const value_ref *annot, const value_ref *ap);
    /* "Do" of an image XObject (rec: its object, a stream). */
    void (*image)(void *ctx, walk *w, const walk_frame *f, const folium_obj *rec);
    /* "Tf" naming the font dictionary `font` (rec: its object, null when written directly): the
       processor's id for it (from 0), or WALK_UNKNOWN_FONT. Null: every font is unknown. */
    int32_t (*font)(void *ctx, walk *w, const walk_frame *f, const value_ref *font,
                    const folium_obj *rec);
    /* A string shown with f->font: the operand of Tj, ' or ", or a string element of TJ (bytes in
       f->data). */
    void (*text)(void *ctx, walk *w, const walk_frame *f, const token *s);
    /* "gs" naming the graphics-state dictionary gs, before its soft mask's group is followed;
       the hook may ask about any other entry. */
    void (*gstate)(void *ctx, walk *w, const walk_frame *f, const value_ref *gs);
};

/* The policies a processor chooses (walk_options.flags). */
enum : uint32_t {
    /* The strict reading: what the lenient one passes over is reported as unfollowed, and the
       reading stops there. That is a /Contents or /Annots that does not resolve or is neither a
       stream (/Contents only) nor an array; a /Contents element other than "num gen R"; a
       contents piece that cannot be read (the lenient reading reads the others, then reports
       it); an appearance entry that does not resolve or is neither a stream nor a dictionary of
       states; and a q beyond MAX_GSTATE_DEPTH (the lenient reading counts it, later Qs take from
       the count, and what follows in the stream is `lost`). The elements of both arrays are read
       as objects, a number with the two tokens after it, up to the array's last byte (the
       lenient reading takes values, "num gen R" as one, within the brackets). */
    WALK_STRICT = 1u << 0,
    /* Decode streams through every filter the core knows (decode_stream), not only those
       content_stream_bytes takes; a form, pattern, group or glyph procedure without data reads as
       empty whatever its filters say. */
    WALK_ANY_FILTER = 1u << 1,
    /* Annotations: read /N, /R and /D in every appearance state, hidden annotations too, under
       the page's default space. Without it, as a viewer shows the page (ISO 32000-1 §12.5.5):
       /N only, in the state /AS selects (every state when none is), annotations with the Hidden
       or NoView flag skipped, and the appearance's /BBox, transformed by its /Matrix, mapped onto
       /Rect (an appearance without /BBox is unfollowed with its own resources). */
    WALK_EVERY_APPEARANCE = 1u << 2,
    /* Patterns: only tiling patterns (/PatternType 1) are drawn; otherwise every pattern stream. */
    WALK_TILING_ONLY = 1u << 3,
    /* A form whose matrix makes the CTM singular or not finite paints nothing measurable: it is
       unfollowed instead of read. */
    WALK_MEASURED = 1u << 4,
    /* What besides the stream and the resources in force makes two readings of a stream
       equivalent for the memo: the linear part of the CTM (a b c d), the current font. */
    WALK_MEMO_CTM = 1u << 5,
    WALK_MEMO_FONT = 1u << 6,
};

struct walk_options {
    uint32_t flags;      // WALK_* above
    int32_t memo_slots;  // streams remembered as read (0: none); no more are added at half full
};

/* A stream read in a context (the memo's entry). */
struct walk_memo_key {
    int64_t num;  // the stream, or -(font id + 1) for a Type 3 font's glyph procedures
    const uint8_t *res;
    int64_t res_start;
    double a, b, c, d;  // WALK_MEMO_CTM, else 0
    int32_t font;       // WALK_MEMO_FONT, else 0
    int32_t used;
};

/* A q entry: what Q restores. */
struct walk_gstate {
    matrix ctm;
    int32_t font;
};

/* One walk over one document: the call's working state. Processors read doc, halted,
   out_of_budget and no_memory, and go through the functions below for everything else. */
struct walk {
    const folium_doc *doc;
    walk_hooks hooks;
    walk_options opts;
    obj_index ix;
    walk_memo_key *memo;  // opts.memo_slots entries, owned; null: nothing remembered
    int32_t memo_count;
    walk_gstate *saves;            // the q stacks, MAX_GSTATE_DEPTH per nesting level, owned
    int64_t path[MAX_FORM_DEPTH];  // streams being read, outermost first
    int64_t budget;                // bytes still allowed
    bool halted;         // nothing more is read: the processor asked, or the budget ran out
    bool out_of_budget;  // the budget ran out
    bool no_memory;      // page contents could not be joined for want of memory (and were not read)
};

/* Prepares a walk of doc with the processor's hooks and options (both copied). 0, or -1 when
   memory for the save stacks ran out. Call walk_end in both cases. */
[[nodiscard]] int walk_begin(walk *w, const folium_doc *doc, const walk_hooks *hooks,
                             const walk_options *opts);
/* Reads every page in page-tree order while the walk has not halted: its resources, its
   /Contents (one stream or an array of them read as one, ISO 32000-1 §7.7.3.3, §7.8.2), then its
   annotations' appearances. A page object that cannot be read is unfollowed. */
void walk_pages(walk *w);
/* Releases what the walk owns. */
void walk_end(walk *w);
/* Stops the walk: nothing more is read, and no hook is called again. */
void walk_halt(walk *w);

/* Follows the glyph procedures of the Type 3 font dictionary `font` (ISO 32000-1 §9.6.5), every
   one, as forms drawn from the stream of frame f, with the font's /Resources or, without them,
   f's. The text state is not tracked: they are read under f's CTM, with no current font. `id` is
   the processor's id of the font (from 0), which with the resources keys the memo. A procedure
   that is not a stream is unfollowed. For a text hook to call. */
void walk_glyph_procedures(walk *w, const walk_frame *f, const value_ref *font, int32_t id);

/* ---- Lookups, paid from the walk's budget ----
   All give false once the walk has halted, except walk_find and walk_resolve, which charge
   nothing. */

/* The record of object `num` (the first of that number), or null. */
const folium_obj *walk_find(const walk *w, int64_t num);
/* Takes n bytes (at least 1) from the budget: false, and the walk halted, once it is spent. */
bool walk_charge(walk *w, int64_t n);
/* Follows "num gen R" (at most eight hops) to the value itself; *rec receives the object it came
   from, null for a direct value. False for a reference to no object or a value that cannot be
   read. */
bool walk_resolve(walk *w, const value_ref *v, value_ref *out, const folium_obj **rec = nullptr);
/* dict_get, paid for by the size of the dictionary searched. */
bool walk_lookup(walk *w, const value_ref *dict, const char *key, value_ref *out);
/* dict[key] resolved, and its first token in *t. */
bool walk_get(walk *w, const value_ref *dict, const char *key, value_ref *out, token *t,
              const folium_obj **rec = nullptr);
/* dict[key] resolved, when it is a dictionary. */
bool walk_get_dict(walk *w, const value_ref *dict, const char *key, value_ref *out,
                   const folium_obj **rec = nullptr);
/* dict[key] resolved, when it is a finite number. */
bool walk_get_number(walk *w, const value_ref *dict, const char *key, double *out);
/* Whether dict[key] resolved is the name `name`. */
bool walk_get_name_is(walk *w, const value_ref *dict, const char *key, const char *name);
/* The entry named by the name token t (bytes in data) of the resource category `cat` (XObject,
   Font, ExtGState, Pattern) of res, resolved, when it is a dictionary; names compare decoded
   (ISO 32000-1 §7.3.5) and the first entry of that name decides. Each entry passed is paid. */
bool walk_named_resource(walk *w, const value_ref *res, const char *cat, const uint8_t *data,
                         const token *t, value_ref *out, const folium_obj **rec);

}  // namespace folium

#endif /* __cplusplus */

#endif /* VARNEL_FOLIUM_WALK_H */
