// CFF subsetting and name lookups (the CFF specification, with Type 2 charstrings).
//
// The subset is a new CFF written from scratch: header, the Name, String and Global Subr INDEXes
// and the charset, Encoding and FDSelect data copied as they are, a CharStrings INDEX in which
// each dropped glyph is a lone `endchar`, and Top, Font and Private DICTs whose offset operands
// are rewritten as 5-byte integers (operator 29), so that every size is known before any offset
// is chosen. The local and global Subrs INDEXes keep their counts, so that no call or bias
// changes, but a subroutine no kept glyph calls becomes a lone `return`.
//
// Kept charstrings are walked (through subroutine calls, at most MAX_SUBR_DEPTH deep, with the
// bias rule of the Type 2 specification) to refuse runaway programs, to mark the subroutines they
// call and, in name-keyed fonts, to find the base and accent glyphs of an `endchar` used as seac,
// which must stay too.
#include "fonts/fonts.h"

#include "fonts/fonts_impl.h"

namespace fonts {

namespace {

// ---- INDEX (CFF specification §5) ----

struct cff_index {
    uint32_t count = 0;
    uint32_t off_size = 0;
    uint64_t start = 0;  // where the INDEX begins
    uint64_t offsets = 0;
    uint64_t base = 0;  // element data begins at base + 1
    uint64_t end = 0;   // one past the INDEX
};

uint64_t read_off(const uint8_t *p, uint32_t size) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
}

// The extent of the INDEX at pos: its count, offset size and offset array inside the buffer, and
// its end as its last offset gives it, also inside. The offsets before the last are not read.
bool index_extent(const uint8_t *p, uint64_t len, uint64_t pos, cff_index *x) {
    *x = cff_index{};
    x->start = pos;
    if (!in_bounds(pos, 2, len)) return false;
    x->count = be16(p + pos);
    if (x->count == 0) {
        x->end = pos + 2;
        return true;
    }
    if (!in_bounds(pos, 3, len)) return false;
    x->off_size = p[pos + 2];
    if (x->off_size < 1 || x->off_size > 4) return false;
    x->offsets = pos + 3;
    uint64_t table = (uint64_t{x->count} + 1) * x->off_size;
    if (!in_bounds(x->offsets, table, len)) return false;
    x->base = x->offsets + table - 1;
    uint64_t last = read_off(p + x->offsets + uint64_t{x->count} * x->off_size, x->off_size);
    if (!in_bounds(x->base, last, len)) return false;
    x->end = x->base + last;
    return true;
}

// Parses the INDEX at pos: every offset in order and inside the buffer.
bool parse_index(const uint8_t *p, uint64_t len, uint64_t pos, cff_index *x) {
    if (!index_extent(p, len, pos, x)) return false;
    uint64_t prev = 1;
    for (uint32_t i = 0; x->count > 0 && i <= x->count; ++i) {
        uint64_t o = read_off(p + x->offsets + uint64_t{i} * x->off_size, x->off_size);
        if ((i == 0 && o != 1) || o < prev) return false;
        prev = o;
    }
    return true;
}

// Element i of a parsed INDEX: [*a, *b).
void index_elem(const uint8_t *p, const cff_index &x, uint32_t i, uint64_t *a, uint64_t *b) {
    *a = x.base + read_off(p + x.offsets + uint64_t{i} * x.off_size, x.off_size);
    *b = x.base + read_off(p + x.offsets + uint64_t{i + 1} * x.off_size, x.off_size);
}

// ---- DICT (CFF specification §4) ----

constexpr uint32_t ESC = 0x0C00;  // two-byte operators are ESC | second byte
constexpr uint32_t OP_CHARSET = 15, OP_ENCODING = 16, OP_CHARSTRINGS = 17, OP_PRIVATE = 18,
                   OP_SUBRS = 19, OP_CHARSTRING_TYPE = ESC | 6, OP_SYNTHETIC_BASE = ESC | 20,
                   OP_ROS = ESC | 30, OP_FDARRAY = ESC | 36, OP_FDSELECT = ESC | 37;
constexpr int MAX_OPERANDS = 48;

struct dict_entry {
    uint32_t op;
    uint64_t start, end;  // the operands and the operator, in the DICT's bytes
    int nops;
    int64_t v[MAX_OPERANDS];  // integer operands (reals are kept as 0)
};

// One token of a DICT, read by dict_token.
enum dict_token_kind { DICT_BAD, DICT_OPERATOR, DICT_OPERAND, DICT_CUT_REAL };

// Reads the token at *pos (before end) and moves past it: an operator (*op), an operand (*v;
// reals are kept as 0), a real whose nibbles run to the end (*pos is then end), or BAD for a
// reserved byte (22-27, 31, 255) or an operator or number cut off by the end.
dict_token_kind dict_token(const uint8_t *p, uint64_t end, uint64_t *pos, uint32_t *op,
                           int64_t *v) {
    uint64_t i = *pos;
    uint8_t b = p[i];
    *v = 0;
    if (b <= 21) {
        if (b == 12) {
            if (i + 1 >= end) return DICT_BAD;
            *op = ESC | p[i + 1];
            i += 2;
        } else {
            *op = b;
            i += 1;
        }
        *pos = i;
        return DICT_OPERATOR;
    }
    if (b == 28) {
        if (!in_bounds(i + 1, 2, end)) return DICT_BAD;
        *v = static_cast<int16_t>(be16(p + i + 1));
        i += 3;
    } else if (b == 29) {
        if (!in_bounds(i + 1, 4, end)) return DICT_BAD;
        *v = static_cast<int32_t>(be32(p + i + 1));
        i += 5;
    } else if (b == 30) {
        // A real: nibbles up to one of value 0xf.
        ++i;
        for (;;) {
            if (i >= end) {
                *pos = end;
                return DICT_CUT_REAL;
            }
            uint8_t n = p[i++];
            if ((n & 0x0F) == 0x0F || (n & 0xF0) == 0xF0) break;
        }
    } else if (b >= 32 && b <= 246) {
        *v = b - 139;
        i += 1;
    } else if (b >= 247 && b <= 254) {
        if (i + 1 >= end) return DICT_BAD;
        *v = b <= 250 ? (b - 247) * 256 + p[i + 1] + 108 : -(b - 251) * 256 - p[i + 1] - 108;
        i += 2;
    } else {
        return DICT_BAD;  // 22-27, 31 and 255 are reserved in DICTs
    }
    *pos = i;
    return DICT_OPERAND;
}

// Reads the next operator and its operands from [*pos, end): 1 and *e, 0 at the end, -1 bad
// (a bad token, more than MAX_OPERANDS operands, or operands with no operator).
int dict_next(const uint8_t *p, uint64_t end, uint64_t *pos, dict_entry *e) {
    if (*pos >= end) return 0;
    e->start = *pos;
    e->nops = 0;
    uint64_t i = *pos;
    while (i < end) {
        uint32_t op = 0;
        int64_t v = 0;
        dict_token_kind k = dict_token(p, end, &i, &op, &v);
        if (k == DICT_OPERATOR) {
            e->op = op;
            e->end = i;
            *pos = i;
            return 1;
        }
        if (k != DICT_OPERAND || e->nops == MAX_OPERANDS) return -1;
        e->v[e->nops++] = v;
    }
    return -1;  // operands with no operator
}

void put_op(outbuf *b, uint32_t op) {
    if (op >= ESC) ob_byte(b, 12);
    ob_byte(b, static_cast<uint8_t>(op & 0xFF));
}

void put_int5(outbuf *b, uint64_t v) {
    uint8_t t[5] = {29, 0, 0, 0, 0};
    put32(t + 1, static_cast<uint32_t>(v));
    ob_put(b, t, 5);
}

// ---- the parsed font ----

struct cff_private {
    uint64_t off = 0, size = 0;
    bool has_subrs = false;
    cff_index subrs;
};

constexpr uint32_t MAX_FDS = 256;

struct cff_font {
    const uint8_t *p;
    uint64_t len;
    cff_index names, top, strings, gsubrs, charstrings, fdarray;
    uint64_t top_a, top_b;
    bool cid;
    bool has_private;
    int64_t charset_off, encoding_off;
    uint64_t charset_len, encoding_len, fdselect_off, fdselect_len;
    uint32_t nglyphs, nfds;
    cff_private privs[MAX_FDS];  // [0] for a name-keyed font, one per Font DICT otherwise
};

bool offset_ok(int64_t off, uint64_t len) {
    return off >= 0 && static_cast<uint64_t>(off) < len;
}

// A Private DICT [off, off + size) and its local Subrs INDEX.
bool parse_private(const cff_font &f, int64_t size, int64_t off, cff_private *pv) {
    if (size < 0 || off < 0 ||
        !in_bounds(static_cast<uint64_t>(off), static_cast<uint64_t>(size), f.len))
        return false;
    pv->off = static_cast<uint64_t>(off);
    pv->size = static_cast<uint64_t>(size);
    uint64_t pos = pv->off, end = pv->off + pv->size;
    dict_entry e;
    int r;
    while ((r = dict_next(f.p, end, &pos, &e)) == 1) {
        if (e.op != OP_SUBRS) continue;
        if (e.nops != 1 || e.v[0] <= 0) return false;
        uint64_t at = 0;
        if (!mem::add_ok(pv->off, static_cast<uint64_t>(e.v[0]), &at)) return false;
        if (!parse_index(f.p, f.len, at, &pv->subrs)) return false;
        pv->has_subrs = true;
    }
    return r == 0;
}

// Length of the charset data at off for n glyphs (CFF specification §13).
bool charset_length(const uint8_t *p, uint64_t len, uint64_t off, uint32_t n, uint64_t *out) {
    if (!in_bounds(off, 1, len)) return false;
    uint32_t format = p[off];
    uint64_t pos = off + 1;
    if (format == 0) {
        if (!in_bounds(pos, uint64_t{2} * (n - 1), len)) return false;
        *out = 1 + uint64_t{2} * (n - 1);
        return true;
    }
    if (format != 1 && format != 2) return false;
    uint64_t covered = 0, range = format == 1 ? 3 : 4;
    while (covered < n - 1) {
        if (!in_bounds(pos, range, len)) return false;
        covered += 1 + (format == 1 ? p[pos + 2] : be16(p + pos + 2));
        pos += range;
    }
    *out = pos - off;
    return true;
}

bool encoding_length(const uint8_t *p, uint64_t len, uint64_t off, uint64_t *out) {
    if (!in_bounds(off, 2, len)) return false;
    uint32_t format = p[off] & 0x7F, n = p[off + 1];
    uint64_t size = format == 0 ? 2 + uint64_t{n} : format == 1 ? 2 + uint64_t{2} * n : 0;
    if (size == 0 || !in_bounds(off, size, len)) return false;
    if ((p[off] & 0x80) != 0) {
        if (!in_bounds(off + size, 1, len)) return false;
        size += 1 + uint64_t{3} * p[off + size];
        if (!in_bounds(off, size, len)) return false;
    }
    *out = size;
    return true;
}

bool fdselect_length(const uint8_t *p, uint64_t len, uint64_t off, uint32_t n, uint64_t *out) {
    if (!in_bounds(off, 1, len)) return false;
    if (p[off] == 0) {
        *out = 1 + uint64_t{n};
    } else if (p[off] == 3) {
        if (!in_bounds(off, 3, len)) return false;
        uint32_t ranges = be16(p + off + 1);
        if (ranges == 0) return false;
        *out = 3 + uint64_t{3} * ranges + 2;
    } else {
        return false;
    }
    return in_bounds(off, *out, len);
}

// The Font DICT that glyph g uses; nfds when FDSelect says nothing valid.
uint32_t fd_of(const cff_font &f, uint32_t g) {
    const uint8_t *s = f.p + f.fdselect_off;
    if (s[0] == 0) return s[1 + g];
    uint32_t ranges = be16(s + 1);
    for (uint32_t i = 0; i < ranges; ++i) {
        uint32_t first = be16(s + 3 + 3 * i);
        uint32_t next = be16(s + 3 + 3 * (i + 1));  // the next range's first, or the sentinel
        if (g >= first && g < next) return s[3 + 3 * i + 2];
    }
    return f.nfds;
}

status parse_cff(const uint8_t *p, uint64_t len, cff_font *f) {
    *f = cff_font{};
    f->p = p;
    f->len = len;
    if (len < 4 || p[0] != 1 || p[2] < 4 || p[2] > len) return BAD;
    if (!parse_index(p, len, p[2], &f->names) || f->names.count != 1) return BAD;
    if (!parse_index(p, len, f->names.end, &f->top) || f->top.count != 1) return BAD;
    if (!parse_index(p, len, f->top.end, &f->strings)) return BAD;
    if (!parse_index(p, len, f->strings.end, &f->gsubrs)) return BAD;
    index_elem(p, f->top, 0, &f->top_a, &f->top_b);

    int64_t cs_off = -1, priv_size = -1, priv_off = -1, fdarray_off = -1, fdselect_off = -1;
    uint64_t pos = f->top_a;
    dict_entry e;
    int r;
    while ((r = dict_next(p, f->top_b, &pos, &e)) == 1) {
        int64_t last = e.nops > 0 ? e.v[e.nops - 1] : -1;
        switch (e.op) {
            case OP_CHARSET:
                f->charset_off = last;
                break;
            case OP_ENCODING:
                f->encoding_off = last;
                break;
            case OP_CHARSTRINGS:
                cs_off = last;
                break;
            case OP_PRIVATE:
                if (e.nops != 2) return BAD;
                priv_size = e.v[0];
                priv_off = e.v[1];
                f->has_private = true;
                break;
            case OP_ROS:
                f->cid = true;
                break;
            case OP_FDARRAY:
                fdarray_off = last;
                break;
            case OP_FDSELECT:
                fdselect_off = last;
                break;
            case OP_CHARSTRING_TYPE:
                if (last != 2) return BAD;
                break;
            case OP_SYNTHETIC_BASE:
                return BAD;
            default:
                break;
        }
    }
    if (r != 0) return BAD;
    if (!offset_ok(cs_off, len) ||
        !parse_index(p, len, static_cast<uint64_t>(cs_off), &f->charstrings))
        return BAD;
    f->nglyphs = f->charstrings.count;
    if (f->nglyphs == 0 || f->nglyphs > 65535) return BAD;
    if (f->charset_off > 2) {
        if (!offset_ok(f->charset_off, len) ||
            !charset_length(p, len, static_cast<uint64_t>(f->charset_off), f->nglyphs,
                            &f->charset_len))
            return BAD;
    } else if (f->charset_off < 0 || f->cid) {
        return BAD;  // CID-keyed fonts always carry their own charset
    }
    if (f->encoding_off > 1) {
        if (f->cid || !offset_ok(f->encoding_off, len) ||
            !encoding_length(p, len, static_cast<uint64_t>(f->encoding_off), &f->encoding_len))
            return BAD;
    } else if (f->encoding_off < 0) {
        return BAD;
    }
    if (f->cid) {
        if (!offset_ok(fdarray_off, len) || !offset_ok(fdselect_off, len)) return BAD;
        if (!parse_index(p, len, static_cast<uint64_t>(fdarray_off), &f->fdarray)) return BAD;
        f->nfds = f->fdarray.count;
        if (f->nfds == 0 || f->nfds > MAX_FDS) return BAD;
        f->fdselect_off = static_cast<uint64_t>(fdselect_off);
        if (!fdselect_length(p, len, f->fdselect_off, f->nglyphs, &f->fdselect_len)) return BAD;
        for (uint32_t i = 0; i < f->nfds; ++i) {
            uint64_t a = 0, b = 0;
            index_elem(p, f->fdarray, i, &a, &b);
            bool found = false;
            while ((r = dict_next(p, b, &a, &e)) == 1) {
                if (e.op != OP_PRIVATE) continue;
                if (e.nops != 2 || !parse_private(*f, e.v[0], e.v[1], &f->privs[i])) return BAD;
                found = true;
            }
            if (r != 0 || !found) return BAD;
        }
        for (uint32_t g = 0; g < f->nglyphs; ++g)
            if (fd_of(*f, g) >= f->nfds) return BAD;
    } else {
        if (!f->has_private || !parse_private(*f, priv_size, priv_off, &f->privs[0])) return BAD;
        f->nfds = 1;
    }
    return OK;
}

// ---- names ----

// The bytes of string `sid`: the standard strings first, then the String INDEX.
bool sid_string(const cff_font &f, uint32_t sid, const uint8_t **s, uint64_t *n) {
    if (sid < 391) {
        const char *t = cff_standard_string(sid);
        *s = reinterpret_cast<const uint8_t *>(t);
        *n = strlen(t);
        return true;
    }
    if (sid - 391 >= f.strings.count) return false;
    uint64_t a = 0, b = 0;
    index_elem(f.p, f.strings, sid - 391, &a, &b);
    *s = f.p + a;
    *n = b - a;
    return true;
}

// The glyph named name (n bytes): 1 and *gid, 0 when absent, -1 when the charset cannot say
// (the predefined Expert charsets, or a CID-keyed font, whose charset holds CIDs). One pass over
// the charset (CFF specification §13), so that a lookup costs O(glyphs).
int gid_of_name(const cff_font &f, const uint8_t *name, uint64_t n, uint32_t *gid) {
    if (f.cid) return -1;
    auto match = [&](uint32_t sid) {
        const uint8_t *s = nullptr;
        uint64_t sn = 0;
        return sid_string(f, sid, &s, &sn) && sn == n && memcmp(s, name, n) == 0;
    };
    if (match(0)) {
        *gid = 0;
        return 1;
    }
    if (f.charset_off == 0) {  // ISOAdobe: SID = glyph id, for SIDs up to 228
        for (uint32_t g = 1; g < f.nglyphs && g <= 228; ++g)
            if (match(g)) {
                *gid = g;
                return 1;
            }
        return 0;
    }
    if (f.charset_off <= 2) return -1;
    const uint8_t *c = f.p + f.charset_off;
    if (c[0] == 0) {
        for (uint32_t g = 1; g < f.nglyphs; ++g)
            if (match(be16(c + 1 + 2 * (g - 1)))) {
                *gid = g;
                return 1;
            }
        return 0;
    }
    uint32_t range = c[0] == 1 ? 3 : 4, g = 1;
    for (uint64_t pos = 1; pos + range <= f.charset_len && g < f.nglyphs; pos += range) {
        uint32_t first = be16(c + pos), left = range == 3 ? c[pos + 2] : be16(c + pos + 2);
        for (uint32_t k = 0; k <= left && g < f.nglyphs; ++k, ++g)
            if (match(first + k)) {
                *gid = g;
                return 1;
            }
    }
    return 0;
}

// ---- Type 2 charstrings ----

// The bias added to a subroutine number (Type 2 charstring format, callsubr).
int64_t subr_bias(uint32_t count) {
    return count < 1240 ? 107 : count < 33900 ? 1131 : 32768;
}

// Operators interpreted over all of a font's charstrings, calls included: far above what real
// fonts need (tens of thousands of glyphs of some hundred operators), and a bound on the time
// that calls fanning out within the depth limit could take.
constexpr uint64_t MAX_CHARSTRING_OPS = uint64_t{1} << 26;

// The subroutines the kept glyphs call: a byte per global subroutine, and per Font DICT a byte
// per local one (one block, owned by the caller).
struct subr_marks {
    uint8_t *global;
    uint8_t *local[MAX_FDS];
};

// Walks glyph g's charstring through its subroutine calls, marking each subroutine called in
// *marks. False when the program is malformed (unknown operators, stack overflow, a call to a
// missing subroutine, calls nested deeper than MAX_SUBR_DEPTH, arithmetic operators, whose
// results we cannot follow, or an endless run). Since no arithmetic is followed, every call's
// number is a literal operand (or one a subroutine left on the shared stack), so the marks are
// every subroutine a reader can reach from the glyph. An endchar with seac arguments sets *seac
// and the StandardEncoding codes of base and accent.
bool walk_charstring(const cff_font &f, uint32_t g, subr_marks *marks, uint64_t *ops, bool *seac,
                     uint32_t *bchar, uint32_t *achar) {
    struct frame {
        uint64_t pos, end;
    };
    frame calls[MAX_SUBR_DEPTH + 1];
    int depth = 0;
    index_elem(f.p, f.charstrings, g, &calls[0].pos, &calls[0].end);
    const uint32_t fd = f.cid ? fd_of(f, g) : 0;
    const cff_private &pv = f.privs[fd];
    int64_t stack[MAX_OPERANDS];
    int n = 0;
    uint32_t hints = 0;
    *seac = false;
    const uint8_t *p = f.p;
    for (;;) {
        if (++*ops > MAX_CHARSTRING_OPS) return false;
        frame &fr = calls[depth];
        if (fr.pos >= fr.end) {
            if (depth == 0) return true;  // ran off the end: nothing more to draw
            --depth;                      // a subroutine without `return`
            continue;
        }
        uint8_t b = p[fr.pos++];
        if (b >= 32 || b == 28) {
            int64_t v = 0;
            if (b == 28) {
                if (!in_bounds(fr.pos, 2, fr.end)) return false;
                v = static_cast<int16_t>(be16(p + fr.pos));
                fr.pos += 2;
            } else if (b <= 246) {
                v = b - 139;
            } else if (b <= 254) {
                if (fr.pos >= fr.end) return false;
                uint8_t w = p[fr.pos++];
                v = b <= 250 ? (b - 247) * 256 + w + 108 : -(b - 251) * 256 - w - 108;
            } else {
                if (!in_bounds(fr.pos, 4, fr.end)) return false;
                v = static_cast<int32_t>(be32(p + fr.pos)) >> 16;  // 16.16 fixed
                fr.pos += 4;
            }
            if (n == MAX_OPERANDS) return false;
            stack[n++] = v;
            continue;
        }
        switch (b) {
            case 1:
            case 3:
            case 18:
            case 23:  // hstem vstem hstemhm vstemhm; an odd count carries the width first
                hints += static_cast<uint32_t>(n) / 2;
                n = 0;
                break;
            case 19:
            case 20: {  // hintmask cntrmask: arguments left here are an implied vstem
                hints += static_cast<uint32_t>(n) / 2;
                n = 0;
                uint64_t mask = (uint64_t{hints} + 7) / 8;
                if (!in_bounds(fr.pos, mask, fr.end)) return false;
                fr.pos += mask;
                break;
            }
            case 10:
            case 29: {  // callsubr callgsubr
                if (n == 0) return false;
                const cff_index &subrs = b == 10 ? pv.subrs : f.gsubrs;
                if (b == 10 && !pv.has_subrs) return false;
                int64_t i = stack[--n] + subr_bias(subrs.count);
                if (i < 0 || i >= subrs.count) return false;
                if (depth == MAX_SUBR_DEPTH) return false;
                (b == 10 ? marks->local[fd] : marks->global)[i] = 1;
                ++depth;
                index_elem(p, subrs, static_cast<uint32_t>(i), &calls[depth].pos,
                           &calls[depth].end);
                break;
            }
            case 11:  // return
                if (depth == 0) return false;
                --depth;
                break;
            case 14:  // endchar; four arguments (five with a width) make it seac
                if (n == 4 || n == 5) {
                    *seac = true;
                    *bchar = static_cast<uint32_t>(stack[n - 2] & 0xFF);
                    *achar = static_cast<uint32_t>(stack[n - 1] & 0xFF);
                }
                return true;
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 21:
            case 22:
            case 24:
            case 25:
            case 26:
            case 27:
            case 30:
            case 31:  // path construction: clears the stack
                n = 0;
                break;
            case 12: {
                if (fr.pos >= fr.end) return false;
                uint8_t x = p[fr.pos++];
                if (x != 0 && (x < 34 || x > 37)) return false;  // only dotsection and flex
                n = 0;
                break;
            }
            default:
                return false;
        }
    }
}

// Adds to keep[] the closure of kept glyphs under seac and checks every kept charstring, with
// a work list so that each glyph is walked once.
status close_seac(const cff_font &f, uint8_t *keep, subr_marks *marks) {
    mem::owner<uint32_t> todo(mem::alloc_array<uint32_t>(f.nglyphs));
    if (!todo) return NO_MEMORY;
    uint32_t n = 0;
    for (uint32_t g = 0; g < f.nglyphs; ++g)
        if (keep[g] != 0) todo[n++] = g;
    int64_t code_gid[256];  // -1 not yet looked up
    for (int64_t &c : code_gid) c = -1;
    uint64_t ops = 0;
    while (n > 0) {
        uint32_t g = todo[--n];
        bool seac = false;
        uint32_t codes[2] = {0, 0};
        if (!walk_charstring(f, g, marks, &ops, &seac, &codes[0], &codes[1])) return BAD;
        if (!seac || f.cid) continue;
        for (uint32_t c : codes) {
            if (code_gid[c] < 0) {
                const char *name = encoding_glyph_name(STANDARD_ENCODING, static_cast<uint8_t>(c));
                uint32_t gid = 0;
                if (name == nullptr || gid_of_name(f, reinterpret_cast<const uint8_t *>(name),
                                                   strlen(name), &gid) != 1)
                    return BAD;
                code_gid[c] = gid;
            }
            uint32_t gid = static_cast<uint32_t>(code_gid[c]);
            if (keep[gid] == 0) {
                keep[gid] = 1;
                todo[n++] = gid;
            }
        }
    }
    return OK;
}

// ---- writing ----

uint32_t off_size_for(uint64_t last) {
    return last < 0x100 ? 1 : last < 0x10000 ? 2 : last < 0x1000000 ? 3 : 4;
}

uint64_t index_size(uint32_t count, uint64_t data) {
    if (count == 0) return 2;
    return 3 + (uint64_t{count} + 1) * off_size_for(data + 1) + data;
}

void put_index_header(outbuf *b, uint32_t count, uint64_t data) {
    uint8_t h[3] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
    if (count == 0) {
        ob_put(b, h, 2);
        return;
    }
    h[2] = static_cast<uint8_t>(off_size_for(data + 1));
    ob_put(b, h, 3);
}

void put_offset(outbuf *b, uint64_t off, uint32_t size) {
    for (uint32_t i = size; i-- > 0;) ob_byte(b, static_cast<uint8_t>(off >> (8 * i)));
}

// A DICT's bytes without the operators in drop[]: copied to b when b is non-null; the size.
uint64_t copy_dict_except(const uint8_t *p, uint64_t a, uint64_t end, const uint32_t *drop,
                          int ndrop, outbuf *b) {
    uint64_t size = 0;
    dict_entry e;
    while (dict_next(p, end, &a, &e) == 1) {
        bool skip = false;
        for (int i = 0; i < ndrop; ++i) skip = skip || e.op == drop[i];
        if (skip) continue;
        size += e.end - e.start;
        if (b != nullptr) ob_put(b, p + e.start, e.end - e.start);
    }
    return size;
}

constexpr uint32_t TOP_DROP[] = {OP_CHARSET, OP_ENCODING, OP_CHARSTRINGS,
                                 OP_PRIVATE, OP_FDARRAY,  OP_FDSELECT};
constexpr uint32_t FD_DROP[] = {OP_PRIVATE};
constexpr uint32_t PRIVATE_DROP[] = {OP_SUBRS};

uint64_t op_size(uint32_t op) {
    return op >= ESC ? 2 : 1;
}

// A Subrs INDEX with every subroutine no kept glyph calls replaced by a lone `return` (in the
// Type 2 charstring format a subroutine ends in return, or in endchar when it ends the glyph), so
// that the numbering, and with it every call and the bias, stays as it was. The data bytes.
uint64_t pruned_data(const uint8_t *p, const cff_index &x, const uint8_t *used) {
    uint64_t data = 0;
    for (uint32_t i = 0; i < x.count; ++i) {
        uint64_t a = 0, b = 0;
        index_elem(p, x, i, &a, &b);
        data += used[i] != 0 ? b - a : 1;
    }
    return data;
}

void put_pruned_index(outbuf *b, const uint8_t *p, const cff_index &x, const uint8_t *used) {
    const uint64_t data = pruned_data(p, x, used);
    put_index_header(b, x.count, data);
    if (x.count == 0) return;
    const uint32_t osz = off_size_for(data + 1);
    uint64_t at = 1;
    put_offset(b, at, osz);
    for (uint32_t i = 0; i < x.count; ++i) {
        uint64_t s = 0, e = 0;
        index_elem(p, x, i, &s, &e);
        at += used[i] != 0 ? e - s : 1;
        put_offset(b, at, osz);
    }
    for (uint32_t i = 0; i < x.count; ++i) {
        uint64_t s = 0, e = 0;
        index_elem(p, x, i, &s, &e);
        if (used[i] != 0)
            ob_put(b, p + s, e - s);
        else
            ob_byte(b, 11);  // return
    }
}

// With cids (CID-keyed fonts only: each old glyph's CID), the kept glyphs are numbered densely:
// the CharStrings INDEX holds them alone, in their old order, and a new charset (format 0) and
// FDSelect (format 0) give each its CID and Font DICT (the CFF specification §13, §19), so that
// the CIDs a PDF shows reach the same charstrings.
status write_cff(const cff_font &f, const uint8_t *keep, const subr_marks &marks,
                 const uint16_t *cids, uint8_t **out, uint64_t *out_len) {
    const uint8_t *p = f.p;
    const bool dense = cids != nullptr;
    if (dense && (!f.cid || f.charset_off <= 2)) return BAD;
    uint32_t out_glyphs = f.nglyphs;
    if (dense) {
        out_glyphs = 0;
        for (uint32_t g = 0; g < f.nglyphs; ++g) out_glyphs += keep[g] != 0 ? 1 : 0;
    }
    const uint64_t charset_len = dense ? 1 + 2 * uint64_t{out_glyphs - 1} : f.charset_len;
    const uint64_t fdselect_len = dense ? 1 + uint64_t{out_glyphs} : f.fdselect_len;
    // Sizes first: every offset operand is 5 bytes, so no size depends on an offset.
    bool custom_charset = f.charset_off > 2, custom_encoding = f.encoding_off > 1;
    uint64_t top_size = copy_dict_except(p, f.top_a, f.top_b, TOP_DROP, 6, nullptr);
    top_size += 5 + op_size(OP_CHARSTRINGS);
    if (custom_charset) top_size += 5 + op_size(OP_CHARSET);
    if (custom_encoding) top_size += 5 + op_size(OP_ENCODING);
    if (f.cid)
        top_size += 5 + op_size(OP_FDARRAY) + 5 + op_size(OP_FDSELECT);
    else
        top_size += 10 + op_size(OP_PRIVATE);
    // A predefined charset or encoding keeps its original operator (copied below).
    uint64_t keep_ops_size = 0;
    {
        uint64_t pos = f.top_a;
        dict_entry e;
        while (dict_next(p, f.top_b, &pos, &e) == 1)
            if ((e.op == OP_CHARSET && !custom_charset) ||
                (e.op == OP_ENCODING && !custom_encoding))
                keep_ops_size += e.end - e.start;
    }
    top_size += keep_ops_size;

    uint64_t cs_data = 0;
    for (uint32_t g = 0; g < f.nglyphs; ++g) {
        uint64_t a = 0, b = 0;
        index_elem(p, f.charstrings, g, &a, &b);
        cs_data += keep[g] != 0 ? b - a : dense ? 0 : 1;
    }
    uint64_t fd_size[MAX_FDS], priv_size[MAX_FDS], fd_data = 0;
    for (uint32_t i = 0; i < f.nfds; ++i) {
        const cff_private &pv = f.privs[i];
        priv_size[i] = copy_dict_except(p, pv.off, pv.off + pv.size, PRIVATE_DROP, 1, nullptr);
        if (pv.has_subrs) priv_size[i] += 5 + 1;
        if (f.cid) {
            uint64_t a = 0, b = 0;
            index_elem(p, f.fdarray, i, &a, &b);
            fd_size[i] = copy_dict_except(p, a, b, FD_DROP, 1, nullptr) + 10 + 1;
            fd_data += fd_size[i];
        }
    }

    uint64_t names_size = f.names.end - f.names.start;
    uint64_t pos = 4 + names_size + index_size(1, top_size) + (f.strings.end - f.strings.start) +
                   index_size(f.gsubrs.count, pruned_data(p, f.gsubrs, marks.global));
    uint64_t charset_at = pos;
    if (custom_charset) pos += charset_len;
    uint64_t encoding_at = pos;
    if (custom_encoding) pos += f.encoding_len;
    uint64_t fdselect_at = pos;
    if (f.cid) pos += fdselect_len;
    uint64_t charstrings_at = pos;
    pos += index_size(out_glyphs, cs_data);
    uint64_t fdarray_at = pos;
    if (f.cid) pos += index_size(f.nfds, fd_data);
    uint64_t priv_at[MAX_FDS];
    for (uint32_t i = 0; i < f.nfds; ++i) {
        priv_at[i] = pos;
        pos += priv_size[i];
        const cff_index &subrs = f.privs[i].subrs;
        if (f.privs[i].has_subrs)
            pos += index_size(subrs.count, pruned_data(p, subrs, marks.local[i]));
    }
    uint64_t total = pos;
    if (total > UINT32_MAX) return BAD;  // 5-byte operands hold 32-bit offsets

    outbuf b;
    if (!ob_reserve(&b, total)) return NO_MEMORY;
    const uint8_t header[4] = {1, 0, 4, 4};
    ob_put(&b, header, 4);
    ob_put(&b, p + f.names.start, names_size);
    put_index_header(&b, 1, top_size);
    uint32_t osz = off_size_for(top_size + 1);
    put_offset(&b, 1, osz);
    put_offset(&b, top_size + 1, osz);
    copy_dict_except(p, f.top_a, f.top_b, TOP_DROP, 6, &b);
    {
        uint64_t q = f.top_a;
        dict_entry e;
        while (dict_next(p, f.top_b, &q, &e) == 1)
            if ((e.op == OP_CHARSET && !custom_charset) ||
                (e.op == OP_ENCODING && !custom_encoding))
                ob_put(&b, p + e.start, e.end - e.start);
    }
    if (custom_charset) {
        put_int5(&b, charset_at);
        put_op(&b, OP_CHARSET);
    }
    if (custom_encoding) {
        put_int5(&b, encoding_at);
        put_op(&b, OP_ENCODING);
    }
    put_int5(&b, charstrings_at);
    put_op(&b, OP_CHARSTRINGS);
    if (f.cid) {
        put_int5(&b, fdarray_at);
        put_op(&b, OP_FDARRAY);
        put_int5(&b, fdselect_at);
        put_op(&b, OP_FDSELECT);
    } else {
        put_int5(&b, priv_size[0]);
        put_int5(&b, priv_at[0]);
        put_op(&b, OP_PRIVATE);
    }
    ob_put(&b, p + f.strings.start, f.strings.end - f.strings.start);
    put_pruned_index(&b, p, f.gsubrs, marks.global);
    if (dense) {
        ob_byte(&b, 0);  // charset format 0: the CID of each glyph after .notdef
        for (uint32_t g = 1; g < f.nglyphs; ++g) {
            if (keep[g] == 0) continue;
            uint8_t two[2];
            put16(two, cids[g]);
            ob_put(&b, two, 2);
        }
    } else if (custom_charset) {
        ob_put(&b, p + f.charset_off, f.charset_len);
    }
    if (custom_encoding) ob_put(&b, p + f.encoding_off, f.encoding_len);
    if (dense) {
        ob_byte(&b, 0);  // FDSelect format 0: the Font DICT of each glyph
        for (uint32_t g = 0; g < f.nglyphs; ++g)
            if (keep[g] != 0) ob_byte(&b, static_cast<uint8_t>(fd_of(f, g)));
    } else if (f.cid) {
        ob_put(&b, p + f.fdselect_off, f.fdselect_len);
    }

    put_index_header(&b, out_glyphs, cs_data);
    osz = off_size_for(cs_data + 1);
    uint64_t at = 1;
    put_offset(&b, at, osz);
    for (uint32_t g = 0; g < f.nglyphs; ++g) {
        uint64_t a = 0, e = 0;
        index_elem(p, f.charstrings, g, &a, &e);
        if (dense && keep[g] == 0) continue;
        at += keep[g] != 0 ? e - a : 1;
        put_offset(&b, at, osz);
    }
    for (uint32_t g = 0; g < f.nglyphs; ++g) {
        uint64_t a = 0, e = 0;
        index_elem(p, f.charstrings, g, &a, &e);
        if (keep[g] != 0)
            ob_put(&b, p + a, e - a);
        else if (!dense)
            ob_byte(&b, 14);  // endchar
    }

    if (f.cid) {
        put_index_header(&b, f.nfds, fd_data);
        osz = off_size_for(fd_data + 1);
        at = 1;
        for (uint32_t i = 0; i <= f.nfds; ++i) {
            put_offset(&b, at, osz);
            if (i < f.nfds) at += fd_size[i];
        }
        for (uint32_t i = 0; i < f.nfds; ++i) {
            uint64_t a = 0, e = 0;
            index_elem(p, f.fdarray, i, &a, &e);
            copy_dict_except(p, a, e, FD_DROP, 1, &b);
            put_int5(&b, priv_size[i]);
            put_int5(&b, priv_at[i]);
            put_op(&b, OP_PRIVATE);
        }
    }
    for (uint32_t i = 0; i < f.nfds; ++i) {
        const cff_private &pv = f.privs[i];
        copy_dict_except(p, pv.off, pv.off + pv.size, PRIVATE_DROP, 1, &b);
        if (pv.has_subrs) {
            put_int5(&b, priv_size[i]);  // local Subrs follow their Private DICT directly
            put_op(&b, OP_SUBRS);
            put_pruned_index(&b, p, pv.subrs, marks.local[i]);
        }
    }
    if (b.failed || b.len != total) {
        bool nomem = b.failed;
        ob_free(&b);
        return nomem ? NO_MEMORY : BAD;
    }
    *out = b.p;
    *out_len = b.len;
    return OK;
}

// One zeroed block of marks for f's subroutines, pointed into by *marks; null when memory ran out.
uint8_t *marks_alloc(const cff_font &f, subr_marks *marks) {
    uint64_t total = f.gsubrs.count;
    for (uint32_t i = 0; i < f.nfds; ++i)
        total += f.privs[i].has_subrs ? f.privs[i].subrs.count : 0;
    uint8_t *block = mem::calloc_array<uint8_t>(total + 1);
    if (block == nullptr) return nullptr;
    marks->global = block;
    uint64_t at = f.gsubrs.count;
    for (uint32_t i = 0; i < f.nfds; ++i) {
        marks->local[i] = block + at;
        at += f.privs[i].has_subrs ? f.privs[i].subrs.count : 0;
    }
    return block;
}

}  // namespace

