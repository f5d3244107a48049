// Type 1 to bare CFF conversion (the Type 1 font format; the CFF specification and Type 2
// charstrings).
//
// Each Type 1 charstring is interpreted once, with its subroutines inlined, into a Type 2 body:
// hsbw/sbw give the width and move the first moveto by the sidebearing point; closepath is dropped
// (Type 2 closes each subpath at the next moveto, and the Type 1 closepath does not move the
// current point); flex (OtherSubrs 0, 1, 2) becomes the flex operator with the same depth; hint
// replacement (OtherSubr 3) declares every stem the glyph uses with hstemhm/vstemhm and switches
// them with hintmask; hstem3/vstem3 become three stems; dotsection is dropped; seac becomes endchar
// with the accent's offset (adx + sbx - asb: the Type 1 accent is placed from the base's
// sidebearing point, the Type 2 one from the origin). A number is written only when Type 2 holds it
// exactly (an integer to 32767, or 16.16 fixed; a width alone is rounded to 16.16), and any other
// OtherSubr makes the program BAD, so that what is written draws what the Type 1 program draws.
// Widths pick defaultWidthX and nominalWidthX to shorten the charstrings. Work is bounded by the
// program's size: a glyph may run a fixed number of operators per input byte, and the result may
// not grow past a multiple of the input.
#include "fonts/fonts.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "fonts/fonts_impl.h"

namespace fonts {

namespace {

constexpr int T1_STACK = 24, T2_STACK = 48, MAX_STEMS = 96, PS_STACK = 8;
// Operators one conversion may run: per input byte, plus a floor for small programs.
constexpr uint64_t OPS_PER_BYTE = 64, OPS_FLOOR = uint64_t{1} << 20;

bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}
bool is_delim(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// PostScript tokens of a cleartext or plaintext span: [a, b); a name keeps its slash.
struct lex {
    const uint8_t *p;
    uint64_t pos, end;
};
bool tok(lex *l, uint64_t *a, uint64_t *b) {
    while (l->pos < l->end) {
        uint8_t c = l->p[l->pos];
        if (c == '%') {
            while (l->pos < l->end && l->p[l->pos] != '\n' && l->p[l->pos] != '\r') ++l->pos;
        } else if (is_space(c)) {
            ++l->pos;
        } else {
            break;
        }
    }
    if (l->pos >= l->end) return false;
    *a = l->pos;
    if (l->p[l->pos] == '/') ++l->pos;
    if (l->pos < l->end && is_delim(l->p[l->pos]) && l->pos == *a) {
        ++l->pos;
    } else {
        while (l->pos < l->end && !is_space(l->p[l->pos]) && !is_delim(l->p[l->pos])) ++l->pos;
    }
    *b = l->pos;
    return true;
}
bool tok_is(const lex &l, uint64_t a, uint64_t b, const char *w) {
    uint64_t n = strlen(w);
    return b - a == n && memcmp(l.p + a, w, n) == 0;
}
// A PostScript number token (integer or real, no radix form): true and *v.
bool tok_num(const lex &l, uint64_t a, uint64_t b, double *v) {
    char buf[32];
    if (b - a == 0 || b - a >= sizeof buf) return false;
    for (uint64_t i = a; i < b; ++i) {
        uint8_t c = l.p[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
        buf[i - a] = static_cast<char>(c);
    }
    buf[b - a] = 0;
    char *end = nullptr;
    *v = strtod(buf, &end);
    return end == buf + (b - a) && isfinite(*v);
}

// Position just after the first `key` in [from, to) that ends at a token boundary, or UINT64_MAX.
uint64_t find_key(const uint8_t *p, uint64_t from, uint64_t to, const char *key) {
    uint64_t n = strlen(key);
    for (uint64_t i = from; i + n <= to; ++i)
        if (memcmp(p + i, key, n) == 0 && (i + n == to || is_space(p[i + n]) || is_delim(p[i + n])))
            return i + n;
    return UINT64_MAX;
}

// Reads up to max numbers of a `[...]` or `{...}` array after the key. The count, or -1 when the
// key is there but its value is no such array; 0 when the key is absent.
int read_array(const uint8_t *p, uint64_t from, uint64_t to, const char *key, double *v, int max) {
    uint64_t at = find_key(p, from, to, key);
    if (at == UINT64_MAX) return 0;
    lex l{p, at, to};
    uint64_t a = 0, b = 0;
    if (!tok(&l, &a, &b) || (p[a] != '[' && p[a] != '{')) return -1;
    uint8_t close = p[a] == '[' ? ']' : '}';
    int n = 0;
    for (;;) {
        if (!tok(&l, &a, &b)) return -1;
        if (p[a] == close && b == a + 1) return n;
        if (n == max || !tok_num(l, a, b, &v[n])) return -1;
        ++n;
    }
}

// The number after the key: 1 and *v, 0 absent, -1 not a number.
int read_scalar(const uint8_t *p, uint64_t from, uint64_t to, const char *key, double *v) {
    uint64_t at = find_key(p, from, to, key);
    if (at == UINT64_MAX) return 0;
    lex l{p, at, to};
    uint64_t a = 0, b = 0;
    if (!tok(&l, &a, &b) || !tok_num(l, a, b, v)) return -1;
    return 1;
}

// ---- CFF DICT and Type 2 number encodings ----

void put_dict_int(outbuf *o, int64_t v) {
    if (v >= -107 && v <= 107) {
        ob_byte(o, static_cast<uint8_t>(v + 139));
    } else if (v >= 108 && v <= 1131) {
        ob_byte(o, static_cast<uint8_t>(247 + ((v - 108) >> 8)));
        ob_byte(o, static_cast<uint8_t>((v - 108) & 255));
    } else if (v >= -1131 && v <= -108) {
        ob_byte(o, static_cast<uint8_t>(251 + ((-v - 108) >> 8)));
        ob_byte(o, static_cast<uint8_t>((-v - 108) & 255));
    } else if (v >= -32768 && v <= 32767) {
        ob_byte(o, 28);
        ob_byte(o, static_cast<uint8_t>(v >> 8));
        ob_byte(o, static_cast<uint8_t>(v));
    } else {
        uint8_t b[4];
        put32(b, static_cast<uint32_t>(static_cast<int32_t>(v)));
        ob_byte(o, 29);
        ob_put(o, b, 4);
    }
}

// The CFF specification §4 (Table 5): a real as nibbles, from its shortest decimal text.
void put_dict_num(outbuf *o, double v) {
    if (v == floor(v) && fabs(v) < 2147483647.0) {
        put_dict_int(o, static_cast<int64_t>(v));
        return;
    }
    char text[40];
    int n = 0;
    // The shortest text that reads back as the same double.
    for (int prec = 1; prec <= 17; ++prec) {
        n = snprintf(text, sizeof text, "%.*g", prec, v);
        if (strtod(text, nullptr) == v) break;
    }
    uint8_t nib[48];
    int k = 0;
    for (int i = 0; i < n && k < 44; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            nib[k++] = static_cast<uint8_t>(c - '0');
        } else if (c == '.') {
            nib[k++] = 0xa;
        } else if (c == '-') {
            nib[k++] = 0xe;
        } else if (c == 'e' || c == 'E') {
            if (i + 1 < n && text[i + 1] == '-') {
                nib[k++] = 0xc;
                ++i;
            } else {
                nib[k++] = 0xb;
                if (i + 1 < n && text[i + 1] == '+') ++i;
            }
        }
    }
    nib[k++] = 0xf;
    if (k & 1) nib[k++] = 0xf;
    ob_byte(o, 30);
    for (int i = 0; i < k; i += 2) ob_byte(o, static_cast<uint8_t>(nib[i] << 4 | nib[i + 1]));
}

void put_dict_op(outbuf *o, uint32_t op) {
    if (op >= 1200) {
        ob_byte(o, 12);
        ob_byte(o, static_cast<uint8_t>(op - 1200));
    } else {
        ob_byte(o, static_cast<uint8_t>(op));
    }
}

// A Type 2 operand: false when Type 2 cannot hold v exactly (a 16.16 fixed number or an integer
// from -32768 to 32767).
[[nodiscard]] bool put_t2_num(outbuf *o, double v) {
    if (v == floor(v) && v >= -32768 && v <= 32767) {
        put_dict_int(o, static_cast<int64_t>(v));
        return true;
    }
    double f = v * 65536.0;
    if (f != floor(f) || v < -32768 || v >= 32768) return false;
    uint8_t b[4];
    put32(b, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(f))));
    ob_byte(o, 255);
    ob_put(o, b, 4);
    return true;
}
void put_t2_op(outbuf *o, uint32_t op) {
    put_dict_op(o, op);
}

