/* Font program subsetting that keeps glyph numbering: TrueType and OpenType (the TrueType/OpenType
   specification), CFF (the CFF specification with Type 2 charstrings) and Type 1 (the Type 1 font
   format), the conversion of Type 1 programs to bare CFF, plus the code-to-glyph lookups simple
   fonts need (ISO 32000-1 §9.6.6).

   The module exports nothing through the C ABI; everything below is internal to the library. */
#ifndef VARNEL_FONTS_FONTS_H
#define VARNEL_FONTS_FONTS_H

#include <stdint.h>

#ifdef __cplusplus

namespace fonts {

// Results of the subsetters: a font that does not parse as its type (or that the subsetter will
// not touch) is BAD; the caller then keeps the font whole. NO_MEMORY is worth a retry.
enum status : int { OK = 0, BAD = -1, NO_MEMORY = -2 };

// Deepest nesting of composite glyphs (TrueType) and of subroutine calls (charstrings); deeper
// input is refused rather than followed. The CFF specification caps Type 2 calls at 10.
constexpr int MAX_COMPONENT_DEPTH = 16;
constexpr int MAX_SUBR_DEPTH = 10;

// Flags of subset_sfnt. SFNT_KEEP_CMAP keeps `cmap` and `post`, through which a simple font's
// codes reach its glyphs (ISO 32000-1 §9.6.6.4), and which a viewer setting new text in a form
// field reads; a program drawn only by CID (§9.7.4.2) needs neither.
constexpr uint32_t SFNT_KEEP_CMAP = 1;

// Subsets an sfnt font program (TrueType outlines in `glyf`/`loca`, or OpenType with a `CFF `
// table; a font collection, or a font with both outline tables, is BAD). keep is a bitmap by glyph
// id (bit g of keep[g >> 3], LSB first) of num_keep_bits bits; ids past it or past the font's glyph
// count are dropped, glyph 0 always stays, and components of kept composite glyphs (TrueType) or
// accents of kept seac glyphs (CFF) stay too. Dropped glyphs become empty; the glyph count stays.
// Only the tables a PDF reader reads are written (ISO 32000-1 §9.9: `head`, `hhea`, `maxp`,
// `hmtx`, `OS/2`, the outlines and, for `glyf`, `cvt `, `prep` and `fpgm`; `cmap` and `post` with
// SFNT_KEEP_CMAP), each as it was but the outlines, `head`, and with TrueType outlines `hmtx`,
// where dropped glyphs' metrics become 0 (the last long entry, whose advance the glyphs after
// it take, stays), and `cmap`, whose subtables of formats 0, 4, 6 and 12 keep only the codes of
// kept glyphs (and of ids past the glyph count). A keep bitmap with every bit set keeps the font
// whole but for the tables. On OK *out is a new malloc'd buffer of *out_len bytes that the caller
// frees; on failure nothing is allocated and *out is untouched.
[[nodiscard]] status subset_sfnt(const uint8_t *font, uint64_t len, const uint8_t *keep,
                                 uint32_t num_keep_bits, uint32_t flags, uint8_t **out,
                                 uint64_t *out_len);
// subset_sfnt with SFNT_KEEP_CMAP.
[[nodiscard]] status subset_truetype(const uint8_t *font, uint64_t len, const uint8_t *keep,
                                     uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len);

// Glyph ids an sfnt can have (`maxp` numGlyphs is 16 bits).
constexpr uint32_t MAX_SFNT_GLYPHS = 65536;

// subset_sfnt for TrueType outlines with dense glyph numbers, for a program drawn by CID alone
// through a /CIDToGIDMap (ISO 32000-1 §9.7.4.2), without `cmap` and `post`: the kept glyphs
// (asked, glyph 0, and components) are numbered 0, 1, ... in their old order, composite glyphs
// refer to their components by the new ids, and `maxp`, `hhea` and `hmtx` describe the new
// count. new_gid (MAX_SFNT_GLYPHS entries) receives on OK each old id's new one, 0 for the ids
// dropped (and past the glyph count), so that a map through it shows .notdef where the old
// glyph is gone. BAD for CFF outlines, and for `hmtx` shorter than its long entries (side
// bearings left out after them read as 0, as readers read them); on failure new_gid is
// untouched. Ownership as for subset_sfnt.
[[nodiscard]] status subset_sfnt_dense(const uint8_t *font, uint64_t len, const uint8_t *keep,
                                       uint32_t num_keep_bits, uint16_t *new_gid, uint8_t **out,
                                       uint64_t *out_len);

// Whether two sfnt programs with TrueType outlines are one font embedded twice, as producers that
// keep glyph numbers embed it: the same glyph count and unitsPerEm, the same `hhea`, `hmtx`,
// `maxp`, `OS/2`, `cvt `, `fpgm` and `prep` (and `cmap` and `post` with SFNT_KEEP_CMAP), and the
// same bytes (but zero padding) for every glyph both hold. 1 yes, 0 no, -1 when either does not
// parse as such a program.
[[nodiscard]] int sfnt_same_font(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen,
                                 uint32_t flags);
// The union of two programs sfnt_same_font finds one font: a's tables, and each glyph from a
// where a holds it, else from b (long `loca`). OK and a new buffer (caller frees); BAD when they
// are not one font; NO_MEMORY.
[[nodiscard]] status sfnt_merge(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen,
                                uint8_t **out, uint64_t *out_len);

// Whether the bytes start as a font collection (`ttcf`).
[[nodiscard]] bool is_collection(const uint8_t *font, uint64_t len);
// The first face of a font collection (the face a PDF reader takes from an embedded collection,
// which the PDF cannot name) as a plain sfnt with that face's tables. OK and a new buffer
// (caller frees); BAD when the header or the face's directory points outside the collection or
// does not parse; NO_MEMORY.
[[nodiscard]] status collection_face(const uint8_t *font, uint64_t len, uint8_t **out,
                                     uint64_t *out_len);

// The `CFF ` table of an sfnt (OpenType with CFF outlines): 1 and its offset and length inside
// the font, 0 when the font has none, -1 when the table directory does not parse.
[[nodiscard]] int sfnt_cff_table(const uint8_t *font, uint64_t len, uint64_t *off,
                                 uint64_t *table_len);

// Subsets a bare CFF font program (FontFile3 /Type1C or /CIDFontType0C) with the same keep
// bitmap, by glyph id; an sfnt with a `CFF ` table is passed on to subset_truetype. Dropped
// charstrings become a lone `endchar`; charset, Encoding, FDSelect and the string INDEX are kept,
// and the Subrs INDEXes keep their numbering, each subroutine that no kept charstring calls
// (directly or through other subroutines) replaced by a lone `return`. The result is a new CFF
// whose offsets are all recomputed. Ownership and failure as for subset_truetype.
[[nodiscard]] status subset_cff(const uint8_t *cff, uint64_t len, const uint8_t *keep,
                                uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len);

// subset_cff with dense glyph numbers for a bare CID-keyed CFF (FontFile3 /CIDFontType0C), whose
// charset maps each CID a PDF shows to its glyph (ISO 32000-1 §9.7.4.2): the kept glyphs alone
// are written, in their old order, with a charset and FDSelect that give each its CID and Font
// DICT as before, so that no /CIDToGIDMap changes. BAD for a name-keyed font, an sfnt, or a kept
// glyph whose CID its charset also gives an earlier glyph. Ownership as for subset_cff.
[[nodiscard]] status subset_cff_dense(const uint8_t *cff, uint64_t len, const uint8_t *keep,
                                      uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len);

// Subsets a Type 1 font program (FontFile: len1 bytes of cleartext, len2 bytes of eexec-encrypted
// binary or hex, then the trailer). Keeps the /CharStrings entries whose names are among the
// num_names NUL-terminated `names`, plus `.notdef` and the base and accent of every kept seac
// glyph; the others are removed and the dictionary's count follows. Kept charstrings and every
// subroutine are copied as they are, and the private part is re-encrypted as binary. A program
// embedded without its trailer (no `cleartomark` after the eexec part) gets the fixed trailer of
// 512 zeros and `cleartomark`. On OK *out (new buffer, caller frees) holds the program and
// new_lens[0..2] its /Length1, /Length2 and /Length3. Failure as for subset_truetype.
[[nodiscard]] status subset_type1(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                                  const char *const *names, uint32_t num_names, uint8_t **out,
                                  uint64_t *out_len, uint64_t new_lens[3]);

// Converts a Type 1 program (cleartext len1, eexec part len2) to a bare CFF font program (FontFile3
// /Type1C) with the same glyph names and outlines: Type 1 charstrings become Type 2 ones with the
// subroutines inlined, hints and hint replacement (through hintmask), flex and seac kept, and the
// Private dictionary's hinting values carried over. A program the conversion cannot render the same
// (another OtherSubr, a number Type 2 cannot hold exactly, a stroked font) is BAD. On OK *out is a
// new malloc'd buffer of *out_len bytes that the caller frees; on failure nothing is allocated.
[[nodiscard]] status type1_to_cff(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                                  uint8_t **out, uint64_t *out_len);

// ---- code-to-glyph lookups (pure functions on font program bytes) ----

// Looks a character code up in the sfnt's `cmap` subtable (platform_id, encoding_id), formats 0,
// 4, 6 and 12. 1 and *gid when mapped; 0 when there is no such subtable or the code is unmapped;
// -1 when the font or the subtable does not parse, or the font gives the subtable twice.
[[nodiscard]] int truetype_cmap_lookup(const uint8_t *font, uint64_t len, uint16_t platform_id,
                                       uint16_t encoding_id, uint32_t code, uint32_t *gid);

// Whether the sfnt has a `cmap` subtable (platform_id, encoding_id): 1 yes, 0 no, -1 bad font
// (or one that gives the subtable twice).
[[nodiscard]] int truetype_has_cmap(const uint8_t *font, uint64_t len, uint16_t platform_id,
                                    uint16_t encoding_id);

// ISO 32000-1 §9.6.6.4 for a TrueType font without an effective /Encoding: a single-byte code
// through the (3,0) subtable (trying code, then 0xF000, 0xF100 and 0xF200 plus code), else through
// the (1,0) subtable; a font with neither is read as readers read it, through the subtables of
// the Unicode platform (0,x), by encoding id, each tried the same four ways as (3,0) (the first
// that maps the code gives the glyph). 1 and *gid when mapped, 0 when not, -1 bad font.
[[nodiscard]] int truetype_symbolic_code_gid(const uint8_t *font, uint64_t len, uint8_t code,
                                             uint32_t *gid);

// The glyph id that the sfnt's `post` table (formats 1 and 2) names `name` (name_len bytes).
// 1 and *gid when found, 0 when absent or the table carries no names, -1 bad font.
[[nodiscard]] int truetype_post_gid(const uint8_t *font, uint64_t len, const char *name,
                                    uint32_t name_len, uint32_t *gid);

// The glyph id whose charset entry names `name` in a bare CFF. 1 and *gid when found, 0 when
// absent, -1 when the font is bad or its charset names nothing (CID-keyed fonts, whose charset
// holds CIDs, and the predefined Expert charsets).
[[nodiscard]] int cff_name_gid(const uint8_t *cff, uint64_t len, const char *name,
                               uint32_t name_len, uint32_t *gid);

// The CFF's built-in encoding, code to glyph id (0 for unmapped codes) of a name-keyed font. For
// the predefined Standard encoding *predefined is set to 0 and the ids come through the charset;
// a custom encoding gives *predefined = -1. 1 on success; 0 for the predefined Expert encoding,
// which is not tabulated here; -1 bad font (or a CID-keyed one).
[[nodiscard]] int cff_encoding(const uint8_t *cff, uint64_t len, uint32_t gids[256],
                               int *predefined);

// Whether the Type 1 program (cleartext len1, then eexec len2) has a /CharStrings entry `name`:
// 1 yes, 0 no, -1 bad font.
[[nodiscard]] int type1_has_glyph(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2,
                                  const char *name, uint32_t name_len);

// The parts of a Type 1 program (the Type 1 font format: the cleartext through `eexec` and the
// white space after it, the eexec-encrypted part, then a trailer of 512 zeros and `cleartomark`).
// *len1 and *len2 come in as the font's /Length1 and /Length2 and stay when they describe the
// program: they fit, and the cleartext they give ends in `eexec` and at most 16 white-space bytes.
// Otherwise (some writers' lengths do not describe the program) they are taken from the bytes:
// the cleartext runs through the first `eexec` and the CR, LF, space and tab bytes after it, and
// the encrypted part up to the white space before the zeros of the last `cleartomark`, or to the
// end without a trailer of all 512 zeros. False, the lengths unchanged, when there is no `eexec`.
[[nodiscard]] bool type1_find_parts(const uint8_t *font, uint64_t len, uint64_t *len1,
                                    uint64_t *len2);

// The Type 1 program's built-in /Encoding from its cleartext part: for each code the offset and
// length of the glyph name in `font` (length 0 for unmapped codes); *standard is 1 when the font
// says `StandardEncoding`. 1 on success, -1 bad font.
struct name_span {
    uint32_t off;
    uint32_t len;
};
[[nodiscard]] int type1_encoding(const uint8_t *font, uint64_t len, uint64_t len1,
                                 name_span names[256], int *standard);

// ISO 32000-1 Annex D: the glyph name of a code in a predefined simple-font encoding, or null
// when the encoding leaves the code unused.
enum encoding_id { STANDARD_ENCODING, WIN_ANSI_ENCODING, MAC_ROMAN_ENCODING };
[[nodiscard]] const char *encoding_glyph_name(encoding_id enc, uint8_t code);

// ---- glyph names and character codes (ISO 32000-1 §9.6.6, §9.10.2, Annex D) ----

// The Unicode value a glyph name of name_len bytes stands for: "uni" and four hexadecimal digits,
// "u" and four to six of them (digits and A-F; "u" followed by "n" starts no such name), else a
// name of WinAnsiEncoding (its first code's value, as code page 1252 gives it) or one of the
// names of StandardEncoding and MacRomanEncoding that WinAnsiEncoding lacks. 0 when unknown.
[[nodiscard]] uint32_t glyph_name_unicode(const char *name, uint32_t name_len);

// The Unicode value of a byte of Windows code page 1252 (WinAnsiEncoding's codes): the byte
// itself, except at 0x80..0x9F; 0 for the five bytes there the code page leaves undefined.
[[nodiscard]] uint32_t cp1252_unicode(uint8_t code);

// The first MacRomanEncoding code whose glyph name is `name` (name_len bytes), or -1.
[[nodiscard]] int mac_roman_code(const char *name, uint32_t name_len);

// ---- CID-keyed CFF ----

// CIDs a map covers: every two-byte code of an Identity CMap (ISO 32000-1 §9.7.5.2).
constexpr uint32_t CID_COUNT = 65536;

// A CID-keyed CFF's map from CID to glyph id, read from its charset (the CFF specification §13,
// §18: formats 0, 1 and 2, the CID of glyph 1 first; the first glyph given a CID keeps it). font
// is a bare CFF, or an sfnt starting "OTTO" whose `CFF ` table holds one. New buffer of CID_COUNT
// entries (caller frees), 0 for a CID without a glyph. Only what the map needs is read: the
// header's size, the Name and Top DICT INDEXes as far as their extents, the Top DICT's ROS,
// charset and CharStrings operators, the CharStrings INDEX's count and the charset, and of an
// sfnt the table directory up to its `CFF ` entry; a font damaged elsewhere still maps its CIDs
// (whether it can be subset is subset_cff's to say). Null when the font is not CID-keyed, those
// parts do not parse, or memory ran out.
[[nodiscard]] uint16_t *cff_cid_map(const uint8_t *font, uint64_t len);

// The CFF standard strings (SIDs 0 to 390) and the 258 standard Macintosh glyph names of the
// `post` table, by index; null past the end.
[[nodiscard]] const char *cff_standard_string(uint32_t sid);
[[nodiscard]] const char *mac_glyph_name(uint32_t index);

}  // namespace fonts

#endif  // __cplusplus

#endif /* VARNEL_FONTS_FONTS_H */