status subset_cff(const uint8_t *cff, uint64_t len, const uint8_t *keep, uint32_t num_keep_bits,
                  uint8_t **out, uint64_t *out_len) {
    if (looks_sfnt(cff, len)) return subset_truetype(cff, len, keep, num_keep_bits, out, out_len);
    return subset_bare_cff(cff, len, keep, num_keep_bits, out, out_len);
}

status subset_bare_cff(const uint8_t *cff, uint64_t len, const uint8_t *keep,
                       uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len) {
    mem::owner<cff_font> owned(mem::alloc_array<cff_font>(1));
    cff_font *f = owned.get();
    if (f == nullptr) return NO_MEMORY;
    status st = parse_cff(cff, len, f);
    if (st != OK) return st;
    mem::owner<uint8_t> kept(mem::calloc_array<uint8_t>(f->nglyphs));
    if (!kept) return NO_MEMORY;
    for (uint32_t g = 0; g < f->nglyphs; ++g)
        if (g == 0 || bit_set(keep, num_keep_bits, g)) kept[g] = 1;
    subr_marks marks{};
    mem::owner<uint8_t> block(marks_alloc(*f, &marks));
    if (!block) return NO_MEMORY;
    st = close_seac(*f, kept.get(), &marks);
    if (st != OK) return st;
    return write_cff(*f, kept.get(), marks, nullptr, out, out_len);
}