// Type 2 operators (the Type 2 charstring format, Appendix A); escapes as 1200 + the second byte.
constexpr uint32_t T2_HSTEM = 1, T2_VSTEM = 3, T2_VMOVETO = 4, T2_RLINETO = 5, T2_HLINETO = 6,
                   T2_VLINETO = 7, T2_RRCURVETO = 8, T2_ENDCHAR = 14, T2_HSTEMHM = 18,
                   T2_HINTMASK = 19, T2_VSTEMHM = 23, T2_RMOVETO = 21, T2_HMOVETO = 22,
                   T2_VHCURVETO = 30, T2_HVCURVETO = 31, T2_FLEX = 1235;

// ---- Type 1 charstring interpretation ----

struct stem {
    double pos, width;
    bool horizontal;
};

// A hint-set switch in a glyph's body: at body offset `at`, the stems of `mask` (by stem id).
struct mask_mark {
    uint64_t at;
    uint8_t mask[MAX_STEMS / 8];
};

struct charstrings {
    const uint8_t *subr_plain;  // all Subrs decrypted, back to back
    const uint64_t *subr_off;   // num_subrs + 1 offsets into subr_plain (length 0: missing)
    uint32_t num_subrs;
};

struct glyph_run {
    const charstrings *cs;
    uint64_t *budget;  // operators left for the whole conversion
    uint64_t cap;      // bytes the glyph's body and marks may take
    double stack[T1_STACK];
    int sp;
    double ps[PS_STACK];
    int psp;
    double x, y, sbx, sby, width;
    bool have_width, moved, open;
    bool flex;
    int nflex;
    double fx[7], fy[7];
    double flex_x, flex_y;  // the current point when flex began
    stem stems[MAX_STEMS];
    int num_stems;
    uint8_t cur[MAX_STEMS / 8];
    bool set_dirty;  // the hint set changed since the last mark
    outbuf body;     // Type 2 path operators
    outbuf marks;    // mask_mark records
    int num_marks;
};

[[nodiscard]] bool add_stem(glyph_run *g, double pos, double width, bool horizontal) {
    int id = -1;
    for (int i = 0; i < g->num_stems && id < 0; ++i)
        if (g->stems[i].pos == pos && g->stems[i].width == width &&
            g->stems[i].horizontal == horizontal)
            id = i;
    if (id < 0) {
        if (g->num_stems == MAX_STEMS) return false;
        id = g->num_stems++;
        g->stems[id] = stem{pos, width, horizontal};
    }
    uint8_t bit = static_cast<uint8_t>(0x80 >> (id & 7));
    if ((g->cur[id >> 3] & bit) == 0) {
        g->cur[id >> 3] |= bit;
        g->set_dirty = true;
    }
    return true;
}

