// sfnt reading and writing and TrueType subsetting (TrueType/OpenType specification: the table
// directory, `head`, `maxp`, `loca`, `glyf`, `cmap`, `post`).
//
// Subsetting keeps glyph numbering: each dropped glyph becomes a zero-length `loca` entry, so
// `post` and the hinting tables (`fpgm`, `prep`, `cvt `) stay valid byte for byte, `hmtx` keeps
// its entries, those of dropped glyphs zeroed, and `cmap` its subtables, without the codes of
// dropped glyphs. Only `glyf`, `loca`, `hmtx`, `cmap` and `head` (indexToLocFormat,
// checkSumAdjustment) are rewritten. The
// tables a PDF reader does not read (ISO 32000-1 §9.9: layout, kerning, naming, signatures,
// device metrics, vertical metrics the PDF gives itself) are left out. An OpenType font with CFF
// outlines gets its `CFF ` table subset instead; one with both outline tables is left whole. A
// font collection (`ttcf`) is first cut to the face readers take, its first.
#include "fonts/fonts.h"

#include "fonts/fonts_impl.h"

namespace fonts {

// Makes room for extra more bytes by doubling the capacity from a floor of 256. With len 200 and
// extra 400, need is 600 and the capacity goes 256, 512, 1024. The failed flag is sticky, so a
// caller can chain many appends and test it once at the end.
bool ob_reserve(outbuf *b, uint64_t extra) {
    if (b->failed) return false;
    uint64_t need = 0;
    if (!mem::add_ok(b->len, extra, &need)) {
        b->failed = true;
        return false;
    }
    if (need <= b->cap) return true;
    uint64_t cap = b->cap < 256 ? 256 : b->cap;
    while (cap < need) {
        if (!mem::mul_ok(cap, 2, &cap)) {
            b->failed = true;
            return false;
        }
    }
    // Lengths are 64-bit throughout, but realloc takes a size_t. Where that type is narrower, the
    // cast below would cut the size down and hand back too small a block.
    if (cap > SIZE_MAX) {
        b->failed = true;
        return false;
    }
    // The result goes into a local first: when realloc fails the old block is still allocated and
    // b->p still owns it, so ob_free can release it.
    uint8_t *p = static_cast<uint8_t *>(realloc(b->p, static_cast<size_t>(cap)));
    if (p == nullptr) {
        b->failed = true;
        return false;
    }
    b->p = p;
    b->cap = cap;
    return true;
}

// src must not point into the buffer's own storage, because the reserve step may move that storage
// before the copy. Returning early on n == 0 also keeps memcpy away from null pointers.
void ob_put(outbuf *b, const uint8_t *src, uint64_t n) {
    if (n == 0 || !ob_reserve(b, n)) return;
    memcpy(b->p + b->len, src, static_cast<size_t>(n));
    b->len += n;
}

// Resets every field, including failed, so the buffer can be used again or freed twice without
// harm.
void ob_free(outbuf *b) {
    free(b->p);
    *b = outbuf{};
}

// Twelve bytes is the fixed header in front of the table records. A font collection starts with
// another tag, so it is turned away here.
bool looks_sfnt(const uint8_t *font, uint64_t len) {
    if (len < 12) return false;
    uint32_t v = be32(font);
    return v == 0x00010000 || v == tag_of("true") || v == tag_of("OTTO");
}

namespace {

// The table directory at dir (the file's start, or a face of a collection, whose table offsets
// are still counted from the file's start).
bool parse_directory(const uint8_t *font, uint64_t len, uint64_t dir, sfnt *out) {
    if (dir > len || !looks_sfnt(font + dir, len - dir)) return false;
    uint32_t n = be16(font + dir + 4);
    if (n == 0 || n > MAX_TABLES || !in_bounds(dir + 12, uint64_t{16} * n, len)) return false;
    out->version = be32(font + dir);
    out->num_tables = n;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *r = font + dir + 12 + 16 * i;
        sfnt_table t{be32(r), be32(r + 8), be32(r + 12)};
        if (!in_bounds(t.off, t.len, len)) return false;
        for (uint32_t j = 0; j < i; ++j) {
            const sfnt_table &u = out->tables[j];
            if (u.tag == t.tag) return false;
            // Two non-empty tables may not share bytes.
            if (t.len != 0 && u.len != 0 && t.off < uint64_t{u.off} + u.len &&
                u.off < uint64_t{t.off} + t.len)
                return false;
        }
        out->tables[i] = t;
    }
    return true;
}

}  // namespace

bool sfnt_parse(const uint8_t *font, uint64_t len, sfnt *out) {
    return parse_directory(font, len, 0, out);
}

const sfnt_table *sfnt_find(const sfnt *s, uint32_t tag) {
    for (uint32_t i = 0; i < s->num_tables; ++i)
        if (s->tables[i].tag == tag) return &s->tables[i];
    return nullptr;
}

namespace {

// Sums big-endian 32-bit words modulo 2^32, with a short tail padded by zeros. The bytes 00 00 00
// 01 80 give 1 + 0x80000000 = 0x80000001.
uint32_t checksum(const uint8_t *p, uint64_t len) {
    uint32_t sum = 0;
    uint64_t i = 0;
    for (; i + 4 <= len; i += 4) sum += be32(p + i);
    if (i < len) {
        uint8_t last[4] = {0, 0, 0, 0};
        memcpy(last, p + i, static_cast<size_t>(len - i));
        sum += be32(last);
    }
    return sum;
}

}  // namespace

// Sorts the caller's pieces array in place, then copies every piece into one new buffer. The
// pieces' data need only live until this returns, and *out is set only on success.
status sfnt_write(uint32_t version, sfnt_piece *pieces, uint32_t count, uint8_t **out,
                  uint64_t *out_len) {
    if (count == 0 || count > MAX_TABLES) return BAD;
    // The directory is sorted by tag (TrueType/OpenType specification, table directory).
    for (uint32_t i = 1; i < count; ++i) {
        sfnt_piece v = pieces[i];
        uint32_t j = i;
        while (j > 0 && pieces[j - 1].tag > v.tag) {
            pieces[j] = pieces[j - 1];
            --j;
        }
        pieces[j] = v;
    }
    uint64_t total = 12 + uint64_t{16} * count;
    // Each table takes its length rounded up to 4 bytes. The sum is 64-bit and is checked against
    // UINT32_MAX afterwards, which is why the 32-bit off below cannot wrap.
    for (uint32_t i = 0; i < count; ++i) total += (uint64_t{pieces[i].len} + 3) & ~uint64_t{3};
    if (total > UINT32_MAX) return BAD;
    // Zeroed memory matters here: the padding between tables is never written, yet it is part of
    // the whole-file checksum.
    uint8_t *buf = mem::calloc_array<uint8_t>(total);
    if (buf == nullptr) return NO_MEMORY;
    // Finds the largest power of two not above count, for the directory's binary search fields.
    // With 10 tables pow2 is 8 and log2 is 3, so the fields become 128, 3 and 160 - 128 = 32.
    uint32_t pow2 = 1, log2 = 0;
    while (pow2 * 2 <= count) {
        pow2 *= 2;
        ++log2;
    }
    put32(buf, version);
    put16(buf + 4, count);
    put16(buf + 6, pow2 * 16);
    put16(buf + 8, log2);
    put16(buf + 10, count * 16 - pow2 * 16);
    uint32_t off = 12 + 16 * count;
    uint8_t *head = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const sfnt_piece &p = pieces[i];
        uint8_t *dst = buf + off;
        if (p.len != 0) memcpy(dst, p.data, p.len);
        // The adjustment field has to be cleared in the copy before the table checksum is taken a
        // few lines below, and it stays zero until the whole-file sum is done.
        if (p.tag == tag_of("head") && p.len >= 12) {
            head = dst;
            put32(head + 8, 0);  // checkSumAdjustment is summed as zero
        }
        uint8_t *r = buf + 12 + 16 * i;
        put32(r, p.tag);
        put32(r + 4, checksum(dst, p.len));
        put32(r + 8, off);
        put32(r + 12, p.len);
        off += (p.len + 3) & ~uint32_t{3};
    }
    // Must come last: the sum covers the finished directory and all tables. The constant is the
    // one the sfnt format defines for this field. The head record's own checksum is not updated
    // afterwards, since it is defined with this field as zero.
    if (head != nullptr) put32(head + 8, 0xB1B0AFBAu - checksum(buf, total));
    *out = buf;
    *out_len = total;
    return OK;
}