status subset_cff_dense(const uint8_t *cff, uint64_t len, const uint8_t *keep,
                        uint32_t num_keep_bits, uint8_t **out, uint64_t *out_len) {
    if (looks_sfnt(cff, len)) return BAD;
    mem::owner<cff_font> owned(mem::alloc_array<cff_font>(1));
    cff_font *f = owned.get();
    if (f == nullptr) return NO_MEMORY;
    status st = parse_cff(cff, len, f);
    if (st != OK) return st;
    if (!f->cid) return BAD;
    // Each glyph's CID, from the charset as cff_cid_map reads it; a kept glyph that no CID
    // reaches (its CID given to an earlier glyph too) could not be told apart, so it is refused.
    mem::owner<uint16_t> by_cid(cff_cid_map(cff, len));
    mem::owner<uint16_t> cids(mem::calloc_array<uint16_t>(f->nglyphs));
    mem::owner<uint8_t> kept(mem::calloc_array<uint8_t>(f->nglyphs));
    if (!cids || !kept) return NO_MEMORY;
    if (!by_cid) return BAD;
    for (uint32_t c = 1; c < CID_COUNT; ++c)
        if (by_cid[c] != 0 && by_cid[c] < f->nglyphs) cids[by_cid[c]] = static_cast<uint16_t>(c);
    for (uint32_t g = 0; g < f->nglyphs; ++g)
        if (g == 0 || bit_set(keep, num_keep_bits, g)) kept[g] = 1;
    subr_marks marks{};
    mem::owner<uint8_t> block(marks_alloc(*f, &marks));
    if (!block) return NO_MEMORY;
    st = close_seac(*f, kept.get(), &marks);
    if (st != OK) return st;
    for (uint32_t g = 1; g < f->nglyphs; ++g)
        if (kept[g] != 0 && cids[g] == 0) return BAD;
    return write_cff(*f, kept.get(), marks, cids.get(), out, out_len);
}