// Before a path operator: a mark when the hint set changed (a replacement that brings the same
// stems back changes nothing).
void mark_hints(glyph_run *g) {
    if (!g->set_dirty) return;
    g->set_dirty = false;
    if (g->num_marks > 0 && !g->marks.failed) {
        mask_mark last;
        memcpy(&last, g->marks.p + g->marks.len - sizeof last, sizeof last);
        if (memcmp(last.mask, g->cur, sizeof last.mask) == 0) return;
    }
    mask_mark m;
    m.at = g->body.len;
    memcpy(m.mask, g->cur, sizeof m.mask);
    ob_put(&g->marks, reinterpret_cast<const uint8_t *>(&m), sizeof m);
    ++g->num_marks;
}

// Writes operands then the operator into the body; false when an operand cannot be held.
[[nodiscard]] bool emit(glyph_run *g, const double *args, int n, uint32_t op) {
    if (g->body.len + g->marks.len > g->cap) return false;
    mark_hints(g);
    for (int i = 0; i < n; ++i)
        if (!put_t2_num(&g->body, args[i])) return false;
    put_t2_op(&g->body, op);
    return true;
}

// A path operator of Type 1 with its relative arguments: the first moveto of the glyph is written
// as an absolute rmoveto, since Type 2 starts at the origin and Type 1 at the sidebearing point.
[[nodiscard]] bool path_op(glyph_run *g, uint32_t op, const double *a, int n) {
    const bool move = op == T2_RMOVETO || op == T2_HMOVETO || op == T2_VMOVETO;
    double dx = 0, dy = 0;
    switch (op) {
        case T2_RMOVETO:
        case T2_RLINETO:
            dx = a[0], dy = a[1];
            break;
        case T2_HMOVETO:
        case T2_HLINETO:
            dx = a[0];
            break;
        case T2_VMOVETO:
        case T2_VLINETO:
            dy = a[0];
            break;
        case T2_RRCURVETO:
            dx = a[0] + a[2] + a[4], dy = a[1] + a[3] + a[5];
            break;
        case T2_VHCURVETO:
            dx = a[1] + a[3], dy = a[0] + a[2];
            break;
        case T2_HVCURVETO:
            dx = a[0] + a[1], dy = a[2] + a[3];
            break;
        default:
            return false;
    }
    if (g->flex) {
        // Inside flex only movetos come, each one of the seven flex points (OtherSubr 2 records).
        if (!move) return false;
        g->x += dx;
        g->y += dy;
        return true;
    }
    if (!move && !g->open) return false;  // a path must start with a moveto
    g->x += dx;
    g->y += dy;
    if (move) {
        g->open = true;
        if (!g->moved) {
            g->moved = true;
            double abs_pt[2] = {g->x, g->y};
            return emit(g, abs_pt, 2, T2_RMOVETO);
        }
    }
    return emit(g, a, n, op);
}

[[nodiscard]] bool flex_end(glyph_run *g, double fh, double ex, double ey) {
    if (g->nflex != 7 || !g->open || ex != g->fx[6] || ey != g->fy[6]) return false;
    // Point 0 is the reference point; the two curves run from where flex began through 1..6.
    double args[13];
    double px = g->flex_x, py = g->flex_y;
    for (int i = 1; i <= 6; ++i) {
        args[2 * i - 2] = g->fx[i] - px;
        args[2 * i - 1] = g->fy[i] - py;
        px = g->fx[i];
        py = g->fy[i];
    }
    args[12] = fh;
    g->x = g->fx[6];
    g->y = g->fy[6];
    g->flex = false;
    return emit(g, args, 13, T2_FLEX);
}

enum run_result { RUN_RETURN, RUN_END, RUN_BAD };

