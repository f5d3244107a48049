// The analysis room: what the content of a document says. Each analysis is a processor of the
// document core's content-stream walker (folium/walk.h), which reads every content stream once
// per context; what it learns is a record the routes (varnel/routes/) read when they decide what
// to do with an object. Today: which glyphs each embedded font program shows (fonts_used.cpp),
// the PDF/A claim of the catalog's metadata with what keeping it asks (conformance.cpp), and
// which form fields hold signatures (signatures.cpp); the last two read the document's
// structure rather than its content. Later analyses of the content (its text, its vector
// graphics) go here as further processors.
//
// The room uses the walker and the document core's syntax (folium/walk.h, folium/folium.h) and
// the font-format code (fonts/fonts.h), and nothing else of the library.
#ifndef VARNEL_VARNEL_ANALYSIS_ANALYSIS_H
#define VARNEL_VARNEL_ANALYSIS_ANALYSIS_H

#include <stdint.h>

#include "folium/folium.h"

namespace varnel {

// ---- The glyphs each embedded font program shows (fonts_used.cpp) ----

enum program_kind : int32_t { PROG_TRUETYPE, PROG_OPENTYPE, PROG_CFF, PROG_TYPE1 };

// Glyph ids a keep bitmap covers: every id a TrueType or CFF font can have.
constexpr uint32_t MAX_GLYPHS = 65536;

// Why a program keeps every glyph: the first of the analysis's doubts about it.
enum whole_reason : int32_t {
    WHOLE_NONE,
    WHOLE_PROGRAM,   // it cannot be decoded, read as its kind, or is embedded as two kinds
    WHOLE_FORM,      // a form may set new text with it (the form's /DR, a /DA font)
    WHOLE_CMAP,      // a composite font with a CMap other than Identity-H or Identity-V
    WHOLE_CID_FONT,  // a CIDFont whose map or program kind cannot be followed
    WHOLE_ENCODING,  // a simple font whose /Encoding cannot be read
    WHOLE_CODE,      // a code shown with it that no route maps, or that is cut short
};

// One embedded font program (a FontFile, FontFile2 or FontFile3 stream) and the glyphs shown
// with it.
struct font_program {
    int64_t num;  // the FontFile, FontFile2 or FontFile3 stream
    program_kind kind;
    bool doubt;        // leave as stored (a PDF/A claim asks it)
    bool all_glyphs;   // the glyphs shown are not certain: keep every glyph
    whole_reason why;  // with all_glyphs, the first reason
    bool by_code;      // a simple font draws it, by code through `cmap` and `post` (sfnt)
    bool by_gid;       // a CIDFont draws it taking CIDs as glyph ids
    uint8_t *bytes;    // decoded program, owned (null when it could not be decoded); of an
                       // embedded collection, its first face
    uint64_t len;
    uint64_t len1, len2;  // Type 1: the cleartext and encrypted parts' lengths
    uint8_t *keep;        // MAX_GLYPHS bits by glyph id (bit g of keep[g >> 3]), owned
    char *names;          // Type 1: the kept glyph names, each NUL-terminated, owned
    int64_t names_len, names_cap;
    uint32_t name_count;
    // The font descriptors (object numbers, owned) whose /FontFile, /FontFile2 or /FontFile3 is
    // this program; direct_descriptor when one of them is a direct dictionary.
    int64_t *descriptors;
    int32_t descriptor_count, descriptor_cap;
    bool direct_descriptor;
    // One font embedded many times: the program (its number) this one is the same font as, the
    // first of its group, or -1. The pass over the descriptors (pipeline/descriptors.cpp) writes
    // the first as fonts::sfnt_merge of the group subset to the union of their keep bitmaps and
    // points the members' descriptors at it.
    int64_t same_as;
    // The /CIDToGIDMap streams (object numbers, owned, each once) of the CIDFontType2 fonts
    // (ISO 32000-1 §9.7.4.2) drawing this program, seen on any font the analysis reads, shown
    // or kept whole for a form; with none of by_code and by_gid, the glyphs can be renumbered
    // densely when these maps are rewritten too.
    int64_t *cid_maps;
    int32_t cid_map_count, cid_map_cap;
};

// Why the whole document is in doubt: what halted the walk first.
enum doubt_reason : int32_t {
    DOUBT_NONE,
    DOUBT_UNFOLLOWED,  // a content stream, form or resource the walk cannot follow or decode
    DOUBT_FONTS,       // text in a font that is unknown or cannot be told, or too many fonts
    DOUBT_GSTATE,      // a graphics state that sets a font
    DOUBT_FORM,        // a /DA that cannot be read, a form font whose program cannot be told
};

// The glyphs the document shows with each embedded font program, and whether that is certain.
struct font_plan {
    font_program *progs;  // owned, sorted by num once built
    int32_t count, cap;
    bool doubt;  // the whole document is in doubt: subset nothing
    doubt_reason why;
};

// Reads every content stream that can show text and builds the plan (*plan: new, release with
// font_plan_free). 0, or -1 when memory ran out (*plan null: no font is subset). A document
// the analysis cannot follow gives a plan that subsets nothing; it never fails the call.
int font_plan_build(const folium_doc *doc, font_plan **plan);
void font_plan_free(font_plan *plan);
// Whether object `num` is a font program whose shown glyphs are certain (and that may be cut).
bool font_plan_covers(const font_plan *plan, int64_t num);
// The plan's record of program `num`, or null (borrowed from the plan).
const font_program *font_plan_program(const font_plan *plan, int64_t num);

// ---- The document's PDF/A claim and what keeping it asks (conformance.cpp) ----
//
// ISO 19005 names the part and conformance level a file claims in the catalog's XMP packet
// (pdfaid:part, pdfaid:conformance in the namespace http://www.aiim.org/pdfa/ns/id/). A file
// that claims a part keeps its metadata streams as stored (ISO 19005-1 §6.7.2: no /Filter on
// them) and the font programs whose subsets would need a /CIDSet or /CharSet the subsetter does
// not write; a part 1 file is written as PDF 1.4 with a classic table and no object streams.

enum pdfa_read : int32_t {
    PDFA_NONE = 0,     // no catalog /Metadata, or an XMP packet without a claim
    PDFA_CLAIMED = 1,  // the claim was read
    // A catalog /Metadata that could not be decoded, or a packet that names the identification
    // namespace but whose claim cannot be read: kept as the strictest part, 1.
    PDFA_UNREADABLE = 2,
};

struct pdfa_claim {
    pdfa_read read;
    int32_t part;      // 1..4 when claimed, 1 when unreadable, 0 with none
    char conformance;  // 'A', 'B', 'U', ... upper case; 0 when not given or not claimed
    int64_t metadata;  // the catalog's /Metadata stream, -1 if none
};

// Reads the claim of doc's catalog XMP packet (decoded through the core's filter chain), with a
// bounded, non-recursive scan of its markup. Never fails; what it cannot read it says in read.
void pdfa_claim_read(const folium_doc *doc, pdfa_claim *claim);
// The same over an XMP packet's bytes (the test entry point of the scan).
void pdfa_claim_scan(const uint8_t *xmp, int64_t len, pdfa_claim *claim);

// What a claim keeps: streams written as stored (every metadata stream), and for the font
// subsetter the programs it may cut.
struct pdfa_keep {
    int32_t part;
    int64_t *stored;  // owned, ascending
    int32_t stored_count;
    // Part 1: the programs that may be subset (ascending, owned); parts 2 and up: the programs
    // that may not (ascending, owned).
    int64_t *fonts;
    int32_t font_count;
};

// Builds *keep for doc under claim (which claims a part). 0, or -1 when memory ran out (*keep
// is then empty; the caller keeps every stream as stored). Release with pdfa_keep_free.
[[nodiscard]] int pdfa_keep_build(const folium_doc *doc, const pdfa_claim &claim, pdfa_keep *keep);
void pdfa_keep_free(pdfa_keep *keep);
// Whether stream `num` is written as stored.
bool pdfa_keeps_stored(const pdfa_keep *keep, int64_t num);
// Whether font program `num` may be subset.
bool pdfa_may_subset(const pdfa_keep *keep, int64_t num);

// ---- Signatures (signatures.cpp) ----

// The most signed fields whose records are remembered for removal; more are counted only.
constexpr int32_t MAX_SIGNED_FIELDS = 256;

// What the interactive form (ISO 32000-1 §12.7.2) and the catalog say about signatures
// (§12.8). A signature is a field of type /Sig (its own /FT or an ancestor's) whose value /V is
// a dictionary with /ByteRange: what a viewer checks. A /Sig value without /ByteRange covers
// no bytes, so nothing can be checked against it; it is counted apart and is no signature.
struct signature_scan {
    int32_t signatures;    // signed fields
    int32_t no_byterange;  // /Sig fields whose value is a dictionary without /ByteRange
    bool perms;            // the catalog has /Perms (ISO 32000-1 §12.8.4): a signed document
    // The object numbers of the signed fields (indirect objects; a field given as a direct
    // dictionary is counted but has no number), at most MAX_SIGNED_FIELDS.
    int64_t fields[MAX_SIGNED_FIELDS];
    int32_t field_count;
    // The full names (§12.7.3.2: the partial /T names joined by periods) of the signed fields
    // as JSON strings joined by commas, as many whole names as fit.
    char names[384];
};

// Reads the catalog's /AcroForm field tree (/Fields, /Kids, the inherited /FT) and /Perms into
// *scan. Never fails: what cannot be read (a missing object, a cycle, a tree deeper than the
// walk goes) is passed over.
void signatures_find(const folium_doc *doc, signature_scan *scan);

}  // namespace varnel

#endif  // VARNEL_VARNEL_ANALYSIS_ANALYSIS_H