namespace {

// Composite glyph flags (TrueType specification, `glyf`, composite glyph description).
constexpr uint32_t ARG_1_AND_2_ARE_WORDS = 0x0001;
constexpr uint32_t WE_HAVE_A_SCALE = 0x0008;
constexpr uint32_t MORE_COMPONENTS = 0x0020;
constexpr uint32_t WE_HAVE_AN_X_AND_Y_SCALE = 0x0040;
constexpr uint32_t WE_HAVE_A_TWO_BY_TWO = 0x0080;

// Borrowed pointers into the font. glyph_range does not check loca itself, so whoever fills this
// in must first make sure that loca holds num_glyphs + 1 entries.
struct glyf_view {
    const uint8_t *glyf;
    uint32_t glyf_len;
    const uint8_t *loca;
    bool long_loca;
    uint32_t num_glyphs;
};

// Glyph g's bytes [*start, *end) inside `glyf`; false when the entry runs backwards or past it.
bool glyph_range(const glyf_view &v, uint32_t g, uint32_t *start, uint32_t *end) {
    // A glyph ends where the next one starts, so entry g + 1 is read too. Short entries store half
    // the offset: a stored 0x0100 means byte 512.
    if (v.long_loca) {
        *start = be32(v.loca + 4 * uint64_t{g});
        *end = be32(v.loca + 4 * uint64_t{g} + 4);
    } else {
        *start = be16(v.loca + 2 * uint64_t{g}) * 2;
        *end = be16(v.loca + 2 * uint64_t{g} + 2) * 2;
    }
    return *start <= *end && *end <= v.glyf_len;
}

// The next component of composite glyph data [p, p+n) at *pos (start with *pos = 0): 1 and
// *gid, 0 when there is none (a simple or empty glyph, or the last component was read), -1 when
// the data is cut short. *pos becomes UINT32_MAX after the last component.
int next_component(const uint8_t *p, uint32_t n, uint32_t *pos, uint32_t *gid) {
    // An empty glyph is valid and has no components, so it is tested before the header length
    // check that would refuse it.
    if (n == 0 || *pos == UINT32_MAX) return 0;
    if (n < 10) return -1;
    if (*pos == 0) {
        if ((be16(p) & 0x8000) == 0) return 0;  // numberOfContours >= 0: a simple glyph
        *pos = 10;
    }
    // Flags and glyph index are read first, because the flags decide how long the record is; the
    // full size is checked again further down.
    if (!in_bounds(*pos, 4, n)) return -1;
    uint32_t flags = be16(p + *pos);
    *gid = be16(p + *pos + 2);
    // Flags and index take 4 bytes, the two arguments 4 or 2, and at most one transform follows. A
    // record at position 10 with word arguments and a single scale is 4 + 4 + 2 = 10 bytes long,
    // so the next one starts at 20.
    uint32_t size = 4 + ((flags & ARG_1_AND_2_ARE_WORDS) != 0 ? 4 : 2);
    if ((flags & WE_HAVE_A_SCALE) != 0)
        size += 2;
    else if ((flags & WE_HAVE_AN_X_AND_Y_SCALE) != 0)
        size += 4;
    else if ((flags & WE_HAVE_A_TWO_BY_TWO) != 0)
        size += 8;
    if (!in_bounds(*pos, size, n)) return -1;
    *pos = (flags & MORE_COMPONENTS) != 0 ? *pos + size : UINT32_MAX;
    return 1;
}

// Marks in state[] (2 = kept) every glyph reached from the kept ones through composite
// components, depth first with an explicit stack. A cycle (a glyph among its own components at
// any depth), a component past the glyph count, nesting deeper than MAX_COMPONENT_DEPTH or cut
// glyph data is refused.
bool close_components(const glyf_view &v, uint8_t *state) {
    struct frame {
        uint32_t gid, pos, start, len;
    };
    // One slot for the root plus one per nesting level. The array never moves, so the reference f
    // below stays valid while deeper frames are pushed.
    frame stack[MAX_COMPONENT_DEPTH + 1];
    for (uint32_t root = 0; root < v.num_glyphs; ++root) {
        if (state[root] != 3) continue;  // 3: asked for, not yet visited
        int depth = 0;
        uint32_t s = 0, e = 0;
        if (!glyph_range(v, root, &s, &e)) return false;
        stack[0] = frame{root, 0, s, e - s};
        // State 1 means the glyph is on the current path. 0 is a glyph nobody asked for, 3 one
        // asked for but not visited, and 2 one that is finished.
        state[root] = 1;
        while (depth >= 0) {
            frame &f = stack[depth];
            uint32_t c = 0;
            // The read position lives in the frame, so when a child is popped its parent carries
            // on with the component after it.
            int r = next_component(v.glyf + f.start, f.len, &f.pos, &c);
            if (r < 0) return false;
            if (r == 0) {
                state[f.gid] = 2;
                --depth;
                continue;
            }
            // Meeting a glyph in state 1 means it is its own ancestor, so following it would never
            // end.
            if (c >= v.num_glyphs || state[c] == 1) return false;
            // A component shared by several composites, such as one accent, has already been
            // walked with everything below it.
            if (state[c] == 2) continue;
            if (depth == MAX_COMPONENT_DEPTH) return false;
            if (!glyph_range(v, c, &s, &e)) return false;
            stack[++depth] = frame{c, 0, s, e - s};
            state[c] = 1;
        }
    }
    return true;
}

// ISO 32000-1 §9.9: the tables a PDF reader uses from an embedded TrueType program are `head`,
// `hhea`, `loca`, `maxp`, `cvt `, `prep`, `glyf`, `hmtx` and `fpgm`, with `cmap` and `post` where
// the font's codes are mapped through them (simple fonts); `OS/2` is kept for the engines that
// read its metrics. For CFF outlines `CFF ` replaces `glyf` and `loca` and there is no hinting
// program. Everything else (GSUB, GPOS, GDEF, BASE, JSTF, MATH, kern, DSIG, LTSH, VDMX, hdmx, name,
// vhea, vmtx, whose vertical metrics a PDF gives in /W2 and /DW2 by §9.7.4.3) is left out.
bool reader_table(uint32_t tag, bool cff_outlines, uint32_t flags) {
    constexpr uint32_t common[] = {tag_of("head"), tag_of("hhea"), tag_of("maxp"), tag_of("hmtx"),
                                   tag_of("OS/2")};
    constexpr uint32_t truetype_only[] = {tag_of("glyf"), tag_of("loca"), tag_of("cvt "),
                                          tag_of("prep"), tag_of("fpgm")};
    for (uint32_t t : common)
        if (tag == t) return true;
    if ((flags & SFNT_KEEP_CMAP) != 0 && (tag == tag_of("cmap") || tag == tag_of("post")))
        return true;
    if (cff_outlines) return tag == tag_of("CFF ");
    for (uint32_t t : truetype_only)
        if (tag == t) return true;
    return false;
}

// Renumbers the components of composite glyph data [p, p+n) (a copy) through new_gid.
void renumber_components(uint8_t *p, uint32_t n, const uint16_t *new_gid) {
    uint32_t pos = 0, gid = 0;
    for (;;) {
        const uint32_t at = pos == 0 ? 10 : pos;
        if (next_component(p, n, &pos, &gid) != 1) return;
        put16(p + at + 2, new_gid[gid]);
    }
}

// The horizontal metrics of glyph g (TrueType specification, `hmtx` of hmtx_len bytes): glyphs
// past the numberOfHMetrics long entries take the last advance and their own side bearing. Some
// producers leave the side bearings out; readers take those as 0, and so does this.
void glyph_metrics(const uint8_t *hmtx, uint32_t hmtx_len, uint32_t long_count, uint32_t g,
                   uint8_t out[4]) {
    if (g < long_count) {
        memcpy(out, hmtx + 4 * uint64_t{g}, 4);
        return;
    }
    memcpy(out, hmtx + 4 * uint64_t{long_count - 1}, 2);
    const uint64_t at = 4 * uint64_t{long_count} + 2 * uint64_t{g - long_count};
    if (at + 2 <= hmtx_len)
        memcpy(out + 2, hmtx + at, 2);
    else
        memset(out + 2, 0, 2);
}

// ---- `cmap` of a subset that keeps numbering ----
//
// Each subtable keeps exactly the codes that reach a kept glyph (or an id past the glyph count,
// which no subset changes), so whichever subtable a reader takes (ISO 32000-1 §9.6.6.4), a shown
// code reaches the glyph it reached before, and every other code reaches none. Formats 0 and 6
// hold one glyph id per code, which is zeroed; formats 4 and 12 are rebuilt from their mappings
// as segments of consecutive codes and ids (format 4 with idRangeOffset 0); other formats (14's
// variation sequences among them), subtables that lose no code, and subtables that do not parse
// or whose segments are out of order, are copied as they are.

bool cmap_kept(const uint8_t *state, uint32_t num_glyphs, uint32_t g) {
    return g >= num_glyphs || state[g] == 2;
}

void ob_be16(outbuf *b, uint32_t v) {
    uint8_t two[2];
    put16(two, v);
    ob_put(b, two, 2);
}

// Format 4 (segment mapping to delta values) rebuilt into b; false (b untouched) when the
// subtable does not parse, its segments are not in increasing order, or the result would not
// fit its 16-bit length.
bool trim_format4(const uint8_t *t, uint32_t n, const uint8_t *state, uint32_t num_glyphs,
                  outbuf *b) {
    if (n < 14) return false;
    const uint32_t seg2 = be16(t + 6);
    if (seg2 == 0 || (seg2 & 1) != 0) return false;
    const uint64_t ends = 14, starts = ends + seg2 + 2, deltas = starts + seg2,
                   ranges = deltas + seg2;
    if (!in_bounds(ranges, seg2, n)) return false;
    // The kept mappings in code order, as (code, gid) pairs.
    mem::owner<uint32_t> pairs(mem::alloc_array<uint32_t>(2 * uint64_t{0x10000}));
    if (!pairs) {
        b->failed = true;
        return false;
    }
    uint32_t *pr = pairs.get();
    uint32_t count = 0;
    int64_t prev_end = -1;
    bool dropped = false;
    for (uint32_t i = 0; i < seg2; i += 2) {
        const uint32_t end = be16(t + ends + i), start = be16(t + starts + i);
        const uint32_t delta = be16(t + deltas + i), ro = be16(t + ranges + i);
        if (start > end || static_cast<int64_t>(start) <= prev_end) return false;
        prev_end = end;
        for (uint32_t c = start; c <= end; ++c) {
            uint32_t g = 0;
            if (ro == 0) {
                g = (c + delta) & 0xFFFF;
            } else {
                const uint64_t at = ranges + i + ro + 2 * uint64_t{c - start};
                if (!in_bounds(at, 2, n)) return false;
                g = be16(t + at);
                if (g != 0) g = (g + delta) & 0xFFFF;
            }
            if (g == 0) continue;
            if (!cmap_kept(state, num_glyphs, g)) {
                dropped = true;
                continue;
            }
            pr[2 * count] = c;
            pr[2 * count + 1] = g;
            ++count;
        }
    }
    // A subtable that loses no code stays as it was: its own layout may be the smaller.
    if (!dropped) return false;
    // Segments: runs of consecutive codes with consecutive ids, then the closing 0xFFFF one.
    mem::owner<uint32_t> segs(mem::alloc_array<uint32_t>(3 * (uint64_t{count} + 1)));
    if (!segs) {
        b->failed = true;
        return false;
    }
    uint32_t *sg = segs.get();
    uint32_t nseg = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t c = pr[2 * k], delta = (pr[2 * k + 1] - c) & 0xFFFF;
        if (nseg > 0 && sg[3 * (nseg - 1) + 1] + 1 == c && sg[3 * (nseg - 1) + 2] == delta) {
            sg[3 * (nseg - 1) + 1] = c;
            continue;
        }
        sg[3 * nseg] = c;
        sg[3 * nseg + 1] = c;
        sg[3 * nseg + 2] = delta;
        ++nseg;
    }
    if (nseg == 0 || sg[3 * (nseg - 1) + 1] != 0xFFFF) {
        sg[3 * nseg] = 0xFFFF;
        sg[3 * nseg + 1] = 0xFFFF;
        sg[3 * nseg + 2] = 1;  // 0xFFFF + 1: glyph 0
        ++nseg;
    }
    const uint64_t length = 16 + 8 * uint64_t{nseg};
    if (length > 0xFFFF) return false;
    uint32_t pow = 1, log = 0;
    while (pow * 2 <= nseg) {
        pow *= 2;
        ++log;
    }
    ob_be16(b, 4);
    ob_be16(b, static_cast<uint32_t>(length));
    ob_be16(b, be16(t + 4));  // language
    ob_be16(b, 2 * nseg);
    ob_be16(b, 2 * pow);
    ob_be16(b, log);
    ob_be16(b, 2 * nseg - 2 * pow);
    for (uint32_t k = 0; k < nseg; ++k) ob_be16(b, sg[3 * k + 1]);
    ob_be16(b, 0);  // reservedPad
    for (uint32_t k = 0; k < nseg; ++k) ob_be16(b, sg[3 * k]);
    for (uint32_t k = 0; k < nseg; ++k) ob_be16(b, sg[3 * k + 2]);
    for (uint32_t k = 0; k < nseg; ++k) ob_be16(b, 0);
    return true;
}