// Interprets n bytes of plain Type 1 charstring (the Type 1 font format, chapter 6) at depth calls
// deep.
run_result run(glyph_run *g, const uint8_t *p, uint64_t n, int depth) {
    double *st = g->stack;
    for (uint64_t i = 0; i < n;) {
        if (*g->budget == 0) return RUN_BAD;
        --*g->budget;
        uint8_t v = p[i++];
        if (v >= 32) {
            double x = 0;
            if (v <= 246) {
                x = v - 139;
            } else if (v <= 254) {
                if (i >= n) return RUN_BAD;
                x = v <= 250 ? (v - 247) * 256 + p[i] + 108 : -(v - 251) * 256 - p[i] - 108;
                ++i;
            } else {
                if (!in_bounds(i, 4, n)) return RUN_BAD;
                x = static_cast<int32_t>(be32(p + i));
                i += 4;
            }
            if (g->sp == T1_STACK) return RUN_BAD;
            st[g->sp++] = x;
            continue;
        }
        uint32_t op = v;
        if (v == 12) {
            if (i >= n) return RUN_BAD;
            op = 1200 + p[i++];
        }
        // A path, hint or width operator must find exactly its operands, and clears the stack;
        // div and the subroutine operators work on its top.
        auto need = [&](int k) { return g->sp == k; };
        const double *a = st;
        bool ok = true;
        switch (op) {
            case 13:    // hsbw: sbx wx
            case 1207:  // sbw: sbx sby wx wy
                if (op == 13 ? !need(2) : !need(4)) return RUN_BAD;
                if (g->have_width || (op == 1207 && a[3] != 0)) return RUN_BAD;
                g->sbx = a[0];
                g->sby = op == 13 ? 0 : a[1];
                g->width = op == 13 ? a[1] : a[2];
                g->x = g->sbx;
                g->y = g->sby;
                g->have_width = true;
                g->sp = 0;
                break;
            case 1:  // hstem: y dy, from the sidebearing point
            case 3:  // vstem: x dx
                if (!need(2) || !g->have_width) return RUN_BAD;
                ok = add_stem(g, a[0] + (op == 1 ? g->sby : g->sbx), a[1], op == 1);
                g->sp = 0;
                break;
            case 1202:  // hstem3
            case 1201:  // vstem3
                if (!need(6) || !g->have_width) return RUN_BAD;
                for (int k = 0; k < 3 && ok; ++k)
                    ok = add_stem(g, a[2 * k] + (op == 1202 ? g->sby : g->sbx), a[2 * k + 1],
                                  op == 1202);
                g->sp = 0;
                break;
            case 21:
            case 5:
                if (!need(2) || !g->have_width) return RUN_BAD;
                ok = path_op(g, op, a, 2);
                g->sp = 0;
                break;
            case 22:
            case 4:
            case 6:
            case 7:
                if (!need(1) || !g->have_width) return RUN_BAD;
                ok = path_op(g, op, a, 1);
                g->sp = 0;
                break;
            case 8:
                if (!need(6) || !g->have_width) return RUN_BAD;
                ok = path_op(g, op, a, 6);
                g->sp = 0;
                break;
            case 30:
            case 31:
                if (!need(4) || !g->have_width) return RUN_BAD;
                ok = path_op(g, op, a, 4);
                g->sp = 0;
                break;
            case 9:  // closepath: Type 2 closes at the next moveto or endchar
                if (g->flex) return RUN_BAD;
                g->open = false;
                g->sp = 0;
                break;
            case 1200:  // dotsection: no Type 2 counterpart, and only a hint
                g->sp = 0;
                break;
            case 14:  // endchar
                if (!g->have_width || g->flex) return RUN_BAD;
                // No mark: a hint set that no path follows changes nothing.
                put_t2_op(&g->body, T2_ENDCHAR);
                return RUN_END;
            case 1206: {  // seac: asb adx ady bchar achar
                if (!need(5) || !g->have_width || g->moved) return RUN_BAD;
                double args[4] = {a[1] + g->sbx - a[0], a[2], a[3], a[4]};
                if (!emit(g, args, 4, T2_ENDCHAR)) return RUN_BAD;
                return RUN_END;
            }
            case 1212: {  // div
                if (g->sp < 2 || st[g->sp - 1] == 0) return RUN_BAD;
                double q = st[g->sp - 2] / st[g->sp - 1];
                --g->sp;
                st[g->sp - 1] = q;
                break;
            }
            case 10: {  // callsubr
                if (g->sp < 1 || depth >= MAX_SUBR_DEPTH) return RUN_BAD;
                double k = st[--g->sp];
                if (k < 0 || k >= g->cs->num_subrs || k != floor(k)) return RUN_BAD;
                uint32_t s = static_cast<uint32_t>(k);
                uint64_t from = g->cs->subr_off[s], to = g->cs->subr_off[s + 1];
                if (to == from) return RUN_BAD;
                run_result r = run(g, g->cs->subr_plain + from, to - from, depth + 1);
                if (r != RUN_RETURN) return r;
                break;
            }
            case 11:  // return
                return depth > 0 ? RUN_RETURN : RUN_BAD;
            case 1216: {  // callothersubr: arg1 .. argn n othersubr#
                if (g->sp < 2) return RUN_BAD;
                double num = st[g->sp - 1], cnt = st[g->sp - 2];
                if (cnt < 0 || cnt != floor(cnt) || cnt > g->sp - 2) return RUN_BAD;
                int k = static_cast<int>(cnt);
                const double *args = st + g->sp - 2 - k;
                g->sp -= 2 + k;
                g->psp = 0;
                if (num == 0 && k == 3) {
                    // Flex end: leaves the end point for `pop pop setcurrentpoint`.
                    if (!g->flex || !flex_end(g, args[0], args[1], args[2])) return RUN_BAD;
                    g->ps[0] = args[2];
                    g->ps[1] = args[1];
                    g->psp = 2;
                } else if (num == 1 && k == 0) {
                    if (g->flex || !g->open) return RUN_BAD;
                    g->flex = true;
                    g->nflex = 0;
                    g->flex_x = g->x;
                    g->flex_y = g->y;
                } else if (num == 2 && k == 0) {
                    if (!g->flex || g->nflex == 7) return RUN_BAD;
                    g->fx[g->nflex] = g->x;
                    g->fy[g->nflex] = g->y;
                    ++g->nflex;
                } else if (num == 3 && k == 1) {
                    // Hint replacement: the stems that follow form the new set, and the subroutine
                    // number comes back for `pop callsubr`.
                    if (g->flex) return RUN_BAD;
                    memset(g->cur, 0, sizeof g->cur);
                    g->set_dirty = true;
                    g->ps[0] = args[0];
                    g->psp = 1;
                } else {
                    return RUN_BAD;
                }
                break;
            }
            case 1217:  // pop: a result of the last OtherSubr
                if (g->psp == 0 || g->sp == T1_STACK) return RUN_BAD;
                st[g->sp++] = g->ps[--g->psp];
                break;
            case 1233:  // setcurrentpoint, after flex: the point is already there
                if (!need(2) || a[0] != g->x || a[1] != g->y) return RUN_BAD;
                g->sp = 0;
                break;
            default:
                return RUN_BAD;
        }
        if (!ok || g->body.failed || g->marks.failed) return RUN_BAD;
    }
    return depth > 0 ? RUN_RETURN : RUN_BAD;
}