int cff_name_gid(const uint8_t *cff, uint64_t len, const char *name, uint32_t name_len,
                 uint32_t *gid) {
    mem::owner<cff_font> owned(mem::alloc_array<cff_font>(1));
    cff_font *f = owned.get();
    if (f == nullptr || parse_cff(cff, len, f) != OK) return -1;
    return gid_of_name(*f, reinterpret_cast<const uint8_t *>(name), name_len, gid);
}

int cff_encoding(const uint8_t *cff, uint64_t len, uint32_t gids[256], int *predefined) {
    mem::owner<cff_font> owned(mem::alloc_array<cff_font>(1));
    cff_font *f = owned.get();
    if (f == nullptr || parse_cff(cff, len, f) != OK || f->cid) return -1;
    for (int c = 0; c < 256; ++c) gids[c] = 0;
    if (f->encoding_off == 1) return 0;  // the Expert encoding is not tabulated here
    if (f->encoding_off == 0) {
        *predefined = 0;
        for (int c = 0; c < 256; ++c) {
            const char *name = encoding_glyph_name(STANDARD_ENCODING, static_cast<uint8_t>(c));
            if (name == nullptr) continue;
            uint32_t g = 0;
            int r = gid_of_name(*f, reinterpret_cast<const uint8_t *>(name), strlen(name), &g);
            if (r < 0) return -1;
            if (r == 1) gids[c] = g;
        }
        return 1;
    }
    *predefined = -1;
    // CFF specification §12: codes for glyphs 1, 2, ... in order, then supplements by SID.
    const uint8_t *e = f->p + f->encoding_off;
    uint32_t format = e[0] & 0x7F, n = e[1];
    uint64_t pos = 2;
    uint32_t g = 1;
    if (format == 0) {
        for (uint32_t i = 0; i < n; ++i, ++g)
            if (g < f->nglyphs) gids[e[pos + i]] = g;
        pos += n;
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t first = e[pos + 2 * i], left = e[pos + 2 * i + 1];
            for (uint32_t k = 0; k <= left; ++k, ++g)
                if (first + k < 256 && g < f->nglyphs) gids[first + k] = g;
        }
        pos += 2 * uint64_t{n};
    }
    if ((e[0] & 0x80) != 0) {
        uint32_t sups = e[pos++];
        for (uint32_t i = 0; i < sups; ++i) {
            uint32_t code = e[pos + 3 * i], sid = be16(e + pos + 3 * i + 1);
            const uint8_t *s = nullptr;
            uint64_t sn = 0;
            if (!sid_string(*f, sid, &s, &sn)) return -1;
            uint32_t gid = 0;
            if (gid_of_name(*f, s, sn, &gid) == 1) gids[code] = gid;
        }
    }
    return 1;
}