// Format 12 (segmented coverage) rebuilt into b as groups of consecutive codes and ids; false (b
// as it was) when the subtable does not parse or its groups are not in increasing order.
bool trim_format12(const uint8_t *t, uint32_t n, const uint8_t *state, uint32_t num_glyphs,
                   outbuf *b) {
    if (n < 16) return false;
    const uint32_t groups = be32(t + 12);
    if (!in_bounds(16, 12 * uint64_t{groups}, n)) return false;
    const uint64_t at = b->len;
    ob_put(b, t, 16);
    uint32_t out_groups = 0;
    uint32_t cur_start = 0, cur_end = 0, cur_glyph = 0;
    int64_t prev_end = -1;
    bool dropped = false;
    for (uint32_t i = 0; i < groups; ++i) {
        const uint8_t *r = t + 16 + 12 * uint64_t{i};
        const uint32_t start = be32(r), end = be32(r + 4), glyph = be32(r + 8);
        // Codes stop at U+10FFFF, so the walk below is bounded by the code space.
        if (start > end || end > 0x10FFFF || static_cast<int64_t>(start) <= prev_end) {
            b->len = at;
            return false;
        }
        prev_end = end;
        for (uint32_t c = start; c <= end; ++c) {
            const uint64_t g = uint64_t{glyph} + (c - start);
            if (g > UINT32_MAX) {
                b->len = at;
                return false;
            }
            if (g == 0) continue;
            if (g < num_glyphs && state[g] != 2) {
                dropped = true;
                continue;
            }
            if (out_groups > 0 && cur_end + 1 == c && cur_glyph + (c - cur_start) == g) {
                cur_end = c;
                continue;
            }
            if (out_groups > 0) {
                uint8_t rec[12];
                put32(rec, cur_start);
                put32(rec + 4, cur_end);
                put32(rec + 8, cur_glyph);
                ob_put(b, rec, 12);
            }
            cur_start = cur_end = c;
            cur_glyph = static_cast<uint32_t>(g);
            ++out_groups;
        }
    }
    if (out_groups > 0) {
        uint8_t rec[12];
        put32(rec, cur_start);
        put32(rec + 4, cur_end);
        put32(rec + 8, cur_glyph);
        ob_put(b, rec, 12);
    }
    if (b->failed) return false;
    if (!dropped) {  // copied instead, as format 4 is
        b->len = at;
        return false;
    }
    put32(b->p + at + 4, static_cast<uint32_t>(16 + 12 * uint64_t{out_groups}));
    put32(b->p + at + 12, out_groups);
    return true;
}