// A converted glyph: its Type 2 charstring without the width, and the width.
struct t2_glyph {
    uint64_t off, len;  // in the bodies buffer
    double width;
};

// Writes the glyph's stems and body (hint masks spliced in) to out. False when the stems do not
// fit one operator's operands.
[[nodiscard]] bool finish_glyph(const glyph_run &g, outbuf *out) {
    // Stems in ascending order, horizontal first, as Type 2 hints are given; order[k] is the id
    // of the k-th.
    int order[MAX_STEMS], rank[MAX_STEMS];
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int first = n;
        for (int i = 0; i < g.num_stems; ++i) {
            if (g.stems[i].horizontal != (pass == 0)) continue;
            int j = n++;
            while (j > first) {
                const stem &p = g.stems[order[j - 1]], &c = g.stems[i];
                if (p.pos < c.pos || (p.pos == c.pos && p.width <= c.width)) break;
                order[j] = order[j - 1];
                --j;
            }
            order[j] = i;
        }
    }
    for (int k = 0; k < n; ++k) rank[order[k]] = k;
    const mask_mark *marks = reinterpret_cast<const mask_mark *>(g.marks.p);
    const bool masks = g.num_marks > 1;
    for (int pass = 0; pass < 2; ++pass) {
        double args[T2_STACK];
        int k = 0;
        double edge = 0;
        for (int r = 0; r < n; ++r) {
            const stem &s = g.stems[order[r]];
            if (s.horizontal != (pass == 0)) continue;
            if (k + 2 > T2_STACK - 1) return false;  // room for the width
            args[k++] = s.pos - edge;
            args[k++] = s.width;
            edge = s.pos + s.width;
        }
        if (k == 0) continue;
        for (int i = 0; i < k; ++i)
            if (!put_t2_num(out, args[i])) return false;
        put_t2_op(out,
                  pass == 0 ? (masks ? T2_HSTEMHM : T2_HSTEM) : (masks ? T2_VSTEMHM : T2_VSTEM));
    }
    uint64_t at = 0;
    const uint32_t mask_bytes = static_cast<uint32_t>((n + 7) / 8);
    for (int m = 0; m < g.num_marks; ++m) {
        ob_put(out, g.body.p + at, marks[m].at - at);
        at = marks[m].at;
        if (!masks || n == 0) continue;
        uint8_t mask[MAX_STEMS / 8] = {};
        for (int id = 0; id < g.num_stems; ++id)
            if ((marks[m].mask[id >> 3] & (0x80 >> (id & 7))) != 0)
                mask[rank[id] >> 3] |= static_cast<uint8_t>(0x80 >> (rank[id] & 7));
        put_t2_op(out, T2_HINTMASK);
        ob_put(out, mask, mask_bytes);
    }
    ob_put(out, g.body.p + at, g.body.len - at);
    return true;
}

// ---- strings and glyph names ----

int standard_sid(const uint8_t *name, uint64_t n) {
    for (uint32_t sid = 0; sid < 391; ++sid) {
        const char *s = cff_standard_string(sid);
        if (s != nullptr && strlen(s) == n && memcmp(s, name, n) == 0) return static_cast<int>(sid);
    }
    return -1;
}

uint32_t off_size(uint64_t last) {
    return last < 0x100 ? 1 : last < 0x10000 ? 2 : last < 0x1000000 ? 3 : 4;
}

// An INDEX (the CFF specification §5) of count items whose ends are ends[0..count-1] within data.
void put_index(outbuf *o, uint32_t count, const uint64_t *ends, const uint8_t *data) {
    uint8_t b[4];
    put16(b, count);
    ob_put(o, b, 2);
    if (count == 0) return;
    uint64_t total = ends[count - 1];
    uint32_t os = off_size(total + 1);
    ob_byte(o, static_cast<uint8_t>(os));
    for (uint32_t i = 0; i <= count; ++i) {
        uint64_t v = (i == 0 ? 0 : ends[i - 1]) + 1;
        for (uint32_t k = os; k > 0; --k) ob_byte(o, static_cast<uint8_t>(v >> (8 * (k - 1))));
    }
    ob_put(o, data, total);
}
uint64_t index_len(uint32_t count, uint64_t total) {
    if (count == 0) return 2;
    return 3 + uint64_t{count + 1} * off_size(total + 1) + total;
}

}  // namespace