namespace {

// The CFF of a font program: an sfnt's `CFF ` table, from the directory's entries up to it, or
// the bare CFF itself.
bool cff_of(const uint8_t *font, uint64_t len, const uint8_t **cff, uint64_t *cff_len) {
    if (len < 12 || be32(font) != tag_of("OTTO")) {
        *cff = font;
        *cff_len = len;
        return true;
    }
    const uint32_t n = be16(font + 4);
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t at = 12 + uint64_t{i} * 16;
        if (!in_bounds(at, 16, len)) return false;
        if (be32(font + at) != tag_of("CFF ")) continue;
        const uint64_t off = be32(font + at + 8), l = be32(font + at + 12);
        if (!in_bounds(off, l, len)) return false;
        *cff = font + off;
        *cff_len = l;
        return true;
    }
    return false;
}

// Of a CFF's first Top DICT: whether it is CID-keyed (ROS), and its charset and CharStrings
// offsets, each the last operand of its operator (of the first MAX_OPERANDS). The DICT is read
// as far as it goes: a real cut off by its end ends it.
bool cid_top(const uint8_t *p, uint64_t len, bool *cid, uint64_t *charset, uint64_t *chars) {
    if (len < 4) return false;
    cff_index names, top;
    if (!index_extent(p, len, p[2], &names) || !index_extent(p, len, names.end, &top) ||
        top.count < 1)
        return false;
    uint64_t a = 0, b = 0;
    index_elem(p, top, 0, &a, &b);
    if (a > b || b > len) return false;
    *cid = false;
    *charset = 0;
    *chars = 0;
    int64_t operands[MAX_OPERANDS];
    int n = 0;
    for (uint64_t i = a; i < b;) {
        uint32_t op = 0;
        int64_t v = 0;
        const dict_token_kind k = dict_token(p, b, &i, &op, &v);
        if (k == DICT_BAD) return false;
        if (k == DICT_CUT_REAL) break;
        if (k == DICT_OPERAND) {
            if (n < MAX_OPERANDS) operands[n++] = v;
            continue;
        }
        if (op == OP_ROS) *cid = true;
        if (op == OP_CHARSET && n > 0) *charset = static_cast<uint64_t>(operands[n - 1]);
        if (op == OP_CHARSTRINGS && n > 0) *chars = static_cast<uint64_t>(operands[n - 1]);
        n = 0;
    }
    return true;
}

}  // namespace