// The subtable at t (n bytes up to the end of `cmap`) trimmed into b; false when it is copied.
bool trim_subtable(const uint8_t *t, uint32_t n, const uint8_t *state, uint32_t num_glyphs,
                   outbuf *b) {
    if (n < 6) return false;
    const uint32_t format = be16(t), len = be16(t + 2);
    if (format == 4) return len <= n && trim_format4(t, len, state, num_glyphs, b);
    if (format == 12 && n >= 16 && be32(t + 4) <= n)
        return trim_format12(t, be32(t + 4), state, num_glyphs, b);
    if (format == 0 && len >= 262 && len <= n) {
        const uint64_t at = b->len;
        ob_put(b, t, len);
        if (b->failed) return true;
        for (uint32_t c = 0; c < 256; ++c)
            if (!cmap_kept(state, num_glyphs, t[6 + c])) b->p[at + 6 + c] = 0;
        return true;
    }
    if (format == 6 && len >= 10 && len <= n) {
        const uint32_t entries = be16(t + 8);
        if (10 + 2 * uint64_t{entries} > len) return false;
        const uint64_t at = b->len;
        ob_put(b, t, len);
        if (b->failed) return true;
        for (uint32_t k = 0; k < entries; ++k)
            if (!cmap_kept(state, num_glyphs, be16(t + 10 + 2 * k)))
                put16(b->p + at + 10 + 2 * k, 0);
        return true;
    }
    return false;
}

// A new `cmap` for the subset into b: the same encoding records, in order, each naming its
// subtable trimmed (a subtable several records share is written once). False when the table's
// header or records do not parse, or memory ran out: the table is then copied.
bool trim_cmap(const uint8_t *c, uint32_t clen, const uint8_t *state, uint32_t num_glyphs,
               outbuf *b) {
    if (clen < 4) return false;
    const uint32_t n = be16(c + 2);
    if (!in_bounds(4, 8 * uint64_t{n}, clen)) return false;
    const uint64_t head = 4 + 8 * uint64_t{n};
    if (!ob_reserve(b, clen)) return false;
    ob_put(b, c, head);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t off = be32(c + 4 + 8 * i + 4);
        if (off < head || off >= clen) return false;
        uint32_t written = 0;
        for (uint32_t j = 0; j < i && written == 0; ++j)
            if (be32(c + 4 + 8 * j + 4) == off) written = be32(b->p + 4 + 8 * j + 4);
        if (written == 0) {
            if (b->len > UINT32_MAX) return false;
            written = static_cast<uint32_t>(b->len);
            if (!trim_subtable(c + off, clen - off, state, num_glyphs, b)) {
                if (b->failed) return false;
                // Copied: up to its own length where its format gives one that fits (16 bits
                // at 2 below format 8, 32 bits at 2 for format 14 and at 4 for the others).
                const uint8_t *t = c + off;
                const uint32_t rest = clen - off, format = rest >= 2 ? be16(t) : 0;
                uint32_t len = rest;
                if (format < 8 && rest >= 4 && be16(t + 2) >= 4 && be16(t + 2) <= rest)
                    len = be16(t + 2);
                else if (format == 14 && rest >= 6 && be32(t + 2) >= 6 && be32(t + 2) <= rest)
                    len = be32(t + 2);
                else if (format >= 8 && format != 14 && rest >= 8 && be32(t + 4) >= 8 &&
                         be32(t + 4) <= rest)
                    len = be32(t + 4);
                ob_put(b, t, len);
            }
            while (b->len % 4 != 0) ob_byte(b, 0);
        }
        put32(b->p + 4 + 8 * i + 4, written);
    }
    return !b->failed && b->len <= UINT32_MAX;
}