status type1_to_cff(const uint8_t *font, uint64_t len, uint64_t len1, uint64_t len2, uint8_t **out,
                    uint64_t *out_len) {
    if (len1 > len) return BAD;
    type1_parts t;
    status st = type1_parse(font, len, len1, len2, &t);
    if (st != OK) return st;
    struct parts_guard {
        type1_parts *t;
        ~parts_guard() { type1_parts_free(t); }
    } guard{&t};
    const uint32_t n = t.num_glyphs;
    if (n > 65535) return BAD;

    // ---- the cleartext part ----
    double v[16];
    double scalar = 0;
    if (read_scalar(font, 0, len1, "/PaintType", &scalar) < 0 || scalar != 0) return BAD;
    double matrix[6] = {0.001, 0, 0, 0.001, 0, 0};
    int k = read_array(font, 0, len1, "/FontMatrix", v, 6);
    if (k != 6) return BAD;
    memcpy(matrix, v, sizeof matrix);
    double bbox[4];
    if (read_array(font, 0, len1, "/FontBBox", bbox, 4) != 4) return BAD;
    uint64_t fn = find_key(font, 0, len1, "/FontName");
    uint64_t name_a = 0, name_b = 0;
    {
        if (fn == UINT64_MAX) return BAD;
        lex l{font, fn, len1};
        if (!tok(&l, &name_a, &name_b) || font[name_a] != '/' || name_b - name_a < 2 ||
            name_b - name_a > 128)
            return BAD;
        ++name_a;
    }
    name_span enc[256];
    int standard = 0;
    if (type1_encoding(font, len, len1, enc, &standard) < 0) return BAD;

    // ---- glyph order: .notdef first; with a built-in encoding, the encoded glyphs by code ----
    auto same = [&](uint32_t i, const uint8_t *s, uint64_t sn) {
        return t.names[i].len == sn && memcmp(t.plain + t.names[i].off, s, sn) == 0;
    };
    mem::owner<uint32_t> order(mem::alloc_array<uint32_t>(n));
    mem::owner<uint8_t> placed(mem::alloc_array<uint8_t>(n));
    if (!order || !placed) return NO_MEMORY;
    memset(placed.get(), 0, n);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n && count == 0; ++i)
        if (same(i, reinterpret_cast<const uint8_t *>(".notdef"), 7)) {
            order[count++] = i;
            placed[i] = 1;
        }
    if (count == 0) return BAD;
    int32_t code_glyph[256];  // gid of each code, -1 unmapped
    for (int c = 0; c < 256; ++c) code_glyph[c] = -1;
    uint32_t encoded = 0;  // gids 1..encoded carry their first code
    if (standard == 0) {
        for (int c = 0; c < 256; ++c) {
            if (enc[c].len == 0) continue;
            const uint8_t *s = font + enc[c].off;
            for (uint32_t i = 0; i < n; ++i) {
                if (!same(i, s, enc[c].len)) continue;
                if (i == order[0]) break;
                if (placed[i] == 0) {
                    placed[i] = 1;
                    order[count] = i;
                    code_glyph[c] = static_cast<int32_t>(count++);
                } else {
                    for (uint32_t g = 1; g < count; ++g)
                        if (order[g] == i) code_glyph[c] = static_cast<int32_t>(g);
                }
                break;
            }
        }
        encoded = count - 1;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (placed[i] == 0) order[count++] = i;

    // ---- subroutines, decrypted back to back ----
    uint64_t subr_total = 0;
    for (uint32_t s = 0; s < t.num_subrs; ++s) subr_total += t.subrs[s].len;
    mem::owner<uint8_t> subr_plain(mem::alloc_array<uint8_t>(subr_total + 1));
    mem::owner<uint64_t> subr_off(mem::alloc_array<uint64_t>(uint64_t{t.num_subrs} + 1));
    if (!subr_plain || !subr_off) return NO_MEMORY;
    uint64_t at = 0;
    for (uint32_t s = 0; s < t.num_subrs; ++s) {
        subr_off[s] = at;
        if (t.subrs[s].len == 0) continue;
        int64_t m = type1_charstring_plain(t.plain + t.subrs[s].off, t.subrs[s].len, t.len_iv,
                                           subr_plain.get() + at);
        if (m < 0) return BAD;
        at += static_cast<uint64_t>(m);
    }
    subr_off[t.num_subrs] = at;
    charstrings cs{subr_plain.get(), subr_off.get(), t.num_subrs};

    // ---- charstrings ----
    uint64_t budget = OPS_FLOOR;
    if (len < (UINT64_MAX - OPS_FLOOR) / OPS_PER_BYTE) budget += len * OPS_PER_BYTE;
    const uint64_t max_out = 4 * len + 65536;
    mem::owner<t2_glyph> glyphs(mem::alloc_array<t2_glyph>(n));
    mem::owner<uint8_t> scratch(mem::alloc_array<uint8_t>(t.plain_len + 1));
    if (!glyphs || !scratch) return NO_MEMORY;
    outbuf bodies;
    struct ob_guard {
        outbuf *b;
        ~ob_guard() { ob_free(b); }
    } bodies_guard{&bodies};
    mem::owner<glyph_run> run_mem(mem::alloc_array<glyph_run>(1));
    if (!run_mem) return NO_MEMORY;
    glyph_run *g = run_mem.get();
    for (uint32_t gid = 0; gid < n; ++gid) {
        const t1_span &c = t.charstrings[order[gid]];
        int64_t m = type1_charstring_plain(t.plain + c.off, c.len, t.len_iv, scratch.get());
        if (m < 0) return BAD;
        *g = glyph_run{};
        g->cs = &cs;
        g->budget = &budget;
        g->cap = max_out;
        run_result r = run(g, scratch.get(), static_cast<uint64_t>(m), 0);
        bool fine = r == RUN_END && !g->body.failed && !g->marks.failed;
        uint64_t start = bodies.len;
        fine = fine && finish_glyph(*g, &bodies);
        ob_free(&g->body);
        ob_free(&g->marks);
        if (bodies.failed) return NO_MEMORY;
        if (!fine || bodies.len > max_out) return BAD;
        // A width made by div (`2500 9 div`) goes to the nearest 16.16 value: it only sets the
        // advance, which a PDF takes from the font's /Widths anyway (ISO 32000-1 §9.2.4).
        glyphs[gid] = t2_glyph{start, bodies.len - start, round(g->width * 65536.0) / 65536.0};
    }

    // ---- widths: the most common one is defaultWidthX, nominalWidthX the cheapest ----
    // Over the sorted widths (equal widths are alike, so the order of ties cannot show), each
    // candidate's cost is three range counts: operands within 107 take one byte, within 1131 two,
    // others three; a fractional width takes five bytes whatever nominalWidthX is.
    mem::owner<double> sorted(mem::alloc_array<double>(n));
    if (!sorted) return NO_MEMORY;
    for (uint32_t i = 0; i < n; ++i) sorted[i] = glyphs[i].width;
    std::sort(sorted.get(), sorted.get() + n);
    double default_w = sorted[0];
    for (uint32_t i = 0, best = 0; i < n;) {
        uint32_t j = i;
        while (j < n && sorted[j] == sorted[i]) ++j;
        if (j - i > best) {
            best = j - i;
            default_w = sorted[i];
        }
        i = j;
    }
    uint32_t num_w = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (sorted[i] != default_w && sorted[i] == floor(sorted[i])) sorted[num_w++] = sorted[i];
    const double *w0 = sorted.get(), *w1 = sorted.get() + num_w;
    auto within = [&](double c, double r) {
        return static_cast<uint64_t>(std::upper_bound(w0, w1, c + r) -
                                     std::lower_bound(w0, w1, c - r));
    };
    double nominal = 0;
    uint64_t best_cost = UINT64_MAX;
    for (uint32_t i = 0; i <= num_w; ++i) {
        for (int side = -1; side <= 1; ++side) {
            if (i == num_w && side != 0) continue;
            const double cand = i == num_w ? 0 : sorted[i] + 107.0 * side;
            const uint64_t one = within(cand, 107), two = within(cand, 1131);
            const uint64_t cost = one + 2 * (two - one) + 3 * (num_w - two);
            if (cost < best_cost) {
                best_cost = cost;
                nominal = cand;
            }
        }
    }
    outbuf chars;
    ob_guard chars_guard{&chars};
    mem::owner<uint64_t> char_ends(mem::alloc_array<uint64_t>(n));
    if (!char_ends) return NO_MEMORY;
    for (uint32_t gid = 0; gid < n; ++gid) {
        if (glyphs[gid].width != default_w && !put_t2_num(&chars, glyphs[gid].width - nominal))
            return BAD;
        ob_put(&chars, bodies.p + glyphs[gid].off, glyphs[gid].len);
        char_ends[gid] = chars.len;
    }

    // ---- strings: each glyph name not among the standard strings ----
    mem::owner<uint16_t> sids(mem::alloc_array<uint16_t>(n));
    mem::owner<uint64_t> str_ends(mem::alloc_array<uint64_t>(n));
    if (!sids || !str_ends) return NO_MEMORY;
    outbuf strs;
    ob_guard strs_guard{&strs};
    uint32_t num_strings = 0;
    for (uint32_t gid = 1; gid < n; ++gid) {
        const t1_span &nm = t.names[order[gid]];
        int sid = standard_sid(t.plain + nm.off, nm.len);
        if (sid < 0) {
            if (391 + num_strings > 65000 || nm.len > 255) return BAD;
            sid = static_cast<int>(391 + num_strings);
            ob_put(&strs, t.plain + nm.off, nm.len);
            str_ends[num_strings++] = strs.len;
        }
        sids[gid] = static_cast<uint16_t>(sid);
    }

    // charset (the CFF specification §13): format 0, or format 1 ranges when shorter.
    outbuf charset;
    ob_guard charset_guard{&charset};
    {
        uint64_t ranges = 0;
        for (uint32_t gid = 1; gid < n;) {
            uint32_t e = gid;
            while (e + 1 < n && sids[e + 1] == sids[e] + 1 && e - gid < 255) ++e;
            ++ranges;
            gid = e + 1;
        }
        uint8_t b[2];
        if (3 * ranges < 2 * uint64_t{n - 1}) {
            ob_byte(&charset, 1);
            for (uint32_t gid = 1; gid < n;) {
                uint32_t e = gid;
                while (e + 1 < n && sids[e + 1] == sids[e] + 1 && e - gid < 255) ++e;
                put16(b, sids[gid]);
                ob_put(&charset, b, 2);
                ob_byte(&charset, static_cast<uint8_t>(e - gid));
                gid = e + 1;
            }
        } else {
            ob_byte(&charset, 0);
            for (uint32_t gid = 1; gid < n; ++gid) {
                put16(b, sids[gid]);
                ob_put(&charset, b, 2);
            }
        }
    }
    // Encoding (§12): format 0 over gids 1..encoded, supplements for further codes of a glyph.
    outbuf encoding;
    ob_guard encoding_guard{&encoding};
    if (standard == 0) {
        if (encoded > 255) return BAD;
        uint8_t first[256];
        bool seen[256] = {};
        uint32_t sups = 0;
        for (int c = 0; c < 256; ++c) {
            if (code_glyph[c] <= 0) continue;
            uint32_t gid = static_cast<uint32_t>(code_glyph[c]);
            if (!seen[gid]) {
                seen[gid] = true;
                first[gid] = static_cast<uint8_t>(c);
            } else {
                ++sups;
            }
        }
        ob_byte(&encoding, sups > 0 ? 0x80 : 0);
        ob_byte(&encoding, static_cast<uint8_t>(encoded));
        for (uint32_t gid = 1; gid <= encoded; ++gid) ob_byte(&encoding, first[gid]);
        if (sups > 0) {
            if (sups > 255) return BAD;
            ob_byte(&encoding, static_cast<uint8_t>(sups));
            for (int c = 0; c < 256; ++c) {
                if (code_glyph[c] <= 0) continue;
                const uint32_t gid = static_cast<uint32_t>(code_glyph[c]);
                if (first[gid] == c) continue;
                uint8_t b[2];
                put16(b, sids[gid]);
                ob_byte(&encoding, static_cast<uint8_t>(c));
                ob_put(&encoding, b, 2);
            }
        }
    }

    // ---- the Private DICT (§10, Table 23) from the private part's plain entries ----
    outbuf priv;
    ob_guard priv_guard{&priv};
    {
        const uint8_t *p = t.plain;
        const uint64_t pe = t.private_end;
        struct delta_key {
            const char *key;
            uint32_t op;
            int max;
        };
        static constexpr delta_key s_arrays[] = {
            {"/BlueValues", 6, 14},       {"/OtherBlues", 7, 10},   {"/FamilyBlues", 8, 14},
            {"/FamilyOtherBlues", 9, 10}, {"/StemSnapH", 1212, 12}, {"/StemSnapV", 1213, 12}};
        for (const delta_key &d : s_arrays) {
            int c = read_array(p, 0, pe, d.key, v, d.max);
            if (c < 0) return BAD;
            if (c == 0) continue;
            double prev = 0;
            for (int i = 0; i < c; ++i) {
                put_dict_num(&priv, v[i] - prev);
                prev = v[i];
            }
            put_dict_op(&priv, d.op);
        }
        struct one_key {
            const char *key;
            uint32_t op;
            bool array;
        };
        static constexpr one_key s_ones[] = {{"/StdHW", 10, true},
                                             {"/StdVW", 11, true},
                                             {"/BlueScale", 1209, false},
                                             {"/BlueShift", 1210, false},
                                             {"/BlueFuzz", 1211, false},
                                             {"/LanguageGroup", 1217, false},
                                             {"/ExpansionFactor", 1218, false}};
        for (const one_key &d : s_ones) {
            int c = d.array ? read_array(p, 0, pe, d.key, v, 1) : read_scalar(p, 0, pe, d.key, v);
            if (c < 0) return BAD;
            if (c == 0) continue;
            put_dict_num(&priv, v[0]);
            put_dict_op(&priv, d.op);
        }
        uint64_t fb = find_key(p, 0, pe, "/ForceBold");
        if (fb != UINT64_MAX) {
            lex l{p, fb, pe};
            uint64_t a = 0, b = 0;
            if (tok(&l, &a, &b) && tok_is(l, a, b, "true")) {
                put_dict_int(&priv, 1);
                put_dict_op(&priv, 1214);
            }
        }
        if (default_w != 0) {
            put_dict_num(&priv, default_w);
            put_dict_op(&priv, 20);
        }
        if (nominal != 0) {
            put_dict_num(&priv, nominal);
            put_dict_op(&priv, 21);
        }
    }

    // ---- layout: header, Name, Top DICT, String, Global Subr INDEXes, charset, Encoding,
    // CharStrings, Private; every offset in the Top DICT is a five-byte integer ----
    outbuf top;
    ob_guard top_guard{&top};
    bool default_matrix = matrix[0] == 0.001 && matrix[1] == 0 && matrix[2] == 0 &&
                          matrix[3] == 0.001 && matrix[4] == 0 && matrix[5] == 0;
    if (!default_matrix) {
        for (double m : matrix) put_dict_num(&top, m);
        put_dict_op(&top, 1207);
    }
    for (double b : bbox) put_dict_num(&top, b);
    put_dict_op(&top, 5);
    const uint64_t fixed_top = top.len;
    const uint64_t top_len = fixed_top + 6 + (standard == 0 ? 6 : 0) + 6 + 11;
    const uint64_t name_len = name_b - name_a;
    uint64_t pos =
        4 + index_len(1, name_len) + index_len(1, top_len) + index_len(num_strings, strs.len) + 2;
    const uint64_t charset_at = pos;
    pos += charset.len;
    const uint64_t encoding_at = pos;
    pos += encoding.len;
    const uint64_t chars_at = pos;
    pos += index_len(n, chars.len);
    const uint64_t priv_at = pos;
    auto put_off = [&](uint64_t off, uint32_t op) {
        uint8_t b[4];
        put32(b, static_cast<uint32_t>(off));
        ob_byte(&top, 29);
        ob_put(&top, b, 4);
        put_dict_op(&top, op);
    };
    put_off(charset_at, 15);
    if (standard == 0) put_off(encoding_at, 16);
    put_off(chars_at, 17);
    {
        uint8_t b[4];
        put32(b, static_cast<uint32_t>(priv.len));
        ob_byte(&top, 29);
        ob_put(&top, b, 4);
    }
    put_off(priv_at, 18);
    if (top.failed || priv.failed || chars.failed || strs.failed || charset.failed ||
        encoding.failed)
        return NO_MEMORY;
    if (top.len != top_len || priv_at + priv.len > UINT32_MAX) return BAD;

    outbuf o;
    static constexpr uint8_t s_header[4] = {1, 0, 4, 4};
    ob_put(&o, s_header, 4);
    put_index(&o, 1, &name_len, font + name_a);
    put_index(&o, 1, &top_len, top.p);
    put_index(&o, num_strings, str_ends.get(), strs.p);
    put_index(&o, 0, nullptr, nullptr);
    ob_put(&o, charset.p, charset.len);
    ob_put(&o, encoding.p, encoding.len);
    put_index(&o, n, char_ends.get(), chars.p);
    ob_put(&o, priv.p, priv.len);
    if (o.failed) {
        ob_free(&o);
        return NO_MEMORY;
    }
    *out = o.p;
    *out_len = o.len;
    return OK;
}

}  // namespace fonts