uint16_t *cff_cid_map(const uint8_t *font, uint64_t len) {
    const uint8_t *p = nullptr;
    uint64_t n = 0, cs = 0, chars = 0;
    bool cid = false;
    if (!cff_of(font, len, &p, &n) || !cid_top(p, n, &cid, &cs, &chars) || !cid || cs <= 2 ||
        chars == 0 || chars >= n)
        return nullptr;
    cff_index glyphs;
    if (!index_extent(p, n, chars, &glyphs) || glyphs.count == 0 || cs >= n) return nullptr;
    mem::owner<uint16_t> map(mem::calloc_array<uint16_t>(CID_COUNT));
    if (!map) return nullptr;
    const uint8_t format = p[cs];
    uint64_t at = cs + 1;
    // The charset names the glyphs from 1 on; glyph 0 is CID 0 (§13).
    uint32_t gid = 1;
    while (gid < glyphs.count) {
        uint32_t first = 0, count = 1;
        if (format == 0) {
            if (!in_bounds(at, 2, n)) return nullptr;
            first = be16(p + at);
            at += 2;
        } else if (format == 1 || format == 2) {
            const uint64_t w = format == 1 ? 1 : 2;
            if (!in_bounds(at, 2 + w, n)) return nullptr;
            first = be16(p + at);
            count = (format == 1 ? p[at + 2] : be16(p + at + 2)) + 1;
            at += 2 + w;
        } else {
            return nullptr;
        }
        for (uint32_t k = 0; k < count && gid < glyphs.count; k++, gid++)
            if (first + k < CID_COUNT && map[first + k] == 0)
                map[first + k] = static_cast<uint16_t>(gid);
    }
    return map.release();
}

}  // namespace fonts