// With dense (non-null, an entry per glyph), the kept glyphs are numbered anew in their order
// and dense[old] receives each one's new id (0 for a dropped glyph, which then shows as
// .notdef); `maxp`, `hhea` and `hmtx` follow the new count and composite glyphs' components the
// new ids.
status subset_glyf(const uint8_t *font, const sfnt &s, const uint8_t *keep, uint32_t num_keep_bits,
                   uint32_t flags, uint16_t *dense, uint8_t **out, uint64_t *out_len) {
    const sfnt_table *head = sfnt_find(&s, tag_of("head"));
    const sfnt_table *maxp = sfnt_find(&s, tag_of("maxp"));
    const sfnt_table *loca = sfnt_find(&s, tag_of("loca"));
    const sfnt_table *glyf = sfnt_find(&s, tag_of("glyf"));
    if (head == nullptr || maxp == nullptr || loca == nullptr || glyf == nullptr) return BAD;
    if (head->len < 54 || be32(font + head->off + 12) != 0x5F0F3CF5u || maxp->len < 6) return BAD;
    uint32_t format = be16(font + head->off + 50);
    if (format > 1) return BAD;
    glyf_view v{font + glyf->off, glyf->len, font + loca->off, format == 1,
                be16(font + maxp->off + 4)};
    if (v.num_glyphs == 0) return BAD;
    if (uint64_t{loca->len} < (uint64_t{v.num_glyphs} + 1) * (v.long_loca ? 4 : 2)) return BAD;
    // Dense numbering rewrites the metrics, whose long entries must all be there.
    const sfnt_table *hhea = sfnt_find(&s, tag_of("hhea"));
    const sfnt_table *hmtx = sfnt_find(&s, tag_of("hmtx"));
    uint32_t long_count = 0;
    if (dense != nullptr) {
        if (hhea == nullptr || hmtx == nullptr || hhea->len < 36) return BAD;
        long_count = be16(font + hhea->off + 34);
        if (long_count == 0 || long_count > v.num_glyphs || hmtx->len < 4 * uint64_t{long_count})
            return BAD;
    }

    mem::owner<uint8_t> state(mem::calloc_array<uint8_t>(v.num_glyphs));
    if (!state) return NO_MEMORY;
    for (uint32_t g = 0; g < v.num_glyphs; ++g)
        if (g == 0 || bit_set(keep, num_keep_bits, g)) state[g] = 3;
    if (!close_components(v, state.get())) return BAD;

    // New glyf: kept glyphs copied whole and padded to 4 bytes, so that a short loca (offsets
    // halved) can always express them.
    uint64_t glyf_size = 0;
    uint32_t kept = 0;
    for (uint32_t g = 0; g < v.num_glyphs; ++g) {
        uint32_t a = 0, b = 0;
        if (!glyph_range(v, g, &a, &b)) return BAD;
        if (state[g] != 2) continue;
        glyf_size += (uint64_t{b - a} + 3) & ~uint64_t{3};
        kept++;
    }
    if (glyf_size > UINT32_MAX) return BAD;
    const uint32_t out_glyphs = dense != nullptr ? kept : v.num_glyphs;
    bool long_out = glyf_size / 2 > 0xFFFF;
    uint64_t loca_size = (uint64_t{out_glyphs} + 1) * (long_out ? 4 : 2);
    mem::owner<uint8_t> new_glyf(mem::calloc_array<uint8_t>(glyf_size));
    mem::owner<uint8_t> new_loca(mem::alloc_array<uint8_t>(loca_size));
    mem::owner<uint8_t> new_head(mem::alloc_array<uint8_t>(head->len));
    // Kept numbering zeroes the metrics of the dropped glyphs, which nothing draws, so that
    // `hmtx` (an entry per glyph) deflates to little more than the kept glyphs' entries. The
    // last long entry keeps its advance, which every glyph after it takes.
    bool zero_metrics = false;
    if (dense == nullptr && hhea != nullptr && hmtx != nullptr && hhea->len >= 36) {
        long_count = be16(font + hhea->off + 34);
        zero_metrics = long_count > 0 && long_count <= v.num_glyphs &&
                       hmtx->len >= 4 * uint64_t{long_count} && kept < v.num_glyphs;
    }
    const uint64_t metrics = dense != nullptr ? uint64_t{kept} * 4 : zero_metrics ? hmtx->len : 1;
    mem::owner<uint8_t> new_hmtx(mem::alloc_array<uint8_t>(metrics));
    mem::owner<uint8_t> new_hhea(mem::alloc_array<uint8_t>(hhea != nullptr ? hhea->len : 1));
    mem::owner<uint8_t> new_maxp(mem::alloc_array<uint8_t>(maxp->len));
    if (!new_glyf || !new_loca || !new_head || !new_hmtx || !new_hhea || !new_maxp)
        return NO_MEMORY;
    if (dense != nullptr) {
        uint32_t next = 0;
        for (uint32_t g = 0; g < v.num_glyphs; ++g)
            dense[g] = static_cast<uint16_t>(state[g] == 2 ? next++ : 0);
    }
    uint32_t pos = 0, slot = 0;
    for (uint32_t g = 0; g <= v.num_glyphs; ++g) {
        const bool write = g == v.num_glyphs || state[g] == 2 || dense == nullptr;
        if (write && long_out)
            put32(new_loca.get() + 4 * uint64_t{slot}, pos);
        else if (write)
            put16(new_loca.get() + 2 * uint64_t{slot}, pos / 2);
        if (g == v.num_glyphs) break;
        if (dense == nullptr) slot++;
        if (state[g] != 2) continue;
        uint32_t a = 0, b = 0;
        (void)glyph_range(v, g, &a, &b);
        if (b > a) memcpy(new_glyf.get() + pos, v.glyf + a, b - a);
        if (dense != nullptr) {
            renumber_components(new_glyf.get() + pos, b - a, dense);
            glyph_metrics(font + hmtx->off, hmtx->len, long_count, g,
                          new_hmtx.get() + 4 * uint64_t{slot});
            slot++;
        }
        pos += (b - a + 3) & ~uint32_t{3};
    }
    memcpy(new_head.get(), font + head->off, head->len);
    put16(new_head.get() + 50, long_out ? 1 : 0);
    memcpy(new_maxp.get(), font + maxp->off, maxp->len);
    if (hhea != nullptr) memcpy(new_hhea.get(), font + hhea->off, hhea->len);
    if (dense != nullptr) {
        put16(new_maxp.get() + 4, kept);
        put16(new_hhea.get() + 34, kept);
    }
    if (zero_metrics) {
        uint8_t *m = new_hmtx.get();
        memcpy(m, font + hmtx->off, hmtx->len);
        for (uint32_t g = 0; g < v.num_glyphs; ++g) {
            if (state[g] == 2) continue;
            if (g + 1 < long_count) {
                memset(m + 4 * uint64_t{g}, 0, 4);
            } else if (g >= long_count) {
                const uint64_t at = 4 * uint64_t{long_count} + 2 * uint64_t{g - long_count};
                if (at + 2 <= hmtx->len) memset(m + at, 0, 2);
            }
        }
    }

    // `cmap` loses the codes of dropped glyphs when glyphs are dropped and numbering is kept.
    outbuf new_cmap;
    const sfnt_table *cmap = sfnt_find(&s, tag_of("cmap"));
    bool trimmed = false;
    if (dense == nullptr && (flags & SFNT_KEEP_CMAP) != 0 && cmap != nullptr &&
        kept < v.num_glyphs) {
        trimmed = trim_cmap(font + cmap->off, cmap->len, state.get(), v.num_glyphs, &new_cmap);
    }
    auto cmap_done = mem::scope_exit([&] { ob_free(&new_cmap); });
    if (new_cmap.failed) return NO_MEMORY;

    sfnt_piece pieces[MAX_TABLES];
    uint32_t count = 0;
    for (uint32_t i = 0; i < s.num_tables; ++i) {
        const sfnt_table &t = s.tables[i];
        if (!reader_table(t.tag, false, flags)) continue;
        sfnt_piece p{t.tag, font + t.off, t.len};
        if (t.tag == tag_of("cmap") && trimmed)
            p = sfnt_piece{t.tag, new_cmap.p, static_cast<uint32_t>(new_cmap.len)};
        if (t.tag == tag_of("glyf")) p = sfnt_piece{t.tag, new_glyf.get(), pos};
        if (t.tag == tag_of("loca"))
            p = sfnt_piece{t.tag, new_loca.get(), static_cast<uint32_t>(loca_size)};
        if (t.tag == tag_of("head")) p.data = new_head.get();
        if (t.tag == tag_of("maxp")) p.data = new_maxp.get();
        if (t.tag == tag_of("hhea")) p.data = new_hhea.get();
        if (t.tag == tag_of("hmtx") && (dense != nullptr || zero_metrics))
            p = sfnt_piece{t.tag, new_hmtx.get(), static_cast<uint32_t>(metrics)};
        pieces[count++] = p;
    }
    return sfnt_write(s.version, pieces, count, out, out_len);
}

status subset_sfnt_cff(const uint8_t *font, const sfnt &s, const sfnt_table &cff,
                       const uint8_t *keep, uint32_t num_keep_bits, uint32_t flags, uint8_t **out,
                       uint64_t *out_len) {
    uint8_t *table = nullptr;
    uint64_t table_len = 0;
    status st = subset_bare_cff(font + cff.off, cff.len, keep, num_keep_bits, &table, &table_len);
    if (st != OK) return st;
    mem::owner<uint8_t> owned(table);
    if (table_len > UINT32_MAX) return BAD;
    sfnt_piece pieces[MAX_TABLES];
    uint32_t count = 0;
    for (uint32_t i = 0; i < s.num_tables; ++i) {
        const sfnt_table &t = s.tables[i];
        if (!reader_table(t.tag, true, flags)) continue;
        pieces[count++] = t.tag == cff.tag
                              ? sfnt_piece{t.tag, table, static_cast<uint32_t>(table_len)}
                              : sfnt_piece{t.tag, font + t.off, t.len};
    }
    return sfnt_write(s.version, pieces, count, out, out_len);
}

}  // namespace

status subset_truetype(const uint8_t *font, uint64_t len, const uint8_t *keep,
                       uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len) {
    return subset_sfnt(font, len, keep, num_keep_bits, SFNT_KEEP_CMAP, out, out_len);
}

status subset_sfnt(const uint8_t *font, uint64_t len, const uint8_t *keep, uint32_t num_keep_bits,
                   uint32_t flags, uint8_t **out, uint64_t *out_len) {
    mem::owner<sfnt> owned(mem::alloc_array<sfnt>(1));
    sfnt *s = owned.get();
    if (s == nullptr) return NO_MEMORY;
    if (!sfnt_parse(font, len, s)) return BAD;
    const sfnt_table *glyf = sfnt_find(s, tag_of("glyf"));
    const sfnt_table *cff = sfnt_find(s, tag_of("CFF "));
    // A font with both outline tables is drawn from either, as the reader's font engine picks:
    // subsetting one of them would leave the other's glyphs shown, so it stays whole.
    if (glyf != nullptr && cff != nullptr) return BAD;
    if (glyf != nullptr)
        return subset_glyf(font, *s, keep, num_keep_bits, flags, nullptr, out, out_len);
    if (cff != nullptr)
        return subset_sfnt_cff(font, *s, *cff, keep, num_keep_bits, flags, out, out_len);
    return BAD;
}

status subset_sfnt_dense(const uint8_t *font, uint64_t len, const uint8_t *keep,
                         uint32_t num_keep_bits, uint16_t *new_gid, uint8_t **out,
                         uint64_t *out_len) {
    mem::owner<sfnt> owned(mem::alloc_array<sfnt>(1));
    sfnt *s = owned.get();
    if (s == nullptr) return NO_MEMORY;
    if (!sfnt_parse(font, len, s)) return BAD;
    if (sfnt_find(s, tag_of("glyf")) == nullptr || sfnt_find(s, tag_of("CFF ")) != nullptr)
        return BAD;
    // Written only once the whole subset is, so that a failure leaves new_gid as it was.
    mem::owner<uint16_t> map(mem::calloc_array<uint16_t>(MAX_SFNT_GLYPHS));
    if (!map) return NO_MEMORY;
    const status st = subset_glyf(font, *s, keep, num_keep_bits, 0, map.get(), out, out_len);
    if (st == OK) memcpy(new_gid, map.get(), sizeof(uint16_t) * MAX_SFNT_GLYPHS);
    return st;
}

namespace {

// The glyf view of a parsed sfnt with TrueType outlines, with its `head` unitsPerEm; false when
// the tables it needs are missing or do not describe every glyph.
bool view_of(const uint8_t *font, const sfnt &s, glyf_view *v, uint32_t *units) {
    const sfnt_table *head = sfnt_find(&s, tag_of("head"));
    const sfnt_table *maxp = sfnt_find(&s, tag_of("maxp"));
    const sfnt_table *loca = sfnt_find(&s, tag_of("loca"));
    const sfnt_table *glyf = sfnt_find(&s, tag_of("glyf"));
    if (head == nullptr || maxp == nullptr || loca == nullptr || glyf == nullptr) return false;
    if (sfnt_find(&s, tag_of("CFF ")) != nullptr) return false;
    if (head->len < 54 || maxp->len < 6) return false;
    const uint32_t format = be16(font + head->off + 50);
    if (format > 1) return false;
    *v = glyf_view{font + glyf->off, glyf->len, font + loca->off, format == 1,
                   be16(font + maxp->off + 4)};
    *units = be16(font + head->off + 18);
    return v->num_glyphs != 0 &&
           uint64_t{loca->len} >= (uint64_t{v->num_glyphs} + 1) * (v->long_loca ? 4 : 2);
}

// Whether two glyphs' bytes are one glyph: equal, or one the other with zero padding after it.
bool same_glyph(const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    const uint32_t n = an < bn ? an : bn;
    if (n != 0 && memcmp(a, b, n) != 0) return false;
    const uint8_t *rest = an > bn ? a : b;
    for (uint32_t i = n; i < (an > bn ? an : bn); ++i)
        if (rest[i] != 0) return false;
    return true;
}

}  // namespace

int sfnt_same_font(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen,
                   uint32_t flags) {
    mem::owner<sfnt> owned(mem::alloc_array<sfnt>(2));
    if (!owned) return -1;
    sfnt *sa = owned.get(), *sb = owned.get() + 1;
    if (!sfnt_parse(a, alen, sa) || !sfnt_parse(b, blen, sb)) return -1;
    glyf_view va{}, vb{};
    uint32_t ua = 0, ub = 0;
    if (!view_of(a, *sa, &va, &ua) || !view_of(b, *sb, &vb, &ub)) return -1;
    if (va.num_glyphs != vb.num_glyphs || ua != ub) return 0;
    // The tables a reader reads besides the outlines draw and measure every glyph alike.
    const uint32_t same[] = {tag_of("hhea"), tag_of("hmtx"), tag_of("maxp"),
                             tag_of("OS/2"), tag_of("cvt "), tag_of("fpgm"),
                             tag_of("prep"), tag_of("cmap"), tag_of("post")};
    for (uint32_t tag : same) {
        if ((flags & SFNT_KEEP_CMAP) == 0 && (tag == tag_of("cmap") || tag == tag_of("post")))
            continue;
        const sfnt_table *x = sfnt_find(sa, tag);
        const sfnt_table *y = sfnt_find(sb, tag);
        if ((x == nullptr) != (y == nullptr)) return 0;
        if (x != nullptr && (x->len != y->len || memcmp(a + x->off, b + y->off, x->len) != 0))
            return 0;
    }
    for (uint32_t g = 0; g < va.num_glyphs; ++g) {
        uint32_t as = 0, ae = 0, bs = 0, be = 0;
        if (!glyph_range(va, g, &as, &ae) || !glyph_range(vb, g, &bs, &be)) return -1;
        if (ae == as || be == bs) continue;  // held by one of them only
        if (!same_glyph(va.glyf + as, ae - as, vb.glyf + bs, be - bs)) return 0;
    }
    return 1;
}

status sfnt_merge(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen, uint8_t **out,
                  uint64_t *out_len) {
    if (sfnt_same_font(a, alen, b, blen, 0) != 1) return BAD;
    mem::owner<sfnt> owned(mem::alloc_array<sfnt>(2));
    if (!owned) return NO_MEMORY;
    sfnt *sa = owned.get(), *sb = owned.get() + 1;
    if (!sfnt_parse(a, alen, sa) || !sfnt_parse(b, blen, sb)) return BAD;
    glyf_view va{}, vb{};
    uint32_t units = 0;
    if (!view_of(a, *sa, &va, &units) || !view_of(b, *sb, &vb, &units)) return BAD;
    uint64_t size = 0;
    for (uint32_t g = 0; g < va.num_glyphs; ++g) {
        uint32_t s0 = 0, e0 = 0;
        if (!glyph_range(va, g, &s0, &e0)) return BAD;
        if (e0 == s0 && !glyph_range(vb, g, &s0, &e0)) return BAD;
        size += (uint64_t{e0 - s0} + 3) & ~uint64_t{3};
    }
    if (size > UINT32_MAX) return BAD;
    const sfnt_table *head = sfnt_find(sa, tag_of("head"));
    mem::owner<uint8_t> glyf(mem::calloc_array<uint8_t>(size));
    mem::owner<uint8_t> loca(mem::alloc_array<uint8_t>((uint64_t{va.num_glyphs} + 1) * 4));
    mem::owner<uint8_t> new_head(mem::alloc_array<uint8_t>(head->len));
    if (!glyf || !loca || !new_head) return NO_MEMORY;
    uint32_t pos = 0;
    for (uint32_t g = 0; g < va.num_glyphs; ++g) {
        put32(loca.get() + 4 * uint64_t{g}, pos);
        uint32_t s0 = 0, e0 = 0;
        const glyf_view *from = &va;
        (void)glyph_range(va, g, &s0, &e0);
        if (e0 == s0) {
            from = &vb;
            (void)glyph_range(vb, g, &s0, &e0);
        }
        if (e0 > s0) memcpy(glyf.get() + pos, from->glyf + s0, e0 - s0);
        pos += (e0 - s0 + 3) & ~uint32_t{3};
    }
    put32(loca.get() + 4 * uint64_t{va.num_glyphs}, pos);
    memcpy(new_head.get(), a + head->off, head->len);
    put16(new_head.get() + 50, 1);
    sfnt_piece pieces[MAX_TABLES];
    for (uint32_t i = 0; i < sa->num_tables; ++i) {
        const sfnt_table &t = sa->tables[i];
        pieces[i] = sfnt_piece{t.tag, a + t.off, t.len};
        if (t.tag == tag_of("glyf")) pieces[i] = sfnt_piece{t.tag, glyf.get(), pos};
        if (t.tag == tag_of("loca"))
            pieces[i] = sfnt_piece{t.tag, loca.get(), (va.num_glyphs + 1) * 4};
        if (t.tag == tag_of("head")) pieces[i].data = new_head.get();
    }
    return sfnt_write(sa->version, pieces, sa->num_tables, out, out_len);
}

bool is_collection(const uint8_t *font, uint64_t len) {
    return len >= 12 && be32(font) == tag_of("ttcf");
}

status collection_face(const uint8_t *font, uint64_t len, uint8_t **out, uint64_t *out_len) {
    // TrueType/OpenType specification, "Font Collections": the `ttcf` header, its version,
    // numFonts, then one offset per face to that face's table directory; the directory's table
    // offsets count from the collection's start, and faces may share tables.
    if (!is_collection(font, len)) return BAD;
    const uint32_t faces = be32(font + 8);
    if (faces == 0 || !in_bounds(12, uint64_t{4} * faces, len)) return BAD;
    mem::owner<sfnt> owned(mem::alloc_array<sfnt>(1));
    if (!owned) return NO_MEMORY;
    sfnt *s = owned.get();
    if (!parse_directory(font, len, be32(font + 12), s)) return BAD;
    sfnt_piece pieces[MAX_TABLES];
    for (uint32_t i = 0; i < s->num_tables; ++i)
        pieces[i] = sfnt_piece{s->tables[i].tag, font + s->tables[i].off, s->tables[i].len};
    return sfnt_write(s->version, pieces, s->num_tables, out, out_len);
}

int sfnt_cff_table(const uint8_t *font, uint64_t len, uint64_t *off, uint64_t *table_len) {
    sfnt s;
    if (!sfnt_parse(font, len, &s)) return -1;
    const sfnt_table *cff = sfnt_find(&s, tag_of("CFF "));
    if (cff == nullptr) return 0;
    *off = cff->off;
    *table_len = cff->len;
    return 1;
}

// ---- cmap ----

namespace {

// The offset of subtable (platform_id, encoding_id) inside the font, its end bound (the end of
// `cmap`): 1 found, 0 absent, -1 bad.
int find_cmap(const uint8_t *font, uint64_t len, uint16_t platform_id, uint16_t encoding_id,
              uint32_t *sub, uint32_t *end) {
    sfnt s;
    if (!sfnt_parse(font, len, &s)) return -1;
    const sfnt_table *cmap = sfnt_find(&s, tag_of("cmap"));
    if (cmap == nullptr) return 0;
    const uint8_t *c = font + cmap->off;
    if (cmap->len < 4) return -1;
    uint32_t n = be16(c + 2);
    if (!in_bounds(4, uint64_t{8} * n, cmap->len)) return -1;
    int found = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *r = c + 4 + 8 * i;
        if (be16(r) != platform_id || be16(r + 2) != encoding_id) continue;
        // A subtable given twice: readers differ in which of them they take.
        if (found) return -1;
        uint32_t off = be32(r + 4);
        if (!in_bounds(off, 2, cmap->len)) return -1;
        *sub = cmap->off + off;
        *end = cmap->off + cmap->len;
        found = 1;
    }
    return found;
}

int cmap_format4(const uint8_t *font, uint32_t sub, uint32_t end, uint32_t code, uint32_t *gid) {
    if (code > 0xFFFF) return 0;
    if (!in_bounds(sub, 14, end)) return -1;
    // This is twice the segment count, which makes it the byte size of each of the four parallel
    // arrays, and i can step through them as a byte offset.
    uint32_t seg2 = be16(font + sub + 6);
    if (seg2 == 0 || (seg2 & 1) != 0) return -1;
    // The extra 2 skips a padding field after the end codes. With seg2 = 8 the arrays start at sub
    // + 14, + 24, + 32 and + 40. The ranges array lies last, so checking it covers the other
    // three.
    uint32_t ends = sub + 14, starts = ends + seg2 + 2, deltas = starts + seg2,
             ranges = deltas + seg2;
    if (!in_bounds(ranges, seg2, end)) return -1;
    // Segments are sorted by end code, so the first one ending at or after code is the sole
    // candidate; if it starts later, code falls in a gap.
    for (uint32_t i = 0; i < seg2; i += 2) {
        if (be16(font + ends + i) < code) continue;
        uint32_t start = be16(font + starts + i);
        if (start > code) return 0;
        uint32_t delta = be16(font + deltas + i);
        uint32_t ro = be16(font + ranges + i);
        // Without a range offset the glyph is code plus delta modulo 65536, which is how negative
        // deltas work: code 0x41 with delta 0xFFC3 gives 0x10004, so glyph 4.
        if (ro == 0) {
            *gid = (code + delta) & 0xFFFF;
        } else {
            // The idRangeOffset is counted from its own position.
            uint64_t at = uint64_t{ranges} + i + ro + 2 * uint64_t{code - start};
            if (!in_bounds(at, 2, end)) return -1;
            // A zero in the glyph array means no glyph, so delta is not added to it; adding it
            // would turn a hole into some unrelated glyph.
            uint32_t g = be16(font + at);
            *gid = g == 0 ? 0 : (g + delta) & 0xFFFF;
        }
        return *gid != 0 ? 1 : 0;
    }
    return 0;
}

}  // namespace

int truetype_has_cmap(const uint8_t *font, uint64_t len, uint16_t platform_id,
                      uint16_t encoding_id) {
    uint32_t sub = 0, end = 0;
    return find_cmap(font, len, platform_id, encoding_id, &sub, &end);
}

// Finds the subtable, then decodes it by its format into a local g. *gid is written only when the
// result is 1, so callers can try several subtables with the same variable.
int truetype_cmap_lookup(const uint8_t *font, uint64_t len, uint16_t platform_id,
                         uint16_t encoding_id, uint32_t code, uint32_t *gid) {
    uint32_t sub = 0, end = 0;
    int r = find_cmap(font, len, platform_id, encoding_id, &sub, &end);
    if (r <= 0) return r;
    uint32_t format = be16(font + sub);
    uint32_t g = 0;
    switch (format) {
        case 0:
            if (!in_bounds(sub, 6 + 256, end)) return -1;
            if (code > 255) return 0;
            g = font[sub + 6 + code];
            break;
        case 4:
            r = cmap_format4(font, sub, end, code, &g);
            if (r <= 0) return r;
            break;
        case 6: {
            if (!in_bounds(sub, 10, end)) return -1;
            uint32_t first = be16(font + sub + 6), count = be16(font + sub + 8);
            if (!in_bounds(sub + 10, uint64_t{2} * count, end)) return -1;
            // The first comparison guards the unsigned subtraction in the second. With first 32
            // and count 95, codes 32 to 126 pass.
            if (code < first || code - first >= count) return 0;
            g = be16(font + sub + 10 + 2 * (code - first));
            break;
        }
        case 12: {
            if (!in_bounds(sub, 16, end)) return -1;
            uint32_t groups = be32(font + sub + 12);
            if (!in_bounds(sub + 16, uint64_t{12} * groups, end)) return -1;
            // A plain scan that does not depend on the groups being sorted. A group starting at
            // 0x1F600 with glyph 500 maps 0x1F603 to 503; when no group matches, g stays 0 and the
            // code counts as unmapped.
            for (uint32_t i = 0; i < groups; ++i) {
                const uint8_t *q = font + sub + 16 + 12 * uint64_t{i};
                uint32_t lo = be32(q), hi = be32(q + 4);
                if (code >= lo && code <= hi) {
                    g = be32(q + 8) + (code - lo);
                    break;
                }
            }
            break;
        }
        default:
            return -1;
    }
    if (g == 0) return 0;
    *gid = g;
    return 1;
}

int truetype_symbolic_code_gid(const uint8_t *font, uint64_t len, uint8_t code, uint32_t *gid) {
    // ISO 32000-1 §9.6.6.4: symbol fonts often place their glyphs at U+F000 + code.
    constexpr uint32_t bases[4] = {0, 0xF000, 0xF100, 0xF200};
    const int win = truetype_has_cmap(font, len, 3, 0);
    if (win < 0) return -1;
    if (win == 1) {
        for (uint32_t base : bases) {
            int r = truetype_cmap_lookup(font, len, 3, 0, base + code, gid);
            if (r != 0) return r;
        }
    }
    const int mac = truetype_has_cmap(font, len, 1, 0);
    if (mac < 0) return -1;
    if (win == 1 || mac == 1) return truetype_cmap_lookup(font, len, 1, 0, code, gid);
    // A font with neither subtable: readers map the code through a subtable of the Unicode
    // platform (0), at the code or at 0xF000/0xF100/0xF200 + code, as through (3,0). Encoding 5
    // holds variation sequences, which map no codes.
    constexpr uint16_t unicode_encodings[6] = {0, 1, 2, 3, 4, 6};
    for (uint16_t enc : unicode_encodings) {
        int r = truetype_has_cmap(font, len, 0, enc);
        if (r < 0) return -1;
        if (r == 0) continue;
        for (uint32_t base : bases) {
            r = truetype_cmap_lookup(font, len, 0, enc, base + code, gid);
            if (r != 0) return r;
        }
    }
    return 0;
}

// ---- post ----

namespace {

// Neither name needs a terminating NUL. Lengths are compared first, so memcmp stays within both.
bool same_name(const uint8_t *a, uint32_t alen, const char *b, uint32_t blen) {
    return alen == blen && memcmp(a, b, alen) == 0;
}

}  // namespace

int truetype_post_gid(const uint8_t *font, uint64_t len, const char *name, uint32_t name_len,
                      uint32_t *gid) {
    sfnt s;
    if (!sfnt_parse(font, len, &s)) return -1;
    const sfnt_table *post = sfnt_find(&s, tag_of("post"));
    if (post == nullptr) return 0;
    if (post->len < 32) return -1;
    const uint8_t *p = font + post->off;
    uint32_t version = be32(p);
    // Holds the index of name in the standard Macintosh list, or UINT32_MAX when it is not there.
    // A 16-bit table index can never equal that marker.
    uint32_t mac = UINT32_MAX;
    for (uint32_t i = 0; i < 258; ++i) {
        const char *m = mac_glyph_name(i);
        if (same_name(reinterpret_cast<const uint8_t *>(m), static_cast<uint32_t>(strlen(m)), name,
                      name_len)) {
            mac = i;
            break;
        }
    }
    // Format 1 stores no names: glyph ids follow the standard Macintosh order, so the index is the
    // glyph id itself.
    if (version == 0x00010000) {
        if (mac == UINT32_MAX) return 0;
        *gid = mac;
        return 1;
    }
    if (version != 0x00020000) return 0;
    if (post->len < 34) return -1;
    uint32_t n = be16(p + 32);
    // Covers the whole index array, which both the string walk and the final loop depend on.
    if (!in_bounds(34, uint64_t{2} * n, post->len)) return -1;
    // The name's position among the Pascal strings that follow the index array.
    uint32_t want = mac;
    uint64_t at = 34 + uint64_t{2} * n;
    // Indexes from 258 up refer to the stored strings in order, so a match on the second one (k =
    // 1) gives 259. The loop ends as soon as want changes; otherwise it walks, and bounds-checks,
    // every string.
    for (uint32_t k = 0; want == mac && at < post->len; ++k) {
        uint32_t l = p[at];
        if (!in_bounds(at + 1, l, post->len)) return -1;
        if (same_name(p + at + 1, l, name, name_len)) want = 258 + k;
        at += 1 + l;
    }
    if (want == UINT32_MAX) return 0;
    for (uint32_t g = 0; g < n; ++g) {
        uint32_t idx = be16(p + 34 + 2 * g);
        // A font may store a standard name as its own string too, so either index counts. The
        // lowest glyph id that carries the name is returned.
        if (idx == want || (mac != UINT32_MAX && idx == mac)) {
            *gid = g;
            return 1;
        }
    }
    return 0;
}

}  // namespace fonts
